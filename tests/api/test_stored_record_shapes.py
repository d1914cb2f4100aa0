"""A stored check record that is itself no object (a number, null, a list,
a text) in the settings file's check list or in a project's checklist: that
record alone is read as a record with nothing stored, with a warning naming
the check and the file; every other record loads and is written back as it
was."""

import json
import os

import pytest

import core
from api_helpers import Events, put_project, stored_project, vehicle_rules
from test_stored_parameters import Answer, warnings

NOT_RECORDS = [5, None, [{"enabled": True}], "enabled", True]
NAMED = {"enabled": True, "opened": True, "parameters": [{"as_info": True, "state": {}}]}


@pytest.mark.parametrize("stored", NOT_RECORDS)
def test_a_settings_record_that_is_no_object_is_reset_alone(make_api, env, log_records, stored):
    env.write_settings(
        check={"mode": 1, "list": {"sample.limits": stored, "sample.named": NAMED}},
        workspace={"project": "kept.json"},
    )
    api = make_api()
    assert warnings(log_records) == [
        f"Incompatible Check Parameters Reset - sample.limits ({env.get_settings_file()})"]
    controls = {control.check.class_id: control for control in api.validator.checklist.workspace}
    limits = controls["sample.limits"]
    assert (limits.enabled, limits.opened, [task.limit.value for task in limits.parameters]) == (False, False, [100])
    assert [task.as_info for task in controls["sample.named"].parameters] == [True]
    api.settings.write()
    written = env.read_settings()
    assert written["check"]["list"] == {"sample.named": NAMED}
    assert written["check"]["mode"] == 1 and written["workspace"]["project"] == "kept.json"


def checklist_with(stored):
    rules, tree = vehicle_rules()
    rules[1]["checklist"] = {"sample.limits": stored, "sample.named": NAMED}
    return rules, tree


def current_checklist(api):
    record = api.project.get_current().history.get_record()
    return list(record.rules)[1].check_config


@pytest.mark.parametrize("stored", NOT_RECORDS)
def test_a_project_checklist_entry_that_is_no_object_is_reset_alone(make_api, env, log_records, stored):
    rules, tree = checklist_with(stored)
    path = put_project(env, "A", "a.json", rules=rules, tree=tree)
    env.write_settings(workspace={"project": "a.json"})
    api = make_api()
    assert api.project.get_current().name == "A"
    assert f"Incompatible Check Parameters Reset - sample.limits ({path})" in warnings(log_records)
    assert current_checklist(api).data == {"sample.named": NAMED}


@pytest.mark.parametrize("stored", NOT_RECORDS)
def test_a_merged_checklist_entry_that_is_no_object_is_reset_and_later_starts_work(make_api, env, log_records,
                                                                                  stored):
    rules, tree = vehicle_rules()
    put_project(env, "A", "a.json", rules=rules, tree=tree)
    env.write_settings(workspace={"project": "a.json"})
    api = make_api()
    events = Events(api)
    rules, tree = checklist_with(stored)
    answer = stored_project("A from the server", "a.json", rules=rules, tree=tree, edit_timestamp=9.0)

    api.http.projects_response(Answer([answer]))
    assert "projects_synchronized" in events.names()
    path = os.path.join(env.get_projects_directory(), "a.json")
    assert f"Incompatible Check Parameters Reset - sample.limits ({path})" in warnings(log_records)
    assert api.project.get_current().name == "A from the server"
    assert current_checklist(api).data == {"sample.named": NAMED}

    again = make_api()
    assert again.project.get_current().name == "A from the server"
    assert current_checklist(again).data == {"sample.named": NAMED}
