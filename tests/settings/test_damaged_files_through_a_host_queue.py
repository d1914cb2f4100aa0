"""A host that serves the files through its own access queue class: a
settings or statistics file damaged during the session is put aside by the
next write, which still writes the store's content."""

import json
import os

import pytest

import core


class HostQueue(core._File.Json.AccessQueue):
    def __enter__(self):
        return super().__enter__()


def settings_store(host):
    store = core._Settings(host)
    store.workspace.project = "mine"
    return store, host.get_settings_file(), lambda content: content["workspace"]["project"] == "mine"


def statistics_store(host):
    path = os.path.join(host.folder, "statistics.json")

    class Env:
        def get_statistics_file(self):
            return path

    store = core._Statistics(Env())
    store.add(core._Statistics.Type.Validate(1.5, 1.0))
    return store, path, lambda content: content["validate"] == [{"project": None, "timestamp": 1.5, "speed": 1.0}]


@pytest.mark.parametrize("make", [settings_store, statistics_store], ids=["settings", "statistics"])
def test_a_write_through_a_host_queue_replaces_a_damaged_file(host, log_records, monkeypatch, make):
    monkeypatch.setattr(core._File.Json, "AccessQueue", HostQueue)
    store, path, holds_the_store = make(host)
    with open(path, "w") as f:
        f.write("{damaged")
    store.write()
    with open(path, encoding="utf-8") as f:
        assert holds_the_store(json.load(f))
    assert os.listdir(os.path.join(host.folder, ".corrupted")) != []
    assert [text for level, text in log_records if level == "exception"] == []
