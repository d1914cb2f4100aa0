"""C++ members against the same members written in Python, and _Str as a key.

Each C++ member is timed against a Python twin with the same signature and the
same behaviour: the same names looked up at call time (module-level names
through the module's globals, members through their class paths), the same
tests in the same order, the same results and errors, called the same way.
Every row is measured in three runs; a run is the best of several repeats of
each side, the two sides taking turns, and the ratio printed is the ratio of
the two medians, with the three runs' own ratios beside it.

Run: python3 bench/runtime_bench.py   (prints ratios measured in one run)
"""

import re
import statistics
import sys
import timeit

import core

RUNS = 3

# ---------------------------------------------------------------------------
# Python twins. Module-level names play the part of the module's own names:
# `_TYPE_STRING`, `re`, `sys`, and the classes reached by their paths.

_TYPE_STRING = str
WrongAttributeName = core.Error.WrongAttributeName
PrivateAttributeName = core.Error.PrivateAttributeName


class PyStr(str):
    def __new__(cls, value):
        return str.__new__(cls, PyStr.encoded(value))

    def __eq__(self, other):
        return str.__eq__(self, PyStr.encoded(other))

    def __ne__(self, other):
        return str.__ne__(self, PyStr.encoded(other))

    def __hash__(self):
        return str.__hash__(self)

    @staticmethod
    def encoded(value):
        if sys.version_info.major < 3 and isinstance(value, str):
            return value.encode("utf-8")
        return value


def py_str(value):
    if isinstance(value, _TYPE_STRING):
        return PyStr(value)
    return value


def py_format(template, args):
    items = [py_str(v) for v in args]
    return py_str(template).format(*items)


class PyNaming:
    @staticmethod
    def is_attribute(name):
        return bool(re.match("^[A-Za-z_0-9]+\\Z", name)) and not re.match("^\\d.*$", name)

    @staticmethod
    def is_private(name):
        return bool(re.match("^__.+", name))


class PyAssert:
    class Parameters:
        class Input:
            @staticmethod
            def attribute(name):
                if not isinstance(name, _TYPE_STRING):
                    raise TypeError("Wrong Type for Attribute Name")
                if len(name) == 0:
                    raise ValueError("Empty Attribute Name")
                if not PyNaming.is_attribute(name):
                    raise WrongAttributeName(name=name)
                if PyNaming.is_private(name):
                    raise PrivateAttributeName(name=name)


class PyParameters:
    class _Input:
        def __init__(self, attr_name, label="", help_text=""):
            PyAssert.Parameters.Input.attribute(attr_name)
            self._attr = attr_name
            if not isinstance(label, _TYPE_STRING):
                raise TypeError
            if not isinstance(help_text, _TYPE_STRING):
                raise TypeError
            self._label = label
            self._help_text = help_text

    class IntRange(_Input):
        def __init__(self, attr_name, minimum=0, maximum=100, step=1, value=50, prefix="", units="", label="",
                     help_text=""):
            PyParameters._Input.__init__(self, attr_name, label, help_text)
            for number in (minimum, maximum, step, value):
                if not isinstance(number, int):
                    raise TypeError
            if not isinstance(prefix, _TYPE_STRING):
                raise TypeError
            if not isinstance(units, _TYPE_STRING):
                raise TypeError
            self.minimum = minimum
            self.maximum = maximum
            self.step = step
            self.value = value
            self._prefix = prefix
            self._units = units
            self._default = value

    class RegEx(_Input):
        def __init__(self, attr_name, text=".+", label="", help_text=""):
            PyParameters._Input.__init__(self, attr_name, label, help_text)
            if not isinstance(text, _TYPE_STRING):
                raise TypeError
            self.text = text
            self._default = text

    class Switch(_Input):
        def __init__(self, attr_name, enabled=False, label="", help_text=""):
            PyParameters._Input.__init__(self, attr_name, label, help_text)
            if not isinstance(enabled, bool):
                raise TypeError
            self.enabled = enabled
            self._default = enabled


def same_behaviour():
    """The twins give what the members give, for the benchmarked calls and a
    few that fail, before anything is timed."""
    names = ["count", "_x1", "__init__", "__", "_a", "1x", "a-b", "a b", "\u00e4", "x\n", "__\n", "__x\n"]
    for name in names:
        assert core._Naming.is_attribute(name) == PyNaming.is_attribute(name), name
        assert core._Naming.is_private(name) == PyNaming.is_private(name), name
    for value in ("abc", 5, None, b"x"):
        assert core._Str.encoded(value) is PyStr.encoded(value)
        assert type(core._str(value)).__name__ == type(py_str(value)).__name__.replace("PyStr", "_Str")
    cases = [
        ("IntRange", ("count", 0, 100, 1, 7), {"label": "Count"}),
        ("IntRange", ("count",), {}),
        ("IntRange", ("count", 0.5), {}),
        ("IntRange", ("1x",), {}),
        ("Switch", ("strict", True), {"label": "Strict"}),
        ("Switch", ("strict", 1), {}),
        ("Switch", ("__strict",), {}),
        ("RegEx", ("pattern", "^[a-z]+$"), {"label": "Pattern"}),
        ("RegEx", ("pattern", 5), {}),
        ("RegEx", ("", "x"), {}),
    ]
    for cls, args, kwargs in cases:
        outcomes = []
        for space in (core.Parameters, PyParameters):
            try:
                made = getattr(space, cls)(*args, **kwargs)
                outcomes.append(sorted(vars(made).items()))
            except Exception as error:  # noqa: BLE001 - the very errors are compared
                outcomes.append((type(error), str(error)))
        assert outcomes[0] == outcomes[1], (cls, args, outcomes)


# ---------------------------------------------------------------------------


def best(stmt, env, number, repeat=5):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number * 1e9


def compare(label, cpp_stmt, py_stmt, env, number=200_000, goal=None):
    """Three runs of both sides; prints medians, their ratio and each run's."""
    cpp_runs, py_runs = [], []
    for _ in range(RUNS):
        cpp_runs.append(best(cpp_stmt, env, number))
        py_runs.append(best(py_stmt, env, number))
    cpp, python = statistics.median(cpp_runs), statistics.median(py_runs)
    runs = " ".join("%.2f" % (c / p) for c, p in zip(cpp_runs, py_runs))
    target = "" if goal is None else "  (goal <= %.1f)" % goal
    print(f"{label:40s} {cpp:7.1f} ns  Python {python:7.1f} ns  ratio {cpp / python:5.2f}  runs {runs}{target}")
    return cpp / python


def main():
    same_behaviour()
    a, b = core._str("abc"), core._str("abd")
    pa, pb = PyStr("abc"), PyStr("abd")
    env = {"core": core, "PyStr": PyStr, "py_str": py_str, "py_format": py_format, "PyNaming": PyNaming,
           "P": core.Parameters, "PyP": PyParameters,
           "a": a, "b": b, "pa": pa, "pb": pb, "args": ["x", 1]}

    print("CPython %s; C++ member against its Python twin, medians of %d runs" % (sys.version.split()[0], RUNS))
    compare("_Str.__eq__(a, other=b): 2 args, 1 by kw", "core._Str.__eq__(a, other=b)", "PyStr.__eq__(pa, other=pb)",
            env)
    compare("a.__ne__(b): bound, 2 args", "a.__ne__(b)", "pa.__ne__(pb)", env)
    compare("_Str.encoded(x): static, 1 arg", "core._Str.encoded(a)", "PyStr.encoded(pa)", env, goal=1.0)
    compare("_str('abc')", "core._str('abc')", "py_str('abc')", env, goal=1.0)
    compare("_format('{}-{}', args)", "core._format('{}-{}', args)", "py_format('{}-{}', args)", env)
    compare("_Naming.is_attribute('count_7')", "core._Naming.is_attribute('count_7')",
            "PyNaming.is_attribute('count_7')", env, goal=1.0)
    compare("_Naming.is_private('count_7')", "core._Naming.is_private('count_7')",
            "PyNaming.is_private('count_7')", env, goal=1.0)
    compare("_Naming.is_private('__count')", "core._Naming.is_private('__count')",
            "PyNaming.is_private('__count')", env, goal=1.0)
    compare("IntRange('count', 0, 100, 1, 7, label=)", "P.IntRange('count', 0, 100, 1, 7, label='Count')",
            "PyP.IntRange('count', 0, 100, 1, 7, label='Count')", env, number=50_000, goal=1.0)
    compare("Switch('strict', True, label=)", "P.Switch('strict', True, label='Strict')",
            "PyP.Switch('strict', True, label='Strict')", env, number=50_000, goal=1.0)
    compare("RegEx('pattern', '^[a-z]+$', label=)", "P.RegEx('pattern', '^[a-z]+$', label='Pattern')",
            "PyP.RegEx('pattern', '^[a-z]+$', label='Pattern')", env, number=50_000, goal=1.0)

    keys = [f"key{i}" for i in range(1000)]
    lookups = {
        "plain": {k: i for i, k in enumerate(keys)},
        "typed": {core._str(k): i for i, k in enumerate(keys)},
        "pytyped": {PyStr(k): i for i, k in enumerate(keys)},
        "p": "key500", "t": core._str("key500"), "pt": PyStr("key500"), "h": hash,
    }
    n = 1_000_000
    plain = best("plain[p]", lookups, number=n)
    print("\n_Str as a dictionary key (1,000 entries), against plain str and a Python-written twin")
    for label, stmt, twin in [
        ("_Str-keyed dict, equal _Str probe", "typed[t]", "pytyped[pt]"),
        ("_Str-keyed dict, plain str probe", "typed[p]", "pytyped[p]"),
        ("str-keyed dict, _Str probe", "plain[t]", "plain[pt]"),
        ("hash(_Str)", "h(t)", "h(pt)"),
    ]:
        cpp = best(stmt, lookups, number=n)
        python = best(twin, lookups, number=n)
        print(f"{label:36s} {cpp:7.1f} ns  vs str {cpp / plain:5.2f}x  vs Python twin {cpp / python:5.2f}x")
    print(f"{'plain dict[str]':36s} {plain:7.1f} ns")


if __name__ == "__main__":
    main()
