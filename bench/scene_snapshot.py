"""Snapshot upload against the bare host calls it cannot avoid.

Builds the in-memory fixture host of the tests, then times, in one run:
  - Scene._Virtual.upload over wide scenes (10,000, 100,000 and 1,000,000
    objects, 100 leaves under each group) and a deep one (a chain of 10,000);
  - the floor: the faster of two plain Python walks (by recursion, and with a
    list as the stack) making the very same operator calls in the same order
    and nothing else (checked against the recording operator of the fixture
    before anything is timed);
  - a plain Python walk filling five dictionaries (the snapshot's work written
    in Python);
  - get_locations for 1,000 roots, against the same done in Python.
Every case runs three times; a run is the best of a few rounds of each side,
the sides taking turns, with the cyclic garbage collector running as in a
host. The ratio printed is the ratio of the medians of the three runs, with
each run's own ratio beside it.

    python3 bench/scene_snapshot.py [--quick]    (--quick leaves out 1,000,000)
"""

import gc
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import core  # noqa: E402
from scene_fixture import MemoryOperator, MemoryScene, RecordingOperator  # noqa: E402

RUNS = 3

# The floor walks by recursion, the cheapest walk in Python: a deep chain
# needs the limit above its depth.
sys.setrecursionlimit(max(sys.getrecursionlimit(), 30_000))


def wide_scene(roots=10, groups=99, leaves=100):
    scene = MemoryScene()
    for r in range(roots):
        root = scene.add("|root%d" % r, "group")
        for g in range(groups):
            group = scene.add("%s|grp%d" % (root, g), "group", root)
            for m in range(leaves):
                scene.add("%s|mesh%d" % (group, m), "polyMesh", group)
    return scene


def bare_calls(op, paths):
    """The operator calls of an upload, in its order, and nothing else."""
    for path in paths:
        if op.object_exists(path):
            op.name_from_path(path)
            op.get_type(path)
            op.get_parent(path)
            children = op.get_children(path)
            if children:
                bare_calls(op, children)


def bare_calls_stacked(op, roots):
    """The same calls, walking with a list as the stack instead of recursion
    (cheaper than recursion for deep chains)."""
    stack = list(roots)
    stack.reverse()
    pop = stack.pop
    push = stack.extend
    while stack:
        path = pop()
        if op.object_exists(path):
            op.name_from_path(path)
            op.get_type(path)
            op.get_parent(path)
            children = op.get_children(path)
            if children:
                push(reversed(children))


FLOORS = (bare_calls, bare_calls_stacked)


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


def check_floor():
    """The floor asks the host exactly what an upload asks, in its order."""
    scene = MemoryScene.from_paths(
        {"|a": "group", "|a|b": "polyMesh", "|a|c": "group", "|a|c|d": "locator", "|e": "group"}
    )
    roots = ["|a", "|missing", "|e"]
    recorded = []
    walks = [lambda op, floor=floor: floor(op, roots) for floor in FLOORS]
    for walk in walks + [lambda op: core.Scene._Virtual(op).upload(roots)]:
        op = RecordingOperator(scene)
        walk(op)
        recorded.append(op.calls)
    assert all(calls == recorded[-1] for calls in recorded), recorded


def timed(function, *args):
    gc.collect()  # every round starts from the same collector state
    start = time.perf_counter()
    result = function(*args)
    elapsed = time.perf_counter() - start
    del result  # freed outside the measured time, for every case alike
    return elapsed


def runs_of(cases, rounds):
    """RUNS runs of the cases; a run is the best of `rounds` rounds of each,
    the cases taking turns so that a busy moment of the machine does not fall
    on one of them only."""
    out = [[] for _ in cases]
    for _ in range(RUNS):
        best = [float("inf")] * len(cases)
        for _ in range(rounds):
            for i, (function, args) in enumerate(cases):
                best[i] = min(best[i], timed(function, *args))
        for slot, value in zip(out, best):
            slot.append(value)
    return out


def line(label, runs, count, unit="object"):
    seconds = statistics.median(runs)
    print("  %-30s %9.2f ms  %6.0f ns/%s" % (label, seconds * 1e3, seconds / count * 1e9, unit))


def ratio(label, mine, theirs, goal=None):
    runs = " ".join("%.2f" % (m / t) for m, t in zip(mine, theirs))
    target = "" if goal is None else "  (goal <= %.1f)" % goal
    print("  %-30s %9.2f x   runs %s%s" % (label, statistics.median(mine) / statistics.median(theirs), runs, target))


def upload_case(label, scene, roots, rounds=5):
    objects = len(scene.types)
    # One operator object for each side, so that no side works on an object
    # that another one left in a different state.
    op, floor_op, python_op = MemoryOperator(scene), MemoryOperator(scene), MemoryOperator(scene)
    virtual = core.Scene._Virtual(op)

    def upload():
        virtual.offload()  # the previous answers are released outside the timing
        gc.collect()
        start = time.perf_counter()
        virtual.upload(roots)
        return time.perf_counter() - start

    print("%s (%d objects)" % (label, objects))
    floor, python, native = [], [], []
    for _ in range(RUNS):
        best = [float("inf")] * 3
        for _ in range(rounds):  # the sides take turns round by round
            for walk in FLOORS:  # the floor is the faster of the two walks
                best[0] = min(best[0], timed(walk, floor_op, roots))
            best[1] = min(best[1], timed(python_tables, python_op, roots))
            best[2] = min(best[2], upload())
        floor.append(best[0])
        python.append(best[1])
        native.append(best[2])
    line("bare operator calls", floor, objects)
    line("Python dict walk", python, objects)
    line("Scene._Virtual.upload", native, objects)
    ratio("upload / bare calls", native, floor, goal=1.2)
    ratio("upload / Python dict walk", native, python)
    return virtual, op


class PyLocation:
    def __init__(self, name, path, type, children):
        self.name = name
        self.path = path
        self.type = type
        self.children = children if children else []


def python_locations(tables, roots):
    exists, name, kind, _, children = tables
    return [PyLocation(name[p], p, kind[p], children[p]) for p in roots if exists.get(p, False)]


def main():
    quick = "--quick" in sys.argv
    check_floor()
    print("CPython %s, medians of %d runs, collector running" % (sys.version.split()[0], RUNS))
    upload_case("wide, 1 root", wide_scene(roots=1), ["|root0"])
    wide = wide_scene()
    virtual, op = upload_case("wide, 10 roots", wide, wide.roots())
    if not quick:
        big = wide_scene(roots=100)
        upload_case("wide, 100 roots", big, big.roots(), rounds=2)
        del big
    upload_case("deep, one chain", MemoryScene.chain(10_000), ["n0"])

    roots = [p for p in wide.types if p.count("|") == 2][:1000]
    virtual.upload(wide.roots())
    tables = python_tables(op, wide.roots())
    native, python = runs_of([(virtual.get_locations, (roots,)), (python_locations, (tables, roots))], 20)
    print("get_locations, 1000 roots")
    line("Scene._Virtual.get_locations", native, 1000, "record")
    line("same in Python over dicts", python, 1000, "record")
    ratio("get_locations / Python", native, python)

    chain = MemoryScene.chain(100_000)
    start = time.perf_counter()
    core.Scene._Virtual(MemoryOperator(chain)).upload(["n0"])
    print("deep, one chain (100000 objects): upload %.1f ms, no recursion" % ((time.perf_counter() - start) * 1e3))


if __name__ == "__main__":
    main()
