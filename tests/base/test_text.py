"""The text type `_Str`, `_str` and `_format`."""

import pytest

import core
from core import _Str, _format, _str


def test_str_is_text_equal_to_and_hashing_like_plain_text():
    a = _str("abc")
    assert type(a) is _Str and isinstance(a, str)
    assert a == "abc" and "abc" == a and not (a != "abc")
    assert hash(a) == hash("abc")
    assert {"abc": 1}[a] == 1 and {a: 1}["abc"] == 1
    assert "abc" in {a} and a in {"abc"}
    assert {_str("k"): _str("v")} == {"k": "v"}
    again = _str(a)
    assert type(again) is _Str and again is not a and again == a


@pytest.mark.parametrize("value", [None, 5, 2.5, True, b"a", [1], {"a": 1}])
def test_str_passes_non_text_through_unchanged(value):
    assert _str(value) is value


def test_str_constructor():
    assert _Str(5) == "5" and type(_Str(5)) is _Str
    with pytest.raises(TypeError):
        _Str()
    assert _Str(value="v") == "v"
    assert type(_str("a").upper()) is str
    assert type(_str("a") + "b") is str


@pytest.mark.parametrize(
    "expression, expected",
    [
        ("_Str('1') == 1", False),
        ("_Str('1') != 1", True),
        ("_Str('a') == _Str('a')", True),
        ("_Str('a') != 'b'", True),
        ("_Str('a') < 'b'", True),
        ("_Str('a') == None", False),
    ],
)
def test_comparisons(expression, expected):
    assert eval(expression, {"_Str": _Str}) is expected


@pytest.mark.parametrize("value", ["text", b"bytes", None, 3])
def test_conversions_return_their_argument(value):
    assert _Str.encoded(value) is value
    assert _Str.decoded(value) is value


@pytest.mark.parametrize(
    "template, args, expected",
    [
        ("{}-{}", ["a", 2], "a-2"),
        ("{:02d}", [3], "03"),
        ("{}", "xy", "x"),                    # a text is taken as the sequence of its characters
        ("{}{}", ("a", "b"), "ab"),
        ("{}", iter(["once"]), "once"),
        ("{}", ["a", "surplus"], "a"),
        ("{}-{:.0f}{}", ["name", 12.5, ".json"], "name-12.json"),
    ],
)
def test_format(template, args, expected):
    result = _format(template, args)
    assert result == expected and type(result) is str


@pytest.mark.parametrize(
    "template, args, error",
    [
        ("{}", [], IndexError),
        ("{name}", ["a"], KeyError),
        ("{:02d}", ["a"], ValueError),
        ("{}", 5, TypeError),
        (5, [], AttributeError),
    ],
)
def test_format_errors(template, args, error):
    with pytest.raises(error):
        _format(template, args)


def test_format_converts_items_through_the_module_function(monkeypatch):
    seen = []
    original = core._str

    def spy(value):
        seen.append(value)
        return original(value)

    monkeypatch.setattr(core, "_str", spy)
    assert _format("{}{}", ["a", 1]) == "a1"
    assert seen == ["a", 1, "{}{}"]


def test_construction_and_comparison_use_the_class_encoded_when_they_run(monkeypatch):
    seen = []

    def encoded(value):
        seen.append(value)
        return value.upper() if isinstance(value, str) else value

    monkeypatch.setattr(_Str, "encoded", staticmethod(encoded))
    assert _Str("ab") == "AB"
    assert _Str("AB") == "ab" and _Str("AB") != "x"
    assert seen == ["ab", "AB", "AB", "ab", "AB", "x"]


def test_str_reads_module_names_when_it_runs(monkeypatch, python):
    monkeypatch.setattr(core, "_TYPE_STRING", bytes)
    assert _str("a") == "a" and type(_str("a")) is str
    assert type(_str(b"a")) is _Str
    result = python(
        """
        import core
        del core._TYPE_STRING
        try:
            core._str("a")
        except NameError as e:
            print(e)
        """
    )
    assert result.stdout.strip() == "name '_TYPE_STRING' is not defined", result.stderr


def test_subclass_keeps_its_own_comparison():
    class Loose(_Str):
        def __eq__(self, other):
            return True

        __hash__ = _Str.__hash__

    assert Loose("a") == "b" and hash(Loose("a")) == hash("a")
    assert _Str("a") != "b"


def test_str_accepts_what_isinstance_accepts_and_format_iterates_subclasses():
    class Claims:
        __class__ = str

    claimed = Claims()
    assert isinstance(claimed, str)
    assert type(_str(claimed)) is _Str

    class Reversed(list):
        def __iter__(self):
            return reversed(list(list.__iter__(self)))

    assert _format("{}{}", Reversed(["a", "b"])) == "ba"


@pytest.mark.parametrize("protocol", range(6))
def test_texts_survive_pickling(protocol):
    import pickle

    copy = pickle.loads(pickle.dumps(_str("a"), protocol))
    assert copy == "a" and type(copy) is _Str
    assert type(str.__new__(_Str, "b")) is _Str


@pytest.mark.parametrize(
    "cls, message",
    [(int, "str.__new__(int): int is not a subtype of str"), (5, "str.__new__(X): X is not a type object (int)")],
)
def test_new_refuses_what_str_new_refuses(cls, message):
    with pytest.raises(TypeError) as info:
        _Str.__new__(cls, "a")
    assert str(info.value) == message
