"""The module's classes and functions against their declarations."""

import pytest

import surface_check as surface


def test_module_namespace():
    assert surface.check_module() == []


@pytest.mark.parametrize("entry", surface.CLASSES, ids=[c["qualname"] for c in surface.CLASSES])
def test_class_declaration(entry):
    problems, have, _ = surface.check_class(entry)
    assert problems == []


def test_some_declared_members_exist():
    existing, declared = surface.counts()
    assert 0 < existing <= declared


STR_ENTRY = next(c for c in surface.CLASSES if c["qualname"] == "_Str")


def _mutated(**changes):
    entry = {**STR_ENTRY, "members": [dict(m) for m in STR_ENTRY["members"]]}
    for name, (key, value) in changes.items():
        member = next(m for m in entry["members"] if m["name"] == name)
        member[key] = value
    return entry


@pytest.mark.parametrize(
    "entry",
    [
        _mutated(encoded=("params", ["text"])),           # parameter name
        _mutated(encoded=("params", ["value=None"])),     # missing default
        _mutated(encoded=("kind", "method")),             # kind
        _mutated(__eq__=("params", ["other", "*rest"])),  # variadic mark
        {**STR_ENTRY, "base": "object"},
        {**STR_ENTRY, "doc": "Another text"},
        {**STR_ENTRY, "members": STR_ENTRY["members"][::-1]},  # order
        {**STR_ENTRY, "members": STR_ENTRY["members"][1:]},    # undeclared member
    ],
)
def test_checker_reports_a_wrong_declaration(entry):
    problems, _, _ = surface.check_class(entry)
    assert problems
