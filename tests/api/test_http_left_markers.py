"""An idle host makes a projects request on its timer, on the application's
main thread. Markers that its process left when the share dropped out go on
the module's own timer soon after the share answers again; the request asks
no folder, and a turn on a file elsewhere (settings, the projects folder read
again) asks none but its own, so a share whose looks stall (a hung mount)
never holds them up."""

import os
import subprocess
import sys
import threading
import time

import pytest

import core
from api_helpers import put_project

STALL = 3.0  # how long a look at the share waits while it is away


def markers(folder):
    return sorted(n for n in os.listdir(folder) if ".lock" in n or ".id." in n)


def gone_soon(folder, within=6.0):
    began = time.monotonic()
    while markers(folder) and time.monotonic() - began < within:
        time.sleep(0.05)
    return not markers(folder)


class Share:
    """The module's `os` over a share, which drops out (renamed away) as the
    turn that leaves the markers removes its lock. With `stalls`, each look
    at it waits STALL seconds, as on a hung mount, before it answers;
    `hidden` keeps it from answering. `looks` holds how many looks of the
    module's timer began and ended. Other paths go to `real` (`os`, or
    another share)."""

    def __init__(self, folder, real=os):
        self.real = real
        self.folder = str(folder)
        self.file = os.path.join(self.folder, "data.json")
        self.stalls = self.hidden = self.drops_out = False
        self.looks = {"began": 0, "ended": 0}
        self.looked = threading.Condition()
        share = self

        class Path:
            def __getattr__(self, name):
                return getattr(share.real.path, name)

            @staticmethod
            def exists(path):
                if path != share.folder:
                    return share.real.path.exists(path)
                timer = threading.get_ident() != threading.main_thread().ident
                share.count(timer, "began")
                if share.stalls:
                    time.sleep(STALL)
                share.count(timer, "ended")
                return not share.hidden and share.real.path.exists(path)

        self.path = Path()

    def __getattr__(self, name):
        return getattr(self.real, name)

    def remove(self, path):
        if self.drops_out and path.endswith(".lock"):
            self.drops_out = False
            os.rename(self.folder, self.folder + ".away")
        self.real.remove(path)

    def count(self, timer, what):
        if timer:
            with self.looked:
                self.looks[what] += 1
                self.looked.notify_all()

    def wait_for_looks(self, what, count):
        with self.looked:
            return self.looked.wait_for(lambda: self.looks[what] >= count, timeout=3 * STALL)

    def leave_markers(self):
        os.mkdir(self.folder)
        self.drops_out = True
        with core._File.Json.AccessQueue(self.file, write=True):
            pass

    def answer(self):
        self.stalls = False
        os.rename(self.folder + ".away", self.folder)


def test_markers_left_by_an_idle_host_go_soon_after_the_share_answers(make_api, tmp_path, monkeypatch):
    api = make_api()
    share = Share(tmp_path / "share")
    monkeypatch.setattr(core, "os", share)
    share.leave_markers()
    monkeypatch.setattr(core, "os", os)
    share.answer()
    assert markers(share.folder) == ["data.json.lock"]
    api.http.projects_request()
    assert gone_soon(share.folder), "the markers stayed"


def stalling_share(folder, monkeypatch, real=os):
    """A share on which this process left markers and whose looks stall now,
    given between two looks of the timer: the first look is over and its
    markers are kept again, the next comes 1.5 s later."""
    share = Share(folder, real)
    monkeypatch.setattr(core, "os", share)
    share.leave_markers()
    share.stalls = True
    assert share.wait_for_looks("ended", 1), "the timer did not look"
    time.sleep(0.3)
    return share


def timed(call):
    began = time.monotonic()
    call()
    return time.monotonic() - began


@pytest.mark.parametrize("then", ["nothing", "another process's turn"])
def test_a_projects_request_never_waits_for_a_share_whose_looks_stall(make_api, tmp_path, monkeypatch, then):
    api = make_api()
    share = stalling_share(tmp_path / "share", monkeypatch)
    # A request between two looks of the timer.
    took = timed(api.http.projects_request)
    assert took < STALL / 2, took
    # A request while the timer's look waits for the share.
    assert share.wait_for_looks("began", 2), "the timer did not look again"
    took = timed(api.http.projects_request)
    assert took < STALL / 2, took
    assert share.looks["ended"] == 1, "the look was over before the request"
    share.answer()
    began = time.monotonic()
    if then == "nothing":
        assert gone_soon(share.folder), "the markers stayed"
    else:
        # Its turn would wait for the time-out if the markers stayed.
        code = f"import core\nwith core._File.Json.AccessQueue({share.file!r}, write=True, access_timeout=10.0) as d:\n"
        code += "    d['saved'] = True\n"
        subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
        assert core._File.Json.read(share.file) == {"saved": True}
        assert markers(share.folder) == []
    assert time.monotonic() - began < STALL + 3.0


def save(path):
    with core._File.Json.AccessQueue(path, write=True) as data:
        data["saved"] = True


def settings_turn(api, env, tmp_path):
    save(str(tmp_path / "settings.json"))


def projects_read_again(api, env, tmp_path):
    # The projects folder did not answer when the Api read it: the request
    # reads it again, a turn on each project file.
    api.http.projects_request()
    assert api.project.collection.names == ["A"]


@pytest.mark.parametrize("call", [settings_turn, projects_read_again])
def test_a_turn_elsewhere_never_waits_for_a_share_whose_looks_stall(env, make_api, tmp_path, monkeypatch, call):
    put_project(env, "A", "a.json")
    projects = env.get_projects_directory()
    os.rename(projects, projects + ".away")
    api = make_api()
    os.rename(projects + ".away", projects)
    share = stalling_share(tmp_path / "share", monkeypatch)
    took = timed(lambda: call(api, env, tmp_path))
    assert took < STALL / 2, took
    share.answer()
    assert gone_soon(share.folder), "the markers stayed"


def test_a_turn_in_a_folder_that_answers_removes_its_markers_while_the_timer_waits_for_a_stalled_share(
        tmp_path, monkeypatch):
    stalled = stalling_share(tmp_path / "stalled", monkeypatch)
    # Markers left later in another folder, which answers again at once.
    other = Share(tmp_path / "other", real=stalled)
    monkeypatch.setattr(core, "os", other)
    other.leave_markers()
    other.answer()
    # The timer's next look waits for the stalled share first.
    assert stalled.wait_for_looks("began", 2), "the timer did not look again"
    took = timed(lambda: save(other.file))
    assert took < STALL / 2, took
    assert markers(other.folder) == []
    stalled.answer()
    assert gone_soon(stalled.folder), "the markers stayed"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_forked_child_removes_the_markers_it_inherited_after_its_projects_request(make_api, tmp_path, monkeypatch):
    api = make_api()
    share = Share(tmp_path / "share")
    monkeypatch.setattr(core, "os", share)
    share.leave_markers()
    # The share answers, but never to the parent's looks: only the child
    # can remove the markers.
    share.hidden = True
    share.answer()
    child = os.fork()
    if not child:
        code = 1
        try:
            share.hidden = False
            api.http.projects_request()
            code = 0 if gone_soon(share.folder) else 1
        finally:
            os._exit(code)
    assert os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) == 0, "the markers stayed"
