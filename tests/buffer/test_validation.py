"""The buffer's tests against the scene: the pattern (through the matcher
over the snapshot) and the scene's shape (asked of the operator)."""

import pytest

from buffer_helpers import (
    Bucket, Host, Joint, MemoryScene, RecordingOperator, character, character_pattern, endless_parents, ghost_scope,
    scene_of, scope,
)


def two_characters():
    scene = MemoryScene()
    character(scene, "char1")
    character(scene, "char2")
    return scene


def loaded(scene, pattern=None, ghost=None, selection=None):
    """A host whose buffer holds what a scan of `selection` (the scene's top
    objects by default) loads."""
    host = Host(scene, character_pattern() if pattern is None else pattern, ghost, operator=RecordingOperator)
    assert host.scan(*(selection or scene.roots()))
    return host


def test_an_empty_buffer():
    host = Host(scene_of("|a"), [scope("a")])
    host.virtual.upload(["|a"])
    assert host.buffer.is_valid() is False
    assert host.buffer.ghosts_match() is True and host.buffer.is_match() is True
    host.buffer.validate()
    assert host.buffer.incompatibles == [] and host.virtual.object_exists("|a") is False


def test_validate_lists_the_roots_of_the_hierarchies_that_no_longer_fit():
    scene = two_characters()
    host = loaded(scene)
    kept = host.buffer.incompatibles
    host.buffer.validate()
    assert kept == [] and host.buffer.is_valid() is True
    scene.add("|char2|L_arm|extra", "group", "|char2|L_arm")
    host.buffer.validate()
    assert host.buffer.incompatibles == ["|char2"] and host.buffer.incompatibles is kept
    assert host.buffer.is_valid() is False
    scene.remove("|char2|L_arm|extra")
    host.buffer.validate()
    assert kept == [] and host.buffer.is_valid() is True


def test_validate_uploads_every_root_and_judges_groups_as_wholes():
    scene = MemoryScene()
    scene.add("|grp", "group")
    for name in ("char1", "char2"):
        character(scene, name, parent="|grp")
    character(scene, "char3", parent="|grp")
    selection = ["|grp|char2", "|grp|char1|L_arm", "|grp|char3|R_arm|R_hand"]
    host = loaded(scene, character_pattern((1, 9)), ghost_scope("grp", ["transform"]), selection)
    assert host.trees() == [("*char2", [("char1", [("L_arm", ["L_hand"]), ("R_arm", ["R_hand"])]),
                                        ("char2", [("L_arm", ["L_hand"]), ("R_arm", ["R_hand"])]),
                                        ("char3", [("L_arm", ["L_hand"]), ("R_arm", ["R_hand"])])])]
    host.buffer.add(host.buffer.get())  # the same group twice
    scene.remove("|grp|char3|R_arm")
    host.virtual.offload()
    host.buffer.validate()
    assert host.buffer.incompatibles == ["|grp|char1", "|grp|char2", "|grp|char3"] * 2
    assert host.virtual.object_exists("|grp|char1|L_arm|L_hand") is True


def test_is_valid_reads_the_last_validation():
    scene = two_characters()
    host = loaded(scene)
    host.buffer._incompatibles.append("|char1")
    assert host.buffer.is_valid() is False
    host.buffer.erase()
    assert host.buffer.incompatibles == []


def test_is_valid_calls_an_is_match_of_the_host_without_arguments():
    host = loaded(two_characters())
    host.buffer.is_match = lambda: False
    assert host.buffer.is_valid() is False
    host.buffer.is_match = lambda: True
    assert host.buffer.is_valid() is True


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda s: None, True),
        (lambda s: s.remove("|char2"), False),
        (lambda s: s.add("|char1|L_arm|ring", "group", "|char1|L_arm"), False),  # a child gained
        (lambda s: s.remove("|char1|L_arm|L_hand"), False),  # a child lost
    ],
)
def test_is_match_compares_existence_and_numbers_of_children(change, expected):
    scene = two_characters()
    host = loaded(scene)
    change(scene)
    assert host.buffer.is_match() is expected


def test_is_match_counts_children_and_looks_up_each_joint():
    scene = two_characters()
    host = loaded(scene)
    scene.children["|char1"].reverse()
    scene.remove("|char1|L_arm|L_hand")
    scene.add("|char1|L_arm|L_hand", "polyMesh", "|char1|L_arm")  # made again
    assert host.buffer.is_match() is True
    scene.remove("|char1|L_arm|L_hand")
    scene.add("|char1|L_arm|other", "group", "|char1|L_arm")  # as many children, but the joint's is gone
    assert host.buffer.is_match() is False


def test_is_match_does_not_look_up_a_ghost_joint_and_never_reads_the_snapshot():
    scene = MemoryScene()
    scene.add("|grp", "group")
    character(scene, "char1", parent="|grp")
    character(scene, "char2")
    host = Host(scene, character_pattern((1, 9)), ghost_scope(), operator=RecordingOperator)
    ghost = Bucket(Joint(name="char1", type="ghost", path="|missing", children=[]))
    host.buffer.add([ghost])
    host.virtual.offload()
    host.operator.calls.clear()
    assert host.buffer.is_match() is True
    assert [c for c in host.operator.calls if c[1:] == ("|missing",)] == []
    host.scan("|char2", append=True)
    scene.remove("|char2")
    assert host.buffer.is_match() is False


def test_ghosts_match_asks_nothing_without_ghost_buckets():
    scene = two_characters()
    host = loaded(scene)
    host.virtual.upload(["|char1"])
    host.operator.calls.clear()
    assert host.buffer.ghosts_match() is True
    assert host.operator.calls == [] and host.virtual.object_exists("|char1") is True


def ghost_scene():
    """|world > grp > (char1, char2): a container below the top."""
    scene = MemoryScene()
    scene.add("|world", "group")
    scene.add("|world|grp", "group", "|world")
    character(scene, "char1", parent="|world|grp")
    character(scene, "char2", parent="|world|grp")
    return scene


def ghost_bucket():
    return Bucket(Joint(name="char1", type="ghost", children=[Joint(name="char1", path="|world|grp|char1"),
                                                              Joint(name="char2", path="|world|grp|char2")]))


def ghost_host(scene):
    host = Host(scene, character_pattern((1, 9)), ghost_scope("grp", ["transform"]), operator=RecordingOperator)
    host.buffer.add([ghost_bucket()])
    return host


def test_ghost_match_uploads_the_scene_from_the_top_most_ancestors():
    scene = ghost_scene()
    host = ghost_host(scene)
    (bucket,) = host.buffer.get()
    assert host.buffer.ghost_match(bucket) is True
    assert host.virtual.object_exists("|world") is True
    assert host.virtual.object_exists("|world|grp|char2|R_arm|R_hand") is True
    scene.types["|world|grp"] = "polyMesh"  # the container is no longer of the ghost's type
    assert host.buffer.ghost_match(bucket) is False and host.buffer.ghosts_match() is False
    assert host.buffer.is_valid() is False


def test_ghost_match_of_a_ghost_whose_roots_are_gone():
    scene = ghost_scene()
    host = ghost_host(scene)
    asked = []
    host.hierarchy.ghost_scope_match = lambda roots: asked.append(list(roots)) or True
    host.virtual.upload(["|world"])
    scene.remove("|world|grp|char1")
    scene.remove("|world|grp|char2")
    assert host.buffer.ghost_match(host.buffer.get()[0]) is True
    assert asked == [["|world|grp|char1", "|world|grp|char2"]]
    assert host.virtual.object_exists("|world") is False


def test_parents_that_lead_back_into_themselves_are_refused():
    scene = ghost_scene()
    host = ghost_host(scene)
    scene.parents["|world"] = "|world|grp"
    with pytest.raises(ValueError, match="lead back"):
        host.buffer.ghost_match(host.buffer.get()[0])


def test_parents_without_end_are_refused():
    host = ghost_host(ghost_scene())
    endless_parents(host.operator)
    with pytest.raises(RecursionError):
        host.buffer.ghost_match(host.buffer.get()[0])


def test_a_failing_validation_keeps_the_groups_judged_before():
    scene = two_characters()
    host = loaded(scene)
    scene.add("|char1|L_arm|extra", "group", "|char1|L_arm")
    real = host.hierarchy.is_valid
    host.hierarchy.is_valid = lambda roots: real(roots) if roots == ["|char1"] else 1 / 0
    with pytest.raises(ZeroDivisionError):
        host.buffer.validate()
    assert host.buffer.incompatibles == ["|char1"]
