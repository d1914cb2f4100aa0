import pytest

import core
from scene_fixture import MemoryOperator

Mask = core.Mask

ALL = ["sceneRoot", "transform", "locator", "lodGroup", "mesh"]


def names(items):
    return [item.name for item in items]


@pytest.mark.parametrize(
    "provided, ghost, types",
    [
        (ALL, ["scene root", "group", "locator", "group or locator"],
         ["Loc. or Group", "Locator", "Group", "LOD Group", "Mesh", "Any"]),
        ([], [], ["Any"]),
        (["transform", "mesh"], ["group"], ["Group", "Mesh", "Any"]),
        (["locator"], ["locator"], ["Locator", "Any"]),
        (["locator", "transform"], ["group", "locator", "group or locator"],
         ["Loc. or Group", "Locator", "Group", "Any"]),
        (["ghost", "lodGroup"], [], ["LOD Group", "Any"]),
    ],
)
def test_mask_offers_only_what_the_host_provides(provided, ghost, types):
    mapping = core.TypeMapping({"host_%s" % unified: unified for unified in provided})
    mask = Mask(mapping)
    assert mask._mapping is mapping
    assert names(mask.Ghost) == ghost
    assert names(mask.Type) == types
    assert names(mask.Result) == ["Fail", "Fail & Info"]
    assert type(mask.Ghost) is Mask.Ghost and Mask.Type is not mask.Type


def test_only_the_unified_side_of_the_host_table_counts():
    assert names(Mask(core.TypeMapping({"transform": "mesh"})).Type) == ["Mesh", "Any"]
    assert names(Mask(core.TypeMapping({"anything": "transform"})).Type) == ["Group", "Any"]


def test_full_sets_in_table_order():
    mask = Mask(core.TypeMapping({t: t for t in ALL}))
    rows = [(list(item), item.name, item.attr, item.mapped) for item in mask.Ghost + mask.Type + mask.Result]
    assert rows == [
        (["sceneRoot"], "scene root", "SceneRoot", True),
        (["transform"], "group", "Transform", True),
        (["locator"], "locator", "Locator", True),
        (["locator", "transform"], "group or locator", "TransformLocator", True),
        (["locator", "transform"], "Loc. or Group", "TransformLocator", True),
        (["locator"], "Locator", "Locator", True),
        (["transform"], "Group", "Transform", True),
        (["lodGroup"], "LOD Group", "LodGroup", True),
        (["mesh"], "Mesh", "Mesh", True),
        ([], "Any", "Any", False),
        (["fail"], "Fail", "Fail", False),
        (["fail", "info"], "Fail & Info", "FailInfo", False),
    ]
    item = mask.Type.Mesh
    assert type(item.name) is core._Str and type(item.attr) is core._Str
    assert item[0] is core.Constants.Scene.Type.Mesh
    assert mask.Result.FailInfo[1] is core.Constants.Check.Result.Info


def test_removed_items_still_answer_by_key():
    mask = Mask(core.TypeMapping({"g": "transform"}))
    assert "LOD Group" not in names(mask.Type)
    assert mask.Type.LodGroup.name == "LOD Group"
    assert mask.Ghost.SceneRoot.name == "scene root" and len(mask.Ghost) == 1


def test_exist_is_asked_per_element_and_only_for_mapped_items():
    class Probe:
        def __init__(self, provided):
            self.provided = provided
            self.asked = []

        def exist(self, type):
            self.asked.append(type)
            return type in self.provided

    probe = Probe({"transform"})
    Mask(probe)
    # "group or locator" stops at "locator"; "Any" and the results are never asked.
    assert probe.asked == [
        "sceneRoot", "transform", "locator", "locator",
        "locator", "locator", "transform", "lodGroup", "mesh",
    ]


def test_truth_value_of_exist_counts():
    class Numbers:
        def exist(self, type):
            return 1 if type == "mesh" else 0

    assert names(Mask(Numbers()).Type) == ["Mesh", "Any"]


@pytest.mark.parametrize("mapping, error", [(None, AttributeError), (object(), AttributeError)])
def test_mapping_without_exist_fails(mapping, error):
    with pytest.raises(error):
        Mask(mapping)


def test_exist_errors_pass_out():
    class Failing:
        def exist(self, type):
            raise LookupError(type)

    with pytest.raises(LookupError, match="sceneRoot"):
        Mask(Failing())


def test_item_construction():
    empty = Mask.Item()
    assert empty == [] and empty.name == "" and empty.attr == "" and empty.mapped is False
    assert type(empty.name) is core._Str
    item = Mask.Item("a", "b", name="N", attr="K", mapped=3, colour="ignored")
    assert item == ["a", "b"] and item.mapped == 3 and item.name == "N"
    assert Mask.Item("a") == Mask.Item("a", name="other")  # items compare as lists
    with pytest.raises(AttributeError):
        item.name = "x"


def test_set_construction():
    keyed = Mask.Item("x", attr="Key")
    unkeyed = Mask.Item("y")
    later = Mask.Item("z", attr="Key")
    s = Mask._Set(keyed, unkeyed, later)
    assert list(s) == [keyed, unkeyed, later]
    assert s.Key is later  # of two items with one key the later wins
    assert not hasattr(s, "")
    assert Mask._Set() == []
    assert s.__getattribute__("Key") is later
    with pytest.raises(AttributeError):
        s.missing


def test_sets_are_the_direct_subclasses_in_creation_order():
    assert Mask._Set.__subclasses__() == [Mask.Ghost, Mask.Type, Mask.Result]


def test_host_defined_set_is_built_on_later_masks(python):
    result = python(
        """
        import core

        class Extra(core.Mask._Set):
            def __init__(self):
                super().__init__(
                    core.Mask.Item("mesh", name="Only Mesh", attr="OnlyMesh", mapped=True),
                    core.Mask.Item("locator", name="Only Locator", attr="OnlyLocator", mapped=True),
                )

        class Deeper(core.Mask.Type):
            pass

        mask = core.Mask(core.TypeMapping({"m": "mesh"}))
        print([i.name for i in mask.Extra], hasattr(mask, "Deeper"), mask.Extra.OnlyLocator.name)

        class NeedsArgs(core.Mask._Set):
            def __init__(self, x):
                super().__init__()

        try:
            core.Mask(core.TypeMapping({}))
        except TypeError:
            print("TypeError")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["['Only Mesh'] False Only Locator", "TypeError"]


def test_the_unavailable_item_itself_is_removed(python):
    # An item that is always offered and one that needs the host's types hold
    # the same elements: the mapped one goes, whichever comes first.
    result = python(
        """
        import core

        Item = core.Mask.Item

        class Twins(core.Mask._Set):
            def __init__(self):
                super().__init__(
                    Item("mesh", name="Always", attr="Always"),
                    Item("mesh", name="Mapped", attr="Mapped", mapped=True),
                    Item("mesh", name="Again", attr="Again"),
                )

        for provided in ({}, {"m": "mesh"}):
            print([item.name for item in core.Mask(core.TypeMapping(provided)).Twins])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["['Always', 'Again']", "['Always', 'Mapped', 'Again']"]


def test_masks_over_an_operator_type_mapping():
    op = MemoryOperator()
    first, second = Mask(op.type_mapping), Mask(op.type_mapping)
    assert first.Type == second.Type and first.Type is not second.Type
    assert len(first.Ghost) == 4 and len(first.Type) == 6
