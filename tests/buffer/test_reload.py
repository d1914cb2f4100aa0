"""The reload: every loaded hierarchy rebuilt from the scene against the
current pattern, or dropped; then the buffer is written."""

import pytest

from buffer_helpers import (
    Host, MemoryScene, RecordingOperator, Status, character, character_pattern, ghost_scope, scope,
)

CHAR = [("L_arm", ["L_hand"]), ("R_arm", ["R_hand"])]


@pytest.fixture(params=[False, True], ids=["native", "steps"])
def steps(request):
    return request.param


def loaded(*names, steps=False, ghost=None, parent=None):
    scene = MemoryScene()
    if parent:
        scene.add(parent, "group")
    for name in names:
        character(scene, name, parent=parent)
    pattern = character_pattern((1, 9) if ghost else (1, 1))
    host = Host(scene, pattern, ghost, steps=steps, operator=RecordingOperator)
    prefix = parent or ""
    assert host.scan(*["%s|%s" % (prefix, n) for n in names]) is Status.Success
    host.operator.calls.clear()
    host.operator.appended.clear()
    return host


def test_an_empty_buffer_is_still_sorted_and_written():
    host = Host(MemoryScene(), character_pattern(), operator=RecordingOperator)
    host.scene.filedata = ["stale"]
    assert host.scanner.reload_buffer() is None
    assert host.operator.calls == [("erase_filedata",), ("embed_filedata", [])]


def test_a_reload_rebuilds_each_hierarchy_from_the_scene(steps):
    host = loaded("char1", "char2", steps=steps)
    first = host.buffer.get()[0]
    first.checked, first.opened = False, False
    host.buffer.rename("char1", "hero")
    old_joint = first.joint
    host.scene.add("|char1|L_arm|L_hand|ring", "group", "|char1|L_arm|L_hand")  # no longer fits the pattern
    host.scene.children["|char2"].reverse()
    host.scanner.reload_buffer()
    assert host.buffer.get()[0] is first and first.joint is not old_joint
    assert (first.name, first.checked, first.opened) == ("hero", False, False)
    # The reload takes what still fits: the hand with a child is no joint.
    assert host.trees() == [("char1", ["L_arm", ("R_arm", ["R_hand"])]), ("char2", CHAR)]
    assert [j.name for j in host.operator.appended] == ["L_arm", "R_hand", "R_arm", "char1",
                                                         "R_hand", "R_arm", "L_hand", "L_arm", "char2"]
    assert host.operator.removed == []
    assert host.scene.filedata[0]["name"] == "hero" and host.scene.filedata[0]["checked"] is False


def test_a_hierarchy_whose_roots_are_gone_is_dropped_without_a_hook(steps):
    host = loaded("char1", "char2", steps=steps)
    host.scene.remove("|char1")
    host.scanner.reload_buffer()
    assert [b.name for b in host.buffer.get()] == ["char2"]
    assert host.operator.removed == [] and [b["name"] for b in host.scene.filedata] == ["char2"]


def test_a_ghost_hierarchy_is_rebuilt_under_a_new_ghost_joint(steps):
    host = loaded("char1", "char2", steps=steps, ghost=ghost_scope("grp", ["transform"]), parent="|grp")
    old = host.buffer.get()[0].joint
    host.scene.remove("|grp|char2|L_arm|L_hand")
    host.scanner.reload_buffer()
    assert host.trees() == [("*char1", [("char1", CHAR), ("char2", ["L_arm", ("R_arm", ["R_hand"])])])]
    assert host.buffer.get()[0].joint is not old
    assert [j.type if j.is_ghost() else j.name for j in host.operator.appended][-1] == "ghost"


def test_a_ghost_hierarchy_with_a_root_gone_fails_the_ghost_test():
    # A deleted root has no parent the ghost's rule could take as its container.
    host = loaded("char1", "char2", ghost=ghost_scope("grp", ["transform"]), parent="|grp")
    host.scene.remove("|grp|char1")
    host.scanner.reload_buffer()
    assert host.buffer.get() == []


def test_a_ghost_hierarchy_whose_container_no_longer_fits_is_dropped_first():
    host = loaded("char1", ghost=ghost_scope("grp", ["transform"]), parent="|grp")
    host.scene.types["|grp"] = "polyMesh"
    host.scanner.reload_buffer()
    assert host.buffer.get() == [] and host.operator.appended == []


def test_every_root_of_a_ghost_hierarchy_is_kept_when_the_pattern_lost_its_ghost(steps):
    host = loaded("char1", "char2", steps=steps, ghost=ghost_scope("grp", ["transform"]), parent="|grp")
    host.scene.add("|grp2", "group")
    for name in ("char3", "char4"):
        character(host.scene, name, parent="|grp2")
    assert host.scan("|grp2|char3", "|grp2|char4", append=True) is Status.Success
    first = host.buffer.get()[0]
    first.checked, first.opened = False, False
    host.buffer.rename("char1", "hero")
    host.operator.appended.clear()
    host.set_pattern(character_pattern((1, 9)))  # the project no longer has a ghost
    host.scanner.reload_buffer()
    # The first root takes the bucket's place, each further one follows it
    # as a bucket of its own with the same flags.
    assert host.trees() == [("char1", CHAR), ("char2", CHAR), ("char3", CHAR), ("char4", CHAR)]
    buckets = host.buffer.get()
    assert buckets[0] is first
    assert [(b.name, b.checked, b.opened) for b in buckets] == [
        ("hero", False, False), ("char2", False, False), ("char3", True, True), ("char4", True, True)]
    assert [b["name"] for b in host.scene.filedata] == ["hero", "char2", "char3", "char4"]
    # The host heard of each joint the buffer keeps, and of no other.
    kept = [j for b in buckets for j in b.get_joints()]
    assert sorted(map(id, host.operator.appended)) == sorted(map(id, kept))
    assert host.operator.removed == []


def test_a_reload_reads_the_open_scene_not_what_the_snapshot_kept():
    host = loaded("char1")
    # Another scene with the same object names is opened; the snapshot still
    # holds the first scene's answers.
    other = MemoryScene()
    character(other, "char1", sides="L")
    other.add("|char1|R_arm", "group", "|char1")
    other.filedata = host.scene.filedata
    host.operator.open(other)
    host.scene = other
    host.buffer.load()
    assert host.virtual.object_exists("|char1|R_arm|R_hand") is True
    host.scanner.reload_buffer()
    assert host.trees() == [("char1", [("L_arm", ["L_hand"]), "R_arm"])]


def test_a_failure_in_the_middle_leaves_the_scene_file_as_it_was(steps):
    host = loaded("char1", "char2", steps=steps)
    stored = list(host.scene.filedata)
    host.scene.remove("|char1")
    calls = []

    def exists(path):
        calls.append(path)
        if path == "|char2":
            raise RuntimeError("host failed")
        return path in host.scene.types

    host.operator.object_exists = exists
    with pytest.raises(RuntimeError):
        host.scanner.reload_buffer()
    assert [b.name for b in host.buffer.get()] == ["char2"]  # the first one is dropped already
    assert host.scene.filedata == stored


def test_load_with_a_pattern_that_takes_nothing():
    host = loaded("char1")
    host.set_pattern([scope("nothing")])
    assert host.scanner._load(["|char1"]) == []
    host.scanner.reload_buffer()
    assert host.buffer.get() == []
