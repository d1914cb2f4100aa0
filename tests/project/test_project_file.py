"""Project files: opening (missing, damaged, foreign files), the stored form
with its nine keys, file names made from the project name, writing, the
outdated test, reload and clone."""

import json
import os
import re

import pytest

import core
from project_helpers import TARGET, Collection, Settings, put_file, put_project, read_file, stored_project

KEYS = ["name", "description", "records", "selected_record", "deleted", "version", "filename", "target",
        "edit_timestamp"]


@pytest.fixture
def collection(api):
    return Collection(api, TARGET)


@pytest.fixture
def moves(folder, monkeypatch):
    """The listing of the folder at each move of a damaged file."""
    seen = []
    original = core._File.move_corrupted

    def move(path):
        seen.append(sorted(os.listdir(folder)))
        original(path)

    monkeypatch.setattr(core._File, "move_corrupted", staticmethod(move))
    return seen


def opened(collection, folder, filename):
    return Settings.init(collection, os.path.join(folder, filename))


def record_form(author):
    return {"export": {}, "rules": [], "pattern": [], "author": author, "comment": ""}


def test_a_file_with_a_name_version_and_target(collection, folder, log_records):
    path = put_file(folder, "read.json", {"name": "Hero", "version": 3, "target": TARGET})
    project = opened(collection, folder, "read.json")
    assert (project.name, project.version, project.compatible, project.target) == ("Hero", 3, True, TARGET)
    assert (project.description, list(project), project.history.pointer) == ("", [], 0)
    assert (project.deleted, project.edit_timestamp, project.filename) == (False, 0, "")
    assert project._write_timestamp == os.stat(path).st_size
    assert project.directory == folder and project._collection is collection
    assert re.fullmatch(r"hero_[0-9a-f]{8}\.json", project.filename) is None
    new_path = project.path
    assert re.fullmatch(r"hero_[0-9a-f]{8}\.json", project.filename)
    project.save()
    assert os.path.exists(new_path) and read_file(path) == {"name": "Hero", "version": 3, "target": TARGET}
    assert log_records == []


def test_a_missing_file_gives_every_default(collection, folder, log_records):
    project = opened(collection, folder, "none.json")
    assert project.data == {"name": "", "description": "", "records": {}, "selected_record": 0, "deleted": False,
                            "version": -1, "filename": "", "target": ""}
    assert project._write_timestamp == 0.0 and type(project._write_timestamp) is float
    assert log_records == []


@pytest.mark.parametrize("content", [[1, 2], "text", 5, None])
def test_a_file_that_holds_no_object_is_left_in_place(collection, folder, log_records, content):
    path = put_file(folder, "foreign.json", json.dumps(content))
    assert opened(collection, folder, "foreign.json").version == -1
    assert log_records == [("warning", "Incompatible Project File")]
    assert os.path.exists(path)


def test_a_damaged_file_is_moved_aside_while_the_turn_is_held(collection, folder, log_records, moves):
    path = put_file(folder, "broken.json", "{damaged")
    project = opened(collection, folder, "broken.json")
    assert project.version == -1 and not os.path.exists(path)
    assert log_records == [("error", "Read Corrupted Project: " + path)]
    assert "broken.json.lock" in moves[0] and any(n.startswith("broken.json.id.") for n in moves[0])
    [moved] = os.listdir(os.path.join(folder, ".corrupted"))
    assert re.fullmatch(r"broken-\d+\.json", moved)
    assert sorted(os.listdir(folder)) == [".corrupted"]


def test_reading_fails_in_a_folder_that_does_not_exist(collection, tmp_path, log_records):
    project = Settings.init(collection, str(tmp_path / "gone" / "a.json"))
    assert project.version == -1
    [(level, text)] = log_records
    assert level == "exception" and text.startswith("FileNotFoundError: ")


def test_the_stored_file_name_is_the_one_used(collection, folder):
    read = put_project(folder, "read.json", name="P")
    with open(read, "r+", encoding="utf-8") as f:
        data = json.load(f)
        data["filename"] = "other.json"
        f.seek(0)
        f.truncate()
        json.dump(data, f)
    project = opened(collection, folder, "read.json")
    assert project.filename == "other.json" and project.path == os.path.join(folder, "other.json")
    assert project._write_timestamp == os.stat(read).st_size
    before = open(read, encoding="utf-8").read()
    project.write()
    assert open(read, encoding="utf-8").read() == before
    assert read_file(os.path.join(folder, "other.json"))["name"] == "P"


@pytest.mark.parametrize("filename", [
    "../outside.json", "/tmp/absolute.json", "sub/inner.json", "sub\\inner.json", "c:drive.json", "nul\0.json",
    ".", "..", "notes.txt", "", 5, None, ["a.json"], "CON.json", "nul .json", "Com1.json", "lpt\u00b9.json",
])
def test_a_stored_file_name_that_is_not_a_bare_name_of_the_folder_is_missing(collection, folder, filename):
    project = Settings(collection, folder, "", stored_project(name="Safe", filename=filename))
    assert project.filename == ""
    assert os.path.dirname(project.path) == folder
    assert re.fullmatch(r"safe_[0-9a-f]{8}\.json", project.filename)
    project.write()
    assert os.listdir(folder) == [project.filename]


def test_the_name_is_written_without_surrounding_blanks(collection, folder):
    blank = Settings(collection, folder, "", stored_project(name="  Ship  "))
    plain = Settings(collection, "/elsewhere", "", stored_project(name="Ship", edit_timestamp=5))
    assert blank.name == "  Ship  " and blank.data["name"] == "Ship"
    assert blank == plain and not (blank != plain)
    assert blank != stored_project(name="Ship") and blank != None  # noqa: E711
    with pytest.raises(TypeError):
        hash(blank)


@pytest.mark.parametrize("name, pattern", [
    ("Hero-Ship Mk.2", r"hero_ship_mk_2_[0-9a-f]{8}\.json"),
    ("Проект 1", r"proekt_1_[0-9a-f]{8}\.json"),
    ("Έργο", r"[0-9a-f]{8}\.json"),
])
def test_file_names_come_from_the_ascii_form_of_the_name(collection, folder, name, pattern):
    project = collection.get_empty()
    project.name = name
    assert re.fullmatch(pattern, os.path.basename(project.path))
    first = project.filename
    project.name = "Renamed"
    assert project.path.endswith(first)
    project.clear_filename()
    assert re.fullmatch(r"renamed_[0-9a-f]{8}\.json", os.path.basename(project.path))


def test_a_project_without_a_name_gets_no_file_name(collection, folder):
    project = collection.get_empty()
    assert project.path == os.path.join(folder, "")
    assert project.is_outdated() is False
    project.reload()
    assert project.version == 3


def test_the_setters_take_only_text(collection):
    project = collection.get_empty()
    project.name = "Name"
    project.description = "About"
    for value in (5, None, b"bytes", ["x"]):
        project.name = value
        project.description = value
    assert (project.name, project.description) == ("Name", "About")
    project.clear_name()
    assert project.name == "" and isinstance(project.name, core._TYPE_STRING)


@pytest.mark.parametrize("version, compatible", [(3, True), (3.0, True), ("3", False), (4, False), (None, False)])
def test_compatible_means_the_current_version(collection, folder, version, compatible):
    data = stored_project(version=version)
    if version is None:
        del data["version"]
    assert Settings(collection, folder, "", data).compatible is compatible


def test_write_gives_the_nine_keys_in_order(collection, folder):
    project = collection.get_empty()
    project.name = "Order"
    project.history.load({"records": {"100": record_form("ann")}, "selected_record": 100})
    project.mark_edited()
    project.write()
    stored = read_file(project.path)
    assert list(stored) == KEYS
    assert stored["records"]["100"]["author"] == "ann" and stored["selected_record"] == 100
    assert stored["edit_timestamp"] == project.edit_timestamp and stored["version"] == 3
    assert project._write_timestamp == os.stat(project.path).st_size and project.is_outdated() is False
    assert "edit_timestamp" not in project.data


def test_write_replaces_the_content_whole(collection, folder):
    path = put_file(folder, "p.json", {"extra": 1, **stored_project(name="P", filename="p.json")})
    project = opened(collection, folder, "p.json")
    project.write()
    assert list(read_file(path)) == KEYS


def test_write_into_a_missing_folder_logs_and_raises_nothing(collection, tmp_path, log_records):
    project = Settings(collection, str(tmp_path / "gone"), "", stored_project(name="P"))
    project.write()
    [(level, text)] = log_records
    assert level == "exception" and text.startswith("FileNotFoundError: ")
    assert project.filename and project._write_timestamp == 0.0


def test_a_damaged_file_at_the_path_is_moved_aside_and_the_save_written(collection, folder, log_records, moves):
    project = collection.get_empty()
    project.name = "Kept"
    path = put_file(folder, os.path.basename(project.path), "{damaged")
    project.write()
    assert any(name.endswith(".json.lock") for name in moves[0])
    assert read_file(path)["name"] == "Kept"
    assert log_records == [("error", "Read Corrupted Project: " + path)]
    [moved] = os.listdir(os.path.join(folder, ".corrupted"))
    with open(os.path.join(folder, ".corrupted", moved), encoding="utf-8") as f:
        assert f.read() == "{damaged"
    project.name = "Again"
    project.write()
    assert read_file(path)["name"] == "Again"


def test_a_file_that_holds_no_object_is_moved_aside_and_the_save_written(collection, folder, log_records):
    project = collection.get_empty()
    project.name = "P"
    path = put_file(folder, os.path.basename(project.path), "[1, 2, 3]")
    project.write()
    assert read_file(path)["name"] == "P"
    assert log_records == [("warning", "Incompatible Project File")]
    [moved] = os.listdir(os.path.join(folder, ".corrupted"))
    assert read_file(os.path.join(folder, ".corrupted", moved)) == [1, 2, 3]


@pytest.mark.parametrize("content", ["{damaged", "[1, 2, 3]"])
def test_a_file_that_cannot_be_moved_aside_is_kept_and_nothing_written(collection, folder, log_records, content):
    project = collection.get_empty()
    project.name = "P"
    path = put_file(folder, os.path.basename(project.path), content)
    put_file(folder, ".corrupted", "a file where the quarantine folder would be")
    project.write()
    with open(path, encoding="utf-8") as f:
        assert f.read() == content
    assert log_records[-1] == ("exception", f"OSError: The file {path} could not be put aside and is kept")
    assert project._write_timestamp == 0.0


def test_a_stored_form_that_cannot_be_written_leaves_the_file(collection, folder, log_records):
    path = put_project(folder, "p.json", name="P")
    before = open(path, encoding="utf-8").read()
    project = opened(collection, folder, "p.json")
    project.description = "changed"
    project.edit_timestamp = object()
    project.write()
    project._name = 5
    project.edit_timestamp = 1
    project.write()
    assert open(path, encoding="utf-8").read() == before
    assert [level for level, _ in log_records] == ["exception", "exception"]
    assert sorted(os.listdir(folder)) == ["p.json"]


def test_the_outdated_test_sees_every_rewrite(collection, folder):
    path = put_project(folder, "p.json", name="P")
    project = opened(collection, folder, "p.json")
    assert project.is_outdated() is False
    put_file(folder, "p.json", stored_project(name="Q", filename="p.json"))
    os.utime(path, ns=(1, 1))
    assert project.is_outdated() is True
    project.reload()
    assert project.name == "Q" and project.is_outdated() is False
    put_file(folder, "p.json", stored_project(name="Longer", filename="p.json"))
    assert project.is_outdated() is True
    project.write()
    assert project.is_outdated() is False and os.path.exists(path)


def test_reload_keeps_the_project_when_the_file_is_gone_or_unreadable(collection, folder, log_records):
    path = put_project(folder, "p.json", name="P", description="keep")
    project = opened(collection, folder, "p.json")
    os.remove(path)
    project.reload()
    assert (project.name, project.filename) == ("P", "p.json")
    put_file(folder, "p.json", "{damaged and longer than before" * 10)
    assert project.is_outdated() is True
    project.reload()
    assert (project.name, project.description, project.filename) == ("P", "keep", "p.json")
    assert log_records == [("error", "Read Corrupted Project: " + path)] and not os.path.exists(path)
    put_file(folder, "p.json", "[" + "1, " * 200 + "1]")
    project.reload()
    assert project.name == "P"
    project.write()
    assert read_file(path)["description"] == "keep"


@pytest.mark.parametrize("values", [{"records": []}, {"records": {"inf": {}}}, {"name": 5}, {"version": "3"}])
def test_reload_keeps_the_project_when_the_file_cannot_make_one(collection, folder, log_records, values):
    path = put_project(folder, "p.json", name="P", description="keep")
    project = opened(collection, folder, "p.json")
    put_file(folder, "p.json", {**stored_project(name="Longer name", filename="p.json"), **values})
    project.reload()
    assert (project.name, project.description, project.filename, project.version) == ("P", "keep", "p.json", 3)
    [(level, text)] = log_records
    assert level == "warning" and text.startswith(f"Incompatible Project File Skipped - {path} (")


def test_delete_marks_without_writing(collection, folder):
    path = put_project(folder, "p.json", name="P")
    project = opened(collection, folder, "p.json")
    project.delete()
    assert project.deleted is True and project.data["deleted"] is True
    assert read_file(path)["deleted"] is False


def test_a_record_promise_is_a_new_version_of_the_record_in_use(collection, folder):
    project = collection.get_empty()
    first, second = project.get_record_promise(), project.get_record_promise()
    assert first is not second and first.timestamp == 0 and (first.author, first.comment) == ("", "")
    project.history.load({"records": {"7": record_form("ann")}})
    promise = project.get_record_promise()
    assert promise.timestamp == 0 and promise.author == "" and project.history._records[7].author == "ann"


def test_data_forms_no_file_name_while_path_does(collection):
    project = collection.get_empty()
    project.name = "N"
    first, second = project.data, project.data
    assert first == second and first is not second and first["filename"] == ""
    project.path
    assert project.data["filename"]


def test_a_clone_is_a_new_base_project_of_the_same_file(collection, folder):
    class Mine(Settings):
        pass

    put_project(folder, "p.json", name="  P  ", edit_timestamp=50,
                records={"7": record_form("ann")}, selected_record=7)
    project = Mine.init(collection, os.path.join(folder, "p.json"))
    assert type(project) is Mine
    clone = project.clone()
    assert type(clone) is Settings and clone is not project and clone == project
    assert (clone.directory, clone.filename, clone.name, clone.edit_timestamp) == (folder, "p.json", "P", 0)
    assert clone._collection is collection and clone._write_timestamp == project._write_timestamp
    assert clone.history._records[7] is not project.history._records[7]
    clone.history._records[7].author = "changed"
    assert project.history._records[7].author == "ann"


def test_predefined_rules_are_the_rule_lists(collection):
    rules = Settings.predefined_rules()
    assert type(rules) is Settings.Rule.List and [rule.name for rule in rules] == [r.name for r in
                                                                                     Settings.Rule.List.predefined()]


def test_a_project_holds_no_hash_and_its_version_is_a_class_value():
    assert Settings.version == 3 and type(Settings.version) is int
    assert Settings.__hash__ is None
