"""_Settings.Check.Presets and Presets.Set: named copies of a configuration."""

import re
import time

import pytest

import core

Presets = core._Settings.Check.Presets
Set = core._Settings.Check.Presets.Set
Config = core._Settings.Check.Config


def config(*enabled):
    return Config({class_id: {"enabled": True} for class_id in enabled})


def test_reading_missing_and_null_values():
    before = time.time()
    presets = Presets([
        {"name": "a", "list": {"x": {"enabled": True}}},
        {"name": "b", "stamp": None, "changed": None},
        {"name": 5},
        {"name": None, "stamp": "given", "changed": 12.5},
    ])
    sets = {s.stamp: s for s in presets}
    assert len(presets) == 4
    assert presets.names == ["", "", "a", "b"]
    by_name = {s.name: s for s in presets if s.name}
    assert by_name["a"].stamp == "" and by_name["a"].data["changed"] == 0
    assert by_name["a"].config == config("x")
    assert re.fullmatch(r"[0-9a-f]{12}4[0-9a-f]{3}", by_name["b"].stamp)
    assert before <= by_name["b"].data["changed"] <= time.time()
    assert "given" in sets and sets["given"].data == {"stamp": "given", "changed": 12.5, "name": "", "list": {}}
    stampless = [s for s in presets if s.stamp == ""]
    assert len(stampless) == 2 and stampless[0] == stampless[1]


@pytest.mark.parametrize("stored", [None, {}, "x", 3])
def test_a_stored_value_that_is_not_a_list_gives_no_presets(stored, log_records):
    presets = Presets(stored)
    assert len(presets) == 0 and presets.names == [] and presets.data == [] and list(presets) == []
    assert log_records == []


def test_unreadable_elements_are_skipped_and_the_others_read(log_records):
    presets = Presets([{"name": "kept"}, 5, {"name": "bad list", "list": 3},
                       {"name": "bad record", "list": {"a": 1, "b": {"enabled": True}}}])
    assert presets.names == ["bad record", "kept"]
    by_name = {preset.name: preset for preset in presets}
    assert by_name["bad record"].data["list"] == {"b": {"enabled": True, "opened": False, "parameters": []}}
    assert log_records == [("warning", f"Incompatible Check Preset Skipped - {i}") for i in (1, 2)] + [
        ("warning", "Incompatible Check Parameters Reset - a")]


def test_names_sort_by_code_point_stably_and_are_written_without_blanks():
    presets = Presets([])
    for name in ("beta", "Beta", "be", " zeta", "beta", "  "):
        presets.add(name, config())
    assert presets.names == ["  ", " zeta", "Beta", "be", "beta", "beta"]
    assert [d["name"] for d in presets.data] == ["", "zeta", "Beta", "be", "beta", "beta"]
    first_beta = list(presets)[4]
    presets.add("beta", config())
    assert list(presets)[4] is first_beta
    reread = Presets(presets.data)
    assert reread.names == ["", "Beta", "be", "beta", "beta", "beta", "zeta"]


def test_add_refuses_an_empty_name_and_never_merges():
    presets = Presets()
    presets.add("", config("a"))
    presets.add(None, config("a"))
    assert len(presets) == 0
    held = config("a")
    presets.add("same", held)
    presets.add("same", config("b"))
    first, second = presets
    assert first.config is held and first.stamp != second.stamp and first != second
    assert first.applied is False and len(first) == 1


def test_the_name_setter():
    presets = Presets()
    presets.add("b", config())
    presets.add("c", config())
    b, c = presets
    b._changed = 0
    for refused in ("", None, 5):
        b.name = refused
    assert b.name == "b" and b.data["changed"] == 0
    b.name = "b"
    assert b.data["changed"] > 0
    c.name = "a"
    assert presets.names == ["a", "b"] and isinstance(c.name, core._Str)


def test_the_config_setter_takes_configurations_only():
    presets = Presets()
    presets.add("z", config("a"))
    presets.add("y", config())
    z = list(presets)[1]
    z._changed = 0
    z.config = {"a": {"enabled": True}}
    assert z.data["changed"] == 0
    new = config("b")
    z.config = new
    assert z.config is new and z.data["changed"] > 0 and presets.names == ["y", "z"]


def test_sync_applied_marks_every_equal_set():
    presets = Presets()
    for name, ids in (("one", ("a",)), ("two", ("a",)), ("three", ("b",))):
        presets.add(name, config(*ids))
    presets.sync_applied(config("a"))
    assert {s.name: s.applied for s in presets} == {"one": True, "two": True, "three": False}
    for other in (None, {"a": {"enabled": True}}):
        presets.sync_applied(other)
        assert not any(s.applied for s in presets)


def test_pop_removes_that_very_set():
    presets = Presets([{"name": "first"}, {"name": "second"}, {"name": "third", "stamp": "s3"}, {"name": "fourth", "stamp": "s4"}])
    first, second, third, fourth = sorted(presets, key=lambda s: ["first", "second", "third", "fourth"].index(s.name))
    assert first == second  # both read without a stamp
    assert presets.pop(second) is None
    assert [s.name for s in presets] == ["first", "fourth", "third"] and list(presets)[0] is first
    presets.pop(second)
    presets.pop(Set(Presets(), "stampless", config(), stamp=""))
    assert [s.name for s in presets] == ["first", "fourth", "third"]
    # A set of the same stamp stands for the one held.
    presets.pop(Set(Presets(), "twin", config(), stamp="s3"))
    assert [s.name for s in presets] == ["first", "fourth"]
    presets.pop(fourth)
    presets.pop(fourth)
    presets.pop("first")
    assert list(presets) == [first]


def test_a_set_and_its_stored_form():
    presets = Presets()
    made = Set(presets, " padded ", config("a"))
    assert len(presets) == 0
    assert made.name == " padded " and made.applied is False and len(made) == 1
    assert list(made.data) == ["stamp", "changed", "name", "list"]
    assert made.data["name"] == "padded" and made.data["list"] == {"a": {"enabled": True, "opened": False, "parameters": []}}
    loaded = Set.load(presets, made.data)
    assert type(loaded) is Set and loaded == made and loaded.data == made.data
    with pytest.raises(TypeError):
        hash(made)
    with pytest.raises(AttributeError):
        made.stamp = "x"
    assert made != made.stamp
