"""An idle host makes a projects request on its timer, on the application's
main thread. Markers that its process left when the share dropped out go on
the module's own timer soon after the share answers again; the request asks
no folder, so a share whose looks stall (a hung mount) never holds it up."""

import os
import subprocess
import sys
import threading
import time

import pytest

import core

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
    module's timer began and ended."""

    def __init__(self, folder):
        self.folder = str(folder)
        self.file = os.path.join(self.folder, "data.json")
        self.stalls = self.hidden = self.drops_out = False
        self.looks = {"began": 0, "ended": 0}
        self.looked = threading.Condition()
        share = self

        class Path:
            def __getattr__(self, name):
                return getattr(os.path, name)

            @staticmethod
            def exists(path):
                if path != share.folder:
                    return os.path.exists(path)
                timer = threading.get_ident() != threading.main_thread().ident
                share.count(timer, "began")
                if share.stalls:
                    time.sleep(STALL)
                share.count(timer, "ended")
                return not share.hidden and os.path.exists(path)

        self.path = Path()

    def __getattr__(self, name):
        return getattr(os, name)

    def remove(self, path):
        if self.drops_out and path.endswith(".lock"):
            self.drops_out = False
            os.rename(self.folder, self.folder + ".away")
        os.remove(path)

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


def timed(call):
    began = time.monotonic()
    call()
    return time.monotonic() - began


@pytest.mark.parametrize("then", ["nothing", "another process's turn"])
def test_a_projects_request_never_waits_for_a_share_whose_looks_stall(make_api, tmp_path, monkeypatch, then):
    api = make_api()
    share = Share(tmp_path / "share")
    monkeypatch.setattr(core, "os", share)
    share.leave_markers()
    share.stalls = True
    # A request between two looks of the timer: the first look is over and
    # its markers are kept again, the next comes 1.5 s later.
    assert share.wait_for_looks("ended", 1), "the timer did not look"
    time.sleep(0.3)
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
