"""A JSON file or server answer nested deeper than the reading thread's
stack holds, with the recursion limit raised far beyond it: reading it
raises RecursionError and the process lives on; a statistics write takes
such a file for a damaged one, puts it aside and writes in its place; the
answer is logged and gives no projects. On the main thread and on a worker
thread with a small stack. Each case runs in a process of its own."""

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
        store = core._Statistics(Env())
        store.add(core._Statistics.Type.Checks(1.5, 0.5, "Check", "pass"))
        store.write()
        with open(path, encoding="utf-8") as f:
            print(len(json.load(f)["checks"]), "records,", len(os.listdir(os.path.join(folder, ".corrupted"))), "put aside")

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
    ("read", "RecursionError"),
    ("statistics write", "1 records, 1 put aside"),
    ("answer", "{} [('exception', 'RecursionError')]"),
])
@pytest.mark.parametrize("stack, depth", CASES,
                         ids=["%s, %d levels" % ("%d KiB thread" % (s // 1024) if s else "main thread", d)
                              for s, d in CASES])
def test_json_too_deep_for_the_stack_is_refused(python, stack, depth, what, expected):
    done = python(CODE.format(stack=stack, depth=depth, what=what), timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [expected]
