"""The pattern made from a project record: one rule with its own checklist
per project rule, the tree of the record's pattern, the effective pattern
sorted."""

import pytest

import core
from patterns import H

P = core.Parameters
ProjectRule = core._Project.Settings.Rule
Record = core._Project.Settings.Record
Pattern = H.Pattern


class Mid(core.Check.Base):
    pass


def check_class(class_id):
    return type(class_id.title(), (Mid,), {
        "class_id": class_id, "short_name": class_id.upper(), "category": "object",
        "parameters": staticmethod(lambda: P.Block()),
    })


CLASSES = [check_class("a"), check_class("b")]


def rule(name, regex="", checks=None, **fields):
    return ProjectRule({"name": name, "regex": regex, "checklist": checks or {}, **fields})


def node(r, *children):
    return {"stamp": r.stamp, "children": list(children)}


def record(rules, *tree):
    return Record(None, {"rules": [r.data for r in rules], "pattern": list(tree)})


def names(scopes):
    return [s.rule.name for s in scopes]


def test_a_record_without_rules_or_tree():
    p = Pattern(CLASSES)
    p.set(record([]))
    assert p.get() == [] and p.has_ghost() is False and p._rules == {}


def test_each_rule_gets_a_checklist_of_its_own_from_its_configuration():
    checked = rule("checked", checks={"a": {"enabled": True}})
    unchecked = rule("unchecked", checks={"b": {"enabled": False}})
    p = Pattern(CLASSES)
    p.set(record([checked, unchecked], node(checked), node(unchecked)))
    first, second = p.get_checklist(checked.stamp), p.get_checklist(unchecked.stamp)
    assert type(first) is core.Check._List and first is not second
    assert [c.enabled for c in first] == [True, False] and [c.enabled for c in second] == [False, False]
    assert p.is_verifiable(checked.stamp) is True and p.is_verifiable(unchecked.stamp) is False
    assert p.get_checklist("unknown") is None and p.is_verifiable("unknown") is False
    pattern_rule = p._rules[checked.stamp]
    assert (pattern_rule.stamp, pattern_rule.name, pattern_rule.checklist) == (checked.stamp, "checked", first)


def test_a_later_rule_with_a_stamp_already_held_replaces_the_earlier():
    first = rule("first")
    second = ProjectRule({**first.data, "name": "second"})
    p = Pattern(CLASSES)
    p._set_rules([first, second])
    assert list(p._rules) == [first.stamp] and p._rules[first.stamp].name == "second"


def test_rules_that_fail_part_way_leave_the_rules_held():
    kept = rule("kept")
    p = Pattern(CLASSES)
    p._set_rules([kept])
    held = p._rules

    def failing():
        yield rule("new")
        raise OSError("the record could not be read")

    with pytest.raises(OSError):
        p._set_rules(failing())
    assert p._rules is held and list(held) == [kept.stamp]


def test_the_tree_shares_one_rule_per_stamp_and_its_ghost_gives_the_effective_pattern():
    ghost, arm, hand, prop = rule("ghost", types=["transform"]), rule("arm", "arm"), rule("hand", "hand"), rule("prop")
    p = Pattern(CLASSES)
    p.set(record([ghost, arm, hand, prop], node(prop), node(ghost, node(arm, node(hand)), node(hand)), node(hand)))
    assert p.get_ghost() is p._hierarchy[1] and p.get() is p.get_ghost().children
    assert names(p._hierarchy) == ["prop", "ghost", "hand"]
    effective = p.get()
    assert sorted(names(effective)) == ["arm", "hand"]
    assert effective[0].rule is not None
    hands = [s for s in effective if s.rule.name == "hand"] + [c for s in effective for c in s.children]
    assert len(hands) == 2 and hands[0].rule is hands[1].rule is p._rules[hand.stamp]


def test_set_sorts_the_effective_pattern_as_the_sorter_does():
    user, definer, plain = rule("user", "<side>_hand"), rule("definer", "<side:(L|R)>_arm"), rule("plain", "x")
    tree = [node(user), node(plain), node(definer)]
    p = Pattern(CLASSES)
    p.set(record([user, definer, plain], *tree))
    unsorted = Pattern(CLASSES)
    unsorted._set_rules(record([user, definer, plain]).rules)
    unsorted._set_hierarchy(record([user, definer, plain], *tree).pattern)
    H.Pattern._Sorter.sort(unsorted.get())
    assert names(p.get()) == names(unsorted.get())
    assert names(p.get()).index("definer") < names(p.get()).index("user")


def test_setting_again_refills_the_list_a_caller_holds():
    a, b = rule("a"), rule("b")
    p = Pattern(CLASSES)
    p.set(record([a], node(a)))
    held, table = p.get(), p._rules
    p.set(record([b], node(b), node(b)))
    assert held is p.get() and names(held) == ["b", "b"] and p._rules is not table


def test_set_goes_through_the_pattern_s_own_steps():
    steps = []

    class Mine(Pattern):
        def _set_rules(self, rules):
            steps.append("rules")
            return super()._set_rules(rules)

        def _set_hierarchy(self, pattern, root=None):
            steps.append("tree")
            return super()._set_hierarchy(pattern, root)

    a = rule("a")
    p = Mine(CLASSES)
    p.set(record([a], node(a)))
    assert steps == ["rules", "tree", "tree"] and names(p.get()) == ["a"]


@pytest.mark.parametrize("bad", [None, 5])
def test_a_record_without_a_rule_list_fails(bad):
    class Broken:
        rules = bad
        pattern = None

    with pytest.raises(TypeError):
        Pattern(CLASSES).set(Broken())
