"""Project records: building a record from its stored form (rules, pattern
tree), reading its stored form back, change tracking, cloning and the text
form, for U rules and a pattern of U nodes (each rule once, three children
per node), against the same steps written in plain Python.

Run with the built module on the path: python3 bench/project_bench.py
"""
import copy
import time
import uuid

import core

Rule = core._Project.Settings.Rule
Record = core._Project.Settings.Record


class PyRule:
    """The rule's construction and stored form in plain Python."""

    def __init__(self, data):
        self._stamp = uuid.uuid4().hex[:16]
        self._name, self._regex, self._types = "name", "", []
        for key in ("stamp", "name", "regex"):
            value = data.get(key)
            if isinstance(value, str):
                setattr(self, "_" + key, value)
        if data.get("types") is not None:
            self._types = data.get("types")
        self.range = tuple(data.get("range", (1, 1)))
        self.check_config = core._Settings.Check.Config(data.get("checklist", {}))
        self.color, self.icon = data.get("color", "#000000"), data.get("icon", "")

    @property
    def stamp(self):
        return self._stamp

    @property
    def name(self):
        return self._name

    @property
    def data(self):
        return {"stamp": self._stamp, "name": self._name, "regex": self._regex, "types": self._types,
                "checklist": self.check_config.data, "range": list(self.range), "color": self.color,
                "icon": self.icon}


class PyNode:
    def __init__(self, rule, children):
        self.rule, self.children = rule, children

    def __str__(self):
        lines = ["  " + piece for child in self.children for piece in str(child).split("\n") if piece]
        return self.rule.name + "\n" + "\n".join(lines)


def py_get(rules, stamp):
    for rule in rules:
        if rule.stamp == stamp:
            return rule
    return None


def py_read(entry, rules):
    rule = py_get(rules, entry.get("stamp"))
    if rule is None:
        return None
    children = [node for node in (py_read(c, rules) for c in entry.get("children", [])) if node]
    return PyNode(rule, children)


def py_stored(node):
    return {"stamp": node.rule.stamp, "children": [py_stored(c) for c in node.children]}


class PyRecord:
    def __init__(self, data):
        self.rules = [PyRule(r) for r in data.get("rules", [])]
        self.pattern = [n for n in (py_read(e, self.rules) for e in data.get("pattern", [])) if n]
        self.export = copy.deepcopy(data.get("export", {}))
        self.author, self.comment = data.get("author", ""), data.get("comment", "")
        self._init_data = self.data

    @property
    def data(self):
        return {"export": copy.deepcopy(self.export), "rules": [r.data for r in self.rules],
                "pattern": [py_stored(n) for n in self.pattern], "author": self.author, "comment": self.comment}

    def is_changed(self):
        return self.data != self._init_data

    def clone(self):
        return PyRecord(self.data)

    def text(self):
        return "\n".join(str(n) for n in self.pattern)


def stored_record(count):
    rules = [{"name": "rule%d" % i, "regex": ".+", "types": ["mesh"], "range": [1, 1]} for i in range(count)]
    built = Rule.List(rules)
    stamps = [r.stamp for r in built]
    # Node i has the children 3i+1 .. 3i+3; node 0 is the only top-level node.
    def entry(i):
        return {"stamp": stamps[i], "children": [entry(j) for j in range(3 * i + 1, min(3 * i + 4, count))]}
    flags = dict.fromkeys(["automatic_uv", "triangulate", "reset_xforms", "version_control"], False)
    return {"export": {"directory": "~", "options": {}, "flags": flags}, "rules": built.data, "pattern": [entry(0)],
            "author": "", "comment": ""}


def best_of(repeat, function):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    print("%-8s %-12s %12s %12s %8s" % ("rules", "step", "core (ms)", "python (ms)", "ratio"))
    for count in (10, 100, 1000):
        stored = stored_record(count)
        record = Record(None, stored)
        mirror = PyRecord(stored)
        assert record.data == mirror.data and str(record.pattern) == mirror.text()
        rules = record.rules
        steps = [
            ("build", lambda: Record(None, stored), lambda: PyRecord(stored)),
            ("tree load", lambda: Rule.Tree.Root().load(stored["pattern"], rules),
             lambda: [py_read(e, mirror.rules) for e in stored["pattern"]]),
            ("data", lambda: record.data, lambda: mirror.data),
            ("is_changed", record.is_changed, mirror.is_changed),
            ("clone", record.clone, mirror.clone),
            ("text", lambda: str(record.pattern), mirror.text),
        ]
        repeat = 20 if count < 1000 else 5
        for name, ours, theirs in steps:
            a = best_of(repeat, ours) * 1e3
            b = best_of(repeat, theirs) * 1e3
            print("%-8d %-12s %12.3f %12.3f %8.2f" % (count, name, a, b, a / b))


if __name__ == "__main__":
    main()
