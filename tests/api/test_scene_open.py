"""What the buffer holds after a scene was opened: the hierarchies stored in
that scene and nothing of the scene open before, also when the stored data
cannot be read."""

import copy

import pytest

from api_helpers import put_project, vehicle_rules
from scene_fixture import MemoryScene


@pytest.fixture
def vehicles(env, scene, operator, make_api):
    """An Api over a scene whose |car and |truck were scanned, and |truck
    then changed so that it no longer fits the project's pattern."""
    scene.add("|truck", "group")
    scene.add("|truck|cab", "polyMesh", "|truck")
    rules, tree = vehicle_rules()
    put_project(env, "Vehicles", "vehicles.json", rules=rules, tree=tree)
    env.write_settings(workspace={"project": "vehicles.json"})
    api = make_api()
    scene.selection = ["|car", "|truck"]
    assert api.scene.scanner.upload_buffer()
    scene.add("|truck|lamp", "locator", "|truck")
    api.scene.buffer.validate()
    assert api.scene.buffer.incompatibles == ["|truck"]
    operator.removed.clear()
    return api


def car_scene(stored):
    """Another scene holding only |car as it was scanned, its stored data
    `stored`."""
    paths = ("|car", "|car|body", "|car|bad_wheel", "|car|door")
    other = MemoryScene.from_paths({path: "polyMesh" if path.count("|") > 1 else "group" for path in paths})
    other.filedata = stored
    return other


def test_another_scene_s_hierarchies_are_judged_on_their_own(vehicles, operator, scene):
    buffer = vehicles.scene.buffer
    stored_car = [entry for entry in scene.filedata if entry["name"] == "car"]
    operator.open(car_scene(copy.deepcopy(stored_car)))
    assert [b.name for b in buffer.get()] == ["car"]
    assert buffer.incompatibles == []
    assert buffer.is_valid() is True
