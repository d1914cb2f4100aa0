"""Hierarchy matching with anchors against a straightforward Python search.

Builds a scene of characters in the in-memory host of the tests, fills the
snapshot once (not timed), and times in one run:
  - `_Hierarchy.is_valid` on each character by itself (as the scanner and the
    buffer ask), against a plain Python implementation of the same search
    written below (anchor state as a dict of sets copied at every step,
    expressions rewritten and matched through `re` for every test), over
    5,000, 50,000 and 200,000 objects;
  - the same characters walked layer by layer through `search.layer` from
    Python, as the scanner builds the items of a hierarchy, against the
    Python search driven the same way;
  - one `is_valid` over all characters at once (a top level of 0..n
    characters, so the captures of every character stay in the state for
    the rest of the walk), the native search at every size and the Python
    one at the sizes it finishes in reasonable time.

The pattern has four levels and two anchors:

    char_<id:\\d+>                        one character (its number captured)
      <side:(L|R)>_arm        2..2       the side captured on each arm
        <side>_hand_<id>      1..1       the arm's side and the character's number
          <side>_finger_\\d    1..5       the arm's side again

Each character holds 15 objects. Prints the best of three rounds (the
Python search: one round).

    python3 bench/hierarchy_bench.py
"""

import os
import sys
import time
from types import SimpleNamespace

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path[:0] = [TESTS, os.path.join(TESTS, "hierarchy")]

import core  # noqa: E402
from reference import PyHierarchy  # noqa: E402
from scene_fixture import MemoryOperator, MemoryScene  # noqa: E402

H = core._Hierarchy
PER_CHARACTER = 15


# --- The scene and the pattern ------------------------------------------------


def build_scene(objects):
    scene = MemoryScene()
    roots = []
    for c in range(objects // PER_CHARACTER):
        number = "%06d" % c
        root = scene.add("|char_" + number, "group")
        roots.append(root)
        for side in "LR":
            arm = scene.add("%s|%s_arm" % (root, side), "group", root)
            hand = scene.add("%s|%s_hand_%s" % (arm, side, number), "group", arm)
            for f in range(5):
                scene.add("%s|%s_finger_%d" % (hand, side, f), "polyMesh", hand)
    return scene, roots


def rule(regex, count, types=()):
    config = SimpleNamespace(
        stamp=regex, name=regex, icon="", color="", regex=regex, types=list(types),
        range=SimpleNamespace(minimum=count[0], maximum=count[1]),
    )
    return H.Pattern.Rule(config, None)


def pattern(top_count):
    finger = H.Pattern.Scope(rule(r"<side>_finger_\d", (1, 5), ["mesh"]), [])
    hand = H.Pattern.Scope(rule("<side>_hand_<id>", (1, 1)), [finger])
    arm = H.Pattern.Scope(rule("<side:(L|R)>_arm", (2, 2)), [hand])
    return [H.Pattern.Scope(rule(r"char_<id:\d+>", top_count, ["transform"]), [arm])]


# --- Timing ------------------------------------------------------------------


def best_of(rounds, run):
    best, answer = None, None
    for _ in range(rounds):
        start = time.perf_counter()
        answer = run()
        spent = time.perf_counter() - start
        best = spent if best is None else min(best, spent)
    return best, answer


def setup(objects, top_count):
    scene, roots = build_scene(objects)
    virtual = core.Scene._Virtual(MemoryOperator(scene))
    virtual.upload(roots)
    native = H(virtual, None)
    top = pattern(top_count(len(roots)))
    native.pattern._hierarchy.extend(top)
    return virtual, native, top, roots


def each_character(objects, with_python=True):
    virtual, native, top, roots = setup(objects, lambda n: (1, 1))
    n_time, n_answer = best_of(3, lambda: all(native.is_valid([r]) for r in roots))
    line = "  %7d objects  native %8.1f ms (%5.2f us/object)" % (objects, n_time * 1e3, n_time * 1e6 / objects)
    if with_python:
        reference = PyHierarchy(virtual, top)
        p_time, p_answer = best_of(1, lambda: all(reference.is_valid([r]) for r in roots))
        assert p_answer == n_answer
        line += "   python %9.1f ms (%6.2f us/object)   ratio %5.1f" % (
            p_time * 1e3, p_time * 1e6 / objects, p_time / n_time)
    assert n_answer is True
    print(line)


def walk_layers(hierarchy, search, roots, top):
    """A character's hierarchy layer by layer, as a scanner builds its items."""
    hierarchy.find_anchors()
    pending = [(roots, top)]
    count = 0
    while pending:
        layer_roots, scopes = pending.pop()
        for response in search.layer(layer_roots, scopes):
            count += 1
            if response.location.children and response.scope.children:
                pending.append((response.location.children, response.scope.children))
    return count


def py_walk_layers(reference, roots, top):
    reference.find_anchors()
    pending = [(roots, top)]
    count = 0
    while pending:
        layer_roots, scopes = pending.pop()
        responses, _ = reference.search.layer(layer_roots, scopes)
        for location, scope in responses:
            count += 1
            if location.children and scope.children:
                pending.append((location.children, scope.children))
    return count


def layer_by_layer(objects):
    virtual, native, top, roots = setup(objects, lambda n: (1, 1))
    search = native.search
    n_time, n_count = best_of(3, lambda: sum(walk_layers(native, search, [r], top) for r in roots))
    reference = PyHierarchy(virtual, top)
    p_time, p_count = best_of(1, lambda: sum(py_walk_layers(reference, [r], top) for r in roots))
    assert n_count == p_count == len(roots) * PER_CHARACTER
    print("  %7d objects  native %8.1f ms (%5.2f us/object)   python %9.1f ms (%6.2f us/object)   ratio %5.1f" % (
        objects, n_time * 1e3, n_time * 1e6 / objects, p_time * 1e3, p_time * 1e6 / objects, p_time / n_time))


def all_at_once(objects, with_python):
    virtual, native, top, roots = setup(objects, lambda n: (0, n))
    n_time, n_answer = best_of(3, lambda: native.is_valid(roots))
    line = "  %7d objects  native %8.1f ms (%5.2f us/object)" % (objects, n_time * 1e3, n_time * 1e6 / objects)
    if with_python:
        reference = PyHierarchy(virtual, top)
        p_time, p_answer = best_of(1, lambda: reference.is_valid(roots))
        assert p_answer == n_answer
        line += "   python %9.1f ms (%6.2f us/object)   ratio %5.1f" % (
            p_time * 1e3, p_time * 1e6 / objects, p_time / n_time)
    assert n_answer is True
    print(line)


def main():
    print("is_valid per character (15 objects each):")
    for objects in (5000, 50000, 200000):
        each_character(objects)
    print("search.layer called from Python for each layer of each character:")
    for objects in (5000, 50000, 200000):
        layer_by_layer(objects)
    print("one is_valid over every character (captures of all characters stay in the state):")
    for objects in (5000, 50000, 200000):
        all_at_once(objects, with_python=objects <= 5000)


if __name__ == "__main__":
    main()
