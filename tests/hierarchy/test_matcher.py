"""The hierarchy matcher over a snapshot of the in-memory host: ghost roots,
root groups, the mask of the top level and the match of whole hierarchies."""

import random

import pytest

import core
from patterns import H, Matcher, scene_of, scope

SIDE = "<side:(L|R)>"


class StepByStep(H):
    """A matcher whose class replaced a member: its match then goes through
    the instance level by level."""

    def match(self, roots, pattern):
        return super().match(roots, pattern)


def make(scene, pattern=(), ghost=None, steps=False):
    m = Matcher(scene, pattern, ghost)
    if steps:
        own = m.hierarchy
        m.hierarchy = StepByStep(m.virtual, None)
        m.hierarchy.pattern._hierarchy[:] = own.pattern._hierarchy
    return m.hierarchy


@pytest.fixture(params=[False, True], ids=["own", "steps"])
def steps(request):
    return request.param


def character_scene(*names):
    paths = []
    for name in names:
        paths += [
            "|%s" % name,
            "|%s|L_arm" % name,
            "|%s|L_arm|L_hand" % name,
            "|%s|R_arm" % name,
            "|%s|R_arm|R_hand" % name,
        ]
    return scene_of(*paths)


def arms_pattern(hand="<side>_hand"):
    return [scope("char.*", scope(SIDE + "_arm", scope(hand), count=(2, 2)), count=(0, 9))]


# --- Ghost roots ---------------------------------------------------------------


def ghost_scope(regex="", types=()):
    return scope(regex, types=types, name="ghost")


def test_is_ghost_root_without_types_or_for_the_scene():
    scene = scene_of("|top", "|top|child")
    for ghost in (ghost_scope("zzz"), ghost_scope("zzz", types=["sceneRoot", "transform"])):
        h = make(scene, [], ghost)
        assert h.is_ghost_root(ghost, "|top") is True
        assert h.is_ghost_root(ghost, "|top|child") is False


@pytest.mark.parametrize(
    "path, expected",
    [("|grp_main|a", True), ("|x_grp|a", False), ("|grp_mesh|a", False), ("|grp_main", False), ("|gone|a", False)],
)
def test_is_ghost_root_with_a_type_and_an_expression(path, expected):
    scene = scene_of("|grp_main", "|grp_main|a", "|x_grp", "|x_grp|a", ("|grp_mesh", "polyMesh"), "|grp_mesh|a")
    ghost = ghost_scope("grp_", types=["transform"])
    assert make(scene, [], ghost).is_ghost_root(ghost, path) is expected


def test_ghost_scope_match():
    scene = scene_of("|g", "|g|a", "|b")
    assert make(scene).ghost_scope_match(["|g|a", "|b", "|none"]) is True
    ghost = ghost_scope("g", types=["transform"])
    h = make(scene, [], ghost)
    assert h.ghost_scope_match([]) is True
    assert h.ghost_scope_match(["|g|a"]) is True
    assert h.ghost_scope_match(["|g|a", "|b"]) is False


def test_root_scopes_without_a_ghost_is_one_copied_group():
    h = make(scene_of("|a", "|b"))
    assert h.root_scopes([]) == [[]]
    roots = ["|a", "|b"]
    groups = h.root_scopes(roots)
    groups[0].remove("|a")
    assert groups == [["|b"]] and roots == ["|a", "|b"]


def test_root_scopes_with_a_ghost_groups_by_parent():
    scene = scene_of("|P", "|P|a", "|P|c", "|Q", "|Q|b", "|X", "|X|d")
    h = make(scene, [], ghost_scope("[PQ]", types=["transform"]))
    assert h.root_scopes(["|P|a", "|Q|b", "|X|d", "|P|c"]) == [["|P|a", "|P|c"], ["|Q|b"]]
    assert h.root_scopes(["|X|d"]) == [] and h.root_scopes([]) == []


# --- Mask ----------------------------------------------------------------------


def test_mask_takes_what_the_top_level_takes(steps):
    scene = scene_of("|b1", "|a1", "|x", "|a2")
    a, b = scope("a", count=(0, 9)), scope("b", count=(0, 9))
    assert make(scene, [a, b], steps=steps).mask(["|b1", "|a1", "|x", "|a2", "|none"]) == ["|a1", "|a2", "|b1"]
    assert make(scene, [scope("q")], steps=steps).mask(["|a1", "|b1"]) == []
    assert make(scene, [scope("a")], steps=steps).mask(["|a2", "|a1"]) == ["|a2"]
    assert make(scene, [], steps=steps).mask(["|a1"]) == []


# --- Match ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "pattern, roots, expected",
    [
        ([], [], True),
        ([scope("a")], [], False),
        ([scope("a", count=(0, 1))], [], True),
        ([scope("a", count=(0, 1))], ["|none"], True),
        ([scope("a", scope("c"))], ["|a"], False),
        ([scope("a", scope("c", count=(0, 5)))], ["|a"], True),
        ([scope("p")], ["|p"], False),  # a leaf scope takes no object with children
        ([scope("p", scope("k"))], ["|p"], True),
        ([scope("a")], ["|a", "|b"], False),  # exact: |b is left over
    ],
)
def test_match_levels(steps, pattern, roots, expected):
    h = make(scene_of("|a", "|b", "|p", "|p|k"), pattern, steps=steps)
    h.find_anchors()
    assert h.match(roots, h.pattern.get()) is expected


def test_an_optional_level_with_objects_that_fit_nowhere_fails(steps):
    h = make(scene_of("|a", "|a|x", "|a|y"), [scope("a", scope("x", count=(0, 1)))], steps=steps)
    assert h.is_valid(["|a"]) is False
    h = make(scene_of("|a", "|a|x"), [scope("a", scope("x", count=(0, 1)))], steps=steps)
    assert h.is_valid(["|a"]) is True
    h = make(scene_of("|a", "|a|q"), [scope("a", scope("x", count=(0, 1)), scope("y", count=(0, 2)))], steps=steps)
    assert h.is_valid(["|a"]) is False


def test_the_first_failing_subtree_ends_the_match():
    scene = scene_of("|a", "|a|bad", "|b", "|b|c")
    calls = []

    class Counting(H):
        def match(self, roots, pattern):
            calls.append(list(roots))
            return super().match(roots, pattern)

    m = Matcher(scene, [scope(".", scope("c"), count=(2, 2))])
    h = Counting(m.virtual, None)
    h.pattern._hierarchy[:] = m.hierarchy.pattern._hierarchy
    assert h.is_valid(["|a", "|b"]) is False
    assert calls == [["|a", "|b"], ["|a|bad"]]


def test_anchors_pair_hands_with_their_arms(steps):
    h = make(character_scene("char1", "char2"), arms_pattern(), steps=steps)
    assert h.is_valid(["|char1", "|char2"]) is True
    assert h.is_valid(["|char1", "|char2"]) is True
    captures = h.search.logic.state.expressions[SIDE]
    assert ("L", "|char2|L_arm") in captures and len(captures) == 4


def test_a_hand_under_the_wrong_arm_fails(steps):
    scene = scene_of("|char", "|char|L_arm", "|char|L_arm|R_hand", "|char|R_arm", "|char|R_arm|L_hand")
    assert make(scene, arms_pattern(), steps=steps).is_valid(["|char"]) is False
    assert make(scene, arms_pattern(hand=".*_hand"), steps=steps).is_valid(["|char"]) is True


def test_captures_on_another_character_are_not_visible(steps):
    scene = scene_of("|char1", "|char1|L_arm", "|char1|L_arm|L_hand", "|char1|R_arm", "|char1|R_arm|R_hand")
    scene.add("|other", "group")
    scene.add("|other|L_hand", "group", "|other")
    pattern = [scope("char.*", scope(SIDE + "_arm", scope("<side>_hand"), count=(2, 2))), scope("other", scope("<side>_hand"))]
    assert make(scene, pattern, steps=steps).is_valid(["|char1", "|other"]) is False
    pattern[1].children[0].rule.regex = ".*_hand"
    assert make(scene, pattern, steps=steps).is_valid(["|char1", "|other"]) is True


def test_names_with_expression_characters_match_only_themselves(steps):
    scene = scene_of(
        "|a.b(c[",
        "|a.b(c[|a.b(c[_geo",
        "|axb",
        "|axb|a.b_geo",
    )
    pattern = [scope("<id:[^_]+>", scope("<id>_geo"), count=(0, 9))]
    h = make(scene, pattern, steps=steps)
    assert h.is_valid(["|a.b(c["]) is True
    assert h.is_valid(["|axb"]) is False
    assert h.mask(["|a.b(c[", "|axb"]) == ["|a.b(c[", "|axb"]

def test_names_with_anchor_characters_match_only_themselves(steps):
    pattern = [scope("<a:[^_]+>_top", scope("<a>_<d:z>", scope("<b:[xy]>", scope("<a>_end"))))]
    for name, expected in [("<d:z>_z", True), ("z_z", False)]:
        scene = scene_of("|<d:z>_top", "|<d:z>_top|" + name, "|<d:z>_top|%s|x" % name, "|<d:z>_top|%s|x|<d:z>_end" % name)
        assert make(scene, pattern, steps=steps).is_valid(["|<d:z>_top"]) is expected
    pattern = [scope("<a:[^_]+>_top", scope("<b:[xy]>", scope("<a>_end")))]
    for name, expected in [("<b>_end", True), ("x_end", False)]:
        scene = scene_of("|<b>_top", "|<b>_top|x", "|<b>_top|x|" + name)
        assert make(scene, pattern, steps=steps).is_valid(["|<b>_top"]) is expected


def test_is_valid_resets_the_anchor_state_first(steps):
    h = make(character_scene("char1"), arms_pattern(), steps=steps)
    h.search.logic.state.set_expressions({"<stale:.>": {("x", "|x")}})
    assert h.is_valid(["|char1"]) is True
    assert list(h.search.logic.state.expressions) == [SIDE]


def test_find_anchors_registers_the_effective_pattern_depth_first():
    inner = scope("<b:y>_<a:x>", scope("<c:z>"))
    pattern = [scope("<a:x>", inner), scope("<d:w><b:y>")]
    h = make(scene_of("|a"), pattern, ghost=scope("<g:.>", name="ghost"))
    h.search.logic.state.set_expressions({"<old:o>": {("o", "|o")}})
    h.find_anchors()
    assert h.search.logic.state.expressions == {d: set() for d in ["<a:x>", "<b:y>", "<c:z>", "<d:w>"]}
    assert list(h.search.logic.state.expressions) == ["<a:x>", "<b:y>", "<c:z>", "<d:w>"]
    seen = []
    h._hierarchy_runner(lambda r: seen.append(r.regex), pattern)
    assert seen == ["<a:x>", "<b:y>_<a:x>", "<c:z>", "<d:w><b:y>"]


def test_is_optional_and_is_deadlock():
    assert H._is_optional([]) is True
    assert H._is_optional([scope("a", count=(0, 1)), scope("b", count=(0, 3))]) is True
    assert H._is_optional([scope("a", count=(0, 1)), scope("b")]) is False
    Response, Location = H.Search.Response, core.Scene._Virtual._Location
    assert H._is_deadlock(Response(Location("a", "|a", "t", []), scope("a"))) is True
    assert H._is_deadlock(Response(Location("a", "|a", "t", ["|a|b"]), scope("a"))) is False
    assert H._is_deadlock(Response(Location("a", "|a", "t", []), scope("a", scope("b")))) is False


def test_the_matcher_owns_its_pattern_and_search():
    m = Matcher(scene_of("|a"))
    h = m.hierarchy
    assert isinstance(h.pattern, H.Pattern) and isinstance(h.search, H.Search)
    assert h.search._operator is m.virtual and isinstance(h.search.logic, H.Anchor)
    with pytest.raises(AttributeError):
        h.pattern = None
    with pytest.raises(AttributeError):
        h.search.logic.state = None


# --- Native and step-by-step routes ------------------------------------------

ROUTE_RULES = ["<side:[LR]>_arm", "<side>_hand", "c_<id:\\d+>", "<id>_f", "<side>_<id>", ".*", "a", "<w:\\w+>_t",
               "<w>", "<k:[a-c.(]+>x", "<k>y", "<side:[LR]><id:\\d+>", "b.", "<id>", "<z:^x\\d$>", "<z>q"]
ROUTE_NAMES = ["L_arm", "R_arm", "L_hand", "R_hand", "c_1", "c_12", "1_f", "12_f", "L_1", "R_12", "a", "b.", "bx",
               "foo_t", "foo", "a.x", "(x", "a.(y", "L1", "R12", "x1", "x1q", "x2q", "1", "12", "zz"]


def random_pattern(rng, depth):
    level = []
    for _ in range(rng.randint(1, 3)):
        low = rng.choice([0, 0, 1, 1, 2])
        high = rng.choice([low, low + 1, 9]) if rng.random() > 0.05 else low - 1
        children = random_pattern(rng, depth - 1) if depth > 1 and rng.random() < 0.6 else []
        types = rng.choice([(), (), ("transform",), ("mesh",)])
        level.append(scope(rng.choice(ROUTE_RULES), *children, count=(low, high), types=types))
    return level


def fitting_names(regex):
    """The names that the rule's expression takes with every usage standing
    for its definition's expression: scenes that mostly fit."""
    expand = H.Anchor()
    expand.state.set_expressions({d: set() for r in ROUTE_RULES for d in H.Anchor.find(r)})
    return [n for n in ROUTE_NAMES if core.re.match(expand.apply_anchors(regex), n)]


def random_scene(rng, level, parent, entries):
    for s in level:
        names = fitting_names(s.rule.regex) if rng.random() < 0.9 else ROUTE_NAMES
        low, high = s.rule.range.minimum, s.rule.range.maximum
        count = rng.randint(low, max(low, min(high, low + 2))) + rng.choice([0, 0, 0, 1, -1])
        for _ in range(count):
            path = "%s|%s" % (parent, rng.choice(names))
            if path not in entries:
                kinds = {"mesh": ["polyMesh"], "transform": ["group"]}.get("".join(s.rule.types), ["group", "polyMesh"])
                entries[path] = rng.choice(kinds)
                random_scene(rng, s.children, path, entries)


class StepSearch(H.Search):
    def scope_match(self, location, scope):
        return super().scope_match(location, scope)


def run_routes(pattern, scene, roots):
    answers = []
    for steps in (False, True):
        m = Matcher(scene, pattern)
        h = m.hierarchy
        if steps:
            h = StepByStep(m.virtual, None)
            h.pattern._hierarchy[:] = pattern
            h._search = StepSearch(m.virtual)
        valid = h.is_valid(roots)
        after_valid = {k: set(v) for k, v in h.search.logic.state.expressions.items()}
        mask = h.mask(roots)
        s = h.search
        answers.append((valid, after_valid, mask, {k: set(v) for k, v in s.logic.state.expressions.items()},
                        s.logic.state == s.logic.state.clone(), [loc.path for loc in s._locations],
                        [[loc.path for loc in s._guess[t]] for t in s._scopes if t in s._guess]))
    return answers


def test_the_native_and_the_step_by_step_routes_agree():
    rng = random.Random(15)
    outcomes = set()
    for _ in range(400):
        pattern = random_pattern(rng, 3)
        entries = {}
        random_scene(rng, pattern, "", entries)
        roots = [p for p in entries if p.count("|") == 1] + ["|missing"]
        rng.shuffle(roots)
        own, steps = run_routes(pattern, scene_of(*entries.items()), roots)
        assert own == steps
        outcomes.add((own[0], bool(own[2]), any(own[1].values())))
    assert len(outcomes) >= 4  # valid and not, something masked, something captured
