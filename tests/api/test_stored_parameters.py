"""Stored check parameters of a shape no parameter block can load: the
record is reset to its defaults with a warning naming the check and the
file, and neither start-up nor a server merge fails on it."""

import json
import os

import pytest

import core
from api_helpers import Events, put_project, stored_project, vehicle_rules

UNLOADABLE = [5, "limit", [1], [{"as_info": False}, "x"], {"limit": {"value": 3}}]


class Answer:
    """A server answer as the host's transport hands it over."""

    status = 200

    def __init__(self, listed):
        self.body = json.dumps(listed).encode("utf-8")

    def getheader(self, name, default=None):
        return "application/json" if name.lower() == "content-type" else default

    def read(self):
        return self.body


def warnings(records):
    return [text for level, text in records if level == "warning"]


@pytest.mark.parametrize("parameters", UNLOADABLE)
def test_a_settings_record_of_that_shape_is_reset_and_the_tool_starts(make_api, env, log_records, parameters):
    kept = [{"as_info": True, "state": {}}]
    env.write_settings(
        check={"list": {
            "sample.limits": {"enabled": True, "opened": True, "parameters": parameters},
            "sample.named": {"enabled": True, "opened": False, "parameters": kept},
        }},
        export={"mode": 1, "directory": "~/out"},
    )
    api = make_api()
    assert warnings(log_records) == [
        f"Incompatible Check Parameters Reset - sample.limits ({env.get_settings_file()})"]
    controls = {control.check.class_id: control for control in api.validator.checklist.workspace}
    limits = controls["sample.limits"]
    assert (limits.enabled, limits.opened, [task.limit.value for task in limits.parameters]) == (True, True, [100])
    assert [task.as_info for task in controls["sample.named"].parameters] == [True]
    api.settings.write()
    written = env.read_settings()
    assert written["check"]["list"] == {
        "sample.limits": {"enabled": True, "opened": True, "parameters": []},
        "sample.named": {"enabled": True, "opened": False, "parameters": kept},
    }
    assert written["export"] == {"mode": 1, "directory": "~/out"}


@pytest.mark.parametrize("parameters", UNLOADABLE)
def test_a_merged_project_checklist_of_that_shape_is_reset_and_later_starts_work(make_api, env, log_records,
                                                                                 parameters):
    rules, tree = vehicle_rules()
    put_project(env, "A", "a.json", rules=rules, tree=tree)
    env.write_settings(workspace={"project": "a.json"})
    api = make_api()
    events = Events(api)
    rules[1]["checklist"]["sample.limits"]["parameters"] = parameters
    answer = stored_project("A from the server", "a.json", rules=rules, tree=tree, edit_timestamp=9.0)

    api.http.projects_response(Answer([answer]))
    assert "projects_synchronized" in events.names()
    path = os.path.join(env.get_projects_directory(), "a.json")
    assert f"Incompatible Check Parameters Reset - sample.limits ({path})" in warnings(log_records)
    assert api.project.get_current().name == "A from the server"

    # The next start reads the merged file.
    again = make_api()
    assert again.project.get_current().name == "A from the server"
