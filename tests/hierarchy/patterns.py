"""Helpers for the hierarchy tests: pattern rules and scopes made from plain
rule records, and a matcher over a snapshot of the in-memory host."""

import itertools
from types import SimpleNamespace

import core
from scene_fixture import MemoryOperator, MemoryScene

H = core._Hierarchy
Rule = H.Pattern.Rule
Scope = H.Pattern.Scope

_stamps = itertools.count()


def config(regex="", types=(), count=(1, 1), name=None, stamp=None, icon="", color="#000000"):
    """A project rule as the pattern reads it: plain attributes."""
    number = next(_stamps)
    return SimpleNamespace(
        stamp=stamp if stamp is not None else "%016x" % number,
        name=name if name is not None else "rule%d" % number,
        icon=icon,
        color=color,
        regex=regex,
        types=list(types),
        range=SimpleNamespace(minimum=count[0], maximum=count[1]),
    )


def rule(regex="", types=(), count=(1, 1), **kwargs):
    return Rule(config(regex, types, count, **kwargs), None)


def scope(regex_or_rule, *children, types=(), count=(1, 1), **kwargs):
    r = regex_or_rule if isinstance(regex_or_rule, Rule) else rule(regex_or_rule, types, count, **kwargs)
    return Scope(r, list(children))


def scene_of(*paths, host_type="group"):
    """A scene from full paths ("|a|b"), parents before children; a path may
    be given as (path, host type)."""
    objects = {}
    for entry in paths:
        path, kind = entry if isinstance(entry, tuple) else (entry, host_type)
        objects[path] = kind
    return MemoryScene.from_paths(objects)


class Matcher:
    """A matcher over a snapshot of `scene`, as the Api builds one."""

    def __init__(self, scene, pattern=(), ghost=None):
        self.operator = MemoryOperator(scene)
        self.virtual = core.Scene._Virtual(self.operator)
        self.virtual.upload(scene.roots())
        self.hierarchy = H(self.virtual, None)
        self.set(pattern, ghost)

    def set(self, pattern, ghost=None):
        put_pattern(self.hierarchy, pattern, ghost)


def put_pattern(hierarchy, pattern, ghost=None):
    """Makes `pattern` (a list of scopes) the matcher's, under `ghost` when
    one is given."""
    top = hierarchy.pattern._hierarchy
    del top[:]
    if ghost is not None:
        ghost.children[:] = list(pattern)
        top.append(ghost)
    else:
        top.extend(pattern)

