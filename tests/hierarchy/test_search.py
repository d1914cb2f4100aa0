"""The layer search: greedy, without backtracking, each scope within its count
range; a wrong layer gives back every capture it made."""

import pytest

import core
from patterns import H, Matcher, rule, scene_of, scope

Search = H.Search
SIDE = "<side:[LR]>"


def search_over(*paths, definitions=()):
    m = Matcher(scene_of(*paths))
    s = m.hierarchy.search
    s.logic.state.set_expressions({d: set() for d in definitions})
    return s


def taken(result):
    return [(r.location.path, r.scope) for r in result]


class StepByStep(Search):
    """A search whose class replaced a step: every step then runs through the
    instance, the way the module's own layer is written down."""

    def scope_match(self, location, scope):
        return super().scope_match(location, scope)


def both_searches(*paths, definitions=()):
    """The same search twice: the module's own, and one that runs step by step."""
    own = search_over(*paths, definitions=definitions)
    steps = StepByStep(own._operator)
    steps.logic.state.set_expressions({d: set() for d in definitions})
    return [own, steps]


@pytest.fixture(params=["own", "steps"])
def which(request):
    return 0 if request.param == "own" else 1


def test_greedy_without_backtracking(which):
    s = both_searches("|x", "|y")[which]
    a, b = scope(".*"), scope("x")
    assert s.layer(["|x", "|y"], [a, b]).is_empty()
    assert s._guess == {a: [s._guess[a][0]]} and [loc.path for loc in s._guess[a]] == ["|x"]
    assert [loc.path for loc in s._locations] == ["|y"]


def test_a_full_scope_leaves_the_rest_in_the_pool(which):
    s = both_searches("|a1", "|a2", "|a3", "|b")[which]
    two, rest = scope("a", count=(2, 2)), scope(".", count=(0, 9))
    result = s.layer(["|a1", "|a2", "|a3", "|b"], [two, rest])
    assert taken(result) == [("|a1", two), ("|a2", two), ("|a3", rest), ("|b", rest)]
    assert s.layer(["|a1", "|a2", "|a3"], [two]).is_empty()
    assert not s.layer(["|a1", "|a2", "|a3"], [two], exact=False).is_empty()


@pytest.mark.parametrize(
    "count, paths, empty",
    [
        ((0, 0), ["|a"], True),  # takes nothing: the object is left over
        ((2, 1), ["|a"], True),  # a maximum below the minimum is never met
        ((0, 1), [], True),
        ((1, 1), [], True),
        ((1, 5), ["|a", "|missing"], False),
    ],
)
def test_count_ranges(which, count, paths, empty):
    s = both_searches("|a")[which]
    result = s.layer(paths, [scope("a", count=count)])
    assert result.is_empty() is empty
    if not empty:
        assert [r.location.path for r in result] == ["|a"]


def test_no_scopes_or_no_locations(which):
    s = both_searches("|a")[which]
    assert s.layer(["|a"], []).is_empty() and s._locations[0].path == "|a"
    assert s.layer(["|a"], [], exact=False).is_empty()
    assert s.layer(["|nothing"], [scope("a", count=(0, 1))]).is_empty()
    assert s._locations == [] and len(s._guess) == 1


def test_a_leaf_scope_refuses_an_object_with_children(which):
    s = both_searches("|p", "|p|c", "|q")[which]
    leaf, parent = scope(".", count=(0, 9)), scope(".", scope(".*", count=(0, 9)), count=(0, 9))
    result = s.layer(["|p", "|q"], [leaf, parent])
    assert taken(result) == [("|q", leaf), ("|p", parent)]


def test_scope_match_tests_types_then_the_leaf_rule_then_the_expression(which):
    s = both_searches(("|m", "polyMesh"), ("|t", "group"), ("|t|c", "group"))[which]
    loc_m, loc_t = s._operator.get_locations(["|m", "|t"])
    mesh_leaf = scope("m", types=["mesh"])
    assert s.scope_match(loc_m, mesh_leaf) is True
    assert s.scope_match(loc_t, scope("t", types=["mesh"])) is False
    assert s.scope_match(loc_t, scope("t")) is False
    assert s.scope_match(loc_t, scope("t", scope("c"))) is True


def test_captures_of_taken_objects_stay_for_later_scopes_and_layers(which):
    s = both_searches("|L_arm", "|L_hand", "|R_hand", definitions=[SIDE])[which]
    arm, hand = scope(SIDE + "_arm", count=(1, 1)), scope("<side>_hand", count=(1, 1))
    result = s.layer(["|L_arm", "|R_hand", "|L_hand"], [arm, hand], exact=False)
    assert taken(result) == [("|L_arm", arm), ("|L_hand", hand)]
    assert s.logic.state.expressions == {SIDE: {("L", "|L_arm")}}
    assert s.logic.state == s.logic.state.clone()  # the stored hash is the content's
    assert s._state.expressions == {SIDE: set()}


def test_a_wrong_layer_gives_back_every_capture(which):
    s = both_searches("|L_a", "|R_a", "|x", definitions=[SIDE])[which]
    s.logic.state.expressions[SIDE].add(("Q", "|q"))
    before = s.logic.state.clone()
    arms, other = scope(SIDE + "_a", count=(1, 2)), scope("y")
    assert s.layer(["|L_a", "|R_a", "|x"], [arms, other]).is_empty()
    assert s.logic.state.expressions == {SIDE: {("Q", "|q")}}
    assert s.logic.state == before
    assert other not in s._guess  # the guess stopped at the scope below its minimum


def test_the_object_that_finds_its_scope_full_leaves_no_capture(which):
    s = both_searches("|L_a", "|R_a", definitions=[SIDE])[which]
    one = scope(SIDE + "_a")
    result = s.layer(["|L_a", "|R_a"], [one], exact=False)
    assert taken(result) == [("|L_a", one)]
    assert s.logic.state.expressions == {SIDE: {("L", "|L_a")}}


def test_two_sibling_scopes_of_one_rule_keep_a_list_each(which):
    s = both_searches("|a", "|b", "|c")[which]
    shared = rule(".", count=(1, 2))
    first, second = scope(shared), scope(shared)
    result = s.layer(["|a", "|b", "|c"], [first, second])
    assert taken(result) == [("|a", first), ("|b", first), ("|c", second)]
    assert [loc.path for loc in s._guess[first]] == ["|a", "|b"]
    assert [loc.path for loc in s._guess[second]] == ["|c"]
    assert s.layer(["|a", "|b"], [first, second]).is_empty()


def test_working_fields_after_a_layer(which):
    s = both_searches("|a", "|b")[which]
    scopes = [scope("a")]
    s.layer(["|b", "|a"], scopes, exact=False)
    assert s._scopes is scopes and s._exact is False
    assert [loc.path for loc in s._locations] == ["|b"]
    assert isinstance(s._state, H.Anchor._State)


def test_steps_one_by_one():
    s = search_over("|a", "|b")
    scopes = [scope("a"), scope("b")]
    s.load_variables(["|a", "|b", "|none"], scopes, True)
    pool = s._locations
    assert [loc.path for loc in pool] == ["|a", "|b"] and s._guess == {}
    s.backup_state()
    s.make_guess()
    assert s._locations is pool and pool == []
    assert s.wrong_guess() is False
    assert [r.location.path for r in s.create_response()] == ["|a", "|b"]
    assert s.create_response(True).is_empty()
    assert not s.create_response(1).is_empty()
    s.reset_state()


def test_result_and_response():
    Result, Response = Search.Result, Search.Response
    assert Result()._array == [] and Result().is_empty()
    items = [Response("loc", "scope")]
    result = Result(items)
    assert result._array is items and not result.is_empty()
    assert list(result) == list(result) == items
    assert (items[0].location, items[0].scope) == ("loc", "scope")
    with pytest.raises(TypeError):
        len(result)


def test_errors_reach_the_caller():
    s = search_over("|a")
    with pytest.raises(core.re.error):
        s.layer(["|a"], [scope("(")])
    with pytest.raises(TypeError):
        s.layer(["|a"], [scope("a", count=(1, "x"))])
    with pytest.raises(TypeError):
        s.layer(["|a"], [H.Pattern.Scope(rule(3), [])])


def test_a_guess_below_a_minimum_puts_back_the_searchs_own_copy(which):
    s = both_searches("|a")[which]
    s.logic.state.set({"<v:.>": [("x", "|x")]})
    s.backup_state()
    s.logic.state.expressions["<v:.>"].add(("y", "|y"))
    s.load_variables(["|a"], [scope("b")], True)
    s.make_guess()
    assert s.logic.state.expressions == {"<v:.>": {("x", "|x")}}
    assert s.logic.state == s._state


def test_the_search_copies_and_restores_the_state_its_anchor_shows():
    # An anchor whose `state` shows another object than the one its match
    # writes to: the search copies and restores the shown one only, so what
    # the match captured in a wrong layer (also on the object that found its
    # scope full) stays, the native layer and the step-by-step one alike.
    class Shown(H.Anchor):
        def __init__(self):
            super().__init__()
            self._state.set_expressions({SIDE: set()})
            self.shown = H.Anchor._State()

        @property
        def state(self):
            return self.shown

    for s in both_searches("|L_a", "|R_a", "|L_b"):
        s.logic = Shown()
        arm, other = scope(SIDE + "_a", count=(0, 1)), scope("<side>_b", count=(0, 1))
        assert s.layer(["|L_a", "|R_a"], [arm]).is_empty()
        assert s.logic._state.expressions == {SIDE: {("L", "|L_a"), ("R", "|R_a")}}
        assert [r.location.path for r in s.layer(["|L_b"], [arm, other])] == ["|L_b"]


def test_a_taken_location_is_held_while_it_leaves_the_pool():
    # A host location compared while the taken ones leave the pool may add
    # to and empty the guess's list: the location being removed stays alive
    # until its removal is over.
    import sys

    seen = []

    class Place:
        def __init__(self, name, search=None, level=None):
            self.name, self.path, self.type, self.children = name, "|" + name, "transform", []
            self.search, self.level, self.calls = search, level, 0

        def __eq__(self, other):
            if self.search is not None:
                taken = self.search._guess[self.level[0]]
                if self.calls == 0:
                    taken.append(Place("extra"))
                else:
                    taken.clear()
                    seen.append(sys.getrefcount(other))
                self.calls += 1
            return self is other

        __hash__ = object.__hash__

    class Host:
        def get_locations(self, roots):
            return list(self.places)

    s = StepByStep(Host())
    level = [scope("a", count=(0, 9))]
    s._operator.places = [Place("zz", s, level), Place("a1")]
    with pytest.raises(ValueError):  # the added location is in no pool
        s.layer(["|zz", "|a1"], level)
    # held by the search, by the comparison's frame and by getrefcount
    assert seen == [3]
