"""Validation through the Api: planning by the check mode, the runs inside
the operator's selection context, grades, fixes and the statistics."""

import gc
import sys

import pytest

import core
from api_helpers import enable_all, node, put_project, rule, vehicle_rules
from litter import Litter
from scene_fixture import RecordingOperator

Mode = core.Constants.Check.Mode
OBJECTS = ["|car|body", "|car|bad_wheel", "|car|door"]


def sample(check_module):
    return sys.modules[check_module.sample]


def enable(api, *ids):
    for control in api.validator.checklist.workspace:
        control.enabled = control.check.class_id in ids


def grades(api):
    return [(task.name, [(result.name, result.status) for result in task.results]) for task in api.validator.queue]


def test_a_selection_run(make_api, operator, scene, env, check_module):
    scene.selection = list(OBJECTS)
    api = make_api()
    enable_all(api.validator.checklist.workspace)
    api.validator.start()
    object_checks = lambda path: [("Broken", "error"), ("Limits", "pass"),  # noqa: E731
                                  ("Object Names", "fail" if "bad" in path else "pass")]
    assert grades(api) == [("The Entire Scene", [("Whole Scene", "pass")])] + [
        (path, object_checks(path)) for path in OBJECTS]
    tasks = list(api.validator.queue)
    assert tasks[0].path == scene.file_path and tasks[0].icon is None
    assert [task.status for task in tasks] == ["pass", "error", "error", "error"]
    assert sample(check_module).WholeScene.SEEN == [scene.file_path]
    # Every task ran inside one selection context, and the selection survived.
    assert scene.brackets == [("enter",), ("exit", None)]
    assert scene.selection == OBJECTS
    # One "checks" record a run, one "validate" record, in the file.
    stored = env.statistics()
    assert len(stored["checks"]) == 10
    (record,) = stored["validate"]
    assert record["project"] is None and record["speed"] >= 0 and isinstance(record["timestamp"], float)


def test_the_queue_is_one_object_emptied_by_every_run(make_api, scene, env):
    scene.selection = ["|car|body"]
    api = make_api()
    queue = api.validator.queue
    enable(api, "sample.named")
    api.validator.start()
    assert len(queue) == 1
    scene.selection = []
    api.validator.start()  # nothing to plan: the last run's tasks are gone all the same
    assert api.validator.queue is queue and len(queue) == 0
    assert len(env.statistics()["validate"]) == 1


@pytest.mark.parametrize(
    "enabled, selection, planned, asked",
    [
        ((), OBJECTS, [], []),
        (("sample.scene",), [], ["The Entire Scene"], ["get_current_file"]),
        (("sample.scene",), OBJECTS, ["The Entire Scene"], ["get_current_file"]),  # no object checks: selection unasked
        (("sample.named",), [], [], ["get_selection"]),
        (("sample.named",), ["|car|door", "|car"], ["|car|door", "|car"], ["get_selection"]),  # every object, not roots
    ],
)
def test_selection_planning(env, scene, check_module, enabled, selection, planned, asked):
    scene.selection = list(selection)
    operator = RecordingOperator(scene)
    api = core.Api(operator, env, checks=check_module)
    enable(api, *enabled)
    del operator.calls[:]
    api.validator.start()
    assert [task.name for task in api.validator.queue] == planned
    assert [c[0] for c in operator.calls if c[0] in ("get_current_file", "get_selection")] == asked
    assert len(env.statistics().get("validate", [])) == (1 if planned else 0)


def test_object_tasks_share_one_list_of_controls(make_api, scene):
    scene.selection = ["|car|body", "|car|door"]
    api = make_api()
    enable(api, "sample.named")
    api.validator.start()
    first, second = api.validator.queue
    assert first.check_controls is second.check_controls


def test_a_run_per_parameter_task(make_api, scene):
    scene.selection = ["|car|body"]
    api = make_api()
    enable(api, "sample.limits")
    (control,) = api.validator.checklist.workspace.get()
    control.parameters.append_task()
    tasks = list(control.parameters)
    tasks[0].limit.value = 5
    tasks[1].as_info = True
    tasks[1].limit.value = 1
    api.validator.start()
    assert grades(api) == [("|car|body", [("Limits (Task 01)", "fail"), ("Limits (Task 02)", "info")])]


@pytest.mark.parametrize("mode", [7, None, "project"])
def test_a_mode_of_neither_kind_plans_nothing(make_api, scene, env, mode):
    scene.selection = list(OBJECTS)
    api = make_api()
    enable_all(api.validator.checklist.workspace)
    api.settings.check.mode = mode
    api.validator.start()
    assert len(api.validator.queue) == 0
    assert env.statistics() == {}


def test_fixing_a_result_runs_the_check_again(make_api, scene, check_module):
    scene.selection = ["|car|bad_wheel"]
    api = make_api()
    enable(api, "sample.named")
    api.validator.start()
    (result,) = next(iter(api.validator.queue)).results
    assert result.status == "fail" and result.could_be_fixed
    result.fix_result()
    assert sample(check_module).Named.FIXED == ["|car|bad_wheel"]
    assert result.status == "fail"  # the object still has its name


class Breaking:
    """A control whose parameter block cannot be read: an error inside the
    selection context, outside any check."""

    check = None

    @property
    def parameters(self):
        raise LookupError("no block")


class Swallowing:
    def __enter__(self):
        return self

    def __exit__(self, *error):
        Swallowing.seen = error[0]
        return True


@pytest.mark.parametrize("swallowed", [False, True])
def test_an_error_inside_the_context_is_the_context_s_to_handle(make_api, scene, env, operator, swallowed):
    scene.selection = ["|car|body"]
    api = make_api()
    enable(api, "sample.named")
    api.validator._plan_checks = lambda mode: api.validator._queue.add(
        core.Check._Queue.Task("|car|body", [Breaking()]))
    if swallowed:
        operator.selection_manager = Swallowing
        api.validator.start()
        assert Swallowing.seen is LookupError
        assert len(env.statistics()["validate"]) == 1
    else:
        with pytest.raises(LookupError):
            api.validator.start()
        assert scene.brackets[-1] == ("exit", LookupError)
        assert env.statistics() == {}


def test_the_collector_is_paused_for_the_run_and_resumed_as_it_was(make_api, scene, check_module):
    scene.selection = ["|car|body"]
    api = make_api()
    enable(api, "sample.named", "sample.scene")
    states = []
    sample(check_module).Named.check = lambda self, path, parameters: states.append(gc.isenabled())
    assert gc.isenabled()
    api.validator.start()
    assert states == [False] and gc.isenabled()
    gc.disable()
    try:
        api.validator.start()
        assert not gc.isenabled()  # the host's own choice stays
    finally:
        gc.enable()


def test_a_check_that_interrupts_resumes_the_collector(make_api, scene, check_module):
    scene.selection = ["|car|body"]
    api = make_api()
    enable(api, "sample.named")

    def interrupt(self, path, parameters):
        raise KeyboardInterrupt

    sample(check_module).Named.check = interrupt
    with pytest.raises(KeyboardInterrupt):
        api.validator.start()
    assert gc.isenabled()


def test_a_check_that_starts_another_run_leaves_each_run_its_own_tasks(make_api, scene, check_module, env):
    scene.selection = ["|car|body", "|car|door"]
    api = make_api()
    enable(api, "sample.named", "sample.limits")
    again = [api.validator.start]

    def named(self, path, parameters):
        if again:
            again.pop()()  # during the first task of the first run

    sample(check_module).Named.check = named
    api.validator.start()
    # The queue holds the second run's tasks, each with its two results;
    # the first run went on with its own tasks, not with these.
    assert grades(api) == [(path, [("Limits", "pass"), ("Object Names", "pass")]) for path in scene.selection]
    stored = env.statistics()
    assert len(stored["validate"]) == 2 and len(stored["checks"]) == 8


@pytest.mark.parametrize("host_collects", [True, False])
def test_garbage_that_checks_leave_is_collected_during_a_long_run(make_api, scene, check_module, host_collects):
    scene.selection = [f"|car|part{n}" for n in range(4000)]
    api = make_api()
    enable(api, "sample.named")
    peak = []

    def littering(self, path, parameters):
        Litter()
        peak.append(Litter.alive)

    sample(check_module).Named.check = littering
    gc.collect()
    if not host_collects:
        gc.disable()
    try:
        api.validator.start()
        assert gc.isenabled() is host_collects
    finally:
        gc.enable()
        gc.collect()
    assert len(peak) == 4000
    if host_collects:
        assert max(peak) < 1000  # freed as the run goes, not only at its end
    else:
        assert max(peak) == 4000  # the host's collector is off: nothing behind its back


def test_checklists(make_api, env):
    api = make_api()
    lists = api.validator.checklist
    assert type(lists) is core.Api._Validator._CheckList
    assert lists.workspace.config is api.settings.check.config
    assert lists.editor.config is not api.settings.check.config
    ids = [c.check.class_id for c in lists.workspace]
    assert ids == [c.check.class_id for c in lists.editor]
    assert set(ids) == {"sample.scene", "sample.named", "sample.limits", "sample.broken"}


# ---------------------------------------------------------------------------
# Project mode: the checked hierarchies of the buffer under the project's rules.


@pytest.fixture
def vehicles(env, scene, operator, make_api):
    """An Api whose project's pattern took |car and |truck into the buffer."""
    scene.add("|truck", "group")
    scene.add("|truck|cab", "polyMesh", "|truck")
    rules, tree = vehicle_rules()
    put_project(env, "Vehicles", "vehicles.json", rules=rules, tree=tree)
    env.write_settings(workspace={"project": "vehicles.json"}, check={"mode": Mode.Project})
    api = make_api()
    scene.selection = ["|car", "|truck"]
    assert api.scene.scanner.upload_buffer()
    scene.selection = []
    return api


def test_a_project_run(vehicles, scene, env):
    api = vehicles
    api.validator.start()
    assert grades(api) == [
        ("The Entire Scene", [("Whole Scene", "pass")]),  # the vehicles' scene check, once
        ("|car|bad_wheel", [("Limits", "pass"), ("Object Names", "fail")]),
        ("|car|body", [("Limits", "pass"), ("Object Names", "pass")]),
        ("|car|door", [("Limits", "pass"), ("Object Names", "pass")]),
        ("|truck|cab", [("Limits", "pass"), ("Object Names", "pass")]),
    ]  # the vehicles themselves carry only scene checks: no task of their own
    assert [task.icon for task in api.validator.queue] == [None, "Part", "Part", "Part", "Part"]
    (record,) = env.statistics()["validate"]
    assert record["project"] == "vehicles.json"


def test_unchecked_and_vanished_hierarchies_are_left_out(vehicles, scene):
    api = vehicles
    car, truck = api.scene.buffer.get()
    truck.checked = False
    scene.remove("|car|body")
    api.validator.start()
    assert [task.name for task in api.validator.queue] == ["The Entire Scene", "|car|bad_wheel", "|car|door"]
    car.checked = False
    api.validator.start()
    assert list(api.validator.queue) == []


def test_the_first_scene_control_of_a_class_is_kept(vehicles):
    api = vehicles
    pattern = api.scene.hierarchy.pattern
    car = api.scene.buffer.get()[0]
    checklist = pattern.get_checklist(car.joint.stamp)
    (control,) = checklist.get(scene_oriented=True)
    control.parameters.append_task()  # this rule's own control: two runs
    api.validator.start()
    first = next(iter(api.validator.queue))
    assert first.check_controls == [control]
    assert [r.name for r in first.results] == ["Whole Scene (Task 01)", "Whole Scene (Task 02)"]


def test_ghost_joints_are_not_validated(env, scene, make_api):
    stage = rule("ghost", regex="", types=["sceneRoot"])
    vehicle = rule("vehicle", regex="car", types=["transform"], checks=["sample.named"])
    part = rule("part", types=["mesh"], range=(0, 99))
    put_project(env, "Stage", "stage.json", rules=[stage, vehicle, part], tree=[node(stage, node(vehicle, node(part)))])
    env.write_settings(workspace={"project": "stage.json"}, check={"mode": Mode.Project})
    api = make_api()
    scene.selection = ["|car"]
    assert api.scene.scanner.upload_buffer()
    (bucket,) = api.scene.buffer.get()
    assert bucket.joint.is_ghost()
    api.validator.start()
    assert grades(api) == [("|car", [("Object Names", "pass")])]
