import json
import math
import os
import signal
import subprocess
import sys
import time

import pytest

import core


class Recorder:
    messages = []

    @classmethod
    def exception(cls, message, **kwargs):
        cls.messages.append(message)


@pytest.fixture
def logged(monkeypatch):
    Recorder.messages = []
    monkeypatch.setattr(core, "Logger", Recorder)
    return Recorder.messages


class Clock:
    """Stands in for the module's `time`: a fixed system clock."""

    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now

    def sleep(self, seconds):
        pass


def others(folder, keep=("data.json",)):
    return sorted(set(os.listdir(folder)) - set(keep))


# ---------------------------------------------------------------------------
# JSON text


@pytest.mark.parametrize(
    "data, text",
    [
        ({}, "{}"),
        ([], "[]"),
        ({"key": []}, '{\n  "key": []\n}'),
        ({"a": {"b": [1, 2.0]}}, '{\n  "a": {\n    "b": [\n      1,\n      2.0\n    ]\n  }\n}'),
        ({"t": "Привет ü"}, '{\n  "t": "Привет ü"\n}'),
        ({"c": "q\"\\\n\r\t\b\f\x01"}, '{\n  "c": "q\\"\\\\\\n\\r\\t\\b\\f\\u0001"\n}'),
        ({1: True, None: None, 2.5: False}, '{\n  "1": true,\n  "null": null,\n  "2.5": false\n}'),
        ([math.nan, math.inf, -math.inf, 30.0, 0.1], "[\n  NaN,\n  Infinity,\n  -Infinity,\n  30.0,\n  0.1\n]"),
        ("just text", '"just text"'),
    ],
)
def test_write_gives_the_exact_text(tmp_path, data, text):
    path = str(tmp_path / "data.json")
    assert core._File.Json.write(path, data) is None
    assert (tmp_path / "data.json").read_bytes() == text.encode("utf-8")


def test_write_matches_the_interpreters_json(tmp_path):
    data = {"records": [{"id": i, "name": "n%dé" % i, "v": i / 7, "tags": ["a", None]} for i in range(50)]}
    path = str(tmp_path / "data.json")
    core._File.Json.write(path, data)
    expected = json.dumps(data, indent=2, ensure_ascii=False).encode("utf-8")
    assert (tmp_path / "data.json").read_bytes() == expected
    assert core._File.Json.read(path) == data
    assert others(tmp_path) == []


def test_write_cleans_the_data_first_through_the_module(tmp_path, monkeypatch):
    def clean(data):
        data["cleaned"] = True
        return "ignored"

    monkeypatch.setattr(core._Assert.Json, "clean", staticmethod(clean))
    data = {"a": 1}
    core._File.Json.write(str(tmp_path / "data.json"), data)
    assert data == {"a": 1, "cleaned": True}
    assert json.loads((tmp_path / "data.json").read_text()) == data


def looped():
    data = {"a": []}
    data["a"].append(data)
    return data


@pytest.mark.parametrize(
    "bad, error",
    [
        (lambda: {"a": object()}, TypeError),
        (lambda: {"a": {1, 2}}, TypeError),
        # the cleaning meets the loop first
        (looped, RecursionError),
        (lambda: {"a": "\ud800"}, UnicodeEncodeError),
    ],
)
def test_failed_write_leaves_the_old_file_whole(tmp_path, bad, error):
    path = str(tmp_path / "data.json")
    core._File.Json.write(path, {"old": "content"})
    before = (tmp_path / "data.json").read_bytes()
    with pytest.raises(error):
        core._File.Json.write(path, bad())
    assert (tmp_path / "data.json").read_bytes() == before
    assert others(tmp_path) == []


def test_write_into_a_missing_folder_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        core._File.Json.write(str(tmp_path / "missing" / "data.json"), {})


def test_write_onto_a_folder_raises(tmp_path):
    (tmp_path / "data.json").mkdir()
    with pytest.raises(IsADirectoryError if os.name != "nt" else PermissionError):
        core._File.Json.write(str(tmp_path / "data.json"), {})
    assert others(tmp_path) == []


@pytest.mark.skipif(os.name == "nt", reason="POSIX permissions")
def test_write_keeps_the_permissions_of_the_file(tmp_path):
    path = tmp_path / "data.json"
    path.write_text("{}")
    os.chmod(path, 0o640)
    core._File.Json.write(str(path), {"a": 1})
    assert os.stat(path).st_mode & 0o777 == 0o640


@pytest.mark.skipif(not hasattr(os, "symlink") or os.name == "nt", reason="symbolic links")
def test_write_through_a_link_replaces_the_linked_file(tmp_path):
    real = tmp_path / "store" / "real.json"
    real.parent.mkdir()
    real.write_text("{}")
    link = tmp_path / "data.json"
    link.symlink_to(real)
    core._File.Json.write(str(link), {"a": 1})
    assert link.is_symlink()
    assert json.loads(real.read_text()) == {"a": 1}
    assert os.listdir(real.parent) == ["real.json"]


WRITER = """
import os, sys, time
import core
path = sys.argv[1]
real_fsync = os.fsync
def stalled_fsync(fd):
    real_fsync(fd)
    print("written", flush=True)
    time.sleep(60)
os.fsync = stalled_fsync
core._File.Json.write(path, {"new": "x" * 1000000})
"""


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")
def test_process_killed_mid_write_leaves_the_old_file(tmp_path):
    path = tmp_path / "data.json"
    core._File.Json.write(str(path), {"old": [1, 2, 3]})
    before = path.read_bytes()
    child = subprocess.Popen(
        [sys.executable, "-c", WRITER, str(path)],
        stdout=subprocess.PIPE,
        env=dict(os.environ),
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "written"
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.wait(30)
    assert path.read_bytes() == before
    # What the killed writer left is a temporary file that no reader takes
    # for a JSON file or a queue marker.
    for name in others(tmp_path):
        assert name.startswith(".data.json.") and name.endswith(".tmp")


# ---------------------------------------------------------------------------
# JSON reading


@pytest.mark.parametrize(
    "raw",
    [
        b'{"a": [1, 2',
        b"",
        b"   \n",
        b'{"a": "\xff"}',
        b'\xef\xbb\xbf{"a": 1}',
        b"{'a': 1}",
    ],
    ids=["cut-off", "empty", "white space", "invalid utf-8", "byte-order mark", "single quotes"],
)
def test_damaged_file_raises_value_error(tmp_path, raw):
    path = tmp_path / "data.json"
    path.write_bytes(raw)
    with pytest.raises(ValueError):
        core._File.Json.read(str(path))


@pytest.mark.parametrize(
    "raw, value",
    [
        (b"[1, 2]", [1, 2]),
        (b'"text"', "text"),
        (b"12", 12),
        (b'{"a": 1, "a": 2}', {"a": 2}),
        (b'{"t": "\xd0\x9f\xd1\x80"}', {"t": "Пр"}),
        (b"[Infinity, -Infinity]", [math.inf, -math.inf]),
    ],
)
def test_read_returns_any_json_value(tmp_path, raw, value):
    path = tmp_path / "data.json"
    path.write_bytes(raw)
    assert core._File.Json.read(str(path)) == value


def test_read_nan(tmp_path):
    path = tmp_path / "data.json"
    path.write_bytes(b"NaN")
    assert math.isnan(core._File.Json.read(str(path)))


def test_read_missing_file_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        core._File.Json.read(str(tmp_path / "missing.json"))


# ---------------------------------------------------------------------------
# Text files


def test_text_read_returns_the_content_with_line_feeds(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"one\r\ntwo\rthree\n")
    assert core._File.Text.read(str(path)) == "one\ntwo\nthree\n"


def test_text_read_errors_go_to_the_caller(tmp_path):
    with pytest.raises(FileNotFoundError):
        core._File.Text.read(str(tmp_path / "missing.txt"))


# ---------------------------------------------------------------------------
# Timed names and quarantine


@pytest.mark.parametrize(
    "name, now, timed",
    [
        ("settings.json", 1700000000.0, "settings-1700000000.json"),
        ("settings.json", 1700000000.6, "settings-1700000001.json"),
        ("settings.json", 1700000000.4, "settings-1700000000.json"),
        ("settings.json", 1700000000.5, "settings-1700000000.json"),
        ("settings.json", 1700000001.5, "settings-1700000002.json"),
        ("archive.tar.gz", 10.0, "archive.tar-10.gz"),
        (".hidden", 10.0, ".hidden-10"),
        ("..hidden", 10.0, "..hidden-10"),
        ("noext", 10.0, "noext-10"),
    ],
)
def test_timed_filename(monkeypatch, name, now, timed):
    monkeypatch.setattr(core, "time", Clock(now))
    assert core._File.timed_filename(name) == timed


def test_move_corrupted_puts_the_file_aside(tmp_path, monkeypatch, logged):
    monkeypatch.setattr(core, "time", Clock(1700000000.2))
    path = tmp_path / "settings.json"
    path.write_bytes(b"{damaged")
    assert core._File.move_corrupted(str(path)) is None
    assert not path.exists()
    assert (tmp_path / ".corrupted" / "settings-1700000000.json").read_bytes() == b"{damaged"
    assert logged == []


def test_move_corrupted_never_overwrites_a_quarantined_file(tmp_path, monkeypatch, logged):
    monkeypatch.setattr(core, "time", Clock(1700000000.0))
    path = tmp_path / "settings.json"
    contents = [b"first", b"second", b"third"]
    for content in contents:
        path.write_bytes(content)
        core._File.move_corrupted(str(path))
    quarantine = tmp_path / ".corrupted"
    assert sorted(p.read_bytes() for p in quarantine.iterdir()) == sorted(contents)
    assert (quarantine / "settings-1700000000.json").read_bytes() == b"first"
    assert not path.exists()
    assert logged == []


def test_move_corrupted_uses_an_existing_quarantine_folder(tmp_path, logged):
    (tmp_path / ".corrupted").mkdir()
    (tmp_path / ".corrupted" / "other.json").write_text("kept")
    path = tmp_path / "data.json"
    path.write_text("x")
    core._File.move_corrupted(str(path))
    assert len(os.listdir(tmp_path / ".corrupted")) == 2
    assert (tmp_path / ".corrupted" / "other.json").read_text() == "kept"


def test_move_corrupted_without_folder_part_uses_the_working_folder(tmp_path, monkeypatch, logged):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data.json").write_text("x")
    core._File.move_corrupted("data.json")
    assert len(os.listdir(tmp_path / ".corrupted")) == 1
    assert not (tmp_path / "data.json").exists()


def test_move_corrupted_failure_is_logged_and_the_file_stays(tmp_path, logged):
    (tmp_path / ".corrupted").write_text("a file in the way")
    path = tmp_path / "data.json"
    path.write_text("x")
    assert core._File.move_corrupted(str(path)) is None
    assert path.read_text() == "x"
    assert len(logged) == 1 and logged[0].split(":")[0] in ("NotADirectoryError", "FileNotFoundError")


def test_move_corrupted_of_a_missing_file_is_logged(tmp_path, logged):
    assert core._File.move_corrupted(str(tmp_path / "missing.json")) is None
    assert len(logged) == 1 and logged[0].startswith("FileNotFoundError: ")


def test_move_corrupted_names_through_the_module(tmp_path, monkeypatch, logged):
    monkeypatch.setattr(core._File, "timed_filename", staticmethod(lambda name: "renamed-" + name))
    (tmp_path / "data.json").write_text("x")
    core._File.move_corrupted(str(tmp_path / "data.json"))
    assert os.listdir(tmp_path / ".corrupted") == ["renamed-data.json"]
