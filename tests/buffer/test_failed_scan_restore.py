"""A replacing scan that fails after its erase: what it erased comes back,
whatever failed on the way back, and the host hears of every failure."""

import pytest

from buffer_helpers import Host, MemoryScene, RecordingOperator, Status, character, character_pattern


@pytest.fixture(params=[False, True], ids=["native", "steps"])
def steps(request):
    return request.param


def failing(error):
    def call(*args):
        raise error

    return call


def loaded(*names, steps=False):
    scene = MemoryScene()
    for name in names:
        character(scene, name)
    host = Host(scene, character_pattern(), steps=steps, operator=RecordingOperator)
    assert host.scan(*["|" + n for n in names]) is Status.Success
    host.operator.appended.clear()
    host.operator.removed.clear()
    host.operator.calls.clear()
    return host


def scan(host, *selection):
    """A replacing scan; an interrupt that reaches the host is answered."""
    try:
        return host.scan(*selection)
    except KeyboardInterrupt as interrupt:
        return interrupt


# --- The way back fails ---------------------------------------------------------------


@pytest.mark.parametrize("scan_error", [RuntimeError("scan"), KeyboardInterrupt()], ids=["error", "interrupt"])
def test_a_failing_write_back_is_logged_beside_the_scan_s_failure(scan_error, logged, steps):
    host = loaded("char1", "char2", steps=steps)
    held = host.buffer.get()
    write_error = OSError("scene file is read-only")
    host.operator.get_selection_roots = failing(scan_error)
    host.operator.embed_filedata = failing(write_error)
    answer = scan(host, "|char1|L_arm")
    if isinstance(scan_error, KeyboardInterrupt):
        assert isinstance(answer, KeyboardInterrupt) and logged == [write_error]
    else:
        # Each record is written on a thread of its own: their order is open.
        assert answer is Status.Failure and len(logged) == 2
        assert scan_error in logged and write_error in logged
    # The hierarchies are back in memory, and the host hears of them again.
    assert host.buffer.get() == held
    assert [j.name for j in host.operator.appended] == ["L_hand", "L_arm", "R_hand", "R_arm", "char1",
                                                         "L_hand", "L_arm", "R_hand", "R_arm", "char2"]


def test_an_erase_that_fails_before_erasing_anything_writes_nothing_back(logged, steps):
    host = loaded("char1", "char2", steps=steps)
    held = host.buffer.get()
    stored = list(host.scene.filedata)
    error = OSError("scene file is locked")
    host.operator.erase_filedata = failing(error)
    assert scan(host, "|char1") is Status.Failure
    assert logged == [error]
    assert host.buffer.get() == held and host.scene.filedata == stored
    assert host.operator.removed == [] and host.operator.appended == []
    assert [c[0] for c in host.operator.calls] == ["get_selection"]


# --- The re-selection at the end fails -------------------------------------------------


@pytest.mark.parametrize("error", [
    RuntimeError("object is locked"), ValueError("no object '|char1'"), KeyboardInterrupt(),
], ids=["locked", "deleted", "interrupt"])
@pytest.mark.parametrize("selection", [["|char1|L_arm"], ["|prop"]], ids=["found", "found nothing"])
def test_a_failing_reselection_keeps_what_was_loaded(error, selection, logged, steps):
    host = loaded("char1", "char2", steps=steps)
    host.scene.add("|prop", "group")
    held = host.buffer.get()
    stored = list(host.scene.filedata)
    host.operator.select = failing(error)
    answer = scan(host, *selection)
    if isinstance(error, KeyboardInterrupt):
        assert isinstance(answer, KeyboardInterrupt) and logged == []
    else:
        assert answer is Status.Failure and logged == [error]
    assert host.buffer.get() == held and host.scene.filedata == stored
    assert host.fired == []


def test_a_failing_reselection_after_a_scan_of_an_empty_buffer_leaves_it_empty(logged):
    scene = MemoryScene()
    character(scene, "char1")
    host = Host(scene, character_pattern())
    host.operator.select = failing(RuntimeError("select"))
    assert host.scan("|char1") is Status.Failure
    assert [str(e) for e in logged] == ["select"]
    assert host.buffer.get() == [] and scene.filedata == []
