"""What a host that replaces, rebinds, copies or meddles does to the core.

The core looks `os`, `re` and its own members up when it runs, so a host can
answer anything from them. Whatever it answers, the process keeps running and
the error is an ordinary one: never a crash, never a SystemError. The cases
that once crashed run in a fresh interpreter each.
"""
import os
import re
import threading

import pytest

import core
from scene_fixture import MemoryOperator, MemoryScene

PRELUDE = """
import copy, gc, os, pickle, re
import core

Queue = core._File.Json.AccessQueue
logged = []

class Log:
    @staticmethod
    def exception(message, **kwargs):
        logged.append(message)

core.Logger = Log
real_split, real_splitext = os.path.split, os.path.splitext
D = os.path.abspath("d.json")

def outcome(call):
    try:
        print("OK", call())
    except Exception as error:
        context = error.__context__
        print(type(error).__name__ + ":", error, "| context:", type(context).__name__ if context else None)

def guards():
    return sorted(n for n in os.listdir(".") if n.endswith(".guard"))
"""

# (snippet, pattern that the printed outcome must match)
HOSTILE_HOSTS = {
    # os.path.splitext and os.path.split answer what their callers unpack as
    # a pair: any two values, or a clear error.
    "splitext answers a list (timed name)": (
        "os.path.splitext = lambda p: list(real_splitext(p))\n"
        "outcome(lambda: core._File.timed_filename('x.json'))",
        r"^OK x-\d+\.json$",
    ),
    "splitext answers one value": (
        "os.path.splitext = lambda p: real_splitext(p)[:1]\n"
        "outcome(lambda: core._File.timed_filename('x.json'))",
        r"^ValueError: not enough values to unpack \(expected 2, got 1\)",
    ),
    "splitext answers a list (quarantine)": (
        "open('bad.json', 'w').close()\n"
        "os.path.splitext = lambda p: list(real_splitext(p))\n"
        "core._File.move_corrupted('bad.json')\n"
        "print(os.listdir('.corrupted'), logged)",
        r"^\['bad-\d+\.json'\] \[\]$",
    ),
    "split answers a list (write)": (
        "os.path.split = lambda p: list(real_split(p))\n"
        "outcome(lambda: core._File.Json.write('d.json', {'a': 1}))\n"
        "print(open('d.json').read().split())",
        r"^OK None\n\['\{', '\"a\":', '1', '\}'\]$",
    ),
    "split answers one value (write)": (
        "os.path.split = lambda p: real_split(p)[:1]\n"
        "outcome(lambda: core._File.Json.write('d.json', {}))\n"
        "print(os.path.exists('d.json'))",
        r"^ValueError: not enough values to unpack \(expected 2, got 1\).*\nFalse$",
    ),
    "split answers a number for the folder (write)": (
        "os.path.split = lambda p: (0, real_split(p)[1])\n"
        "outcome(lambda: core._File.Json.write('d.json', {}))",
        r"^TypeError: the folder that os.path.split answers must be text, not int",
    ),
    "split answers one value (quarantine)": (
        "open('bad.json', 'w').close()\n"
        "os.path.split = lambda p: real_split(p)[:1]\n"
        "core._File.move_corrupted('bad.json')\n"
        "print(logged, os.path.exists('bad.json'))",
        r"^\['ValueError: not enough values to unpack \(expected 2, got 1\)'\] True$",
    ),
    "split answers one value (queue write-back)": (
        "q = Queue(D, True, 1)\n"
        "q.__enter__()\n"
        "os.path.split = lambda p: real_split(p)[:1]\n"
        "outcome(lambda: q.__exit__(None, None, None))\n"
        "os.path.split = real_split\n"
        "print(sorted(os.listdir('.')))",
        r"^ValueError: not enough values to unpack .*\n\[\]$",
    ),
    # Values that reach a text format are text, or a TypeError says what was
    # expected.
    "queue file name is bytes": (
        "q = Queue(D, False, 1)\n"
        "q._filename = b'd.json'\n"
        "outcome(q._get_editors_sequence)",
        r"^TypeError: AccessQueue._filename must be text, not bytes",
    ),
    "queue path is a number at the guard": (
        "class Passing(Queue):\n"
        "    def _assert_access(self):\n"
        "        self._path = 7\n"
        "outcome(lambda: Passing(D, False, 1).__enter__())\n"
        "print(os.listdir('.'))",
        r"^TypeError: .*not int.*\n\[\]$",
    ),
    "os.path.split answers a number at the guard": (
        "class Passing(Queue):\n"
        "    def _assert_access(self):\n"
        "        os.path.split = lambda path: (7, 'd.json')\n"
        "try:\n"
        "    outcome(lambda: Passing(D, False, 1).__enter__())\n"
        "finally:\n"
        "    os.path.split = real_split\n"
        "print(os.listdir('.'))",
        r"^TypeError: the folder that os.path.split answers must be text, not int.*\n\[\]$",
    ),
    "re.escape answers bytes": (
        "open('d.json.id.5', 'w').close()\n"
        "re.escape = lambda text: b'd.json'\n"
        "outcome(Queue(D, False, 1)._get_editors_sequence)",
        r"^TypeError: the answer of re.escape must be text, not bytes",
    ),
    # The id-marker scan walks names of its own while a replaced re.match
    # empties the listing that os.listdir handed out.
    "re.match empties the folder listing": (
        "for i in range(40):\n"
        "    open('d.json.id.%d' % i, 'w').close()\n"
        "listing, junk, real_listdir, real_match = [], [], os.listdir, re.match\n"
        "def listdir(path):\n"
        "    listing[:] = [name + '' for name in real_listdir(path)]\n"
        "    return listing\n"
        "def match(pattern, name):\n"
        "    listing.clear()\n"
        "    junk.append([str(i) * 3 for i in range(60)])\n"
        "    return real_match(pattern, name)\n"
        "os.listdir, re.match = listdir, match\n"
        "outcome(lambda: len(Queue(D, False, 1)._get_editors_sequence()))",
        r"^OK 40$",
    ),
    # A clean-up that fails after a failure raises its own error, chained.
    "path with a NUL character": (
        "def enter():\n"
        "    with Queue(D + '\\0', False, 1):\n"
        "        pass\n"
        "outcome(enter)",
        r"^ValueError: embedded null byte \| context: ValueError$",
    ),
    "lock path is None": (
        "q = Queue(D, False, 1)\n"
        "q._path_lock = None\n"
        "outcome(q.__enter__)",
        r"^TypeError: remove: path should be .* \| context: TypeError$",
    ),
    "time-out and id path are None": (
        "q = Queue(D, False, 1)\n"
        "q._access_timeout = None\n"
        "q._path_id = None\n"
        "outcome(q.__enter__)\n"
        "print(os.listdir('.'))",
        r"^TypeError: stat: path should be .* \| context: TypeError\n\[\]$",
    ),
    # The guard's descriptor and file have one owner: a copy of an entered
    # queue gives back nothing it does not own.
    "entered queue copied, both copies exit": (
        "q = Queue(D, True, 2)\n"
        "q.__enter__()\n"
        "twin = copy.copy(q)\n"
        "outcome(lambda: pickle.dumps(q))\n"
        "outcome(lambda: copy.deepcopy(q))\n"
        "q.__exit__(None, None, None)\n"
        "other = open('other.txt', 'w')\n"
        "with Queue(D, False, 2):\n"
        "    held = guards()\n"
        "    twin.__exit__(None, None, None)\n"
        "    print('guard of the next accessor kept:', held != [] and guards() == held)\n"
        "other.write('x')\n"
        "other.close()\n"
        "print(open('other.txt').read(), guards())",
        r"^TypeError: cannot pickle 'PyCapsule' object.*\nTypeError: cannot pickle 'PyCapsule' object.*\n"
        r"guard of the next accessor kept: True\nx \[\]$",
    ),
}


@pytest.mark.parametrize("snippet, expected", HOSTILE_HOSTS.values(), ids=HOSTILE_HOSTS.keys())
def test_hostile_host_replacement(python, tmp_path, snippet, expected):
    done = python(PRELUDE + snippet, cwd=str(tmp_path), timeout=60)
    assert done.returncode == 0, done.stderr
    assert "SystemError" not in done.stdout + done.stderr
    assert re.search(expected, done.stdout.strip(), re.S | re.M), done.stdout


# ---------------------------------------------------------------------------
# Reading a snapshot while it is being uploaded


def sample_scene():
    return MemoryScene.from_paths({"|a": "group", "|a|b": "polyMesh", "|a|b|c": "locator", "|e": "lodGroup"})


def test_snapshot_read_from_an_operator_answer_sees_complete_entries_only():
    seen = []

    class Reading(MemoryOperator):
        def get_type(self, path):
            seen.append((path, [loc.path for loc in virtual.get_locations(["|a", "|a|b", "|e"])]))
            return super().get_type(path)

    virtual = core.Scene._Virtual(Reading(sample_scene()))
    virtual.upload(["|a", "|e"])
    # A path counts from the moment its children are stored.
    assert seen == [("|a", []), ("|a|b", ["|a"]), ("|a|b|c", ["|a", "|a|b"]), ("|e", ["|a", "|a|b"])]
    assert [loc.path for loc in virtual.get_locations(["|a", "|a|b", "|e"])] == ["|a", "|a|b", "|e"]


def test_snapshot_read_from_another_thread_during_an_upload():
    asked, read = threading.Event(), threading.Event()
    answers = []

    class Waiting(MemoryOperator):
        def get_parent(self, path):
            if path == "|a|b":
                asked.set()
                read.wait(10)
            return super().get_parent(path)

    def reader():
        asked.wait(10)
        try:
            answers.append([loc.path for loc in virtual.get_locations(["|a|b"])])
        except Exception as error:  # the fault: an internal KeyError
            answers.append(error)
        read.set()

    virtual = core.Scene._Virtual(Waiting(sample_scene()))
    thread = threading.Thread(target=reader)
    thread.start()
    virtual.upload(["|a"])
    thread.join(10)
    assert answers == [[]]
    assert virtual.get_locations(["|a|b"])[0].type == "mesh"


def test_snapshot_skips_a_path_whose_upload_broke_off():
    class Broken(MemoryOperator):
        def get_children(self, path):
            if path == "|a|b":
                raise LookupError("host lost the object")
            return super().get_children(path)

    virtual = core.Scene._Virtual(Broken(sample_scene()))
    with pytest.raises(LookupError):
        virtual.upload(["|a"])
    assert virtual.object_exists("|a|b") is True
    assert virtual.get_locations(["|a|b"]) == []


# ---------------------------------------------------------------------------
# A list input whose `_array` is no longer a list


def list_inputs():
    P = core.Parameters
    return {
        "TextInputList": lambda: P.TextInputList("lines"),
        "TextMatchList": lambda: P.TextMatchList("names"),
        "IntSliceList": lambda: P.IntSliceList("spans", P.IntSlice(P.IntRange("start"), P.IntRange("stop"))),
    }


@pytest.mark.parametrize("kind", list_inputs().keys())
@pytest.mark.parametrize("array", [None, (), "text", {}])
def test_add_to_an_array_that_is_no_list(kind, array):
    box = list_inputs()[kind]()
    box._array = array
    with pytest.raises(AttributeError, match="append"):
        box.add()


@pytest.mark.parametrize("kind", list_inputs().keys())
def test_add_goes_through_the_array_own_append(kind):
    class Recording(list):
        def append(self, element):
            super().append(("recorded", element))

    box = list_inputs()[kind]()
    box._array = Recording()
    element = box.add()
    assert box._array == [("recorded", element)]


# ---------------------------------------------------------------------------
# The quarantine takes files only


class Recorder:
    messages = []

    @classmethod
    def exception(cls, message, **kwargs):
        cls.messages.append(message)


class WatchedOs:
    """The module's `os` with every call that makes or moves something refused and recorded."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        real = getattr(os, name)
        if name not in ("mkdir", "makedirs", "link", "rename", "replace", "unlink", "remove", "open"):
            return real

        def refused(*args, **kwargs):
            self.calls.append((name,) + args)
            raise PermissionError(name)

        return refused


@pytest.mark.parametrize("which", ["folder", "folder/", "root", "separator only"])
def test_move_corrupted_moves_files_only(tmp_path, monkeypatch, which):
    (tmp_path / "folder").mkdir()
    path = {
        "folder": str(tmp_path / "folder"),
        "folder/": str(tmp_path / "folder") + os.sep,
        "root": os.path.abspath(os.sep),
        "separator only": str(tmp_path) + os.sep,
    }[which]
    watched = WatchedOs()
    Recorder.messages = []
    monkeypatch.setattr(core, "Logger", Recorder)
    monkeypatch.setattr(core, "os", watched)
    assert core._File.move_corrupted(path) is None
    assert watched.calls == []
    assert sorted(os.listdir(tmp_path)) == ["folder"] and os.listdir(tmp_path / "folder") == []
    assert Recorder.messages == ["IsADirectoryError: [Errno %d] %s: %r" % (21, os.strerror(21), path)]
