"""The search of a check folder in a process that holds many modules: its
cost does not grow with the modules loaded, also when every check module
imports a module of its own as it first runs (which changes the module
table between two check modules)."""

import os
import statistics
from concurrent.futures import ThreadPoolExecutor

SEARCH = """
import os, sys, time, types
import core

sys.path.append({helpers!r})
for n in range({loaded}):
    module = types.ModuleType("scale_filler_%d" % n)
    module.__file__ = os.path.join({folder!r}, "..", "site", "filler_%d" % n, "module.py")
    sys.modules[module.__name__] = module
directories = core._Settings.Check.Directory.List([{{"name": "checks", "path": {folder!r}, "enabled": True}}])
start = time.perf_counter()
registry = core.Check._Classes(directories)
print(len(list(registry)), time.perf_counter() - start)
"""

CHECK = """
import core
import scale_helper_{n}

class Mid(core.Check.Base):
    category = "object"

class Check{n}(Mid):
    class_id = "scale.check_{n}"
    long_name = "Check {n}"
    short_name = "C{n}"

    def check(self, path, parameters):
        pass
"""


def test_a_search_costs_about_the_same_with_few_or_many_modules_loaded(tmp_path, python):
    checks, helpers = tmp_path / "checks", tmp_path / "helpers"
    checks.mkdir()
    helpers.mkdir()
    count = 200
    for n in range(count):
        (checks / f"scale_check_{n:03d}.py").write_text(CHECK.format(n=n), encoding="utf-8")
        (helpers / f"scale_helper_{n}.py").write_text("VALUE = 1\n", encoding="utf-8")
    runs = [SEARCH.format(helpers=str(helpers), folder=str(checks), loaded=loaded)
            for loaded in (500, 20_000) for _ in range(3)]
    # A few at once, each a fresh process that loads every check module anew.
    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda code: python(code, cwd=str(tmp_path)), runs))
    for result in results:
        assert result.returncode == 0, result.stderr[-3000:]
    figures = [result.stdout.split() for result in results]
    assert {found for found, _ in figures} == {str(count)}
    few = statistics.median(float(seconds) for _, seconds in figures[:3])
    many = statistics.median(float(seconds) for _, seconds in figures[3:])
    assert many < few * 1.5 + 0.03, (few, many)
