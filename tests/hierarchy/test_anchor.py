"""Anchors in rule expressions: definitions capture a part of a name, usages
demand it again where the capture is visible."""

import builtins
import random
import re
import types

import pytest

import core
from reference import PyAnchor

Anchor = core._Hierarchy.Anchor

SIDE = "<side:(L|R)>"


def anchor(*definitions):
    a = Anchor()
    a.state.set_expressions({d: set() for d in definitions})
    return a


# --- Finding and taking anchors apart ---------------------------------------


def test_find_and_findall():
    text = SIDE + "_<part>"
    assert Anchor.find(text) == [SIDE]
    assert Anchor.find(r"<a:\w+>_<b:\w+>") == [r"<a:\w+>", r"<b:\w+>"]
    assert Anchor.find("<a:x>_<a:x>") == ["<a:x>", "<a:x>"]
    assert Anchor.find("plain") == []
    assert Anchor.findall(text) == [SIDE, "<part>"]
    assert Anchor.findall(text, unpacked=True) == ["side:(L|R)", "part"]
    assert Anchor().findall(text, True) == ["side:(L|R)", "part"]
    assert Anchor.findall.__defaults__ == (False,)


@pytest.mark.parametrize(
    "text",
    ["", "<", ">", "<>", "<<a>>", "a<b\nc>d<e>", "<a:b<c:d>e>", "<x\n><y>", "<<<\n>", "«<ü:ß>»", "<a>\n<b:c>"],
)
def test_findall_agrees_with_the_regular_expression(text):
    assert Anchor.findall(text) == re.findall("<.*?>", text)
    assert Anchor.findall(text, unpacked=True) == re.findall("<(.*?)>", text)


@pytest.mark.parametrize(
    "text, expected",
    [("<side:(L|R)>", True), ("side:(L|R)", True), ("<side>", False), ("<a:(?:x)>", False), ("<:x>", True)],
)
def test_has_definition(text, expected):
    assert Anchor.has_definition(text) is expected


def test_unpack_anchor():
    assert Anchor.unpack_anchor(SIDE) == ("<side>", "(L|R)")
    assert Anchor.unpack_anchor("<:x>") == ("<>", "x")
    assert Anchor.unpack_anchor("<<a>:>b>") == ("<a>", "b")
    with pytest.raises(ValueError, match="not enough values to unpack"):
        Anchor.unpack_anchor("<side>")
    with pytest.raises(ValueError, match="too many values to unpack"):
        Anchor.unpack_anchor("<a:(?:x)>")


@pytest.mark.parametrize(
    "expression, expanded",
    [
        (r"<v:^\d+$>", r"^\d+$"),
        (r"<v:^\d+$>_t", r"^\d+_t"),
        (r"t_<v:^\d+$>", r"t_\d+$"),
        (r"t_<v:^\d+$>_t", r"t_\d+_t"),
        ("<s:L|R>_arm", "L|R_arm"),
        (r"<v>_<w:\d>", r"^\d+_\d"),
        (r"<x>_<w:\d>", r"<x>_\d"),
    ],
)
def test_apply_anchors_expands_in_place_and_trims(expression, expanded):
    a = anchor(r"<v:^\d+$>", "<s:L|R>", r"<w:\d>")
    assert a.apply_anchors(expression) == expanded


def test_merge_trims_only_where_the_anchor_does_not_end_or_begin_the_source():
    assert Anchor.merge_begins("<a>", "x$", "<a>") == "x$"
    assert Anchor.merge_begins("<a>", "x$", "<a>_") == "x"
    assert Anchor.merge_begins("<a>", "x", "<a><a>") == "x"
    assert Anchor.merge_ends("<a>", "^x", "<a>_") == "^x"
    assert Anchor.merge_ends("<a>", "^x", "_<a>") == "x"
    with pytest.raises(ValueError, match="too many values"):
        Anchor.merge_begins("<a>", "x$", "<a><a>")
    with pytest.raises(ValueError, match="not enough values"):
        Anchor.merge_ends("<a>", "^x", "none")


def test_visibility_and_shared_symbols():
    assert Anchor.same_scope("|root|L_arm", "|root|L_arm|L_hand")
    assert Anchor.same_scope("|root|L_arm", "|root|R_arm")
    assert Anchor.same_scope("|top", "/any\\where|deep")
    assert not Anchor.same_scope("|a|b|c", "|a|x")
    assert not Anchor.same_scope("|a|b|c", "|x|b|c")
    assert Anchor.same_scope("a/b", "|a\\c")
    assert Anchor.count_shared_symbols("|root|L_arm", "|root|L_arm|L_hand") == 11
    assert Anchor.count_shared_symbols("x", "y") == 0 and Anchor.count_shared_symbols("", "abc") == 0
    assert Anchor.count_shared_symbols([1, 2, 3], (1, 2, 4)) == 2


def test_get_scope_sorted_longest_shared_beginning_first_ties_later_first():
    captures = [("a", "|r|x"), ("b", "|q"), ("c", "|r|y"), ("d", "|r|x|z")]
    assert Anchor.get_scope_sorted("|r|x|z|w", captures) == [
        ("d", "|r|x|z"),
        ("a", "|r|x"),
        ("c", "|r|y"),
        ("b", "|q"),
    ]
    assert Anchor.get_scope_sorted("|r|k", [("a", "|r|x"), ("c", "|r|y")]) == [("c", "|r|y"), ("a", "|r|x")]
    assert Anchor.get_scope_sorted("|p", set()) == []


# --- Matching ----------------------------------------------------------------


def test_worked_example_side_of_arm_and_hand():
    a = anchor(SIDE)
    assert a.match(SIDE + "_arm", "L_arm", "|root|L_arm") is True
    assert a.match(SIDE + "_arm", "R_arm", "|root|R_arm") is True
    assert a.state.expressions == {SIDE: {("L", "|root|L_arm"), ("R", "|root|R_arm")}}
    assert a.match("<side>_hand", "L_hand", "|root|L_arm|L_hand") is True
    assert a.match("<side>_hand", "R_hand", "|root|L_arm|R_hand") is False
    assert a.match("<side>_hand", "R_hand", "|root|R_arm|R_hand") is True
    assert a.match("<side>_hand", "L_hand", "|root|R_arm|L_hand") is False
    assert a.match("<side>_hand", "x_hand", "|other|x_hand") is False
    assert a.replace_anchors("<side>_hand", "|other|x_hand") == "_hand"
    assert a.state.expressions == {SIDE: {("L", "|root|L_arm"), ("R", "|root|R_arm")}}


@pytest.mark.parametrize(
    "definitions, expression, name, captured",
    [
        ([SIDE], SIDE + "_arm", "L_arm_extra", {SIDE: {"L_arm_extra"}}),
        ([r"<a:\w+>", r"<b:\w+>"], r"<a:\w+>_<b:\w+>", "x_y_z", {r"<a:\w+>": {"x"}, r"<b:\w+>": {"z"}}),
        ([r"<v:\d+>"], r"<v:\d+>", "12ab", {r"<v:\d+>": {"12ab"}}),
        ([r"<n:\d*>"], r"x_<n:\d*>", "x_", {r"<n:\d*>": set()}),
    ],
)
def test_captured_text_is_what_prefix_and_suffix_leave(definitions, expression, name, captured):
    a = anchor(*definitions)
    assert a.match(expression, name, "|p") is True
    assert {k: {text for text, _ in v} for k, v in a.state.expressions.items()} == captured


def test_a_failed_match_records_nothing():
    a = anchor(SIDE)
    assert a.match(SIDE + "_arm", "X_arm", "|r|X_arm") is False
    assert a.state.expressions == {SIDE: set()}


def test_without_registered_definitions_anchors_are_plain_text():
    a = Anchor()
    assert a.replace_anchors("<side>_hand", "|p") == "<side>_hand"
    assert a.apply_anchors(SIDE + "_arm") == SIDE + "_arm"
    assert not a.has_anchor(SIDE + "_arm") and not a.has_sub_anchor("<side>_hand")
    assert a.match("<side>_hand", "<side>_hand_1", "|p") is True
    assert a.match("<side>_hand", "L_hand", "|p") is False
    registered = anchor(SIDE)
    assert registered.has_anchor("x" + SIDE) and registered.has_sub_anchor("<side>x")
    assert not registered.has_anchor("<side>") and not registered.has_sub_anchor("<hand>")


def test_empty_definition_name_uses_the_empty_usage():
    a = anchor("<:x+>")
    assert a.match("<:x+>_a", "xx_a", "|p|q") is True
    assert a.replace_anchors("<>_b", "|p|r") == "xx_b"


def test_a_later_usage_is_deleted_when_no_capture_is_visible():
    a = anchor(SIDE)
    a.match(SIDE, "L", "|a|L")
    assert a.replace_anchors("<side>_x", "|b|c") == "_x"
    assert a.match("<side>hand", "hand", "|b|hand") is True


def test_captures_are_inserted_escaped():
    a = anchor("<n:.+>")
    assert a.match("<n:.+>_grp", "a.b(c[_grp", "|a.b(c[_grp") is True
    assert a.state.expressions == {"<n:.+>": {("a.b(c[", "|a.b(c[_grp")}}
    path = "|a.b(c[_grp|"
    assert a.replace_anchors("<n>_geo", path + "x") == re.escape("a.b(c[") + "_geo"
    assert a.match("<n>_geo", "a.b(c[_geo", path + "a.b(c[_geo") is True
    assert a.match("<n>_geo", "axb(c[_geo", path + "axb(c[_geo") is False
    assert a.match("<n>_<k:\\d+>", "a.b(c[_7", path + "a.b(c[_7") is False  # <k> not registered
    b = anchor("<n:.+>", r"<k:\d+>")
    b.match("<n:.+>_grp", "a+b_grp", "|a+b_grp")
    assert b.match(r"<n>_<k:\d+>", "a+b_42", "|a+b_grp|a+b_42") is True
    assert ("42", "|a+b_grp|a+b_42") in b.state.expressions[r"<k:\d+>"]


def test_a_definition_twice_in_one_expression_raises_after_the_match():
    a = anchor("<a:x>", "<b:y>")
    with pytest.raises(ValueError, match="too many values"):
        a.match("<a:x><b:y><b:y>", "xyy", "|p")
    # The definition before the faulty one has made its capture.
    assert a.state.expressions == {"<a:x>": {("x", "|p")}, "<b:y>": set()}
    with pytest.raises(ValueError):
        anchor("<v:x$>").match("<v:x$>_<v:x$>", "x_x", "|p")
    with pytest.raises(re.error):
        anchor().match("(", "(", "|p")


def test_registered_keys_must_be_definitions_and_captures_pairs_of_texts():
    a = Anchor()
    a.state.set_expressions({"<nodef>": set()})
    with pytest.raises(ValueError):
        a.match("x", "x", "|p")
    a.state.set_expressions({"<a:x>": {("x", 3)}})
    with pytest.raises(TypeError):
        a.match("<a>", "x", "|p")
    a.state.expressions = []
    with pytest.raises(TypeError):
        a.match("x", "x", "|p")


# --- The capture a usage takes ------------------------------------------------


def on_the_way(capture_path, path):
    return path.startswith(capture_path) and path[len(capture_path) : len(capture_path) + 1] in ("", "|", "/", "\\")


def brute_force_choice(captures, path):
    """The visible captures with the longest shared beginning; of those, the
    ones made on the path or an ancestor when there are any."""
    visible = [c for c in captures if c[0] and Anchor.same_scope(c[1], path)]
    if not visible:
        return set()
    best = max(Anchor.count_shared_symbols(c[1], path) for c in visible)
    longest = [c for c in visible if Anchor.count_shared_symbols(c[1], path) == best]
    preferred = [c for c in longest if on_the_way(c[1], path)] or longest
    return {c[0] for c in preferred}


def random_path(rng):
    parts = [rng.choice(["a", "ab", "b", "L", "R", "Lx"]) for _ in range(rng.randint(0, 4))]
    text = ""
    for part in parts:
        text += rng.choice(["|", "|", "|", "/", "\\", "||"]) + part
    return text


def test_the_usage_takes_a_visible_capture_sharing_the_longest_beginning():
    rng = random.Random(7)
    for _ in range(300):
        captures = {(rng.choice(["p", "q", "r", "s"]) + str(i), random_path(rng)) for i in range(rng.randint(0, 12))}
        a = Anchor()
        a.state.set_expressions({"<v:.>": captures})
        for _ in range(5):
            path = random_path(rng) + "|n"
            chosen = a.replace_anchors("<v>", path)
            expected = brute_force_choice(captures, path)
            if expected:
                assert chosen in expected, (captures, path)
            else:
                assert chosen == ""


def test_of_equally_long_beginnings_the_capture_on_an_ancestor_wins():
    a = Anchor()
    a.state.set_expressions({r"<id:\d+>": {("1234", "|char_1234"), ("123", "|char_123"), ("12", "|char_12")}})
    assert a.replace_anchors("<id>", "|char_123|arm") == "123"
    assert a.replace_anchors("<id>", "|char_1234|arm") == "1234"


def test_changes_made_to_the_state_from_python_are_seen():
    a = anchor(SIDE)
    a.match(SIDE + "_arm", "L_arm", "|r|L_arm")
    assert a.replace_anchors("<side>", "|r|L_arm|h") == "L"
    captures = a.state.expressions[SIDE]
    captures.discard(("L", "|r|L_arm"))
    captures.add(("R", "|r|L_arm"))
    assert a.replace_anchors("<side>", "|r|L_arm|h") == "R"
    a.state.expressions[SIDE] = {("Q", "|r|x")}
    assert a.replace_anchors("<side>", "|r|L_arm|h") == "Q"
    a.state.set_expressions({"<other:.>": set()})
    assert a.replace_anchors("<side>", "|r|L_arm|h") == "<side>"


def test_a_captured_text_holding_anchor_syntax_stays_plain_text():
    # Hosts that allow "<", ">" and ":" in names: a captured text that reads
    # like a usage or a definition is neither filled in nor expanded again.
    a = Anchor()
    a.state.set_expressions({"<u:.+>": {("<u>", "|r|a"), ("z", "|r|b")}, "<d:z>": set()})
    assert a.replace_anchors("<u>", "|r|a|x") == "\\<u\\>"
    assert a.match("<u>_x", "<u>_x", "|r|a|x") is True
    assert a.match("<u>_x", "z_x", "|r|a|x") is False
    a.state.set_expressions({"<u:.+>": {("<d:z>", "|r|a")}, "<d:z>": set()})
    assert a.match("<u>_<d:z>", "<d:z>_z", "|r|a|x") is True
    assert a.match("<u>_<d:z>", "z_z", "|r|a|x") is False  # no definition twice: no error



# --- The pattern module's functions as the module holds them -----------------


@pytest.mark.parametrize("text", ["a.b(c[", " \t\n\r\v\f", "#&~-|^$\\*+?{}[]()", "üß€𝄞", "x\x00y", "<a:b>", "plain_1"])
def test_captured_texts_are_escaped_as_the_pattern_module_escapes_them(text):
    a = Anchor()
    a.state.set_expressions({"<n:.+>": {(text, "|r|a")}})
    assert a.replace_anchors("<n>", "|r|a|x") == re.escape(text).replace("<", "\\<").replace(">", "\\>")


def _bracketed(pattern):
    return "[" + pattern + "]"


@pytest.mark.parametrize(
    "replace, expected",
    [
        ("function", "[a.b]"),
        ("code of the function", "[a.b]"),
        # The names the function reads: its module's first, then the builtins.
        ("isinstance of its module", TypeError),
        ("str of its module", TypeError),
        ("builtin isinstance", TypeError),
        # Last: a table once changed is not taken for the pattern module's
        # own again in this process, even when changed back.
        ("table entry", "\\x61\\.b"),
        ("table", "a.\\b"),
    ],
)
def test_a_replaced_escape_of_the_pattern_module_or_its_table_is_used(monkeypatch, replace, expected):
    real_isinstance = isinstance

    def not_for_the_capture(value, kind):
        return False if type(value) is str and value == "a.b" else real_isinstance(value, kind)

    if replace == "function":
        monkeypatch.setattr(re, "escape", lambda text: "[" + text + "]")
    elif replace == "table entry":
        monkeypatch.setitem(re._special_chars_map, ord("a"), "\\x61")
    elif replace == "table":
        monkeypatch.setattr(re, "_special_chars_map", {ord("b"): "\\b"})
    elif replace == "code of the function":
        monkeypatch.setattr(re.escape, "__code__", _bracketed.__code__)
    elif replace == "isinstance of its module":
        monkeypatch.setattr(re, "isinstance", not_for_the_capture, raising=False)
    elif replace == "str of its module":
        monkeypatch.setattr(re, "str", type("Other", (str,), {}), raising=False)
    else:
        monkeypatch.setattr(builtins, "isinstance", not_for_the_capture)
    a = Anchor()
    a.state.set_expressions({"<n:.+>": {("a.b", "|r|a")}})
    if isinstance(expected, type):
        with pytest.raises(expected):
            a.replace_anchors("<n>", "|r|a|x")
    else:
        assert a.replace_anchors("<n>", "|r|a|x") == expected


def test_an_escape_table_that_only_compares_equal_before_the_import_is_used(python):
    # Values that claim equality with every text: the table is not the
    # pattern module's own escapes, whatever comparing it says.
    done = python(
        """
        import re

        class Claims(str):
            def __eq__(self, other):
                return True

            __hash__ = str.__hash__

        re._special_chars_map[ord("(")] = Claims("[open]")
        import core

        a = core._Hierarchy.Anchor()
        a.state.set_expressions({"<n:.+>": {("a(b", "|r|a")}})
        print(a.replace_anchors("<n>", "|r|a|x"))
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["a[open]b"]


DIGIT_PATTERNS = [r"x\d", r"x\d+", r"x\d*", r"x\d?", r"x\d+?", r"x\d\d", r"x\\\d", r"\d", r"a.b\d", r"\.\d", r"x\D", r"x_\d{2}"]
DIGIT_NAMES = ["x1", "x12", "x", "x\u0663", "x\uff13", "x\u00b2", "xa1", "x\\1", "", "x\n", "X1", ".5", "a.b7", "x_12"]


@pytest.mark.parametrize("pattern", DIGIT_PATTERNS)
def test_a_name_and_its_number_match_as_the_pattern_module_matches_them(pattern):
    a = Anchor()
    for name in DIGIT_NAMES:
        for text in (name, core._Str(name)):
            assert a.match(pattern, text, "|p") is bool(re.match(pattern, name)), (pattern, name)


@pytest.mark.parametrize("pattern", [r"x\d[0-9]", r"x\d+"])
def test_a_pattern_made_by_a_replaced_compile_is_asked_at_every_match(monkeypatch, pattern):
    real = re.compile
    asked = []

    class Counting:
        def __init__(self, pattern):
            self.pattern = real(pattern)

        def match(self, name):
            asked.append(name)
            return self.pattern.match(name) if len(asked) < 3 else None

    monkeypatch.setattr(re, "compile", lambda pattern, flags=0: Counting(pattern))
    a = Anchor()
    assert [a.match(pattern, "x12", "|r|x12") for _ in range(3)] == [True, True, False]
    assert asked == ["x12", "x12", "x12"]


@pytest.mark.parametrize("flags, name, expected", [(re.IGNORECASE, "X1", True), (re.ASCII, "x\u0663", False)])
def test_a_replaced_compile_that_adds_flags_is_followed(monkeypatch, flags, name, expected):
    real = re.compile
    monkeypatch.setattr(re, "compile", lambda pattern, f=0: real(pattern, f | flags))
    assert Anchor().match(r"x\d", name, "|p") is expected


@pytest.mark.parametrize(
    "flags, constants",
    [
        # A pattern module of the host's own that holds only the functions.
        (0, {}),
        # One whose flag constant reads differently from the interpreter's.
        (re.IGNORECASE, {"UNICODE": re.UNICODE | re.IGNORECASE}),
        (re.ASCII, {"UNICODE": re.UNICODE | re.ASCII}),
    ],
)
def test_a_pattern_module_of_the_host_is_followed(monkeypatch, flags, constants):
    real = re.compile
    module = types.SimpleNamespace(
        compile=lambda pattern, f=0: real(pattern, f | flags), escape=re.escape, match=re.match, sub=re.sub,
        **constants
    )
    monkeypatch.setattr(core, "re", module)
    for pattern in (r"x\d", r"x\d+", r"x\d*", r"x\d[0-9]"):
        for name in ("x1", "X1", "x\u0663", "y1", "x12"):
            assert Anchor().match(pattern, name, "|p") is bool(module.compile(pattern).match(name)), (pattern, name)


# --- Against the plain reference ---------------------------------------------

FRAGMENTS = ["a", "b", "_", ".", r"\.", r"\d", r"\d+", "x*", "$", "^", "(a|b)", "-", "\n", r"\w", "[ab]", "ß"]
DEFINITIONS = [r"<p:\w>", r"<q:\d+$>", r"<r:^a>", "<s:a|b>", "<t:.>"]


def random_expression(rng):
    parts = [rng.choice(FRAGMENTS) for _ in range(rng.randint(0, 4))]
    for _ in range(rng.randint(0, 2)):
        parts.insert(rng.randint(0, len(parts)), rng.choice(DEFINITIONS))
    for _ in range(rng.randint(0, 2)):
        parts.insert(rng.randint(0, len(parts)), "<%s>" % rng.choice("pqrst"))
    return "".join(parts)


def random_name(rng):
    return "".join(rng.choice(["a", "b", "_", ".", "1", "2", "x", "\n", "ß", "(", "["]) for _ in range(rng.randint(0, 6)))


def outcome(function, *args):
    try:
        return ("result", function(*args))
    except (ValueError, re.error) as error:
        return ("error", type(error))


def test_match_agrees_with_the_plain_reference():
    rng = random.Random(11)
    compared = 0
    for _ in range(3000):
        ours, theirs = Anchor(), PyAnchor()
        table = {d: set() for d in DEFINITIONS}
        ours.state.set_expressions(table)
        theirs.state.set(table)
        for step, path in enumerate(["|p|a", "|p|a|b"]):
            expression, name = random_expression(rng), random_name(rng)
            got = outcome(ours.match, expression, name, path)
            expected = outcome(theirs.match, expression, name, path)
            assert got == expected, (expression, name)
            assert ours.state.expressions == theirs.state.expressions, (expression, name)
            compared += got[0] == "result" and got[1]
    assert compared > 100


def test_a_match_cannot_start_another_on_the_same_anchor():
    a = anchor("<a:x+>")

    class NestingPath(str):
        def __hash__(self):
            a.match("<a:x+>", "xx", "|q")
            return str.__hash__(self)

    with pytest.raises(RuntimeError, match="matching already"):
        a.match("<a:x+>", "x", NestingPath("|p"))
    assert a.match("<a:x+>", "xxx", "|r") is True
    assert ("xxx", "|r") in a.state.expressions["<a:x+>"]
