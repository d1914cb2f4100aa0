"""What the settings and statistics stores do with a file that another
program damaged or wrote in a form they cannot take: a write puts it aside
and writes its content in its place, except a newer tool's settings, which
are kept."""

import json
import os

import pytest

import core

DEEP = b"[" * 100000 + b"]" * 100000


def raw(path):
    with open(path, "rb") as f:
        return f.read()


def put(path, content):
    with open(path, "wb") as f:
        f.write(content if isinstance(content, bytes) else json.dumps(content).encode("utf-8"))


def quarantined(folder):
    aside = os.path.join(folder, ".corrupted")
    if not os.path.isdir(aside):
        return []
    return [raw(os.path.join(aside, name)) for name in sorted(os.listdir(aside))]


def record(ts):
    return core._Statistics.Type.Checks(ts, 0.5, "Check", "pass")


@pytest.mark.parametrize("damage", [b'{"version": 4,', b"\xff\xfe{}"], ids=["not json", "not utf-8"])
def test_a_settings_file_damaged_during_the_session_is_put_aside_by_the_write(host, settings_file, log_records,
                                                                             damage):
    put(settings_file, {"version": 4, "workspace": {"project": "old"}})
    settings = core._Settings(host)
    put(settings_file, damage)
    settings.workspace.project = "changed"
    settings.write()
    assert json.loads(raw(settings_file))["workspace"]["project"] == "changed"
    assert quarantined(host.folder) == [damage]
    assert ("error", f"Read Corrupted Settings: {settings_file}") in log_records
    assert [text for level, text in log_records if level == "exception"] == []


@pytest.mark.parametrize(
    "damage, message",
    [
        (b'{"checks": [', "error"),
        (b"\xff\xfe{}", "error"),
        (b"[1, 2]", "warning"),
        (b'"text"', "warning"),
        (DEEP, "error"),
        (b'{"checks": ' + DEEP + b"}", "error"),
    ],
    ids=["not json", "not utf-8", "list", "text", "too deep", "too deep inside"],
)
@pytest.mark.parametrize("when", ["at start", "during the session"])
def test_a_statistics_file_that_cannot_take_records_is_put_aside_by_the_write(tmp_path, logged, log_records,
                                                                            damage, message, when):
    path = str(tmp_path / "statistics.json")

    class Env:
        def get_statistics_file(self):
            return path

    if when == "at start":
        put(path, damage)
    store = core._Statistics(Env())
    if when == "during the session":
        put(path, damage)
    store.add(record(1.5))
    store.write()
    store.add(record(2.5))
    store.write()
    assert json.loads(raw(path))["checks"] == [record(1.5).data, record(2.5).data]
    assert quarantined(tmp_path) == [damage]
    text = "Read Corrupted Statistics: {}" if message == "error" else "Incompatible Statistics File - {}"
    assert log_records[-1] == (message, text.format(path))
    if when == "during the session":
        assert [level for level, _ in log_records] == [message]


def test_a_statistics_file_that_cannot_be_put_aside_is_kept(tmp_path, logged, log_records, monkeypatch):
    path = str(tmp_path / "statistics.json")

    class Env:
        def get_statistics_file(self):
            return path

    store = core._Statistics(Env())
    put(path, b"{damaged")
    monkeypatch.setattr(core._File, "move_corrupted", staticmethod(lambda target: None))
    store.add(record(1.5))
    store.write()
    assert raw(path) == b"{damaged"
    assert log_records[-1] == ("exception", f"OSError: The file {path} could not be put aside and is kept")


NEWER = {
    "version": 5,
    "check": {"directories": [{"name": "Mine", "path": "/somewhere", "enabled": True}], "mode": 1,
              "list": {"a": {"enabled": True, "opened": False, "parameters": {}}},
              "presets": [{"stamp": 1, "changed": 1, "name": "P", "list": {}}]},
    "workspace": {"project": "theirs"},
    "newer": {"key": 1},
}


@pytest.mark.parametrize("when", ["at start", "during the session"])
def test_a_newer_settings_file_is_never_overwritten(host, settings_file, log_records, when):
    put(settings_file, NEWER if when == "at start" else {"version": 4})
    settings = core._Settings(host)
    put(settings_file, NEWER)
    before = raw(settings_file)
    if when == "at start":
        assert settings.workspace.project == "" and settings.check.mode == 0
    settings.workspace.project = "mine"
    settings.write()
    settings.write()
    assert raw(settings_file) == before
    assert quarantined(host.folder) == []
    warnings = [text for level, text in log_records if level == "warning"]
    if when == "at start":
        assert warnings == [f"Incompatible Settings Version - {settings_file}",
                            f"Unread Settings File Kept - {settings_file}",
                            f"Unread Settings File Kept - {settings_file}"]
    else:
        assert warnings == [f"Incompatible Settings Version - {settings_file}"] * 2


@pytest.mark.parametrize("content", [{"version": 3, "workspace": {"project": "old"}}, {"workspace": {}},
                                     {"version": "5"}])
def test_an_older_or_unversioned_settings_file_is_still_replaced(host, settings_file, content):
    put(settings_file, content)
    settings = core._Settings(host)
    settings.workspace.project = "mine"
    settings.write()
    written = json.loads(raw(settings_file))
    assert written["version"] == 4 and written["workspace"]["project"] == "mine"


def test_a_write_from_deep_in_the_callers_stack_never_puts_a_sound_file_aside(tmp_path, python):
    # Reading a sound file fails there too once the caller's own frames use
    # up the recursion limit: that is no reason to move the file.
    result = python("""
        import json, os, sys, core
        path = sys.argv[0] = %r
        json.dump({"checks": [{"timestamp": 1}]}, open(path, "w"))
        class Env:
            def get_statistics_file(self):
                return path
        store = core._Statistics(Env())
        decoding = []
        class Log:
            def __getattr__(self, name):
                return lambda message, **kw: decoding.append("while decoding" in message)
        core.Logger = Log()
        def down(n):
            if n:
                return down(n - 1)
            store.write()
        for depth in range(sys.getrecursionlimit() - 60, sys.getrecursionlimit()):
            try:
                down(depth)
            except RecursionError:
                pass
        print(any(decoding), os.path.exists(path), os.path.exists(os.path.join(os.path.dirname(path), ".corrupted")))
    """ % str(tmp_path / "statistics.json"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "False"]
