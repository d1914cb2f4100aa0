"""Ctrl-C at random moments while the collection reads its folder and while
a merge saves and erases projects side by side. Each run is a process of its
own that sends itself real SIGINT signals for a few seconds: it must never
crash, no worker thread may outlive the call that started it, a reading that
was broken off is made again at the collection's next use, and after each
interrupted merge the table holds exactly the project files of the folder,
with `projects_saved` fired once for each file the merge wrote, and no turn
marker left in the folder."""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

COMMON = """
import functools, os, random, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
folder, seconds = sys.argv[2], float(sys.argv[3])
from project_helpers import TARGET, Answer, Api, Collection, keep_file_changes_inside, put_project, stored_project

# Whatever a fault hands them, files are removed or replaced only inside
# the test's own folder.
keep_file_changes_inside(os.path.dirname(folder))
import core

main = threading.main_thread().ident
interrupted = 0


def attempt(action, latest):
    # Runs `action` while another thread sends this thread SIGINT after a
    # random pause; false when the action was interrupted.
    global interrupted
    done = threading.Event()
    delay = random.uniform(0, latest)

    def shoot():
        if not done.wait(delay):
            signal.pthread_kill(main, signal.SIGINT)

    shooter = threading.Thread(target=shoot)
    shooter.start()
    try:
        try:
            action()
        finally:
            done.set()
            shooter.join()
    except KeyboardInterrupt:
        interrupted += 1
        return False
    return True


def workers_left():
    return [thread.name for thread in threading.enumerate() if thread.name.endswith("(side_by_side)")]


def check(condition, *what):
    if not condition:
        print("FAULT:", *what, flush=True)
        os._exit(3)
"""

START_UP = COMMON + """
names = [f"P{i}" for i in range(8)]
for i, name in enumerate(names):
    put_project(folder, f"p{i}.json", name=name, edit_timestamp=1)


def share_back_later():
    # A collection built while its share was offline, which reads the
    # folder when it is next asked for its projects.
    os.rename(folder, folder + "-offline")
    try:
        return Collection(Api(folder), TARGET)
    finally:
        os.rename(folder + "-offline", folder)


end = time.monotonic() + seconds
while time.monotonic() < end:
    attempt(lambda: Collection(Api(folder), TARGET), random.choice([0.01, 0.2]))
    check(not workers_left(), "workers outlived the start-up:", workers_left())
    collection = share_back_later()
    attempt(lambda: collection.names, random.choice([0.01, 0.2]))
    check(not workers_left(), "workers outlived the reading:", workers_left())
    check(collection.names == names, "an interrupted reading left the projects", collection.names)
print("interrupted", interrupted)
"""

MERGES = COMMON + """
# Two answers that each bring six projects and leave out the other six: a
# merge of one saves its projects and erases the other's.
sets = [[stored_project(name=f"{side}{i}", filename=f"{side}{i}.json", edit_timestamp=1) for i in range(6)]
        for side in "xy"]
api = Api(folder)
announced = []
api.callbacks = core._CallBacks()
api.callbacks.projects_saved.register(functools.partial(announced.append, 1))  # no Python code runs in it
collection = Collection(api, TARGET)
end = time.monotonic() + seconds
turn = 0
while time.monotonic() < end:
    listed = sets[turn % 2]
    turn += 1
    before = set(os.listdir(folder))
    held = list(collection._table)  # the paths stay alive here whatever the merge does
    announced.clear()
    attempt(lambda: collection.accept_http_response(Collection.HttpResponse(Answer(listed))), 0.35)
    check(not workers_left(), "workers outlived the merge:", workers_left())
    table = sorted(os.path.basename(path) for path in collection._table)
    files = sorted(name for name in os.listdir(folder) if name.endswith(".json"))
    check(table == files, "the table", table, "and the folder", files, "disagree")
    written = {element["filename"] for element in listed} & (set(files) - before)
    check(len(announced) == len(written), len(written), "written and", len(announced), "announced")
    check(not collection._mutex_edit.locked(), "the lock is still held")
    # No turn marker stays to hold another artist's next save.
    left = [name for name in os.listdir(folder) if ".lock" in name or ".id." in name]
    check(not left, "markers left:", left)
print("interrupted", interrupted)
"""


@pytest.mark.parametrize("script", [START_UP, MERGES], ids=["start-up", "merge"])
def test_interrupts_at_random_moments(tmp_path, script):
    folder = tmp_path / "projects"
    folder.mkdir()
    run = subprocess.run([sys.executable, "-c", script, HERE, str(folder), "3"], cwd=str(tmp_path),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr[-3000:]
    assert int(run.stdout.split()[-1]) > 0  # it was interrupted, more than once as a rule
    assert sorted(os.listdir(tmp_path)) == ["projects"]


def erase_one_by_one(collection):
    # A host's `_erase_project` that hands each erase to the collection's own.
    collection._erase_project = lambda path: type(collection)._erase_project(collection, path)


@pytest.mark.parametrize("route", [None, erase_one_by_one])
@pytest.mark.parametrize("count", [1, 4])
def test_an_erase_interrupted_once_its_file_went_takes_the_project_out(tmp_path, monkeypatch, route, count):
    # The Ctrl-C comes as the file's deletion returns (a host's or a tool's
    # wrapper of os.remove runs Python code there).
    from project_helpers import TARGET, Api, Answer, Collection, put_project

    folder = tmp_path / "projects"
    folder.mkdir()
    for i in range(count):
        put_project(str(folder), f"p{i}.json", name=f"P{i}", edit_timestamp=1)
    collection = Collection(Api(str(folder)), TARGET)
    if route:
        route(collection)
    collection.create_http_request()
    own_remove = os.remove
    pending = [KeyboardInterrupt]

    def remove(path, **kwargs):
        own_remove(path, **kwargs)
        if pending and str(path).endswith(".json"):
            raise pending.pop()()

    monkeypatch.setattr(os, "remove", remove)
    with pytest.raises(KeyboardInterrupt):
        collection.accept_http_response(Collection.HttpResponse(Answer([])))
    files = sorted(name for name in os.listdir(folder) if name.endswith(".json"))
    assert sorted(os.path.basename(path) for path in collection._table) == files
    assert len(files) < count
