import json

import pytest

import core

P = core.Parameters


def tree():
    """An export format's options: nested groups, every kind of input."""
    switch = P.Switch("embed", True)
    return (
        switch,
        P.Group("Geometry", (
            P.IntRange("smoothing", value=2),
            P.Group("Deep", [P.FloatRange("scale", value=1.0)]),
            P.RegEx("pattern"),
        ), switch),
        P.ComboBox("axis", [P.ComboBox.Item("y_up"), P.ComboBox.Item("z_up", selected=True)]),
        P.TextMatchList("tags"),
    )


@pytest.fixture
def options():
    return P.Options("fbx", "FBX", "help", tree())


def test_no_name_is_refused():
    with pytest.raises(ValueError, match="^Empty Attribute Name$"):
        P.Options()
    with pytest.raises(core.Error.WrongAttributeName):
        P.Options("1fbx")


def test_empty_set():
    empty = P.Options("fbx")
    assert empty._parameters == {} and empty._defaults == {} and empty.data == {}
    assert list(empty) == []


def test_flat_table_and_defaults(options):
    assert list(options._parameters) == ["embed", "smoothing", "scale", "pattern", "axis", "tags"]
    assert options._defaults == {"embed": True, "smoothing": 2, "scale": 1.0, "axis": "z_up"}
    assert options.data == {}
    assert (options.attr, options.label, options.help_text) == ("fbx", "FBX", "help")
    assert len(list(options)) == 4


def test_data_holds_only_changed_values(options):
    table = options._parameters
    table["scale"].value = 0.25
    assert options.data == {"scale": 0.25}
    table["embed"].enabled = False
    table["smoothing"].value = 5
    table["axis"].load({"selected_attr": "y_up"})
    table["pattern"].text = "changed"
    assert options.data == {"embed": False, "smoothing": 5, "scale": 0.25, "axis": "y_up"}
    options.load({})
    assert options.data == {} and table["scale"].value == 1.0 and table["axis"].get_selected().attr == "z_up"


def test_stored_form_restores_a_fresh_tree(options):
    table = options._parameters
    table["embed"].enabled = False
    table["scale"].value = 0.5
    table["axis"].set_selected(table["axis"].y_up)
    stored = json.loads(json.dumps(options.data))
    fresh = P.Options("fbx", "FBX", contents=tree())
    fresh.load(stored)
    assert fresh.data == options.data == stored
    assert fresh._parameters["scale"].value == 0.5


@pytest.mark.parametrize("stored", [{"unknown": 1}, {"pattern": "x"}, {"tags": [{"text": "a"}]}])
def test_other_names_and_kinds_are_skipped(options, stored):
    options._parameters["smoothing"].value = 9
    options.load(stored)
    assert options.data == {}
    assert options._parameters["pattern"].text == ".+"
    options._apply(stored)
    assert options.data == {}


def test_load_resets_before_failing(options):
    options._parameters["smoothing"].value = 9
    with pytest.raises(AttributeError):
        options.load(None)
    assert options._parameters["smoothing"].value == 2


def test_an_input_failure_ends_the_walk(options):
    options._parameters["axis"].load = None  # not callable: the walk stops there
    with pytest.raises(TypeError):
        options._apply({"scale": 0.5, "axis": "y_up", "smoothing": 4})
    assert options._parameters["scale"].value == 0.5 and options._parameters["smoothing"].value == 2


@pytest.mark.parametrize(
    "contents",
    [
        lambda a, b: (a, P.Switch("flag"), P.Group("g", (b,))),
        lambda a, b: (P.Group("g", (a,)), P.Group("h", [P.Group("i", (b,))])),
        lambda a, b: (a, b),
    ],
    ids=["top_and_group", "two_groups", "top_level"],
)
def test_two_inputs_of_one_name_are_refused(contents):
    with pytest.raises(core.Error.AttributeNameRepeat):
        P.Options("fmt", contents=contents(P.IntRange("size", value=1), P.IntRange("size", value=2)))


def test_one_input_shown_twice_is_one_entry():
    size = P.IntRange("size", value=1)
    options = P.Options("fmt", contents=(size, P.Switch("flag"), P.Group("g", (size,))))
    assert list(options._parameters) == ["size", "flag"] and options._parameters["size"] is size
    options.load({"size": 7})
    assert size.value == 7 and options.data == {"size": 7}


def test_combo_box_without_items_is_never_stored():
    combo = P.ComboBox("axis", [])
    options = P.Options("fmt", contents=(combo,))
    assert options._defaults == {} and options.data == {}


def test_name_without_captured_default_counts_as_changed(options):
    del options._defaults["smoothing"]
    assert options.data == {"smoothing": 2}


class Restless(int):
    """An integer that never equals anything, itself included."""

    __hash__ = int.__hash__

    def __ne__(self, other):
        return True


class RestlessName(str):
    """A name that differs from every value, itself included."""

    __hash__ = str.__hash__

    def __ne__(self, other):
        return True


@pytest.mark.parametrize(
    "node, name",
    [
        (lambda: P.FloatRange("scale", value=float("nan")), "scale"),
        (lambda: P.IntRange("count", value=Restless(3)), "count"),
        (lambda: P.ComboBox("axis", [P.ComboBox.Item(RestlessName("y_up"))]), "axis"),
    ],
    ids=["FloatRange", "IntRange", "ComboBox"],
)
def test_a_value_that_differs_from_itself_is_stored(node, name):
    options = P.Options("fmt", contents=(node(),))
    stored = options.data
    assert list(stored) == [name]
    assert stored[name] is options._defaults[name]


def test_static_tests():
    group = P.Group()
    assert P.Options.is_group(group) and not P.Options.is_group(P.Switch("a"))
    assert P.Options.is_input(P.RegEx("a")) and P.Options.is_input(P._Input("a"))
    assert not P.Options.is_input(group) and not P.Options.is_input(P.TextInput())
    assert P.Options.is_switch(P.Switch("a")) and not P.Options.is_switch(P.IntRange("a"))
    assert P.Options.is_integer(P.IntRange("a")) and not P.Options.is_integer(P.FloatRange("a"))
    assert P.Options.is_float(P.FloatRange("a")) and not P.Options.is_float(1.0)
    assert P.Options.is_combobox(P.ComboBox("a", [])) and not P.Options.is_combobox(P.Switch("a"))
    assert P.Options("fmt").is_switch(P.Switch("a")) is True


def test_group():
    switch = object()
    contents = [P.Switch("a")]
    group = P.Group("G", contents, switch)
    assert group.label == "G" and group._contents is contents and group.visibility_switch is switch
    assert list(group) == contents
    copy = group.clone()
    assert copy.label == "G" and type(copy._contents) is tuple and copy.visibility_switch is switch
    assert copy._contents[0] is not contents[0]
    with pytest.raises(AttributeError):
        group.visibility_switch = None
    default = P.Group()
    assert (default.label, default._contents, default.visibility_switch) == ("", (), None)


def test_group_clone_reads_the_visibility_switch_property():
    switch = object()
    Shown = type("Shown", (P.Group,), {"visibility_switch": property(lambda self: switch)})
    copy = Shown("G").clone()
    assert type(copy) is P.Group and copy.visibility_switch is switch


def test_clone_copies_values_and_keeps_the_captured_defaults(options):
    table = options._parameters
    table["scale"].value = 0.75
    table["axis"].set_selected(table["axis"].y_up)
    copy = options.clone()
    assert (copy.attr, copy.label, copy.help_text) == ("fbx", "FBX", "help")
    assert list(copy._parameters) == list(table)
    assert copy.data == options.data == {"scale": 0.75, "axis": "y_up"}
    assert copy._defaults == options._defaults and copy._defaults is not options._defaults
    assert all(copy._parameters[name] is not table[name] for name in table)
    # The copy's group is shown by the copy's own switch.
    assert list(copy)[1].visibility_switch is copy._parameters["embed"]
    assert list(options)[1].visibility_switch is table["embed"]
    copy._parameters["smoothing"].value = 8
    assert options.data == {"scale": 0.75, "axis": "y_up"}
    copy.load({})
    assert copy._parameters["scale"].value == 1.0


def test_clone_gives_every_group_the_copy_s_own_switch():
    outer, inner, elsewhere = P.Switch("outer", True), P.Switch("inner"), P.Switch("elsewhere")
    deep = P.Group("deep", (P.IntRange("size"),), inner)
    options = P.Options("fmt", contents=(
        outer,
        P.Group("a", (inner, deep), outer),
        P.Group("b", (), elsewhere),
        P.Group("c", (), "not a node"),
    ))
    copy = options.clone()
    a, b, c = list(copy)[1:]
    assert a.visibility_switch is copy._parameters["outer"]
    assert list(a)[1].visibility_switch is copy._parameters["inner"]
    # A switch that is no input of the set stays what it was.
    assert b.visibility_switch is elsewhere and c.visibility_switch == "not a node"
    assert all(group.visibility_switch is not node for group in (a, list(a)[1]) for node in (outer, inner))


def test_clone_needs_nodes_that_copy_themselves():
    options = P.Options("fmt", contents=(P.Switch("a"), 5))
    with pytest.raises(AttributeError):
        options.clone()


def test_nodes_added_later_are_not_in_the_table():
    contents = [P.Switch("a")]
    options = P.Options("fmt", contents=contents)
    contents.append(P.Switch("b", True))
    assert len(list(options)) == 2 and list(options._parameters) == ["a"]
    options.load({"b": False})
    assert contents[1].enabled is True
