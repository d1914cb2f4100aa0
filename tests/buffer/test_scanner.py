"""The scanner: the selection's hierarchies that fit the project's pattern,
loaded into the buffer and stored in the scene file."""

import gc
import json

import pytest

import core
from buffer_helpers import (
    Buffer, Host, MemoryScene, RecordingOperator, Status, ViewingOperator, character, character_pattern,
    character_record, endless_parents, ghost_scope, scene_of, scope, tree, unmatched,
)
from litter import Litter

CHAR = ("L_arm", ["L_hand"]), ("R_arm", ["R_hand"])


@pytest.fixture(params=[False, True], ids=["native", "steps"])
def steps(request):
    return request.param


def characters(*names, parent=None, scene=None):
    scene = scene or MemoryScene()
    if parent:
        scene.add(parent, "group")
    for name in names:
        character(scene, name, parent=parent)
    return scene


def appended(host):
    return [(j.type if j.is_ghost() else j.name) for j in host.operator.appended]


# --- The flow ----------------------------------------------------------------------


def test_a_replacing_scan_loads_sorts_and_stores(steps):
    scene = characters("char2", "char1")
    scene.add("|prop", "group")
    host = Host(scene, character_pattern(), steps=steps, operator=RecordingOperator)
    result = host.scan("|char2|L_arm|L_hand", "|prop", "|char1")
    assert result is Status.Success
    assert host.trees() == [("char2", list(CHAR)), ("char1", list(CHAR))]
    assert host.buffer.get()[0].name == "char2" and host.buffer.get()[0].checked is True
    assert scene.filedata == Buffer.encode(host.buffer.get())
    assert scene.selection == ["|char2|L_arm|L_hand", "|prop", "|char1"]
    assert host.fired == []
    joint = host.buffer.get()[0].joint
    assert (joint.stamp, joint.type, joint.path, joint.icon, joint.color) == (
        host.hierarchy.pattern.get()[0].rule.stamp, host.hierarchy.pattern.get()[0].rule.name, "|char2", "", "#000000")


def test_an_appending_scan_adds_after_what_is_loaded(steps):
    scene = characters("char1", "char2")
    host = Host(scene, character_pattern(), steps=steps)
    assert host.scan("|char2") is Status.Success
    first = host.buffer.get()[0]
    assert host.scan("|char1|R_arm", append=True) is Status.Success
    assert [b.name for b in host.buffer.get()] == ["char2", "char1"] and host.buffer.get()[0] is first
    assert [b["name"] for b in scene.filedata] == ["char2", "char1"]
    assert host.operator.removed == []
    assert host.scan("|char1") is Status.Success
    assert [b.name for b in host.buffer.get()] == ["char1"]
    assert [j.name for j in host.operator.removed] == ["char2", "L_arm", "L_hand", "R_arm", "R_hand",
                                                       "char1", "L_arm", "L_hand", "R_arm", "R_hand"]


@pytest.mark.parametrize("loaded, selected", [([], []), (["|char1"], ["|char1"])])
def test_nothing_selected_selects_the_loaded_roots(loaded, selected):
    scene = characters("char1")
    host = Host(scene, character_pattern(), operator=RecordingOperator)
    if loaded:
        host.scan(*loaded)
    host.operator.calls.clear()
    assert host.scan() is Status.Failure
    assert host.fired == ["empty_scan_selection"]
    assert [c for c in host.operator.calls if c[0] == "select"] == [("select",) + tuple(selected)]
    assert scene.selection == selected and len(host.buffer.get()) == len(loaded)


def test_nothing_selected_when_appending_selects_nothing():
    host = Host(characters("char1"), character_pattern(), operator=RecordingOperator)
    assert host.scan(append=True) is Status.Failure
    assert host.fired == ["empty_scan_selection"]
    assert [c for c in host.operator.calls if c[0] == "select"] == []


def test_an_appending_scan_of_a_loaded_root_is_refused():
    scene = MemoryScene()
    scene.add("|grp", "group")
    character(scene, "char1", parent="|grp")
    character(scene, "char2", parent="|grp")
    host = Host(scene, character_pattern(), ghost_scope("grp", ["transform"]), operator=RecordingOperator)
    assert host.scan("|grp|char1") is Status.Success
    host.operator.calls.clear()
    assert host.scan("|grp|char2", "|grp|char1", append=True) is Status.Failure
    assert host.fired == ["used_scan_selection"]
    assert [c[0] for c in host.operator.calls] == ["get_selection"]
    # Objects inside a loaded hierarchy are no loaded roots: the scan runs,
    # and finds nothing that is not loaded already.
    host.fired.clear()
    assert host.scan("|grp|char1|L_arm", append=True) is Status.Failure
    assert host.fired == ["empty_scan_result"]
    assert [tree(b.joint) for b in host.buffer.get()] == [("*char1", [("char1", list(CHAR))])]


def test_a_replacing_scan_that_finds_nothing_leaves_nothing(steps):
    scene = characters("char1")
    scene.add("|prop", "group")
    host = Host(scene, character_pattern(), steps=steps)
    host.scan("|char1")
    assert host.scan("|prop") is Status.Failure
    assert host.fired == ["empty_scan_result"]
    assert host.buffer.get() == [] and scene.filedata == [] and scene.selection == ["|prop"]


def test_an_appending_scan_that_finds_nothing_keeps_the_buffer():
    scene = characters("char1")
    scene.add("|prop", "group")
    host = Host(scene, character_pattern())
    host.scan("|char1")
    assert host.scan("|prop", append=True) is Status.Failure
    assert [b.name for b in host.buffer.get()] == ["char1"] and len(scene.filedata) == 1


def test_a_failing_callback_is_logged_and_the_upload_goes_on(logged):
    host = Host(characters("char1"), character_pattern())

    def broken():
        raise RuntimeError("host callback")

    host.callbacks.empty_scan_selection.clear()
    host.callbacks.empty_scan_selection.register(broken)
    host.callbacks.empty_scan_selection.register(lambda: host.fired.append("after"))
    assert host.scan() is Status.Failure
    assert [str(e) for e in logged] == ["host callback"] and host.fired == ["after"]


# --- What a scan finds ---------------------------------------------------------------


def test_each_layer_is_matched_whole_and_a_bad_root_is_left_out(steps):
    scene = characters("char1", "char2", "char3")
    scene.remove("|char2|R_arm|R_hand")
    host = Host(scene, character_pattern(), steps=steps)
    assert host.scan("|char1", "|char2", "|char3") is Status.Success
    assert [b.name for b in host.buffer.get()] == ["char1", "char3"]


def test_captures_of_one_character_do_not_reach_the_next(steps):
    scene = scene_of("|char1", "|char1|L_arm", "|char1|L_arm|L_hand", "|char1|R_arm", "|char1|R_arm|R_hand",
                     "|char2", "|char2|L_arm", "|char2|L_arm|R_hand", "|char2|R_arm", "|char2|R_arm|L_hand")
    host = Host(scene, character_pattern(), steps=steps)
    assert host.scan("|char1", "|char2") is Status.Success
    assert [b.name for b in host.buffer.get()] == ["char1"]


def test_a_top_level_that_takes_many_roots_loads_them_together(steps):
    host = Host(characters("charB", "charA"), character_pattern((1, 9)), steps=steps)
    assert host.scan("|charB", "|charA") is Status.Success
    assert [b.name for b in host.buffer.get()] == ["charB", "charA"]


@pytest.mark.parametrize("nothing", [None, ()], ids=["None", "empty tuple"])
def test_a_scan_of_the_host_that_answers_nothing_has_found_nothing(nothing, logged, steps):
    scene = characters("char1", "char2")
    host = Host(scene, character_pattern(), steps=steps, operator=ViewingOperator)
    assert host.scan("|char1") is Status.Success

    class HostScanner(type(host.scanner)):
        def _scan(self, roots):
            super()._scan(roots)  # loads and announces, then keeps none of it
            return nothing

    host.scanner = HostScanner(None, host.operator, host.virtual, host.hierarchy, host.buffer, host.callbacks)
    host.fired.clear()
    assert host.scan("|char2") is Status.Failure
    assert host.fired == ["empty_scan_result"] and logged == []
    assert host.buffer.get() == [] and scene.filedata == []
    assert unmatched(host) == ([], [])


def test_a_level_that_does_not_fit_in_a_load_gives_a_joint_without_children():
    scene = scene_of("|a", "|a|b", "|a|b|c")
    host = Host(scene, [scope("a", scope("b", scope("c")))])
    host.virtual.upload(["|a"])
    data = host.scanner._load(["|a"], [scope("a", scope("x"))])
    assert [tree(j) for j in data] == ["a"]


def test_a_loader_and_a_sort_of_the_host_are_called_as_the_calls_are_written():
    class KeywordLoader(core.Scene._Scanner):
        def _load(self, roots, *, pattern=None):  # a level below is named by keyword
            return super()._load(roots, pattern=pattern)

    scene = characters("char1")
    host = Host(scene, character_pattern(), ghost_scope("", ["sceneRoot"]))
    host.scanner = KeywordLoader(None, host.operator, host.virtual, host.hierarchy, host.buffer, host.callbacks)
    sorts = []
    host.buffer.sort = lambda: sorts.append("sort")
    assert host.scan("|char1") is Status.Success
    host.scanner.reload_buffer()
    assert host.trees() == [("*char1", [("char1", [("L_arm", ["L_hand"]), ("R_arm", ["R_hand"])])])]
    assert sorts == ["sort", "sort"]


def test_hooks_hear_children_before_parents_and_the_ghost_last(steps):
    scene = characters("char1", "char2", parent="|grp")
    host = Host(scene, character_pattern((1, 9)), ghost_scope("grp", ["transform"]), steps=steps)
    assert host.scan("|grp|char2", "|grp|char1") is Status.Success
    assert appended(host) == ["L_hand", "L_arm", "R_hand", "R_arm", "char2"] + \
        ["L_hand", "L_arm", "R_hand", "R_arm", "char1", "ghost"]
    (bucket,) = host.buffer.get()
    ghost = bucket.joint
    assert bucket.name == "char2" and ghost.name == "char2"
    assert (ghost.stamp, ghost.path, ghost.type, ghost.icon, ghost.color) == ("", "|", "ghost", "Ghost", "none")
    assert [j.name for j in ghost.children] == ["char1", "char2"]


def test_two_selected_objects_below_one_root_give_one_bucket(steps):
    scene = characters("char1", parent="|grp")
    host = Host(scene, character_pattern(), ghost_scope("grp", ["transform"]), steps=steps)
    host.virtual.upload(["|grp"])
    assert host.scanner._find_scope_roots(["|grp"]) == []  # nothing selected yet
    scene.selection = ["|grp|char1|L_arm", "|grp|char1|R_arm|R_hand"]
    assert host.scanner._find_scope_roots(["|grp"]) == ["|grp|char1", "|grp|char1"]
    assert host.scan(*scene.selection) is Status.Success
    assert len(host.buffer.get()) == 1


@pytest.mark.parametrize("count", [(1, 1), (1, 9)], ids=["one a layer", "many a layer"])
@pytest.mark.parametrize("append", [False, True], ids=["replacing", "appending"])
def test_a_hierarchy_with_many_objects_selected_is_loaded_and_announced_once(count, append, steps):
    scene = characters("char1", "char2", parent="|grp")
    host = Host(scene, character_pattern(count), ghost_scope("grp", ["transform"]), steps=steps)
    # Drag-selected: several objects of char1 (its root among them), then
    # one of char2, then char1's again.
    selection = ["|grp|char1|L_arm|L_hand", "|grp|char1", "|grp|char1|R_arm", "|grp|char2|L_arm",
                 "|grp|char1|L_arm"]
    assert host.scan(*selection, append=append) is Status.Success
    groups = host.buffer.get_path_groups()
    if count == (1, 1):
        assert groups == [["|grp|char1"], ["|grp|char2"]]
    else:
        assert groups == [["|grp|char1", "|grp|char2"]]
    assert [[c["path"] for c in b["joint"]["children"]] for b in scene.filedata] == groups
    # Every joint is announced once, and each is a joint of the buffer.
    kept = [j for b in host.buffer.get() for j in b.get_joints()]
    assert sorted(map(id, host.operator.appended)) == sorted(map(id, kept))
    assert len({j.path for j in kept if not j.is_ghost()}) == 10
    assert scene.selection == selection


@pytest.mark.parametrize("answer", [tuple, iter, lambda roots: (root for root in roots)],
                         ids=["tuple", "iterator", "generator"])
@pytest.mark.parametrize("selection", [
    ["|grp|char1", "|grp|char2|L_arm"],
    ["|grp|char1|L_arm", "|grp|char2", "|grp|char1"],
], ids=["each once", "one twice"])
@pytest.mark.parametrize("append", [False, True], ids=["replacing", "appending"])
def test_scope_roots_that_the_host_answers_in_any_iterable_are_scanned(answer, selection, append, steps):
    scene = characters("char1", "char2", parent="|grp")
    host = Host(scene, character_pattern(), ghost_scope("grp", ["transform"]), steps=steps)

    class HostScanner(type(host.scanner)):
        def _find_scope_roots(self, scene_roots):
            return answer(super()._find_scope_roots(scene_roots))

    host.scanner = HostScanner(None, host.operator, host.virtual, host.hierarchy, host.buffer, host.callbacks)
    assert host.scan(*selection, append=append) is Status.Success
    assert host.buffer.get_path_groups() == [["|grp|char1"], ["|grp|char2"]]
    kept = [j for b in host.buffer.get() for j in b.get_joints()]
    assert sorted(map(id, host.operator.appended)) == sorted(map(id, kept))


@pytest.mark.parametrize("types", [[], ["sceneRoot"], ["sceneRoot", "transform"]])
def test_a_ghost_of_the_scene_starts_from_the_selection_roots(types, steps):
    scene = characters("char1", "char2")
    scene.add("|grp", "group")
    character(scene, "char3", parent="|grp")
    host = Host(scene, character_pattern((1, 9)), ghost_scope("", types), steps=steps)
    assert host.scanner._find_scope_roots(["|char1", "|grp"]) == ["|char1", "|grp"]
    assert host.scan("|char1|L_arm", "|char2", "|grp|char3") is Status.Success
    assert [tree(b.joint) for b in host.buffer.get()] == [("*char1", [("char1", list(CHAR)), ("char2", list(CHAR))])]


def test_a_typed_ghost_needs_a_selection_root_as_the_container():
    scene = characters("char1", parent="|grp")
    character(scene, "char2")
    host = Host(scene, character_pattern(), ghost_scope("grp", ["transform"]))
    scene.selection = ["|char2", "|grp|char1"]
    host.virtual.upload(["|char2", "|grp"])
    assert host.scanner._find_scope_roots(["|char2", "|grp"]) == ["|grp|char1"]
    scene.types["|grp"] = "locator"
    host.virtual.upload(["|char2", "|grp"])
    assert host.scanner._find_scope_roots(["|char2", "|grp"]) == []


def test_parents_that_lead_back_into_themselves_fail_the_scan(logged):
    scene = characters("char1", parent="|grp")
    host = Host(scene, character_pattern(), ghost_scope("grp", ["transform"]))
    scene.parents["|grp|char1|L_arm"] = "|grp|char1|L_arm|L_hand"
    scene.parents["|grp|char1|L_arm|L_hand"] = "|grp|char1|L_arm"
    scene.selection = ["|grp|char1|L_arm"]
    with pytest.raises(ValueError, match="lead back"):
        host.scanner._find_scope_root("|grp|char1|L_arm", host.hierarchy.pattern.get_ghost(), ["|grp"])


def test_parents_without_end_fail_the_scan(logged):
    scene = characters("char1", parent="|grp")
    host = Host(scene, character_pattern(), ghost_scope("grp", ["transform"]))
    endless_parents(host.operator)
    assert host.scan("|grp|char1|L_arm") is Status.Failure
    assert [type(e) for e in logged] == [RecursionError]


def test_a_mask_that_answers_an_empty_iterator_ends_the_root_scope(logged):
    host = Host(characters("char1"), character_pattern())
    asked = []

    def mask(roots):
        asked.append(list(roots))
        if len(asked) > 100:
            raise AssertionError("the scan does not end")
        return iter([])  # true as a value, but holding no path

    host.hierarchy.mask = mask
    assert host.scan("|char1") is Status.Failure
    assert asked == [["|char1"]] and logged == [] and host.fired == ["empty_scan_result"]


def test_filter_and_choose_name():
    host = Host(characters("char1"), character_pattern())
    a, b = core.Scene._Buffer.DataBucket(core.Scene._Buffer.DataJoint(name="a")), None
    b = core.Scene._Buffer.DataBucket(core.Scene._Buffer.DataJoint(name="a"))
    assert host.scanner._filter([a, b, a]) == [a]
    assert host.scanner._filter([]) == []
    assert core.Scene._Scanner._choose_name([]) == "" and core.Scene._Scanner._choose_name([a.joint]) == "a"


# --- Both ways of scanning give the same -----------------------------------------------


def scene_of_many():
    scene = MemoryScene()
    for i in range(6):
        character(scene, "char%d" % i)
    scene.remove("|char3|L_arm|L_hand")
    scene.add("|prop", "group")
    scene.add("|prop|L_arm", "group", "|prop")
    scene.add("|grp", "group")
    for i in range(3):
        character(scene, "g%d" % i, parent="|grp")
    return scene


def wide_scene():
    """Many roots side by side, characters (some broken) among props and
    objects that no pattern takes."""
    scene = MemoryScene()
    for i in range(40):
        if i % 5 == 0:
            scene.add("|junk%d" % i, "group")
        character(scene, "char%d" % i, sides="LR" if i % 7 else "L")
        if i % 3 == 0:
            scene.add("|prop%d" % i, "group")
            scene.add("|prop%d|R_arm" % i, "group", "|prop%d" % i)
    return scene


@pytest.mark.parametrize(
    "make_scene, pattern, ghost",
    [
        (scene_of_many, character_pattern(), None),
        (scene_of_many, character_pattern((1, 2)), None),
        (scene_of_many, character_pattern((0, 9)) + [scope("prop", scope("<side>_arm"), count=(0, 1))], None),
        (scene_of_many, [scope("char[0-2]", count=(1, 1)), scope(".*", count=(0, 1))], None),
        (scene_of_many, character_pattern((1, 9)), ghost_scope("", ["sceneRoot"])),
        (scene_of_many, [scope("(char|g).*", scope("<side:(L|R)>_arm", scope("<side>_hand"), count=(1, 2)))],
         ghost_scope("grp", ["transform"])),
        # Wide root scopes: each pass over many roots.
        (wide_scene, character_pattern(), None),
        (wide_scene, character_pattern((2, 3)), None),
        (wide_scene, character_pattern((1, 2)) + [scope("prop", scope("<side:(L|R)>_arm"), count=(1, 2))], None),
        (wide_scene, [scope("junk", count=(0, 1))] + character_pattern((0, 1)), None),
        (wide_scene, [scope("<n:(char|prop)>.*", count=(1, 1)), scope("<n>.*", scope(".*"), count=(0, 2))], None),
        (wide_scene, character_pattern((1, 30)), ghost_scope("", ["sceneRoot"])),
    ],
)
def test_the_native_walk_and_the_steps_give_the_same(make_scene, pattern, ghost):
    runs = []
    for steps in (False, True):
        scene = make_scene()
        host = Host(scene, pattern, ghost, steps=steps)
        status = host.scan(*scene.types)
        search = host.hierarchy.search
        state = search.logic.state
        runs.append((
            status, scene.filedata, [(j.name, j.path) for j in host.operator.appended],
            sorted((k, sorted(v)) for k, v in state.expressions.items()), state.get_hash(),
            [loc.path for loc in search._locations], search._exact, search._scopes is host.hierarchy.pattern.get(),
        ))
    assert runs[0] == runs[1]


# --- Failures --------------------------------------------------------------------------


def failing(error):
    def call(*args):
        raise error

    return call


@pytest.mark.parametrize("where", ["get_selection_roots", "postscript_scan_append"])
def test_a_failing_host_during_a_replacing_scan_keeps_what_was_loaded(where, logged, steps):
    scene = characters("char1", "char2")
    host = Host(scene, character_pattern(), steps=steps)
    assert host.scan("|char2", "|char1") is Status.Success
    before = [b.data for b in host.buffer.get()]
    held = host.buffer.get()
    host.operator.appended.clear()
    error = RuntimeError("host failed")
    setattr(host.operator, where, failing(error))
    assert host.scan("|char1|L_arm") is Status.Failure
    assert host.buffer.get() == held and [b.data for b in host.buffer.get()] == before
    assert scene.filedata == before
    if where == "postscript_scan_append":
        assert logged == [error, error]  # the scan's failure, then the one announcing the joints again
    else:
        assert logged == [error]
        # Announced again: the joints that left through the erase came back.
        assert [j.name for j in host.operator.appended] == ["L_hand", "L_arm", "R_hand", "R_arm", "char2",
                                                             "L_hand", "L_arm", "R_hand", "R_arm", "char1"]


def test_a_hook_failing_in_the_middle_of_the_erase_keeps_the_order_of_what_was_loaded(logged, steps):
    scene = characters("char1", "char2", "char3")
    host = Host(scene, character_pattern(), steps=steps)
    assert host.scan("|char1", "|char2", "|char3") is Status.Success
    held = host.buffer.get()
    stored = list(scene.filedata)
    removed = []

    def postscript_scan_remove(joint):
        removed.append(joint.name)
        if len(removed) == 6:  # the root of the second bucket
            raise RuntimeError("hook failed")

    host.operator.postscript_scan_remove = postscript_scan_remove
    host.operator.appended.clear()
    assert host.scan("|char1") is Status.Failure
    assert [str(e) for e in logged] == ["hook failed"]
    assert host.buffer.get() == held and [b.name for b in host.buffer.get()] == ["char1", "char2", "char3"]
    assert scene.filedata == stored
    # Announced again: the joints the host was told are gone, and no other;
    # the root of the second bucket, whose hook failed, is told gone once
    # more first, as its row may still be there.
    assert removed == ["char1", "L_arm", "L_hand", "R_arm", "R_hand", "char2", "char2"]
    assert [j.name for j in host.operator.appended] == ["L_hand", "L_arm", "R_hand", "R_arm", "char1", "char2"]


def test_a_failing_matcher_keeps_what_was_loaded_and_the_failing_step_s_selection(logged):
    scene = characters("char1")
    host = Host(scene, character_pattern())
    host.scan("|char1")
    held = host.buffer.get()
    host.hierarchy.mask = failing(KeyError("matcher"))
    assert host.scan("|char1|R_arm") is Status.Failure
    assert [type(e) for e in logged] == [KeyError]
    assert host.buffer.get() == held and len(scene.filedata) == 1
    assert scene.selection == ["|char1|R_arm"]


def test_the_base_operator_without_hooks_fails_a_scan_that_finds_something(logged):
    class NoHooks(RecordingOperator):
        postscript_scan_append = core.Scene.Operator.postscript_scan_append

    host = Host(characters("char1"), character_pattern(), operator=NoHooks)
    assert host.scan("|char1") is Status.Failure
    assert [type(e) for e in logged] == [NotImplementedError] and host.buffer.get() == []


def test_a_failure_while_putting_back_is_logged_with_the_scan_s_error_as_its_context(logged):
    scene = characters("char1")
    host = Host(scene, character_pattern())
    host.scan("|char1")
    host.operator.get_selection_roots = failing(RuntimeError("first"))
    host.operator.embed_filedata = failing(OSError("second"))
    assert host.scan("|char1") is Status.Failure
    (second,) = [e for e in logged if isinstance(e, OSError)]
    assert str(second.__context__) == "first"


# A failing re-selection or final write: test_failed_scan_restore.py.


def test_an_interrupt_is_not_caught_and_keeps_what_was_loaded(steps):
    scene = characters("char1", "char2")
    host = Host(scene, character_pattern(), steps=steps)
    assert host.scan("|char2", "|char1") is Status.Success
    held = host.buffer.get()
    stored = list(scene.filedata)
    host.operator.get_selection_roots = failing(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        host.scan("|char1")
    assert host.buffer.get() == held and scene.filedata == stored


# --- The scene file, the reopened scene ---------------------------------------------------


def test_what_a_scan_stores_is_read_back_after_the_scene_is_reopened():
    scene = characters("char1", "char2")
    host = Host(scene, character_pattern())
    assert host.scan("|char1", "|char2") is Status.Success
    host.buffer.get()[1].checked = False
    host.buffer.update()
    expected = [b.data for b in host.buffer.get()]

    saved = MemoryScene.from_paths(dict(scene.types))  # the file written and opened again
    saved.filedata = json.loads(json.dumps(scene.filedata))
    host.operator.open(MemoryScene())
    host.buffer.load()
    assert host.buffer.get() == []
    host.operator.open(saved)
    host.buffer.load()
    assert [b.data for b in host.buffer.get()] == expected
    assert host.buffer.get()[1].checked is False
    host.buffer.validate()
    assert host.buffer.is_valid() is True


# --- A project's pattern -----------------------------------------------------------------


class Mid(core.Check.Base):
    pass


class HandCheck(Mid):
    class_id = "a"
    category = "object"

    @staticmethod
    def parameters():
        return core.Parameters.Block()


@pytest.mark.parametrize("ghost_types", [None, ["transform"]])
def test_a_scan_with_the_pattern_of_a_project_record(ghost_types, steps):
    top = "|grp" if ghost_types else ""
    scene = characters("char2", "char1", parent=top or None)
    scene.add(top + "|prop", "group", top or None)
    host = Host(scene, steps=steps)
    host.hierarchy = core._Hierarchy(host.virtual, [HandCheck])
    host.scanner._hierarchy = host.buffer._hierarchy = host.hierarchy
    host.hierarchy.pattern.set(character_record((1, 9) if ghost_types else (1, 1), ghost_types))
    assert host.scan(top + "|char2", top + "|char1", top + "|prop") is Status.Success
    roots = [b.joint for b in host.buffer.get()]
    if ghost_types:
        (ghost,) = roots
        assert ghost.is_ghost() and ghost.name == "char2"
        roots = ghost.children
    assert sorted((j.name, j.type, j.icon, j.color) for j in roots) == [
        ("char1", "character", "Char", "#112233"), ("char2", "character", "Char", "#112233")]
    hands = sorted(j.path for b in host.buffer.get() for j in b.get_joints() if j.type == "hand")
    assert hands == [top + p for p in ("|char1|L_arm|L_hand", "|char1|R_arm|R_hand", "|char2|L_arm|L_hand",
                                       "|char2|R_arm|R_hand")]
    hands = [j for b in host.buffer.get() for j in b.get_joints() if j.type == "hand"]
    pattern = host.hierarchy.pattern
    assert all(pattern.is_verifiable(j.stamp) for j in hands)
    assert not pattern.is_verifiable(roots[0].stamp)
    assert [c.check for c in pattern.get_checklist(hands[0].stamp).get()] == [HandCheck]
    host.buffer.validate()
    assert host.buffer.is_valid() is True


# --- A host that does what it likes from its hooks ---------------------------------------


@pytest.mark.parametrize("act", ["offload", "match", "anchors", "pattern", "buffer"])
def test_hooks_that_use_the_matcher_the_snapshot_or_the_buffer_during_a_scan(act, steps):
    scene = characters("char1", "char2", "char3")
    host = Host(scene, character_pattern(), steps=steps)
    seen = []

    def hook(joint):
        seen.append(joint.name)
        if act == "offload":
            host.virtual.offload()
        elif act == "match":
            host.hierarchy.is_valid(["|char3"])
            host.hierarchy.search.layer(["|char3"], host.hierarchy.pattern.get())
        elif act == "anchors":
            host.hierarchy.search.logic.state.expressions["<side:(L|R)>"].add(("L", "|elsewhere|x"))
        elif act == "pattern":
            del host.hierarchy.pattern._hierarchy[:]
        elif act == "buffer":
            host.buffer.add([core.Scene._Buffer.DataBucket(joint)])

    host.operator.postscript_scan_append = hook
    status = host.scan("|char1", "|char2", "|char3")
    assert status in (Status.Success, Status.Failure)
    assert seen and all(isinstance(b, core.Scene._Buffer.DataBucket) for b in host.buffer.get())
    host.buffer.validate()
    host.scanner.reload_buffer()


# --- The collector during a scan -----------------------------------------------------


def listening(host, hear):
    heard = host.operator.postscript_scan_append

    def append(joint):
        hear(joint)
        return heard(joint)

    host.operator.postscript_scan_append = append


def test_the_collector_is_paused_for_a_scan_and_a_reload_and_resumed_as_it_was(steps):
    host = Host(characters("char1", "char2"), character_pattern(), steps=steps)
    states = []
    listening(host, lambda joint: states.append(gc.isenabled()))
    assert gc.isenabled()
    assert host.scan("|char1", "|char2") is Status.Success
    assert states and not any(states) and gc.isenabled()
    states.clear()
    host.scanner.reload_buffer()
    assert states and not any(states) and gc.isenabled()
    gc.disable()
    try:
        assert host.scan("|char1") is Status.Success
        assert not gc.isenabled()  # the host's own choice stays
    finally:
        gc.enable()


@pytest.mark.parametrize("error", [KeyboardInterrupt(), ValueError("host")], ids=["interrupt", "error"])
def test_a_scan_that_fails_resumes_the_collector(steps, error):
    host = Host(characters("char1"), character_pattern(), steps=steps)
    host.operator.get_selection_roots = failing(error)
    if isinstance(error, KeyboardInterrupt):
        with pytest.raises(KeyboardInterrupt):
            host.scan("|char1")
    else:
        assert host.scan("|char1") is Status.Failure
    assert gc.isenabled()


@pytest.mark.parametrize("host_collects", [True, False], ids=["host collects", "host's collector off"])
def test_garbage_that_hooks_leave_is_collected_during_a_long_scan(steps, host_collects):
    scene = MemoryScene()
    for i in range(1500):
        character(scene, "char%d" % i)
    host = Host(scene, character_pattern(), steps=steps)
    peak = []

    def littering(joint):
        Litter()
        peak.append(Litter.alive)

    listening(host, littering)
    gc.collect()
    if not host_collects:
        gc.disable()
    try:
        assert host.scan(*["|char%d" % i for i in range(1500)]) is Status.Success
        assert gc.isenabled() is host_collects
    finally:
        gc.enable()
        gc.collect()
    assert len(peak) == 7500  # five joints a character
    if host_collects:
        assert max(peak) < 2500  # freed as the scan goes, not only at its end
    else:
        assert max(peak) == 7500  # the host's collector is off: nothing behind its back
