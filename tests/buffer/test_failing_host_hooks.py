"""A scan whose failure lands inside one of the host's own hooks, before or
after the hook did its work. The host keeps a tree view only from the two
scan hooks, one row per announcement (a joint told of twice shows twice),
and the scene file's hierarchy data only through `erase_filedata` and
`embed_filedata`. Whatever call fails, after the failed scan the view shows
each joint of the buffer once and nothing else, and the scene file holds
what the buffer holds."""

import collections
import queue
import threading

import pytest

from buffer_helpers import (
    Buffer, Host, MemoryOperator, MemoryScene, Status, character, character_pattern, ghost_scope,
)

HOOKS = ("postscript_scan_append", "postscript_scan_remove", "erase_filedata", "embed_filedata")


class HookHost(MemoryOperator):
    """The in-memory host with a row-per-announcement view (`rows`: how many
    rows each joint has, by identity; a removal takes one row away when
    there is one, and does nothing, or raises KeyError when `strict`, when
    there is none). Armed with `arm`, the `nth` call of one hook raises
    `error`, before or after the hook does its work; then it is disarmed."""

    strict = False

    def __init__(self, scene):
        super().__init__(scene)
        self.rows = collections.Counter()
        self.joints = {}
        self.at_first_row = None  # what the user does once the view shows a new row
        self.arm(None, 0, None, None)

    def arm(self, hook, nth, when, error):
        self.hook, self.nth, self.when, self.error = hook, nth, when, error
        self.calls = 0
        self.failed = False

    def _call(self, hook, work):
        if hook != self.hook or self.failed:
            return work()
        self.calls += 1
        if self.calls != self.nth:
            return work()
        self.failed = True
        if self.when == "after":
            work()
        raise self.error

    def postscript_scan_append(self, joint):
        def work():
            self.joints[id(joint)] = joint
            self.rows[id(joint)] += 1

        self._call("postscript_scan_append", work)
        act, self.at_first_row = self.at_first_row, None
        if act:
            act()

    def postscript_scan_remove(self, joint):
        def work():
            if self.rows[id(joint)] > 0:
                self.rows[id(joint)] -= 1
            elif self.strict:
                raise KeyError(joint.path)

        self._call("postscript_scan_remove", work)

    def erase_filedata(self):
        self._call("erase_filedata", lambda: MemoryOperator.erase_filedata(self))

    def embed_filedata(self, data):
        self._call("embed_filedata", lambda: MemoryOperator.embed_filedata(self, data))

    def shown(self):
        """id -> number of rows, of the joints that have any."""
        return {key: count for key, count in self.rows.items() if count}


def plain_loaded(steps, view=HookHost):
    scene = MemoryScene()
    for name in ("char1", "char2", "char3", "char4"):
        character(scene, name)
    host = Host(scene, character_pattern(), steps=steps, operator=view)
    assert host.scan("|char1", "|char2") is Status.Success
    return host


def ghost_loaded(steps, view=HookHost):
    scene = MemoryScene()
    for container, names in (("|grpA", ("charA1", "charA2")), ("|grpB", ("charB1", "charB2"))):
        scene.add(container, "group")
        for name in names:
            character(scene, name, parent=container)
    host = Host(scene, character_pattern((1, 9)), ghost_scope("grp.*", ["transform"]), steps=steps,
                operator=view)
    assert host.scan("|grpA|charA1") is Status.Success
    return host


def twins_loaded(steps, view=HookHost):
    # Two containers whose first objects share their name give equal
    # hierarchies: a scan of both keeps one and tells the host the other's
    # joints are gone, on its way to success.
    scene = MemoryScene()
    for container in ("|grpA", "|grpB", "|grpC"):
        scene.add(container, "group")
        character(scene, "char1", parent=container)
    host = Host(scene, character_pattern((1, 9)), ghost_scope("grp.*", ["transform"]), steps=steps,
                operator=view)
    assert host.scan("|grpC|char1") is Status.Success
    return host


def clearing(make):
    """`make`, with a host whose user, shown the scan's first new row,
    clears what is loaded: the buffer tells of removals and erases the
    scene file's copy in the middle of the scan."""

    def loaded(steps, view):
        host = make(steps, view)
        host.operator.at_first_row = host.buffer.clear
        return host

    return loaded


SCANS = {
    # name: (host with hierarchies loaded, selection, append)
    "replacing": (plain_loaded, ["|char3", "|char1|L_arm"], False),
    "appending": (plain_loaded, ["|char3", "|char4"], True),
    "ghost replacing": (ghost_loaded, ["|grpB|charB1", "|grpA|charA2"], False),
    "ghost appending": (ghost_loaded, ["|grpB|charB2"], True),
    "repeats replacing": (twins_loaded, ["|grpA|char1", "|grpB|char1"], False),
    "repeats appending": (twins_loaded, ["|grpA|char1", "|grpB|char1"], True),
    "appending, the user clears": (clearing(plain_loaded), ["|char3", "|char4"], True),
}


def view_matches(host):
    held = [j for b in host.buffer.get() for j in b.get_joints()]
    return host.operator.shown() == {id(j): 1 for j in held}


class StrictHost(HookHost):
    strict = True


@pytest.mark.parametrize("view", [HookHost, StrictHost], ids=["lenient", "strict"])
@pytest.mark.parametrize("steps", [False, True], ids=["native", "steps"])
@pytest.mark.parametrize("name", list(SCANS))
def test_a_scan_failing_in_any_host_hook_leaves_the_view_and_the_scene_file_with_the_buffer(
        name, steps, view, logged):
    make, selection, append = SCANS[name]
    failures = 0
    failed_in = set()
    for hook in HOOKS:
        for when in ("before", "after"):
            for error in (RuntimeError("hook fails"), KeyboardInterrupt()):
                nth = 1
                while True:
                    host = make(steps, view)
                    operator = host.operator
                    assert view_matches(host)
                    held = [id(b) for b in host.buffer.get()]
                    del logged[:]
                    operator.arm(hook, nth, when, error)
                    try:
                        answer = host.scan(*selection, append=append)
                    except KeyboardInterrupt as interrupt:
                        answer = interrupt
                    context = (hook, nth, when, type(error).__name__)
                    if not operator.failed:
                        assert answer is Status.Success, context
                        assert view_matches(host), context
                        assert host.scene.filedata == Buffer.encode(host.buffer.get()), context
                        break
                    failures += 1
                    failed_in.add(hook)
                    # An ordinary error is logged and answers Failure; an
                    # interrupt goes on once everything is put back.
                    if isinstance(error, KeyboardInterrupt):
                        assert answer is error and logged == [], context
                    else:
                        assert answer is Status.Failure and logged == [error], context
                    assert [id(b) for b in host.buffer.get()] == held, context
                    assert view_matches(host), context
                    assert host.scene.filedata == Buffer.encode(host.buffer.get()), context
                    nth += 1
    # An appending scan that keeps all it finds tells the host of no removal.
    assert failed_in == set(HOOKS) - ({"postscript_scan_remove"} if name in ("appending", "ghost appending") else set())
    assert failures > 20


class HostErase(Buffer):
    """A host's buffer whose erase is its own: it tells its view itself."""

    def erase(self):
        self._operator.erase_filedata()
        for bucket in self.get():
            self.remove(bucket)
            for joint in bucket.get_joints():
                self._operator.postscript_scan_remove(joint)


class HostClear(Buffer):
    """A host's buffer whose taking out of buckets is its own."""

    def _clear(self, array):
        for bucket in list(array):
            self.remove(bucket)
            for joint in bucket.get_joints():
                self._operator.postscript_scan_remove(joint)


@pytest.mark.parametrize("error", [RuntimeError("hook fails"), KeyboardInterrupt()], ids=["error", "interrupt"])
@pytest.mark.parametrize("hook", ["postscript_scan_append", "embed_filedata"])
@pytest.mark.parametrize("buffer", [HostErase, HostClear])
def test_a_host_s_own_erase_has_its_joints_announced_again_after_a_failed_scan(buffer, hook, error, logged):
    # The module does not see the removals such a buffer tells of: the
    # joints of the buckets it took out are taken as told gone.
    scene = MemoryScene()
    for name in ("char1", "char2", "char3"):
        character(scene, name)
    host = Host(scene, character_pattern(), operator=HookHost)
    host.buffer = buffer(host.operator, host.virtual, host.hierarchy)
    host.scanner = type(host.scanner)(None, host.operator, host.virtual, host.hierarchy, host.buffer, host.callbacks)
    assert host.scan("|char1", "|char2") is Status.Success and view_matches(host)
    held = [id(b) for b in host.buffer.get()]
    host.operator.arm(hook, 2 if hook == "postscript_scan_append" else 1, "before", error)
    try:
        answer = host.scan("|char3")
    except KeyboardInterrupt as interrupt:
        answer = interrupt
    assert answer is (error if isinstance(error, KeyboardInterrupt) else Status.Failure)
    assert [id(b) for b in host.buffer.get()] == held
    assert view_matches(host)
    assert host.scene.filedata == Buffer.encode(host.buffer.get())


@pytest.mark.parametrize("hook, nth", [("postscript_scan_append", 3), ("embed_filedata", 1)])
def test_buckets_cleared_on_another_thread_during_a_failed_scan_are_announced_again(hook, nth, logged):
    # The host's hook hands the user's clear to its interface thread and
    # waits for it: the removals are told there, where the scan sees none.
    host = plain_loaded(False)
    asked, done = queue.Queue(), queue.Queue()

    def interface():
        while (work := asked.get()) is not None:
            try:
                work()
            finally:
                done.put(None)

    worker = threading.Thread(target=interface)
    worker.start()
    try:
        def clear_there():
            asked.put(host.buffer.clear)
            done.get()

        host.operator.at_first_row = clear_there
        held = [id(b) for b in host.buffer.get()]
        host.operator.arm(hook, nth, "before", RuntimeError("hook fails"))
        assert host.scan("|char3", "|char4", append=True) is Status.Failure
    finally:
        asked.put(None)
        worker.join()
    assert host.operator.failed and [id(b) for b in host.buffer.get()] == held
    assert view_matches(host)
    assert host.scene.filedata == Buffer.encode(host.buffer.get())


@pytest.mark.parametrize("when", ["before", "after"])
@pytest.mark.parametrize("nth", [1, 3, 6], ids=["first root", "inside the first", "second root"])
def test_a_clear_while_a_failed_scan_announces_its_joints_again_leaves_the_view_with_the_buffer(nth, when, logged):
    # The user clears once the view shows the first row that the put-back
    # announces: the joints of the buckets that left meanwhile are not
    # announced after that.
    host = plain_loaded(False)
    host.operator.arm("postscript_scan_remove", nth, when, RuntimeError("hook fails"))
    host.operator.at_first_row = host.buffer.clear
    assert host.scan("|char3") is Status.Failure
    assert host.operator.failed and host.buffer.get() == []
    assert view_matches(host)
    assert host.scene.filedata == Buffer.encode(host.buffer.get())
