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
        "_attr", "_label", "_help_text", "minimum", "maximum", "step", "value", "_prefix", "_units",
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
    "cls, kwargs, member, fallback",
    [
        ("IntRange", {"value": 7}, "value", 50),
        ("FloatRange", {"value": 0.1}, "value", 0.5),
        ("RegEx", {"text": "abc"}, "text", ".+"),
        ("Switch", {"enabled": True}, "enabled", False),
    ],
)
def test_load_of_a_missing_key_takes_the_class_default(cls, kwargs, member, fallback):
    item = getattr(P, cls)("name", **kwargs)
    item.load({})
    assert getattr(item, member) == fallback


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
