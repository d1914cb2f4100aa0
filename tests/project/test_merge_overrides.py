"""A merge into a host's collection whose `get` or `_save_project` hands each
call to the collection's own, and changes the table on the way: it reads a
held project again into a new object, takes in a file that another process
wrote since the folder was read, or moves entries within the table, also in
a table whose item assignment is the host's. The
merge's outcome (the folder, the table, the saves announced and the warnings)
is that of the collection without the overrides."""

import json
import os

import pytest

from project_helpers import TARGET, Answer, Api, Collection, Settings, put_project, read_file, stored_project

LOCAL = [("u0", 1), ("u1", 1), ("u2", 1), ("o0", 1), ("o1", 1), ("g0", 1), ("g1", 1)]
ANSWER = [("u0", 1), ("u1", 1), ("u2", 1), ("o0", 3), ("o1", 3), ("n0", 5), ("n1", 5), ("late", 4)]


class RereadingGet(Collection):
    """`get` replaces the held project of that file name with a new one read
    from its file, then asks the collection's own."""

    def get(self, filename):
        path = os.path.join(self.directory, filename)
        if path in self._table:
            self._table[path] = Settings.init(self, path)
        return super().get(filename)


class LoadingGet(Collection):
    """`get` takes in the file of that name when the table holds none."""

    def get(self, filename):
        path = os.path.join(self.directory, filename)
        if path not in self._table and os.path.exists(path):
            self._load_file(path)
        return super().get(filename)


class MovingSave(Collection):
    """`_save_project` saves with the collection's own, then moves the
    table's first entry to its end."""

    def _save_project(self, project):
        super()._save_project(project)
        first = next(iter(self._table))
        self._table[first] = self._table.pop(first)


class Both(RereadingGet, MovingSave):
    pass


class Journal(dict):
    """A table whose item assignment and deletion are the host's own."""

    def __setitem__(self, key, value):
        self.changes = getattr(self, "changes", 0) + 1
        super().__setitem__(key, value)

    def __delitem__(self, key):
        self.changes = getattr(self, "changes", 0) + 1
        super().__delitem__(key)


class BothOnAJournal(Both):
    def _load(self):
        super()._load()
        self._table = Journal(self._table)


def warnings(log_records, folder):
    return sorted((level, text.replace(folder, "<folder>")) for level, text in log_records if level != "debug")


def merged(folder, cls):
    """The outcome of a sync of ANSWER into a collection of class `cls` over
    LOCAL, after another process wrote "late.json" (as the server lists it)."""
    for name, edited in LOCAL:
        put_project(folder, f"{name}.json", name=name.upper(), edit_timestamp=edited)
    api = Api(folder)
    collection = cls(api, TARGET)
    put_project(folder, "late.json", name="LATE", edit_timestamp=4)
    collection.create_http_request()
    elements = [stored_project(name=name.upper(), filename=f"{name}.json", edit_timestamp=edited, description="server")
                for name, edited in ANSWER]
    collection.accept_http_response(Collection.HttpResponse(Answer(elements)))
    files = {}
    for entry in os.listdir(folder):
        with open(os.path.join(folder, entry), encoding="utf-8") as f:
            files[entry] = json.load(f)
    table = {os.path.basename(key): (project.filename, project.edit_timestamp, project.description)
             for key, project in collection._table.items()}
    assert not collection._mutex_edit.locked()
    return files, table, api.saves


@pytest.mark.parametrize("cls", [RereadingGet, LoadingGet, MovingSave, Both, BothOnAJournal])
def test_a_merge_through_overrides_that_change_the_table_ends_as_without_them(tmp_path, cls, log_records):
    (tmp_path / "own").mkdir()
    (tmp_path / "host").mkdir()
    own = merged(str(tmp_path / "own"), Collection)
    own_warnings = warnings(log_records, str(tmp_path / "own"))
    log_records.clear()
    files, table, saves = merged(str(tmp_path / "host"), cls)
    assert (files, table, saves) == own
    assert sorted(files) == sorted(f"{name}.json" for name, _ in ANSWER)
    assert saves == 4
    assert warnings(log_records, str(tmp_path / "host")) == own_warnings


class TouchyKey(str):
    """A key of the table whose comparison is host code: once armed, the
    first that finds it equal to another text takes into the table a file
    that another process wrote."""

    __hash__ = str.__hash__
    late = None

    def __eq__(self, other):
        equal = str.__eq__(self, other)
        if equal is True and other is not self and self.late:
            late, self.late = self.late, None
            late()
        return equal

    def __ne__(self, other):
        return not self == other


class CheckedGet(Collection):
    """`get` asks the collection's own, noting whether it gave the project
    that a walk of the table finds for that file name; `_save_project` arms
    the table's keys and saves with the collection's own."""

    def get(self, filename):
        found = super().get(filename)
        walked = next((p for p in self._table.values() if p.filename == filename), None)
        self.answers.append((filename, walked is None or found is walked))
        return found

    def _save_project(self, project):
        for key in list(self._table):
            if isinstance(key, TouchyKey):
                key.late = self.late
        super()._save_project(project)


def test_the_collections_get_finds_what_a_key_comparison_took_into_the_table(folder, api):
    put_project(folder, "a.json", name="A", edit_timestamp=1)
    collection = CheckedGet(api, TARGET)
    collection.answers = []
    a = os.path.join(folder, "a.json")
    late = put_project(folder, "late.json", name="LATE", edit_timestamp=9)
    collection.late = lambda: collection._table.__setitem__(late, Settings.init(collection, late))
    # The table holds a.json under a key of the host's own text type.
    collection._table = {TouchyKey(a): collection._table[a]}
    collection.create_http_request()
    elements = [stored_project(name="A", filename="a.json", edit_timestamp=5),
                stored_project(name="LATE", filename="late.json", edit_timestamp=4)]
    collection.accept_http_response(Collection.HttpResponse(Answer(elements)))
    assert collection.answers == [("a.json", True), ("late.json", True)]
    assert read_file(late)["edit_timestamp"] == 9 and api.saves == 1
