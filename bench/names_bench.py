"""Name registry: get_init over 1,000 similar registered names.

Run with the built module on the path: PYTHONPATH=build/dev python3 bench/names_bench.py
"""
import time

import core

R = 1000


class PythonNames:
    """The same rules written in plain Python, for comparison."""

    def __init__(self):
        self._names = set()

    def append(self, name):
        self._names.add(name)

    def get_init(self, name):
        if name not in self._names:
            return name
        number = 0
        for registered in [n for n in self._names if name in n]:
            suffix = registered.split(name)[-1]
            if suffix and suffix.isdecimal():
                number = max(number, int(suffix) + 1)
        return name + str(number)


def best_of(repeat, function):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def fill(registry):
    # The way a rule list grows: each new rule asks for "Box" and takes the proposal.
    for _ in range(R):
        registry.append(registry.get_init("Box"))
    return registry


def main():
    core_names = fill(core._NamesControl())
    python_names = fill(PythonNames())
    assert core_names.get_init("Box") == python_names.get_init("Box") == "Box%d" % (R - 1)

    one_core = best_of(50, lambda: core_names.get_init("Box"))
    one_python = best_of(50, lambda: python_names.get_init("Box"))
    print("get_init('Box') with {} similar names registered:".format(R))
    print("  core   {:7.3f} ms".format(one_core * 1e3))
    print("  python {:7.3f} ms   ratio python/core {:.1f}x".format(one_python * 1e3, one_python / one_core))

    grow_core = best_of(3, lambda: fill(core._NamesControl()))
    grow_python = best_of(3, lambda: fill(PythonNames()))
    print("appending {} rules, each through get_init (quadratic by its rule):".format(R))
    print("  core   {:7.1f} ms".format(grow_core * 1e3))
    print("  python {:7.1f} ms   ratio python/core {:.1f}x".format(grow_python * 1e3, grow_python / grow_core))


if __name__ == "__main__":
    main()
