"""Cost of a validation run through the Api: 10,000 selected objects x 5
trivial checks, planned and run by `api.validator.start()`.

Compared with a plain Python loop that makes each check and calls its
check() the same number of times. The statistics write that ends every run
(one access-queue turn and the whole file) is timed apart: the store's
`write` is stubbed out during the timed runs.

Also measured: the memory a run holds, for checks that leave a reference
cycle behind at every call (what the run's young passes free as it goes),
and an export of 1,000 selection roots with version control on
into a folder of 1,000 files (each task's reserved file joins the folder as
the run goes), against as many `os.listdir` calls of the 1,000 files.

Run with the built module on the path: python3 bench/api_bench.py
"""
import gc
import os
import statistics
import sys
import tempfile
import time
import tracemalloc
import types

import core

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path[:0] = [TESTS, os.path.join(TESTS, "api")]
from api_helpers import FolderEnvironment as Environment  # noqa: E402
from scene_fixture import MemoryOperator, MemoryScene  # noqa: E402
from statistics_bench import median as timed  # noqa: E402

OBJECTS = 10_000
CHECKS = 5


CHECK_SOURCE = '''
import core

class Mid(core.Check.Base):
    category = "object"

def make(n, body):
    return type("Trivial%d" % n, (Mid,), {"class_id": "trivial.%d" % n, "long_name": "Trivial %d" % n,
                                         "short_name": "T%d" % n, "check": body})

def nothing(self, path, parameters):
    pass

for n in range(5):
    globals()["Trivial%d" % n] = make(n, nothing)
'''


def main():
    # --heap N: N million objects kept alive first, as a host application's
    # heap would hold them (full collections then come rarely).
    heap = [(n, [n]) for n in range(int(float(sys.argv[sys.argv.index("--heap") + 1]) * 1e6))] \
        if "--heap" in sys.argv else []
    if heap:
        print(f"with {len(heap) * 2:,} objects kept alive beforehand")
    folder = tempfile.mkdtemp()
    checks = os.path.join(folder, "bench_checks")
    os.makedirs(checks)
    open(os.path.join(checks, "__init__.py"), "w").close()
    with open(os.path.join(checks, "bench_trivial.py"), "w") as stream:
        stream.write(CHECK_SOURCE)
    module = types.ModuleType("bench_checks")
    module.__file__ = os.path.join(checks, "__init__.py")

    paths = [f"|root|object{n}" for n in range(OBJECTS)]
    scene = MemoryScene.from_paths({"|root": "group", **{p: "polyMesh" for p in paths}}, file_path="/s.ma")
    scene.selection = list(paths)
    operator = MemoryOperator(scene)
    api = core.Api(operator, Environment(os.path.join(folder, "env")), checks=module)
    controls = list(api.validator.checklist.workspace)
    for control in controls:
        control.enabled = True
    classes = [control.check for control in controls]
    api.statistics.write = lambda clear=False: None  # timed apart below

    def plain():
        params = [next(iter(control.parameters)) for control in controls]
        for path in operator.get_selection():
            for cls, param in zip(classes, params):
                cls().check(path, param)

    runs = OBJECTS * CHECKS
    base = timed(plain, 5)
    ours = timed(api.validator.start, 5)
    print(f"validation through the Api, {OBJECTS} objects x {CHECKS} checks ({runs} runs):")
    print(f"  plain loop           {base * 1e3:8.1f} ms   ({base / runs * 1e6:.2f} us a run)")
    print(f"  validator.start()    {ours * 1e3:8.1f} ms   ({ours / runs * 1e6:.2f} us a run), "
          f"ratio {ours / base:.2f}, overhead {(ours - base) / runs * 1e6:.2f} us a run")

    # The same run with the host's collector switched off beforehand: what
    # the run costs when no collection can happen at all.
    gc.disable()
    try:
        off = timed(api.validator.start, 5)
    finally:
        gc.enable()
    print(f"  collector off around the whole call: {off * 1e3:.1f} ms")

    del api.statistics.write
    api.statistics.write()  # the file holds the earlier runs' records from here on
    wrote = timed(api.statistics.write, 3)
    print(f"  statistics write at the end of a run ({len(api.statistics._data['checks'])} records): "
          f"{wrote * 1e3:.1f} ms")
    api.statistics.write = lambda clear=False: None

    # Memory held at the end of a run whose checks each leave a cycle behind.
    def cyclic(self, path, parameters):
        garbage = {"path": path, "payload": [0] * 20}
        garbage["self"] = garbage

    for cls in classes:
        cls.check = cyclic
    api.validator.start()
    gc.collect()
    tracemalloc.start()
    api.validator.start()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(f"  checks leaving a cycle each: peak {peak / 2**20:.1f} MiB during the run ({peak / runs:.0f} B a run)")

    # The same with a bigger structure left at every call (a check that
    # links helper records both ways, as a topology walk might).
    def linked(self, path, parameters):
        nodes = [{"n": n} for n in range(100)]
        for first, second in zip(nodes, nodes[1:]):
            first["next"], second["previous"] = second, first

    for cls in classes:
        cls.check = linked
    gc.collect()
    tracemalloc.start()
    api.validator.start()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(f"  checks leaving 100 linked records each: peak {peak / 2**20:.1f} MiB during the run")

    # Export with version control into a full folder.
    exports = os.path.join(folder, "exports")
    os.makedirs(exports)
    for n in range(1000):
        open(os.path.join(exports, f"other{n}.v01.fbx"), "w").close()
    roots = [f"|asset{n}" for n in range(1000)]
    big = MemoryScene.from_paths({r: "group" for r in roots}, file_path="/e.ma")
    exporter = MemoryOperator(big)
    exporter.export = lambda roots, file_path, type, args, **flags: None
    exporter.get_selection_roots = lambda: list(roots)
    exporter.directory_answer = exports
    options = core.Parameters.Options("fbx", label="FBX")
    api = core.Api(exporter, Environment(os.path.join(folder, "env2")), export_options=[options], checks=module)
    api.export.flags.version_control = True
    api.statistics.write = lambda clear=False: None
    # Each run reserves (makes) its 1,000 files as it goes; they go after
    # the run, untimed, so that every run starts from the same 1,000 files.
    runs = []
    for _ in range(3):
        start = time.perf_counter()
        api.export.start()
        runs.append(time.perf_counter() - start)
        for name in os.listdir(exports):
            if name.startswith("asset"):
                os.remove(os.path.join(exports, name))
    took = statistics.median(runs)
    listing = timed(lambda: [os.listdir(exports) for _ in roots], 3)
    print(f"export of {len(roots)} roots, version control, 1,000 files in the folder: {took * 1e3:.1f} ms "
          f"(os.listdir per task alone {listing * 1e3:.1f} ms, ratio {took / listing:.2f})")


if __name__ == "__main__":
    main()
