"""_Settings.Check.Config: stored parameters that no parameter block could
load are reset to none, with a warning; loadable ones are kept as read."""

import pytest

import core

Config = core._Settings.Check.Config


@pytest.mark.parametrize("parameters", [5, "limit", [1], [{}, None], {"limit": {"value": 3}}, True])
def test_unloadable_parameters_are_reset_with_a_warning(log_records, parameters):
    config = Config({"a": {"enabled": True, "opened": True, "parameters": parameters}, "b": {"enabled": True}})
    assert config.data == {"a": {"enabled": True, "opened": True, "parameters": []},
                           "b": {"enabled": True, "opened": False, "parameters": []}}
    assert [text for level, text in log_records if level == "warning"] == [
        "Incompatible Check Parameters Reset - a"]


@pytest.mark.parametrize("parameters", [[], {}, None, 0, "", [{"as_info": True, "state": {"x": 1}}, {}]])
def test_loadable_parameters_are_kept_as_read(log_records, parameters):
    config = Config({"a": {"enabled": True, "parameters": parameters}})
    assert config.get("a").parameters is parameters
    assert log_records == []
