import errno
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import core

Queue = core._File.Json.AccessQueue


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "data.json")


def markers(folder):
    return sorted(n for n in os.listdir(folder) if ".lock" in n or ".id." in n or n.endswith(".guard"))


def age(path, seconds):
    """Moves the modification time of `path` `seconds` into the past."""
    then = time.time() - seconds
    os.utime(path, (then, then))


class PlannedSleeps:
    """Stands in for the module's `time`: records the sleeps, returns at once."""

    def __init__(self):
        self.sleeps = []

    def time(self):
        return time.time()

    def sleep(self, seconds):
        self.sleeps.append(seconds)


class Numbers:
    """Stands in for the module's `random` with a fixed series of fractions."""

    def __init__(self, *fractions):
        self.fractions = list(fractions)

    def random(self):
        return self.fractions.pop(0)


# ---------------------------------------------------------------------------
# Construction


def test_construction_sets_the_fields_and_touches_nothing(tmp_path):
    raw = str(tmp_path) + "//sub/../data.json"
    q = Queue(raw)
    assert q._path == os.path.join(str(tmp_path), "data.json")
    assert q._directory == str(tmp_path)
    assert q._filename == "data.json"
    assert q._path_lock == q._path + ".lock"
    assert re.fullmatch(re.escape(q._path) + r"\.id\.(0|[1-9]\d{0,8})", q._path_id)
    assert (q._write, q._access_timeout, q._life_duration_threshold) == (False, 30.0, 35.0)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("timeout, threshold, effective", [(50.0, 35.0, 50.0), (10.0, 35.0, 35.0), (5, 2, 5)])
def test_threshold_is_never_below_the_timeout(path, timeout, threshold, effective):
    q = Queue(path, True, timeout, threshold)
    assert q._life_duration_threshold == effective
    assert q._write is True


def test_id_number_is_drawn_from_the_random_source(path, monkeypatch):
    monkeypatch.setattr(core, "random", Numbers(0.123456789987))
    assert Queue(path)._path_id == path + ".id.123456789"


# ---------------------------------------------------------------------------
# One accessor


def test_missing_file_yields_a_new_dict_and_is_written_when_asked(path, tmp_path):
    with Queue(path) as data:
        assert data == {}
        assert len([n for n in markers(tmp_path) if ".id." in n]) == 1
    assert not os.path.exists(path)
    with Queue(json_path=path, write=True) as data:
        pass
    assert open(path, "rb").read() == b"{}"
    with Queue(path, write=True) as data:
        data["count"] = 1
    assert json.load(open(path)) == {"count": 1}
    assert markers(tmp_path) == []


def test_enter_yields_the_data_it_keeps(path):
    with Queue(path, write=True) as data:
        data["a"] = [1]
    q = Queue(path)
    with q as data:
        assert data is q._data
        assert data == {"a": [1]}


@pytest.mark.parametrize("value", [[1, 2], "text", 3.5, None])
def test_any_json_root_is_yielded_unchanged(path, value):
    with open(path, "w") as f:
        json.dump(value, f)
    with Queue(path) as data:
        assert data == value


@pytest.mark.parametrize("raw", [b"", b'{"a": ', b'{"a": "\xfe"}', b'\xef\xbb\xbf{}'])
def test_damaged_file_ends_the_entry_with_value_error_and_no_markers(path, tmp_path, raw):
    with open(path, "wb") as f:
        f.write(raw)
    with pytest.raises(ValueError):
        with Queue(path):
            pytest.fail("the body must not run")
    assert markers(tmp_path) == []
    assert open(path, "rb").read() == raw


@pytest.mark.parametrize("json_path", ["data.json", os.path.join("missing", "sub", "data.json")])
def test_missing_folder_raises_before_any_marker(tmp_path, monkeypatch, json_path):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError):
        with Queue(json_path):
            pass
    assert markers(tmp_path) == []


def test_body_exception_is_not_written_and_goes_on(path, tmp_path):
    with Queue(path, write=True) as data:
        data["keep"] = True
    with pytest.raises(KeyError):
        with Queue(path, write=True) as data:
            data.clear()
            raise KeyError("body failed")
    assert json.load(open(path)) == {"keep": True}
    assert markers(tmp_path) == []


def test_failed_write_at_exit_goes_on_after_the_release(path, tmp_path):
    with Queue(path, write=True) as data:
        data["keep"] = True
    with pytest.raises(TypeError):
        with Queue(path, write=True) as data:
            data["bad"] = object()
    assert json.load(open(path)) == {"keep": True}
    assert markers(tmp_path) == []


def test_exit_writes_through_the_module(path, monkeypatch):
    written = []
    monkeypatch.setattr(core._File.Json, "write", staticmethod(lambda p, d: written.append((p, dict(d)))))
    with Queue(path, write=True) as data:
        data["x"] = 1
    assert written == [(path, {"x": 1})]


def test_erasing_the_file_inside_the_body(path, tmp_path):
    with Queue(path, write=True) as data:
        data["x"] = 1
    with Queue(path) as data:
        os.remove(path)
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------
# Time-outs and planned sleeps


def test_timeout_of_zero_fails_at_once_and_clears_an_orphan_lock(path, monkeypatch):
    clock = PlannedSleeps()
    monkeypatch.setattr(core, "time", clock)
    open(path + ".lock", "w").close()
    with pytest.raises(core.Error.AccessQueueTimeout):
        with Queue(path, access_timeout=0):
            pass
    assert clock.sleeps == []
    # No live id file was left, so the release removed the lock.
    assert not os.path.exists(path + ".lock")


def test_closed_gate_is_examined_sixty_times(path, monkeypatch, tmp_path):
    clock = PlannedSleeps()
    monkeypatch.setattr(core, "time", clock)
    open(path + ".lock", "w").close()
    open(path + ".id.1", "w").close()  # another accessor at work
    with pytest.raises(core.Error.AccessQueueTimeout):
        with Queue(path):
            pass
    assert clock.sleeps == [0.5] * 60
    assert markers(tmp_path) == ["data.json.id.1", "data.json.lock"]


def test_queue_is_examined_three_hundred_times(path, monkeypatch, tmp_path):
    clock = PlannedSleeps()
    monkeypatch.setattr(core, "time", clock)
    monkeypatch.setattr(core, "random", Numbers(0.5))
    open(path + ".id.1", "w").close()  # ahead of ours in the order
    with pytest.raises(core.Error.AccessQueueTimeout):
        with Queue(path):
            pass
    assert clock.sleeps == [0.1] * 301
    # Ours is gone; the lock stays for the other accessor.
    assert markers(tmp_path) == ["data.json.id.1", "data.json.lock"]


def test_outdated_lock_is_removed_at_the_gate(path, tmp_path):
    open(path + ".lock", "w").close()
    age(path + ".lock", 40)
    started = time.time()
    with Queue(path, write=True) as data:
        data["in"] = True
    assert time.time() - started < 1.0
    assert markers(tmp_path) == []


def test_outdated_id_is_removed_from_the_sequence(path, tmp_path):
    for name in ("data.json.id.1", "data.json.id.2"):
        open(os.path.join(str(tmp_path), name), "w").close()
    age(path + ".id.1", 36)
    q = Queue(path)
    assert q._get_editors_sequence() == [path + ".id.2"]
    assert not os.path.exists(path + ".id.1")


def test_delete_outdated_uses_the_raised_threshold(path):
    q = Queue(path, access_timeout=50.0)
    open(path, "w").close()
    age(path, 40)
    q._delete_outdated(path)
    assert os.path.exists(path)
    age(path, 60)
    q._delete_outdated(path)
    assert not os.path.exists(path)
    # A marker that is already gone is skipped.
    assert q._delete_outdated(path) is None


def test_fresh_lock_holds_the_gate_until_it_goes(path, tmp_path):
    open(path + ".lock", "w").close()
    threading.Timer(0.7, os.remove, [path + ".lock"]).start()
    started = time.time()
    with Queue(path, access_timeout=5.0) as data:
        waited = time.time() - started
    assert 0.9 < waited < 3.0  # the gate is looked at every half second


# ---------------------------------------------------------------------------
# Order of the queue


def test_editors_sequence_takes_id_files_of_this_file_in_one_order(path, tmp_path):
    names = [
        "data.json.id.45",
        "data.json.id.7tail",
        "data.json.id.123",
        "data.json.id.\u0663",  # a decimal digit of another script
        "data.json.idx.5",
        "data.json.id.",
        "data.json.id.x1",
        "DATA.JSON.id.2",
        "other.json.id.1",
        "data.json",
    ]
    for name in names:
        open(os.path.join(str(tmp_path), name), "w").close()
    sequence = Queue(path)._get_editors_sequence()
    assert sequence == [os.path.join(str(tmp_path), n) for n in
                        ("data.json.id.123", "data.json.id.45", "data.json.id.7tail", "data.json.id.\u0663")]


def test_a_clash_of_numbers_draws_a_new_one(path, tmp_path, monkeypatch):
    monkeypatch.setattr(core, "random", Numbers(0.5, 0.25))
    q = Queue(path)
    stranger = path + ".id.500000000"
    open(stranger, "w").close()
    with q:
        assert q._path_id == path + ".id.250000000"
    # The other accessor's file is its own to remove.
    assert os.path.exists(stranger)


class Together(Queue):
    """Accessors that pass the gate at the same moment."""

    barrier = None

    def _is_free(self):
        free = super()._is_free()
        self.barrier.wait(10)
        return free


def test_accessors_that_pass_the_gate_together_take_turns_in_order(path, tmp_path):
    Together.barrier = threading.Barrier(2)
    seen = []

    def access(name, number, pause):
        q = Together(path, write=True, access_timeout=10.0)
        q._path_id = q._path + ".id." + number
        with q as data:
            seen.append((name, list(data.get("names", [])), os.path.exists(path + ".lock")))
            data.setdefault("names", []).append(name)
            time.sleep(pause)

    threads = [threading.Thread(target=access, args=("second", "2", 0.0)),
               threading.Thread(target=access, args=("first", "1", 0.3))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert seen == [("first", [], True), ("second", ["first"], True)]
    assert markers(tmp_path) == []


# ---------------------------------------------------------------------------
# Waiting


def test_waiting_lets_other_threads_run(path):
    open(path + ".lock", "w").close()
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        with pytest.raises(core.Error.AccessQueueTimeout):
            with Queue(path, access_timeout=1.0):
                pass
    finally:
        stop.set()
        ticker.join()
    assert len(ticks) > 30


def test_nested_access_to_the_same_file_times_out(path):
    with Queue(path, write=True, access_timeout=1.0) as outer:
        with pytest.raises(core.Error.AccessQueueTimeout):
            with Queue(path, access_timeout=1.0):
                pass
        outer["done"] = True
    assert json.load(open(path)) == {"done": True}


def test_threads_of_one_process_take_turns(path, tmp_path):
    def work():
        for _ in range(5):
            with Queue(path, write=True, access_timeout=20.0) as data:
                data["n"] = data.get("n", 0) + 1

    threads = [threading.Thread(target=work) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert json.load(open(path)) == {"n": 15}
    assert markers(tmp_path) == []


# ---------------------------------------------------------------------------
# Several processes

WORKER = r"""
import json, sys, time
import core
path, count, start, deadline = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
timeout, threshold, hold, shift = float(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7]), float(sys.argv[8])
if shift:
    class Shifted:  # the clock of a machine that is `shift` seconds off
        def __getattr__(self, name):
            return getattr(time, name)
        def time(self):
            return time.time() + shift
    core.time = Shifted()
while time.time() < start:
    time.sleep(0.005)
done = timeouts = 0
while done < count and time.time() < deadline:
    try:
        with core._File.Json.AccessQueue(path, write=True, access_timeout=timeout,
                                         life_duration_threshold=threshold) as data:
            value = data.get("n", 0)
            time.sleep(hold)
            data["n"] = value + 1
        done += 1
    except core.Error.AccessQueueTimeout:
        timeouts += 1
print(json.dumps([done, timeouts]))
"""


def start_worker(path, count, start, deadline, timeout=30.0, threshold=35.0, hold=0.0, shift=0.0):
    return subprocess.Popen(
        [sys.executable, "-c", WORKER, path, str(count), repr(start), repr(deadline),
         repr(timeout), repr(threshold), repr(hold), repr(shift)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))


def results_of(children, budget):
    results = []
    for child in children:
        out, err = child.communicate(timeout=budget + 90)
        assert child.returncode == 0, err
        results.append(json.loads(out))
    return results


def run_workers(paths, count, budget, shifts=None, **times):
    """One worker process per entry of `paths`, each making `count` increments through it."""
    start = time.time() + 1.0
    deadline = start + budget
    shifts = shifts or [0.0] * len(paths)
    children = [start_worker(p, count, start, deadline, shift=shift, **times) for p, shift in zip(paths, shifts)]
    return results_of(children, budget)


def test_processes_take_turns_and_lose_no_increment(path, tmp_path):
    results = run_workers([path] * 4, count=8, budget=60.0)
    assert [done for done, _ in results] == [8, 8, 8, 8]
    assert json.load(open(path)) == {"n": 32}
    assert markers(tmp_path) == []


def test_processes_lose_no_increment_when_markers_outlive_their_threshold(path, tmp_path):
    # Holds longer than the threshold: the markers of a holder go stale while
    # it works and others step in. Some accesses time out; none is lost.
    results = run_workers([path] * 4, count=1000, budget=6.0, timeout=0.2, threshold=0.2, hold=0.5)
    done = sum(d for d, _ in results)
    assert done > 0
    assert json.load(open(path)) == {"n": done}


HOLDER = r"""
import sys, time
import core
with core._File.Json.AccessQueue(sys.argv[1], write=True, access_timeout=1.0, life_duration_threshold=1.0) as data:
    data["n"] = -1
    print("holding", flush=True)
    time.sleep(60)
"""


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")
def test_holder_killed_leaves_markers_that_go_stale(path, tmp_path):
    with Queue(path, write=True) as data:
        data["n"] = 7
    child = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == "holding"
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.wait(30)
    assert "data.json.lock" in markers(tmp_path)
    # While the markers are fresh the gate stays closed.
    with pytest.raises(core.Error.AccessQueueTimeout):
        with Queue(path, access_timeout=1.0, life_duration_threshold=1.0):
            pass
    time.sleep(0.2)
    with Queue(path, write=True, access_timeout=1.0, life_duration_threshold=1.0) as data:
        assert data == {"n": 7}
        data["n"] = 8
    assert json.load(open(path)) == {"n": 8}
    assert markers(tmp_path) == [n for n in markers(tmp_path) if n.endswith(".guard")]


@pytest.mark.skipif(os.name == "nt", reason="holds the guard with flock")
def test_guard_wait_gets_only_what_remains_of_the_time_out(path, tmp_path, monkeypatch):
    import fcntl

    timeout = 2.0
    lock, foreign = path + ".lock", path + ".id.0"
    open(lock, "w").close()
    open(foreign, "w").close()  # heads the queue until it goes

    class Scripted(PlannedSleeps):
        """The gate opens after 1.5 s of waiting, the queue after another 1.5 s."""

        def sleep(self, seconds):
            super().sleep(seconds)
            if seconds == 0.5 and self.sleeps.count(0.5) == 3:
                os.remove(lock)
            if seconds == 0.1 and self.sleeps.count(0.1) == 16:
                os.remove(foreign)

    clock = Scripted()
    monkeypatch.setattr(core, "time", clock)
    # Another holder keeps the guard all the while.
    held = os.open(os.path.join(str(tmp_path), ".data.json.guard"), os.O_RDONLY | os.O_CREAT)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(core.Error.AccessQueueTimeout):
            with Queue(path, access_timeout=timeout):
                pass
        assert markers(tmp_path) == [".data.json.guard"]
    finally:
        os.close(held)
    before_guard = 1.5 + 0.1 + 1.5
    assert sum(clock.sleeps[:19]) == pytest.approx(before_guard)
    # The most the gate and the queue together may take: passing the gate at
    # its last look, the pause, and the whole queue wait.
    bound = (timeout - 0.5) + 0.1 + timeout
    assert before_guard + 0.3 < sum(clock.sleeps) <= bound + 1e-6


# ---------------------------------------------------------------------------
# One file reached through several names

needs_links = pytest.mark.skipif(not hasattr(os, "symlink") or os.name == "nt", reason="symbolic links")


@needs_links
def test_a_link_and_its_file_share_one_turn(path, tmp_path):
    link = str(tmp_path / "link.json")
    os.symlink("data.json", link)  # the file is not there yet
    with Queue(path, write=True, access_timeout=1.0) as data:
        with pytest.raises(core.Error.AccessQueueTimeout):
            with Queue(link, access_timeout=1.0):
                pass
        data["n"] = 1
    with Queue(link, write=True) as data:
        data["n"] += 1
    assert os.path.islink(link)
    assert json.load(open(path)) == {"n": 2}
    assert markers(tmp_path) == []


@needs_links
@pytest.mark.parametrize("where", ["beside the file", "in another folder"])
def test_processes_through_a_link_and_through_the_file_lose_no_increment(tmp_path, where):
    real = tmp_path / "store" / "data.json"
    real.parent.mkdir()
    folder = real.parent if where == "beside the file" else tmp_path / "elsewhere"
    folder.mkdir(exist_ok=True)
    link = folder / "link.json"
    os.symlink(os.path.relpath(str(real), str(folder)), str(link))
    results = run_workers([str(real), str(link)] * 2, count=6, budget=60.0, hold=0.02)
    assert results == [[6, 0]] * 4
    assert json.load(open(str(real))) == {"n": 24}
    assert link.is_symlink()
    assert markers(real.parent) == [] and markers(folder) == []


# ---------------------------------------------------------------------------
# Clocks that disagree


class ShiftedClock:
    """Stands in for the module's `time`: the clock of a machine `shift` seconds off."""

    def __init__(self, shift):
        self.shift = shift

    def __getattr__(self, name):
        return getattr(time, name)

    def time(self):
        return time.time() + self.shift


@pytest.mark.parametrize("shift", [300.0, -300.0])
def test_marker_ages_are_taken_on_the_file_systems_clock(path, tmp_path, monkeypatch, shift):
    monkeypatch.setattr(core, "time", ShiftedClock(shift))
    live, stale = path + ".id.1", path + ".id.2"
    for marker in (live, stale):
        open(marker, "w").close()
    age(stale, 40)
    assert Queue(path)._get_editors_sequence() == [live]
    assert os.listdir(str(tmp_path)) == ["data.json.id.1"]  # the reading of the clock leaves nothing
    os.remove(live)
    started = time.monotonic()
    with Queue(path, write=True) as data:
        data["in"] = True
    assert time.monotonic() - started < 1.0
    assert markers(tmp_path) == []


@pytest.mark.parametrize("gone", ["removed as outdated by another process", "gone with its folder"])
def test_an_id_file_that_goes_just_before_its_release_deletes_it(tmp_path, monkeypatch, gone):
    # Between the release's look at its id file and its deletion.
    folder = tmp_path / "share"
    folder.mkdir()
    path = str(folder / "data.json")
    q = Queue(path, write=True)

    class Path:
        def __getattr__(self, name):
            return getattr(os.path, name)

        def exists(self, p):
            found = os.path.exists(p)
            if found and p == q._path_id:
                if gone == "gone with its folder":
                    os.rename(folder, str(folder) + ".away")
                else:
                    os.remove(p)
            return found

    class Os:
        path = Path()

        def __getattr__(self, name):
            return getattr(os, name)

    if gone == "gone with its folder":
        with pytest.raises(FileNotFoundError):
            with q as data:
                monkeypatch.setattr(core, "os", Os())
                data["n"] = 1
        monkeypatch.setattr(core, "os", os)
        os.rename(str(folder) + ".away", folder)
        # Its markers are this process's own: the next turn removes them.
        with Queue(path, access_timeout=1.0, life_duration_threshold=60.0):
            pass
    else:
        with q as data:
            monkeypatch.setattr(core, "os", Os())
            data["n"] = 1
        monkeypatch.setattr(core, "os", os)
    assert json.load(open(path)) == {"n": 1}
    assert [name for name in markers(folder) if not name.endswith(".guard")] == []


def test_an_accessor_never_removes_its_own_id_file(path):
    q = Queue(path, access_timeout=1.0, life_duration_threshold=1.0)
    with q:
        age(q._path_id, 60)
        assert q._get_editors_sequence() == [q._path_id]
        # For everybody else it is outdated.
        assert Queue(path)._get_editors_sequence() == []


def test_processes_whose_clocks_are_minutes_off_take_turns(path, tmp_path):
    results = run_workers([path] * 4, count=6, budget=60.0, shifts=[0.0, 0.0, 300.0, -300.0], hold=0.02)
    assert results == [[6, 0]] * 4
    assert json.load(open(path)) == {"n": 24}
    assert markers(tmp_path) == []


# ---------------------------------------------------------------------------
# Accessors that enter again at once


def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline
        time.sleep(0.01)


def test_an_accessor_that_enters_again_lets_a_waiter_at_the_gate_go_first(path, tmp_path):
    room = os.path.join(str(tmp_path), ".data.json.wait")
    order = []
    first = Queue(path, write=True, access_timeout=10.0)
    first.__enter__()

    def waiter():
        with Queue(path, write=True, access_timeout=10.0) as data:
            order.append("waiter")
            data["waiter"] = True
            time.sleep(0.2)

    thread = threading.Thread(target=waiter)
    thread.start()
    wait_for(lambda: os.path.exists(room))
    first.__exit__(None, None, None)
    with Queue(path, write=True, access_timeout=10.0) as data:
        order.append("again")
        assert data == {"waiter": True}
    thread.join(30)
    assert order == ["waiter", "again"]
    assert markers(tmp_path) == [] and not os.path.exists(room)


def test_a_waiting_room_left_by_a_waiter_that_died_holds_nobody_up(path, tmp_path):
    room = tmp_path / ".data.json.wait"
    room.write_text("")
    started = time.monotonic()
    with Queue(path):
        pass
    assert time.monotonic() - started < 0.4
    assert not room.exists()


LOOPER = r"""
import json, os, sys, time
import core
path, stop = sys.argv[1], sys.argv[2]
done = 0
while not os.path.exists(stop):
    with core._File.Json.AccessQueue(path, write=True) as data:
        data["n"] = data.get("n", 0) + 1
        time.sleep(0.02)
    done += 1
    if done == 3:
        print("looping", flush=True)
print(done, flush=True)
"""


def test_a_tight_loop_of_reentries_cannot_keep_a_waiter_out(path, tmp_path):
    stop = str(tmp_path / "stop")
    looper = subprocess.Popen([sys.executable, "-c", LOOPER, path, stop], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert looper.stdout.readline().strip() == "looping"
        now = time.time()
        waiter = start_worker(path, count=3, start=now, deadline=now + 60.0, timeout=10.0)
        [(done, timeouts)] = results_of([waiter], 60.0)
    finally:
        open(stop, "w").close()
        out, err = looper.communicate(timeout=60)
    assert looper.returncode == 0, err
    looped = int(out.split()[-1])
    assert (done, timeouts) == (3, 0)
    assert json.load(open(path)) == {"n": looped + 3}
    assert markers(tmp_path) == []


# ---------------------------------------------------------------------------
# Names the file system cannot take


@pytest.mark.skipif(not hasattr(os, "pathconf"), reason="asks the file system for its limits")
def test_a_name_whose_markers_the_folder_cannot_take_is_refused_before_any_marker(tmp_path, monkeypatch):
    longest = os.pathconf(str(tmp_path), "PC_NAME_MAX")
    fits = str(tmp_path / ("f" * (longest - len(".id.999999999"))))
    monkeypatch.setattr(core, "random", Numbers(0.999999999))  # the longest number
    with Queue(fits, write=True) as data:
        data["n"] = 1
    assert json.load(open(fits)) == {"n": 1}
    for extra in (1, 4, 9, 13):
        too_long = str(tmp_path / ("g" * (longest - len(".id.999999999") + extra)))
        monkeypatch.setattr(core, "random", Numbers(0.0))  # the shortest number
        with pytest.raises(OSError) as caught:
            with Queue(too_long, write=True):
                pass
        assert (caught.value.errno, caught.value.filename) == (errno.ENAMETOOLONG, too_long)
        assert "marker files" in str(caught.value)
    assert os.listdir(str(tmp_path)) == [os.path.basename(fits)]


@pytest.mark.skipif(not hasattr(os, "pathconf"), reason="asks the file system for its limits")
def test_a_path_whose_markers_are_too_long_is_refused_before_any_marker(tmp_path):
    limit = os.pathconf(str(tmp_path), "PC_PATH_MAX")
    folder = str(tmp_path)
    while len(folder) < limit - 300:
        folder = os.path.join(folder, "d" * 200)
    os.makedirs(folder)
    name = "p" * (limit - 1 - len(folder) - 1 - 5)  # the path itself fits, its id files do not
    path = os.path.join(folder, name)
    with pytest.raises(OSError) as caught:
        with Queue(path, write=True):
            pass
    assert (caught.value.errno, caught.value.filename) == (errno.ENAMETOOLONG, path)
    assert os.listdir(folder) == []


# ---------------------------------------------------------------------------
# The folder listing


def test_the_listing_finds_what_the_interpreters_listing_finds(path, tmp_path, monkeypatch):
    for name in ("data.json.id.45", "data.json.id.123", "data.json.id.\u0663", "data.json.id.9\u00e9",
                 "data.json.idx.5", "DATA.JSON.id.2", "other.json.id.1", "data.json"):
        open(os.path.join(str(tmp_path), name), "w").close()
    os.close(os.open(os.path.join(os.fsencode(str(tmp_path)), b"data.json.id.7\xff"), os.O_CREAT | os.O_WRONLY))
    for i in range(200):
        open(os.path.join(str(tmp_path), "asset_%03d.fbx" % i), "w").close()
    found = Queue(path)._get_editors_sequence()
    assert len(found) == 5 and os.path.join(str(tmp_path), "data.json.id.7\udcff") in found
    # A replaced os.listdir is the one the queue lists with.
    real = os.listdir
    monkeypatch.setattr(os, "listdir", lambda folder: [n for n in real(folder) if not n.endswith("45")])
    assert Queue(path)._get_editors_sequence() == [p for p in found if not p.endswith("45")]


@needs_links
@pytest.mark.parametrize("through", ["the file", "a link in another folder"])
def test_a_write_through_the_queue_sweeps_old_temporary_files(tmp_path, through):
    store = tmp_path / "store"
    store.mkdir()
    path = str(store / "data.json")
    if through != "the file":
        (tmp_path / "elsewhere").mkdir()
        path = str(tmp_path / "elsewhere" / "link.json")
        os.symlink(str(store / "data.json"), path)
    old, fresh = store / ".~json-1-1-0000000a.tmp", store / ".~json-1-2-0000000b.tmp"
    for left in (old, fresh):
        left.write_text("left")
    age(str(old), 2 * 3600)
    with Queue(path, write=True) as data:
        data["n"] = 1
    assert sorted(os.listdir(str(store))) == [fresh.name, "data.json"]
