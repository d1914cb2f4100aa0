"""What importing the core and building Apis costs the host's own Python:
the same work timed in a process that never imports the core and in one that
imported it and built two Apis over a check module of its own (with a
registry reload), side by side.

The work: `id()` of an object, `sys._getframe()` (which every logging call
makes), `exec` of module code compiled from a file, and `copy.deepcopy` of a
small nested document. Each round starts one process of each kind, one
after the other; a process times each kind of work as the best of several
repeats. The figures are the medians over the rounds.

Run with the built module on the path: python3 bench/host_cost_bench.py
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

ROUNDS = 5

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")

CHECKS = """
import core

class Studio(core.Check.Base):
    category = "object"

class Named(Studio):
    class_id = "bench.named"
    long_name = "Names"
    short_name = "Names"

    def check(self, path, parameters):
        pass
"""

RUN = """
import copy, json, os, sys, timeit
sys.path[:0] = [{tests!r}, {api!r}, {plugin!r}]
if {with_core!r}:
    import core
    from api_helpers import FolderEnvironment
    from scene_fixture import MemoryOperator, MemoryScene
    import bench_host_checks

    def build(n):
        scene = MemoryScene.from_paths({{"|a": "group"}}, file_path=os.path.join({work!r}, "a%d.ma" % n))
        return core.Api(operator=MemoryOperator(scene),
                        environment=FolderEnvironment(os.path.join({work!r}, "env%d" % n)), checks=bench_host_checks)

    build(1).scene.hierarchy.pattern.check_classes.reload()
    build(2)

with open({body!r}, encoding="utf-8") as stream:
    code = compile(stream.read(), {body!r}, "exec")
document = {{"objects": [{{"name": "o%d" % i, "tags": ["a", "b"], "size": [i, i + 1, i + 2]}} for i in range(20)]}}
item = object()
work = {{
    "id()": (lambda: id(item), 1_000_000),
    "sys._getframe()": (lambda: sys._getframe(), 1_000_000),
    "exec of file-compiled code": (lambda: exec(code, {{"__name__": "bench_body"}}), 100_000),
    "copy.deepcopy": (lambda: copy.deepcopy(document), 2_000),
}}
print(json.dumps({{name: min(timeit.repeat(call, number=number, repeat=5)) / number
                   for name, (call, number) in work.items()}}))
"""


def main():
    with tempfile.TemporaryDirectory() as work:
        plugin = os.path.join(work, "plugin")
        os.makedirs(plugin)
        with open(os.path.join(plugin, "bench_host_checks.py"), "w", encoding="utf-8") as stream:
            stream.write(CHECKS)
        body = os.path.join(work, "body.py")
        with open(body, "w", encoding="utf-8") as stream:
            stream.write("x = 1\ny = [x, x]\n")
        figures = {False: [], True: []}
        for round in range(ROUNDS):
            for with_core in (False, True):
                code = RUN.format(tests=TESTS, api=os.path.join(TESTS, "api"), plugin=plugin, with_core=with_core,
                                  work=os.path.join(work, "run_%d" % round), body=body)
                result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                                        check=False)
                if result.returncode != 0:
                    sys.exit(result.stderr)
                figures[with_core].append(json.loads(result.stdout.splitlines()[-1]))
        print("The host's own work without and with the core imported and Apis built "
              "(median of {} rounds side by side):".format(ROUNDS))
        for name in figures[False][0]:
            without = statistics.median(figure[name] for figure in figures[False])
            with_core = statistics.median(figure[name] for figure in figures[True])
            print("  {:28s} {:9.1f} ns  {:9.1f} ns  ratio {:.2f}".format(name, without * 1e9, with_core * 1e9,
                                                                        with_core / without))


if __name__ == "__main__":
    main()
