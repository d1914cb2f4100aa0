"""A project that the server lists without a file name gets the same file name
at every sync and in every process, so the next sync finds the copy the last
one made instead of adding another; and a name whose file holds another
project is passed over, never written over."""

import json
import os
import re

import pytest

from project_helpers import TARGET, Answer, Api, Collection, put_project, read_file, stored_project

Response = Collection.HttpResponse


def unnamed(name="Nameless", edit_timestamp=5, **values):
    element = stored_project(name=name, edit_timestamp=edit_timestamp, **values)
    del element["filename"]
    return element


class Server:
    """A server that keeps the projects it is sent by file name and lists,
    besides them, entries that came to it without one."""

    def __init__(self, *unnamed_entries):
        self.unnamed = list(unnamed_entries)
        self.kept = {}

    def sync(self, collection):
        for entry in json.loads(bytes(collection.create_http_request()))["projects"]:
            known = self.kept.get(entry["filename"])
            if not known or known["edit_timestamp"] < entry["edit_timestamp"]:
                self.kept[entry["filename"]] = entry
        collection.accept_http_response(Response(Answer(self.unnamed + list(self.kept.values()))))


def project_files(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".json"))


@pytest.fixture
def second_folder(tmp_path):
    path = tmp_path / "second"
    path.mkdir()
    return str(path)


@pytest.mark.parametrize("shared", [False, True], ids=["a folder each", "one shared folder"])
def test_two_artists_syncing_keep_one_copy_of_a_project_listed_without_a_file_name(folder, second_folder, shared):
    server = Server(unnamed("Nameless"))
    artists = [Collection(Api(folder), TARGET), Collection(Api(folder if shared else second_folder), TARGET)]
    for _ in range(5):
        for collection in artists:
            server.sync(collection)
    folders = {folder, folder if shared else second_folder}
    [written] = project_files(folder)
    assert re.fullmatch(r"nameless_[0-9a-f]{8}\.json", written)
    for each in folders:
        assert project_files(each) == [written] and read_file(os.path.join(each, written))["filename"] == written
    assert list(server.kept) == [written]
    for collection in artists:
        assert [os.path.basename(path) for path in collection._table] == [written]


def name_given_in_a_new_process(python, tmp_path, seed, element):
    folder = tmp_path / f"seed{seed}"
    folder.mkdir()
    code = f"""
        import json, os, sys
        sys.path[:0] = {[os.path.dirname(__file__)]!r}
        from project_helpers import TARGET, Answer, Api, Collection
        collection = Collection(Api({str(folder)!r}), TARGET)
        collection.accept_http_response(Collection.HttpResponse(Answer({[element]!r})))
        print(json.dumps(os.listdir({str(folder)!r})))
    """
    done = python(code, env={"PYTHONHASHSEED": str(seed)}, cwd=str(tmp_path), timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("name, form", [("Hero-Ship Mk.2", r"hero_ship_mk_2_[0-9a-f]{8}\.json"),
                                        ("Проект 1", r"proekt_1_[0-9a-f]{8}\.json"),
                                        ("Ωμέγα", r"[0-9a-f]{8}\.json"),
                                        ("", r"[0-9a-f]{8}\.json")])
def test_every_process_gives_the_same_name_in_the_form_a_first_save_gives(python, tmp_path, name, form):
    element = unnamed(name)
    given = {tuple(name_given_in_a_new_process(python, tmp_path, seed, element)) for seed in (1, 2, 3)}
    [(written,)] = given
    assert re.fullmatch(form, written)


def test_entries_that_share_target_and_name_get_a_name_each_and_keep_it(folder):
    first, second = unnamed(description="first"), unnamed(description="second")
    collection = Collection(Api(folder), TARGET)
    collection.accept_http_response(Response(Answer([first, second])))
    files = project_files(folder)
    described = {read_file(os.path.join(folder, name))["description"]: name for name in files}
    assert len(files) == 2 and set(described) == {"first", "second"}
    # Later syncs, in this process or a new one, find both copies.
    collection.accept_http_response(Response(Answer([first, second])))
    again = Collection(Api(folder), TARGET)
    again.accept_http_response(Response(Answer([dict(first), dict(second)])))
    assert project_files(folder) == files
    assert {read_file(os.path.join(folder, name))["description"]: name for name in files} == described


def name_for(tmp_path, element):
    """The file name a nameless `element` gets in an empty folder."""
    scratch = tmp_path / "scratch"
    scratch.mkdir(exist_ok=True)
    collection = Collection(Api(str(scratch)), TARGET)
    collection.accept_http_response(Response(Answer([element])))
    [written] = project_files(str(scratch))
    for name in os.listdir(scratch):
        os.remove(scratch / name)
    return written


OCCUPANTS = {
    "another project": lambda folder, name: put_project(folder, name, name="Other", edit_timestamp=1),
    "a project of another target": lambda folder, name: put_project(folder, name, name="Nameless",
                                                                    target="maya", edit_timestamp=1),
}


@pytest.mark.parametrize("occupant", OCCUPANTS.values(), ids=OCCUPANTS.keys())
@pytest.mark.parametrize("when", ["before the start", "written by another process since"])
def test_a_name_whose_file_holds_another_project_is_passed_over(tmp_path, folder, occupant, when, log_records):
    element = unnamed("Nameless", edit_timestamp=5)
    taken = name_for(tmp_path, element)
    if when == "before the start":
        occupant(folder, taken)
    collection = Collection(Api(folder), TARGET)
    if when != "before the start":
        occupant(folder, taken)
    with open(os.path.join(folder, taken), "rb") as f:
        before = f.read()
    # The server lists what the table held at the start, which the merge
    # would otherwise erase.
    listed = [read_file(os.path.join(folder, taken))] if when == "before the start" else []
    for _ in range(3):
        collection.accept_http_response(Response(Answer([dict(element)] + listed)))
    with open(os.path.join(folder, taken), "rb") as f:
        assert f.read() == before
    [other] = [name for name in project_files(folder) if name != taken]
    assert re.fullmatch(r"nameless_[0-9a-f]{8}\.json", other)
    assert read_file(os.path.join(folder, other))["name"] == "Nameless"
    assert not [record for record in log_records if record[0] in ("error", "exception")]


def test_a_copy_that_another_process_made_is_found_not_doubled(tmp_path, folder):
    element = unnamed("Nameless", edit_timestamp=5)
    collection = Collection(Api(folder), TARGET)
    other_process = Collection(Api(folder), TARGET)
    other_process.accept_http_response(Response(Answer([element])))
    [written] = project_files(folder)
    collection.accept_http_response(Response(Answer([dict(element)])))
    assert project_files(folder) == [written]
    assert [os.path.basename(path) for path in collection._table] == [written]
