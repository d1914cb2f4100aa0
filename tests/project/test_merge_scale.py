"""Merging a server answer into a collection of many projects: each local
file's identity is read once per merge, however many projects the answer
lists, and an answer that brings or takes away many projects is merged with
the outcome and the callbacks of saves and erases done one after another."""

import collections
import os
import threading

import pytest

import core
from project_helpers import TARGET, Answer, Api, Collection, put_project, stored_project


def merge(collection, elements):
    collection.accept_http_response(Collection.HttpResponse(Answer(elements)))


def test_each_local_file_is_looked_at_once_per_merge(api, folder, monkeypatch):
    for i in range(10):
        put_project(folder, f"local{i}.json", name=f"L{i}", edit_timestamp=1)
    collection = Collection(api, TARGET)
    unchanged = [stored_project(name=f"L{i}", filename=f"local{i}.json", edit_timestamp=1) for i in range(10)]
    new = [stored_project(name=f"N{i}", filename=f"new{i}.json", edit_timestamp=5) for i in range(10)]
    normalised = collections.Counter()
    normcase = os.path.normcase

    def counting(path):
        normalised[os.path.basename(path)] += 1
        return normcase(path)

    monkeypatch.setattr(os.path, "normcase", counting)
    merge(collection, unchanged + new)
    monkeypatch.undo()
    # Looking a path up among the table's files normalises it (os.path.normcase).
    assert max(normalised[f"local{i}.json"] for i in range(10)) <= 2
    assert api.saves == 10 and len(os.listdir(folder)) == 20


def run_limited(work, limit=240):
    """Runs `work` on a thread of its own; fails when it has not ended within
    `limit` seconds instead of stalling the suite."""
    failure = []

    def body():
        try:
            work()
        except BaseException as error:  # noqa: B902 - handed to the test
            failure.append(error)

    worker = threading.Thread(target=body, daemon=True)
    worker.start()
    worker.join(limit)
    assert not worker.is_alive(), "the merge has not ended"
    if failure:
        raise failure[0]


def test_many_new_projects_are_saved_and_erased_in_order(api, folder, monkeypatch):
    count = 200
    collection = Collection(api, TARGET)
    seen = []
    api.on_save = lambda: seen.append(len(collection._table))
    writers = set()
    write = core._File.Json.write

    def noting_writer(path, data):
        writers.add(threading.get_ident())
        return write(path, data)

    monkeypatch.setattr(core._File.Json, "write", noting_writer)
    elements = [stored_project(name=f"P{i}", filename=f"p{i:03d}.json", edit_timestamp=5) for i in range(count)]
    run_limited(lambda: merge(collection, elements))
    # Each callback sees the table as saves one after another leave it.
    assert seen == list(range(1, count + 1))
    assert [p.filename for p in collection._table.values()] == [e["filename"] for e in elements]
    assert sorted(os.listdir(folder)) == [e["filename"] for e in elements]
    assert len(writers) > 1  # the files are written side by side
    collection.create_http_request()
    run_limited(lambda: merge(collection, elements[:1]))
    assert os.listdir(folder) == ["p000.json"] and list(collection._table) == [os.path.join(folder, "p000.json")]
    assert api.saves == count


class CountedTable(dict):
    """A table that counts how often it is walked (iterated, or asked for its
    keys, values or items)."""

    walks = 0


def counted_walk(name):
    def walk(self):
        self.walks += 1
        return getattr(dict, name)(self)
    return walk


for walk_name in ("__iter__", "keys", "values", "items"):
    setattr(CountedTable, walk_name, counted_walk(walk_name))


class HostCollection(Collection):
    """A host's collection whose `get` and `_save_project` hand each call to
    the collection's own, counting the calls."""

    def __init__(self, *args):
        self.calls = collections.Counter()
        super().__init__(*args)

    def get(self, filename):
        self.calls["get"] += 1
        return super().get(filename)

    def _save_project(self, project):
        self.calls["_save_project"] += 1
        return super()._save_project(project)


def walks_of_a_merge(tmp_path, count, host):
    folder = tmp_path / str(count)
    folder.mkdir()
    for i in range(count):
        put_project(str(folder), f"local{i}.json", name=f"L{i}", edit_timestamp=1)
    collection = HostCollection(Api(str(folder)), TARGET) if host else Collection(Api(str(folder)), TARGET)
    collection._table = CountedTable(collection._table)
    # Every local project listed, half of them newer, and as many new ones.
    elements = [stored_project(name=f"L{i}", filename=f"local{i}.json", edit_timestamp=1 + i % 2) for i in range(count)]
    elements += [stored_project(name=f"N{i}", filename=f"new{i}.json", edit_timestamp=5) for i in range(count)]
    run_limited(lambda: merge(collection, elements))
    assert sorted(os.listdir(folder)) == sorted(e["filename"] for e in elements)
    assert {os.path.basename(key): p.edit_timestamp for key, p in dict.items(collection._table)} == {
        e["filename"]: e["edit_timestamp"] for e in elements}
    if host:
        # The host's code runs once for each listed project and each save.
        assert collection.calls == {"get": 2 * count, "_save_project": count // 2 + count}
    return collection._table.walks


@pytest.mark.parametrize("host", [False, True], ids=["own", "host-overrides"])
def test_a_merge_walks_the_table_as_often_however_many_projects_it_lists(tmp_path, host):
    walks = [walks_of_a_merge(tmp_path, count, host) for count in (10, 40)]
    assert walks[0] == walks[1] <= 2
