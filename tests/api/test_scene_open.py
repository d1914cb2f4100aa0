"""What the buffer holds after a scene was opened: the hierarchies stored in
that scene and nothing of the scene open before, also when the stored data
cannot be read."""

import copy

import pytest

from api_helpers import Events, put_project, vehicle_rules
from scene_fixture import MemoryScene


class UnreadableScene(MemoryScene):
    """A scene whose stored data the host cannot read from its file."""

    @property
    def filedata(self):
        raise OSError("scene file unreadable")

    @filedata.setter
    def filedata(self, data):
        self.written = data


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


def unreadable():
    return UnreadableScene()


def not_a_list():
    return car_scene(5)


@pytest.mark.parametrize("opened, error", [(unreadable, OSError), (not_a_list, TypeError)])
def test_a_scene_whose_stored_data_cannot_be_loaded_keeps_nothing_of_the_previous_one(
        vehicles, operator, opened, error):
    buffer = vehicles.scene.buffer
    events = Events(vehicles)
    held = [j.path for b in buffer.get() for j in b.get_joints()]
    other = opened()
    with pytest.raises(error):
        operator.open(other)
    assert buffer.get() == [] and buffer.incompatibles == []
    assert [j.path for j in operator.removed] == held
    assert events.fired == []
    buffer.update()  # the next write leaves the new scene's file without hierarchies
    written = other.written if isinstance(other, UnreadableScene) else other.filedata
    assert written == []
