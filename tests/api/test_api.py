"""The Api facade: start-up order, members, properties and shutdown."""

import importlib
import os
import sys

import pytest

import core
from scene_fixture import MemoryOperator, RecordingOperator


def test_members_are_built_in_order_over_one_environment(make_api, env):
    api = make_api()
    members = [name for name in vars(api)]
    assert members == ["_op", "callbacks", "env", "settings", "statistics", "validator", "export", "project",
                       "scene", "http"]
    assert api.env is env
    assert isinstance(api.callbacks, core._CallBacks)
    assert isinstance(api.settings, core._Settings) and isinstance(api.statistics, core._Statistics)
    assert type(api.validator) is core.Api._Validator and type(api.export) is core.Api._Export
    assert type(api.project) is core.Api._Project and type(api.scene) is core.Api._Scene
    assert type(api.http) is core.Api._Http
    # The components reach the Api itself, and share one matcher and buffer.
    for component in (api.validator, api.export, api.project, api.scene, api.http):
        assert component._api is api
    assert api.validator._hierarchy is api.project._hierarchy is api.scene.hierarchy
    assert api.validator._buffer is api.export._buffer is api.scene.buffer
    assert api.scene.scanner is not None


def test_the_operator_sees_the_start_up_in_order(env, scene, check_module):
    operator = RecordingOperator(scene)
    api = core.Api(operator, env, checks=check_module)
    names = [call[0] for call in operator.calls]
    assert names.index("query_filedata") < names.index("register_scene_opened_callback")
    (registered,) = operator.scene_opened
    assert registered == api.scene._load_buffer  # the bound reload itself


def test_buffer_loaded_fires_once_inside_the_construction(make_api, operator, scene):
    api = make_api()
    fired = []
    api.callbacks.buffer_loaded.register(lambda: fired.append(len(api.scene.buffer.get())))
    operator.open(scene)
    operator.open(scene)
    assert fired == [0, 0]


class Refused:
    """Anything that is not an environment."""


@pytest.mark.parametrize("given", [None, Refused(), "folder"])
def test_an_environment_that_fails_the_test_is_replaced_by_the_local_one(given, operator, check_module, tmp_path,
                                                                          monkeypatch):
    from api_helpers import FolderEnvironment

    class Local(FolderEnvironment):  # stands for the local layout, in the test's folder
        def __init__(self):
            super().__init__(tmp_path / "local", target="standalone", scope="")

    monkeypatch.setattr(core, "_LocalEnv", Local)
    api = core.Api(operator, given, checks=check_module)
    assert type(api.env) is Local
    assert api.settings._path == os.path.join(str(tmp_path / "local"), "settings.json")


def test_the_host_check_module_joins_the_check_directories_unwritten(make_api, check_module, env):
    api = make_api()
    (default,) = [d for d in api.settings.check.directories if d.name == "Default"]
    assert default == check_module.folder and default.enabled and default.locked
    assert [c.check.class_id for c in api.validator.checklist.workspace]  # loaded from it
    api.settings.write()
    assert "Default" not in str(env.read_settings()["check"]["directories"])


@pytest.mark.parametrize("checks", [None, "checks", 7])
def test_checks_that_are_no_module_add_no_directory(make_api, checks):
    api = make_api(checks=checks)
    assert [d for d in api.settings.check.directories if d.name == "Default"] == []
    assert list(api.validator.checklist.workspace) == []


@pytest.mark.parametrize("kind", ["namespace package", "built-in module"])
def test_checks_from_a_module_without_a_file_give_an_api_without_the_default(make_api, tmp_path, monkeypatch,
                                                                           log_records, kind):
    if kind == "namespace package":
        (tmp_path / "spread_checks").mkdir()  # a folder without __init__.py
        monkeypatch.syspath_prepend(str(tmp_path))
        monkeypatch.delitem(sys.modules, "spread_checks", raising=False)
        checks = importlib.import_module("spread_checks")
    else:
        checks = sys
    api = make_api(checks=checks)
    assert [d for d in api.settings.check.directories if d.name == "Default"] == []
    assert list(api.validator.checklist.workspace) == []
    assert ("warning", "Check Module Without File Skipped - " + checks.__name__) in log_records


def test_a_folder_the_user_lists_already_is_not_listed_twice(env, make_api, check_module):
    env.write_settings(check={"directories": [{"name": "Mine", "path": check_module.folder, "enabled": True}]})
    api = make_api()
    assert [d.name for d in api.settings.check.directories] == ["Mine"]


def test_properties(make_api, operator):
    api = make_api()
    assert api.version == (0, 8, 20) and api.version is core.version
    assert api.constants is core.Constants
    assert api.logger is core.Logger
    first, second = api.masks, api.masks
    assert isinstance(first, core.Mask) and first is not second
    for name in ("version", "constants", "masks", "logger"):
        with pytest.raises(AttributeError):
            setattr(api, name, None)


def test_masks_follow_the_operator_s_mapping_at_each_read(make_api, operator, monkeypatch):
    api = make_api()
    seen = []
    mapping = property(lambda self: seen.append(1) or core.TypeMapping(self.TYPE_MAPPING))
    monkeypatch.setattr(type(operator), "type_mapping", mapping)
    api.masks
    api.masks
    assert seen == [1, 1]


def test_shutdown_drops_the_host_s_callables(make_api, operator):
    api = make_api()
    api.callbacks.export_success.register(print)
    api.shutdown()
    assert operator.scene_opened == []
    assert all(getattr(api.callbacks, name)._array == [] for name in core._CallBacks.__slots__)
    api.shutdown()  # a second one repeats both steps
    # The components stay usable.
    api.validator.start()


def test_shutdown_with_an_operator_that_cannot_drop_its_callbacks(make_api, operator, monkeypatch):
    api = make_api()
    api.callbacks.export_success.register(print)
    monkeypatch.setattr(type(operator), "delete_callbacks", core.Scene.Operator.delete_callbacks)
    with pytest.raises(NotImplementedError):
        api.shutdown()
    assert api.callbacks.export_success._array == [print]


class FailingScene(MemoryOperator):
    def query_filedata(self):
        raise OSError("scene file unreadable")


def test_a_failing_step_reaches_the_host_and_no_api_results(env, scene, check_module):
    with pytest.raises(OSError, match="scene file unreadable"):
        core.Api(FailingScene(scene), env, checks=check_module)


def test_arguments_by_keyword(env, operator, check_module):
    api = core.Api(environment=env, operator=operator, checks=check_module, export_options=None)
    assert api._op is operator
    assert core.Api.__init__.__defaults__ == (None, None)
