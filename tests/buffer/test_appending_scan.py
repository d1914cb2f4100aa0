"""An appending scan over a selection inside hierarchies that are loaded
already: it adds only hierarchies that are new, never a second copy."""

import pytest

from buffer_helpers import Host, MemoryScene, Status, character, character_pattern, ghost_scope, tree

CHAR = [("L_arm", ["L_hand"]), ("R_arm", ["R_hand"])]


@pytest.fixture(params=[False, True], ids=["native", "steps"])
def steps(request):
    return request.param


def ghosted(*names):
    return ("*" + names[0], [(name, CHAR) for name in sorted(names)])


@pytest.mark.parametrize("ghost, count, first, then, status, trees", [
    # A mesh inside the one loaded hierarchy: nothing new.
    (False, (1, 1), ["|char1"], ["|char1|L_arm|L_hand"], Status.Failure, [("char1", CHAR)]),
    # Objects inside a loaded hierarchy beside a new one: only the new one.
    (False, (1, 1), ["|char1"], ["|char1|R_arm", "|char2"], Status.Success, [("char1", CHAR), ("char2", CHAR)]),
    (False, (1, 9), ["|char1"], ["|char2|L_arm", "|char1|L_arm|L_hand"], Status.Success,
     [("char1", CHAR), ("char2", CHAR)]),
    # Under a ghost: a layer that holds a loaded root is that hierarchy again.
    (True, (1, 9), ["|grp|char1", "|grp|char2"], ["|grp|char2|R_arm|R_hand"], Status.Failure,
     [ghosted("char1", "char2")]),
    (True, (1, 9), ["|grp|char1"], ["|grp|char1|L_arm"], Status.Failure, [ghosted("char1")]),
    (True, (1, 1), ["|grp|char1"], ["|grp|char1|L_arm", "|grp|char2"], Status.Success,
     [ghosted("char1"), ghosted("char2")]),
    # A new root beside a loaded one in the same container: the layer forms
    # of the new root alone.
    (True, (1, 9), ["|grp|char1"], ["|grp|char1|L_arm", "|grp|char2"], Status.Success,
     [ghosted("char1"), ghosted("char2")]),
], ids=["inside", "inside and beside", "one layer with a loaded root", "ghost layer", "ghost", "ghost beside",
        "ghost layer beside"])
def test_a_hierarchy_loaded_already_is_not_loaded_again(ghost, count, first, then, status, trees, steps):
    scene = MemoryScene()
    parent = None
    if ghost:
        parent = scene.add("|grp", "group")
    for name in ("char1", "char2"):
        character(scene, name, parent=parent)
    host = Host(scene, character_pattern(count), ghost_scope("grp", ["transform"]) if ghost else None, steps=steps)
    assert host.scan(*first) is Status.Success
    held = host.buffer.get()
    held[0].checked = False  # what the user changed does not make it another hierarchy
    host.buffer.rename("char1", "hero")
    host.buffer.update()
    host.operator.appended.clear()
    assert host.scan(*then, append=True) is status
    assert host.trees() == trees
    assert host.buffer.get()[:len(held)] == held
    # The host hears of the joints of the new hierarchies, and of no other.
    added = [j for b in host.buffer.get()[len(held):] for j in b.get_joints()]
    assert sorted(map(id, host.operator.appended)) == sorted(map(id, added))
    assert [b["joint"] for b in scene.filedata] == [b.joint.data for b in host.buffer.get()]
    assert host.fired == ([] if status else ["empty_scan_result"])


def test_a_selected_loaded_root_still_refuses_the_appending_scan(steps):
    scene = MemoryScene()
    character(scene, "char1")
    character(scene, "char2")
    host = Host(scene, character_pattern(), steps=steps)
    assert host.scan("|char1") is Status.Success
    assert host.scan("|char2", "|char1", append=True) is Status.Failure
    assert host.fired == ["used_scan_selection"] and [tree(b.joint) for b in host.buffer.get()] == [("char1", CHAR)]
