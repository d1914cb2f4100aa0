"""Data nested deeper than the thread's stack holds, written into a JSON
file or into a request body: the write raises RecursionError (a file keeps
its old content) and the process lives on; data that the stack holds is
written. So whether the text is made natively or by the json module (a
tuple in the data, a host's own json.dumps), on the main thread with a
raised recursion limit and on worker threads with small stacks. Each case runs in a process of its own."""

import pytest

CODE = """
import json, os, sys, tempfile, threading
import core
sys.setrecursionlimit(10 ** 6)
if {host_dumps}:
    original = json.dumps
    json.dumps = lambda data, **options: original(data, **options)
data = {leaf!r}
for _ in range({depth}):
    data = [data]
path = os.path.join(tempfile.mkdtemp(), "statistics.json")
core._File.Json.write(path, {{"old": 1}})

def write():
    if {target!r} == "file":
        core._File.Json.write(path, {{"records": data}})
    else:
        str(core._Statistics.HttpRequest("user", data))

def work():
    try:
        write()
        print("written")
    except RecursionError:
        print("RecursionError")
    with open(path, encoding="utf-8") as f:
        print("old file" if json.load(f) == {{"old": 1}} else "new file")

if {stack}:
    threading.stack_size({stack})
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
else:
    work()
"""

# (target, stack size or 0 for the main thread, depth, whether that depth is
# beyond what the stack holds whoever writes it). At the others a write used
# to overflow the stack; the data may now be written or refused.
DEEP = [
    ("file", 64 * 1024, 150, False),
    ("file", 256 * 1024, 900, False),
    ("file", 64 * 1024, 2_000, True),
    ("file", 256 * 1024, 10_000, True),
    ("file", 0, 50_000, True),
    ("request", 256 * 1024, 5_000, True),
    ("request", 0, 200_000, True),
]


def ids(case):
    target, stack, depth, beyond = case
    return "%s, %s, %d levels" % (target, "%d KiB thread" % (stack // 1024) if stack else "main thread", depth)


def run(python, target, stack, depth, leaf, host_dumps):
    code = CODE.format(target=target, stack=stack, depth=depth, leaf=leaf, host_dumps=host_dumps)
    done = python(code, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.splitlines()


@pytest.mark.parametrize("host_dumps", [False, True], ids=["own dumps", "host's dumps"])
@pytest.mark.parametrize("leaf", [1, (1,)], ids=["plain data", "a tuple within"])
@pytest.mark.parametrize("target, stack, depth, beyond", DEEP, ids=[ids(case) for case in DEEP])
def test_deep_data_is_refused_or_written(python, target, stack, depth, beyond, leaf, host_dumps):
    refused = ["RecursionError", "old file"]
    written = ["written", "new file" if target == "file" else "old file"]
    assert run(python, target, stack, depth, leaf, host_dumps) in ([refused] if beyond else [refused, written])


@pytest.mark.parametrize("host_dumps", [False, True], ids=["own dumps", "host's dumps"])
@pytest.mark.parametrize("target", ["file", "request"])
def test_ordinary_data_is_still_written_on_a_small_stack(python, target, host_dumps):
    expected = ["written", "new file" if target == "file" else "old file"]
    assert run(python, target, 64 * 1024, 6, (1, "ж"), host_dumps) == expected


PYTHON_ENCODER = [(64 * 1024, 300), (256 * 1024, 5_000), (0, 200_000)]


@pytest.mark.parametrize("stack, depth", PYTHON_ENCODER, ids=[ids(("request", s, d, True)) for s, d in PYTHON_ENCODER])
def test_a_deep_request_body_is_refused_where_the_json_module_encodes_in_python(python, stack, depth):
    # Without its C encoder the json module writes a one-line text as it
    # writes an indented one, a generator per level.
    code = "import json.encoder\njson.encoder.c_make_encoder = None\n" + CODE.format(
        target="request", stack=stack, depth=depth, leaf=1, host_dumps=False)
    done = python(code, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["RecursionError", "old file"]
