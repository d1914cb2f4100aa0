import pytest

import core

P = core.Parameters
Item = P.ComboBox.Item


def box(*flags, name="mode"):
    return P.ComboBox(name, [Item(attr, attr.upper(), flag) for attr, flag in zip("abc", flags)], "Mode", "help")


def selection(combo):
    return [item.selected for item in combo]


def test_first_declared_selection_wins():
    combo = box(False, True, True)
    assert selection(combo) == [False, True, False]
    assert combo.current_index == 1
    assert combo.data == {"selected_attr": "b"}
    assert combo.get_selected() is combo.b


def test_first_item_is_selected_when_none_is():
    combo = box(False, False)
    assert selection(combo) == [True, False]
    assert combo.current_index == 0
    assert combo.get_selected(text=True) == "A"


def test_box_without_items():
    combo = P.ComboBox("mode", [])
    assert combo.get_selected() is None and combo.get_selected(True) == ""
    assert combo.current_index == 0 and combo.data == {}
    combo.load({"selected_attr": "a"})
    copy = combo.clone()
    assert list(copy) == [] and copy is not combo


def test_item_members():
    text = core._str("Shown")
    item = Item("name", text, True)
    assert (item.attr, item.text, item.selected) == ("name", "Shown", True)
    assert type(item.text) is str
    item_default = Item("other")
    assert (item_default.text, item_default.selected) == ("", False)
    for name in ("attr", "text", "selected"):
        with pytest.raises(AttributeError):
            setattr(item, name, "x")
    copy = item.clone()
    assert (copy.attr, copy.text, copy.selected) == ("name", "Shown", True) and copy is not item


@pytest.mark.parametrize(
    "build, error",
    [
        (lambda: Item("a", selected=1), TypeError),
        (lambda: Item("a", None), TypeError),
        (lambda: Item("1a"), core.Error.WrongAttributeName),
        (lambda: Item(""), ValueError),
        (lambda: P.ComboBox("mode", [Item("a"), Item("a")]), core.Error.AttributeNameRepeat),
        (lambda: P.ComboBox("mode", [Item("a"), "b"]), TypeError),
        (lambda: P.ComboBox("mode", 5), TypeError),
        (lambda: P.ComboBox("mode", [], label=1), TypeError),
    ],
)
def test_construction_errors(build, error):
    with pytest.raises(error) as caught:
        build()
    assert type(caught.value) is error


def test_construction_requires_items():
    with pytest.raises(TypeError):
        P.ComboBox("mode")


@pytest.mark.parametrize("stored", [{}, {"selected_attr": "z"}, {"selected_attr": None}, {"other": "a"}])
def test_load_that_names_no_item_keeps_the_selection(stored):
    combo = box(False, True, False)
    combo.load(stored)
    assert selection(combo) == [False, True, False]


def test_load_selects_the_named_item():
    combo = box(True, False, False)
    combo.load({"selected_attr": "c"})
    assert selection(combo) == [False, False, True]
    with pytest.raises(AttributeError):
        combo.load(None)


class Unequal(str):
    """A name that equals nothing, itself included."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


def test_load_compares_names_by_equality_alone():
    name = Unequal("b")
    combo = P.ComboBox("mode", [Item("a", selected=True), Item(name)])
    combo.load({"selected_attr": name})
    assert selection(combo) == [True, False]


def test_members_by_item_name():
    combo = box(True, False, False)
    assert combo.b is list(combo)[1]
    combo.set_selected(combo.b)
    assert selection(combo) == [False, True, False]


@pytest.mark.parametrize(
    "stranger",
    [
        lambda combo, other: other.b,
        lambda combo, other: combo.b.clone(),
        lambda combo, other: Item("b"),
        lambda combo, other: "b",
        lambda combo, other: None,
    ],
    ids=["item_of_another_box", "copy_of_own_item", "loose_item", "name", "none"],
)
def test_set_selected_refuses_what_is_not_an_item_of_the_box(stranger):
    combo = box(True, False)
    other = box(True, False, name="other")
    chosen = stranger(combo, other)
    flag = getattr(chosen, "selected", None)
    with pytest.raises(ValueError) as caught:
        combo.set_selected(chosen)
    assert str(caught.value) == 'Item Not in ComboBox - "mode"'
    assert selection(combo) == [True, False] and selection(other) == [True, False]
    assert getattr(chosen, "selected", None) is flag
    assert combo.data == {"selected_attr": "a"}


def test_boxes_share_the_items_they_are_given():
    items = [Item("a"), Item("b")]
    first = P.ComboBox("first", items)
    second = P.ComboBox("second", items)
    second.set_selected(items[1])
    assert first.get_selected() is items[1]


def test_clone_is_independent():
    combo = box(False, False, True)
    copy = combo.clone()
    assert (copy.attr, copy.label, copy.help_text) == ("mode", "Mode", "help")
    assert copy.data == {"selected_attr": "c"}
    assert all(a is not b for a, b in zip(copy, combo))
    copy.set_selected(copy.a)
    assert combo.data == {"selected_attr": "c"}
    combo.set_selected(combo.b)
    assert copy.data == {"selected_attr": "a"}


def test_clone_of_a_box_left_without_selection_selects_the_first():
    combo = box(False, True)
    combo.b._selected = False
    assert selection(combo.clone()) == [True, False]


@pytest.mark.parametrize("name", ["data", "load", "clone", "label", "attr", "help_text", "Item", "set_selected",
                                  "current_index", "_array", "_attr", "_label", "_help_text", "_build"])
def test_an_item_named_like_a_box_member_is_refused(name):
    with pytest.raises(core.Error.WrongAttributeName) as caught:
        P.ComboBox("mode", [Item("fine"), Item(name)])
    assert str(caught.value) == 'Wrong Name for Attribute - "%s"' % name


def test_text_form_is_the_base_form():
    assert str(box(True)) == 'attr="mode" label="Mode" help="help"'
