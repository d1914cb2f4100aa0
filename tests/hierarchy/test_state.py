"""The anchor capture state: copies that share nothing, the union of two
states, and equality by the stored hash."""

import pytest

import core

State = core._Hierarchy.Anchor._State

L = ("L", "|r|L_arm")
R = ("R", "|r|R_arm")


def state(table):
    s = State()
    s.set(table)
    return s


def test_new_states_are_empty_and_equal():
    a, b = State(), State()
    assert a.expressions == {} and a.get_hash() == 0 and hash(a) == 0
    assert a == b and not (a != b)
    assert {a: 1}[b] == 1


@pytest.mark.parametrize("other", [None, 0, {}, "x", object()])
def test_a_state_is_unequal_to_anything_else(other):
    assert (State() == other) is False


def test_set_expressions_copies_into_new_sets_and_keeps_the_hash():
    s = State()
    source = {"<b:y>": [L, L], "<a:x>": (R,)}
    s.set_expressions(source)
    assert list(s.expressions) == ["<b:y>", "<a:x>"]
    assert s.expressions == {"<b:y>": {L}, "<a:x>": {R}}
    assert all(type(v) is set for v in s.expressions.values())
    assert s.get_hash() == 0
    s.make_hash()
    assert s.get_hash() != 0
    with pytest.raises(AttributeError):
        s.set_expressions(None)


def test_the_hash_follows_content_and_key_order_not_insertion_order_of_captures():
    one = state({"<a:x>": [L, R], "<b:y>": []})
    two = state({"<a:x>": [R, L], "<b:y>": []})
    swapped = state({"<b:y>": [], "<a:x>": [L, R]})
    assert one == two and hash(one) == hash(two)
    assert one != swapped
    assert one != state({"<a:x>": [L], "<b:y>": []})


def test_captures_added_in_place_leave_the_stored_hash_until_it_is_made_again():
    s = state({"<a:x>": [L]})
    before = s.get_hash()
    s.expressions["<a:x>"].add(R)
    assert s.get_hash() == before
    copy = s.clone()
    assert copy.get_hash() != before and copy.expressions == s.expressions
    target = State()
    target.apply(s)
    assert target == copy
    s.make_hash()
    assert s == copy == target


def test_clone_and_apply_share_no_set():
    s = state({"<a:x>": [L]})
    copy = s.clone()
    target = State()
    target.apply(s)
    target.expressions["<a:x>"].add(R)
    copy.expressions["<a:x>"].discard(L)
    assert s.expressions == {"<a:x>": {L}}
    assert copy.expressions["<a:x>"] is not s.expressions["<a:x>"]
    live = target
    target.apply(copy)
    assert target is live and target.expressions == {"<a:x>": set()}


def test_the_sum_unites_per_definition_in_first_seen_order_and_changes_neither_operand():
    left = state({"<a:x>": [L], "<c:z>": []})
    right = state({"<b:y>": [R], "<a:x>": [R]})
    total = left + right
    assert list(total.expressions) == ["<a:x>", "<c:z>", "<b:y>"]
    assert total.expressions == {"<a:x>": {L, R}, "<c:z>": set(), "<b:y>": {R}}
    assert total == state({"<a:x>": [L, R], "<c:z>": [], "<b:y>": [R]})
    total.expressions["<a:x>"].add(("q", "|q"))
    assert left.expressions == {"<a:x>": {L}, "<c:z>": set()}
    assert right.expressions == {"<b:y>": {R}, "<a:x>": {R}}


def test_in_place_addition_rebinds_to_a_new_state():
    s = state({"<a:x>": [L]})
    held = s
    s += state({"<a:x>": [R]})
    assert s is not held and held.expressions == {"<a:x>": {L}}
    assert s.expressions == {"<a:x>": {L, R}}
