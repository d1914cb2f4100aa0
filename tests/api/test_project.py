"""The project component: which project is current, its application to the
matcher, the export component and the settings, and the load pointer."""

import json
import os

import pytest

import core
from api_helpers import put_project, rule, vehicle_rules

Mode = core.Constants.Check.Mode
LOADED = 'Load "{}" project'


def project(env, name, filename, **values):
    rules, tree = vehicle_rules()
    values.setdefault("rules", rules)
    values.setdefault("tree", tree)
    return put_project(env, name, filename, **values)


def loads(log_records):
    return [text for level, text in log_records if level == "info"]


class Writes:
    """Counts the settings writes of an Api from now on."""

    def __init__(self, api):
        self.count = 0
        original = api.settings.write

        def write():
            self.count += 1
            original()

        api.settings.write = write


def pattern_names(api):
    return [scope.rule.name for scope in api.scene.hierarchy.pattern.get()]


def test_start_up_applies_the_workspace_project_once(env, make_api, log_records):
    export = {"directory": "~/cars", "options": {"selected": "fbx", "formats": {}},
              "flags": {"automatic_uv": True, "triangulate": False, "reset_xforms": False, "version_control": True}}
    project(env, "Vehicles", "vehicles.json", export=export)
    env.write_settings(workspace={"project": "vehicles.json"})
    os.utime(env.get_settings_file(), (0, 0))
    api = make_api()
    assert pattern_names(api) == ["vehicle"]
    assert api.export.flags.data == export["flags"]
    assert loads(log_records) == [LOADED.format("Vehicles")]
    assert os.path.getmtime(env.get_settings_file()) > 0  # the first application writes the settings
    assert env.read_settings()["workspace"]["project"] == "vehicles.json"
    current = api.project.get_current()
    assert current is api.project.collection.get("vehicles.json")
    assert loads(log_records) == [LOADED.format("Vehicles")]  # get_current applied nothing more


def test_without_projects_nothing_is_applied(env, make_api, log_records):
    api = make_api()
    assert loads(log_records) == [] and not os.path.exists(env.get_settings_file())
    first, second = api.project.get_current(), api.project.get_current()
    assert first is not second and first.filename == "" and first.name == "" and first.compatible
    assert api.project.get_headers() == []


@pytest.mark.parametrize("workspace", ["", "unknown.json", "deleted.json", "old.json"])
def test_a_workspace_project_that_cannot_serve_gives_way_to_the_first_listed(env, make_api, log_records, workspace):
    project(env, "Zeppelins", "zeppelins.json")
    project(env, "Boats", "boats.json")
    project(env, "Deleted", "deleted.json", deleted=True)
    project(env, "Old", "old.json", version=2)
    env.write_settings(workspace={"project": workspace})
    api = make_api()
    assert [h.name for h in api.project.get_headers()] == ["Boats", "Old", "Zeppelins"]
    assert api.project.get_current().filename == "boats.json"
    assert loads(log_records) == [LOADED.format("Boats")]
    assert env.read_settings()["workspace"]["project"] == "boats.json"
    assert api.project.is_exists("old.json") and not api.project.is_exists("deleted.json")


def test_only_projects_of_another_version(env, make_api, log_records):
    project(env, "Old", "old.json", version=2)
    api = make_api()
    assert api.project.get_current().filename == "" and loads(log_records) == []
    api.project.load("old.json")
    api.project.load("elsewhere.json")  # the first listed, which is skipped
    assert loads(log_records) == []


def test_an_unchanged_project_is_not_applied_twice(env, make_api, log_records):
    project(env, "Vehicles", "vehicles.json")
    env.write_settings(workspace={"project": "vehicles.json"})
    api = make_api()
    writes = Writes(api)
    api.project.load("vehicles.json")
    assert loads(log_records) == [LOADED.format("Vehicles")] and writes.count == 0
    current = api.project.get_current()
    current.mark_edited()
    api.project.load("vehicles.json")
    assert loads(log_records) == [LOADED.format("Vehicles")] * 2 and writes.count == 0


def test_each_switch_to_another_project_writes_the_settings(env, make_api, log_records):
    project(env, "A", "a.json")
    project(env, "B", "b.json")
    api = make_api()
    writes = Writes(api)
    for filename in ("b.json", "a.json", "b.json"):
        api.project.load(filename)
        assert env.read_settings()["workspace"]["project"] == filename
    assert writes.count == 3
    assert loads(log_records) == [LOADED.format(n) for n in "ABAB"]


def test_a_load_of_a_file_name_not_listed_applies_the_first(env, make_api, log_records):
    project(env, "A", "a.json")
    project(env, "B", "b.json")
    env.write_settings(workspace={"project": "b.json"})
    api = make_api()
    api.project.load("missing.json")
    assert api.settings.workspace.project == "a.json"


def test_delete_current_applies_the_next(env, make_api, log_records):
    project(env, "A", "a.json")
    project(env, "B", "b.json")
    env.write_settings(workspace={"project": "a.json"})
    api = make_api()
    api.project.delete_current()
    assert [h.filename for h in api.project.get_headers()] == ["b.json"]
    with open(os.path.join(env.get_projects_directory(), "a.json"), encoding="utf-8") as stream:
        stored = json.load(stream)
    assert stored["deleted"] is True and stored["edit_timestamp"] > 1.0
    assert api.settings.workspace.project == "b.json"
    assert loads(log_records) == [LOADED.format("A"), LOADED.format("B")]


def test_delete_current_with_only_an_old_project_left(env, make_api, log_records):
    project(env, "A", "a.json")
    project(env, "B", "b.json", version=2)
    env.write_settings(workspace={"project": "a.json"})
    api = make_api()
    api.project.delete_current()
    assert api.settings.workspace.project == "a.json"
    assert loads(log_records) == [LOADED.format("A")]


def test_delete_current_without_a_compatible_project_writes_nothing(env, make_api, log_records):
    old = project(env, "Old", "old.json", version=2)
    folder = env.get_projects_directory()
    api = make_api()

    def state():  # the projects folder, and its own folder where file turns are queued
        places = (folder, os.path.dirname(folder))
        return [(sorted(os.listdir(p)), os.stat(p).st_mtime_ns) for p in places], os.stat(old).st_mtime_ns

    before = state()
    api.project.delete_current()
    assert state() == before
    assert [level for level, _ in log_records if level in ("error", "exception")] == []
    assert [h.filename for h in api.project.get_headers()] == ["old.json"] and loads(log_records) == []
    assert api.project.get_current().filename == ""


def test_delete_current_of_a_listed_project_without_name_or_file_name_reports_its_failed_write(env, make_api,
                                                                                               log_records):
    path = project(env, "", "nameless.json")
    with open(path, encoding="utf-8") as stream:
        stored = json.load(stream)
    stored.pop("filename")
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(stored, stream)
    api = make_api()
    assert [(h.name, h.filename) for h in api.project.get_headers()] == [("", "")]
    api.project.delete_current()
    assert [level for level, _ in log_records if level == "exception"] == ["exception"]


def test_get_clone(env, make_api):
    project(env, "Vehicles", "vehicles.json")
    env.write_settings(workspace={"project": "vehicles.json"})
    api = make_api()
    clone = api.project.get_clone()
    current = api.project.get_current()
    assert clone is not current and clone.name == "" and clone.filename == ""
    assert clone.history.data == current.history.data
    assert [h.filename for h in api.project.get_headers()] == ["vehicles.json"]


@pytest.mark.parametrize("mode, active", [(Mode.Project, True), (Mode.Selection, False), (7, False)])
def test_is_active(make_api, mode, active):
    api = make_api()
    api.settings.check.mode = mode
    assert api.project.is_active() is active


def test_a_failed_application_keeps_the_pointer(env, make_api, log_records):
    project(env, "Vehicles", "vehicles.json")
    env.write_settings(workspace={"project": "vehicles.json"})
    api = make_api()
    current = api.project.get_current()
    current.mark_edited()

    def broken(data):
        raise RuntimeError("bad flags")

    api.export.flags.load = broken
    with pytest.raises(RuntimeError):
        api.project.load("vehicles.json")
    del api.export.flags.load
    api.project.load("vehicles.json")  # runs again in full
    assert loads(log_records) == [LOADED.format("Vehicles")] * 2


def test_load_pointer():
    pointer = core.Api._Project._LoadPointer()
    assert (pointer.filename, pointer.timestamp) == (None, None)

    class Project:
        filename = "a.json"
        edit_timestamp = 5

    assert pointer.other(Project) and not pointer.same(Project)
    pointer.set(Project)
    assert pointer.same(Project)
    Project.edit_timestamp = 5.0  # equal by value
    assert pointer.same(Project) and not pointer.edited(Project)
    Project.edit_timestamp = 6
    assert pointer.edited(Project) and not pointer.same(Project)
    Project.filename = "b.json"
    assert pointer.other(Project) and not pointer.same(Project)


def test_the_collection_is_the_environment_target_s(env, make_api):
    put_project(env, "Other target", "other.json", target="blender")
    api = make_api()
    assert api.project.get_headers() == []
    assert api.project.get_empty().filename == ""


def test_rules_without_checks_give_no_verifiable_joint(env, make_api):
    project(env, "Plain", "plain.json", rules=[rule("vehicle", regex="car")], tree=[])
    env.write_settings(workspace={"project": "plain.json"})
    api = make_api()
    assert api.scene.hierarchy.pattern.get() == []
