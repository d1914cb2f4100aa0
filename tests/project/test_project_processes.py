"""Processes that share one projects folder: two save their own projects, or
one project in turns, over and over while a third merges a server answer
again and again; two artists save and sync with a studio server, one of them
interrupted and killed. No project file or save is lost or cut off, and
nothing outside the folder is touched."""

import json
import os
import random
import signal
import subprocess
import sys
import time

from project_helpers import put_project, read_file, stored_project

HERE = os.path.dirname(os.path.abspath(__file__))

SAVER = """
import sys
sys.path.insert(0, sys.argv[1])
from project_helpers import TARGET, Api, Collection
folder, filename, tag, count = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
collection = Collection(Api(folder), TARGET)
for i in range(count):
    project = collection.get(filename)
    project.description = f"{tag}{i} " + "x" * (i * 37 % 500)
    project.save()
"""

MERGER = """
import json, sys
sys.path.insert(0, sys.argv[1])
from project_helpers import TARGET, Answer, Api, Collection
folder, elements, count = sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4])
collection = Collection(Api(folder), TARGET)
for i in range(count):
    collection.accept_http_response(Collection.HttpResponse(Answer(elements)))
"""


def run_at_once(*runs):
    """Runs each script, with its arguments, in a process of its own, all at
    the same time; each must end well."""
    processes = [subprocess.Popen([sys.executable, "-c", script, HERE, *arguments]) for script, *arguments in runs]
    for process in processes:
        assert process.wait(timeout=300) == 0


def test_savers_and_a_merger_share_one_folder(tmp_path):
    folder = tmp_path / "projects"
    folder.mkdir()
    outside = tmp_path / "outside.json"
    outside.write_text('{"untouched": true}', encoding="utf-8")
    folder = str(folder)
    for name in ("a.json", "b.json", "d.json"):
        put_project(folder, name, name=name, edit_timestamp=1)
    server = [
        stored_project(name="a.json", filename="a.json", edit_timestamp=1),
        stored_project(name="b.json", filename="b.json", edit_timestamp=1),
        stored_project(name="From the server", filename="c.json", edit_timestamp=2e9),
        stored_project(name="Escape", filename="../outside.json", edit_timestamp=2e9),
    ]
    saves = 12
    run_at_once(
        (SAVER, folder, "a.json", "A", str(saves)),
        (SAVER, folder, "b.json", "B", str(saves)),
        (MERGER, folder, json.dumps(server), "8"),
    )
    assert sorted(os.listdir(folder)) == ["a.json", "b.json", "c.json"]
    assert read_file(os.path.join(folder, "a.json"))["description"].startswith(f"A{saves - 1} ")
    assert read_file(os.path.join(folder, "b.json"))["description"].startswith(f"B{saves - 1} ")
    assert read_file(os.path.join(folder, "c.json"))["name"] == "From the server"
    assert outside.read_text(encoding="utf-8") == '{"untouched": true}'
    assert sorted(os.listdir(tmp_path)) == ["outside.json", "projects"]


# Each of two processes takes its turn on one project when the counter in its
# description has its parity: it reads the project, counts one up and saves
# it, at the same file size every time. A save that does not reach the file
# is tried again. A process that never sees the other's save gives up.
TURNS = """
import sys, time
sys.path.insert(0, sys.argv[1])
from project_helpers import TARGET, Api, Collection
folder, filename, parity, count = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
api = Api(folder)
collection = Collection(api, TARGET)
done = 0
deadline = time.monotonic() + 120
while done < count:
    project = collection.get(filename)
    seen = int(project.description)
    if seen % 2 != parity:
        if time.monotonic() > deadline:
            sys.exit(f"the other process's save of {seen + 1} was never seen")
        time.sleep(0.005)
        continue
    project.description = f"{seen + 1:06d}"
    saves = api.saves
    collection.save_project(project)
    if api.saves > saves:
        done += 1
"""


def test_two_processes_save_one_project_in_turns_while_a_third_merges(tmp_path):
    folder = tmp_path / "projects"
    folder.mkdir()
    folder = str(folder)
    path = put_project(folder, "shared.json", name="Shared", description="000000", edit_timestamp=5)
    server = [stored_project(name="Shared", filename="shared.json", description="999999", edit_timestamp=5)]
    turns = 10
    run_at_once(
        (TURNS, folder, "shared.json", "0", str(turns)),
        (TURNS, folder, "shared.json", "1", str(turns)),
        (MERGER, folder, json.dumps(server), "8"),
    )
    assert os.listdir(folder) == ["shared.json"]
    assert read_file(path)["description"] == f"{2 * turns:06d}"


# An artist's process: on its main thread it saves its own projects (and now
# and then syncs), while a timer thread syncs with the studio server; with
# `interrupted`, Ctrl-C comes at random moments of the main thread. Each save
# that `projects_saved` acknowledged on the main thread is noted in `acks`.
# The server keeps the newest copy of each project it is sent and answers
# with everything it keeps; at each sync edits made elsewhere in the studio a
# moment before reach it.
ARTIST = """
import fcntl, json, os, random, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
from project_helpers import TARGET, Answer, Api, Collection, keep_file_changes_inside
folder, server, tag, seconds, acks, interrupted = sys.argv[2:8]
keep_file_changes_inside(os.path.dirname(folder))
import core
end = time.monotonic() + float(seconds)
mine = [tag + str(i) + ".json" for i in range(2)]

def exchange(collection):
    body = json.loads(bytes(collection.create_http_request()))
    with open(server + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(server, encoding="utf-8") as stream:
            kept = json.load(stream)
        for entry in body["projects"]:
            if entry["edit_timestamp"] > kept[entry["filename"]]["edit_timestamp"]:
                kept[entry["filename"]] = entry
        # Edits made elsewhere a moment ago, which reach the server now.
        for name in random.sample(sorted(kept), 2):
            edited = time.time() - random.uniform(0, 0.15)
            if edited > kept[name]["edit_timestamp"]:
                kept[name] = dict(kept[name], description="elsewhere", edit_timestamp=edited)
        with open(server + "." + tag, "w", encoding="utf-8") as stream:
            json.dump(kept, stream)
        os.replace(server + "." + tag, server)
    answer = Answer(list(kept.values()))
    collection.accept_http_response(Collection.HttpResponse(answer))

api = Api(folder)
acknowledged = threading.local()
api.callbacks = core._CallBacks()
api.callbacks.projects_saved.register(lambda: setattr(acknowledged, "count", getattr(acknowledged, "count", 0) + 1))
log = open(acks, "a", encoding="utf-8")
collection = None
while collection is None:
    try:
        collection = Collection(api, TARGET)
    except KeyboardInterrupt:
        pass

def sync_on_a_timer():
    while time.monotonic() < end:
        time.sleep(random.uniform(0.05, 0.2))
        exchange(collection)

timer = threading.Thread(target=sync_on_a_timer)
timer.start()
if interrupted == "yes":
    main = threading.main_thread().ident
    def press_ctrl_c():
        while True:
            time.sleep(random.uniform(0.02, 0.3))
            signal.pthread_kill(main, signal.SIGINT)
    threading.Thread(target=press_ctrl_c, daemon=True).start()
n = 0
while time.monotonic() < end:
    try:
        if random.random() < 0.2:
            exchange(collection)
            continue
        name = random.choice(mine)
        project = collection.get(name)
        n += 1
        project.description = tag + str(n)
        before = getattr(acknowledged, "count", 0)
        project.save()
        if getattr(acknowledged, "count", 0) > before:
            log.write(json.dumps([name, project.edit_timestamp, project.description]) + "\\n")
            log.flush()
    except KeyboardInterrupt:
        pass
timer.join()
"""


class SaveWatch:
    """Watches the acknowledged saves and the project files while the
    artists work: an acknowledged save must stay on disk until a newer one
    replaces it. A file whose edit time falls below a save acknowledged for
    it has lost that save to an older copy, even if a later save hides it."""

    def __init__(self, folder, acks):
        self.folder, self.acks = folder, acks
        self.saved = []
        self.newest = {}
        self.lost = []

    def look(self):
        if os.path.exists(self.acks):
            lines = self.acks.read_text(encoding="utf-8").splitlines()
            for line in lines[len(self.saved):]:
                if not line.endswith("]"):
                    break  # still being written
                name, edited, description = json.loads(line)
                self.saved.append((name, edited, description))
                self.newest[name] = max(self.newest.get(name, 0), edited)
        for name, edited in self.newest.items():
            stored = read_file(os.path.join(self.folder, name))
            if stored["edit_timestamp"] < edited:
                self.lost.append((name, edited, stored["edit_timestamp"], stored["description"]))


class Studio:
    """Two artists' processes on one projects folder, with their server: the
    first is interrupted at random and killed at a random moment, the other
    goes on until its end, or until the deadline when a turn that the killed
    process held keeps it waiting."""

    def __init__(self, place):
        place.mkdir()
        self.folder = str(place / "projects")
        os.mkdir(self.folder)
        server = place / "server.json"
        kept = {}
        for name in ("a0.json", "a1.json", "b0.json", "b1.json"):
            put_project(self.folder, name, name=name, edit_timestamp=1)
            kept[name] = stored_project(name=name, filename=name, edit_timestamp=1)
        server.write_text(json.dumps(kept), encoding="utf-8")
        acks = place / "acks"
        self.watch = SaveWatch(self.folder, acks)
        self.artists = [
            subprocess.Popen([sys.executable, "-c", ARTIST, HERE, self.folder, str(server), tag, "5", str(acks), hurried],
                             cwd=str(place))
            for tag, hurried in (("a", "yes"), ("b", "no"))]
        self.killed = time.monotonic() + random.uniform(1.5, 3.5)
        self.deadline = self.killed + 3

    def running(self):
        if self.artists[0].poll() is None and time.monotonic() > self.killed:
            self.artists[0].send_signal(signal.SIGKILL)
        self.watch.look()
        return self.artists[1].poll() is None and time.monotonic() < self.deadline

    def end(self):
        for artist in self.artists:
            if artist.poll() is None:
                artist.kill()
            artist.wait()


def test_two_artists_sync_while_one_is_interrupted_and_killed(tmp_path):
    # A few studios at once, for the rare moments to come up in seconds.
    studios = []
    try:
        studios = [Studio(tmp_path / f"studio{i}") for i in range(4)]
        while any([studio.running() for studio in studios]):
            time.sleep(0.01)
    finally:
        for studio in studios:
            studio.end()
    assert sum(len(studio.watch.saved) for studio in studios) >= 10
    for studio in studios:
        studio.watch.look()
        assert studio.artists[1].returncode in (0, -signal.SIGKILL)
        assert studio.watch.lost == []
        for name, edited, description in studio.watch.saved:
            stored = read_file(os.path.join(studio.folder, name))
            # On disk, or superseded by a newer save (an edit elsewhere included).
            assert stored["edit_timestamp"] > edited or (stored["edit_timestamp"], stored["description"]) == (
                edited, description), (name, edited, description)
