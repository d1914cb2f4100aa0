"""Markers that a process could not remove because the share dropped out as it
gave a turn away go soon after the share answers again, also when that
process stays idle (a host left open, its syncs bringing unchanged answers,
makes no turn): other processes get their turn on the file at once instead of
waiting for the time-out. The look that removes them never holds up the
process's exit."""

import os
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import core

Queue = core._File.Json.AccessQueue

# A process that leaves its markers on <share>/data.json: the share drops out
# as the lock is removed. It says "left" with the share still away, then idles.
LEAVE = textwrap.dedent(
    """
    import os, sys, time
    import core

    share, mode = sys.argv[1], sys.argv[2]


    class Hooked:
        def __init__(self, real, hooks):
            self._real, self._hooks = real, hooks
            if real is os:
                self.path = Hooked(os.path, hooks)

        def __getattr__(self, name):
            real = getattr(self._real, name)
            hook = self._hooks.get(name)
            if hook is None:
                return real

            def hooked(*args, **kwargs):
                hook(*args)
                return real(*args, **kwargs)

            return hooked


    def leave_markers(folder, name="data.json"):
        def drop_out(path):
            if path.endswith(".lock") and os.path.isdir(folder):
                os.rename(folder, folder + ".away")

        core.os = Hooked(os, {"remove": drop_out})
        with core._File.Json.AccessQueue(os.path.join(folder, name), write=True):
            pass
        core.os = os
        assert os.listdir(folder + ".away"), "the markers went with the share"


    if mode == "forked":
        # The parent's timer runs (for markers of its own on a share that
        # stays away) when it forks; the child then leaves markers of its own.
        os.makedirs(share + "-parent")
        leave_markers(share + "-parent")
        time.sleep(1.6)
        child = os.fork()
        if child:
            os._exit(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
    if mode in ("idle", "forked"):
        leave_markers(share)
        print("left", flush=True)
        sys.stdin.readline()  # idle until told to quit
    else:
        # Exit while the look runs on its timer, the share still away: the
        # look may be under way (and slow on that share) or not. With "back",
        # the share answers again at once, and the look's removal is slow.
        slow, pause = float(sys.argv[3]), float(sys.argv[4])
        teardown = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0

        def slow_share(path):
            if path == share:
                time.sleep(slow)

        if teardown:
            # A host module whose clean-up at the interpreter's teardown takes
            # a while, the interpreter lock given back meanwhile.
            import types

            class Cleanup:
                def __del__(self, sleep=time.sleep):
                    sleep(teardown)

            host = types.ModuleType("host")
            host.cleanup = Cleanup()
            sys.modules["host"] = host
            del host
        leave_markers(share)
        if mode == "back":
            os.rename(share + ".away", share)
            core.os = Hooked(os, {"remove": lambda path: time.sleep(slow)})
        else:
            core.os = Hooked(os, {"exists": slow_share})
        time.sleep(pause)
    """
)


def markers(folder):
    return sorted(n for n in os.listdir(folder) if ".lock" in n or ".id." in n)


def start(share, mode, *args):
    return subprocess.Popen(
        [sys.executable, "-c", LEAVE, str(share), mode, *map(str, args)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


@pytest.mark.parametrize(
    "mode, then",
    [
        ("idle", "nothing"),
        ("idle", "another process's turn"),
        ("forked", "nothing"),  # the look of a child forked while its parent's ran
    ],
)
def test_markers_an_idle_process_left_go_soon_after_the_share_answers_again(tmp_path, mode, then):
    share = tmp_path / "share"
    share.mkdir()
    path = str(share / "data.json")
    process = start(share, mode)
    try:
        assert process.stdout.readline() == "left\n", process.stderr.read()
        time.sleep(0.5)  # away for a while
        os.rename(str(share) + ".away", share)
        assert markers(share) == ["data.json.lock"]
        began = time.monotonic()
        if then == "nothing":
            while markers(share) and time.monotonic() - began < 6.0:
                time.sleep(0.05)
            assert markers(share) == [], "the markers stayed"
        else:
            # Before, this turn waited for the time-out.
            with Queue(path, write=True, access_timeout=10.0) as data:
                data["saved"] = True
            assert core._File.Json.read(path) == {"saved": True}
            assert markers(share) == []
        assert time.monotonic() - began < 6.0
        assert process.poll() is None, "the process made no turn: it idles"
        process.stdin.write("quit\n")
        process.stdin.flush()
        assert process.wait(timeout=30) == 0, process.stderr.read()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


EXITS = [(0.0, pause / 10) for pause in range(0, 30, 3)] + [(0.4, 1.0 + pause / 10) for pause in range(0, 20)]


def exit_with_the_look_pending(share, slow, pause, teardown=0.0, mode="exit"):
    began = time.monotonic()
    process = start(share, mode, slow, pause, teardown)
    out, err = process.communicate(timeout=60)
    return process.returncode, time.monotonic() - began - pause, err


def test_a_process_exits_at_once_with_its_look_pending(tmp_path):
    # Exits at moments before, during and after the first looks; each look
    # at the away share takes 0.4 s in the second half.
    shares = []
    for i in range(len(EXITS)):
        shares.append(tmp_path / f"share{i}")
        shares[-1].mkdir()
    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(lambda case: exit_with_the_look_pending(*case), zip(shares, *zip(*EXITS))))
    for (slow, pause), (code, took, err) in zip(EXITS, results):
        assert code == 0 and not err, (slow, pause, code, err)
        assert took < 8.0, (slow, pause, took)


def test_a_look_that_hangs_on_the_share_does_not_hold_up_the_exit(tmp_path):
    share = tmp_path / "share"
    share.mkdir()
    code, took, err = exit_with_the_look_pending(share, 120.0, 2.0)
    assert code == 0 and not err, err
    assert took < 8.0


@pytest.mark.parametrize("mode", ["exit", "back"])
def test_a_look_that_outlasts_the_exit_wait_ends_with_the_interpreter(tmp_path, mode):
    # The look (on the away share, or its removal once the share is back) is
    # still under way when the exit stops waiting for it, and comes back for
    # the interpreter lock while a host's clean-up tears the interpreter
    # down: the interpreter ends the thread there, and what its frames hold
    # stays untouched.
    slows = [2.2, 2.2, 2.6, 2.6]
    shares = [tmp_path / f"share{i}" for i in range(len(slows))]
    for share in shares:
        share.mkdir()
    with ThreadPoolExecutor(max_workers=len(slows)) as pool:
        runs = pool.map(lambda share, slow: exit_with_the_look_pending(share, slow, 1.6, 1.5, mode), shares, slows)
        results = list(runs)
    for code, took, err in results:
        assert code == 0 and not err, (code, err)
        assert took < 8.0
