"""A JSON file or server answer nested deeper than the reading thread's
stack holds, with the recursion limit raised far beyond it: reading it
raises RecursionError and the process lives on; the answer is logged and
gives no projects. A statistics write takes a file that even the main
thread cannot read for a damaged one, puts it aside and writes in its place;
a file that only a thread with a small stack cannot read stays where it is,
and that thread's write fails. On the main thread and on worker threads with
small stacks. Each case runs in a process of its own."""

import os

import pytest

CODE = """
import json, os, sys, tempfile, threading
import core
sys.setrecursionlimit(10 ** 6)
folder = tempfile.mkdtemp()
path = os.path.join(folder, "statistics.json")
with open(path, "w") as f:
    f.write('{{"checks": ' + "[" * {depth} + "]" * {depth} + "}}")

class Env:
    def get_statistics_file(self):
        return path

def work():
    if {what!r} == "answer":
        class Answer:
            status = 200
            def getheader(self, name, default=None):
                return "application/json"
            def read(self):
                return b"[" * {depth} + b"]" * {depth}
        logged = []
        class Log:
            def __getattr__(self, level):
                return lambda message, **options: logged.append((level, message.split(":")[0]))
        core.Logger = Log()
        print(core._Project.Collection.HttpResponse(Answer()).projects, logged)
    elif {what!r} == "read":
        try:
            core._File.Json.read(path)
            print("read")
        except RecursionError:
            print("RecursionError")
    else:
        with open(path, "rb") as f:
            before = f.read()
        store = core._Statistics(Env())
        store.add(core._Statistics.Type.Checks(1.5, 0.5, "Check", "pass"))
        store.write()
        # The file as bytes: a file kept as it was is too deep to parse here.
        with open(path, "rb") as f:
            after = f.read()
        corrupted = os.path.join(folder, ".corrupted")
        aside = len(os.listdir(corrupted)) if os.path.isdir(corrupted) else 0
        kept = "file kept" if after == before else "%d records" % len(json.loads(after)["checks"])
        print(kept + ",", aside, "put aside")

if {stack}:
    threading.stack_size({stack})
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
else:
    work()
"""

CASES = [
    # (stack size or 0 for the main thread, depth)
    (256 * 1024, 5_000),
    (64 * 1024, 2_000),
    (0, 100_000),
]


@pytest.mark.parametrize("what, expected", [
    # (on the main thread, on a thread with a small stack)
    ("read", ("RecursionError",) * 2),
    # The main thread could read the small threads' files: those stay where
    # they are, and only the thread's write fails.
    ("statistics write", ("1 records, 1 put aside", "file kept, 0 put aside")),
    ("answer", ("{} [('exception', 'RecursionError')]",) * 2),
], ids=["read", "statistics write", "answer"])
@pytest.mark.parametrize("stack, depth", CASES,
                         ids=["%s, %d levels" % ("%d KiB thread" % (s // 1024) if s else "main thread", d)
                              for s, d in CASES])
def test_json_too_deep_for_the_stack_is_refused(python, stack, depth, what, expected):
    done = python(CODE.format(stack=stack, depth=depth, what=what), timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [expected[1 if stack else 0]]


SMALL_THREAD = """
import json, os, sys, threading
sys.path.insert(0, {tests!r})
import core
from environment_fixture import FolderEnvironment

logged = []
class Log:
    def __getattr__(self, level):
        return lambda message, *args, **kwargs: logged.append((level, message.split(":")[0]))
core.Logger = Log()

folder = {folder!r}
deep = "[" * 600 + "]" * 600
settings_path, statistics_path = os.path.join(folder, "settings.json"), os.path.join(folder, "statistics.json")
with open(settings_path, "w") as f:
    f.write('{{"version": 4, "workspace": {{"project": "mine"}}, "notes": ' + deep + '}}')
with open(statistics_path, "w") as f:
    f.write('{{"checks": [{{"name": "Check", "result": "pass", "timestamp": 1.5, "speed": 0.5, "notes": ' + deep + '}}]}}')
path = settings_path if {which!r} == "settings" else statistics_path
with open(path, "rb") as f:
    before = f.read()

# Read on the main thread, where the file is readable.
env = FolderEnvironment(folder)
store = core._Settings(env) if {which!r} == "settings" else core._Statistics(env)
if {which!r} == "settings":
    print(store.workspace.project)
    store.workspace.project = "changed"
else:
    print(len(store._data["checks"]))
    store.add(core._Statistics.Type.Checks(2.5, 0.5, "Check", "pass"))

def write():
    store.write()
    with open(path, "rb") as f:
        print("kept" if f.read() == before else "replaced", os.path.exists(os.path.join(folder, ".corrupted")), logged)
    del logged[:]

threading.stack_size(128 * 1024)
thread = threading.Thread(target=write)
thread.start()
thread.join()
write()
"""


@pytest.mark.parametrize("which, read", [("settings", "mine"), ("statistics", "1")])
def test_a_file_the_main_thread_reads_is_not_put_aside_by_a_thread_with_a_small_stack(tmp_path, python, which, read):
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    done = python(SMALL_THREAD.format(tests=tests, folder=str(tmp_path), which=which), cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [
        read,
        # the thread's own stack cannot read it: its write fails, logged, and the file stays
        "kept False [('exception', 'RecursionError')]",
        # the main thread's write replaces it, as any write does
        "replaced False []",
    ]
