"""The project collection: reading the folder, approval, listings and headers,
lookups, saving, iteration, and files that cannot take part."""

import os
import threading
import time

import pytest

import core
from project_helpers import TARGET, Api, Collection, Settings, put_file, put_project, stored_project

Header = core._Project.Header


def collection_of(api):
    return Collection(api, TARGET)


def test_an_empty_folder(api, folder):
    collection = collection_of(api)
    assert collection.names == [] and collection.headers == [] and list(collection) == []
    project = collection.get("a.json")
    assert type(project) is Settings and project.target == TARGET and project.version == 3
    assert project.data["name"] == "" and collection.get_file("a") is None
    assert collection._api is api and collection.directory == folder and collection.target == TARGET
    assert type(collection._mutex_edit) is type(threading.Lock())


def test_only_entries_with_the_extension_json_are_read(api, folder):
    for name in ["a.json", "b.JSON", "c.json.bak", "d.b.json", ".json"]:
        put_project(folder, name, name=name)
    collection = collection_of(api)
    assert list(collection._table) == sorted(
        [os.path.join(folder, "a.json"), os.path.join(folder, "d.b.json")], key=list(collection._table).index)
    assert sorted(collection.names) == ["a.json", "d.b.json"]


@pytest.mark.parametrize("values", [{"target": "maya"}, {"version": -1}])
def test_projects_of_another_target_or_without_version_stay_out(api, folder, values, log_records):
    path = put_project(folder, "p.json", name="P", **values)
    if values.get("version") == -1:
        data = stored_project(name="P", filename="p.json")
        del data["version"]
        put_file(folder, "p.json", data)
    collection = collection_of(api)
    assert collection._table == {} and collection.get("p.json").name == ""
    assert log_records == [] and os.path.exists(path)


def test_other_versions_are_listed_but_not_compatible(api, folder):
    put_project(folder, "two.json", name="Two", version=2)
    put_project(folder, "four.json", name="Four", version=4)
    collection = collection_of(api)
    assert sorted(collection.names) == ["Four", "Two"]
    assert [header.compatible for header in collection.headers] == [False, False]
    assert collection.get("two.json").version == 2


def test_a_deleted_project_is_found_but_not_listed(api, folder):
    path = put_project(folder, "gone.json", name="Gone", deleted=True)
    collection = collection_of(api)
    assert collection.names == [] and collection.headers == []
    assert collection.get("gone.json").deleted is True and collection.get_file("Gone") == path
    assert [project.name for project in collection] == ["Gone"]


def test_two_projects_of_one_name(api, folder):
    newer = put_project(folder, "a.json", name="Same", edit_timestamp=20)
    older = put_project(folder, "b.json", name="Same", edit_timestamp=10)
    put_project(folder, "c.json", name="Other", edit_timestamp=5)
    collection = collection_of(api)
    assert collection.names == ["Other", "Same", "Same"]
    assert [(h.name, h.filename, h.edit_timestamp) for h in collection.headers] == [
        ("Other", "c.json", 5), ("Same", "b.json", 10), ("Same", "a.json", 20)]
    first = next(path for path in collection._table if path in (newer, older))
    assert collection.get_file("Same") == first


def test_names_sort_by_code_point(api, folder):
    for i, name in enumerate(["empty", "Something", "Ärger", "alpha"]):
        put_project(folder, f"{i}.json", name=name)
    assert collection_of(api).names == ["Something", "alpha", "empty", "Ärger"]


def test_get_reloads_an_outdated_project_in_place(api, folder):
    put_project(folder, "p.json", name="P")
    collection = collection_of(api)
    project = collection.get("p.json")
    put_file(folder, "p.json", stored_project(name="Grown larger", filename="p.json"))
    assert collection.get("p.json") is project and project.name == "Grown larger"


class WatchedQueue(core._File.Json.AccessQueue):
    """The access queue, counting the turns under way at once; `after_turn`
    runs as each turn ends, as another process could act right then."""

    active = most = 0
    after_turn = None

    def __enter__(self):
        WatchedQueue.active += 1
        WatchedQueue.most = max(WatchedQueue.most, WatchedQueue.active)
        try:
            return super().__enter__()
        except BaseException:
            WatchedQueue.active -= 1
            raise

    def __exit__(self, *error):
        try:
            return super().__exit__(*error)
        finally:
            WatchedQueue.active -= 1
            if WatchedQueue.after_turn:
                WatchedQueue.after_turn(self._path)


@pytest.fixture
def watched(monkeypatch):
    monkeypatch.setattr(WatchedQueue, "active", 0)
    monkeypatch.setattr(WatchedQueue, "most", 0)
    monkeypatch.setattr(WatchedQueue, "after_turn", None)
    monkeypatch.setattr(core._File.Json, "AccessQueue", WatchedQueue)
    return WatchedQueue


class FileByFile(Collection):
    """A collection whose host code reads each file itself."""

    def _load_file(self, json_path):
        self.read.append(os.path.basename(json_path))
        return super()._load_file(json_path)

    @property
    def read(self):
        return self.__dict__.setdefault("_read", [])


def fill_folder(folder):
    for i in range(12):
        put_project(folder, f"p{i:02d}.json", name=f"P{i % 5}", edit_timestamp=i)
    put_file(folder, "damaged.json", "{damaged")
    put_file(folder, "foreign.json", [1, 2])
    put_project(folder, "other.json", name="Other", target="maya")


def test_the_folder_is_read_several_files_at_a_time_as_if_one_by_one(api, folder, watched):
    fill_folder(folder)
    threads = threading.active_count()
    together = collection_of(api)
    assert watched.most > 1
    # Log records are handed to threads of their own, which end soon after.
    deadline = time.monotonic() + 5
    while threading.active_count() > threads and time.monotonic() < deadline:
        time.sleep(0.01)
    assert threading.active_count() == threads
    one_by_one = FileByFile(api, TARGET)
    assert watched.most > 1 and one_by_one.read == [name for name in os.listdir(folder) if name.endswith(".json")]
    assert list(together._table) == list(one_by_one._table) and len(together._table) == 12
    assert together.names == one_by_one.names and [str(h) for h in together.headers] == [
        str(h) for h in one_by_one.headers]
    assert [p._write_timestamp for p in together] == [p._write_timestamp for p in one_by_one]
    assert [name for name in os.listdir(folder) if not name.endswith(".json")] == [".corrupted"]


def test_a_file_rewritten_right_after_it_was_read_is_seen_as_changed(api, folder, watched):
    path = put_project(folder, "p.json", name="P")
    put_project(folder, "q.json", name="Q")

    def rewrite(turn_path):
        if turn_path == path:
            watched.after_turn = None
            put_project(folder, "p.json", name="Rewritten by another process")

    watched.after_turn = rewrite
    collection = collection_of(api)
    assert collection.get("p.json").name == "Rewritten by another process"


def test_an_error_that_stops_the_reading_ends_it_everywhere(api, folder, watched, monkeypatch):
    fill_folder(folder)
    threads = threading.active_count()

    def enter(self):
        if self._path.endswith("p03.json"):
            raise SystemExit("stop")
        return WatchedQueue.__mro__[1].__enter__(self)

    monkeypatch.setattr(WatchedQueue, "__enter__", enter)
    with pytest.raises(SystemExit, match="stop"):
        collection_of(api)
    # Log records are handed to threads of their own, which end on their own
    # soon after; a reader left waiting would not.
    deadline = time.monotonic() + 5
    while threading.active_count() > threads and time.monotonic() < deadline:
        time.sleep(0.01)
    assert threading.active_count() == threads
    assert not [name for name in os.listdir(folder) if ".lock" in name or ".id." in name or "guard" in name]


def test_new_projects_join_the_table_when_saved(api, folder):
    collection = collection_of(api)
    first, second = collection.get_empty(), collection.get_empty()
    assert first is not second and collection.names == []
    assert list(first.data.items())[-3:] == [("version", 3), ("filename", ""), ("target", TARGET)]
    seen = []
    api.on_save = lambda: seen.append([h.name for h in collection.headers])
    first.name = "New"
    first.save()
    assert api.saves == 1 and seen == [["New"]] and first.edit_timestamp > 0
    assert list(collection._table.values()) == [first]
    assert collection.get(first.filename) is first and collection.get_file("New") == first.path
    other = collection.get_empty()
    other.name = "Other"
    other.save()
    first.description = "changed"
    first.save()
    assert list(collection._table.values()) == [first, other] and api.saves == 3
    assert collection_of(api).get(first.filename).description == "changed"


def test_a_project_read_under_another_name_is_kept_once_after_saving(api, folder):
    read = put_file(folder, "read.json", stored_project(name="P", filename="stored.json"))
    collection = collection_of(api)
    project = collection.get("stored.json")
    assert list(collection._table) == [read]
    project.save()
    assert list(collection._table) == [os.path.join(folder, "stored.json")] and collection.names == ["P"]


def test_a_failed_write_enters_the_table_without_firing(api, tmp_path):
    collection = collection_of(api)
    project = Settings(collection, str(tmp_path / "gone"), "", stored_project(name="P"))
    collection.save_project(project)
    assert list(collection._table.values()) == [project] and api.saves == 0


def test_the_header_text(api, folder):
    put_project(folder, "p.json", name="Plain")
    [header] = collection_of(api).headers
    assert str(header) == 'Project.Header(name="Plain", filename="p.json", edit_timestamp="0", compatible=True)'
    with pytest.raises(AttributeError):
        header.name = "x"


def test_a_header_keeps_the_values_it_was_made_with(api, folder):
    put_project(folder, "p.json", name="P", edit_timestamp=1.5, version=2)
    collection = collection_of(api)
    header = Header(collection.get("p.json"))
    collection.get("p.json").name = "Renamed"
    assert (header.name, header.filename, header.edit_timestamp, header.compatible) == ("P", "p.json", 1.5, False)
    assert str(header).endswith('edit_timestamp="1.5", compatible=False)')


def test_iteration_goes_by_path_and_gives_the_lock_back_before_its_first_element(api, folder):
    for name in ["b.json", "a.json", "c.json"]:
        put_project(folder, name, name=name, deleted=name == "c.json")
    collection = collection_of(api)
    walk = iter(collection)
    assert not collection._mutex_edit.locked()
    assert next(walk).filename == "a.json" and not collection._mutex_edit.locked()
    done = []
    reader = threading.Thread(target=lambda: done.append(collection.names))
    reader.start()
    reader.join(5)
    assert done == [["a.json", "b.json"]]
    assert [project.filename for project in walk] == ["b.json", "c.json"]


@pytest.mark.parametrize("leave", ["close", "drop"])
def test_an_iteration_left_early_ends(api, folder, leave):
    put_project(folder, "a.json", name="A")
    put_project(folder, "b.json", name="B")
    collection = collection_of(api)
    walk = iter(collection)
    next(walk)
    if leave == "close":
        walk.close()
        assert list(walk) == []
    else:
        del walk
    assert not collection._mutex_edit.locked() and collection.names == ["A", "B"]


def test_an_iteration_waits_for_the_lock_only_to_start(api, folder):
    put_project(folder, "a.json", name="A")
    collection = collection_of(api)
    walk = iter(collection)
    walked = []
    with collection._mutex_edit:
        walker = threading.Thread(target=lambda: walked.extend(p.filename for p in walk))
        walker.start()
        time.sleep(0.2)
        assert walked == []
    walker.join(5)
    assert walked == ["a.json"]


def test_a_missing_folder_gives_an_empty_collection_read_again_when_asked(tmp_path, log_records):
    folder = str(tmp_path / "gone")
    collection = Collection(Api(folder), TARGET)
    assert collection.names == [] and collection.headers == [] and collection.get("p.json").filename == ""
    [(level, text)] = log_records
    assert level == "warning" and text.startswith(f"Projects Folder Not Read - {folder} (FileNotFoundError: ")
    os.mkdir(folder)
    put_project(folder, "p.json", name="P")
    assert collection.names == ["P"] and collection.get("p.json").name == "P"
    assert len(log_records) == 1


RECORD = {"export": {}, "rules": [], "pattern": [], "author": "", "comment": ""}


@pytest.mark.parametrize("values, reason", [
    ({"records": []}, "AttributeError: "),
    ({"records": {"100": 5}}, "AttributeError: "),
    ({"records": {"inf": RECORD}}, "OverflowError: "),
    ({"records": {"100": RECORD}, "selected_record": "12.5"}, "ValueError: "),
    ({"version": "3"}, "its version is not a number"),
    ({"name": 5}, "its name is not text"),
    ({"edit_timestamp": "yesterday"}, "its edit time is not a number"),
    ({"edit_timestamp": float("inf")}, "its edit time is not a number"),
    ({"version": float("nan")}, "its version is not a number"),
])
def test_a_malformed_project_file_is_skipped_with_a_warning(api, folder, log_records, values, reason):
    put_project(folder, "good.json", name="Good")
    bad = put_project(folder, "bad.json", **{"name": "Bad", **values})
    collection = collection_of(api)
    assert collection.names == ["Good"] and [h.name for h in collection.headers] == ["Good"]
    [(level, text)] = log_records
    assert level == "warning" and text.startswith(f"Incompatible Project File Skipped - {bad} ({reason}")
    assert os.path.exists(bad)


def test_approval(api, folder):
    collection = collection_of(api)
    assert collection.is_approved(collection.get_empty()) is True
    for values in ({"target": "maya"}, {"version": -1}, {"version": "3"}, {"version": None}, {"name": None}):
        project = Settings(collection, folder, "", stored_project(**values))
        assert collection.is_approved(project) is False
    for version in (0, 2, 4, 3.0):
        assert collection.is_approved(Settings(collection, folder, "", stored_project(version=version))) is True
    assert collection.is_approved(stored_project()) is False
