"""A host that shows the loaded hierarchies in a tree view kept only from the
two hooks: after every scan, failed or not, and every reload, the view shows
what the buffer holds, and a failed scan leaves the buffer and the scene file
as they were. Each step of a sequence runs first with its first operator
call failing, then its second, and so on, until it runs through."""

import random

import pytest

from buffer_helpers import (
    Buffer, Host, MemoryOperator, MemoryScene, Status, character, character_pattern, ghost_scope,
)


def label(joint):
    return (joint.stamp, joint.name, joint.path, joint.type)


def key(joint):
    """What a row of the host's view stands for: the scene object of a joint,
    or, for a ghost joint, the objects it holds."""
    if joint.is_ghost():
        return ("ghost", frozenset(child.path for child in joint.children))
    return joint.path


def shape(joint, rows=None):
    """A joint tree in a form that compares whatever the order of siblings;
    with `rows`, the children that the view has rows for, as it shows them."""
    children = joint.children if rows is None else [rows[key(c)] for c in joint.children if key(c) in rows]
    return (label(joint), sorted(shape(child, rows) for child in children))


class TreeView:
    """The host's view: one row per joint, kept by the scene object it
    stands for (a ghost joint by the objects it holds) and shown under the
    row of its parent. A joint told of takes the place of the row for its
    object: so a reload, which tells of the joints it rebuilds and of none
    it replaces, leaves the view showing the rebuilt tree."""

    def __init__(self):
        self.rows = {}

    def append(self, joint):
        self.rows[key(joint)] = joint

    def remove(self, joint):
        self.rows.pop(key(joint), None)

    def shown(self):
        below = {key(child) for row in self.rows.values() for child in row.children}
        return sorted(shape(row, self.rows) for k, row in self.rows.items() if k not in below)


class FailingOperator(MemoryOperator):
    """The in-memory host with a tree view, whose `fail_at`-th call after
    `arm` raises the error it was armed with instead of answering."""

    def __init__(self, scene):
        super().__init__(scene)
        self.view = TreeView()
        self.disarm()

    def arm(self, fail_at, error):
        self.calls, self.fail_at, self.error, self.failed = 0, fail_at, error, False

    def disarm(self):
        self.arm(None, None)

    def postscript_scan_append(self, joint):
        self.view.append(joint)

    def postscript_scan_remove(self, joint):
        self.view.remove(joint)


def _failing(original):
    def method(self, *args):
        self.calls += 1
        if self.calls == self.fail_at:
            self.failed = True
            raise self.error
        return original(self, *args)

    method.__name__ = original.__name__
    return method


for _name in ("object_exists", "get_type", "get_parent", "get_children", "get_selection", "get_selection_roots",
              "select", "query_filedata", "embed_filedata", "erase_filedata", "postscript_scan_append",
              "postscript_scan_remove"):
    setattr(FailingOperator, _name, _failing(getattr(FailingOperator, _name)))
del _name


def ghost_scene():
    scene = MemoryScene()
    for container, names in (("|grpA", ("charA1", "charA2", "charA3")), ("|grpB", ("charB1", "charB2"))):
        scene.add(container, "group")
        for name in names:
            character(scene, name, parent=container)
    character(scene, "charA4", sides="L", parent="|grpA")  # fits no pattern
    scene.add("|prop", "group")
    return scene, character_pattern((1, 9)), ghost_scope("grp.*", ["transform"])


def plain_scene():
    scene = MemoryScene()
    for name in ("char1", "char2", "char3", "char4"):
        character(scene, name)
    character(scene, "char5", sides="R")  # fits no pattern
    scene.add("|prop", "group")
    return scene, character_pattern((1, 1)), None


def steps_of(scene, seed, count=14):
    rng = random.Random(seed)
    paths = sorted(scene.types)
    for _ in range(count):
        if rng.random() < 0.25:
            yield ("reload",)
        else:
            yield ("scan", rng.sample(paths, rng.randint(1, 4)), rng.random() < 0.4)


@pytest.mark.parametrize("make_scene", [ghost_scene, plain_scene], ids=["ghost", "plain"])
@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("steps", [False, True], ids=["native", "steps"])
def test_the_host_s_view_follows_the_buffer_through_scans_failures_and_reloads(make_scene, seed, steps, logged):
    scene, pattern, ghost = make_scene()
    host = Host(scene, pattern, ghost, steps=steps, operator=FailingOperator)
    operator = host.operator
    failures = 0
    for step in steps_of(scene, seed):
        fail_at = 1
        while True:
            buckets = [id(b) for b in host.buffer.get()]
            stored = list(scene.filedata)
            error = KeyboardInterrupt() if fail_at % 3 == 0 else RuntimeError("call %d fails" % fail_at)
            del logged[:]
            operator.arm(fail_at, error)
            try:
                if step[0] == "reload":
                    outcome = host.scanner.reload_buffer()
                else:
                    outcome = host.scan(*step[1], append=step[2])
            except (KeyboardInterrupt, RuntimeError) as raised:
                outcome = raised
            failed = operator.failed
            operator.disarm()
            context = (step, fail_at)
            # The view shows each joint of the buffer once, and no other.
            held = [j for b in host.buffer.get() for j in b.get_joints()]
            assert len(set(held)) == len(held), context
            assert operator.view.shown() == sorted(shape(b.joint) for b in host.buffer.get()), context
            assert len(operator.view.rows) == len(held), context
            if step[0] == "scan" and failed:
                # Put back as it was; an ordinary error is logged, an
                # interrupt goes on to the host.
                assert [id(b) for b in host.buffer.get()] == buckets, context
                assert scene.filedata == stored, context
                if isinstance(error, KeyboardInterrupt):
                    assert outcome is error, context
                else:
                    assert outcome is error or (outcome is Status.Failure and error in logged), context
            if not failed:
                assert outcome in (None, Status.Success, Status.Failure), context
                assert scene.filedata == Buffer.encode(host.buffer.get()), context
                break
            failures += 1
            fail_at += 1
    assert failures > 100
