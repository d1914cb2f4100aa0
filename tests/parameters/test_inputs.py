import json

import pytest

import core

P = core.Parameters


# ---------------------------------------------------------------------------
# Defaults and stored forms


@pytest.mark.parametrize(
    "cls, members, data",
    [
        (
            "IntRange",
            {"minimum": 0, "maximum": 100, "step": 1, "value": 50, "prefix": "", "units": ""},
            {"value": 50},
        ),
        (
            "FloatRange",
            {"minimum": 0.0, "maximum": 1.0, "step": 0.05, "precision": 2, "value": 0.5, "prefix": "", "units": ""},
            {"value": 0.5},
        ),
        ("RegEx", {"text": ".+"}, {"text": ".+"}),
        ("Switch", {"enabled": False}, {"enabled": False}),
    ],
)
def test_built_from_a_name_alone(cls, members, data):
    item = getattr(P, cls)("name")
    for member, expected in members.items():
        value = getattr(item, member)
        assert value == expected and type(value) is type(expected), member
    assert (item.attr, item.label, item.help_text) == ("name", "", "")
    assert item.data == data
    assert item.data is not item.data


def test_switch_stores_a_json_false():
    assert json.dumps(P.Switch("flag").data) == '{"enabled": false}'


def test_values_and_names_are_stored_unchanged():
    label = core._str("Label")
    item = P.IntRange("count", 10, 5, 0, 200, "p", "u", label, "help")
    assert (item.minimum, item.maximum, item.step, item.value) == (10, 5, 0, 200)
    assert (item.prefix, item.units, item.help_text) == ("p", "u", "help")
    assert item.label is label
    assert list(vars(item)) == [
        "_attr", "_label", "_help_text", "minimum", "maximum", "step", "value", "_prefix", "_units", "_default",
    ]


def test_int_range_keeps_a_bool_as_it_is():
    item = P.IntRange("count", value=True)
    assert item.value is True
    assert P.FloatRange("ratio", precision=False).precision is False


# ---------------------------------------------------------------------------
# Construction checks


@pytest.mark.parametrize(
    "cls, kwargs",
    [
        ("IntRange", {"value": 2.5}),
        ("IntRange", {"minimum": "0"}),
        ("IntRange", {"maximum": None}),
        ("IntRange", {"step": 1.0}),
        ("IntRange", {"prefix": 1}),
        ("IntRange", {"units": None}),
        ("IntRange", {"label": 5}),
        ("IntRange", {"help_text": b"x"}),
        ("FloatRange", {"minimum": 0}),
        ("FloatRange", {"maximum": 1}),
        ("FloatRange", {"step": True}),
        ("FloatRange", {"value": 1}),
        ("FloatRange", {"precision": 2.0}),
        ("FloatRange", {"units": 3}),
        ("RegEx", {"text": None}),
        ("RegEx", {"label": 1}),
        ("Switch", {"enabled": 1}),
        ("Switch", {"enabled": None}),
        ("Switch", {"help_text": 0}),
        ("_Input", {"label": 1.5}),
    ],
)
def test_wrong_kinds_raise_a_bare_type_error(cls, kwargs):
    with pytest.raises(TypeError) as caught:
        getattr(P, cls)("name", **kwargs)
    assert type(caught.value) is TypeError
    assert caught.value.args == ()


@pytest.mark.parametrize(
    "name, error",
    [
        (1, TypeError),
        ("", ValueError),
        ("2nd", core.Error.WrongAttributeName),
        ("a b", core.Error.WrongAttributeName),
        ("a\n", core.Error.WrongAttributeName),
        ("__x", core.Error.PrivateAttributeName),
    ],
)
def test_the_name_rule_runs_before_the_other_checks(name, error):
    # The value is wrong as well, but the name is reported.
    with pytest.raises(error) as caught:
        P.IntRange(name, value=2.5, label=3)
    assert type(caught.value) is error


def test_label_is_checked_before_the_numbers():
    with pytest.raises(TypeError) as caught:
        P.IntRange("count", value=2.5, label=3)
    assert caught.value.args == ()


def test_regex_text_is_never_compiled():
    assert P.RegEx("pattern", "[").text == "["


def test_every_argument_may_be_given_by_keyword():
    item = P.FloatRange(
        attr_name="ratio", minimum=-1.0, maximum=2.0, step=0.5, precision=3, value=0.75,
        prefix="x", units="m", label="Ratio", help_text="h",
    )
    assert (item.attr, item.minimum, item.maximum, item.step, item.precision, item.value) == (
        "ratio", -1.0, 2.0, 0.5, 3, 0.75,
    )
    with pytest.raises(TypeError):
        P.IntRange()


# ---------------------------------------------------------------------------
# load


@pytest.mark.parametrize(
    "cls, kwargs, member, fallback, other",
    [
        ("IntRange", {"value": 7}, "value", 7, 33),
        ("IntRange", {}, "value", 50, 33),
        ("IntRange", {"maximum": 10}, "value", 10, 3),
        ("IntRange", {"minimum": 60, "maximum": 80}, "value", 60, 70),
        ("IntRange", {"minimum": 80, "maximum": 60}, "value", 50, 70),
        ("FloatRange", {"value": 0.1}, "value", 0.1, 0.3),
        ("FloatRange", {"minimum": 2.0, "maximum": 3.0}, "value", 2.0, 2.5),
        ("RegEx", {"text": "abc"}, "text", "abc", "^z"),
        ("Switch", {"enabled": True}, "enabled", True, False),
    ],
)
def test_load_of_a_missing_key_takes_the_declared_value_within_bounds(cls, kwargs, member, fallback, other):
    item = getattr(P, cls)("name", **kwargs)
    item.load({member: other})
    item.load({})
    assert getattr(item, member) == fallback
    # A copy stands for the same declaration, whatever value it was made with.
    item.load({member: other})
    copy = item.clone()
    assert getattr(copy, member) == other
    copy.load({})
    assert getattr(copy, member) == fallback


def test_load_falls_back_to_the_class_value_without_a_declared_one():
    class Plain(P.IntRange):
        def __init__(self, attr_name):
            P._Input.__init__(self, attr_name)
            self.minimum, self.maximum, self.value = 0, 100, 3

    item = Plain("count")
    item.load({})
    assert item.value == 50


def test_load_ignores_other_keys_and_never_checks_the_value():
    item = P.IntRange("count", maximum=10)
    item.load({"value": 8, "other": 1})
    assert item.value == 8
    item.load({"value": 500})
    assert item.value == 500
    item.load({"value": "text"})
    assert item.value == "text" and item.data == {"value": "text"}
    # The copy passes the constructor's checks again.
    with pytest.raises(TypeError):
        item.clone()


def test_load_of_something_that_is_no_dict_leaves_the_value():
    item = P.IntRange("count", value=7)
    with pytest.raises(AttributeError):
        item.load(None)
    assert item.value == 7


def test_load_reads_through_get_of_a_mapping():
    class Stored(dict):
        def get(self, key, default=None):
            return 3

    item = P.IntRange("count")
    item.load(Stored())
    assert item.value == 3


# ---------------------------------------------------------------------------
# clone


CLONES = [
    (P.IntRange, dict(minimum=1, maximum=9, step=2, value=4, prefix="p", units="u", label="L", help_text="H"),
     {"value": 6}),
    (P.FloatRange, dict(minimum=0.5, maximum=9.5, step=0.5, precision=1, value=4.5, prefix="p", units="u",
                        label="L", help_text="H"), {"value": 6.5}),
    (P.RegEx, dict(text="^a", label="L", help_text="H"), {"text": "^b"}),
    (P.Switch, dict(enabled=False, label="L", help_text="H"), {"enabled": True}),
]


@pytest.mark.parametrize("cls, kwargs, stored", CLONES)
def test_clone_copies_every_member_and_is_independent(cls, kwargs, stored):
    source = cls("name", **kwargs)
    source.load(stored)
    copy = source.clone()
    assert type(copy) is cls and copy is not source
    assert vars(copy) == vars(source)
    (key, value), = stored.items()
    setattr(copy, key, kwargs.get(key))
    assert source.data == stored


@pytest.mark.parametrize("cls, kwargs, stored", CLONES)
def test_clone_builds_the_declared_class_not_a_subclass(cls, kwargs, stored):
    Derived = type("Derived", (cls,), {})
    assert type(Derived("name", **kwargs).clone()) is cls


def test_clone_runs_the_name_rule_again_for_a_changed_name():
    item = P.Switch("flag")
    item.clone()
    item._attr = "1bad"
    with pytest.raises(core.Error.WrongAttributeName):
        item.clone()


def test_clone_follows_a_replaced_name_rule(monkeypatch):
    item = P.IntRange("count")
    item.clone()
    item.clone()
    calls = []

    def refuse(name):
        calls.append(name)
        raise ValueError("refused")

    monkeypatch.setattr(core._Assert.Parameters.Input, "attribute", staticmethod(refuse))
    with pytest.raises(ValueError, match="refused"):
        item.clone()
    assert calls == ["count"]


def test_clone_goes_through_a_replaced_constructor(monkeypatch):
    seen = []
    original = P.Switch.__init__

    def init(self, *args, **kwargs):
        seen.append((args, kwargs))
        original(self, *args, **kwargs)

    monkeypatch.setattr(P.Switch, "__init__", init)
    copy = P.Switch("flag", True, "Flag").clone()
    assert copy.enabled is True
    assert seen[-1] == (("flag",), {"enabled": True, "label": "Flag", "help_text": ""})


# Every input that takes a name, by class: build(name), and the label and
# help text that its constructor hands to the base.
NAMED = {
    "IntRange": (lambda n: P.IntRange(n, label="L", help_text="H"), ("L", "H")),
    "FloatRange": (lambda n: P.FloatRange(n, label="L", help_text="H"), ("L", "H")),
    "RegEx": (lambda n: P.RegEx(n, label="L", help_text="H"), ("L", "H")),
    "Switch": (lambda n: P.Switch(n, label="L", help_text="H"), ("L", "H")),
    "ComboBox": (lambda n: P.ComboBox(n, [P.ComboBox.Item("a")], "L", "H"), ("L", "H")),
    "TextInputList": (lambda n: P.TextInputList(n, help_text="H"), ("", "H")),
    "TextMatchList": (lambda n: P.TextMatchList(n, help_text="H"), ("", "H")),
    "IntSliceList": (
        lambda n: P.IntSliceList(n, P.IntSlice(P.IntRange("start"), P.IntRange("stop")), help_text="H"),
        ("", "H"),
    ),
}


def counting(calls, name, function):
    def wrapper(value, *rest):
        if value == name:
            calls.append(value)
        return function(value, *rest)
    return wrapper


def counting_match(calls, name, match):
    def wrapper(pattern, text, *rest):
        if text == name:
            calls.append(text)
        return match(pattern, text, *rest)
    return wrapper


def counting_text_type(calls, name):
    class Meta(type):
        def __instancecheck__(cls, value):
            if value == name:
                calls.append(value)
            return isinstance(value, str)

    return Meta("Text", (), {})


# Each way of replacing one part of the attribute-name rule, as host code may.
RULE_PARTS = {
    "rule": lambda mp, calls, name: mp.setattr(
        core._Assert.Parameters.Input, "attribute",
        staticmethod(counting(calls, name, core._Assert.Parameters.Input.attribute))),
    "is_attribute": lambda mp, calls, name: mp.setattr(
        core._Naming, "is_attribute", staticmethod(counting(calls, name, core._Naming.is_attribute))),
    "is_private": lambda mp, calls, name: mp.setattr(
        core._Naming, "is_private", staticmethod(counting(calls, name, core._Naming.is_private))),
    "re.match": lambda mp, calls, name: mp.setattr(core.re, "match", counting_match(calls, name, core.re.match)),
    "_TYPE_STRING": lambda mp, calls, name: mp.setattr(core, "_TYPE_STRING", counting_text_type(calls, name)),
}


@pytest.mark.parametrize("part", list(RULE_PARTS))
def test_a_replaced_part_of_the_name_rule_runs_on_every_copy(monkeypatch, part):
    name = "replaced_" + part.strip("_").replace(".", "_")
    calls = []
    RULE_PARTS[part](monkeypatch, calls, name)
    item = P.Switch(name)
    once = len(calls)
    assert once > 0
    item.clone()
    item.clone()
    assert len(calls) == 3 * once


@pytest.mark.parametrize("cls", list(NAMED))
def test_every_copy_runs_a_wrapped_name_rule(monkeypatch, cls):
    build, _ = NAMED[cls]
    calls = []
    RULE_PARTS["rule"](monkeypatch, calls, "wrapped")
    item = build("wrapped")
    item.clone()
    item.clone()
    assert calls == ["wrapped"] * 3


@pytest.mark.parametrize("cls", list(NAMED))
def test_derived_constructors_go_through_a_replaced_base_constructor(monkeypatch, cls):
    build, passed = NAMED[cls]
    seen = []
    original = P._Input.__init__

    def init(self, attr_name, label="", help_text=""):
        seen.append((attr_name, label, help_text))
        original(self, attr_name, label, help_text)

    monkeypatch.setattr(P._Input, "__init__", init)
    item = build("name")
    assert seen[-1] == ("name",) + passed
    assert item.attr == "name"


def test_a_replaced_base_constructor_may_refuse(monkeypatch):
    def refuse(self, attr_name, label="", help_text=""):
        raise ValueError(attr_name)

    monkeypatch.setattr(P._Input, "__init__", refuse)
    with pytest.raises(ValueError, match="count"):
        P.IntRange("count")


# What `clone()` passes on from the public properties, by class:
# build(cls) and the properties read.
CLONED_PROPERTIES = {
    P.IntRange: (lambda c: c("name"), ("attr", "label", "help_text", "prefix", "units")),
    P.FloatRange: (lambda c: c("name"), ("attr", "label", "help_text", "prefix", "units")),
    P.RegEx: (lambda c: c("name"), ("attr", "label", "help_text")),
    P.Switch: (lambda c: c("name"), ("attr", "label", "help_text")),
    P.ComboBox: (lambda c: c("name", [P.ComboBox.Item("a")]), ("attr", "label", "help_text")),
    P.TextInputList: (lambda c: c("name"), ("attr", "help_text")),
    P.TextMatchList: (lambda c: c("name"), ("attr",)),
    P.IntSliceList: (lambda c: c("name", P.IntSlice(P.IntRange("start"), P.IntRange("stop"))), ("attr",)),
}


@pytest.mark.parametrize(
    "cls, build, prop",
    [(cls, build, prop) for cls, (build, props) in CLONED_PROPERTIES.items() for prop in props],
    ids=["%s.%s" % (cls.__name__, prop) for cls, (_, props) in CLONED_PROPERTIES.items() for prop in props],
)
def test_clone_reads_the_public_properties(cls, build, prop):
    Derived = type("Derived", (cls,), {prop: property(lambda self: "other")})
    copy = build(Derived).clone()
    assert type(copy) is cls
    assert getattr(copy, prop) == "other"


# ---------------------------------------------------------------------------
# RegEx equality, text form, base class


@pytest.mark.parametrize(
    "other, equal",
    [
        (lambda: P.RegEx("other_name", ".+", "label", "help"), True),
        (lambda: P.RegEx("name", ".*"), False),
        (lambda: ".+", True),
        (lambda: core._str(".+"), True),
        (lambda: ".*", False),
        (lambda: 1, False),
        (lambda: None, False),
    ],
)
def test_regex_equality_compares_texts_only(other, equal):
    other = other()
    item = P.RegEx("name")
    assert (item == other) is equal
    assert (item != other) is (not equal)


def test_regex_has_no_hash():
    with pytest.raises(TypeError):
        hash(P.RegEx("name"))
    assert hash(P.IntRange("name")) is not None


def test_text_form():
    assert str(P.Switch("flag", label="Flag")) == 'attr="flag" label="Flag" help=""'
    assert str(P.IntRange("n", label='say "hi"', help_text="h")) == 'attr="n" label="say "hi"" help="h"'


def test_bare_base_input_can_be_built_but_not_stored():
    item = P._Input("name", "Label")
    assert (item.attr, item.label, item.help_text) == ("name", "Label", "")
    for action in (lambda: item.data, lambda: item.load({}), item.clone):
        with pytest.raises(NotImplementedError) as caught:
            action()
        assert caught.value.args == ()


def test_read_only_properties():
    item = P.IntRange("count")
    for name in ("attr", "label", "help_text", "prefix", "units", "data"):
        with pytest.raises(AttributeError):
            setattr(item, name, "x")
