"""Costs of check discovery and of the settings store.

1. Building the check class registry over 50 modules of 4 checks each (one
   in a package), against bare importlib loading of the same modules plus one
   parameters() and one constructor call per class.
2. Check configuration equality and preset marking: 500 presets of 50
   enabled checks, sync_applied against a Python twin that compares the same
   stored forms (deep copies included).
3. Directory approval: a stored list of 1,000 existing folders.
4. Settings read and write of a file with 200 check records and 100 presets,
   against json.load / json.dump of the same content.

Run with the built module on the path: python3 bench/settings_check_bench.py
"""
import copy
import importlib.util
import json
import os
import statistics
import sys
import tempfile
import time
import uuid

import core


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


MODULE = """
import core

class Mid(core.Check.Base):
    pass
{}
"""

CHECK = """
class C{n}(Mid):
    class_id = "{tag}_{n}"
    category = "{category}"
    sort_index = {n}

    @staticmethod
    def parameters():
        return core.Parameters.Block(core.Parameters.Switch("flag_{n}"), core.Parameters.IntRange("count_{n}"))
"""


def write_checks(folder, tag):
    names = []
    for m in range(50):
        body = "".join(CHECK.format(n=m * 4 + k, tag=tag, category=("mesh", "scene", "other", "")[k]) for k in range(4))
        sub = folder if m else os.path.join(folder, "group")
        os.makedirs(sub, exist_ok=True)
        if m == 0:
            open(os.path.join(sub, "__init__.py"), "w").close()
        name = "bench_{}_{}".format(tag, m)
        with open(os.path.join(sub, name + ".py"), "w") as f:
            f.write(MODULE.format(body))
        names.append((sub, name))
    return names


def registry(folder):
    tag = uuid.uuid4().hex[:8]
    names = write_checks(folder, tag)
    directories = core._Settings.Check.Directory.List([{"name": "bench", "path": folder}])
    built = []
    first = timed(lambda: built.append(core.Check._Classes(directories)), 1)
    classes = built[0]
    count = len(list(classes))
    again = timed(classes.reload, 5)

    def bare():
        for sub, name in names:
            spec = importlib.util.spec_from_file_location(name, os.path.join(sub, name + ".py"))
            module = importlib.util.module_from_spec(spec)
            sys.modules[name] = module
            spec.loader.exec_module(module)
            for value in vars(module).values():
                if isinstance(value, type) and value.__module__ == name and value.__name__ != "Mid":
                    value.parameters()
                    value()

    plain = timed(bare, 5)
    print("  registry of {} checks in 50 modules: first build {:6.1f} ms, reload {:6.1f} ms; "
          "bare importlib + one parameters() and constructor per class {:6.1f} ms (ratio {:.2f})".format(
              count, first * 1e3, again * 1e3, plain * 1e3, again / plain))


def presets():
    table = {"check_{}".format(i): {"enabled": True, "opened": False,
                                     "parameters": [{"as_info": False, "state": {"flag": True, "count": i}}]}
             for i in range(50)}
    stored = [{"stamp": "{:016x}".format(i), "changed": 0, "name": "p{}".format(i), "list": table} for i in range(500)]
    collection = core._Settings.Check.Presets(stored)
    config = core._Settings.Check.Config(table)
    native = timed(lambda: collection.sync_applied(config), 5)

    twin_sets = [(copy.deepcopy(table), {"applied": False}) for _ in range(500)]

    def stored_form(data):
        return {k: {"enabled": v["enabled"], "opened": v["opened"], "parameters": copy.deepcopy(v["parameters"])}
                for k, v in data.items() if v["enabled"]}

    def twin():
        # Each comparison composes both stored forms, as configuration equality does.
        for data, state in twin_sets:
            state["applied"] = stored_form(data) == stored_form(table)

    python = timed(twin, 5)
    print("  sync_applied over 500 presets x 50 checks: {:6.1f} ms; Python twin {:6.1f} ms (ratio {:.2f})".format(
        native * 1e3, python * 1e3, native / python))


def directories(root):
    stored = []
    for i in range(1000):
        path = os.path.join(root, "d{}".format(i))
        os.mkdir(path)
        stored.append({"name": str(i), "path": path})
    t = timed(lambda: core._Settings.Check.Directory.List(stored), 3)
    print("  directory list from 1,000 stored folders: {:6.1f} ms".format(t * 1e3))


class Host(core.Environment):
    target = "standalone"
    scope = "bench"

    def __init__(self, folder):
        self.folder = folder
        super().__init__()

    def get_settings_directory(self):
        return self.folder

    def get_settings_file(self):
        return os.path.join(self.folder, "settings.json")


def settings(folder):
    table = {"check_{}".format(i): {"enabled": True, "opened": False,
                                     "parameters": [{"as_info": False, "state": {"flag": True, "count": i}}]}
             for i in range(200)}
    content = {"version": 4, "check": {"directories": [], "mode": 0, "list": table,
                                       "presets": [{"stamp": "{:016x}".format(i), "changed": 1.5, "name": "p{}".format(i),
                                                    "list": dict(list(table.items())[:20])} for i in range(100)]}}
    host = Host(folder)
    core._File.Json.write(host.get_settings_file(), content)
    read = timed(lambda: core._Settings(host), 10)
    store = core._Settings(host)
    write = timed(store.write, 10)
    path = host.get_settings_file()

    def bare_read():
        with open(path, encoding="utf-8") as f:
            json.load(f)

    def bare_write():
        with open(path + ".bare", "w", encoding="utf-8") as f:
            json.dump(store.data, f, indent=2, ensure_ascii=False)

    print("  settings read {:6.1f} ms, write {:6.1f} ms (each with one access-queue turn, 100 ms of it the "
          "queue's fixed pause); bare json.load {:5.2f} ms, json.dump of the composed content {:5.2f} ms".format(
              read * 1e3, write * 1e3, timed(bare_read, 10) * 1e3, timed(bare_write, 10) * 1e3))


def main():
    with tempfile.TemporaryDirectory() as root:
        print("check class registry")
        registry(os.path.join(root, "checks"))
        print("presets")
        presets()
        print("directories")
        directories(os.path.join(root))
        print("settings file")
        os.mkdir(os.path.join(root, "settings"))
        settings(os.path.join(root, "settings"))


if __name__ == "__main__":
    main()
