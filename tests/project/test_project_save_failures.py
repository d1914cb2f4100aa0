"""Record saves that do not reach the file leave the history as it was and
the record with its edits; a link to a project file is the same file, not a
copy; a listed project with neither a name nor a file name gets a file."""

import os
import re
import time

import pytest

import core
from project_helpers import TARGET, Answer, Collection, Settings, put_project, read_file, stored_project


class TimedOutQueue(core._File.Json.AccessQueue):
    """A queue whose turn never comes."""

    def __enter__(self):
        raise core.Error.AccessQueueTimeout()


@pytest.fixture
def clock(monkeypatch):
    """Every reading of the clock is ten seconds after the one before, so
    each save is stored under a second of its own."""
    seconds = iter(range(1_000_000_000, 2_000_000_000, 10))
    monkeypatch.setattr(time, "time", lambda: float(next(seconds)))


def history_state(history, record):
    toggle = history.edit_toggle
    return ({key: id(value) for key, value in history._records.items()}, history.pointer,
            [id(listed) for listed in toggle], id(toggle.current), record.timestamp)


@pytest.mark.parametrize("promise", [False, True], ids=["edited version", "promise on top"])
def test_a_failed_save_leaves_the_history_as_it_was(api, folder, monkeypatch, clock, promise):
    project = Collection(api, TARGET).get_empty()
    project.name = "P"
    first = project.history.get_record()
    first.author = "Ann"
    first.save()
    toggle = project.history.edit_toggle
    if promise:
        record = project.get_record_promise()
        toggle.set_promise(record)
    else:
        record = toggle.current
    record.comment = "second try"
    before = history_state(project.history, record)
    queue = core._File.Json.AccessQueue
    monkeypatch.setattr(core._File.Json, "AccessQueue", TimedOutQueue)
    record.save()
    assert history_state(project.history, record) == before
    assert record.comment == "second try" and record.is_changed()
    monkeypatch.setattr(core._File.Json, "AccessQueue", queue)
    record.save()
    stored = read_file(project.path)["records"]
    assert [(version["author"], version["comment"]) for version in stored.values()] == [
        ("Ann", ""), ("" if promise else "Ann", "second try")]


class HostProject(Settings):
    def write(self):
        raise RuntimeError("the host's store is gone")


def interrupt(path, data):
    raise KeyboardInterrupt


@pytest.mark.parametrize("error", [KeyboardInterrupt, RuntimeError])
def test_a_save_broken_off_by_an_exception_keeps_the_records_edits(api, folder, monkeypatch, error):
    collection = Collection(api, TARGET)
    if error is KeyboardInterrupt:
        project = collection.get_empty()
        monkeypatch.setattr(core._File.Json, "write", staticmethod(interrupt))
    else:
        project = HostProject(collection, folder, "", stored_project(name="Host"))
    project.name = "P"
    record = project.history.get_record()
    record.author = "Ann"
    with pytest.raises(error):
        record.save()
    assert record.author == "Ann" and record.is_changed() and api.saves == 0
    assert not project.history._mutex_save.locked() and not collection._mutex_edit.locked()


def test_a_link_to_a_project_file_is_that_file_and_no_copy(api, folder, log_records):
    put_project(folder, "real.json", name="Real")
    os.symlink("real.json", os.path.join(folder, "alias.json"))
    project = Settings.init(Collection(api, TARGET), os.path.join(folder, "alias.json"))
    assert project.filename == "real.json"
    assert [text for level, text in log_records if level == "warning"] == []


@pytest.mark.parametrize("filename", ["missing", "", None])
def test_a_listed_project_without_a_name_or_a_file_name_gets_a_file(api, folder, log_records, filename):
    collection = Collection(api, TARGET)
    element = stored_project(name="", filename=filename, edit_timestamp=5)
    if filename == "missing":
        del element["filename"]
    collection.accept_http_response(Collection.HttpResponse(Answer([element])))
    [written] = os.listdir(folder)
    assert re.fullmatch(r"[0-9a-f]{8}\.json", written) and api.saves == 1
    assert read_file(os.path.join(folder, written))["filename"] == written
    assert log_records == [("debug", "Projects Synchronized")]


class FlakyQueue(core._File.Json.AccessQueue):
    """A queue whose turn does not come for the next `failures` entries."""

    failures = 0

    def __enter__(self):
        if FlakyQueue.failures:
            FlakyQueue.failures -= 1
            raise core.Error.AccessQueueTimeout()
        return super().__enter__()


class TryingTwice(Settings):
    """A host's project that writes again when its first write did not
    reach the file."""

    def write(self):
        before = os.path.exists(self.path) and os.stat(self.path).st_mtime_ns
        super().write()
        if (os.path.exists(self.path) and os.stat(self.path).st_mtime_ns) == before:
            super().write()


def retried_write(collection, folder):
    FlakyQueue.failures = 1
    return TryingTwice(collection, folder, "", stored_project(name="P"))


def another_write_failing_after(collection, folder):
    stranger = Settings(collection, folder, "", stored_project(name="Stranger"))

    def write_the_stranger():
        FlakyQueue.failures = 1
        stranger.write()

    collection._api.on_save = write_the_stranger
    return Settings(collection, folder, "", stored_project(name="P"))


@pytest.mark.parametrize("make", [retried_write, another_write_failing_after])
def test_a_save_that_reaches_the_file_counts_as_saved(api, folder, monkeypatch, clock, make, log_records):
    monkeypatch.setattr(core._File.Json, "AccessQueue", FlakyQueue)
    collection = Collection(api, TARGET)
    project = make(collection, folder)
    record = project.history.get_record()
    record.author = "Ann"
    record.save()
    assert [level for level, text in log_records].count("exception") == 1
    assert api.saves == 1 and record.is_changed() is False
    [stored] = read_file(project.path)["records"].values()
    assert stored["author"] == "Ann"
    assert [version.author for version in project.history] == ["Ann"]
