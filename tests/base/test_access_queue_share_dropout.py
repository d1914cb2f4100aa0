"""A share that drops out for a moment while this process holds or waits for
a file's turn leaves its markers behind: the folder was gone when it gave the
turn away. This process removes them itself, at its next turn on that file or
on any file in that folder once it answers again, instead of waiting for them
as for another process's; markers of others still count as the protocol has
it."""

import os
import time

import pytest

import core

Queue = core._File.Json.AccessQueue


class Clock:
    """Stands in for the module's `time`: records the sleeps, returns at once,
    and runs `at_sleep` (if set) before each."""

    def __init__(self):
        self.sleeps = []
        self.at_sleep = None

    def time(self):
        return time.time()

    def sleep(self, seconds):
        if self.at_sleep:
            self.at_sleep(len(self.sleeps))
        self.sleeps.append(seconds)


class Numbers:
    """Stands in for the module's `random`: always the one fraction."""

    def __init__(self, fraction):
        self.fraction = fraction

    def random(self):
        return self.fraction


def markers(folder):
    return sorted(n for n in os.listdir(folder) if ".lock" in n or ".id." in n)


class Hooked:
    """Stands in for the module's `os` (and its `path`): `hooks[name]` runs
    with the arguments of each call of that function, before the call."""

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


@pytest.fixture
def os_hooks(monkeypatch):
    """Hooks on what the module asks of `os`, set by name: "remove", "exists"."""
    hooks = {}
    monkeypatch.setattr(core, "os", Hooked(os, hooks))
    return hooks


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(core, "time", clock)
    return clock


@pytest.fixture
def share(tmp_path):
    path = tmp_path / "share"
    path.mkdir()
    return path


def drop_out(share):
    os.rename(share, str(share) + ".away")


def come_back(share):
    os.rename(str(share) + ".away", share)


def leave_markers(share, clock, monkeypatch, where):
    """One turn on share/data.json that the share drops out of; the share is
    back afterwards, with the markers the turn could not remove."""
    path = str(share / "data.json")
    if where == "giving the turn away":
        # The share drops out as the lock goes, the id file already gone.
        def drop_out_at_the_lock(path):
            if path.endswith(".lock") and os.path.isdir(share):
                drop_out(share)

        monkeypatch.setattr(core, "os", Hooked(os, {"remove": drop_out_at_the_lock}))
        with Queue(path):
            pass
        monkeypatch.setattr(core, "os", os)
        come_back(share)
        assert markers(share) == ["data.json.lock"]
        clock.sleeps.clear()
        return path
    if where == "holding the turn":
        with pytest.raises(OSError):
            with Queue(path, write=True) as data:
                drop_out(share)
                data["lost"] = True
    else:
        # Another accessor is ahead in the queue; the share drops out while
        # this one waits behind it.
        monkeypatch.setattr(core, "random", Numbers(0.5))
        ahead = share / "data.json.id.1"
        ahead.touch()
        clock.at_sleep = lambda count: drop_out(share) if count == 3 else None
        with pytest.raises(OSError):
            with Queue(path, write=True):
                pytest.fail("the turn must not come")
        clock.at_sleep = None
        come_back(share)
        ahead.unlink()  # the other accessor is done
        assert markers(share) == ["data.json.id.500000000", "data.json.lock"]
        clock.sleeps.clear()
        return path
    come_back(share)
    assert len(markers(share)) == 2
    clock.sleeps.clear()
    return path


WHERE = ["holding the turn", "waiting in the queue", "giving the turn away"]


@pytest.mark.parametrize("where", WHERE)
def test_the_next_turn_on_the_file_removes_what_the_share_kept_and_goes_on_at_once(share, clock, monkeypatch,
                                                                                    where):
    path = leave_markers(share, clock, monkeypatch, where)
    with Queue(path, write=True) as data:
        data["saved"] = True
    assert clock.sleeps == [0.1]  # only the pause after making its own markers
    assert core._File.Json.read(path) == {"saved": True} and markers(share) == []


@pytest.mark.parametrize("where", WHERE)
def test_a_turn_on_any_file_in_the_folder_removes_them_once_it_answers(share, clock, monkeypatch, where):
    leave_markers(share, clock, monkeypatch, where)
    with Queue(str(share / "settings.json"), write=True):
        pass
    assert markers(share) == []


def test_nothing_is_removed_while_the_folder_is_away_and_the_markers_of_others_still_count(share, tmp_path, clock):
    path = str(share / "data.json")
    with pytest.raises(OSError):
        with Queue(path, write=True):
            drop_out(share)
    away = str(share) + ".away"
    left = markers(away)
    with pytest.raises(FileNotFoundError):
        with Queue(str(share / "settings.json"), write=True):
            pass
    assert markers(away) == left
    # Meanwhile another process came to the file behind this one's lock.
    open(os.path.join(away, "data.json.id.7"), "w").close()
    come_back(share)
    with Queue(str(share / "settings.json"), write=True):
        pass
    # Only this process's own id file went; the lock stays for the other.
    assert markers(share) == ["data.json.id.7", "data.json.lock"]


def test_a_turn_whose_folder_was_never_there_leaves_nothing_to_remove(share, tmp_path, clock):
    for _ in range(3):
        with pytest.raises(FileNotFoundError):
            with Queue(str(tmp_path / "missing" / "data.json"), write=True):
                pass
    (tmp_path / "missing").mkdir()
    (tmp_path / "missing" / "data.json.lock").touch()  # another process's, at work
    (tmp_path / "missing" / "data.json.id.3").touch()
    with Queue(str(share / "data.json"), write=True):
        pass
    assert markers(tmp_path / "missing") == ["data.json.id.3", "data.json.lock"]


@pytest.mark.parametrize("waiting", ["at the gate", "in the queue"])
def test_a_turn_waiting_behind_a_turn_that_the_share_dropped_out_of_goes_on_at_once(share, clock, monkeypatch,
                                                                                    waiting):
    path = str(share / "data.json")
    monkeypatch.setattr(core, "random", Numbers(0.1))
    holder = Queue(path, write=True)
    monkeypatch.setattr(core, "random", Numbers(0.5))  # behind the holder in the queue
    holder.__enter__()
    clock.sleeps.clear()
    if waiting == "in the queue":
        # Both passed the gate together; the holder is ahead in the queue.
        os.remove(path + ".lock")

    def drop_out_while_the_holder_gives_its_turn_away(count):
        if count != 2:
            return
        drop_out(share)
        with pytest.raises(OSError):
            holder.__exit__(None, None, None)
        come_back(share)

    clock.at_sleep = drop_out_while_the_holder_gives_its_turn_away
    with Queue(path, write=True) as data:
        data["saved"] = True
    pause = 0.5 if waiting == "at the gate" else 0.1
    assert clock.sleeps[:3] == [pause] * 3 and sum(clock.sleeps) < 2.0
    assert core._File.Json.read(path) == {"saved": True} and markers(share) == []


def cut_off(folder, name="data.json"):
    """A turn on folder/name that the share drops out of while it holds it;
    the share stays away."""
    with pytest.raises(OSError):
        with Queue(str(folder / name), write=True):
            drop_out(folder)


def test_a_later_turn_of_the_same_object_keeps_its_markers_while_an_earlier_one_is_removed(share, clock,
                                                                                          os_hooks):
    # A host enters one queue object again (one thread at a time, as an
    # object may be used). Its earlier turn was cut off by a dropout, and its
    # markers have gone as outdated since. Its new turn begins while a pass
    # over the markers left behind, run by another turn in the folder, is
    # still going: here while the pass asks whether the folder answers.
    again = Queue(str(share / "data.json"), write=True)
    with pytest.raises(OSError):
        with again:
            drop_out(share)
    come_back(share)
    for name in markers(share):
        os.remove(share / name)
    began = []

    def new_turn_meanwhile(path):
        if path == str(share) and not began:
            began.append(path)
            again._data = again.__enter__()

    again._data = None
    os_hooks["exists"] = new_turn_meanwhile
    with Queue(str(share / "settings.json"), write=True):
        pass
    del os_hooks["exists"]
    assert again._data == {}, "the new turn did not begin during the pass"
    assert markers(share) == ["data.json.id.%s" % again._path_id.rsplit(".", 1)[1], "data.json.lock"]
    again._data["second"] = True
    again.__exit__(None, None, None)
    assert core._File.Json.read(str(share / "data.json")) == {"second": True} and markers(share) == []
    # A later dropout of that turn is removed as well.
    with pytest.raises(OSError):
        with again:
            drop_out(share)
    come_back(share)
    with Queue(str(share / "settings.json"), write=True):
        pass
    assert markers(share) == []


def test_an_interrupt_during_the_removal_goes_on_at_once_and_leaves_the_rest_for_the_next_turn(share, clock,
                                                                                               os_hooks):
    for name in ["first.json", "second.json"]:
        cut_off(share, name)
        come_back(share)
    left = markers(share)
    asked = []

    def interrupted(path):
        if path == str(share):
            asked.append(path)
            if len(asked) == 1:
                raise KeyboardInterrupt

    os_hooks["exists"] = interrupted
    with pytest.raises(KeyboardInterrupt):
        with Queue(str(share / "settings.json"), write=True):
            pytest.fail("the turn must not come")
    # The interrupt came as the pass asked whether the folder answers, and
    # went on with both kept.
    assert asked[0] == str(share)
    assert markers(share) == left
    with Queue(str(share / "settings.json"), write=True):
        pass
    assert markers(share) == []


def test_markers_whose_removal_the_share_drops_out_of_again_are_removed_later(share, tmp_path, clock, monkeypatch,
                                                                            os_hooks):
    path = leave_markers(share, clock, monkeypatch, "holding the turn")
    monkeypatch.setattr(core, "os", Hooked(os, os_hooks))

    def drop_out_at_the_lock(path):
        if path.endswith("data.json.lock") and os.path.isdir(share):
            drop_out(share)

    os_hooks["remove"] = drop_out_at_the_lock
    # The turn that removes them finds its folder gone with them.
    with pytest.raises(FileNotFoundError):
        with Queue(str(share / "settings.json"), write=True):
            pytest.fail("the turn must not come")
    del os_hooks["remove"]
    come_back(share)
    assert markers(share) == ["data.json.lock"]
    clock.sleeps.clear()
    with Queue(path, write=True) as data:
        data["saved"] = True
    assert clock.sleeps == [0.1] and markers(share) == []
