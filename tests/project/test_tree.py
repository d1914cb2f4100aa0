"""The pattern tree: nodes that hold rule objects, editing by identity, the
indented text form, the stored form and loading it against a rule list."""

import pytest

import core
from project_helpers import Rule, make_rule, rule_list

Tree = Rule.Tree


def leaf(name):
    return Tree.Node(make_rule(name))


def tree_of(*top):
    root = Tree.Root()
    for node in top:
        root.append(node)
    return root


def test_new_root():
    root = Tree.Root()
    assert root.is_empty() is True
    assert root.data == [] and str(root) == ""
    with pytest.raises(TypeError):
        Tree.Root(1)


def test_classes():
    assert issubclass(Tree.Node, Tree._Node) and issubclass(Tree.Root, Tree._Node)
    assert not issubclass(Tree.Node, Tree.Root) and not issubclass(Tree.Root, Tree.Node)
    rule = make_rule("a")
    for cls in (Tree._Node, Tree.Node, Tree.Root):
        node = cls.create_node(rule)
        assert type(node) is Tree.Node and node.rule is rule and node.children == []


def test_text_form_of_a_single_leaf():
    root = tree_of(leaf("N"))
    assert str(root) == "N\n"
    assert str(root.children[0]) == "N\n"


def test_text_form_indents_each_level():
    b, c = leaf("B"), leaf("C")
    b.append(c)
    root = tree_of(leaf("A"), b)
    assert str(root) == "A\n\nB\n  C"
    d, e = leaf("D"), leaf("E")
    c.append(d)
    c.append(e)
    d.append(leaf("F"))
    assert str(b) == "B\n  C\n    D\n      F\n    E"
    assert str(root) == "A\n\nB\n  C\n    D\n      F\n    E"


def test_text_form_shows_the_rules_as_they_are_now():
    node = leaf("body")
    root = tree_of(node)
    node.rule.name = "torso"
    assert str(root) == "torso\n"
    node.rule._name = 42
    assert str(root) == "42\n"


def test_stored_form_orders_keys_at_every_depth():
    top = leaf("A")
    middle = leaf("B")
    top.append(middle)
    middle.append(leaf("C"))
    root = tree_of(top)
    data = root.data
    assert data == [
        {
            "stamp": top.rule.stamp,
            "children": [{"stamp": middle.rule.stamp, "children": [{"stamp": middle.children[0].rule.stamp, "children": []}]}],
        }
    ]
    node = data[0]
    while node:
        assert list(node) == ["stamp", "children"]
        node = node["children"][0] if node["children"] else None
    assert root.data is not data and root.data == data


def test_append_and_remove_go_by_identity():
    rule = make_rule("a")
    first, same_rule = Tree.Node(rule), Tree.Node(rule)
    second = leaf("b")
    root = tree_of(first, second)
    root.append(first)
    assert root.children == [first, second]
    root.append(same_rule)
    assert root.children == [first, second, same_rule]
    grandchild = leaf("c")
    second.append(grandchild)
    root.remove(grandchild)
    root.remove(leaf("d"))
    assert root.children == [first, second, same_rule] and second.children == [grandchild]
    root.remove(first)
    assert root.children == [second, same_rule]


def test_is_root_looks_at_the_top_level_by_identity():
    top, below = leaf("a"), leaf("b")
    top.append(below)
    root = tree_of(top)
    assert root.is_root(top.rule) is True
    assert root.is_root(below.rule) is False
    assert root.is_root(Rule(top.rule.data)) is False


def test_node_children_list():
    rule = make_rule("a")
    given_empty = []
    assert Tree.Node(rule).children == []
    assert Tree.Node(rule, given_empty).children is not given_empty
    assert Tree.Node(rule).children is not Tree.Node(rule).children
    given = [leaf("b")]
    node = Tree.Node(rule, given)
    assert node.children is given
    node.append(leaf("c"))
    assert len(given) == 2


def test_clear_empties_every_list_of_the_subtree():
    top, middle, low = leaf("a"), leaf("b"), leaf("c")
    top.append(middle)
    middle.append(low)
    root = tree_of(top, leaf("d"))
    held = root.children
    root.clear()
    assert root.is_empty() and root.children is held and held == []
    assert top.children == [] and middle.children == []
    assert top.rule.name == "a"


def stored(*entries):
    return list(entries)


def entry(rule_or_stamp, *children):
    stamp = getattr(rule_or_stamp, "stamp", rule_or_stamp)
    return {"stamp": stamp, "children": list(children)}


def test_load_binds_stamps_to_the_rules_of_the_list(log_records):
    rules = rule_list("a", "b", "c")
    a, b, c = list(rules)
    root = Tree.Root()
    root.load(stored(entry(a, entry(b), entry(c)), {"stamp": c.stamp}), rules)
    assert log_records == []
    assert [node.rule for node in root.children] == [a, c]
    assert [node.rule for node in root.children[0].children] == [b, c]
    assert root.children[1].children == []
    assert root.data == stored(entry(a, entry(b), entry(c)), entry(c))


def test_load_drops_unknown_stamps_with_one_warning_each(log_records):
    rules = rule_list("a", "b")
    a, b = list(rules)
    root = Tree.Root()
    data = stored(entry("f" * 16, entry(a), entry(b)), entry(b, entry("0" * 16), {"children": []}, entry(None)), entry(a))
    root.load(data, rules)
    assert log_records == [("warning", "Incompatible Hierarchy Settings")] * 4
    assert [node.rule for node in root.children] == [b, a]
    assert root.children[0].children == []


def test_load_binds_a_shared_stamp_to_the_first_rule(log_records):
    rules = rule_list("a")
    (a,) = list(rules)
    twin = Rule(a.data)
    rules.append(twin)
    root = Tree.Root()
    root.load([entry(a)], rules)
    assert root.children[0].rule is a


def test_load_asks_a_replaced_get(log_records):
    class Renamed(Rule.List):
        def get(self, stamp):
            return super().get(stamp.lower())

    rules = Renamed([{"name": "a"}])
    (a,) = list(rules)
    root = Tree.Root()
    root.load([entry(a.stamp.upper())], rules)
    assert root.children[0].rule is a and log_records == []


def test_load_compares_stamps_that_are_not_text(log_records):
    rules = rule_list("a", "b")
    a, b = list(rules)
    a._stamp = 5
    root = Tree.Root()
    root.load([entry(b), entry(5.0), entry("5")], rules)
    assert [node.rule for node in root.children] == [b, a]
    assert log_records == [("warning", "Incompatible Hierarchy Settings")]


def test_load_replaces_the_top_level_list():
    rules = rule_list("a")
    (a,) = list(rules)
    root = tree_of(leaf("x"))
    former = root.children
    root.load([entry(a)], rules)
    assert root.children is not former and len(former) == 1
    root.load([], rules)
    assert root.is_empty()


@pytest.mark.parametrize("data", [[None], [{"stamp": 1, "children": 5}], 7])
def test_load_errors_reach_the_caller_and_keep_the_tree(data):
    rules = rule_list("a")
    (a,) = list(rules)
    if isinstance(data, list) and isinstance(data[0], dict):
        data[0]["stamp"] = a.stamp
    root = tree_of(leaf("x"))
    former = root.children
    with pytest.raises((AttributeError, TypeError)):
        root.load(data, rules)
    assert root.children is former


def test_a_tree_that_leads_back_into_itself_raises_instead_of_crashing():
    node = leaf("loop")
    node.children.append(node)
    root = tree_of(node)
    for operation in (lambda: str(root), lambda: root.data, root.clear):
        with pytest.raises(RecursionError):
            operation()


def test_children_replaced_by_host_code():
    root = Tree.Root()
    root.children = (leaf("a"),)
    assert str(root) == "a\n" and len(root.data) == 1
    with pytest.raises(TypeError, match="must be a list"):
        root.append(leaf("b"))


def test_nodes_are_reached_through_their_own_members():
    class Marked(Tree.Node):
        def __str__(self):
            return "*" + super().__str__()

    top = Marked(make_rule("a"))
    top.append(leaf("b"))
    assert str(tree_of(top, leaf("c"))) == "*a\n  b\nc\n"


def test_the_stored_form_reloads_into_an_equal_tree(log_records):
    rules = Rule.List.predefined()
    empty, render, ghost = list(rules)
    top = Tree.Node(ghost)
    for rule in (empty, render):
        top.append(Tree.Node(rule))
    top.children[0].append(Tree.Node(render))
    root = tree_of(top)
    copy = Tree.Root()
    copy.load(root.data, rules)
    assert copy.data == root.data and str(copy) == str(root) == "ghost\n  empty\n    render\n  render"
    assert log_records == []
