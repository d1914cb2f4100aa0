import errno
import json
import math
import os
import re
import stat
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import core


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


def age(path, seconds):
    """Moves the modification time of `path` `seconds` into the past."""
    then = time.time() - seconds
    os.utime(path, (then, then), follow_symlinks=False)


def assert_harmless_temporary_name(name, target):
    assert name.endswith(".tmp") and not name.endswith(".json")
    assert not re.match(re.escape(target) + r"\.id\.\d+", name)
    assert not re.search(r"\.id\.\d", name)


@pytest.fixture
def fsyncs(monkeypatch):
    """Records each fsync of a write: whether the descriptor is a folder and
    its permission bits at that moment."""
    seen = []
    real = os.fsync

    def spy(fd):
        st = os.fstat(fd)
        seen.append({"folder": stat.S_ISDIR(st.st_mode), "mode": stat.S_IMODE(st.st_mode)})
        return real(fd)

    monkeypatch.setattr(os, "fsync", spy)
    return seen


def temporary_names(folder, count):
    """Names of the temporary files that real writes used, taken while they ran."""
    names = []
    real = os.fsync

    def spy(fd):
        if not stat.S_ISDIR(os.fstat(fd).st_mode):
            names.extend(n for n in os.listdir(folder) if n.endswith(".tmp"))
        return real(fd)

    os.fsync = spy
    try:
        for i in range(count):
            core._File.Json.write(os.path.join(folder, "probe.json"), {"i": i})
    finally:
        os.fsync = real
    return names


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
        # a text that the file's encoding cannot hold
        (lambda: {"a": "\u0436"}, UnicodeEncodeError),
    ],
)
def test_failed_write_leaves_the_old_file_whole(tmp_path, monkeypatch, bad, error):
    path = str(tmp_path / "data.json")
    core._File.Json.write(path, {"old": "content"})
    before = (tmp_path / "data.json").read_bytes()
    if error is UnicodeEncodeError:
        monkeypatch.setattr(core, "_ENCODING", "ascii")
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


# ---------------------------------------------------------------------------
# The temporary file of a write


def test_write_to_the_longest_name_the_folder_allows(tmp_path):
    longest = os.pathconf(tmp_path, "PC_NAME_MAX") if hasattr(os, "pathconf") else 255
    for length in (240, longest):
        name = "p" * (length - len(".json")) + ".json"
        path = str(tmp_path / name)
        core._File.Json.write(path, {"length": length})
        assert core._File.Json.read(path) == {"length": length}
        assert others(tmp_path, keep=(name,)) == []
        os.remove(path)


def test_temporary_names_are_short_harmless_and_unique_between_threads(tmp_path):
    names = []
    lock = threading.Lock()
    real = os.fsync

    def spy(fd):
        if not stat.S_ISDIR(os.fstat(fd).st_mode):
            listing = [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]
            with lock:
                names.extend(listing)
        return real(fd)

    def writer(k):
        for i in range(20):
            core._File.Json.write(str(tmp_path / ("t%d.json" % k)), {"k": k, "i": i})

    os.fsync = spy
    try:
        threads = [threading.Thread(target=writer, args=(k,)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        os.fsync = real
    assert len(set(names)) == 120
    for name in set(names):
        assert len(name) <= 48
        for k in range(6):
            assert_harmless_temporary_name(name, "t%d.json" % k)
    assert sorted(os.listdir(tmp_path)) == sorted("t%d.json" % k for k in range(6))
    for k in range(6):
        assert core._File.Json.read(str(tmp_path / ("t%d.json" % k))) == {"k": k, "i": 19}


@pytest.mark.parametrize(
    "entry, hours, removed",
    [
        ("temporary", 2, True),
        ("temporary", 0, False),  # perhaps a write still running
        ("temporary folder", 2, False),  # cannot be removed: left, the write goes on
        ("notes.tmp", 2, False),
        (".data.json.123-1-5.tmp", 2, False),
        ("data.json.id.5", 2, False),
    ],
)
def test_write_removes_old_temporary_files_left_in_the_folder(tmp_path, entry, hours, removed):
    made = tmp_path / "made"
    made.mkdir()
    name = temporary_names(str(made), 1)[0] if entry.startswith("temporary") else entry
    leftover = tmp_path / name
    if entry == "temporary folder":
        leftover.mkdir()
        (leftover / "inside").write_text("x")
    else:
        leftover.write_text("left")
    age(leftover, hours * 3600)
    core._File.Json.write(str(tmp_path / "data.json"), {"a": 1})
    assert core._File.Json.read(str(tmp_path / "data.json")) == {"a": 1}
    assert leftover.exists() != removed


def test_failed_cleanup_does_not_fail_the_write(tmp_path, monkeypatch):
    name = temporary_names(str(tmp_path), 1)[0]
    (tmp_path / name).write_text("left")
    age(tmp_path / name, 7200)
    refused = []
    real_remove = os.remove

    def refusing_remove(path, *args, **kwargs):
        if str(path).endswith(name):
            refused.append(path)
            raise PermissionError(errno.EACCES, "refused", path)
        return real_remove(path, *args, **kwargs)

    monkeypatch.setattr(os, "remove", refusing_remove)
    monkeypatch.setattr(os, "unlink", refusing_remove)
    core._File.Json.write(str(tmp_path / "data.json"), {"a": 1})
    assert refused and core._File.Json.read(str(tmp_path / "data.json")) == {"a": 1}


# ---------------------------------------------------------------------------
# Permissions and owners


@pytest.mark.skipif(os.name == "nt", reason="POSIX permissions")
@pytest.mark.parametrize(
    "old_mode, umask, final",
    [
        (0o600, 0o022, 0o600),
        (0o640, 0o002, 0o640),
        (0o644, 0o077, 0o644),
        (None, 0o022, 0o644),
        (None, 0o027, 0o640),
    ],
)
def test_new_content_is_never_more_readable_than_the_file(tmp_path, fsyncs, old_mode, umask, final):
    path = tmp_path / "data.json"
    if old_mode is not None:
        path.write_text("{}")
        os.chmod(path, old_mode)
    previous = os.umask(umask)
    try:
        core._File.Json.write(str(path), {"secret": 1})
    finally:
        os.umask(previous)
    during = [s["mode"] for s in fsyncs if not s["folder"]]
    assert len(during) == 1 and during[0] & ~final == 0
    assert stat.S_IMODE(os.stat(path).st_mode) == final


needs_root = pytest.mark.skipif(
    os.name == "nt" or not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs root"
)


@needs_root
def test_write_as_root_keeps_the_owner_of_the_file(tmp_path):
    path = tmp_path / "data.json"
    path.write_text("{}")
    os.chown(path, 4321, 4322)
    os.chmod(path, 0o640)
    core._File.Json.write(str(path), {"a": 1})
    st = os.stat(path)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (4321, 4322, 0o640)


@needs_root
def test_user_who_cannot_keep_the_owner_still_writes(python, tmp_path):
    # Another user may replace root's file in a shared folder, but cannot give
    # the new file to root: the write goes on with that user as the owner.
    # (The folder lies where that user can reach it.)
    with tempfile.TemporaryDirectory() as shared:
        os.chmod(shared, 0o777)
        path = os.path.join(shared, "data.json")
        with open(path, "w") as f:
            f.write("{}")
        os.chmod(path, 0o666)
        result = python(f"""
            import os, sys
            sys.path.insert(0, {os.path.dirname(core.__file__)!r})
            import core
            core._File.Json.write({str(tmp_path / "warm.json")!r}, {{}})
            os.setgid(65534)
            os.setuid(65534)
            core._File.Json.write({path!r}, {{"by": "nobody"}})
        """, cwd="/")
        assert result.returncode == 0, result.stderr
        st = os.stat(path)
        assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (65534, 0o666)
        assert core._File.Json.read(path) == {"by": "nobody"}
        assert os.listdir(shared) == ["data.json"]


# ---------------------------------------------------------------------------
# Syncing to the disk


@pytest.mark.parametrize(
    "where, code, fails",
    [
        ("file", errno.EINVAL, False),
        ("file", errno.ENOTSUP, False),
        ("file", errno.EIO, True),
        ("file", errno.ENOSPC, True),
        ("file", errno.EBADF, True),
        ("folder", errno.EINVAL, False),
        ("folder", errno.ENOTSUP, False),
        ("folder", errno.EBADF, False),
        ("folder", errno.EISDIR, False),
        ("folder", errno.EIO, True),
    ],
)
def test_fsync_that_the_file_system_does_not_support_is_skipped(tmp_path, monkeypatch, where, code, fails):
    path = tmp_path / "data.json"
    core._File.Json.write(str(path), {"old": 1})

    def fsync(fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode) == (where == "folder"):
            raise OSError(code, os.strerror(code))

    monkeypatch.setattr(os, "fsync", fsync)
    if fails:
        with pytest.raises(OSError) as caught:
            core._File.Json.write(str(path), {"new": 1})
        assert caught.value.errno == code
        if where == "file":
            assert core._File.Json.read(str(path)) == {"old": 1}
    else:
        core._File.Json.write(str(path), {"new": 1})
        assert core._File.Json.read(str(path)) == {"new": 1}
    assert others(tmp_path) == []


# ---------------------------------------------------------------------------
# Errors name the file that was asked for


@pytest.mark.parametrize(
    "relative",
    ["missing/data.json", "", "plain.txt/data.json", "missing/", "folder/", "folder", "missing/deeper/data.json"],
)
def test_failed_write_raises_what_writing_in_place_raises(tmp_path, monkeypatch, relative):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "plain.txt").write_text("x")
    (tmp_path / "folder").mkdir()
    before = sorted(os.listdir(tmp_path)), sorted(os.listdir(tmp_path / "folder"))
    for path in (relative, os.path.join(str(tmp_path), relative) if relative else relative):
        with pytest.raises(OSError) as expected:
            open(path, "w")
        with pytest.raises(OSError) as caught:
            core._File.Json.write(path, {"a": 1})
        got, want = caught.value, expected.value
        assert (type(got), got.errno, got.filename, got.filename2) == (type(want), want.errno, path, None)
        assert (sorted(os.listdir(tmp_path)), sorted(os.listdir(tmp_path / "folder"))) == before


@pytest.mark.parametrize("step, code", [("write", errno.ENOSPC), ("fsync", errno.ENOSPC), ("fsync", errno.EIO)])
@pytest.mark.parametrize("through", ["write", "queue"])
def test_a_failure_while_writing_names_the_file(tmp_path, monkeypatch, step, code, through):
    path = str(tmp_path / "data.json")
    core._File.Json.write(path, {"old": 1})

    def failing(*args):
        raise OSError(code, os.strerror(code))  # a full disk, a flush that failed

    monkeypatch.setattr(os, step, failing)
    with pytest.raises(OSError) as caught:
        if through == "write":
            core._File.Json.write(path, {"new": 1})
        else:
            with core._File.Json.AccessQueue(path, write=True) as data:
                data["new"] = 1
    monkeypatch.undo()
    assert (caught.value.errno, caught.value.filename, caught.value.filename2) == (code, path, None)
    assert core._File.Json.read(path) == {"old": 1}
    assert others(tmp_path) == []


@pytest.mark.skipif(not hasattr(os, "symlink") or os.name == "nt", reason="symbolic links")
@pytest.mark.parametrize("loop", [{"data.json": "data.json"}, {"data.json": "other.json", "other.json": "data.json"}])
def test_write_through_a_looping_link_raises_as_reading_does(tmp_path, loop):
    for name, target in loop.items():
        os.symlink(target, str(tmp_path / name))
    path = str(tmp_path / "data.json")
    with pytest.raises(OSError) as expected:
        core._File.Json.read(path)
    with pytest.raises(OSError) as caught:
        core._File.Json.write(path, {"a": 1})
    got, want = caught.value, expected.value
    assert (type(got), got.errno, got.filename) == (type(want), want.errno, path)
    assert {name: os.readlink(str(tmp_path / name)) for name in loop} == loop
    assert others(tmp_path, keep=list(loop)) == []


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
    left = others(tmp_path)
    assert left
    for name in left:
        assert_harmless_temporary_name(name, "data.json")
    # Once it is old enough, the next write in the folder removes it.
    for name in left:
        age(tmp_path / name, 2 * 3600)
    core._File.Json.write(str(path), {"new": 1})
    assert others(tmp_path) == []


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


class RacingOs:
    """The os module, where another process makes each folder just before
    this one tries to."""

    def __getattr__(self, name):
        return getattr(os, name)

    def mkdir(self, path, *args):
        os.mkdir(path)
        os.mkdir(path, *args)


def test_move_corrupted_uses_a_quarantine_folder_made_meanwhile(tmp_path, monkeypatch, logged):
    monkeypatch.setattr(core, "os", RacingOs())
    path = tmp_path / "data.json"
    path.write_text("x")
    core._File.move_corrupted(str(path))
    assert not path.exists() and len(os.listdir(tmp_path / ".corrupted")) == 1
    assert logged == []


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


def test_replaced_json_dumps_writes_every_file(python, tmp_path):
    # Host code that replaces json.dumps sees every write, plain data included.
    result = python(
        f"""
        import json, core
        seen = []
        own = json.dumps
        def dumps(data, **kw):
            seen.append(data)
            return own(data, **kw)
        json.dumps = dumps
        core._File.Json.write({str(tmp_path / "a.json")!r}, {{"a": [1, 2.5, "x"]}})
        print(seen)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[{'a': [1, 2.5, 'x']}]"
    assert (tmp_path / "a.json").read_text(encoding="utf-8") == '{\n  "a": [\n    1,\n    2.5,\n    "x"\n  ]\n}'
