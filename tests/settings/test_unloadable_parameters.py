"""_Settings.Check.Config: stored parameters that no parameter block could
load are reset to none, and a stored record that is no object is read as an
empty one, each with a warning; loadable ones are kept as read."""

import types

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


@pytest.mark.parametrize("stored", [5, None, [{"enabled": True}], "enabled", True])
def test_a_record_that_is_no_object_is_read_as_an_empty_one(log_records, stored):
    config = Config({"old": {"enabled": True}})
    config._load({"a": {"enabled": True}, "bad": stored, "b": {"enabled": True, "opened": True}})
    assert [record.class_id for record in config] == ["a", "bad", "b"]
    bad = config.get("bad")
    assert (bad.enabled, bad.opened, bad.parameters) == (False, False, [])
    assert config.data == {"a": {"enabled": True, "opened": False, "parameters": []},
                           "b": {"enabled": True, "opened": True, "parameters": []}}
    assert log_records == [("warning", "Incompatible Check Parameters Reset - bad")]


def test_a_mapping_of_the_host_is_read_as_a_record(log_records):
    stored = types.MappingProxyType({"enabled": True, "opened": True})
    assert Config({"a": stored}).data == {"a": {"enabled": True, "opened": True, "parameters": []}}
    assert log_records == []
