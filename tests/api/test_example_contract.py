"""The example host against the operator contract: its selection roots are
the top-level objects whose hierarchies hold the selection, and the sample
project finds the sample garage's vehicles through any operator that keeps
to the contract, not only through the example's own."""

import json
import os
import shutil
import sys

import pytest

import core
from api_helpers import FolderEnvironment
from scene_fixture import MemoryOperator, MemoryScene

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
SAMPLE = os.path.join(EXAMPLES, "sample")


@pytest.fixture
def example(monkeypatch):
    monkeypatch.syspath_prepend(EXAMPLES)
    import jsonscene
    import standalone

    return standalone, jsonscene


@pytest.mark.parametrize(
    "selection, roots",
    [
        (["|garage|car", "|garage|truck"], ["|garage"]),
        (["|garage|car|body"], ["|garage"]),
        (["|garage"], ["|garage"]),
        (["|shed|bike", "|garage|car|body", "|shed"], ["|shed", "|garage"]),
        ([], []),
    ],
)
def test_the_example_operator_answers_the_scene_roots_of_the_selection(example, tmp_path, selection, roots):
    standalone, jsonscene = example
    with open(os.path.join(SAMPLE, "garage.json"), encoding="utf-8") as stream:
        description = json.load(stream)
    description["objects"] += [{"path": "|shed", "type": "group"}, {"path": "|shed|bike", "type": "mesh"}]
    description["selection"] = selection
    jsonscene.Scene.opened = jsonscene.Scene(description, str(tmp_path / "garage.ma"))
    assert standalone.JsonSceneOperator(str(tmp_path)).get_selection_roots() == roots


def sample_scene():
    """The sample garage in the in-memory host, with its selection."""
    with open(os.path.join(SAMPLE, "garage.json"), encoding="utf-8") as stream:
        description = json.load(stream)
    host_types = {"group": "group", "mesh": "polyMesh", "locator": "locator"}
    scene = MemoryScene.from_paths({o["path"]: host_types[o["type"]] for o in description["objects"]})
    scene.selection = list(description["selection"])
    return scene


def test_a_host_that_keeps_to_the_contract_scans_the_sample_garage(example, tmp_path, capsys):
    standalone, _ = example
    scene = sample_scene()
    env = FolderEnvironment(tmp_path / "environment", target="standalone", scope="1.0")
    for name in os.listdir(os.path.join(SAMPLE, "projects")):
        shutil.copy(os.path.join(SAMPLE, "projects", name), env.get_projects_directory())
    api = core.Api(MemoryOperator(scene), env, export_options=standalone.fbx_options(), checks=standalone.load_checks())
    assert api.scene.scanner.upload_buffer() == core.Constants.Plugin.Status.Success
    buckets = api.scene.buffer.get()
    assert [b.name for b in buckets] == ["car", "truck"]
    assert [core.Scene._Buffer.get_roots(b.joint) for b in buckets] == [["|garage|car"], ["|garage|truck"]]
    # The example lists the hierarchies from the vehicles down, as its
    # walk-through shows them; the garage is the ghost above each of them.
    standalone.show_buffer(api)
    assert capsys.readouterr().out.splitlines() == [
        "  hierarchy 'car':",
        "      |garage|car  [vehicle]",
        "        |garage|car|body  [part]",
        "        |garage|car|wheel_back  [part]",
        "        |garage|car|wheel_front  [part]",
        "  hierarchy 'truck':",
        "      |garage|truck  [vehicle]",
        "        |garage|truck|Trailer Box  [part]",
        "        |garage|truck|cab  [part]",
    ]


@pytest.mark.parametrize("vehicles", [(1, 1), (1, 99)], ids=["one vehicle a layer", "many a layer"])
def test_two_objects_of_one_vehicle_selected_load_and_export_it_once(example, tmp_path, vehicles):
    standalone, _ = example
    scene = sample_scene()
    env = FolderEnvironment(tmp_path / "environment", target="standalone", scope="1.0")
    for name in os.listdir(os.path.join(SAMPLE, "projects")):
        with open(os.path.join(SAMPLE, "projects", name), encoding="utf-8") as stream:
            project = json.load(stream)
        for record in project["records"].values():
            for rule in record["rules"]:
                if rule["name"] == "vehicle":
                    rule["range"] = list(vehicles)
        with open(os.path.join(env.get_projects_directory(), name), "w", encoding="utf-8") as stream:
            json.dump(project, stream)
    operator = MemoryOperator(scene)
    api = core.Api(operator, env, export_options=standalone.fbx_options(), checks=standalone.load_checks())
    scene.selection = ["|garage|car|body", "|garage|car|wheel_front"]  # the body and a wheel of the car
    assert api.scene.scanner.upload_buffer() == core.Constants.Plugin.Status.Success
    assert api.scene.buffer.get_path_groups() == [["|garage|car"]]
    assert [[c["path"] for c in b["joint"]["children"]] for b in scene.filedata] == [["|garage|car"]]
    # The host hears of each joint once.
    assert sorted(j.path for j in operator.appended) == [
        "|", "|garage|car", "|garage|car|body", "|garage|car|wheel_back", "|garage|car|wheel_front"]
    api.settings.check.mode = core.Constants.Check.Mode.Project
    api.settings.export.mode = core.Constants.Export.Mode.Choose
    operator.directory_answer = str(tmp_path)
    api.export.start()
    assert [(os.path.basename(e["file_path"]), e["roots"]) for e in operator.exports] == [
        ("car.v01.fbx", ["|garage|car"])]
