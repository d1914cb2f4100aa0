import pytest

import core

P = core.Parameters


@pytest.fixture
def lines():
    return P.TextInputList(
        "names",
        [P.TextInput("a", True), P.TextInput(" b "), P.TextInput("c", True)],
        help_text="help",
    )


@pytest.mark.parametrize("cls", ["TextInputList", "TextMatchList"])
def test_list_declared_with_its_name_only(cls):
    items = getattr(P, cls)("names")
    assert len(items) == 0 and list(items) == []
    assert items.values() == () and items.data == []
    assert (items.attr, items.label, items.help_text) == ("names", "", "")


def test_values_and_stored_form(lines):
    assert lines.values() == ("a", "c")
    assert lines.values(False) == ("a", " b ", "c")
    assert lines.values(enabled=0) == ("a", " b ", "c")
    assert lines.data == [
        {"text": "a", "enabled": True},
        {"text": " b ", "enabled": False},
        {"text": "c", "enabled": True},
    ]
    assert list(lines.data[0]) == ["text", "enabled"]
    assert lines[1].text == " b " and lines[-1].text == "c"
    assert [line.text for line in lines[0:2]] == ["a", " b "]
    with pytest.raises(IndexError):
        lines[3]


def test_match_list_values_and_stored_form():
    items = P.TextMatchList("names", (P.TextMatch("x"), P.TextMatch("")))
    assert items.values() == ("x", "")
    assert items.data == [{"text": "x"}, {"text": ""}]


def test_list_keeps_the_given_line_objects():
    line = P.TextInput("a")
    first = P.TextInputList("first", [line])
    second = P.TextInputList("second", [line])
    assert first[0] is line and second[0] is line
    items = P.TextInputList("gen", (P.TextInput(str(i)) for i in range(3)))
    assert items.values(False) == ("0", "1", "2")


def test_text_forms(lines):
    assert str(P.TextInput("x", True)) == '<class TextInput> enabled=True text="x"'
    assert str(lines) == (
        '<class TextInputList> attr="names" label="" help="help"\n'
        '  <class TextInput> enabled=True text="a"\n'
        '  <class TextInput> enabled=False text=" b "\n'
        '  <class TextInput> enabled=True text="c"'
    )
    assert str(P.TextInputList("empty")) == '<class TextInputList> attr="empty" label="" help=""'
    assert str(P.TextMatchList("m", [P.TextMatch("x")], "h")) == 'attr="m" label="" help="h"'


def test_text_form_builds_on_a_replaced_base_form(monkeypatch, lines):
    monkeypatch.setattr(P._Input, "__str__", lambda self: "base of " + self.attr)
    assert str(lines).splitlines()[0] == "<class TextInputList> base of names"


@pytest.mark.parametrize(
    "build",
    [
        lambda: P.TextInput(1),
        lambda: P.TextInput("x", 1),
        lambda: P.TextInput(None, True),
        lambda: P.TextMatch(b"x"),
        lambda: P.TextInputList("names", [P.TextMatch("x")]),
        lambda: P.TextMatchList("names", [P.TextInput("x")]),
        lambda: P.TextMatchList("names", ["x"]),
        lambda: P.TextInputList("names", help_text=1),
    ],
)
def test_wrong_kinds_raise_a_bare_type_error(build):
    with pytest.raises(TypeError) as caught:
        build()
    assert type(caught.value) is TypeError and caught.value.args == ()


def test_load_replaces_all_lines(lines):
    lines.load([{}, {"text": "x", "enabled": True, "other": 1}])
    assert lines.data == [{"text": "", "enabled": False}, {"text": "x", "enabled": True}]
    lines.load([])
    assert len(lines) == 0


@pytest.mark.parametrize(
    "stored, error",
    [
        ([{"text": "ok"}, {"text": "x", "enabled": 1}], TypeError),
        ([{"text": 5}], TypeError),
        ([{"text": "ok"}, None], AttributeError),
        (None, TypeError),
    ],
)
def test_a_failing_load_changes_nothing(lines, stored, error):
    before = [line for line in lines]
    with pytest.raises(error):
        lines.load(stored)
    assert list(lines) == before


def test_match_list_load():
    items = P.TextMatchList("names", [P.TextMatch("old")])
    items.load([{"text": "a", "enabled": True}, {}])
    assert items.data == [{"text": "a"}, {"text": ""}]
    with pytest.raises(TypeError):
        items.load([{"text": None}])
    assert items.values() == ("a", "")


@pytest.mark.parametrize("cls", ["TextInputList", "TextMatchList"])
def test_add_and_pop(cls):
    items = getattr(P, cls)("names")
    line = items.add()
    assert items[-1] is line and line.text == ""
    assert items.add() is not line and len(items) == 2
    assert items.pop(-1) is None
    assert list(items) == [line]
    with pytest.raises(IndexError):
        items.pop(1)
    assert items.pop(0) is None and len(items) == 0


def test_added_input_line_is_not_enabled():
    assert P.TextInputList("names").add().enabled is False


def test_clones(lines):
    copy = lines.clone()
    assert copy.help_text == "help" and copy.data == lines.data
    assert all(a is not b for a, b in zip(copy, lines))
    copy[0].text = "changed"
    copy.add()
    assert lines.values(False) == ("a", " b ", "c")

    match = P.TextMatchList("names", [P.TextMatch("x")], "help")
    match_copy = match.clone()
    assert match_copy.help_text == "help" and match_copy.data == [{"text": "x"}]
    assert match_copy[0] is not match[0]

    line = P.TextMatch("y")
    assert line.clone().text == "y" and line.clone() is not line


def test_values_count_the_truth_of_a_changed_flag(lines):
    lines[1].enabled = "yes"
    assert lines.values() == ("a", " b ", "c")
    with pytest.raises(TypeError):
        lines.clone()


def test_clone_passes_the_lines_lazily(monkeypatch):
    # A wrong name is reported before any line is copied.
    items = P.TextInputList("names", [P.TextInput("a")])
    copied = []
    original = P.TextInput.clone
    monkeypatch.setattr(P.TextInput, "clone", lambda self: copied.append(self) or original(self))
    items._attr = "1bad"
    with pytest.raises(core.Error.WrongAttributeName):
        items.clone()
    assert copied == []
