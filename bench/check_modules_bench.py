"""Cost of building the Api over a check folder of 300 modules (one check
each) in a process that holds fewer or many other modules, as a host
application does: 500 and 5,500 loaded modules before the first build.

Each figure comes from fresh interpreters (the first build loads every check
module for the first time): the median over several processes of the Api's
first build, of a second Api's build and of a reload of the registry. The
other modules are plain module objects, each with a file of its own, entered
into the module table. A second folder has each check module import a helper
module of its own as it first runs, as check modules with helpers beside
them do: the module table then changes between two check modules.

Run with the built module on the path: python3 bench/check_modules_bench.py
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

CHECK_MODULES = 300
LOADED = (500, 5_500)
PROCESSES = 5

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")

CHECK = """
import core
{helper}
class Mid(core.Check.Base):
    category = "object"

class Check{n}(Mid):
    class_id = "bench.check_{n}"
    long_name = "Check {n}"
    short_name = "C{n}"

    def check(self, path, parameters):
        pass
"""

RUN = """
import json, os, sys, time, types
sys.path[:0] = [{tests!r}, {api!r}]
import core
from api_helpers import FolderEnvironment
from scene_fixture import MemoryOperator, MemoryScene

sys.path.insert(0, {folder!r})
sys.path.append({helpers!r})
import bench_host
filler = 0
while len(sys.modules) < {loaded}:
    module = types.ModuleType("bench_filler_%d" % filler)
    module.__file__ = os.path.join({folder!r}, "..", "site", "filler_%d" % filler, "module.py")
    sys.modules[module.__name__] = module
    filler += 1
loaded = len(sys.modules)

def build(n):
    scene = MemoryScene.from_paths({{"|a": "group"}}, file_path=os.path.join({work!r}, "a%d.ma" % n))
    return core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment(os.path.join({work!r}, "env%d" % n)),
                    checks=bench_host)

start = time.perf_counter()
api = build(1)
first = time.perf_counter() - start
registry = api.scene.hierarchy.pattern.check_classes
start = time.perf_counter()
build(2)
second = time.perf_counter() - start
start = time.perf_counter()
registry.reload()
reload = time.perf_counter() - start
print(json.dumps({{"loaded": loaded, "checks": len(list(registry)), "first": first, "second": second,
                   "reload": reload}}))
"""


def main():
    with tempfile.TemporaryDirectory() as work:
        for helpers in (False, True):
            folder = os.path.join(work, "checks_%d" % helpers)
            helper_folder = os.path.join(work, "helpers_%d" % helpers)
            os.makedirs(folder)
            os.makedirs(helper_folder)
            for n in range(CHECK_MODULES):
                with open(os.path.join(folder, "bench_check_%03d.py" % n), "w") as stream:
                    stream.write(CHECK.format(n=n, helper="import bench_helper_%d\n" % n if helpers else ""))
                with open(os.path.join(helper_folder, "bench_helper_%d.py" % n), "w") as stream:
                    stream.write("VALUE = 1\n")
            # The host's own module in the folder, imported by the host: the
            # folder is the Api's check folder.
            with open(os.path.join(folder, "bench_host.py"), "w") as stream:
                stream.write("import core\n")
            print("Api build over {} check modules{} (median of {} processes):".format(
                CHECK_MODULES, ", each importing a helper of its own" if helpers else "", PROCESSES))
            for loaded in LOADED:
                figures = []
                for n in range(PROCESSES):
                    code = RUN.format(tests=TESTS, api=os.path.join(TESTS, "api"), folder=folder, loaded=loaded,
                                      helpers=helper_folder, work=os.path.join(work, "run_%d_%d_%d" % (helpers, loaded, n)))
                    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                                            text=True, check=False)
                    if result.returncode != 0:
                        sys.exit(result.stderr)
                    figures.append(json.loads(result.stdout.splitlines()[-1]))
                assert all(figure["checks"] == CHECK_MODULES for figure in figures), figures
                median = {key: statistics.median(figure[key] for figure in figures)
                          for key in ("first", "second", "reload")}
                print("  {:5d} modules loaded: first Api {:6.1f} ms, second Api {:6.1f} ms, registry reload {:6.1f} ms"
                      .format(figures[0]["loaded"], median["first"] * 1e3, median["second"] * 1e3,
                              median["reload"] * 1e3))


if __name__ == "__main__":
    main()
