"""What the buffer holds after a scene was opened: the hierarchies stored in
that scene and nothing of the scene open before, also when the stored data
cannot be read."""

import copy

import pytest

from api_helpers import Events, bucket, joint, put_project, vehicle_rules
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


def failing_hook(error):
    """A removal hook that raises `error` for the first joint it is given."""
    calls = []

    def hook(joint):
        calls.append(joint)
        if len(calls) == 1:
            raise error("hook failed")

    return hook


@pytest.mark.parametrize("error", [RuntimeError, KeyboardInterrupt])
@pytest.mark.parametrize("opened", ["fitting", "unreadable"])
def test_a_removal_hook_that_fails_while_a_scene_is_opened_leaves_nothing_of_the_previous_one(
        vehicles, operator, scene, opened, error):
    buffer = vehicles.scene.buffer
    if opened == "fitting":
        other = car_scene([entry for entry in scene.filedata if entry["name"] == "car"])
    else:
        other = UnreadableScene()
    operator.postscript_scan_remove = failing_hook(error)
    with pytest.raises(error):
        operator.open(other)
    assert buffer.get() == [] and buffer.incompatibles == []
    buffer.update()
    assert (other.written if opened == "unreadable" else other.filedata) == []


DAMAGED = {
    "children null": ([bucket("car", dict(joint("|car"), children=None))], "TypeError"),
    "children a number": ([bucket("car", dict(joint("|car"), children=5))], "TypeError"),
    "entry no object": ([bucket("car", joint("|car")), "truck"], "AttributeError"),
    "joint no object": ([bucket("car", 5)], "AttributeError"),
    "child no object": ([bucket("car", joint("|car", None))], "AttributeError"),
    "dict for the list": ({"joint": joint("|car")}, "AttributeError"),
}


def load_warnings(records):
    """The reasons given by the warnings of stored data that was not loaded."""
    prefix = "Hierarchy Data Of The Scene File Not Loaded - "
    return [text[len(prefix):] for level, text in records if level == "warning" and text.startswith(prefix)]


@pytest.mark.parametrize("stored, reason", DAMAGED.values(), ids=DAMAGED.keys())
def test_the_api_starts_on_a_scene_with_damaged_stored_data(make_api, scene, log_records, stored, reason):
    scene.filedata = copy.deepcopy(stored)
    api = make_api()
    assert api.scene.buffer.get() == []
    (warning,) = load_warnings(log_records)
    assert warning.startswith(reason + ": ")
    assert scene.filedata == stored  # kept as it is until the buffer is written
    api.scene.buffer.update()
    assert scene.filedata == []


@pytest.mark.parametrize("stored, reason", DAMAGED.values(), ids=DAMAGED.keys())
def test_opening_a_scene_with_damaged_stored_data(vehicles, operator, log_records, stored, reason):
    buffer = vehicles.scene.buffer
    events = Events(vehicles)
    held = [j.path for b in buffer.get() for j in b.get_joints()]
    other = car_scene(copy.deepcopy(stored))
    operator.open(other)
    assert buffer.get() == [] and buffer.incompatibles == []
    assert [j.path for j in operator.removed] == held
    assert [w.partition(":")[0] for w in load_warnings(log_records)] == [reason]
    assert events.fired == [("buffer_loaded",)]
    assert other.filedata == stored
