"""A turn broken off at any step of its entering or of giving the turn away,
by a share that fails a call or drops out for the length of one, or by
Ctrl-C, leaves no marker of its own that holds a later turn: Ctrl-C goes on
to the caller with this turn's markers already removed where the folder
answers, and whatever the share kept is removed by this process's next turn
in that folder.
The markers of other accessors stay as the protocol has them."""

import errno
import os
import time

import pytest

import core

Queue = core._File.Json.AccessQueue

# Another accessor's id file, after this one's (data.json.id.100000000, see
# Numbers) in the queue.
BEHIND = "data.json.id.900000000"


def markers(folder):
    return sorted(n for n in os.listdir(folder) if ".lock" in n or ".id." in n)


def fresh_shares(tmp_path):
    """One new share folder for each step to break, numbered from 1."""
    step = 0
    while True:
        step += 1
        share = tmp_path / str(step)
        share.mkdir()
        yield step, share


class Numbers:
    """Stands in for the module's `random`: always the one fraction."""

    def random(self):
        return 0.1


class Steps:
    """Stands in for the module's `os` (its `path` included) and `time`:
    every call the module makes of them is a step of the turn, and the one
    numbered `broken` (and the next one too when `twice`) goes wrong as
    `fault` says; the pauses are recorded and return at once. With `behind`, another accessor makes its id file right
    after this turn makes the lock, as one that passed the gate with it."""

    def __init__(self, fault, broken, share, twice=False, behind=False):
        self.fault, self.broken, self.share, self.twice, self.behind = fault, broken, share, twice, behind
        self.count = 0
        self.names = []
        self.sleeps = []
        self.made_behind = False
        self.os = Calls(os, self)
        self.os.path = Calls(os.path, self)
        self.time = Calls(time, self)
        self.time.sleep = lambda seconds: self.run("sleep", lambda: self.sleeps.append(seconds))

    def run(self, name, call, path=None):
        self.count += 1
        self.names.append(name)
        if self.count != self.broken and not (self.twice and self.count == self.broken + 1):
            answer = call()
            if self.behind and name == "open" and str(path).endswith(".lock"):
                (self.share / BEHIND).touch()
                self.made_behind = True
            return answer
        if self.fault == "Ctrl-C before":
            raise KeyboardInterrupt
        if self.fault == "Ctrl-C after":
            # The call is made, whatever it answers, and then Ctrl-C.
            try:
                call()
            finally:
                raise KeyboardInterrupt
        if name == "sleep":
            return call()
        if self.fault == "the share fails it":
            # As the interpreter reports a share's failure: an error, or no
            # file for the existence test.
            if name == "exists":
                return False
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        # The share drops out for the length of the call.
        away = str(self.share) + ".away"
        os.rename(self.share, away)
        try:
            return call()
        finally:
            os.rename(away, self.share)


class Calls:
    def __init__(self, real, steps):
        self._real, self._steps = real, steps

    def __getattr__(self, name):
        real = getattr(self._real, name)
        if not callable(real):
            return real
        return lambda *args, **kwargs: self._steps.run(name, lambda: real(*args, **kwargs), *args[:1])


SHARE_FAULTS = ["the share drops out", "the share fails it"]
INTERRUPTS = ["Ctrl-C before", "Ctrl-C after"]


@pytest.mark.parametrize("behind", [False, True], ids=["alone", "another waits behind"])
@pytest.mark.parametrize("fault", SHARE_FAULTS + INTERRUPTS)
def test_a_turn_broken_off_at_any_step_leaves_nothing_that_holds_a_later_turn(tmp_path, monkeypatch, fault, behind):
    monkeypatch.setattr(core, "random", Numbers())
    for step, share in fresh_shares(tmp_path):
        path = str(share / "data.json")
        steps = Steps(fault, step, share, behind=behind)
        monkeypatch.setattr(core, "os", steps.os)
        monkeypatch.setattr(core, "time", steps.time)
        broken = None
        try:
            with Queue(path, write=True) as data:
                data["step"] = step
        except (OSError, KeyboardInterrupt) as error:
            broken = error
        monkeypatch.setattr(core, "os", os)
        clock = Steps(None, 0, share)
        monkeypatch.setattr(core, "time", clock.time)
        if steps.count < step:
            break  # the whole turn ran unbroken: every step was tried
        where = (step, steps.names[step - 1])
        left = markers(share)
        assert BEHIND in left or not steps.made_behind, where  # never removed here
        if fault in INTERRUPTS:
            # Ctrl-C goes on, and this turn's markers are gone already; the
            # lock stays for the other accessor.
            assert isinstance(broken, KeyboardInterrupt), where
            assert left == ([BEHIND, "data.json.lock"] if steps.made_behind else []), where
        if steps.made_behind:
            # The other accessor is done: the lock goes with it unless an id
            # file of this one is still there.
            (share / BEHIND).unlink()
            if not [name for name in markers(share) if ".id." in name]:
                (share / "data.json.lock").unlink(missing_ok=True)
        # This process's next turn on the file goes on at once and leaves
        # nothing behind.
        try:
            with Queue(path, write=True) as data:
                data["saved"] = True
        except core.Error.AccessQueueTimeout:
            pytest.fail(f"the next turn waited in vain for the markers left at {where}: {left}")
        assert clock.sleeps == [0.1] and markers(share) == [], where
    assert step > 30, steps.names


def test_ctrl_c_twice_hands_what_is_left_to_the_next_turn_on_any_file_in_the_folder(tmp_path, monkeypatch):
    # The second interrupt comes in the tidying up after the first one.
    monkeypatch.setattr(core, "random", Numbers())
    for step, share in fresh_shares(tmp_path):
        steps = Steps("Ctrl-C before", step, share, twice=True)
        monkeypatch.setattr(core, "os", steps.os)
        monkeypatch.setattr(core, "time", steps.time)
        interrupted = False
        try:
            with Queue(str(share / "data.json"), write=True) as data:
                data["step"] = step
        except KeyboardInterrupt:
            interrupted = True
        monkeypatch.setattr(core, "os", os)
        clock = Steps(None, 0, share)
        monkeypatch.setattr(core, "time", clock.time)
        if steps.count < step:
            break
        where = (step, steps.names[step - 1:step + 1])
        assert interrupted, where
        with Queue(str(share / "settings.json"), write=True):
            pass
        assert markers(share) == [], where
        clock.sleeps.clear()  # those of the turn on the other file
        with Queue(str(share / "data.json"), write=True):
            pass
        assert clock.sleeps == [0.1] and markers(share) == [], where
    assert step > 30, steps.names


class ThenCtrlC(Steps):
    """An ordinary error (as memory that runs out) at the step numbered
    `broken`, and Ctrl-C at the step after it."""

    def __init__(self, broken, share):
        super().__init__(None, broken, share)

    def run(self, name, call, path=None):
        self.count += 1
        self.names.append(name)
        if self.count == self.broken:
            raise MemoryError
        if self.count == self.broken + 1:
            raise KeyboardInterrupt
        return call()


def test_ctrl_c_after_an_ordinary_error_in_giving_the_turn_away_goes_on(tmp_path, monkeypatch):
    # Whatever else broke the removal off, an interrupt that comes while it
    # is made again reaches the caller.
    monkeypatch.setattr(core, "random", Numbers())
    for step, share in fresh_shares(tmp_path):
        path = str(share / "data.json")
        queue = Queue(path)
        queue.__enter__()
        steps = ThenCtrlC(step, share)
        monkeypatch.setattr(core, "os", steps.os)
        broken = None
        try:
            queue.__exit__(None, None, None)
        except BaseException as error:
            broken = error
        monkeypatch.setattr(core, "os", os)
        if steps.count <= step:
            break  # no step left for the interrupt
        where = (step, steps.names[step - 1:step + 1])
        assert isinstance(broken, KeyboardInterrupt), where
        with Queue(path, write=True):
            pass
        assert markers(share) == [], where
    assert step > 2, steps.names


SIGNALS = """
import os, random, signal, sys, threading, time
import core

folder, seconds = os.environ["TURNS_FOLDER"], 3.0
Queue = core._File.Json.AccessQueue


class Clock:
    # Real pauses, shorter: more turns, and an interrupt can come in them.
    def time(self):
        return time.time()

    def sleep(self, seconds):
        time.sleep(seconds / 50)


core.time = Clock()
main = threading.main_thread().ident
paths = [os.path.join(folder, name) for name in ("a.json", "b.json", "c.json")]
interrupted = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    done = threading.Event()
    delay = random.uniform(0, 0.02)

    def shoot():
        if not done.wait(delay):
            signal.pthread_kill(main, signal.SIGINT)

    shooter = threading.Thread(target=shoot)
    try:
        shooter.start()
        try:
            for i in range(30):
                with Queue(paths[i % 3], write=True) as data:
                    data["turn"] = i
        finally:
            done.set()
            shooter.join()
    except KeyboardInterrupt:
        interrupted += 1
        # What is still there would hold any other accessor's turn.
        left = sorted(n for n in os.listdir(folder) if ".lock" in n or ".id." in n)
        if left:
            print("FAULT: left", left, flush=True)
            os._exit(3)
print("interrupted", interrupted)
"""


def test_real_interrupts_at_random_moments_of_a_loop_of_turns_leave_no_marker(tmp_path, python):
    folder = tmp_path / "share"
    folder.mkdir()
    run = python(SIGNALS, env={"TURNS_FOLDER": str(folder)}, cwd=str(tmp_path), timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr[-3000:]
    assert int(run.stdout.split()[-1]) > 20
    assert markers(folder) == []
