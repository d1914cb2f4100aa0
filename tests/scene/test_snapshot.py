import gc
import weakref

import pytest

import core
from scene_fixture import MemoryOperator, MemoryScene, RecordingOperator

Virtual = core.Scene._Virtual
Location = core.Scene._Virtual._Location


def sample_scene():
    return MemoryScene.from_paths(
        {
            "|a": "group",
            "|a|b": "polyMesh",
            "|a|b|c": "locator",
            "|a|d": "joint",
            "|e": "lodGroup",
        }
    )


def snapshot(scene=None, operator=RecordingOperator):
    op = operator(scene if scene is not None else sample_scene())
    return op, Virtual(op)


def test_upload_walks_depth_first_in_a_fixed_order_of_host_calls():
    op, virtual = snapshot()
    assert virtual.upload(["|a", "|missing", "|e"]) is None
    steps = ["object_exists", "name_from_path", "get_type", "get_parent", "get_children"]
    expected = []
    for path in ["|a", "|a|b", "|a|b|c", "|a|d"]:
        expected += [(step, path) for step in steps]
    expected.append(("object_exists", "|missing"))
    expected += [(step, "|e") for step in steps]
    assert op.calls == expected


def test_reads_answer_from_the_snapshot_only():
    op, virtual = snapshot()
    virtual.upload(["|a", "|missing"])
    op.calls.clear()
    assert virtual.object_exists("|a|b") is True
    assert virtual.get_type("|a|b") == "mesh" and virtual.get_type("|a|d") == "transform"
    assert virtual.get_parent("|a|b|c") == "|a|b"
    assert virtual.get_children("|a") == ["|a|b", "|a|d"]
    assert [loc.path for loc in virtual.get_locations(["|a|d", "|a", "|missing", "|e"])] == ["|a|d", "|a"]
    assert op.calls == []


def test_missing_root_leaves_only_its_existence_answer():
    _, virtual = snapshot()
    virtual.upload(["|missing"])
    assert virtual.object_exists("|missing") is False
    assert virtual.get_type("|missing") == ""
    assert virtual.get_parent("|missing") is None
    assert virtual.get_children("|missing") == []
    assert virtual.get_locations(["|missing"]) == []


def test_defaults_for_unknown_paths():
    _, virtual = snapshot()
    virtual.upload(["|a"])
    assert virtual.object_exists("|zzz") is False
    assert virtual.get_type("|zzz") == ""
    assert virtual.get_parent("|zzz") is None
    first, second = virtual.get_children("|zzz"), virtual.get_children("|zzz")
    assert first == [] and first is not second


class AnswerOperator(core.Scene.Operator):
    """Answers from a table {path: (exists, type, parent, children)}."""

    def __init__(self, answers):
        super().__init__()
        self.answers = answers

    def object_exists(self, path):
        return self.answers[path][0]

    def get_type(self, path):
        return self.answers[path][1]

    def get_parent(self, path):
        return self.answers[path][2]

    def get_children(self, path):
        return self.answers[path][3]


def test_answers_are_stored_unchanged():
    kids = ["r|k"]
    op = AnswerOperator(
        {
            "r": (1, "someHostType", "", kids),
            "r|k": ("yes", None, "r", None),
            "gone": (0, None, None, None),
        }
    )
    virtual = Virtual(op)
    virtual.upload(["r", "gone"])
    assert virtual.object_exists("r") == 1 and virtual.object_exists("r|k") == "yes"
    assert virtual.object_exists("gone") == 0
    assert virtual.get_type("r") == "someHostType" and virtual.get_type("r|k") is None
    assert virtual.get_parent("r") == ""  # the host's false answer, not None
    assert virtual.get_children("r") is kids
    (leaf_record,) = virtual.get_locations(["r|k"])
    leaf = virtual.get_children("r|k")
    assert leaf == [] and leaf is virtual.get_children("r|k")
    assert leaf_record.children == [] and leaf_record.children is not leaf  # a record makes its own empty list
    leaf.append("r|k|new")
    assert virtual.get_locations(["r|k"])[0].children is leaf
    kids.append("r|late")  # a change to the stored list is seen by later reads
    assert virtual.get_children("r") == ["r|k", "r|late"]
    (record,) = virtual.get_locations(["r"])
    assert record.children is kids and record.name == "r"


def test_children_may_be_any_sized_iterable():
    op = AnswerOperator({"r": (True, "t", None, ("r|a", "r|b")), "r|a": (True, "t", "r", []), "r|b": (False,) * 4})
    virtual = Virtual(op)
    virtual.upload(iter(["r"]))
    assert virtual.get_children("r") == ("r|a", "r|b")
    assert virtual.object_exists("r|a") is True and virtual.object_exists("r|b") is False


def test_get_locations_builds_records_per_occurrence():
    _, virtual = snapshot()
    virtual.upload(["|a"])
    first, second = virtual.get_locations(["|a|b", "|a|b"])
    assert first is not second and first == second and hash(first) == hash(second) == hash("|a|b")
    assert (first.name, first.path, first.type, first.children) == ("b", "|a|b", "mesh", ["|a|b|c"])
    assert first.children is virtual.get_children("|a|b")
    assert len({first, second}) == 1


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (Location("x", "|p", "mesh", ["|p|c"]), Location("y", "|p", "transform", []), True),
        (Location("x", "|p", "mesh", []), Location("x", "|q", "mesh", []), False),
        (Location("x", "|p", "mesh", []), "|p", False),
        (Location("x", "|p", "mesh", []), type("Sub", (Location,), {})("z", "|p", None, None), True),
        (Location("x", "|p", "mesh", []), type("Like", (), {"path": "|p"})(), False),
        (Location("x", core._str("|p"), "mesh", []), Location("x", "|p", "mesh", []), True),
    ],
)
def test_location_equality_is_by_path_among_records(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)
    if equal:
        assert hash(a) == hash(b)


def test_location_fields():
    kids = ["|p|c"]
    loc = Location("p", "|p", "mesh", kids)
    assert loc.children is kids and hash(loc) == hash("|p")
    empty = Location("p", "|p", "mesh", None)
    assert empty.children == [] and Location("p", "|p", "mesh", ()).children == []
    loc.path = "|q"  # plain attributes
    assert hash(loc) == hash("|q")
    with pytest.raises(TypeError):
        hash(Location("p", ["|p"], "mesh", None))


def test_upload_without_clear_keeps_earlier_entries():
    scene = sample_scene()
    op, virtual = snapshot(scene)
    virtual.upload(["|a"])
    scene.remove("|a|d")
    virtual.upload(["|e", "|a|d"], clear=False)
    assert virtual.object_exists("|a|b|c") is True
    assert virtual.object_exists("|e") is True
    # Recorded earlier, gone now: only the existence answer is replaced.
    assert virtual.object_exists("|a|d") is False
    assert virtual.get_type("|a|d") == "transform" and virtual.get_parent("|a|d") == "|a"
    assert virtual.get_locations(["|a|d", "|e"])[0].path == "|e"
    virtual.upload(["|e"])
    assert virtual.object_exists("|a|b") is False and virtual.get_type("|a|d") == ""


def test_offload_and_empty_upload_empty_the_snapshot():
    _, virtual = snapshot()
    virtual.upload(["|a", "|e"])
    assert virtual.offload() is None
    assert virtual.object_exists("|a") is False and virtual.get_children("|a") == []
    virtual.upload(["|a"])
    virtual.upload([])
    assert virtual.object_exists("|a") is False and virtual.get_type("|a|b") == ""


def test_paths_reached_twice_are_asked_again():
    op, virtual = snapshot()
    virtual.upload(["|a|b", "|a", "|a|b"])
    asked = [call[1] for call in op.calls if call[0] == "object_exists"]
    assert asked.count("|a|b") == 3 and asked.count("|a|b|c") == 3
    assert virtual.get_parent("|a|b") == "|a"


def test_paths_compare_as_text():
    _, virtual = snapshot()
    virtual.upload([core._str("|a")])
    assert virtual.object_exists("|a") is True
    assert virtual.get_locations([core._str("|a|d")])[0].name == "d"


def test_operator_failure_passes_out_and_keeps_what_was_stored():
    class Broken(MemoryOperator):
        def get_parent(self, path):
            if path == "|a|b":
                raise KeyError("host lost the object")
            return super().get_parent(path)

    virtual = Virtual(Broken(sample_scene()))
    with pytest.raises(KeyError, match="host lost the object"):
        virtual.upload(["|a", "|e"])
    assert virtual.object_exists("|a|b") is True and virtual.get_type("|a|b") == "mesh"
    assert virtual.get_parent("|a|b") is None and virtual.get_children("|a|b") == []
    assert virtual.object_exists("|e") is False


@pytest.mark.parametrize("method", ["upload", "get_locations"])
def test_roots_must_be_iterable(method):
    _, virtual = snapshot()
    with pytest.raises(TypeError):
        getattr(virtual, method)(None)


@pytest.mark.parametrize(
    "call",
    [
        lambda v: v.upload([["|a"]]),
        lambda v: v.get_locations([["|a"]]),
        lambda v: v.object_exists(["|a"]),
        lambda v: v.get_type({}),
        lambda v: v.get_parent(["|a"]),
        lambda v: v.get_children(["|a"]),
    ],
)
def test_unhashable_paths_fail_with_type_error(call):
    _, virtual = snapshot()
    virtual.upload(["|a"])
    with pytest.raises(TypeError):
        call(virtual)


def test_overrides_are_honoured():
    class Renaming(MemoryOperator):
        @staticmethod
        def name_from_path(path):
            return "<%s>" % path

    class Partial(Virtual):
        def object_exists(self, path):
            return path != "|a|b" and super().object_exists(path)

    virtual = Partial(Renaming(sample_scene()))
    virtual.upload(["|a"])
    assert [loc.name for loc in virtual.get_locations(["|a", "|a|b", "|a|d"])] == ["<|a>", "<|a|d>"]


def test_deep_chain_uploads_without_recursion():
    depth = 100_000
    virtual = Virtual(MemoryOperator(MemoryScene.chain(depth)))
    virtual.upload(["n0"])
    last = "n%d" % (depth - 1)
    assert virtual.object_exists(last) is True
    assert virtual.get_parent(last) == "n%d" % (depth - 2)
    assert virtual.get_children("n%d" % (depth - 2)) == [last]
    assert virtual.get_children(last) == []
    virtual.offload()
    assert virtual.object_exists(last) is False


def cyclic(scene, path, back_to):
    scene.children[path].append(back_to)
    return scene


@pytest.mark.parametrize(
    "scene, roots, culprit",
    [
        (cyclic(MemoryScene.from_paths({"a": "group"}), "a", "a"), ["a"], "a"),
        (cyclic(MemoryScene.from_paths({"a": "group", "a|b": "group"}), "a|b", "a"), ["a"], "a"),
        (cyclic(MemoryScene.chain(2000), "n1999", "n10"), ["n0"], "n10"),
        (cyclic(MemoryScene.from_paths({"a": "group", "a|b": "group"}), "a|b", core._str("a")), ["a"], "a"),
    ],
    ids=["self", "two", "long", "equal-text"],
)
def test_cyclic_children_are_refused(scene, roots, culprit):
    virtual = Virtual(MemoryOperator(scene))
    with pytest.raises(ValueError, match="leads back to '%s'" % culprit):
        virtual.upload(roots)
    # What was stored before the cycle was found stays.
    assert virtual.object_exists(roots[0]) is True


def test_shared_subtrees_are_not_cycles():
    scene = MemoryScene.from_paths({"a": "group", "a|x": "group", "b": "group", "s": "polyMesh"})
    scene.children["a|x"].append("s")
    scene.children["b"].append("s")
    op, virtual = snapshot(scene)
    virtual.upload(["a", "b", "a"])
    assert [c[1] for c in op.calls if c[0] == "object_exists"].count("s") == 3
    # A root may also turn up again below a later root.
    scene.children["b"].append("a")
    virtual.upload(["a", "b"])
    assert virtual.get_children("b") == ["s", "a"]


def test_host_that_empties_or_refills_the_snapshot_midway():
    virtual = None

    class Meddling(MemoryOperator):
        def get_children(self, path):
            if path == "|a":
                virtual.offload()
            if path == "|a|b":
                virtual.upload(["|e"])
            return super().get_children(path)

    virtual = Virtual(Meddling(sample_scene()))
    virtual.upload(["|a"])
    # Each interruption empties the snapshot: what was stored before it is
    # gone, what the outer upload stores afterwards stays, and the walk
    # still finishes the subtrees it had started.
    assert virtual.object_exists("|a") is False and virtual.get_children("|a") == []
    assert virtual.object_exists("|e") is True
    assert virtual.object_exists("|a|b") is False and virtual.get_children("|a|b") == ["|a|b|c"]
    assert virtual.object_exists("|a|b|c") is True and virtual.object_exists("|a|d") is True


def test_cycle_is_still_found_after_the_snapshot_was_emptied_midway():
    virtual = None

    class Meddling(MemoryOperator):
        def get_type(self, path):
            if path == "a|b":
                virtual.offload()
            return super().get_type(path)

    scene = cyclic(MemoryScene.from_paths({"a": "group", "a|b": "group", "a|b|c": "group"}), "a|b|c", "a")
    virtual = Virtual(Meddling(scene))
    with pytest.raises(ValueError):
        virtual.upload(["a"])


def test_snapshot_is_collected_with_host_answers_that_refer_to_it():
    class Clinging(MemoryOperator):
        def get_type(self, path):
            return self  # an answer that leads back to the snapshot

    op = Clinging(sample_scene())
    virtual = Virtual(op)
    op.snapshot = virtual
    virtual.upload(["|a"])
    ref = weakref.ref(virtual)
    del virtual, op
    gc.collect()
    assert ref() is None


def test_instances_need_their_tables():
    class Unprepared(Virtual):
        def __init__(self):
            pass

    with pytest.raises(AttributeError):
        Unprepared().object_exists("|a")
    broken = Virtual(MemoryOperator())
    broken._tables = {}
    with pytest.raises(TypeError):
        broken.get_type("|a")


def reference_upload(op, roots, tables):
    """The walk as plain recursive Python over five dictionaries."""
    exists, name, kind, parent, children = tables
    for path in roots:
        exists[path] = op.object_exists(path)
        if not exists[path]:
            continue
        name[path] = op.name_from_path(path)
        kind[path] = op.get_type(path)
        parent[path] = op.get_parent(path)
        children[path] = op.get_children(path) or []
        reference_upload(op, children[path], tables)


@pytest.mark.parametrize("seed", range(6))
def test_random_scenes_match_the_plain_walk(seed):
    import random

    rng = random.Random(seed)
    scene = MemoryScene()
    paths = []
    for i in range(rng.randint(20, 120)):
        parent = rng.choice(paths) if paths and rng.random() < 0.8 else None
        paths.append(scene.add("%s|o%d" % (parent or "", i), rng.choice(list(MemoryOperator.TYPE_MAPPING)), parent))
    for _ in range(5):  # shared subtrees and dangling children, never cycles
        a, b = sorted(rng.sample(range(len(paths)), 2))
        scene.children[paths[a]].append(paths[b] if rng.random() < 0.7 else "|ghost%d" % b)
    roots = rng.sample(paths, 4) + ["|nowhere"]

    expected_op, actual_op = RecordingOperator(scene), RecordingOperator(scene)
    tables = ({}, {}, {}, {}, {})
    reference_upload(expected_op, roots, tables)
    virtual = Virtual(actual_op)
    virtual.upload(roots)
    assert actual_op.calls == expected_op.calls
    exists, name, kind, parent, children = tables
    for path in paths + ["|nowhere"]:
        assert virtual.object_exists(path) == exists.get(path, False)
        assert virtual.get_type(path) == kind.get(path, "")
        assert virtual.get_parent(path) == parent.get(path)
        assert virtual.get_children(path) == children.get(path, [])
    records = virtual.get_locations(paths)
    assert [(r.name, r.path, r.type, r.children) for r in records] == [
        (name[p], p, kind[p], children[p]) for p in paths if exists.get(p)
    ]


def test_path_whose_comparison_empties_the_snapshot():
    class Sneaky(str):
        armed = []

        def __eq__(self, other):
            while self.armed:
                self.armed.pop().offload()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    scene = MemoryScene.from_paths({"a": "group", "a|b": "polyMesh", "c": "group"})
    virtual = Virtual(MemoryOperator(scene))
    Sneaky.armed[:] = [virtual]
    # Looking "a" up again compares it with the stored "a", which empties
    # the snapshot: the walk goes on with "a" entered anew.
    virtual.upload(["a", "c", Sneaky("a")])
    assert [virtual.object_exists(p) for p in ("a", "a|b", "c")] == [True, True, False]
    Sneaky.armed[:] = [virtual]
    assert virtual.object_exists(Sneaky("a")) is False


def test_collector_finalizer_that_empties_the_snapshot_while_a_leaf_list_is_made():
    virtual = Virtual(MemoryOperator(sample_scene()))
    fired = []

    class Bomb:
        def __init__(self):
            self.me = self  # garbage only the collector frees

        def __del__(self):
            fired.append(True)
            virtual.offload()

    threshold = gc.get_threshold()
    gc.collect()
    virtual.upload(["|a", "|e"])
    read = virtual.get_children
    Bomb()
    alive = [[] for _ in range(5)]  # enough young containers to pass the threshold below
    try:
        gc.set_threshold(1)  # the next container made starts a collection: the leaf's list
        children = read("|a|b|c")
    finally:
        gc.set_threshold(*threshold)
    assert fired and children == [] and alive
    assert virtual.object_exists("|a") is False


class HostRefusingOddPaths(core.Scene.Operator):
    """Asks nothing of a path it cannot take: refuses it in object_exists."""

    def __init__(self):
        core.Scene.Operator.__init__(self)
        self.asked = []

    def object_exists(self, path):
        self.asked.append(path)
        if not isinstance(path, str):
            raise LookupError("host: bad path")
        return True

    def get_type(self, path):
        return "transform"

    def get_parent(self, path):
        return None

    def get_children(self, path):
        return [["x"]] if path == "r" else []


@pytest.mark.parametrize("roots, first_odd", [([["r"]], ["r"]), (["r"], ["x"])])
def test_the_host_is_asked_before_the_path_is_hashed(roots, first_odd):
    host = HostRefusingOddPaths()
    with pytest.raises(LookupError, match="host: bad path"):
        Virtual(host).upload(roots)
    assert host.asked[-1] == first_odd
