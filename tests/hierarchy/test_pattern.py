"""Pattern rules, scopes and the pattern's tree with its ghost scope."""

from types import SimpleNamespace

import pytest

from patterns import H, Rule, Scope, config, rule, scope

Pattern = H.Pattern


def test_a_rule_holds_the_project_rule_fields_themselves():
    source = config("<s:.>", ["mesh"], (0, 3), name="arm", icon="Arm", color="#ff0000")
    checklist = object()
    r = Rule(source, checklist)
    for field in ("stamp", "name", "icon", "color", "regex", "types", "range"):
        assert getattr(r, field) is getattr(source, field)
    assert r.checklist is checklist
    assert list(vars(r)) == ["stamp", "name", "icon", "color", "regex", "types", "range", "checklist"]


def test_rule_equality_and_hash():
    base = dict(regex="a", types=["mesh"], count=(1, 2), name="n", stamp="s")
    r = rule(**base)
    assert hash(r) == hash(("s", "n", "a"))
    assert r == rule(**base) and not (r != rule(**base))
    assert r == rule(**{**base}, icon="Other", color="#fff")
    different_types = rule(**{**base, "types": ["transform"]})
    assert different_types != r and hash(different_types) == hash(r)
    assert rule(**{**base, "count": (1, 3)}) != r
    assert (r == "s") is False and (r != None) is True  # noqa: E711
    assert {r: 1}[rule(**base, icon="x")] == 1


@pytest.mark.parametrize(
    "count, expected, optional",
    [((1, 1), {1}, False), ((0, 99), set(range(100)), True), ((3, 2), set(), False), ((-1, 1), {-1, 0, 1}, True)],
)
def test_get_range_and_is_optional(count, expected, optional):
    r = rule(count=count)
    assert r.get_range() == expected
    assert r.is_optional() is optional


def test_get_range_is_a_new_set_each_time_and_needs_integers():
    r = rule(count=(0, 2))
    first = r.get_range()
    first.add(10)
    assert r.get_range() == {0, 1, 2} and r.get_range() is not r.get_range()
    with pytest.raises(TypeError):
        rule(count=(0, 1.5)).get_range()
    with pytest.raises(TypeError):
        rule(count=(0, 1.5)).is_optional()


def test_is_optional_asks_an_overridden_get_range():
    class Wide(Rule):
        def get_range(self):
            return {0}

    assert Wide(config(count=(1, 1)), None).is_optional() is True


def test_scope_stores_its_rule_and_children():
    r, children = rule(), []
    s = Scope(r, children)
    assert s.rule is r and s.children is children


# --- The pattern -------------------------------------------------------------


def node(r, *children):
    return SimpleNamespace(rule=r, children=list(children))


def pattern_of(*nodes, rules=()):
    p = Pattern(None)
    p._rules = {r.stamp: Rule(r, "checklist of " + r.stamp) for r in rules}
    p._set_hierarchy(SimpleNamespace(children=list(nodes)))
    return p


def test_a_new_pattern_is_empty():
    p = Pattern("classes")
    assert p.check_classes == "classes"
    assert p.get() == [] and p.get() is p._hierarchy
    assert p.get_ghost() is None and p.has_ghost() is False
    assert p.get_checklist("x") is None and p.is_verifiable("x") is False


def test_set_hierarchy_mirrors_the_tree_and_shares_one_rule_per_stamp():
    arm, hand = config("arm"), config("hand")
    p = pattern_of(node(arm, node(hand), node(hand)), node(hand), rules=[arm, hand])
    top = p.get()
    assert [s.rule.regex for s in top] == ["arm", "hand"]
    assert [s.rule.regex for s in top[0].children] == ["hand", "hand"]
    assert top[0].children[0].rule is top[0].children[1].rule is top[1].rule
    assert top[1].children == []
    assert p.get_checklist(hand.stamp) == "checklist of " + hand.stamp


def test_a_node_whose_stamp_is_unknown_gives_a_scope_without_rule():
    p = pattern_of(node(config("lost")))
    assert p.get()[0].rule is None
    assert p.get_ghost() is None


def test_setting_again_refills_the_same_top_level_list():
    a, b = config("a"), config("b")
    p = pattern_of(node(a), rules=[a, b])
    held = p.get()
    p._set_hierarchy(SimpleNamespace(children=[node(b), node(b)]))
    assert held is p.get() and [s.rule.regex for s in held] == ["b", "b"]


def test_the_ghost_scope_and_the_effective_pattern():
    ghost, other_ghost, arm, side = config(name="ghost"), config(name="ghost"), config("arm"), config("side")
    p = pattern_of(node(side), node(ghost, node(arm)), node(other_ghost), rules=[ghost, other_ghost, arm, side])
    found = p.get_ghost()
    assert found is p._hierarchy[1] and p.has_ghost() is True
    assert p.get() is found.children
    assert [s.rule.regex for s in p.get()] == ["arm"]
    lonely = pattern_of(node(ghost), node(arm), rules=[ghost, arm])
    assert lonely.get() == [] and lonely.has_ghost()
    capital = config(name="Ghost")
    assert pattern_of(node(capital), rules=[capital]).has_ghost() is False


class Checklist:
    def __init__(self, empty):
        self.empty = empty

    def is_empty(self):
        return self.empty


def test_is_verifiable_asks_the_rules_checklist():
    checked, unchecked = config("a"), config("b")
    p = Pattern(None)
    p._rules = {checked.stamp: Rule(checked, Checklist(False)), unchecked.stamp: Rule(unchecked, Checklist(True))}
    assert p.is_verifiable(checked.stamp) is True
    assert p.is_verifiable(unchecked.stamp) is False
    assert p.is_verifiable("unknown") is False
