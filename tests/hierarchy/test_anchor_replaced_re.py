"""An anchor that has matched before follows a pattern module that host code
put in place of the module's `re` afterwards, as a new anchor does: nothing
compiled or escaped by the earlier one is used any more."""

import re
import types

import pytest

import core

Anchor = core._Hierarchy.Anchor


def ignoring_case():
    real = re.compile
    return types.SimpleNamespace(compile=lambda pattern, flags=0: real(pattern, flags | re.IGNORECASE),
                                 escape=re.escape, match=re.match, sub=re.sub)


def not_escaping():
    return types.SimpleNamespace(compile=re.compile, escape=lambda text: text, match=re.match, sub=re.sub)


CASES = {
    # (pattern module, captures to start with, expression, path, the name
    # matched first, the name matched after the replacement)
    "compiled expression": (ignoring_case, {}, r"x\d", "|p", "x1", "X1"),
    "expression and its cuts": (ignoring_case, {r"<n:\d+>": set()}, r"(a|b)_<n:\d+>", "|p|a_5", "a_5", "A_7"),
    "escaped capture": (not_escaping, {"<p:.+>": {("a.b", "|r")}}, "<p>_x", "|r|c", "a.b_x", "azb_x"),
}


def anchor_with(captures):
    a = Anchor()
    a.state.set_expressions(captures)
    return a


@pytest.mark.parametrize("case", sorted(CASES))
def test_an_anchor_follows_a_replaced_re(monkeypatch, case):
    module, captures, expression, path, first, then = CASES[case]
    used = anchor_with(captures)
    assert used.match(expression, first, path)
    monkeypatch.setattr(core, "re", module())
    fresh = anchor_with({key: set(found) for key, found in used.state.expressions.items()})
    assert fresh.match(expression, then, path)
    assert used.match(expression, then, path)
    assert used.state.expressions == fresh.state.expressions
    # And back to the interpreter's own.
    monkeypatch.undo()
    assert not used.match(expression, then, path)
