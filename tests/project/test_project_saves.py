"""Saving project files safely: a write that fails is never reported as
saved and loses no edits, another host's save is always seen, a copied
project file keeps its own name, file names are usable ones, and no write
follows a link out of the projects folder."""

import os
import shutil

import pytest

import core
from project_helpers import TARGET, Answer, Api, Collection, Settings, put_project, read_file, stored_project


def collection_of(api):
    return Collection(api, TARGET)


def answer(elements):
    return Collection.HttpResponse(Answer(elements))


def warnings_of(log_records):
    return [text for level, text in log_records if level == "warning"]


# ---------------------------------------------------------------------------
# Writes that fail


class TimedOutQueue(core._File.Json.AccessQueue):
    """A queue whose turn never comes."""

    def __enter__(self):
        raise core.Error.AccessQueueTimeout()


def folder_gone(folder, path, monkeypatch):
    shutil.rmtree(folder)
    return lambda: os.mkdir(folder)


def queue_timed_out(folder, path, monkeypatch):
    monkeypatch.setattr(core._File.Json, "AccessQueue", TimedOutQueue)
    return monkeypatch.undo


def folder_at_the_path(folder, path, monkeypatch):
    os.mkdir(path)
    return lambda: os.rmdir(path)


@pytest.mark.parametrize("fail", [folder_gone, queue_timed_out, folder_at_the_path])
def test_a_failed_write_is_not_reported_and_the_record_keeps_its_edits(api, folder, log_records, monkeypatch, fail):
    collection = collection_of(api)
    project = collection.get_empty()
    project.name = "P"
    path = project.path
    record = project.history.get_record()
    record.author, record.comment = "Ann", "first try"
    repair = fail(folder, path, monkeypatch)
    record.save()
    assert api.saves == 0
    assert (record.author, record.comment, record.is_changed()) == ("Ann", "first try", True)
    [failure] = [text for level, text in log_records if level == "exception"]
    assert path in failure
    repair()
    record.save()
    assert api.saves == 1 and record.is_changed() is False
    assert {"author": "Ann", "comment": "first try"}.items() <= list(read_file(path)["records"].values())[-1].items()


def test_a_project_without_a_file_name_never_enters_the_table(api, folder):
    collection = collection_of(api)
    project = collection.get_empty()
    collection.save_project(project)
    assert collection._table == {} and api.saves == 0 and os.listdir(folder) == []


# ---------------------------------------------------------------------------
# Another host's saves


def test_another_hosts_save_at_the_same_size_is_seen(api, folder, log_records):
    path = put_project(folder, "p.json", name="P", description="one", edit_timestamp=1)
    theirs = collection_of(Api(folder)).get("p.json")
    theirs.write()
    collection = collection_of(api)
    project = collection.get("p.json")
    size = os.path.getsize(path)
    theirs.description = "two"
    theirs.write()
    assert os.path.getsize(path) == size
    assert collection.get("p.json") is project and project.description == "two"
    assert log_records == []


def test_a_save_over_a_file_changed_elsewhere_warns_and_the_last_writer_wins(api, folder, log_records):
    path = put_project(folder, "p.json", name="P", description="one", edit_timestamp=1)
    collection = collection_of(api)
    project = collection.get("p.json")
    theirs = collection_of(Api(folder)).get("p.json")
    theirs.description = "two"
    theirs.write()
    project.description = "six"
    collection.save_project(project)
    assert warnings_of(log_records) == ["Project File Changed Elsewhere Since Read, Overwritten - " + path]
    assert read_file(path)["description"] == "six" and api.saves == 1
    project.description = "ten"
    collection.save_project(project)
    assert len(warnings_of(log_records)) == 1


# ---------------------------------------------------------------------------
# File names


def test_a_copied_project_file_keeps_its_own_name(api, folder, log_records):
    original = put_project(folder, "alpha_1234abcd.json", name="Alpha", description="original")
    variant = os.path.join(folder, "alpha_variant.json")
    shutil.copy(original, variant)
    collection = collection_of(api)
    project = collection.get("alpha_variant.json")
    assert project.filename == "alpha_variant.json" and project.path == variant
    assert warnings_of(log_records) == [
        "Project File Keeps Its Own Name - alpha_variant.json (it names another file, alpha_1234abcd.json)"]
    project.description = "branched"
    project.save()
    assert read_file(original)["description"] == "original"
    assert read_file(variant)["description"] == "branched" and read_file(variant)["filename"] == "alpha_variant.json"
    restarted = collection_of(Api(folder))
    assert sorted(header.filename for header in restarted.headers) == ["alpha_1234abcd.json", "alpha_variant.json"]


@pytest.mark.parametrize("filename", [".json", "..json"])
def test_a_file_name_without_a_stem_is_not_usable(api, folder, filename, log_records):
    collection = collection_of(api)
    project = Settings(collection, folder, "", stored_project(name="Safe", filename=filename))
    assert project.filename == ""
    collection.accept_http_response(answer([stored_project(name="Listed", filename=filename, edit_timestamp=9)]))
    collection.save_project(project)
    assert os.listdir(folder) == [project.filename] and project.filename.startswith("safe_")
    assert f"Project With An Unusable File Name Skipped - {filename}" in warnings_of(log_records)


@pytest.mark.parametrize("description", [None, 7, 2.5, ["a", "b"]])
def test_a_description_of_another_type_loads_and_saves(api, folder, description):
    path = put_project(folder, "p.json", name="P", description=description)
    collection = collection_of(api)
    assert collection.names == ["P"]
    project = collection.get("p.json")
    assert project.description == description
    project.save()
    assert read_file(path)["description"] == description and api.saves == 1
    listed = stored_project(name="Listed", filename="l.json", description=description, edit_timestamp=9)
    collection.accept_http_response(answer([listed]))
    assert read_file(os.path.join(folder, "l.json"))["description"] == description


# ---------------------------------------------------------------------------
# Links


def test_no_write_follows_a_link_out_of_the_projects_folder(api, folder, tmp_path, log_records):
    profile = tmp_path / "profile.json"
    profile.write_text('{"mine": true}', encoding="utf-8")
    link = os.path.join(folder, "innocent.json")
    os.symlink(str(profile), link)
    collection = collection_of(api)
    collection.accept_http_response(answer([stored_project(name="Server", filename="innocent.json",
                                                           edit_timestamp=99)]))
    project = Settings(collection, folder, "", stored_project(name="Local", filename="innocent.json"))
    collection.save_project(project)
    assert profile.read_text(encoding="utf-8") == '{"mine": true}' and api.saves == 0
    refused = f"Project Not Saved - {link} (it links to {profile}, outside the projects folder)"
    assert warnings_of(log_records).count(refused) == 2


def test_a_link_inside_the_projects_folder_is_written_through(api, folder, log_records):
    real = put_project(folder, "real.json", name="Real")
    alias = os.path.join(folder, "alias.json")
    os.symlink("real.json", alias)
    collection = collection_of(api)
    project = Settings(collection, folder, "", stored_project(name="Aliased", filename="alias.json"))
    collection.save_project(project)
    assert os.path.islink(alias) and read_file(real)["name"] == "Aliased" and api.saves == 1
