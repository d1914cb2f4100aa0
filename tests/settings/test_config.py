"""_Settings.Check and _Settings.Check.Config: the stored state of checks."""

import pytest

import core

Record = core._Settings.Check
Config = core._Settings.Check.Config

PARAMETERS = [{"as_info": False, "state": {"count": 3}}]


def test_a_record_loads_with_defaults_and_gives_back_all_keys():
    config = Config({"a": {"enabled": True, "extra": 1}})
    record = config.get("a")
    assert (record.class_id, record.enabled, record.opened, record.parameters) == ("a", True, False, [])
    assert config.data == {"a": {"enabled": True, "opened": False, "parameters": []}}
    assert list(config.data["a"]) == ["enabled", "opened", "parameters"]


def test_disabled_records_count_only_for_iteration_and_length():
    config = Config({"off": {"enabled": False, "parameters": PARAMETERS}})
    assert len(config) == 1 and [r.class_id for r in config] == ["off"]
    assert config.data == {} and config.is_empty() is True
    assert Config.empty().is_empty() and len(Config.empty()) == 0


def test_equality_compares_the_stored_forms():
    a = Config({"x": {"enabled": True}, "y": {"enabled": True, "parameters": PARAMETERS}, "off": {"enabled": False}})
    b = Config({"y": {"enabled": True, "parameters": [{"as_info": False, "state": {"count": 3}}]}, "x": {"enabled": True}})
    assert a == b and not a != b
    assert a != Config({"x": {"enabled": True}})
    assert a != a.data and not (a == a.data)
    with pytest.raises(TypeError):
        hash(a)


def test_get_makes_a_record_only_when_forced():
    config = Config({})
    assert config.get("new") is None and len(config) == 0
    record = config.get("new", force=True)
    assert (record.enabled, record.opened, record.parameters) == (False, False, {})
    assert config.get("new", True) is record and config.data == {}
    record.enabled = True
    assert config.data == {"new": {"enabled": True, "opened": False, "parameters": {}}}


def test_mask_keeps_only_the_given_ids():
    config = Config({"a": {"enabled": True}, "b": {}, "c": {"enabled": True}})
    config.mask("c", "a", "missing")
    assert [r.class_id for r in config] == ["a", "c"]
    config.mask()
    assert len(config) == 0
    with pytest.raises(TypeError):
        config.mask(class_id="a")


def test_copies_share_no_parameters_with_their_source():
    stored = {"a": {"enabled": True, "parameters": [{"as_info": False, "state": {"count": 3}}]}}
    config = Config(stored)
    assert config.get("a").parameters is stored["a"]["parameters"]
    clone = config.clone()
    assert clone == config and clone is not config
    clone.get("a").parameters[0]["state"]["count"] = 9
    config.data["a"]["parameters"][0]["state"]["count"] = 8
    assert config.get("a").parameters[0]["state"]["count"] == 3


def test_apply_replaces_the_content_in_place():
    config = Config({"a": {"enabled": True}, "off": {"enabled": False}})
    held = config
    config.apply(config)
    assert held is config and [r.class_id for r in config] == ["a"]
    other = Config({"b": {"enabled": True, "opened": True}, "c": {"enabled": False}})
    config.apply(other)
    assert [r.class_id for r in config] == ["b"] and config == other
    assert config.get("b") is not other.get("b")


def test_an_enabled_record_joins_the_stored_form_in_its_table_position():
    config = Config({"a": {"enabled": True}, "b": {"enabled": False}, "c": {"enabled": True}})
    config.get("b").enabled = True
    assert list(config.data) == ["a", "b", "c"]


class UnreadableRecord:
    """A host mapping whose lookups fail."""

    def get(self, key, default=None):
        raise AttributeError(key)


def test_loading_a_table_of_the_wrong_shape_raises_after_emptying():
    config = Config({"old": {"enabled": True}})
    with pytest.raises(AttributeError):
        config._load([("first", {"enabled": True})])
    assert [r.class_id for r in config] == []
    with pytest.raises(AttributeError):
        config._load({"first": {"enabled": True}, "bad": UnreadableRecord(), "last": {}})
    assert [r.class_id for r in config] == ["first"]
    with pytest.raises(AttributeError):
        Config(None)


def test_the_record_class():
    record = Record("id", 1, None, "raw")
    assert (record.class_id, record.enabled, record.opened, record.parameters) == ("id", 1, None, "raw")
    assert record.data == {"enabled": 1, "opened": None, "parameters": "raw"}
    empty = Record.empty("x")
    assert type(empty) is Record and (empty.enabled, empty.opened, empty.parameters) == (False, False, {})

    class Mine(Record):
        pass

    assert type(Mine.empty("y")) is Mine
