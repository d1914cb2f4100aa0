"""Pattern sorting: scopes that define an anchor move ahead of the sibling
scopes that use it; scopes without anchors end the level."""

import pytest

from patterns import H, scope

Sorter = H.Pattern._Sorter
Order = Sorter.Order
Unit = Order.Unit


def level(*regexes):
    return [scope(regex) for regex in regexes]


def sorted_regexes(scopes):
    Sorter.sort(scopes)
    return [s.rule.regex for s in scopes]


def test_worked_example_of_five_scopes():
    scopes = level("plain0", "<side>_1", "<side:[LR]>_2", "plain3", "<side>_4")
    same = list(scopes)
    Sorter.sort(scopes)
    assert scopes == [same[2], same[1], same[4], same[0], same[3]]


@pytest.mark.parametrize(
    "regexes, expected",
    [
        ([], []),
        (["a"], ["a"]),
        (["a", "b", "c"], ["a", "b", "c"]),
        (["<side>_hand", "<side:[LR]>_arm"], ["<side:[LR]>_arm", "<side>_hand"]),
        (["<a:x><b>", "<b:y><a>"], ["<b:y><a>", "<a:x><b>"]),
        (["<part:.+><side>", "<side:[LR]>", "<part>"], ["<side:[LR]>", "<part:.+><side>", "<part>"]),
        (["<x>", "plain", "<y:.+>"], ["<y:.+>", "<x>", "plain"]),
        (["<id>", "<side:[LR]>"], ["<side:[LR]>", "<id>"]),
    ],
)
def test_sort_scopes_orders_one_level(regexes, expected):
    assert sorted_regexes(level(*regexes)) == expected


def test_sort_goes_down_every_level_and_keeps_list_objects():
    inner = level("<s>_b", "<s:[LR]>_a")
    parent = scope("<side>_top", *inner)
    top = [parent, scope("<side:[LR]>_x")]
    children = parent.children
    Sorter.sort(top)
    assert [s.rule.regex for s in top] == ["<side:[LR]>_x", "<side>_top"]
    assert parent.children is children
    assert [s.rule.regex for s in children] == ["<s:[LR]>_a", "<s>_b"]


def test_a_scope_without_a_rule_counts_as_plain():
    scopes = [H.Pattern.Scope(None, []), scope("<s>"), scope("<s:.>")]
    Sorter.sort(scopes)
    assert [s.rule and s.rule.regex for s in scopes] == ["<s:.>", "<s>", None]


def test_orders_and_units():
    order = Order()
    assert order.array == [] and list(order) == []
    first, second = Unit(0), Unit(1)
    order.append(first)
    order.insert(0, second)
    order.insert(2, Unit(2))
    order.reverse()
    assert [u.index for u in order] == [2, 0, 1]
    first.add_definition("a:x")
    first.add_usage("b")
    first.add_usage("b")
    assert first.definition == ["a:x"] and first.usage == ["b", "b"]
    units = Sorter.create_order(level("<a:x>_<b>", "plain", "<c>"))
    assert [(u.index, u.definition, u.usage) for u in units] == [(0, ["a:x"], ["b"]), (1, [], []), (2, [], ["c"])]


def test_has_dependency_is_a_substring_test():
    assert Sorter.has_dependency(["side:[LR]"], ["id"]) is True
    assert Sorter.has_dependency(["side:[LR]"], ["x", "LR"]) is True
    assert Sorter.has_dependency(["side:[LR]"], ["hand"]) is False
    assert Sorter.has_dependency([], ["x"]) is False and Sorter.has_dependency(["x:y"], []) is False


def test_shuffle_scopes_reorders_in_place():
    scopes = level("a", "b", "c")
    same = list(scopes)
    order = Order()
    for index in (2, 0, 1):
        order.append(Unit(index))
    Sorter.shuffle_scopes(scopes, order)
    assert scopes == [same[2], same[0], same[1]]
