"""Export through the Api: the folder by the export mode, the tasks by the
check mode, versioned file names inside the export folder, the outcome."""

import os
import pathlib

import pytest

import core
from api_helpers import Events, bucket, ghost, joint

Export = core.Api._Export
CheckMode = core.Constants.Check.Mode
ExportMode = core.Constants.Export.Mode
P = core.Parameters


def fbx():
    switch = P.Switch("embed", enabled=False)
    options = P.Options("fbx", label="FBX", contents=(switch, P.IntRange("scale", value=1)))
    switch.enabled = True  # differs from its default: handed to the exporter
    return options


@pytest.fixture
def folder(tmp_path):
    path = tmp_path / "exports"
    path.mkdir()
    return str(path)


@pytest.fixture
def choose(make_api, operator, folder):
    """An Api whose export goes to the folder the user chooses (`folder`)."""

    def make(**given):
        api = make_api(export_options=[fbx()], **given)
        api.settings.export.mode = ExportMode.Choose
        operator.directory_answer = folder
        return api, Events(api)

    return make


def exported(operator):
    return [(os.path.basename(e["file_path"]), e["roots"]) for e in operator.exports]


def test_a_selection_export(choose, operator, scene, folder, env):
    scene.selection = ["|car|body", "|car|door"]
    api, events = choose()
    api.export.flags.load({"automatic_uv": True, "triangulate": False, "reset_xforms": True})
    api.export.start()
    assert operator.dialogs == [("directory", "~", "Set Directory")]
    assert api.settings.export.directory == folder  # kept for the next dialog, in memory
    assert not os.path.exists(env.get_settings_file())  # the component never writes the settings
    (record,) = operator.exports
    assert record == {"roots": ["|car"], "file_path": os.path.join(folder, "car.fbx"), "type": "fbx",
                      "args": {"embed": True}, "automatic_uv": True, "triangulate": False, "reset_xforms": True}
    assert os.path.exists(os.path.join(folder, "car.fbx"))
    assert events.fired == [("export_success",)]
    assert len(env.statistics()["exported"]) == 1
    assert scene.brackets == [("enter",), ("exit", None)]


def test_versions_follow_the_files_already_exported(choose, operator, scene, folder):
    scene.selection = ["|car|body"]
    api, _ = choose()
    api.export.flags.version_control = True
    for _ in range(3):
        api.export.start()
    assert [name for name, _ in exported(operator)] == ["car.v01.fbx", "car.v02.fbx", "car.v03.fbx"]


@pytest.mark.parametrize(
    "present, name, expected",
    [
        (["car.v03.fbx", "car.v07.FBX"], "car", "car.v08.fbx"),
        (["car.fbx"], "car", "car.v01.fbx"),
        ([], "car", "car.v01.fbx"),
        (["car.v99.fbx"], "car", "car.v100.fbx"),
        (["Box01.fbx"], "Box01", "Box01.v02.fbx"),
        (["carpet.v04.fbx"], "car", "car.v05.fbx"),
        (["car.v06.obj", "car.v09.fbx.bak"], "car", "car.v01.fbx"),
        (["Line(1).v01.fbx"], "Line(1)", "Line(1).v02.fbx"),
        (["car\n.v04.fbx"], "car", "car.v05.fbx"),  # a line feed is a character of the middle part too
        (["car.v\u0663.fbx"], "car", "car.v04.fbx"),  # a decimal digit of another script counts
    ],
)
def test_version_numbers(folder, present, name, expected):
    for entry in present:
        open(os.path.join(folder, entry), "w").close()
    assert Export._create_path(folder, name, "fbx", version_control=True) == os.path.join(folder, expected)
    assert Export._create_path(folder, name, "FBX") == os.path.join(folder, name + ".fbx")


def test_paths_are_normalised(folder):
    messy = folder + "/./sub/../"
    assert Export._create_path(messy, "car", "fbx") == os.path.join(folder, "car.fbx")
    assert Export._create_path(folder, "car", "fbx", True) == Export._create_path(folder, "car", "fbx", version_control=True)


@pytest.mark.parametrize("name", ["", ".", "..", "../car", "sub/car", "sub\\car", "c:car", "/tmp/car"])
def test_a_name_that_leaves_the_folder_is_refused(folder, name):
    with pytest.raises(ValueError, match="Export Name Refused"):
        Export._create_path(folder, name, "fbx")


DEVICES = ["aux", "CON", "nul ", "Com1", "lpt\u00b9", "conout$", "prn.001"]


@pytest.mark.parametrize("name", DEVICES)
def test_a_device_name_is_refused_where_the_platform_takes_it_for_a_device(folder, monkeypatch, name):
    assert Export._create_path(folder, name, "fbx") == os.path.join(folder, name + ".fbx")
    monkeypatch.setattr(os, "name", "nt")
    with pytest.raises(ValueError, match="Export Name Refused"):
        Export._create_path(folder, name, "fbx", version_control=True)


@pytest.mark.parametrize("name", ["auxiliary", "console", "com0", "lpt10", "nul_01", "my.con"])
def test_names_that_only_look_like_devices_are_exported(folder, monkeypatch, name):
    monkeypatch.setattr(os, "name", "nt")
    assert Export._create_path(folder, name, "fbx") == os.path.join(folder, name + ".fbx")


@pytest.mark.parametrize("root", ["|grp|", "|", "|car|..", "|car|."])
def test_a_selection_root_without_a_usable_name_stays_unconfirmed(choose, operator, scene, folder, logged, root):
    scene.add("|grp", "group")
    api, events = choose()
    operator.get_selection_roots = lambda: [root, "|car"]
    api.export.start()
    name = root.replace("|", "/").split("/")[-1]
    assert exported(operator) == [("car.fbx", ["|car"])]
    assert events.fired == [("export_skipped", name)]
    assert logged == [f"ValueError: Export Name Refused - {name!r}"]
    assert sorted(os.listdir(folder)) == ["car.fbx"]


def test_a_replaced_path_maker_cannot_lead_out_of_the_folder(choose, operator, scene, folder, logged, tmp_path):
    scene.selection = ["|car"]
    api, events = choose()
    outside = str(tmp_path / "elsewhere.fbx")
    api.export._create_path = lambda directory, name, type, version_control=False: outside
    api.export.start()
    assert operator.exports == [] and not os.path.exists(outside)
    assert events.fired == [("export_skipped", "car")]
    assert logged == [f"ValueError: Export Path Outside Folder - {outside!r}"]


def test_a_failing_task_is_named_and_the_others_go_on(choose, operator, scene, logged, env):
    for name in ("|bike", "|boat"):
        scene.add(name, "group")
    operator.get_selection_roots = lambda: ["|car", "|bike", "|boat"]
    operator.export_failures = {"|bike"}
    api, events = choose()
    api.export.start()
    assert [name for name, _ in exported(operator)] == ["car.fbx", "boat.fbx"]
    assert events.fired == [("export_skipped", "bike")]
    assert logged == ["RuntimeError: cannot export |bike"]
    assert len(env.statistics()["exported"]) == 1
    operator.export_failures = {"|car", "|bike", "|boat"}
    api.export.start()
    assert events.fired[-1] == ("export_skipped", "car", "bike", "boat")


@pytest.mark.parametrize("versioned", [False, True])
def test_two_tasks_of_one_name_never_share_a_file(choose, operator, scene, logged, env, versioned):
    scene.add("|van", "group")
    scene.add("|van|body", "polyMesh", "|van")
    operator.get_selection_roots = lambda: ["|car|body", "|van|body"]
    api, events = choose()
    api.export.flags.version_control = versioned
    api.export.start()
    if versioned:  # the second finds the first one's file and takes the next number
        assert exported(operator) == [("body.v01.fbx", ["|car|body"]), ("body.v02.fbx", ["|van|body"])]
        assert events.fired == [("export_success",)]
        return
    # The second would overwrite the first one's file: it is refused instead.
    assert exported(operator) == [("body.fbx", ["|car|body"])]
    assert events.fired == [("export_skipped", "body")]
    assert logged == [f"ValueError: Export Path Taken - {operator.exports[0]['file_path']!r}"]
    assert len(env.statistics()["exported"]) == 1


def test_an_export_that_starts_another_run(choose, operator, scene, env):
    for name in ("|bike", "|boat"):
        scene.add(name, "group")
    roots = [["|car", "|bike", "|boat"], ["|bike"]]
    operator.get_selection_roots = lambda: roots.pop(0)
    api, events = choose()
    exporter = operator.export

    def export(*arguments, **switches):
        exporter(*arguments, **switches)
        if roots:
            api.export.start()  # the host's exporter starts a run of its own

    operator.export = export
    api.export.start()
    # Each run exported and reported what it planned.
    assert [name for name, _ in exported(operator)] == ["car.fbx", "bike.fbx", "bike.fbx", "boat.fbx"]
    assert events.fired == [("export_success",), ("export_success",)]
    assert len(env.statistics()["exported"]) == 2


def test_without_export_options_every_task_fails_and_is_recorded(make_api, operator, scene, folder, logged, env):
    scene.selection = ["|car"]
    api = make_api()
    events = Events(api)
    operator.directory_answer = folder
    api.export.start()
    assert api.export.options.selected is None
    assert events.fired == [("export_skipped", "car")]
    assert logged == ["AttributeError: 'NoneType' object has no attribute 'attr'"]
    assert len(env.statistics()["exported"]) == 1


@pytest.mark.parametrize("answer", [None, ""])
def test_no_folder_chosen(choose, operator, scene, answer, env):
    scene.selection = ["|car"]
    api, events = choose()
    operator.directory_answer = answer
    api.export.start()
    assert events.fired == [("lost_export_directory",)]
    assert api.settings.export.directory == "~"
    assert operator.exports == [] and env.statistics() == {}


def test_a_chosen_folder_that_does_not_exist_is_kept_and_reported(choose, operator, scene, tmp_path):
    scene.selection = ["|car"]
    api, events = choose()
    missing = str(tmp_path / "missing")
    operator.directory_answer = missing
    api.export.start()
    assert api.settings.export.directory == missing
    assert events.fired == [("lost_export_directory",)]


@pytest.mark.parametrize("kind", ["path object", "bytes", "number"])
def test_a_chosen_folder_is_kept_as_text(choose, operator, scene, folder, env, kind):
    scene.selection = ["|car"]
    api, events = choose()
    operator.directory_answer = {"path object": pathlib.Path(folder), "bytes": folder.encode(), "number": 1}[kind]
    if kind != "path object":
        with pytest.raises(TypeError):
            api.export.start()
        assert api.settings.export.directory == "~" and operator.exports == []
        return
    api.export.start()
    assert exported(operator) == [("car.fbx", ["|car"])]
    assert type(api.settings.export.directory) is str and api.settings.export.directory == folder
    api.settings.write()  # the settings file can still be written, with the folder in it
    assert env.read_settings()["export"]["directory"] == folder


def test_local_mode_exports_beside_the_scene_file(choose, operator, scene):
    scene.selection = ["|car"]
    api, events = choose()
    api.settings.export.mode = ExportMode.Local
    api.export.start()
    assert exported(operator) == [("car.fbx", ["|car"])]
    assert os.path.dirname(operator.exports[0]["file_path"]) == os.path.dirname(scene.file_path)
    assert operator.dialogs == []
    scene.file_path = "untitled.ma"
    api.export.start()
    assert events.fired[-1] == ("lost_export_directory",)


def test_project_mode_exports_into_the_project_record_s_folder(choose, operator, scene, env):
    scene.selection = ["|car"]
    api, events = choose()
    api.settings.export.mode = ExportMode.Project
    api.export.start()  # no project: an empty record, whose folder is "~"
    assert exported(operator) == [("car.fbx", ["|car"])]
    assert os.path.dirname(operator.exports[0]["file_path"]) == env.home
    assert events.fired == [("export_success",)]


def test_a_mode_of_neither_kind_ends_after_the_folder_choice(choose, operator, scene, env):
    scene.selection = ["|car"]
    api, events = choose()
    api.settings.check.mode = 5
    api.export.start()
    assert operator.dialogs and events.fired == [] and operator.exports == [] and env.statistics() == {}


def test_nothing_selected(choose, operator, scene, env):
    api, events = choose()
    api.export.start()
    assert events.fired == [("empty_export_selection",)]
    assert scene.brackets == [] and env.statistics() == {}


def test_checked_hierarchies_in_project_mode(env, operator, scene, folder, check_module):
    scene.add("|truck", "group")
    scene.add("|truck|cab", "polyMesh", "|truck")
    scene.filedata = [
        bucket("car", joint("|car", joint("|car|body"))),
        bucket("parked", joint("|truck"), checked=False),
        bucket("gone", joint("|bike")),  # its root no longer exists
        bucket("fleet", ghost(joint("|car"), joint("|truck"))),
        bucket("empty", ghost()),  # a ghost without children: a task without roots
    ]
    api = core.Api(operator, env, export_options=[fbx()], checks=check_module)
    events = Events(api)
    api.settings.check.mode = CheckMode.Project
    operator.directory_answer = folder
    calls = []
    exists = operator.object_exists
    operator.object_exists = lambda path: calls.append(path) or exists(path)
    api.export.start()
    assert exported(operator) == [("car.fbx", ["|car"]), ("fleet.fbx", ["|car", "|truck"])]
    assert calls == ["|car", "|bike", "|car", "|truck"]
    assert events.fired == [("export_skipped", "empty")]


def test_project_mode_with_only_missing_roots_plans_nothing(env, operator, scene, folder, check_module):
    scene.filedata = [bucket("gone", ghost(joint("|car"), joint("|bike")))]  # every root is asked
    api = core.Api(operator, env, export_options=[fbx()], checks=check_module)
    events = Events(api)
    api.settings.check.mode = CheckMode.Project
    operator.directory_answer = folder
    api.export.start()
    assert events.fired == [("empty_export_selection",)]


def test_options_and_flags_are_the_component_s_own(make_api):
    first, second = fbx(), P.Options("obj", label="OBJ")
    api = make_api(export_options=[first, "not options", second])
    assert api.export.options.selected is first
    assert list(api.export.options) == [first, second]
    assert api.export.flags.data == {"automatic_uv": False, "triangulate": False, "reset_xforms": False,
                                     "version_control": False}
    assert make_api(export_options=[]).export.options.selected is None


class OddFormat(str):
    """A format text whose case conversions give no text."""

    def lower(self):
        return 5

    upper = lower


def test_a_format_whose_case_is_no_text_is_refused(folder):
    for versioned in (False, True):
        with pytest.raises(TypeError, match="lower case"):
            Export._create_path(folder, "car", OddFormat("fbx"), versioned)
    with pytest.raises(TypeError, match="export name"):
        Export._create_path(folder, 7, "fbx")
