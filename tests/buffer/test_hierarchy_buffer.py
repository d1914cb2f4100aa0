"""The hierarchy buffer: its list of buckets, the removal hooks and the copy
kept in the scene file."""

import pytest

import core
from buffer_helpers import Bucket, Buffer, Joint, MemoryScene, RecordingOperator


def bucket(name, *children, path=None, checked=True):
    """A bucket whose root joint `name` holds leaf joints named `children`."""
    root = path or "|" + name
    joint = Joint("stamp_" + name, name, root, "rule", [Joint("leaf", c, root + "|" + c, "rule") for c in children])
    return Bucket(joint, checked=checked)


class Parts:
    def __init__(self, *buckets):
        self.scene = MemoryScene()
        self.operator = RecordingOperator(self.scene)
        self.virtual = core.Scene._Virtual(self.operator)
        self.buffer = Buffer(self.operator, self.virtual, None)
        self.buffer.add(buckets)
        self.operator.calls.clear()

    def calls(self, *names):
        return [c for c in self.operator.calls if not names or c[0] in names]

    def removed(self):
        return [j.name for j in self.operator.removed]


def test_a_new_buffer():
    p = Parts()
    b = p.buffer
    assert vars(b) == {"_data": [], "_operator": p.operator, "_incompatibles": [], "_virtual": p.virtual,
                       "_hierarchy": None}
    assert list(vars(b)) == ["_data", "_operator", "_incompatibles", "_virtual", "_hierarchy"]
    assert b.get() == [] and b.exists() is False


def test_get_is_a_copy_of_the_list_not_of_the_buckets():
    a = bucket("a")
    b = Parts(a).buffer
    got = b.get()
    got.append(bucket("b"))
    assert b.get() == [a]
    got[0].checked = False
    assert b.get()[0].checked is False


def test_add_remove_and_membership():
    a, other = bucket("a"), bucket("b")
    p = Parts()
    b = p.buffer
    b.add([a, a])
    assert b.get() == [a, a] and a in b and bucket("a") in b and other not in b
    b.remove(bucket("a"))  # equal, not the same object
    assert len(b.get()) == 1 and b.exists() is True
    with pytest.raises(ValueError):
        b.remove(other)
    b.add(iter([other]))
    assert b.get() == [a, other]
    assert p.calls() == []  # no hook, nothing stored


def test_set_announces_every_joint_of_every_bucket_it_drops():
    a, b = bucket("a", "a1", "a2"), bucket("b", "b1")
    p = Parts(a, b)
    new = bucket("n", "n1")
    p.buffer.set([new])
    assert p.buffer.get() == [new]
    assert p.removed() == ["a", "a1", "a2", "b", "b1"]


def test_a_hook_sees_its_bucket_gone_and_a_failing_hook_stops_the_rest():
    a, b, c = bucket("a", "a1"), bucket("b"), bucket("c")
    p = Parts(a, b, c)
    seen = []

    def remove(joint):
        seen.append((joint.name, [x.name for x in p.buffer.get()]))
        if joint.name == "b":
            raise RuntimeError("host failed")

    p.operator.postscript_scan_remove = remove
    with pytest.raises(RuntimeError):
        p.buffer.set([])
    assert seen == [("a", ["b", "c"]), ("a1", ["b", "c"]), ("b", ["c"])]
    assert p.buffer.get() == [c]


def test_a_bucket_s_get_joints_replaced_by_the_host_is_called_without_arguments():
    a = bucket("a", "a1")
    p = Parts(a)
    a.get_joints = lambda: [a.joint]  # the host's own walk: the root alone
    p.buffer.repath("a", "b")
    p.buffer.set([])
    assert p.removed() == ["a"]
    assert a.joint.path == "|b" and a.joint.children[0].path == "|a|a1"


def test_load_replaces_the_buckets_with_the_stored_copy():
    old = bucket("old", "o1")
    p = Parts(old)
    p.scene.filedata = Buffer.encode([bucket("x", "x1", checked=False), bucket("y")])
    p.buffer.load()
    assert [x.data for x in p.buffer.get()] == p.scene.filedata
    assert p.removed() == ["old", "o1"]
    p.scene.filedata = []
    p.buffer.load()
    assert p.buffer.get() == [] and p.removed() == ["old", "o1", "x", "x1", "y"]


def test_load_of_an_answer_that_is_no_list_empties_the_buffer_and_fails():
    a = bucket("a", "a1")
    p = Parts(a)
    p.buffer._incompatibles.append("|a")
    p.operator.query_filedata = lambda: None
    with pytest.raises(TypeError):
        p.buffer.load()
    assert p.buffer.get() == [] and p.removed() == ["a", "a1"] and p.buffer.incompatibles == []


def test_update_encodes_first_then_erases_and_embeds():
    p = Parts()
    p.buffer.update()
    assert p.calls() == [("erase_filedata",), ("embed_filedata", [])]
    a = bucket("a", "a1")
    p.buffer.add([a])
    p.buffer.update()
    assert p.scene.filedata == [a.data]


def test_update_with_a_joint_that_cannot_be_encoded_touches_nothing_stored():
    p = Parts(bucket("a"))
    p.buffer.update()
    p.buffer.get()[0].joint.children.append(object())
    p.operator.calls.clear()
    with pytest.raises(AttributeError):
        p.buffer.update()
    assert p.calls() == [] and p.scene.filedata[0]["name"] == "a"


def test_erase_and_clear():
    a, b = bucket("a", "a1"), bucket("b")
    p = Parts(a, b)
    p.buffer.update()
    p.buffer._incompatibles.extend(["|a", "|b"])
    kept = p.buffer.incompatibles
    p.scene.add("|a", "group")
    p.virtual.upload(["|a"])
    p.operator.calls.clear()
    p.buffer.clear()
    assert p.buffer.get() == [] and p.scene.filedata == []
    assert p.virtual.object_exists("|a") is False
    assert p.buffer.incompatibles is kept and kept == []
    assert p.calls("erase_filedata", "embed_filedata") == [("erase_filedata",)]
    assert p.removed() == ["a", "a1", "b"]


def test_clear_of_the_checked_buckets_writes_the_rest():
    a, b, c = bucket("a", checked=True), bucket("b", "b1", checked=False), bucket("c", checked=1)
    p = Parts(a, b, c)
    p.buffer._incompatibles.append("|x")
    p.buffer.clear(selected=True)
    assert p.buffer.get() == [b] and p.scene.filedata == [b.data]
    assert p.removed() == ["a", "c"] and p.buffer.incompatibles == ["|x"]
    p.operator.removed.clear()
    p.buffer.clear(True)  # nothing checked: written again, no hook
    assert p.removed() == [] and p.scene.filedata == [b.data]


@pytest.mark.parametrize(
    "source, target, names",
    [
        ("ar", "AR", ["cAR_bAR", "prop", "ARm"]),
        ("", "-", ["-c-a-r-_-b-a-r-", "-p-r-o-p-", "-a-r-m-"]),
        ("zz", "y", ["car_bar", "prop", "arm"]),
    ],
)
def test_rename_changes_bucket_names_only(source, target, names):
    p = Parts(bucket("car_bar", "ar1"), bucket("prop"), bucket("arm"))
    p.buffer.rename(source, target)
    assert [b.name for b in p.buffer.get()] == names
    assert all(type(b.name) is core._Str for b in p.buffer.get())
    assert p.buffer.get()[0].joint.name == "car_bar" and p.buffer.get()[0].joint.children[0].name == "ar1"
    assert p.calls() == []


def test_repath_changes_joint_paths_the_ghost_s_own_too():
    ghost = Bucket(Joint(name="a", type="ghost", children=[Joint(name="a", path="|grp|a"), Joint(path="|grp|b")]))
    p = Parts(ghost, bucket("solo", "leaf", path="|grp2|solo"))
    p.buffer.repath("|grp", "|root")
    joints = [j for b in p.buffer.get() for j in b.get_joints()]
    assert [j.path for j in joints] == ["|", "|root|a", "|root|b", "|root2|solo", "|root2|solo|leaf"]
    assert ghost.name == "a" and joints[1].name == "a"
    p.buffer.repath("|", "/")
    assert ghost.joint.path == "/" and joints[1].path == "/root/a"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda b: b.rename(5, "x"), TypeError),
        (lambda b: b.rename("a", 5), TypeError),
        (lambda b: b.repath(5, "x"), TypeError),
    ],
)
def test_rename_and_repath_with_what_is_not_text(call, error):
    p = Parts(bucket("a"))
    with pytest.raises(error):
        call(p.buffer)
    assert p.buffer.get()[0].name == "a"


def test_repath_of_a_joint_without_a_path_fails_after_the_earlier_ones():
    p = Parts(bucket("a"))
    p.buffer.add(p.buffer.decode([{"joint": {"name": "x"}}]))
    with pytest.raises(TypeError):
        p.buffer.repath("a", "b")
    assert p.buffer.get()[0].joint.path == "|b"


def test_sort_orders_every_children_list_by_code_point_and_keeps_the_buckets():
    def joint(name, *children):
        return Joint(name=name, children=list(children))

    z = Bucket(joint("z", joint("b"), joint("a", joint("y"), joint("X"), joint("x"))))
    a = Bucket(joint("a", joint("ab"), joint("a"), joint("B"), joint("a")))
    first_a = a.joint.children[1]
    p = Parts(z, a)
    p.buffer.sort()
    assert p.buffer.get() == [z, a]
    assert [j.name for j in z.get_joints()] == ["z", "a", "X", "x", "y", "b"]
    assert [j.name for j in a.joint.children] == ["B", "a", "a", "ab"] and a.joint.children[1] is first_a
    roots = [joint("q"), joint("p")]
    p.buffer.sort(roots)
    assert [j.name for j in roots] == ["p", "q"]


def test_sort_of_a_list_with_a_joint_without_a_name():
    p = Parts()
    (b,) = p.buffer.decode([{"joint": {"name": "r", "children": [{"name": "b", "children": [{"name": "z"}, {"name": "y"}]},
                                                                  {}]}}])
    p.buffer.add([b])
    alone = p.buffer.decode([{"joint": {"name": "s", "children": [{}]}}])
    p.buffer.sort([x.joint for x in alone])  # a single joint without a name is never compared
    with pytest.raises(TypeError):
        p.buffer.sort()
    assert [j.name for j in b.joint.children[0].children] == ["y", "z"]


def test_sort_through_a_sort_of_the_host():
    lists = []

    class Mine(Buffer):
        def sort(self, root=None):
            lists.append(None if root is None else [j.name for j in root])
            return super().sort(root)

    b = Mine(None, None, None)
    b.add([bucket("r", "b", "a")])
    b.sort()
    assert lists == [None, ["b", "a"], [], []]
    assert [j.name for j in b.get()[0].joint.children] == ["a", "b"]


def test_buffer_lists_replaced_by_the_host_are_refused():
    p = Parts(bucket("a"))
    p.buffer._data = ("not", "a list")
    with pytest.raises(TypeError, match="must be a list"):
        p.buffer.add([bucket("b")])
    p.buffer._data = []
    p.buffer._incompatibles = None
    with pytest.raises(TypeError, match="must be a list"):
        p.buffer.erase()
