"""Naming rules: construction from the stored form, the lenient setters, the
count range and the stored form written back."""

import re

import pytest

import core
from project_helpers import Rule

HEX16 = re.compile(r"^[0-9a-f]{16}$")
KEYS = ["stamp", "name", "regex", "types", "checklist", "range", "color", "icon"]


def test_rule_from_an_empty_dict_has_every_default():
    rule = Rule({})
    assert HEX16.match(rule.stamp)
    assert (rule.name, rule.regex, rule.types) == ("name", "", [])
    assert (rule.range.minimum, rule.range.maximum) == (1, 1)
    assert (rule.color, rule.icon) == ("#000000", "")
    assert rule.check_config.data == {}
    data = rule.data
    assert list(data) == KEYS
    assert data["range"] == [1, 1] and data["types"] == [] and data["checklist"] == {}
    for text in (rule.stamp, rule.name, rule.regex):
        assert type(text) is core._Str


def test_stored_form_round_trip_keeps_identity_and_fields():
    stored = {
        "stamp": "0123456789abcdef",
        "name": "body",
        "regex": "<side:(L|R)>_body",
        "types": ["mesh", "group"],
        "checklist": {"check.one": {"enabled": True, "opened": True, "parameters": [{"a": 1}]}},
        "range": [2, 5],
        "color": "#4390ea",
        "icon": "Render",
        "unknown": "ignored",
    }
    rule = Rule(stored)
    data = rule.data
    assert list(data) == KEYS
    assert data["stamp"] == "0123456789abcdef"
    assert data["checklist"] == {"check.one": {"enabled": True, "opened": True, "parameters": [{"a": 1}]}}
    assert Rule(data).data == data
    # A disabled check leaves no trace in the stored form.
    assert Rule({"checklist": {"off": {"enabled": False}}}).data["checklist"] == {}


def test_every_rule_draws_its_own_stamp():
    first, second = Rule({}), Rule({})
    assert first.stamp != second.stamp
    assert Rule(first.data).stamp == first.stamp


@pytest.mark.parametrize(
    "stored, field, expected",
    [
        ({"name": None}, "name", "name"),
        ({"name": 3}, "name", "name"),
        ({"regex": ["a"]}, "regex", ""),
        ({"types": None}, "types", []),
        ({"color": None}, "color", None),
        ({"icon": None}, "icon", None),
        ({"color": 12}, "color", 12),
    ],
)
def test_values_of_the_wrong_type(stored, field, expected):
    assert getattr(Rule(stored), field) == expected


def test_a_stamp_that_is_not_text_gives_a_random_one():
    assert HEX16.match(Rule({"stamp": 7}).stamp)


@pytest.mark.parametrize(
    "stored, error",
    [
        ({"range": [1]}, ValueError),
        ({"range": [1, 2, 3]}, ValueError),
        ({"range": None}, TypeError),
        ({"checklist": None}, AttributeError),
        (["not", "a", "mapping"], AttributeError),
        (None, AttributeError),
    ],
)
def test_construction_errors_reach_the_caller(stored, error):
    with pytest.raises(error):
        Rule(stored)


def test_range_from_any_pair():
    assert Rule({"range": (2, 5)}).data["range"] == [2, 5]
    assert Rule({"range": [0, 99]}).range == Rule.Range(0, 99)
    # A minimum above the maximum is kept as it is.
    reversed_range = Rule({"range": [7, 3]}).range
    assert (reversed_range.minimum, reversed_range.maximum) == (7, 3)


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Rule.Range(1, 1), Rule.Range(1, 1), True),
        (Rule.Range(1, 2), Rule.Range(1, 3), False),
        (Rule.Range(0, 2), Rule.Range(1, 2), False),
        (Rule.Range(1, 1), [1, 1], False),
        ([1, 1], Rule.Range(1, 1), False),
        (Rule.Range(1, 1), None, False),
        (Rule.Range(1, 2), Rule.Range(1.0, 2.0), True),
    ],
)
def test_range_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is not equal


def test_range_is_unhashable_and_its_bounds_are_plain():
    bounds = Rule.Range(1, 4)
    with pytest.raises(TypeError):
        hash(bounds)
    bounds.minimum = 0
    assert bounds.data == [0, 4]
    rule = Rule({})
    rule.range.maximum = 9
    assert rule.data["range"] == [1, 9]


def test_text_setters_keep_text_only():
    rule = Rule({"name": "body"})
    for value in (3, None, b"bytes", ["x"]):
        rule.name = value
        rule.stamp = value
        rule.regex = value
    assert rule.name == "body" and HEX16.match(rule.stamp) and rule.regex == ""

    class Text(str):
        pass

    rule.name = Text("arm")
    assert rule.name == "arm" and type(rule.name) is core._Str


@pytest.mark.parametrize("name, ghost", [("ghost", True), ("Ghost", False), (" ghost", False), ("ghosts", False)])
def test_is_ghost(name, ghost):
    assert Rule({"name": name}).is_ghost() is ghost


def test_types_are_held_as_given():
    types = ["mesh"]
    stored = {"types": types}
    rule = Rule(stored)
    assert rule.types is types and rule.data["types"] is types
    rule.types = None
    assert rule.types is types
    # A copy made through the stored form shares the list until one is given another.
    copy = Rule(rule.data)
    assert copy.types is types
    copy.types = ["group"]
    assert rule.types is types
    rule.types = "mesh"
    assert type(rule.types) is core._Str


def test_plain_attributes_and_read_only_properties():
    rule = Rule({})
    rule.color, rule.icon = "#ffffff", "Bone"
    config = core._Settings.Check.Config({"a": {"enabled": True}})
    rule.check_config = config
    assert rule.data["color"] == "#ffffff" and rule.data["icon"] == "Bone"
    assert list(rule.data["checklist"]) == ["a"]
    for name in ("data", "range"):
        with pytest.raises(AttributeError):
            setattr(rule, name, None)
    with pytest.raises(AttributeError):
        Rule.Range(1, 1).data = [2, 2]


def test_rules_compare_by_identity():
    rule = Rule({"stamp": "0123456789abcdef"})
    twin = Rule(rule.data)
    assert rule != twin and rule == rule
    assert hash(rule) != hash(twin)
