"""The saves and erases of a merge: a write that fails, a callback that
interrupts the merge, a host's own `write` of the project class, files that
cannot be deleted. The merge's outcome, callbacks and log are those of saves
and erases made one after another, and the table holds every project whose
file the merge wrote."""

import os
import threading

import pytest

import core
from project_helpers import TARGET, Answer, Collection, put_project, stored_project

NEW = [stored_project(name=f"N{i}", filename=f"new{i}.json", edit_timestamp=5) for i in range(5)]


def merge(collection, elements=NEW):
    collection.accept_http_response(Collection.HttpResponse(Answer(elements)))


def held(collection):
    return sorted(os.path.basename(path) for path in collection._table)


def one_after_another(collection):
    # A host's `_save_project` takes the merge through each save in turn.
    collection._save_project = lambda project: type(collection)._save_project(collection, project)


@pytest.mark.parametrize("route", [None, one_after_another])
def test_a_write_that_fails_among_the_saves_is_kept_but_not_announced(api, folder, route, log_records):
    collection = Collection(api, TARGET)
    if route:
        route(collection)
    os.mkdir(os.path.join(folder, "new2.json"))  # no file can be written there
    merge(collection)
    assert api.saves == 4
    assert held(collection) == [f"new{i}.json" for i in range(5)]
    failures = [text for level, text in log_records if level == "exception"]
    assert len(failures) == 1 and "new2.json" in failures[0]
    assert not collection._mutex_edit.locked()


@pytest.mark.parametrize("route", [None, one_after_another])
def test_a_callback_that_interrupts_the_merge_leaves_the_table_as_the_folder(api, folder, route):
    collection = Collection(api, TARGET)
    if route:
        route(collection)

    def interrupt():
        if api.saves == 2:
            raise KeyboardInterrupt

    api.on_save = interrupt
    with pytest.raises(KeyboardInterrupt):
        merge(collection)
    assert api.saves == 2 and held(collection)[:2] == ["new0.json", "new1.json"]
    assert held(collection) == sorted(os.listdir(folder))
    assert not collection._mutex_edit.locked()


def test_a_hosts_write_runs_on_the_merging_thread_save_by_save(api, folder, monkeypatch):
    collection = Collection(api, TARGET)
    own_write = core._Project.Settings.write
    events = []

    def write(project):
        events.append(("write", project.filename, threading.current_thread() is threading.main_thread()))
        own_write(project)

    monkeypatch.setattr(core._Project.Settings, "write", write)
    api.on_save = lambda: events.append(("saved",))
    merge(collection)
    assert events == [event for i in range(5) for event in (("write", f"new{i}.json", True), ("saved",))]
    assert held(collection) == sorted(os.listdir(folder))


def test_files_that_cannot_be_erased_are_logged_in_the_order_of_the_table(api, folder, monkeypatch, log_records):
    for name in ["a.json", "b.json", "c.json", "d.json"]:
        put_project(folder, name, name=name, edit_timestamp=1)
    collection = Collection(api, TARGET)
    order = [os.path.basename(path) for path in collection._table]
    remove = os.remove
    last_tried = threading.Event()

    def refuse(path, *args, **kwargs):
        name = os.path.basename(path)
        if os.path.dirname(path) != folder or name not in order:
            return remove(path, *args, **kwargs)
        if name == order[0]:
            last_tried.wait(10)  # the first file fails last
        elif name == order[-1]:
            last_tried.set()
        raise PermissionError(f"refused: {name}")

    monkeypatch.setattr(os, "remove", refuse)
    merge(collection, [])
    failures = [text for level, text in log_records if level == "exception"]
    assert failures == [f"PermissionError: refused: {name}" for name in order]
    assert list(collection) == [] and sorted(os.listdir(folder)) == sorted(order)


def test_a_wait_for_the_workers_that_fails_still_lets_every_file_they_hold_finish(api, folder, monkeypatch):
    names = [f"p{i}.json" for i in range(4)]
    for name in names:
        put_project(folder, name, name=name, edit_timestamp=1)
    collection = Collection(api, TARGET)
    # The paths stay alive here whatever the merge does with its own.
    paths = list(collection._table)
    remove = os.remove
    events = []

    def slow_on_workers(path, *args, **kwargs):
        if os.path.dirname(path) == folder and threading.current_thread() is not threading.main_thread():
            threading.Event().wait(0.5)  # the merging thread is waiting for this file by now
            events.append(os.path.basename(path))
        return remove(path, *args, **kwargs)

    class RefusedWait(threading.Thread):
        # A wait that fails, as when a handler of the host's raises in it.
        def join(self, timeout=None):
            raise RuntimeError("wait refused")

    monkeypatch.setattr(os, "remove", slow_on_workers)
    monkeypatch.setattr(threading, "Thread", RefusedWait)
    with pytest.raises(RuntimeError, match="wait refused"):
        merge(collection, [])
    events.append("returned")
    monkeypatch.undo()
    assert events[-1] == "returned" and len(events) > 1
    assert not set(events) & set(os.listdir(folder)) and len(paths) == 4
