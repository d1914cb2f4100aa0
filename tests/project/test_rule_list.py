"""The rule list: predefined rules, free names on append, the single ghost,
removal by identity, renaming, reordering and lookup by stamp."""

import pytest

import core
from project_helpers import Rule, make_rule, rule_list

Success = core.Constants.Plugin.Status.Success
Failure = core.Constants.Plugin.Status.Failure


def names_in_order(rules):
    return [rule.name for rule in rules]


def test_empty_list():
    rules = Rule.List([])
    assert rules.is_empty() is True
    assert rules.names == [] and rules.data == []
    assert rules.has_ghost() is False
    assert rules.get("0123456789abcdef") is None
    assert list(rules) == []


def test_predefined_rules():
    rules = Rule.List.predefined()
    assert names_in_order(rules) == ["empty", "render", "ghost"]
    assert rules.names == ["empty", "ghost", "render"]
    assert rules.has_ghost() is True and rules.is_empty() is False
    fields = [(r.regex, r.types, r.range.data, r.color, r.icon, r.check_config.data) for r in rules]
    assert fields == [
        (".+", [], [1, 1], "#000000", "Something", {}),
        (".+", ["mesh"], [1, 1], "#4390ea", "Render", {}),
        ("", [], [0, 99], "#262626", "Ghost", {}),
    ]
    assert rules.get(list(rules)[2].stamp).is_ghost()
    again = Rule.List.predefined()
    assert not {r.stamp for r in rules} & {r.stamp for r in again}
    # Each call builds its own rules and lists.
    assert list(again)[1].types is not list(rules)[1].types


def test_append_gives_free_names():
    rules = Rule.List.predefined()
    first, second, plain = make_rule("render"), make_rule("render"), make_rule()
    assert rules.append(first) is Success and first.name == "render0"
    assert rules.append(second) is Success and second.name == "render1"
    assert rules.append(plain) is Success and plain.name == "name"
    assert names_in_order(rules)[-3:] == ["render0", "render1", "name"]
    assert all(rules.has_unique_name(rule) for rule in rules)


def test_a_second_ghost_is_refused():
    rules = Rule.List.predefined()
    ghost = make_rule("ghost")
    assert rules.append(ghost) is Failure
    assert len(list(rules)) == 3 and ghost.name == "ghost"
    existing = list(rules)[2]
    assert rules.remove(existing) is Success
    assert rules.append(ghost) is Success
    assert ghost.name == "ghost" and list(rules)[-1] is ghost


def test_remove_goes_by_identity_and_frees_the_name():
    rules = Rule.List.predefined()
    render = list(rules)[1]
    assert rules.remove(Rule(render.data)) is Failure
    assert rules.remove(object()) is Failure
    assert len(list(rules)) == 3
    assert rules.remove(render) is Success
    assert names_in_order(rules) == ["empty", "ghost"]
    assert rules.remove(render) is Failure
    again = make_rule("render")
    rules.append(again)
    assert again.name == "render"


def test_rename_moves_the_name_in_use():
    rules = rule_list("body", "arm")
    body = list(rules)[0]
    assert rules.rename(body, "torso") is None
    assert body.name == "torso"
    newcomer = make_rule("body")
    rules.append(newcomer)
    assert newcomer.name == "body"
    # Neither uniqueness nor the ghost limit is tested.
    rules.rename(body, "arm")
    assert rules.has_unique_name(body) is False


@pytest.mark.parametrize("name", [5, None, b"body", ["torso"]])
def test_rename_with_a_name_that_is_not_text_changes_nothing(name):
    rules = rule_list("body")
    body = list(rules)[0]
    rules.rename(body, name)
    assert body.name == "body"
    # The names in use still hold "body": another one gets a number.
    newcomer = make_rule("body")
    rules.append(newcomer)
    assert newcomer.name == "body0"


def test_stored_duplicates_load_unchanged():
    rules = Rule.List([{"name": "empty"}, {"name": "empty"}, {"name": "ghost"}, {"name": "ghost"}])
    assert names_in_order(rules) == ["empty", "empty", "ghost", "ghost"]
    assert rules.names == ["empty", "empty", "ghost", "ghost"]
    assert [rules.has_unique_name(rule) for rule in rules] == [False, False, False, False]
    newcomer = make_rule("empty")
    rules.append(newcomer)
    assert newcomer.name == "empty0"


@pytest.mark.parametrize(
    "names, outsider, unique",
    [
        (["body"], "body", False),
        (["body"], "arm", True),
        ([], "body", True),
    ],
)
def test_has_unique_name_of_a_rule_outside_the_list(names, outsider, unique):
    assert rule_list(*names).has_unique_name(make_rule(outsider)) is unique


def test_the_only_rule_has_a_unique_name():
    rules = rule_list("body")
    assert rules.has_unique_name(list(rules)[0]) is True


def test_names_sort_by_character_code():
    assert rule_list("render", "Something", "empty").names == ["Something", "empty", "render"]


@pytest.mark.parametrize(
    "picked, expected",
    [
        ("ca", "cadb"),
        ("c", "cdba"),
        ("", "abcd"),
        ("x", "dcba"),
        ("dcba", "dcba"),
        ("bx", "bdca"),
    ],
)
def test_reorder(picked, expected):
    rules = rule_list(*"abcd")
    by_name = {rule.name: rule for rule in rules}
    by_name["x"] = make_rule("x")
    array = rules._array
    rules.reorder(*[by_name[name] for name in picked])
    assert "".join(names_in_order(rules)) == expected
    assert rules._array is array


def test_reorder_ignores_what_is_not_a_rule():
    rules = rule_list(*"abcd")
    rules.reorder("a", None, 3)
    assert names_in_order(rules) == list("abcd")


def test_reorder_puts_the_given_object_in_place_of_the_rule_with_its_stamp():
    rules = rule_list("a", "b")
    a, b = list(rules)
    b2 = Rule(b.data)
    b2.name = "b2"
    rules.reorder(b2, a)
    assert list(rules) == [b2, a]
    assert all(rule is not b for rule in rules)
    # The names in use are not touched: "b" is still one.
    newcomer = make_rule("b")
    rules.append(newcomer)
    assert newcomer.name == "b0"


def test_reorder_keeps_the_front_most_of_rules_that_share_a_stamp():
    rules = rule_list("a", "b")
    a, b = list(rules)
    late = Rule(a.data)
    rules.append(late)
    rules.reorder(b)
    assert list(rules) == [b, a]


def test_reorder_leaves_the_list_when_a_stamp_cannot_be_read():
    class Broken(Rule):
        @property
        def stamp(self):
            raise RuntimeError("no stamp")

        @stamp.setter
        def stamp(self, text):
            pass

    rules = rule_list("a", "b")
    before = list(rules)
    rules._array.append(Broken({}))
    with pytest.raises(RuntimeError):
        rules.reorder(before[1])
    assert list(rules)[:2] == before


def test_get_by_stamp_answers_the_first():
    rules = rule_list("a", "b")
    a, b = list(rules)
    twin = Rule(b.data)
    rules.append(twin)
    assert rules.get(b.stamp) is b
    assert rules.get(core._str(a.stamp)) is a
    assert rules.get(None) is None and rules.get(42) is None


def test_iteration_is_over_the_list_itself():
    rules = rule_list("a")
    iterator = iter(rules)
    rules.append(make_rule("b"))
    assert names_in_order(iterator) == ["a", "b"]


def test_sync_names_follows_names_changed_on_the_rules():
    rules = rule_list("a")
    (a,) = list(rules)
    a.name = "z"
    late = make_rule("a")
    rules.append(late)
    assert late.name == "a0"
    rules.sync_names()
    other = make_rule("a")
    rules.append(other)
    assert other.name == "a"


@pytest.mark.parametrize(
    "array, error",
    [
        ([{"range": [1]}], ValueError),
        ([None], AttributeError),
        (5, TypeError),
    ],
)
def test_construction_errors_reach_the_caller(array, error):
    with pytest.raises(error):
        Rule.List(array)


def test_a_rule_list_built_from_any_iterable():
    rules = Rule.List(iter([{"name": "a"}, {"name": "b"}]))
    assert names_in_order(rules) == ["a", "b"]


def test_storage_replaced_by_host_code_is_reported():
    rules = rule_list("a")
    rules._array = tuple(rules._array)
    for operation in (lambda: rules.data, rules.is_empty, lambda: rules.append(make_rule("b"))):
        with pytest.raises(TypeError, match="must be a list"):
            operation()


def test_operations_reach_the_rules_through_their_members():
    class Loud(Rule):
        @property
        def name(self):
            return "loud"

        @name.setter
        def name(self, text):
            pass

    rules = Rule.List([])
    rules.append(Loud({}))
    assert rules.names == ["loud"]
    assert rules.data[0]["name"] == "loud"
