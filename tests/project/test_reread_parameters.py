"""A project file read again after another process rewrote it: stored check
parameters that no block can load are reset with a warning that names that
file, as when the file was first read."""

import os

import pytest

from project_helpers import Collection, Settings, TARGET, put_project


@pytest.fixture
def collection(api):
    return Collection(api, TARGET)


def records(parameters):
    rule = {"name": "part", "checklist": {"check.one": {"enabled": True, "parameters": parameters}}}
    return {"1": {"export": {}, "rules": [rule], "pattern": [], "author": "", "comment": ""}}


@pytest.mark.parametrize("read", [
    lambda collection, project: project.reload(),
    lambda collection, project: collection.get("p.json"),
], ids=["reload", "get"])
def test_a_project_read_again_names_its_file_in_the_reset_warning(collection, folder, log_records, read):
    path = put_project(folder, "p.json", name="P", records=records([]), selected_record=1)
    project = Settings.init(collection, path)
    collection._table[path] = project
    put_project(folder, "p.json", name="P read again", records=records(5), selected_record=1)
    read(collection, project)
    assert project.name == "P read again"
    warnings = [text for level, text in log_records if level == "warning"]
    assert warnings and set(warnings) == {f"Incompatible Check Parameters Reset - check.one ({path})"}
    (rule,) = project.history.get_record().rules
    assert rule.check_config.data == {"check.one": {"enabled": True, "opened": False, "parameters": []}}
