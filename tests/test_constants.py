"""The public enumerations, as host plugins and check authors read them."""

import core
from core import Constants


def test_texts_are_str_values_equal_to_their_literal():
    mapping = {"mesh": "m", "sceneRoot": "r"}
    assert mapping[Constants.Scene.Type.Mesh] == "m"
    assert mapping[Constants.Scene.Type.SceneRoot] == "r"
    assert {Constants.Check.Category.Mesh: 1}["mesh"] == 1
    assert Constants.Check.Category.Mesh == Constants.Scene.Type.Mesh
    assert Constants.Check.Category.Mesh is not Constants.Scene.Type.Mesh
    assert Constants.Check.Category.MeshNonManifold == "mesh non-manifold"
    assert Constants.Plugin.Target.DCC_3dsMax == "3dsmax"


def test_numbers_and_truth_values():
    assert Constants.Check.Mode.Selection == 0 and Constants.Check.Mode.Selection is not False
    assert type(Constants.Export.Mode.Local) is int
    assert Constants.Plugin.Status.Success is True and Constants.Plugin.Status.Failure is False


def test_order_of_severity_and_categories():
    result = Constants.Check.Result
    assert [k for k in vars(result) if not k.startswith("__")] == ["Pass", "Info", "Fail", "Error"]
    category = Constants.Check.Category
    assert [getattr(category, k) for k in vars(category) if not k.startswith("__")] == [
        "scene", "object", "mesh", "mesh non-manifold", "mapping", "material", "lod", "project"]


def test_namespaces_are_plain_nested_classes():
    assert "Mode" not in vars(core)
    assert Constants.Check.Mode.__qualname__ == "Constants.Check.Mode"
    assert Constants.Check.__doc__ is None
