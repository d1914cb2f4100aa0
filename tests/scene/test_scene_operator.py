import pytest

import core
from scene_fixture import MemoryOperator, MemoryScene

Operator = core.Scene.Operator

# (name, positional arguments) for every operation a host must supply.
ABSTRACT = [
    ("object_exists", ("|a",)),
    ("get_type", ("|a",)),
    ("get_parent", ("|a",)),
    ("get_children", ("|a",)),
    ("get_selection", ()),
    ("get_selection_roots", ()),
    ("select", ()),
    ("select", ("|a", "|b")),
    ("register_scene_opened_callback", (print,)),
    ("register_shutdown_callback", (print,)),
    ("delete_callbacks", ()),
    ("export", (["|a"], "/tmp/a.fbx", "fbx", {})),
    ("get_current_file", ()),
    ("directory_dialog", ()),
    ("file_dialog", ()),
    ("query_filedata", ()),
    ("embed_filedata", ([],)),
    ("erase_filedata", ()),
    ("postscript_scan_append", (None,)),
    ("postscript_scan_remove", (None,)),
]


@pytest.mark.parametrize("name, args", ABSTRACT)
def test_abstract_operations_raise_bare_not_implemented(name, args):
    with pytest.raises(NotImplementedError) as info:
        getattr(Operator(), name)(*args)
    assert str(info.value) == "" and info.value.args == ()


@pytest.mark.parametrize("name", ["object_exists", "get_type", "get_parent", "get_children"])
def test_query_interface_is_abstract_too(name):
    with pytest.raises(NotImplementedError):
        getattr(core.Scene._QueryOp(), name)("|a")


@pytest.mark.parametrize("owner", [Operator, Operator()], ids=["class", "instance"])
def test_static_members_work_without_an_instance(owner):
    with pytest.raises(NotImplementedError):
        owner.selection_manager()
    with pytest.raises(TypeError):
        owner.selection_manager(1)
    assert owner.name_from_path("|root|child") == "child"


def test_arguments_by_name_and_defaults():
    class Echo(Operator):
        def export(self, roots, file_path, type, args, automatic_uv=False, triangulate=False, reset_xforms=False):
            return roots, file_path, type, args, automatic_uv, triangulate, reset_xforms

    # The core passes the three export switches and the dialog arguments by name.
    echo = Echo()
    assert echo.export(["|a"], "/x.fbx", "fbx", {}, triangulate=True) == (["|a"], "/x.fbx", "fbx", {}, False, True, False)
    with pytest.raises(NotImplementedError):
        Operator().directory_dialog(starting="/home", caption="Set Directory")
    with pytest.raises(NotImplementedError):
        Operator().file_dialog(starting="~", caption="", file_filter="*.fbx")
    with pytest.raises(TypeError):
        Operator().select(paths=["|a"])
    assert Operator.export.__defaults__ == (False, False, False)
    assert Operator.directory_dialog.__defaults__ == ("~", "")
    assert Operator.file_dialog.__defaults__ == ("~", "", "")


@pytest.mark.parametrize(
    "path, name",
    [
        ("root", "root"),
        ("|root|child", "child"),
        ("/root/child", "child"),
        ("root|mid/leaf", "leaf"),
        ("root/mid|leaf", "leaf"),
        ("root|", ""),
        ("root/", ""),
        ("", ""),
        ("|", ""),
        ("a||b", "b"),
    ],
)
def test_name_from_path(path, name):
    assert Operator.name_from_path(path) == name
    assert Operator.name_from_path(core._str(path)) == name
    assert type(Operator.name_from_path(core._str(path))) is str


def test_name_from_path_honours_text_subclasses_and_refuses_non_text():
    class Shouting(str):
        def replace(self, old, new):
            return str.replace(self, old, new).upper()

    assert Operator.name_from_path(Shouting("a|b")) == "B"
    with pytest.raises((TypeError, AttributeError)):
        Operator.name_from_path(None)
    with pytest.raises(TypeError):
        Operator.name_from_path(b"a|b")


def test_type_mapping_is_read_from_the_object_when_constructed():
    class Host(Operator):
        TYPE_MAPPING = {"grp": "transform"}

    class Early(Operator):
        def __init__(self):
            self.TYPE_MAPPING = {"shape": "mesh"}
            super().__init__()

    host = Host()
    assert host.map_type("grp") == "transform"
    assert host.map_type("shape") is None
    Host.TYPE_MAPPING["shape"] = "mesh"  # later changes do not reach the operator
    assert host.map_type("shape") is None
    assert not host.type_mapping.exist("mesh")
    assert Early().map_type("shape") == "mesh"
    assert isinstance(host.type_mapping, core.TypeMapping)
    with pytest.raises(AttributeError):
        host.type_mapping = None


def test_operator_without_a_table():
    op = Operator()
    assert Operator.TYPE_MAPPING == {}

    class Plain(Operator):
        pass

    assert Plain.TYPE_MAPPING is Operator.TYPE_MAPPING
    assert op.map_type("transform") is None
    for unified in ("sceneRoot", "transform", "mesh", "locator", "lodGroup", "ghost"):
        assert op.type_mapping.exist(unified) is False


def test_type_mapping_keeps_the_unified_side():
    mapping = core.TypeMapping({"transform": "mesh", "joint": "transform", "group": "transform"})
    assert mapping.get("transform") == "mesh"
    assert mapping.exist("mesh") is True
    assert mapping.exist("transform") is True  # through "joint" and "group"
    assert mapping.get("joint") == mapping.get("group") == "transform"
    assert mapping._types == {"mesh", "transform"}
    only = core.TypeMapping({"transform": "mesh"})
    assert only.exist("transform") is False


def test_type_mapping_converts_texts_and_copies_the_table():
    table = {"grp": "transform", 7: 8}
    mapping = core.TypeMapping(table)
    table["grp"] = "mesh"
    assert mapping.get("grp") == "transform"
    assert mapping.get(7) == 8 and mapping.exist(8)
    keys = list(mapping._table)
    assert type(keys[0]) is core._Str and type(mapping._table[keys[0]]) is core._Str
    assert type(keys[1]) is int
    assert mapping.get(core._str("grp")) == "transform"


def test_type_mapping_accepts_anything_with_items():
    class Pairs:
        def items(self):
            return iter([["a", "mesh"], ("b", "locator"), ("a", "transform")])

    mapping = core.TypeMapping(Pairs())
    assert mapping.get("a") == "transform"  # a later pair with the same name wins
    assert mapping._types == {"transform", "locator"}


@pytest.mark.parametrize(
    "table, error",
    [
        (None, AttributeError),
        ([("a", "b")], AttributeError),
        (type("T", (), {"items": lambda self: [("a", "b", "c")]})(), ValueError),
        (type("T", (), {"items": lambda self: [("a",)]})(), ValueError),
        (type("T", (), {"items": lambda self: [5]})(), TypeError),
        (type("T", (), {"items": lambda self: 5})(), TypeError),
        ({"a": []}, TypeError),  # an unhashable unified type cannot enter the set
    ],
)
def test_type_mapping_refuses_bad_tables(table, error):
    with pytest.raises(error):
        core.TypeMapping(table)


def test_type_mapping_lookups_need_hashable_arguments():
    mapping = core.TypeMapping({"a": "mesh"})
    with pytest.raises(TypeError):
        mapping.get([])
    with pytest.raises(TypeError):
        mapping.exist([])


def test_memory_operator_follows_the_contract(tmp_path):
    scene = MemoryScene.from_paths(
        {"|a": "group", "|a|b": "polyMesh", "|a|b|c": "locator", "|d": "lodGroup"}, file_path="/s/scene.ma"
    )
    scene.selection = ["|a|b|c", "|d", "|a"]
    op = MemoryOperator(scene)
    assert op.get_selection_roots() == ["|a", "|d"]
    assert op.get_type("|a|b") == "mesh" and op.get_children("|d") is None
    with op.selection_manager():
        op.select()
    assert op.get_selection() == ["|a|b|c", "|d", "|a"]
    assert scene.brackets == [("enter",), ("exit", None)]
    op.embed_filedata([{"name": "x", "joint": {"children": []}}])
    assert op.query_filedata() == [{"name": "x", "joint": {"children": []}}]
    with pytest.raises(TypeError):
        op.embed_filedata([{"bad": object()}])
    op.erase_filedata()
    assert op.query_filedata() == []
    target = tmp_path / "a.fbx"
    op.export(["|a"], str(target), "fbx", {}, triangulate=True)
    assert target.exists() and op.exports[0]["triangulate"] is True
    op.export_failures.add("|d")
    with pytest.raises(RuntimeError):
        op.export(["|d"], str(tmp_path / "d.fbx"), "fbx", {})
    opened = []
    op.register_scene_opened_callback(lambda: opened.append(op.get_current_file()))
    op.open(MemoryScene(file_path="/s/other.ma"))
    op.delete_callbacks()
    op.open(MemoryScene())
    assert opened == ["/s/other.ma"]
