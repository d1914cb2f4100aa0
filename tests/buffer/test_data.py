"""Loaded hierarchies: joints and buckets as values, and their scene-file
form (encode, decode, the buffer's views of its buckets)."""

import json

import pytest

import core
from buffer_helpers import Bucket, Buffer, Joint, MemoryOperator, MemoryScene

JOINT_KEYS = ["stamp", "type", "name", "path", "children", "icon", "color"]


def buffer(*buckets):
    b = Buffer(MemoryOperator(MemoryScene()), None, None)
    b.add(buckets)
    return b


def sample():
    """root > (A > (A1, A2), B), with text in every field."""
    a = Joint("sa", "A", "|r|A", "rule_a", [Joint("s1", "A1", "|r|A|A1", "leaf"), Joint("s2", "A2", "|r|A|A2", "leaf")],
              "Icon", "#112233")
    b = Joint("sb", "B", "|r|B", "rule_b", icon="Other", color="#445566")
    return Joint("sr", "r", "|r", "root", [a, b], "Root", "#000000")


# --- DataJoint -----------------------------------------------------------------


def test_joint_defaults_and_its_own_children_list():
    a, b = Joint(), Joint()
    assert (a.stamp, a.name, a.path, a.type, a.children, a.icon, a.color) == ("", "", "|", "", [], "", "none")
    assert a == b and hash(a) == hash(b)
    assert a.children is not b.children
    assert all(type(v) is core._Str for v in (a.stamp, a.name, a.path, a.type))


def test_joint_texts_are_made_by_calling_a_replaced_text_class_with_its_own_metaclass(monkeypatch):
    called = []

    class Counting(type):
        def __call__(cls, *args):
            called.append(args)
            return super().__call__(*args)

    class Text(core._Str, metaclass=Counting):
        pass

    monkeypatch.setattr(core, "_Str", Text)
    joint = Joint("s", "n", "|n", "t")
    assert type(joint.name) is Text and sorted(called) == [("n",), ("s",), ("t",), ("|n",)]


def test_joint_keeps_a_given_list_but_not_an_empty_one():
    kids = [Joint(name="k")]
    assert Joint(children=kids).children is kids
    empty = []
    assert Joint(children=empty).children is not empty


def test_joint_fields_other_than_text_stay_as_they_are():
    j = Joint(None, 5, None, None, None, None, None)
    assert (j.stamp, j.name, j.path, j.type, j.icon, j.color) == (None, 5, None, None, None, None)
    assert j.data == dict(zip(JOINT_KEYS, [None, None, 5, None, [], None, None]))


@pytest.mark.parametrize(
    "other, equal",
    [
        (Joint("s", "n", "|n", "t", [Joint()], "other icon", "#ffffff"), True),  # children, icon, colour ignored
        (Joint("x", "n", "|n", "t"), False),
        (Joint("s", "x", "|n", "t"), False),
        (Joint("s", "n", "|x", "t"), False),
        (Joint("s", "n", "|n", "x"), False),
        (Bucket(Joint("s", "n", "|n", "t")), False),
        ("n", False),
        (None, False),
    ],
)
def test_joint_equality(other, equal):
    j = Joint("s", "n", "|n", "t", icon="i", color="#000000")
    assert (j == other) is equal and (j != other) is not equal
    if equal:
        assert hash(j) == hash(other)


def test_joint_of_a_subclass_is_equal():
    class Mine(Joint):
        pass

    assert Joint("s", "n") == Mine("s", "n") and Mine("s", "n") == Joint("s", "n")


@pytest.mark.parametrize("type_, ghost", [("ghost", True), ("Ghost", False), ("", False), ("rule", False), (None, False)])
def test_is_ghost(type_, ghost):
    assert Joint(type=type_).is_ghost() is ghost


def test_joint_data_nests_the_tree_in_key_order():
    data = sample().data
    assert list(data) == JOINT_KEYS
    assert [list(c) for c in data["children"]] == [JOINT_KEYS, JOINT_KEYS]
    assert data["children"][0]["children"][1] == {
        "stamp": "s2", "type": "leaf", "name": "A2", "path": "|r|A|A2", "children": [], "icon": "", "color": "none"}
    assert sample().data is not sample().data and json.loads(json.dumps(data)) == data


def test_joint_data_of_a_child_of_another_class_is_its_own():
    class Plain:
        data = {"mine": True}

    assert Joint(children=[Plain()]).data["children"] == [{"mine": True}]


def test_a_tree_that_leads_back_into_itself_raises_recursion_error():
    j = Joint(name="loop")
    j.children.append(j)
    with pytest.raises(RecursionError):
        j.data
    with pytest.raises(RecursionError):
        Bucket(j).get_joints()


# --- DataBucket ----------------------------------------------------------------


@pytest.mark.parametrize(
    "joint_name, name, expected",
    [
        ("char", None, "char"),
        ("char", "", ""),
        ("char", "mine", "mine"),
        ("char", 5, ""),  # present but not text: no fall back to the joint's name
        (None, None, ""),
        (7, None, ""),
    ],
)
def test_bucket_name(joint_name, name, expected):
    b = Bucket(Joint(name=joint_name), name)
    assert b.name == expected and type(b.name) is core._Str
    assert (b.checked, b.opened) == (True, True)


def test_bucket_name_setter_ignores_what_is_not_text():
    b = Bucket(Joint(name="a"))
    for value in (5, None, b"x", ["x"]):
        b.name = value
        assert b.name == "a"
    b.name = "b"
    assert b.name == "b"


def test_bucket_equality():
    j = sample()
    b = Bucket(j, "n", True, False)
    same_root = Joint(j.stamp, j.name, j.path, j.type)  # nothing below
    assert b == Bucket(same_root, "n", True, False) and hash(b) == hash(Bucket(same_root, "n", True, False))
    assert b != Bucket(j, "n", False, False)
    assert b != Bucket(j, "n", True, True)
    assert b != Bucket(j, "m", True, False)
    assert b != Bucket(Joint("other"), "n", True, False)
    assert b != j and b != "n"


def test_bucket_data_and_joints_in_pre_order():
    b = Bucket(sample(), checked=False)
    assert list(b.data) == ["joint", "name", "checked", "opened"]
    assert b.data == {"joint": sample().data, "name": "r", "checked": False, "opened": True}
    assert [j.name for j in b.get_joints()] == ["r", "A", "A1", "A2", "B"]
    a = b.joint.children[0]
    assert [j.name for j in b.get_joints(a)] == ["A1", "A2"]


def test_get_joints_of_a_subclass_asks_its_own_member():
    seen = []

    class Mine(Bucket):
        def get_joints(self, joint=None):
            seen.append(joint.name if joint is not None else None)
            return super().get_joints(joint)

    assert [j.name for j in Mine(sample()).get_joints()] == ["r", "A", "A1", "A2", "B"]
    assert seen == [None, "A", "A1", "A2", "B"]


# --- The buffer's views ------------------------------------------------------------


def test_get_roots():
    ghost = Joint(name="x", type="ghost", children=[Joint(path="|p|x"), Joint(path="|p|y")])
    assert Buffer.get_roots(ghost) == ["|p|x", "|p|y"]
    assert Buffer.get_roots(Joint(type="ghost")) == []
    assert Buffer.get_roots(Joint(path="|a")) == ["|a"]


def test_path_groups_and_checked_buckets():
    assert buffer().get_path_groups() == [] and buffer().get_checked() == []
    ghost = Bucket(Joint(type="ghost", children=[Joint(path="|p|x")]))
    flags = [Bucket(Joint(path="|%d" % i), checked=c) for i, c in enumerate([True, False, 0, "", None, 1])]
    b = buffer(ghost, *flags)
    assert b.get_path_groups() == [["|p|x"], ["|0"], ["|1"], ["|2"], ["|3"], ["|4"], ["|5"]]
    assert b.get_checked() == [ghost, flags[0], flags[5]]
    assert b.get_checked()[1] is flags[0]


# --- Scene-file form ---------------------------------------------------------------


def test_encode_then_decode_gives_equal_new_buckets():
    b = buffer()
    originals = [Bucket(sample(), "first", False, True), Bucket(Joint("s", "solo", "|solo"), checked=True, opened=False)]
    stored = json.loads(json.dumps(Buffer.encode(originals)))
    again = b.decode(stored)
    assert [x.data for x in again] == [x.data for x in originals]
    assert again[0] is not originals[0] and again[0].joint.children[0] is not originals[0].joint.children[0]
    assert type(again[0].joint.children[0].path) is core._Str


def test_decode_fills_what_is_missing():
    b = buffer()
    assert b.decode([]) == []
    (empty,) = b.decode([{}])
    j = empty.joint
    assert (j.stamp, j.type, j.name, j.path, j.icon, j.color, j.children) == (None,) * 6 + ([],)
    assert (empty.name, empty.checked, empty.opened) == ("", True, True)
    (named,) = b.decode([{"joint": {"name": "kept", "children": [{"name": "child"}]}, "extra": 1}])
    assert named.name == "kept" and named.joint.children[0].name == "child"
    assert named.joint.children[0].path is None


@pytest.mark.parametrize(
    "entry, name, checked",
    [
        ({"checked": False}, "", False),
        ({"checked": None}, "", None),
        ({"name": None, "joint": {"name": "j"}}, "j", True),
        ({"name": 3, "joint": {"name": "j"}}, "", True),
    ],
)
def test_decode_keeps_stored_flags_and_names(entry, name, checked):
    (bucket,) = buffer().decode([entry])
    assert (bucket.name, bucket.checked) == (name, checked)


@pytest.mark.parametrize(
    "data, error",
    [
        (None, TypeError),
        ([5], AttributeError),
        ([{"joint": None}], AttributeError),
        ([{"joint": {"children": None}}], TypeError),
        ([{"joint": {"children": [3]}}], AttributeError),
    ],
)
def test_decode_of_data_that_is_not_the_form(data, error):
    with pytest.raises(error):
        buffer().decode(data)


def test_decode_through_a_decoder_of_the_host():
    class Counting(Buffer):
        calls = 0

        def _decode(self, data):
            Counting.calls += 1
            return super()._decode(data)

    b = Counting(MemoryOperator(MemoryScene()), None, None)
    (bucket,) = b.decode(Buffer.encode([Bucket(sample())]))
    assert Counting.calls == 5 and bucket.data == Bucket(sample()).data
