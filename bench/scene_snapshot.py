"""Snapshot upload against the bare host calls it cannot avoid.

Builds the in-memory fixture host of the tests, then times, in one run:
  - Scene._Virtual.upload over a wide scene (100,000 objects under 10 roots)
    and a deep one (a chain of 10,000);
  - a plain Python loop making the very same operator calls in the same
    order and keeping nothing but the walk (the floor: the calls into the
    host);
  - the same loop keeping the host's answers alive (the snapshot must keep
    them: a stored children list is the host's own object);
  - a plain Python loop filling five dictionaries (the snapshot's work
    written in Python);
  - get_locations for 1,000 roots, against the same done in Python.
Each upload case is timed with the cyclic garbage collector running, as in
a host, and once more with it paused, which leaves out the collections that
keeping 100,000 host lists alive sets off. Prints the best of several rounds.

    PYTHONPATH=build/dev python3 bench/scene_snapshot.py
"""

import gc
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import core  # noqa: E402
from scene_fixture import MemoryOperator, MemoryScene  # noqa: E402

REPEATS = 9


def wide_scene(roots=10, groups=99, leaves=100):
    scene = MemoryScene()
    for r in range(roots):
        root = scene.add("|root%d" % r, "group")
        for g in range(groups):
            group = scene.add("%s|grp%d" % (root, g), "group", root)
            for m in range(leaves):
                scene.add("%s|mesh%d" % (group, m), "polyMesh", group)
    return scene


def bare_calls(op, roots):
    """The operator calls of an upload, in its order, keeping nothing."""
    stack = [iter(roots)]
    while stack:
        path = next(stack[-1], None)
        if path is None:
            stack.pop()
            continue
        if not op.object_exists(path):
            continue
        op.name_from_path(path)
        op.get_type(path)
        op.get_parent(path)
        stack.append(iter(op.get_children(path) or []))


def kept_calls(op, roots):
    """The same calls, keeping every answer alive until the end."""
    kept = []
    keep = kept.append
    stack = [iter(roots)]
    while stack:
        path = next(stack[-1], None)
        if path is None:
            stack.pop()
            continue
        exists = op.object_exists(path)
        keep(exists)
        if not exists:
            continue
        keep(op.name_from_path(path))
        keep(op.get_type(path))
        keep(op.get_parent(path))
        children = op.get_children(path) or []
        keep(children)
        stack.append(iter(children))
    return kept


def python_tables(op, roots):
    """The same walk filling five dictionaries."""
    exists, name, kind, parent, children = {}, {}, {}, {}, {}
    stack = [iter(roots)]
    while stack:
        path = next(stack[-1], None)
        if path is None:
            stack.pop()
            continue
        exists[path] = op.object_exists(path)
        if not exists[path]:
            continue
        name[path] = op.name_from_path(path)
        kind[path] = op.get_type(path)
        parent[path] = op.get_parent(path)
        kids = children[path] = op.get_children(path) or []
        stack.append(iter(kids))
    return exists, name, kind, parent, children


def timed(function, args, collector=True, collect=True):
    if collect:
        gc.collect()  # every run starts from the same collector state
    if not collector:
        gc.disable()
    try:
        start = time.perf_counter()
        result = function(*args)
        elapsed = time.perf_counter() - start
    finally:
        gc.enable()
    del result  # freed outside the measured time, for every case alike
    return elapsed


def best_of_rounds(cases, collector=True, collect=True):
    """The best time of each case, the cases taking turns so that a busy
    moment of the machine does not fall on one of them only."""
    times = [[] for _ in cases]
    for _ in range(REPEATS):
        for slot, (function, args) in zip(times, cases):
            slot.append(timed(function, args, collector, collect))
    return [min(slot) for slot in times]


class PyLocation:
    def __init__(self, name, path, type, children):
        self.name = name
        self.path = path
        self.type = type
        self.children = children if children else []


def python_locations(tables, roots):
    exists, name, kind, _, children = tables
    return [PyLocation(name[p], p, kind[p], children[p]) for p in roots if exists.get(p, False)]


def line(label, seconds, count, unit="object"):
    print("  %-30s %8.2f ms  %6.0f ns/%s" % (label, seconds * 1e3, seconds / count * 1e9, unit))


def upload_case(label, scene, roots):
    objects = len(scene.types)
    op = MemoryOperator(scene)
    virtual = core.Scene._Virtual(op)

    def upload():
        virtual.offload()  # the previous answers are released outside the timing
        start = time.perf_counter()
        virtual.upload(roots)
        return time.perf_counter() - start

    def fresh_upload(collector=True):
        gc.collect()
        if not collector:
            gc.disable()
        try:
            return upload()
        finally:
            gc.enable()

    print("%s (%d objects)" % (label, objects))
    for collector in (True, False):
        floor, kept, python = best_of_rounds(
            [(bare_calls, (op, roots)), (kept_calls, (op, roots)), (python_tables, (op, roots))], collector
        )
        native = min(fresh_upload(collector) for _ in range(REPEATS))
        print(" collector %s" % ("running" if collector else "paused"))
        line("bare operator calls", floor, objects)
        line("calls keeping the answers", kept, objects)
        line("Python dict walk", python, objects)
        line("Scene._Virtual.upload", native, objects)
        print("  upload / bare calls            %8.2f x  (goal <= 1.2)" % (native / floor))
        print("  upload / calls keeping answers %8.2f x" % (native / kept))
        print("  upload / Python dict walk      %8.2f x" % (native / python))
    return virtual, op


def main():
    print("CPython %s, best of %d" % (sys.version.split()[0], REPEATS))
    wide = wide_scene()
    virtual, op = upload_case("wide, 10 roots", wide, wide.roots())
    upload_case("deep, one chain", MemoryScene.chain(10_000), ["n0"])

    roots = [p for p in wide.types if p.count("|") == 2][:1000]
    virtual.upload(wide.roots())
    tables = python_tables(op, wide.roots())
    native, python = best_of_rounds(
        [(virtual.get_locations, (roots,)), (python_locations, (tables, roots))], collect=False
    )
    print("get_locations, 1000 roots")
    line("Scene._Virtual.get_locations", native, 1000, "record")
    line("same in Python over dicts", python, 1000, "record")
    print("  get_locations / Python         %8.2f x" % (native / python))

    chain = MemoryScene.chain(100_000)
    start = time.perf_counter()
    core.Scene._Virtual(MemoryOperator(chain)).upload(["n0"])
    print("deep, one chain (100000 objects): upload %.1f ms, no recursion" % ((time.perf_counter() - start) * 1e3))


if __name__ == "__main__":
    main()
