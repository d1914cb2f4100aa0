"""Compares the module's classes and functions with the declared surface.

The declarations live in tests/surface/*.json (format: tests/surface/FORMAT.md).
Every class and member that the module has is checked against them; a declared
class or member that the module does not have yet is counted as missing.
"""

import glob
import inspect
import json
import os
import re

import core

HERE = os.path.dirname(os.path.abspath(__file__))

# Entries the interpreter puts into a class namespace itself (`__slotnames__`
# is the cache that pickling adds).
MACHINERY = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__slotnames__"}

DOTTED = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$")


def load():
    module_names, functions, classes = [], [], []
    for path in sorted(glob.glob(os.path.join(HERE, "surface", "*.json"))):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        module_names += data.get("module_names", [])
        functions += data.get("functions", [])
        classes += data["classes"]
    return module_names, functions, classes


MODULE_NAMES, FUNCTIONS, CLASSES = load()


def namespace():
    return vars(core)


def evaluate(expr):
    return eval(expr, dict(namespace()))


def resolve(qualname):
    """The class at a dotted path, looked up in each namespace's own dict."""
    parts = qualname.split(".")
    obj = namespace().get(parts[0])
    for part in parts[1:]:
        if obj is None:
            return None
        obj = vars(obj).get(part)
    return obj


def same_value(actual, expected):
    """Equal, and of the same type all the way down (a _Str is not a str)."""
    if type(actual) is not type(expected):
        return False
    if isinstance(expected, dict):
        return len(actual) == len(expected) and all(
            any(same_value(ka, ke) and same_value(va, ve) for ka, va in actual.items())
            for ke, ve in expected.items()
        )
    if isinstance(expected, (tuple, list)):
        return len(actual) == len(expected) and all(map(same_value, actual, expected))
    return actual == expected


def parse_param(text):
    """('name', kind, default_expr or None, computed?)"""
    if text.startswith("**"):
        return text[2:], inspect.Parameter.VAR_KEYWORD, None, False
    if text.startswith("*"):
        return text[1:], inspect.Parameter.VAR_POSITIONAL, None, False
    if "=" in text:
        name, default = text.split("=", 1)
        computed = default.startswith("@")
        return name, inspect.Parameter.POSITIONAL_OR_KEYWORD, default.lstrip("@"), computed
    return text, inspect.Parameter.POSITIONAL_OR_KEYWORD, None, False


def check_function(fn, qualname, params, doc=None, doc_exact=True):
    """Problems of one function object, as a list of texts."""
    problems = []
    if getattr(fn, "__qualname__", None) != qualname:
        problems.append(f"__qualname__ {getattr(fn, '__qualname__', None)!r}, expected {qualname!r}")
    if getattr(fn, "__module__", None) != "core":
        problems.append(f"__module__ {getattr(fn, '__module__', None)!r}")
    if getattr(fn, "__globals__", None) is not namespace():
        problems.append("__globals__ is not the module namespace")
    if getattr(fn, "__kwdefaults__", 0) is not None:
        problems.append("__kwdefaults__ is not None")
    actual_doc = getattr(fn, "__doc__", None)
    if doc is None:
        if actual_doc is not None:
            problems.append(f"unexpected docstring {actual_doc!r}")
    elif not (actual_doc == doc if doc_exact else isinstance(actual_doc, str) and actual_doc.startswith(doc)):
        problems.append(f"docstring {actual_doc!r}, expected {doc!r}")
    try:
        signature = inspect.signature(fn)
    except (TypeError, ValueError) as e:
        return problems + [f"no signature: {e}"]
    declared = [parse_param(p) for p in params]
    actual = list(signature.parameters.values())
    if [(p.name, p.kind) for p in actual] != [(d[0], d[1]) for d in declared]:
        problems.append(f"parameters {signature}, expected ({', '.join(params)})")
        return problems
    expected_defaults = []
    for (name, kind, default, computed), parameter in zip(declared, actual):
        if default is None:
            if parameter.default is not inspect.Parameter.empty and kind == inspect.Parameter.POSITIONAL_OR_KEYWORD:
                problems.append(f"parameter {name} has a default")
            continue
        expected = evaluate(default)
        expected_defaults.append(expected)
        if computed and DOTTED.match(default):
            ok = parameter.default is expected
        else:
            ok = same_value(parameter.default, expected)
        if not ok:
            problems.append(f"default of {name} is {parameter.default!r}, expected {default}")
    defaults = fn.__defaults__
    if expected_defaults and (defaults is None or len(defaults) != len(expected_defaults)):
        problems.append(f"__defaults__ {defaults!r}")
    if not expected_defaults and defaults is not None:
        problems.append(f"__defaults__ {defaults!r}, expected None")
    return problems


def check_member(cls, entry):
    name, kind = entry["name"], entry["kind"]
    obj = vars(cls)[name]
    qualname = f"{cls.__qualname__}.{name}"
    params = entry.get("params", [])
    doc = entry.get("doc")
    doc_exact = entry.get("doc_exact", True)
    if kind == "method":
        if isinstance(obj, (staticmethod, classmethod, property, type)) or not callable(obj):
            return [f"{name}: not a plain function ({type(obj).__name__})"]
        return [f"{name}: {p}" for p in check_function(obj, qualname, ["self"] + params, doc, doc_exact)]
    if kind in ("static", "new"):
        if type(obj) is not staticmethod:
            return [f"{name}: not a staticmethod ({type(obj).__name__})"]
        return [f"{name}: {p}" for p in check_function(obj.__func__, qualname, params, doc, doc_exact)]
    if kind == "classmethod":
        if type(obj) is not classmethod:
            return [f"{name}: not a classmethod ({type(obj).__name__})"]
        return [f"{name}: {p}" for p in check_function(obj.__func__, qualname, ["cls"] + params, doc, doc_exact)]
    if kind in ("property", "property_setter"):
        if type(obj) is not property:
            return [f"{name}: not a property ({type(obj).__name__})"]
        problems = check_function(obj.fget, qualname, ["self"], doc, doc_exact)
        if kind == "property":
            if obj.fset is not None:
                problems.append("has a setter")
        elif obj.fset is None:
            problems.append("has no setter")
        else:
            problems += check_function(obj.fset, qualname, ["self"] + params)
        return [f"{name}: {p}" for p in problems]
    if kind == "value":
        if entry.get("value") is None:
            # Not written as an expression: at least no function, class or descriptor.
            if isinstance(obj, (type, staticmethod, classmethod, property)) or hasattr(obj, "__code__"):
                return [f"{name}: a class value, found {type(obj).__name__}"]
            return []
        expected = evaluate(entry["value"])
        if not same_value(obj, expected):
            return [f"{name}: value {obj!r} ({type(obj).__name__}), expected {entry['value']}"]
        return []
    if kind == "class":
        return [] if isinstance(obj, type) else [f"{name}: not a class"]
    return [f"{name}: unknown kind {kind}"]


def check_class(entry):
    """(problems, existing members, declared members) of one declared class."""
    members = entry["members"]
    # Nested-class rows are counted by their own class entries.
    countable = [m for m in members if m["kind"] != "class"]
    cls = resolve(entry["qualname"])
    if cls is None:
        return [], 0, len(countable) + 1
    problems = []
    qualname = entry["qualname"]
    if type(cls) is not type:
        problems.append(f"metaclass {type(cls).__name__}")
    if cls.__qualname__ != qualname:
        problems.append(f"__qualname__ {cls.__qualname__!r}")
    if cls.__module__ != "core":
        problems.append(f"__module__ {cls.__module__!r}")
    if "__orig_bases__" in vars(cls):
        problems.append("has __orig_bases__")
    base = entry["base"]
    expected_base = {"object": object, "str": str, "list": list, "Exception": Exception}.get(base) or resolve(base)
    if cls.__bases__ != (expected_base,):
        problems.append(f"bases {cls.__bases__}, expected ({base},)")
    doc = entry["doc"]
    if doc is None:
        if cls.__doc__ is not None:
            problems.append(f"unexpected docstring {cls.__doc__!r}")
    elif not (cls.__doc__ == doc if entry.get("doc_exact", True) else str(cls.__doc__).startswith(doc)):
        problems.append(f"docstring {cls.__doc__!r}, expected {doc!r}")

    declared = [m["name"] for m in members]
    names = set(declared)
    if "__eq__" in names and "__hash__" not in names:
        if vars(cls).get("__hash__", 0) is not None:
            problems.append("declares __eq__ without __hash__ but its instances are hashable")
        names.add("__hash__")
    slots = vars(cls).get("__slots__", ())
    allowed = MACHINERY | names | set(slots)
    extra = [k for k in vars(cls) if k not in allowed]
    if extra:
        problems.append(f"undeclared members {extra}")
    present = [m for m in members if m["name"] in vars(cls)]
    order = [k for k in vars(cls) if k in set(declared)]
    if order != [m["name"] for m in present]:
        problems.append(f"member order {order}")
    for m in present:
        problems += check_member(cls, m)
    have = sum(1 for m in present if m["kind"] != "class")
    return [f"{qualname}: {p}" for p in problems], have + 1, len(countable) + 1


def check_module():
    problems = []
    actual = [k for k in namespace() if not (k.startswith("__") and k.endswith("__"))]
    unknown = [k for k in actual if k not in MODULE_NAMES]
    if unknown:
        problems.append(f"undeclared module-level names {unknown}")
    declared_present = [k for k in MODULE_NAMES if k in actual]
    if [k for k in actual if k in MODULE_NAMES] != declared_present:
        problems.append(f"module-level order {actual}")
    for entry in FUNCTIONS:
        fn = namespace().get(entry["name"])
        if fn is not None:
            problems += [f"{entry['name']}: {p}" for p in check_function(fn, entry["name"], entry["params"])]
    return problems


def counts():
    """(existing, declared): classes and members that the module has, of those declared."""
    existing = declared = 0
    for entry in CLASSES:
        _, have, total = check_class(entry)
        existing += have
        declared += total
    for entry in FUNCTIONS:
        declared += 1
        existing += entry["name"] in namespace()
    return existing, declared
