"""Merging a server answer into a collection of many projects: each local
file's identity is read once per merge, however many projects the answer
lists, and an answer that brings or takes away many projects is merged with
the outcome and the callbacks of saves and erases done one after another."""

import collections
import os
import threading

import core
from project_helpers import TARGET, Answer, Collection, put_project, stored_project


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
