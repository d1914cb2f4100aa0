"""A host that quits while a daemon thread of its own is inside the module:
a sync that merges server answers (saves, erases, folder reads) or an
autosave of the settings and statistics. The interpreter ends such a thread
at exit wherever it stands; the process still exits with status 0 every
time, and every JSON file it wrote is whole.

A host whose first import of the module comes while the interpreter exits
(a worker thread the exit waits for, an exit handler) gets its work done."""

import json
import os
import random
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

# Runs `kind` on daemon threads over the environment folder argv[2] and
# quits after argv[3] seconds (once the work has gone round at least once),
# whatever the threads are doing then. With argv[4] "cleared", the host
# empties the exit handlers of `atexit` after the import, as some hosts do
# before they register their own.
HOST = """
import atexit, os, sys, threading, time
sys.path[:0] = [{tests!r}, os.path.join({tests!r}, "project")]
import core
from environment_fixture import FolderEnvironment
from project_helpers import TARGET, Answer, Api, Collection, put_project, stored_project

kind, folder, quit_after, handlers = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
if handlers == "cleared":
    atexit._clear()
rounds = 0
died = []
threading.excepthook = lambda args: died.append(f"{{args.exc_type.__name__}}: {{args.exc_value}}")


def sync():
    global rounds
    api = Api(os.path.join(folder, "projects"))
    put_project(api.env.folder, "a.json", name="a", edit_timestamp=1)
    threading.Thread(target=save, args=(api,), daemon=True).start()
    listed = [stored_project(name=name, filename=name + ".json", edit_timestamp=1, description="x" * 2000)
              for name in "abcd"]
    while True:
        # Every other answer drops b, c and d (erased) and brings them back
        # newer (written); the local project is saved in between, and the
        # folder is read again by a new collection.
        stamp = 2 + rounds
        answer = [dict(project, edit_timestamp=stamp) for project in listed]
        collection = Collection(api, TARGET)
        collection.accept_http_response(Collection.HttpResponse(Answer(answer[:1] if rounds % 2 else answer)))
        project = collection.get("a.json")
        project.description = str(rounds) * 500
        collection.save_project(project)
        rounds += 1


def save(api):
    # A second thread saves the local project meanwhile: the two wait for
    # each other's turns on its file.
    collection = Collection(api, TARGET)
    for i in range(10 ** 9):
        project = collection.get("a.json")
        project.description = "s%d" % i
        collection.save_project(project)


def autosave():
    global rounds
    env = FolderEnvironment(folder)
    settings = core._Settings(env)
    statistics = core._Statistics(env)
    while True:
        settings.workspace.project = "p%d.json" % rounds
        settings.write()
        for _ in range(20):
            statistics.add(core._Statistics.Type.Validate(10.0, 0.5))
        statistics.write()
        rounds += 1


threading.Thread(target=globals()[kind], daemon=True).start()
start = time.monotonic()
while rounds == 0 and time.monotonic() - start < 30 and not died:
    time.sleep(0.001)
time.sleep(quit_after)
if died or rounds == 0:
    sys.exit(f"the work stopped: {{died}}")
"""

# The host above, run by a wrapper: `run_host` runs it, and a failure ends
# the process with status 1.
RUN_HOST = """
import atexit, os, sys, threading, traceback

HOST = {host!r}


def run_host():
    try:
        exec(compile(HOST, "<host>", "exec"), {{"__name__": "__main__"}})
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(1)
"""

# The host run from an exit handler of its own: the module is first imported
# while the interpreter exits, after `threading` ran its handlers.
FROM_EXIT_HANDLER = """
atexit.register(run_host)
"""

# The host run in a thread-pool job that the exit waits for until the user
# presses Ctrl-C: the interrupt cuts `threading`'s exit handlers short, and
# the module is first imported while the exit handlers of `atexit` run (the
# host's own one waits for the job).
AFTER_AN_INTERRUPT = """
import signal
from concurrent.futures import ThreadPoolExecutor

exiting, done = threading.Event(), threading.Event()


def job():
    while not threading._SHUTTING_DOWN:
        threading.Event().wait(0.01)
    os.kill(os.getpid(), signal.SIGINT)
    exiting.wait()
    run_host()
    done.set()


def at_exit():
    exiting.set()
    done.wait()


atexit.register(at_exit)
ThreadPoolExecutor(max_workers=1).submit(job)
"""

WRAPPERS = {"imported at exit": FROM_EXIT_HANDLER, "imported after an interrupt": AFTER_AN_INTERRUPT}

QUITS = 90  # of each loop: a fault met once in 15 quits is missed with a chance of about 1 in 500


def quit_once(kind, folder, quit_after, handlers="kept"):
    os.makedirs(os.path.join(folder, "projects"), exist_ok=True)
    script = HOST.format(tests=TESTS)
    if handlers in WRAPPERS:
        script = RUN_HOST.format(host=script) + WRAPPERS[handlers]
    try:
        done = subprocess.run([sys.executable, "-c", script, kind, folder, str(quit_after), handlers],
                              capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return f"hung past 120 s, quitting at {quit_after:.3f} s"
    if done.returncode != 0:
        return f"exit status {done.returncode}, quitting at {quit_after:.3f} s: {done.stderr[-2000:]}"
    for directory, _, names in os.walk(folder):
        for name in names:
            if name.endswith(".json"):
                path = os.path.join(directory, name)
                try:
                    with open(path, encoding="utf-8") as stream:
                        json.load(stream)
                except ValueError as error:
                    return f"{path} is not whole after quitting at {quit_after:.3f} s: {error}"
    return None


@pytest.mark.parametrize("kind, handlers", [("sync", "kept"), ("autosave", "kept"), ("sync", "cleared"),
                                            ("sync", "imported at exit"), ("sync", "imported after an interrupt")])
def test_quitting_while_a_daemon_thread_works_in_the_module_exits_cleanly(tmp_path, kind, handlers):
    randomness = random.Random()
    quits = QUITS if handlers == "kept" else QUITS // 3  # the crash without a handler: once in 5 quits or more often
    runs = [(kind, str(tmp_path / f"host{i}"), randomness.uniform(0.0, 0.25), handlers) for i in range(quits)]
    with ThreadPoolExecutor(max_workers=max(2, min(8, os.cpu_count() or 2))) as pool:
        failures = [failure for failure in pool.map(lambda run: quit_once(*run), runs) if failure]
    assert not failures, f"{len(failures)} of {quits} quits went wrong; first: {failures[0]}"


# A host script whose work (an Api built over a projects folder, a project
# saved, statistics written) runs after the first import of the module, which
# comes while the interpreter exits: on a worker thread that the script left running, in a
# thread-pool job it did not wait for, or in an exit handler of a host that
# uses threads.
LATE_WORK = """
import atexit, os, sys, threading
from concurrent.futures import ThreadPoolExecutor
sys.path[:0] = [{tests!r}, os.path.join({tests!r}, "api")]
where, folder = sys.argv[1], sys.argv[2]


def work():
    import core
    from api_helpers import FolderEnvironment, put_project
    from scene_fixture import MemoryOperator, MemoryScene

    env = FolderEnvironment(folder)
    for name in ("boats", "cars", "trains"):
        put_project(env, name.title(), name + ".json")
    scene = MemoryScene.from_paths({{"|car": "group", "|car|body": "polyMesh"}})
    # The start reads the projects folder and applies the first project.
    api = core.Api(MemoryOperator(scene), env)
    project = api.project.collection.get("cars.json")
    project.description = "saved at exit"
    api.project.collection.save_project(project)
    api.statistics.add(core._Statistics.Type.Validate(10.0, 0.5))
    api.statistics.write()


def work_once_exiting():
    # Waits until the main thread has ended, or (in a job that the pool's
    # own exit handler waits for) until `threading` runs its exit handlers.
    if where == "worker thread":
        threading.main_thread().join()
    else:
        while not threading._SHUTTING_DOWN:
            threading.Event().wait(0.01)
    work()


if where == "worker thread":
    threading.Thread(target=work_once_exiting).start()
elif where == "pool job":
    ThreadPoolExecutor(max_workers=1).submit(work_once_exiting)
else:
    atexit.register(work)
"""


@pytest.mark.parametrize("where", ["worker thread", "pool job", "exit handler"])
def test_a_first_import_while_the_interpreter_exits_does_its_work(tmp_path, where):
    done = subprocess.run([sys.executable, "-c", LATE_WORK.format(tests=TESTS), where, str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    with open(tmp_path / "settings.json", encoding="utf-8") as stream:
        assert json.load(stream)["workspace"]["project"] == "boats.json"
    with open(tmp_path / "projects" / "cars.json", encoding="utf-8") as stream:
        assert json.load(stream)["description"] == "saved at exit"
    with open(tmp_path / "statistics.json", encoding="utf-8") as stream:
        assert json.load(stream)["validate"] == [{"project": None, "timestamp": 10.0, "speed": 0.5}]
