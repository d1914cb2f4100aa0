"""A scan that fails: what it erased comes back, whatever failed on the way
back, the host hears of every failure, and it is told that the joints the
scan announced are gone again."""

import pytest

from buffer_helpers import (
    Buffer, Host, MemoryScene, Status, ViewingOperator, character, character_pattern, ghost_scope, unmatched,
)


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
    host = Host(scene, character_pattern(), steps=steps, operator=ViewingOperator)
    assert host.scan(*["|" + n for n in names]) is Status.Success
    host.operator.appended.clear()
    host.operator.removed.clear()
    host.operator.calls.clear()
    return host


def scan(host, *selection, append=False):
    """A scan; an interrupt that reaches the host is answered."""
    try:
        return host.scan(*selection, append=append)
    except KeyboardInterrupt as interrupt:
        return interrupt


def failed_as(answer, error, logged):
    """The scan answered `Failure` and logged `error`, or let the interrupt
    `error` go on to the host after logging nothing."""
    if isinstance(error, KeyboardInterrupt):
        return answer is error and logged == []
    return answer is Status.Failure and logged == [error]


CHAR3 = ["char3", "L_arm", "L_hand", "R_arm", "R_hand"]  # root first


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


@pytest.mark.parametrize("erased", [False, True], ids=["before erasing", "after erasing"])
def test_an_erase_that_fails_is_taken_as_done_and_the_scene_file_written_again(erased, logged, steps):
    host = loaded("char1", "char2", steps=steps)
    held = host.buffer.get()
    stored = list(host.scene.filedata)
    error = OSError("scene file is locked")
    erase = host.operator.erase_filedata

    def erase_filedata():
        if erased:
            erase()
        host.operator.erase_filedata = erase
        raise error

    host.operator.erase_filedata = erase_filedata
    assert scan(host, "|char1") is Status.Failure
    assert logged == [error]
    assert host.buffer.get() == held and host.scene.filedata == stored
    assert host.operator.removed == [] and host.operator.appended == []
    assert [c[0] for c in host.operator.calls][-2:] == ["erase_filedata", "embed_filedata"]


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


# --- The host is told of what a failed scan does not keep ------------------------------

ERRORS = [RuntimeError("object is locked"), KeyboardInterrupt()]
APPEND = pytest.mark.parametrize("append", [False, True], ids=["replacing", "appending"])


@pytest.mark.parametrize("error", ERRORS, ids=["error", "interrupt"])
@APPEND
def test_a_failing_reselection_tells_the_host_that_the_scan_s_joints_are_gone(error, append, logged, steps):
    host = loaded("char1", "char2", steps=steps)
    character(host.scene, "char3")
    held = host.buffer.get()
    stored = list(host.scene.filedata)
    host.operator.select = failing(error)
    answer = scan(host, "|char3", "|char1|L_arm", append=append)
    assert failed_as(answer, error, logged)
    assert [id(b) for b in host.buffer.get()] == [id(b) for b in held] and host.scene.filedata == stored
    assert unmatched(host) == ([], [])
    if append:
        # Nothing loaded left the buffer: only the new hierarchy is taken back.
        assert [j.name for j in host.operator.removed] == CHAR3
        assert sorted(map(id, host.operator.removed)) == sorted(map(id, host.operator.appended))
    assert host.fired == []


@pytest.mark.parametrize("at", [1, 4, 6], ids=["first joint", "inside the first", "first of the second"])
@APPEND
def test_a_hook_failing_part_way_takes_back_the_joints_announced_up_to_it(at, append, logged, steps):
    host = loaded("char1", "char2", steps=steps)
    character(host.scene, "char3")
    character(host.scene, "char4")
    held = host.buffer.get()
    stored = list(host.scene.filedata)
    told = []
    error = RuntimeError("tree view failed")

    def postscript_scan_append(joint):
        told.append(joint)
        if len(told) == at:
            raise error
        ViewingOperator.postscript_scan_append(host.operator, joint)

    host.operator.postscript_scan_append = postscript_scan_append
    assert host.scan("|char3", "|char4", append=append) is Status.Failure
    assert logged == [error]
    assert [id(b) for b in host.buffer.get()] == [id(b) for b in held] and host.scene.filedata == stored
    assert unmatched(host) == ([], [])
    # Taken back root first: what the hook was called with, the joint whose
    # hook failed included (it may have taken the joint in before failing).
    taken_back = {1: ["L_hand"], 4: ["L_arm", "L_hand", "R_arm", "R_hand"], 6: CHAR3 + ["L_hand"]}[at]
    removed = [j.name for j in host.operator.removed]
    assert removed[len(removed) - len(taken_back):] == taken_back


@pytest.mark.parametrize("error", ERRORS, ids=["error", "interrupt"])
@pytest.mark.parametrize("clear", ["clear", "scan"], ids=["host clears", "host scans anew"])
def test_what_a_hook_took_out_during_a_failed_appending_scan_comes_back_to_the_scene_file_too(
        error, clear, logged, steps):
    host = loaded("char1", "char2", steps=steps)
    character(host.scene, "char3")
    held = host.buffer.get()
    stored = list(host.scene.filedata)

    def postscript_scan_append(joint):
        # The host's view, told of the first new joint, lets the user clear
        # what is loaded, or load it anew: the stored copy is written then.
        ViewingOperator.postscript_scan_append(host.operator, joint)
        if len(host.operator.appended) == 1:
            host.buffer.clear() if clear == "clear" else host.scanner.upload_buffer()

    host.operator.postscript_scan_append = postscript_scan_append
    host.operator.select = failing_once(host.operator.select, 2 if clear == "scan" else 1, error)
    answer = scan(host, "|char3", append=True)
    assert failed_as(answer, error, logged)
    assert [id(b) for b in host.buffer.get()][:2] == [id(b) for b in held]
    assert host.scene.filedata[:2] == stored
    assert host.scene.filedata == Buffer.encode(host.buffer.get())
    assert unmatched(host) == ([], [])


def test_a_hierarchy_that_a_scan_leaves_out_as_a_repeat_is_taken_back(steps):
    # Two containers whose first objects share their name give equal
    # hierarchies; the scan keeps one of them.
    scene = MemoryScene()
    for container in ("|grpA", "|grpB"):
        scene.add(container, "group")
        character(scene, "char1", parent=container)
    host = Host(scene, character_pattern((1, 9)), ghost_scope("grp.*", ["transform"]), steps=steps,
                operator=ViewingOperator)
    assert host.scan("|grpA|char1", "|grpB|char1") is Status.Success
    assert unmatched(host) == ([], [])
    assert [b["joint"]["name"] for b in scene.filedata] == [b.name for b in host.buffer.get()]


# --- The final write fails ---------------------------------------------------------------


def failing_once(call, nth, error):
    """`call`, whose `nth` call raises `error` instead."""
    count = []

    def once(*args):
        count.append(args)
        if len(count) == nth:
            raise error
        return call(*args)

    return once


@pytest.mark.parametrize("error", [OSError("scene file is read-only"), KeyboardInterrupt()], ids=["error", "interrupt"])
@pytest.mark.parametrize("where", ["embed_filedata", "erase_filedata", "sort"])
@APPEND
def test_a_failing_final_write_puts_back_the_buffer_and_the_scene_file(where, error, append, logged, steps):
    host = loaded("char1", "char2", steps=steps)
    character(host.scene, "char3")
    held = host.buffer.get()
    stored = list(host.scene.filedata)
    owner = host.buffer if where == "sort" else host.operator
    # The erase of a replacing scan comes first: it is the write's call
    # after it that fails.
    nth = 2 if where == "erase_filedata" and not append else 1
    setattr(owner, where, failing_once(getattr(owner, where), nth, error))
    answer = scan(host, "|char3", "|char1|L_arm", append=append)
    assert failed_as(answer, error, logged)
    assert [id(b) for b in host.buffer.get()] == [id(b) for b in held] and host.scene.filedata == stored
    assert unmatched(host) == ([], [])
    assert host.scene.selection == ["|char3", "|char1|L_arm"] and host.fired == []
    if append:
        assert [j.name for j in host.operator.removed] == CHAR3


def test_a_final_write_that_keeps_failing_is_logged_twice_and_leaves_the_buffer_as_it_was(logged, steps):
    host = loaded("char1", steps=steps)
    character(host.scene, "char3")
    held = host.buffer.get()
    error = OSError("scene file is read-only")
    host.operator.embed_filedata = failing(error)
    assert host.scan("|char3") is Status.Failure
    assert logged == [error, error]  # the scan's, then that of the write putting back
    assert [id(b) for b in host.buffer.get()] == [id(b) for b in held]
    assert unmatched(host) == ([], [])


def test_an_interrupt_while_the_host_is_told_still_puts_back_the_buffer_and_the_scene_file(logged, steps):
    host = loaded("char1", steps=steps)
    character(host.scene, "char3")
    held = host.buffer.get()
    stored = list(host.scene.filedata)
    write_error = OSError("scene file is read-only")
    host.operator.embed_filedata = failing_once(host.operator.embed_filedata, 1, write_error)
    host.operator.postscript_scan_remove = failing(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt) as raised:
        host.scan("|char3", append=True)
    assert raised.value.__context__ is write_error and logged == []
    assert [id(b) for b in host.buffer.get()] == [id(b) for b in held] and host.scene.filedata == stored
