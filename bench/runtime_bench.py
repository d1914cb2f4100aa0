"""C++ members against the same members written in Python, and _Str as a key.

Each C++ member is timed against a Python twin with the same signature and the
same behaviour (same lookups, same results), called the same way.

Run: python3 bench/runtime_bench.py   (prints ratios measured in one run)
"""

import sys
import timeit

import core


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
    if isinstance(value, str):
        return PyStr(value)
    return value


def py_format(template, args):
    items = [py_str(v) for v in args]
    return py_str(template).format(*items)


def best(stmt, env, number=300_000, repeat=7):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number * 1e9


def row(label, cpp, python):
    print(f"{label:44s} {cpp:7.1f} ns  Python {python:7.1f} ns  ratio {cpp / python:5.2f}")


def main():
    a, b = core._str("abc"), core._str("abd")
    pa, pb = PyStr("abc"), PyStr("abd")
    env = {"core": core, "PyStr": PyStr, "py_str": py_str, "py_format": py_format,
           "a": a, "b": b, "pa": pa, "pb": pb, "args": ["x", 1]}

    print("C++ member against its Python twin")
    row("_Str.__eq__(a, other=b): 2 args, 1 by keyword",
        best("core._Str.__eq__(a, other=b)", env), best("PyStr.__eq__(pa, other=pb)", env))
    row("a.__ne__(b): bound, 2 args",
        best("a.__ne__(b)", env), best("pa.__ne__(pb)", env))
    row("_Str.encoded(x): static, 1 arg",
        best("core._Str.encoded(a)", env), best("PyStr.encoded(pa)", env))
    row("_str('x')", best("core._str('x')", env), best("py_str('x')", env))
    row("_format('{}-{}', args)", best("core._format('{}-{}', args)", env), best("py_format('{}-{}', args)", env))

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
