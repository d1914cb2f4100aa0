"""A host's day with the checks: checklists from a check folder, presets,
a validation queue over the selection, fixes and new runs."""

import core
from scene_fixture import MemoryOperator, MemoryScene

Config = core._Settings.Check.Config
Presets = core._Settings.Check.Presets
Queue = core.Check._Queue

CHECKS = """
import core
P = core.Parameters


class Studio(core.Check.Base):
    pass


class SceneUnits(Studio):
    class_id = "scene.units"
    long_name = "Scene Units"
    short_name = "Units"
    category = "Scene"
    scene_oriented = True

    def check(self, path, parameters):
        if not path.endswith(".ma"):
            raise core.Error.ValidationError()


class NameLength(Studio):
    class_id = "object.length"
    long_name = "Name Length"
    short_name = "Length"
    category = "Object"
    could_be_fixed = False

    @staticmethod
    def parameters():
        return P.Block(P.IntRange("limit", value=8))

    def check(self, path, parameters):
        name = path.rpartition("|")[2]
        if len(name) > parameters.limit.value:
            self.result.append(path)
            self.could_be_fixed = True
            raise core.Error.ValidationError()

    def fix_result(self, path, parameters):
        scene = core_scene()
        scene.renamed.append(path)
        raise_if_locked(path)


class Broken(Studio):
    class_id = "object.broken"
    long_name = "Broken"
    short_name = "Broken"
    category = "object"

    def check(self, path, parameters):
        raise ZeroDivisionError("division by zero")


def core_scene():
    import scene_fixture
    return scene_fixture.MemoryScene.opened


def raise_if_locked(path):
    if path.endswith("Locked"):
        raise PermissionError(path)
"""


def plan(queue, checklist, operator):
    """What the validator plans in selection mode."""
    queue.clear()
    scene_checks = checklist.get(scene_oriented=True)
    if scene_checks:
        queue.add(Queue.Task(operator.get_current_file(), scene_checks, "The Entire Scene"))
    for path in operator.get_selection():
        queue.add(Queue.Task(path, checklist.get()))


def run(queue, statistics, operator):
    """What the validator runs inside the selection manager."""
    with operator.selection_manager():
        for task in queue:
            for control in task.check_controls:
                single = len(control.parameters) < 2
                for parameter_task in control.parameters:
                    task.results.add(
                        Queue.Task.Result(task.path, control.check, parameter_task, statistics, operator, single))


def table(queue):
    return [(task.name, task.status, [(r.name, r.status) for r in task.results]) for task in queue]


def test_checks_from_a_folder_validated_fixed_and_checked_again(checks, stats, logged):
    checks.module("studio_checks", CHECKS)
    registry = core.Check._Classes(checks.directories())
    presets = Presets([])
    config = Config({"object.length": {"enabled": True, "parameters": [
        {"as_info": False, "state": {"limit": {"value": 8}}},
        {"as_info": True, "state": {"limit": {"value": 4}}},
    ]}})
    workspace = core.Check._List(registry, presets, config)
    editor = core.Check._List(registry, presets)
    assert [(c.name, [k.name for k in c]) for c in workspace.categories] == [
        ("scene", ["Units"]), ("object", ["Broken", "Length"])]

    # The user turns the scene check on and keeps this as a preset.
    units, broken, length = workspace
    units.enabled = True
    workspace.save()
    workspace.preset.create("Daily")
    assert editor.preset.names == ["Daily"]

    scene = MemoryScene.from_paths(
        {"|set": "group", "|set|chair": "polyMesh", "|set|tableLocked": "polyMesh", "|set|lamp_shade": "polyMesh"},
        file_path="/shots/s010.ma")
    scene.selection = ["|set|chair", "|set|tableLocked", "|set|lamp_shade"]
    operator = MemoryOperator(scene)
    statistics = stats
    queue = Queue()
    plan(queue, workspace, operator)
    run(queue, statistics, operator)
    assert table(queue) == [
        ("The Entire Scene", "pass", [("Scene Units", "pass")]),
        ("|set|chair", "info", [("Name Length (Task 01)", "pass"), ("Name Length (Task 02)", "info")]),
        ("|set|tableLocked", "fail", [("Name Length (Task 01)", "fail"), ("Name Length (Task 02)", "info")]),
        ("|set|lamp_shade", "fail", [("Name Length (Task 01)", "fail"), ("Name Length (Task 02)", "info")]),
    ]
    assert queue.fix_exists()

    # Fixing renames nothing here, so the new runs grade the same; the
    # locked object's fix fails, is logged, and its check runs again.
    scene.renamed = []
    queue.fix_all()
    assert scene.renamed == ["|set|chair", "|set|tableLocked", "|set|tableLocked", "|set|lamp_shade", "|set|lamp_shade"]
    assert logged == ["PermissionError: |set|tableLocked"] * 2
    assert len(statistics.create_http_request("host").contents["checks"]) == 7 + 5

    # A preset with the broken check applied from the editor list reaches
    # the workspace once applied there.
    broken_config = Config({"object.broken": {"enabled": True}})
    editor.load(broken_config)
    editor.preset.create("Broken only")
    assert workspace.preset.names == ["Broken only", "Daily"]
    workspace.preset.apply(next(p for p in presets if p.name == "Broken only"))
    assert config.data == {"object.broken": {"enabled": True, "opened": False, "parameters": []}}
    workspace.preset.sync_applied()
    assert {p.name: p.applied for p in presets} == {"Broken only": True, "Daily": False}

    plan(queue, workspace, operator)
    run(queue, statistics, operator)
    assert table(queue) == [(path, "error", [("Broken", "error")]) for path in scene.selection]
    assert not queue.fix_exists()
