import pytest

import core

P = core.Parameters


def default_slice():
    return P.IntSlice(
        P.IntRange("first", minimum=0, maximum=10, step=2, value=1, units="px"),
        P.IntRange("last", minimum=0, maximum=10, step=2, value=4),
    )


def bounds(int_range):
    return (int_range.minimum, int_range.maximum, int_range.step, int_range.prefix, int_range.units)


@pytest.fixture
def slices():
    return P.IntSliceList("spans", default_slice(), help_text="help")


def test_new_list_and_add(slices):
    assert slices.data == [] and list(slices) == []
    assert (slices.attr, slices.label, slices.help_text) == ("spans", "", "help")
    added = slices.add()
    assert list(slices) == [added]
    assert (added.start.value, added.stop.value) == (1, 4)
    assert (added.start.attr, added.stop.attr) == ("start", "stop")
    assert bounds(added.start) == (0, 10, 2, "", "px")
    assert bounds(added.stop) == (0, 10, 2, "", "")
    assert slices.data == [{"start": {"value": 1}, "stop": {"value": 4}}]


def test_load_builds_new_ranges_with_the_list_bounds(slices):
    slices.load([{"start": {"value": 3}, "stop": {"value": 7}}, {}, {"start": {"value": 500}}])
    # A value left out is the declared slice's; a stored one is held as it is.
    assert slices.data == [
        {"start": {"value": 3}, "stop": {"value": 7}},
        {"start": {"value": 1}, "stop": {"value": 4}},
        {"start": {"value": 500}, "stop": {"value": 4}},
    ]
    for item in slices:
        assert (item.start.attr, item.stop.attr) == ("start", "stop")
        assert (item.start.label, item.start.help_text) == ("", "")
        assert bounds(item.start) == (0, 10, 2, "", "px") and bounds(item.stop) == (0, 10, 2, "", "")


@pytest.mark.parametrize("stored", [[], {}])
def test_load_of_nothing_empties_the_list(slices, stored):
    slices.add()
    slices.load(stored)
    assert slices.data == []


@pytest.mark.parametrize(
    "stored, error",
    [
        ({"a": 1}, AttributeError),
        ([{"start": {"value": 1}}, None], AttributeError),
        ([{"start": 5}], AttributeError),
        (None, TypeError),
    ],
)
def test_a_failing_load_keeps_the_slices(slices, stored, error):
    kept = slices.add()
    with pytest.raises(error):
        slices.load(stored)
    assert list(slices) == [kept]


@pytest.mark.parametrize("own_units, default_units, expected", [("cm", "", "cm"), ("cm", "px", "px")])
def test_given_slices_take_the_default_bounds_in_place(own_units, default_units, expected):
    dflt = P.IntSlice(P.IntRange("a", 0, 10, 2, units=default_units, prefix="#"), P.IntRange("b", 5, 6, 1))
    given = P.IntSlice(P.IntRange("x", -5, 500, 7, 3, units=own_units, label="X"), P.IntRange("y", value=9))
    slices = P.IntSliceList("spans", dflt, [given])
    assert next(iter(slices)) is given
    assert bounds(given.start) == (0, 10, 2, "#", expected)
    assert (given.start.value, given.start.attr, given.start.label) == (3, "x", "X")
    assert bounds(given.stop) == (5, 6, 1, "", "")


@pytest.mark.parametrize(
    "build",
    [
        lambda: P.IntSliceList("spans", default_slice(), [P.IntRange("x")]),
        lambda: P.IntSliceList("spans", P.IntRange("x")),
        lambda: P.IntSliceList("spans", default_slice(), help_text=1),
        lambda: P.IntSlice(P.IntRange("a"), P.FloatRange("b")),
        lambda: P.IntSlice(None, P.IntRange("b")),
    ],
)
def test_wrong_kinds_raise_a_bare_type_error(build):
    with pytest.raises(TypeError) as caught:
        build()
    assert caught.value.args == ()


def test_pop(slices):
    first, second = slices.add(), slices.add()
    assert slices.pop(0) is None
    assert list(slices) == [second]
    with pytest.raises(IndexError):
        slices.pop(5)
    slices.add()
    slices.pop(-1)
    assert list(slices) == [second]


def test_clone_keeps_the_default_and_the_help_text(slices):
    slices.load([{"start": {"value": 2}, "stop": {"value": 8}}])
    copy = slices.clone()
    assert (copy.attr, copy.help_text) == ("spans", "help")
    assert copy._default is slices._default
    assert copy.data == slices.data
    assert next(iter(copy)) is not next(iter(slices))
    next(iter(copy)).start.value = 0
    assert slices.data == [{"start": {"value": 2}, "stop": {"value": 8}}]


def test_add_uses_the_values_read_at_construction(slices):
    slices._default.start.value = 9
    assert slices.add().start.value == 1
    assert slices.clone().add().start.value == 9


def test_slice_load_clone_and_data():
    item = P.IntSlice(P.IntRange("a", value=1, label="A"), P.IntRange("b", value=2))
    item.load({"stop": {"value": 5}})
    assert item.data == {"start": {"value": 1}, "stop": {"value": 5}}
    copy = item.clone()
    assert copy.start is not item.start and vars(copy.start) == vars(item.start)
    with pytest.raises(AttributeError):
        item.load({"start": {"value": 3}, "stop": None})
    assert item.start.value == 3 and item.stop.value == 5


@pytest.mark.parametrize(
    "start, stop, loaded",
    [
        # A declared slice inside the list's bounds is the fallback as it is.
        (dict(value=3), dict(value=6), (3, 6)),
        # The class values of a range declared with its bounds alone lie
        # outside them: the fallback is brought inside.
        (dict(), dict(), (10, 10)),
        (dict(value=-4), dict(value=70), (0, 10)),
    ],
)
def test_a_slice_stored_without_values_takes_the_declared_slice_within_bounds(start, stop, loaded):
    declared = P.IntSlice(P.IntRange("a", 0, 10, **start), P.IntRange("b", 0, 10, **stop))
    slices = P.IntSliceList("spans", declared)
    slices.load([{}, {"start": {}}, {"stop": {"value": 5}}])
    first, second, third = slices
    assert (first.start.value, first.stop.value) == loaded
    assert (second.start.value, second.stop.value) == loaded
    assert (third.start.value, third.stop.value) == (loaded[0], 5)
    assert all(s.start.minimum == 0 and s.start.maximum == 10 for s in slices)


def test_spec_and_apply_spec_on_the_class():
    source = P.IntRange("a", 1, 2, 3, prefix="p", units="u")
    spec = P.IntSliceList._InputSpec(source)
    assert (spec.prefix, spec.units, spec.minimum, spec.maximum, spec.step) == ("p", "u", 1, 2, 3)
    target = P.IntRange("b", value=70, prefix="q")
    P.IntSliceList._apply_spec(target, spec)
    assert bounds(target) == (1, 2, 3, "p", "u") and target.value == 70


def test_a_stored_value_of_the_wrong_kind_fails_the_copy(slices):
    slices.load([{"start": {"value": "x"}}])
    assert slices.data[0]["start"] == {"value": "x"}
    with pytest.raises(TypeError):
        slices.clone()
