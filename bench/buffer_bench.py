"""The scan of a selection into the hierarchy buffer against the bare host
calls it cannot avoid.

Builds a scene of characters in the in-memory host of the tests (15 objects
each, matching a pattern of four levels with two anchors), selects every
object, and times in one run:
  - `Scene._Scanner.upload_buffer()` on an empty buffer: the selection read,
    the snapshot filled below the selection roots, every character matched
    and loaded, the buckets sorted and written into the scene file;
  - the same scan through the scanner's steps (the matcher asked for every
    pass, the whole match and the load apart), at the sizes where that
    finishes in reasonable time (each pass over a root scope asks again for
    every root still in it);
  - the floor: a plain Python loop making the very same operator calls with
    the same arguments (the selection, its roots, the snapshot's five calls
    per object, `postscript_scan_append` per joint, the selection given back,
    the scene file erased and written), with the joints and the scene-file
    data made beforehand.
The pattern:

    char_<id:\\d+>                        1..1 per layer (one bucket each)
      <side:(L|R)>_arm        2..2       the side captured on each arm
        <side>_hand_<id>      1..1       the arm's side and the character's number
          <side>_finger_\\d    1..5       the arm's side again

Each is timed with the cyclic garbage collector running, as in a host, and
once more with it paused: the loaded hierarchies are many small objects that
the collector must then walk, the floor makes none. Prints the best of
several rounds.

Then a flat selection: that many objects side by side at the top of the
scene, each a hierarchy of its own (a pattern of one level, 1..1), so that
one root scope holds them all and the scan makes a pass per object; the time
per object should not grow with their number.

    python3 bench/buffer_bench.py [objects...]
"""

import gc
import os
import sys
import time
from types import SimpleNamespace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import core  # noqa: E402
from scene_fixture import MemoryOperator, MemoryScene  # noqa: E402
from scene_snapshot import bare_calls  # noqa: E402  (the snapshot upload's calls)

H = core._Hierarchy
PER_CHARACTER = 15
ROUNDS = 5


def build_scene(objects):
    scene = MemoryScene()
    for c in range(objects // PER_CHARACTER):
        number = "%06d" % c
        root = scene.add("|char_" + number, "group")
        for side in "LR":
            arm = scene.add("%s|%s_arm" % (root, side), "group", root)
            hand = scene.add("%s|%s_hand_%s" % (arm, side, number), "group", arm)
            for f in range(5):
                scene.add("%s|%s_finger_%d" % (hand, side, f), "polyMesh", hand)
    scene.selection = list(scene.types)
    return scene


def rule(regex, count, types=()):
    config = SimpleNamespace(
        stamp="%016x" % (hash(regex) & 0xFFFFFFFFFFFF), name=regex.split("<")[0] or regex, icon="icon",
        color="#336699", regex=regex, types=list(types), range=SimpleNamespace(minimum=count[0], maximum=count[1]),
    )
    return H.Pattern.Rule(config, None)


def build_flat_scene(objects):
    scene = MemoryScene()
    for o in range(objects):
        scene.add("|prop_%06d" % o, "group")
    scene.selection = list(scene.types)
    return scene


def flat_pattern():
    return [H.Pattern.Scope(rule(r"prop_\d+", (1, 1)), [])]


def pattern():
    finger = H.Pattern.Scope(rule(r"<side>_finger_\d", (1, 5), ["mesh"]), [])
    hand = H.Pattern.Scope(rule("<side>_hand_<id>", (1, 1)), [finger])
    arm = H.Pattern.Scope(rule("<side:(L|R)>_arm", (2, 2)), [hand])
    return [H.Pattern.Scope(rule(r"char_<id:\d+>", (1, 1), ["transform"]), [arm])]


class StepScanner(core.Scene._Scanner):
    """A scanner whose class replaced its loader: it scans step by step."""

    def _load(self, roots, pattern=None):
        return super()._load(roots, pattern)


class Host:
    """The Api's parts that a scan uses, over one scene."""

    def __init__(self, scene, scanner=core.Scene._Scanner, scopes=pattern):
        self.operator = MemoryOperator(scene)
        self.virtual = core.Scene._Virtual(self.operator)
        self.hierarchy = H(self.virtual, None)
        self.hierarchy.pattern._hierarchy.extend(scopes())
        self.buffer = core.Scene._Buffer(self.operator, self.virtual, self.hierarchy)
        self.callbacks = core._CallBacks()
        self.scanner = scanner(None, self.operator, self.virtual, self.hierarchy, self.buffer, self.callbacks)

    def scan(self):
        del self.operator.appended[:]
        self.buffer._data[:] = []
        return self.scanner.upload_buffer()


def floor_calls(operator, joints, stored):
    """The operator calls of one scan, made directly."""
    selection = operator.get_selection()
    operator.erase_filedata()
    bare_calls(operator, operator.get_selection_roots())
    for joint in joints:
        operator.postscript_scan_append(joint)
    operator.select(*selection)
    operator.erase_filedata()
    operator.embed_filedata(stored)


def best_of(rounds, run, paused=False):
    best = None
    for _ in range(rounds):
        gc.collect()
        if paused:
            gc.disable()
        try:
            start = time.perf_counter()
            run()
            spent = time.perf_counter() - start
        finally:
            gc.enable()
        best = spent if best is None else min(best, spent)
    return best


def loaded(host):
    """Scans once; the joints announced and the scene-file data stored, which
    the floor hands to the operator again."""
    assert host.scan() is core.Constants.Plugin.Status.Success
    return list(host.operator.appended), core.Scene._Buffer.encode(host.buffer.get())


def timed(host, joints, stored, n):
    """The scan against the floor, with the collector running and paused."""
    for paused in (False, True):
        scan = best_of(ROUNDS, host.scan, paused)
        floor = best_of(ROUNDS, lambda: floor_calls(host.operator, joints, stored), paused)
        print(" collector %s" % ("paused" if paused else "running"))
        print("  upload_buffer          %9.1f ms  %6.0f ns/object" % (scan * 1e3, scan * 1e9 / n))
        print("  bare operator calls    %9.1f ms  %6.0f ns/object" % (floor * 1e3, floor * 1e9 / n))
        print("  upload_buffer / floor  %9.2f x  (goal <= 1.3)" % (scan / floor))


def measure(objects):
    scene = build_scene(objects)
    host = Host(scene)
    joints, stored = loaded(host)
    characters = objects // PER_CHARACTER
    assert len(host.buffer.get()) == characters and len(joints) == characters * PER_CHARACTER
    n = characters * PER_CHARACTER
    print("%7d objects (%d characters)" % (n, characters))
    timed(host, joints, stored, n)
    if objects <= 20000:
        steps = Host(scene, StepScanner)
        spent = best_of(1, steps.scan)
        assert [b.data for b in steps.buffer.get()] == [b.data for b in host.buffer.get()]
        print(" step by step, collector running")
        print("  upload_buffer          %9.1f ms  %6.0f ns/object" % (spent * 1e3, spent * 1e9 / n))


def measure_flat(objects):
    host = Host(build_flat_scene(objects), scopes=flat_pattern)
    joints, stored = loaded(host)
    assert len(host.buffer.get()) == objects
    print("%7d objects side by side" % objects)
    timed(host, joints, stored, objects)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [5000, 20000, 50000]
    for objects in sizes:
        measure(objects)
    for objects in sizes:
        measure_flat(objects)


if __name__ == "__main__":
    main()
