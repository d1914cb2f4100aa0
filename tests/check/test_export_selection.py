"""_Export.Options: a stored or cloned selection names a format by its attr,
also when an earlier format carries that text as its label."""

import pytest

import core

P = core.Parameters
Options = core._Export.Options


def fmt(attr, label):
    return P.Options(attr, label, "", (P.IntRange("smoothing", value=2),))


@pytest.fixture
def options():
    # The legacy format is listed first and carries the current one's attr as label.
    return Options(fmt("FBX_LEGACY", "FBX"), fmt("FBX", "FBX 2020"), fmt("OBJ", "Wavefront"))


@pytest.mark.parametrize("restore", [
    lambda options, source: options.load(source.data),
    lambda options, source: source.clone(),
], ids=["stored", "cloned"])
def test_a_restored_selection_finds_its_attr_before_any_label(options, restore):
    source = Options(*(option.clone() for option in options))
    source.select("FBX 2020")
    assert source.data["selected"] == "FBX"
    restored = restore(options, source) or options
    assert restored.selected.attr == "FBX"


def test_a_stored_selection_that_is_only_a_label_still_selects_by_label(options):
    options.load({"selected": "Wavefront"})
    assert options.selected.attr == "OBJ"
    options.load({"selected": "nothing"})
    assert options.selected.attr == "OBJ"


def test_select_of_a_text_keeps_its_order_of_tests(options):
    options.select("FBX")
    assert options.selected.attr == "FBX_LEGACY"
