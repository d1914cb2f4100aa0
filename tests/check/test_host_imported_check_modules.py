"""Check folders that hold modules the host plugin has imported itself: a
plugin kept flat beside its check module, a plugin package whose check
module uses relative imports, a studio scripts folder loaded by path. While
its file is unchanged, such a module is taken as it stands: its checks are
admitted, and it is not run again when an Api is built or the registry
searches again; once the author edits the file, it is run again into the
host's module. Each case runs in a process of its own, as a host
application does."""

import json
import os
import textwrap
import time

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Every run of a module's code is counted process-wide, whatever module
# object it runs into; a module also keeps a "window" that must survive.
COUNTED = """
import builtins
builtins.RUNS = getattr(builtins, "RUNS", {{}})
builtins.RUNS[{name!r}] = builtins.RUNS.get({name!r}, 0) + 1
WINDOW = object()
"""

CHECKS = """
import core

class Studio(core.Check.Base):
    category = "object"

class Named(Studio):
    class_id = "studio.named"
    long_name = "Names"
    short_name = "Names"

    def check(self, path, parameters):
        pass
"""

HOST = """
import builtins, importlib, importlib.util, json, sys
sys.path[:0] = [{tests!r}, {api!r}]
import core
from api_helpers import FolderEnvironment, keep_logged
from scene_fixture import MemoryOperator, MemoryScene

warned = keep_logged()
sys.path.insert(0, {plugin!r})
{imports}
windows = {{name: module.WINDOW for name, module in list(sys.modules.items())
           if getattr(module, "WINDOW", None) is not None}}

def open_tool():
    scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={scene!r})
    return core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({env!r}), checks=checks)

first = open_tool()
second = open_tool()
registry = second.scene.hierarchy.pattern.check_classes
before = list(registry)
registry.reload()
print(json.dumps({{
    "runs": builtins.RUNS,
    "checks": [[control.check.class_id for control in api.validator.checklist.workspace] for api in (first, second)],
    "same classes after a reload": list(registry) == before,
    "windows kept": all(sys.modules[name].WINDOW is window for name, window in windows.items()),
    "warnings": [text for text in warned if text.startswith("Import")],
}}))
"""

LAYOUTS = {
    # plugin/tool.py beside plugin/studio_checks.py, both imported by their top-level names
    "flat plugin": (
        {"tool.py": COUNTED.format(name="tool") + "import studio_checks\nHANDLERS = ['on_save']\n",
         "studio_checks.py": COUNTED.format(name="studio_checks") + CHECKS},
        "import tool\nchecks = tool.studio_checks",
        {"tool": 1, "studio_checks": 1},
    ),
    # plugin/studio_tool/ a package; its check module imports a helper relatively
    "plugin package": (
        {"studio_tool/__init__.py": COUNTED.format(name="studio_tool") + "from . import checks\n",
         "studio_tool/helpers.py": COUNTED.format(name="helpers") + "SUFFIX = '!'\n",
         "studio_tool/checks.py": COUNTED.format(name="checks") + "from . import helpers\n" + CHECKS},
        "import studio_tool\nchecks = studio_tool.checks",
        {"studio_tool": 1, "helpers": 1, "checks": 1},
    ),
    # a studio scripts folder whose loader imports each file by path under a name of its own
    "scripts loaded by path": (
        {"validation.py": COUNTED.format(name="validation") + CHECKS},
        "spec = importlib.util.spec_from_file_location('studio_scripts_validation', {plugin!r} + '/validation.py')\n"
        "checks = importlib.util.module_from_spec(spec)\n"
        "sys.modules[spec.name] = checks\n"
        "spec.loader.exec_module(checks)",
        {"validation": 1},
    ),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_a_module_the_host_imported_is_taken_as_it_stands(tmp_path, python, layout):
    files, imports, runs = LAYOUTS[layout]
    plugin = tmp_path / "plugin"
    for name, source in files.items():
        (plugin / name).parent.mkdir(parents=True, exist_ok=True)
        (plugin / name).write_text(textwrap.dedent(source), encoding="utf-8")
    code = HOST.format(tests=TESTS, api=os.path.join(TESTS, "api"), plugin=str(plugin),
                       imports=imports.format(plugin=str(plugin)), scene=str(tmp_path / "a.ma"),
                       env=str(tmp_path / "env"))
    result = python(code, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr[-3000:]
    outcome = json.loads(result.stdout.splitlines()[-1])
    assert outcome == {
        "runs": runs,
        "checks": [["studio.named"], ["studio.named"]],
        "same classes after a reload": True,
        "windows kept": True,
        "warnings": [],
    }


def test_reloading_a_module_that_opens_the_tool_in_its_body_opens_it_once(tmp_path, python):
    plugin = tmp_path / "plugin"
    plugin.mkdir()
    (plugin / "starting.py").write_text(COUNTED.format(name="starting") + CHECKS + textwrap.dedent(f"""
        import sys
        from api_helpers import FolderEnvironment
        from scene_fixture import MemoryOperator, MemoryScene

        scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={str(tmp_path / "a.ma")!r})
        api = core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({str(tmp_path / "env")!r}),
                       checks=sys.modules[__name__])
    """), encoding="utf-8")
    result = python(f"""
        import builtins, importlib, sys
        sys.path[:0] = [{str(plugin)!r}, {TESTS!r}, {os.path.join(TESTS, "api")!r}]
        import core
        built = []
        class Counted(core.Api):
            def __init__(self, *args, **kwargs):
                built.append(self)
                super().__init__(*args, **kwargs)
        core.Api = Counted
        import starting
        importlib.reload(starting)
        print(builtins.RUNS["starting"], len(built))
        print([control.check.class_id for control in starting.api.validator.checklist.workspace])
    """, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.splitlines() == ["2 2", "['studio.named']"]


# The check file as the author edits it: a new check, a slip that does not
# compile, one that raises as it runs, one interrupted by Ctrl-C, the slip
# mended.
EDITED = CHECKS + """
class Edited(Studio):
    class_id = "studio.edited"
    long_name = "Edited"
    short_name = "Edited"

    def check(self, path, parameters):
        pass
"""
BROKEN = EDITED + "\ndef slip(:\n"
RAISING = EDITED + "\nraise RuntimeError('unfinished')\n"
INTERRUPTED = EDITED + "\nraise KeyboardInterrupt\n"
MENDED = EDITED + "\n# mended\n"

EDITING_HOST = """
import builtins, importlib, importlib.util, json, sys
sys.path[:0] = [{tests!r}, {api!r}]
if {start!r} == "imported before the core, stamped ahead of this clock":
    # The check module imports the core first.
    sys.path.insert(0, {plugin!r})
    exec({imports!r})
    assert "core" in sys.modules
import core
from api_helpers import FolderEnvironment, keep_logged
from scene_fixture import MemoryOperator, MemoryScene

warned = keep_logged()
if {start!r} == "written before the import":
    import pathlib
    for path in pathlib.Path({plugin!r}).rglob("*.py"):
        path.write_text(path.read_text() + "\\n")
if "checks" not in globals():
    sys.path.insert(0, {plugin!r})
    exec({imports!r})
held = checks
windows = {{name: module.WINDOW for name, module in list(sys.modules.items())
           if getattr(module, "WINDOW", None) is not None and module is not checks}}
head = {head!r}
steps = []

def open_tool():
    scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={scene!r})
    return core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({env!r}), checks=checks)

def edit(body):
    with open(checks.__file__, "w", encoding="utf-8") as stream:
        stream.write(head + body)

def look(step, registry):
    steps.append([step, sorted(cls.class_id for cls in registry), builtins.RUNS[{counted!r}],
                  [text for text in warned if text.startswith("Import")]])
    del warned[:]

if {start!r} == "edited before the first Api":
    edit({edited!r})
api = open_tool()
registry = api.scene.hierarchy.pattern.check_classes
look("built", registry)
edit({edited!r})
registry.reload()
look("edited, reloaded", registry)
registry.reload()
look("reloaded", registry)
look("new Api", open_tool().scene.hierarchy.pattern.check_classes)
edit({broken!r})
registry.reload()
look("slip, reloaded", registry)
edit({raising!r})
registry.reload()
look("raising, reloaded", registry)
registry.reload()
look("raising, reloaded again", registry)
edit({interrupted!r})
try:
    registry.reload()
except KeyboardInterrupt:
    look("interrupted, the interrupt went on", registry)
edit({mended!r})
look("mended, new Api", open_tool().scene.hierarchy.pattern.check_classes)
others = dict(builtins.RUNS)
del others[{counted!r}]
print(json.dumps({{
    "steps": steps,
    "other runs": others,
    "the host's module": sys.modules[checks.__name__] is held and held.Edited.class_id == "studio.edited",
    "windows kept": all(sys.modules[name].WINDOW is window for name, window in windows.items()),
}}))
"""

# layout -> the module of the check file, under the name it counts its runs
EDITED_FILES = {"flat plugin": "studio_checks.py", "plugin package": "studio_tool/checks.py",
                "scripts loaded by path": "validation.py"}


@pytest.mark.parametrize("start", ["edited after the first Api", "edited before the first Api",
                                   "written before the import", "imported before the core, stamped ahead of this clock"])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_a_module_the_host_imported_shows_the_edits_of_its_file(tmp_path, python, layout, start):
    # The author edits the check file while the host holds its module: a
    # reload of the registry, or a new Api, runs it again into that module
    # (relative imports included) as soon as the file changed since the host
    # loaded it, and only then; the modules beside it are not run again. A
    # file written while the process runs but before the host imports it
    # is as the host loaded it, and so is a check file stamped ahead of this
    # machine's clock (a share's) whose module imports the core first.
    files, imports, runs = LAYOUTS[layout]
    plugin = tmp_path / "plugin"
    for name, source in files.items():
        (plugin / name).parent.mkdir(parents=True, exist_ok=True)
        (plugin / name).write_text(textwrap.dedent(source), encoding="utf-8")
    edited = EDITED_FILES[layout]
    if start.endswith("ahead of this clock"):
        ahead = time.time() + 3600
        os.utime(plugin / edited, (ahead, ahead))
    counted = os.path.splitext(os.path.basename(edited))[0]
    head = files[edited][: files[edited].index("import core")]
    code = EDITING_HOST.format(
        tests=TESTS, api=os.path.join(TESTS, "api"), plugin=str(plugin), imports=imports.format(plugin=str(plugin)),
        scene=str(tmp_path / "a.ma"), env=str(tmp_path / "env"), head=head, counted=counted, start=start,
        edited=EDITED, broken=BROKEN, raising=RAISING, interrupted=INTERRUPTED, mended=MENDED)
    # An edit between the host's import and the first search shows through
    # the module's bytecode cache, which the host writes as it imports.
    env = {"PYTHONDONTWRITEBYTECODE": None} if start == "edited before the first Api" else None
    result = python(code, cwd=str(tmp_path), env=env)
    assert result.returncode == 0, result.stderr[-3000:]
    outcome = json.loads(result.stdout.splitlines()[-1])
    both = ["studio.edited", "studio.named"]
    edit_first = start == "edited before the first Api"
    # Edited before the first Api, the file is written again with the same
    # text at the second step: that runs nothing.
    edited = 2
    assert outcome["steps"] == [
        ["built", both if edit_first else ["studio.named"], 2 if edit_first else 1, []],
        ["edited, reloaded", both, edited, []],
        ["reloaded", both, edited, []],
        ["new Api", both, edited, []],
        ["slip, reloaded", [], edited, [f"Import Failed: {counted} - SyntaxError"]],
        ["raising, reloaded", [], edited + 1, [f"Import Failed: {counted} - RuntimeError"]],
        ["raising, reloaded again", [], edited + 2, [f"Import Failed: {counted} - RuntimeError"]],
        ["interrupted, the interrupt went on", [], edited + 3, []],
        ["mended, new Api", both, edited + 4, []],
    ]
    assert outcome["other runs"] == {name: count for name, count in runs.items() if name != counted}
    assert outcome["the host's module"] and outcome["windows kept"]


def test_threads_running_module_code_as_the_host_quits_end_quietly(tmp_path, python):
    # Daemon threads that keep running a file's module code (a plugin's
    # importer, a script runner) while the host quits: the interpreter ends
    # them as it exits, also while the stamp of that file is being read.
    body = tmp_path / "body.py"
    body.write_text("x = 1\n", encoding="utf-8")
    code = f"""
        import threading, time
        import core
        code = compile(open({str(body)!r}).read(), {str(body)!r}, "exec")

        def spin():
            space = {{}}
            while True:
                exec(code, space)

        for _ in range(4):
            threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.05)
        print("quitting")
    """
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: python(code, cwd=str(tmp_path)), range(8)))
    assert [(r.returncode, r.stdout, r.stderr[-300:]) for r in results] == [(0, "quitting\n", "")] * 8


def tool_host(work, plugin, imports, checks):
    """The start of a host that imported its checks from `plugin` (by the
    statement `imports`; `checks` names what it hands the Api), with
    `open_tool(n)` building an Api of a scene and settings of its own in
    `work`, built once already."""
    return f"""
        import builtins, json, sys, threading
        sys.path[:0] = [{TESTS!r}, {os.path.join(TESTS, "api")!r}, {str(plugin)!r}]
        import core
        from api_helpers import FolderEnvironment, keep_logged
        from scene_fixture import MemoryOperator, MemoryScene

        warned = keep_logged()
        {imports}

        def open_tool(n):
            scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={str(work)!r} + "/a%d.ma" % n)
            return core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({str(work)!r} + "/env%d" % n),
                            checks={checks})

        open_tool(0)
    """


def host_building_apis_at_once(work, head):
    """A host that edits its check module three times, each time building
    four Apis on four threads at once."""
    plugin = work / "plugin"
    plugin.mkdir(parents=True)
    (plugin / "slow_checks.py").write_text(head + CHECKS, encoding="utf-8")
    return tool_host(work, plugin, "import slow_checks as checks", "checks") + f"""
        runs = []
        for round in range(1, 4):
            with open(checks.__file__, "w") as stream:
                stream.write({head!r} + {EDITED!r} + "\\n" * round)
            found = {{}}

            def build(n):
                found[n] = sorted(cls.class_id for cls in open_tool(n).scene.hierarchy.pattern.check_classes)

            threads = [threading.Thread(target=build, args=(n,)) for n in range(1, 5)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            runs.append([builtins.RUNS, sorted(found.values())])
        print(json.dumps({{"runs": runs, "warnings": [text for text in warned if text.startswith("Import")]}}))
    """


def test_apis_built_at_once_after_an_edit_run_the_host_module_once(tmp_path, python):
    # Several threads build an Api right after the author edited the host's
    # check module (whose code takes a while, as one that reads files does):
    # its code runs again once, and every Api has the edited checks. A few
    # hosts at once, each with a plugin of its own.
    from concurrent.futures import ThreadPoolExecutor

    head = "import builtins, time\nbuiltins.RUNS = getattr(builtins, 'RUNS', 0) + 1\ntime.sleep(0.05)\n"
    codes = [host_building_apis_at_once(tmp_path / str(n), head) for n in range(4)]
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda code: python(code, cwd=str(tmp_path)), codes))
    both = [["studio.edited", "studio.named"]] * 4
    for result in results:
        assert result.returncode == 0, result.stderr[-3000:]
        assert json.loads(result.stdout.splitlines()[-1]) == {
            "runs": [[2, both], [3, both], [4, both]], "warnings": []}


def test_a_module_loaded_before_the_core_from_a_share_whose_clock_runs_ahead_runs_once(tmp_path, python):
    # The host loads its plugin module fully before the core (which its
    # function imports later); the share stamps the file ahead of this
    # machine's clock. Nothing was edited: the first Api takes the module
    # as it stands.
    plugin = tmp_path / "plugin"
    plugin.mkdir()
    (plugin / "late_checks.py").write_text(textwrap.dedent("""
        import builtins
        builtins.RUNS = getattr(builtins, "RUNS", 0) + 1

        def add_checks():
            import core

            class Studio(core.Check.Base):
                category = "object"

            class Named(Studio):
                class_id = "studio.named"
                long_name = "Names"
                short_name = "Names"

                def check(self, path, parameters):
                    pass

            globals().update(Studio=Studio, Named=Named)
    """), encoding="utf-8")
    ahead = time.time() + 3600
    os.utime(plugin / "late_checks.py", (ahead, ahead))
    result = python(f"""
        import builtins, sys
        sys.path[:0] = [{str(plugin)!r}, {TESTS!r}, {os.path.join(TESTS, "api")!r}]
        import late_checks
        assert "core" not in sys.modules
        late_checks.add_checks()
        import core
        from api_helpers import FolderEnvironment
        from scene_fixture import MemoryOperator, MemoryScene

        scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={str(tmp_path / "a.ma")!r})
        api = core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({str(tmp_path / "env")!r}),
                       checks=late_checks)
        print(builtins.RUNS, [control.check.class_id for control in api.validator.checklist.workspace])
    """, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.splitlines()[-1] == "1 ['studio.named']"


def test_importing_the_core_and_building_apis_leaves_the_hosts_python_alone(tmp_path, python):
    # The core lives in the host application's process: importing it and
    # building Apis over a host's check module adds no audit hook (every
    # added hook raises "sys.addaudithook" to the hooks there are), no trace
    # or profile function, and wraps nothing of the import system.
    plugin = tmp_path / "plugin"
    plugin.mkdir()
    (plugin / "studio_checks.py").write_text(COUNTED.format(name="studio_checks") + CHECKS, encoding="utf-8")
    result = python(f"""
        import builtins, json, sys, threading
        sys.path[:0] = [{str(plugin)!r}, {TESTS!r}, {os.path.join(TESTS, "api")!r}]
        added = []
        sys.addaudithook(lambda event, args: added.append(event) if event == "sys.addaudithook" else None)
        imports = (list(sys.meta_path), list(sys.path_hooks), builtins.__import__, dict(sys.path_importer_cache))
        import core
        from api_helpers import FolderEnvironment
        from scene_fixture import MemoryOperator, MemoryScene
        import studio_checks

        def open_tool():
            scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={str(tmp_path / "a.ma")!r})
            return core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({str(tmp_path / "env")!r}),
                            checks=studio_checks)

        open_tool().scene.hierarchy.pattern.check_classes.reload()
        open_tool()
        meta_path, path_hooks, importer, cache = imports
        print(json.dumps({{
            "audit hooks added": len(added),
            "trace and profile": [sys.gettrace(), sys.getprofile(), threading.gettrace(), threading.getprofile()],
            "import system": [sys.meta_path == meta_path, sys.path_hooks == path_hooks,
                              builtins.__import__ is importer],
            "runs": builtins.RUNS,
        }}))
    """, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "audit hooks added": 0,
        "trace and profile": [None, None, None, None],
        "import system": [True, True, True],
        "runs": {"studio_checks": 1},
    }


# A check module that registers a handler with the application as it runs,
# keeps a registry of its own, and whose instances the host holds.
REGISTERING = COUNTED.format(name="studio_checks") + """
import application
application.HANDLERS.append(lambda scene: None)
REGISTRY = {}
""" + CHECKS

TOUCHING_HOST = """
import builtins, json, os, shutil, sys
sys.path[:0] = [{tests!r}, {api!r}, {plugin!r}, {app!r}]
import core
from api_helpers import FolderEnvironment, keep_logged
from scene_fixture import MemoryOperator, MemoryScene

warned = keep_logged()
import application
import studio_checks as checks
held = checks.Named()
registry_held = checks.REGISTRY
steps = []

def open_tool():
    scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={scene!r})
    return core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({env!r}), checks=checks)

def change(how):
    stamp = os.stat(checks.__file__)
    if how == "touched":
        os.utime(checks.__file__, ns=(stamp.st_atime_ns, stamp.st_mtime_ns + 7_000_000_000))
    elif how == "written again with the same bytes":
        with open(checks.__file__, "rb") as stream:
            data = stream.read()
        with open(checks.__file__, "wb") as stream:
            stream.write(data)
        os.utime(checks.__file__, ns=(stamp.st_atime_ns, stamp.st_mtime_ns + 7_000_000_000))
    elif how == "copied without its time":
        shutil.copyfile(checks.__file__, checks.__file__ + ".copy")
        os.utime(checks.__file__ + ".copy", ns=(stamp.st_atime_ns, stamp.st_mtime_ns + 7_000_000_000))
        os.replace(checks.__file__ + ".copy", checks.__file__)

def look(step, classes):
    steps.append([step, builtins.RUNS["studio_checks"], len(application.HANDLERS), isinstance(held, checks.Named),
                  checks.REGISTRY is registry_held, sorted(cls.class_id for cls in classes)])

if {before!r}:
    change({how!r})
api = open_tool()
classes = api.scene.hierarchy.pattern.check_classes
look("first Api", classes)
change({how!r})
classes.reload()
look("reloaded", classes)
change({how!r})
look("new Api", open_tool().scene.hierarchy.pattern.check_classes)
with open(checks.__file__, "a", encoding="utf-8") as stream:
    stream.write({edit!r})
look("edited, new Api", open_tool().scene.hierarchy.pattern.check_classes)
print(json.dumps({{"steps": steps, "warnings": [text for text in warned if text.startswith("Import")]}}))
"""


@pytest.mark.parametrize("cache", ["bytecode cache", "no bytecode cache"])
@pytest.mark.parametrize("before", [False, True], ids=["after the first Api", "before the first Api"])
@pytest.mark.parametrize("how", ["touched", "written again with the same bytes", "copied without its time"])
def test_a_host_module_whose_file_only_got_a_new_time_is_not_run_again(tmp_path, python, how, before, cache):
    # A share that syncs, a checkout, a copy tool: the host's check module
    # gets a new time with the same bytes, before or after the first Api.
    # Nothing runs again: its handler is registered once, the instances the
    # host holds stay instances of its classes, its registry stays the same
    # object. An edit of its text still shows.
    plugin, app = tmp_path / "plugin", tmp_path / "app"
    plugin.mkdir()
    app.mkdir()
    (app / "application.py").write_text("HANDLERS = []\n", encoding="utf-8")
    (plugin / "studio_checks.py").write_text(REGISTERING, encoding="utf-8")
    code = TOUCHING_HOST.format(tests=TESTS, api=os.path.join(TESTS, "api"), plugin=str(plugin), app=str(app),
                                scene=str(tmp_path / "a.ma"), env=str(tmp_path / "env"), how=how, before=before,
                                edit=EDITED[len(CHECKS):])
    env = {"PYTHONDONTWRITEBYTECODE": None if cache == "bytecode cache" else "1"}
    result = python(code, cwd=str(tmp_path), env=env)
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "steps": [
            ["first Api", 1, 1, True, True, ["studio.named"]],
            ["reloaded", 1, 1, True, True, ["studio.named"]],
            ["new Api", 1, 1, True, True, ["studio.named"]],
            ["edited, new Api", 2, 2, False, False, ["studio.edited", "studio.named"]],
        ],
        "warnings": [],
    }


# A plugin package that splits its checks, their base class and a helper
# into modules of its own, in the ways authors write them. Each module
# counts its runs; `studio_common` lies outside the check package.
PACKAGE_STYLES = {
    "names taken from the modules": (
        "from .helpers import rule\n",
        "from .base import Studio\nfrom .helpers import rule\n",
        "Studio",
    ),
    "the modules taken": (
        "from . import helpers\nrule = lambda: helpers.rule()\n",
        "from . import base, helpers\nrule = lambda: helpers.rule()\n",
        "base.Studio",
    ),
    "a chain, check to base to helper": (
        "from .helpers import rule\n",
        "from .base import Studio\nrule = lambda: 'none'\n",
        "Studio",
    ),
}

SPLIT_BASE = """
import core
from studio_common import PREFIX
{imports}
class Studio(core.Check.Base):
    category = "object"

    def label(self):
        return PREFIX + "base " + rule()
"""

SPLIT_CHECKS = """
import core
{imports}
class Named({base}):
    class_id = "studio.named"
    long_name = "Names"
    short_name = "Names"

    def own(self):
        return "check " + rule()

    def check(self, path, parameters):
        pass
"""

SPLIT_HOST = """
import builtins, json, sys
sys.path[:0] = [{tests!r}, {api!r}, {plugin!r}]
import core
from api_helpers import FolderEnvironment, keep_logged
from scene_fixture import MemoryOperator, MemoryScene

warned = keep_logged()
import studio_tool
steps = []

def open_tool():
    scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={scene!r})
    return core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({env!r}), checks=studio_tool.checks)

def edit(path, old, new):
    with open(path, encoding="utf-8") as stream:
        text = stream.read()
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text.replace(old, new))

def look(step, classes):
    named = classes.get("studio.named")()
    steps.append([step, named.label(), named.own(), dict(builtins.RUNS)])

classes = open_tool().scene.hierarchy.pattern.check_classes
look("first Api", classes)
classes.reload()
look("nothing changed, reloaded", classes)
edit({helpers!r}, "'v1'", "'v2, edited'")
look("helper edited, new Api", open_tool().scene.hierarchy.pattern.check_classes)
edit({base!r}, '"base "', '"BASE "')
classes.reload()
look("base edited, reloaded", classes)
look("nothing changed, new Api", open_tool().scene.hierarchy.pattern.check_classes)
edit({common!r}, "''", "'common '")
look("module outside the package edited, new Api", open_tool().scene.hierarchy.pattern.check_classes)
print(json.dumps({{"steps": steps, "warnings": [text for text in warned if text.startswith("Import")]}}))
"""


@pytest.mark.parametrize("cache", ["bytecode cache", "no bytecode cache"])
@pytest.mark.parametrize("style", list(PACKAGE_STYLES))
def test_an_edited_helper_or_base_class_of_a_host_check_package_shows_in_its_checks(tmp_path, python, style, cache):
    # The author edits only the helper, then only the base class: an Api
    # built afterwards, or a reload, runs checks made from the edited code.
    # The modules that the edit does not reach run no more than before, and
    # with nothing changed nothing runs; a module outside the check package
    # stays as the host loaded it.
    base_imports, check_imports, base_name = PACKAGE_STYLES[style]
    plugin = tmp_path / "plugin"
    package = plugin / "studio_tool"
    package.mkdir(parents=True)
    files = {
        plugin / "studio_common.py": COUNTED.format(name="studio_common") + "PREFIX = ''\n",
        package / "__init__.py": COUNTED.format(name="studio_tool") + "from . import checks\n",
        package / "helpers.py": COUNTED.format(name="helpers") + "def rule():\n    return 'v1'\n",
        package / "base.py": COUNTED.format(name="base") + SPLIT_BASE.format(imports=base_imports),
        package / "checks.py": COUNTED.format(name="checks") + SPLIT_CHECKS.format(imports=check_imports,
                                                                                  base=base_name),
    }
    for path, source in files.items():
        path.write_text(source, encoding="utf-8")
    code = SPLIT_HOST.format(tests=TESTS, api=os.path.join(TESTS, "api"), plugin=str(plugin),
                             scene=str(tmp_path / "a.ma"), env=str(tmp_path / "env"), helpers=str(package / "helpers.py"),
                             base=str(package / "base.py"), common=str(plugin / "studio_common.py"))
    env = {"PYTHONDONTWRITEBYTECODE": None if cache == "bytecode cache" else "1"}
    result = python(code, cwd=str(tmp_path), env=env)
    assert result.returncode == 0, result.stderr[-3000:]
    own = "check none" if style.startswith("a chain") else None
    runs = {"studio_common": 1, "studio_tool": 1, "helpers": 1, "base": 1, "checks": 1}
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "steps": [
            ["first Api", "base v1", own or "check v1", runs],
            ["nothing changed, reloaded", "base v1", own or "check v1", runs],
            ["helper edited, new Api", "base v2, edited", own or "check v2, edited",
             dict(runs, helpers=2, base=2, checks=2)],
            ["base edited, reloaded", "BASE v2, edited", own or "check v2, edited",
             dict(runs, helpers=2, base=3, checks=3)],
            ["nothing changed, new Api", "BASE v2, edited", own or "check v2, edited",
             dict(runs, helpers=2, base=3, checks=3)],
            ["module outside the package edited, new Api", "BASE v2, edited", own or "check v2, edited",
             dict(runs, helpers=2, base=3, checks=3)],
        ],
        "warnings": [],
    }


def test_a_helper_that_fails_as_it_runs_again_is_reported_and_its_checks_follow_its_text(tmp_path, python):
    # The author's edit of the helper raises at its end: the search reports
    # it once, under the helper's name, and the checks take what the helper
    # defined before it failed. Searched again unchanged, only the helper
    # runs again (as a failed module of the registry's own does); mended,
    # the checks run again with it.
    plugin = tmp_path / "plugin"
    package = plugin / "studio_tool"
    package.mkdir(parents=True)
    base_imports, check_imports, base_name = PACKAGE_STYLES["names taken from the modules"]

    def helper(value):
        return COUNTED.format(name="helpers") + f"def rule():\n    return {value!r}\n"

    files = {
        plugin / "studio_common.py": "PREFIX = ''\n",
        package / "__init__.py": "from . import checks\n",
        package / "helpers.py": helper("v1"),
        package / "base.py": COUNTED.format(name="base") + SPLIT_BASE.format(imports=base_imports),
        package / "checks.py": COUNTED.format(name="checks") + SPLIT_CHECKS.format(imports=check_imports,
                                                                                  base=base_name),
    }
    for path, source in files.items():
        path.write_text(source, encoding="utf-8")
    result = python(f"""
        import builtins, json, sys
        sys.path[:0] = [{TESTS!r}, {os.path.join(TESTS, "api")!r}, {str(plugin)!r}]
        import core
        from api_helpers import FolderEnvironment, keep_logged
        from scene_fixture import MemoryOperator, MemoryScene

        warned = keep_logged()
        import studio_tool
        scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={str(tmp_path / "a.ma")!r})
        api = core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({str(tmp_path / "env")!r}),
                       checks=studio_tool.checks)
        classes = api.scene.hierarchy.pattern.check_classes
        steps = []

        def look(step, text=None):
            if text is not None:
                with open({str(package / "helpers.py")!r}, "w", encoding="utf-8") as stream:
                    stream.write(text)
            classes.reload()
            steps.append([step, classes.get("studio.named")().label(), dict(builtins.RUNS),
                          [text for text in warned if text.startswith("Import")]])
            del warned[:]

        look("edited, failing", {helper("v2, failing") + "raise RuntimeError('unfinished')"!r})
        look("searched again")
        look("mended", {helper("v3, mended")!r})
        print(json.dumps(steps))
    """, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout.splitlines()[-1]) == [
        ["edited, failing", "base v2, failing", {"helpers": 2, "base": 2, "checks": 2},
         ["Import Failed: helpers - RuntimeError"]],
        ["searched again", "base v2, failing", {"helpers": 3, "base": 2, "checks": 2},
         ["Import Failed: helpers - RuntimeError"]],
        ["mended", "base v3, mended", {"helpers": 4, "base": 3, "checks": 3}, []],
    ]


def package_host(tmp_path, plugin):
    """The start of a host that imported the plugin package `studio_tool`
    from `plugin`, with `open_tool(n)` building an Api of a scene and
    settings of its own, built once already."""
    return tool_host(tmp_path, plugin, "import studio_tool", "studio_tool.checks")


def test_apis_built_at_once_after_a_helper_edit_run_each_module_of_the_package_once(tmp_path, python):
    # Four threads build an Api right after the author edited the helper of
    # the host's check package (whose code takes a while): the helper, the
    # base class and the checks each run again once, in that order, and every
    # Api has checks made from the edited helper.
    plugin = tmp_path / "plugin"
    package = plugin / "studio_tool"
    package.mkdir(parents=True)
    base_imports, check_imports, base_name = PACKAGE_STYLES["names taken from the modules"]
    order = "import builtins\nbuiltins.ORDER = getattr(builtins, 'ORDER', []) + [__name__]\n"
    files = {
        plugin / "studio_common.py": "PREFIX = ''\n",
        package / "__init__.py": "from . import checks\n",
        package / "helpers.py": order + "def rule():\n    return 'v0'\n",
        package / "base.py": order + SPLIT_BASE.format(imports=base_imports),
        package / "checks.py": order + SPLIT_CHECKS.format(imports=check_imports, base=base_name),
    }
    for path, source in files.items():
        path.write_text(source, encoding="utf-8")
    result = python(package_host(tmp_path, plugin) + f"""
        rounds = []
        for round in range(1, 4):
            builtins.ORDER = []
            with open(studio_tool.helpers.__file__, "w") as stream:
                stream.write({order!r} + "import time\\ntime.sleep(0.05)\\ndef rule():\\n    return 'v%d'\\n" % round)
            labels = {{}}

            def build(n):
                labels[n] = open_tool(n).scene.hierarchy.pattern.check_classes.get("studio.named")().label()

            threads = [threading.Thread(target=build, args=(n,)) for n in range(1, 5)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            rounds.append([builtins.ORDER, sorted(set(labels.values())), len(labels)])
        print(json.dumps({{"rounds": rounds, "warnings": [text for text in warned if text.startswith("Import")]}}))
    """, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr[-3000:]
    modules = ["studio_tool.helpers", "studio_tool.base", "studio_tool.checks"]
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "rounds": [[modules, [f"base v{n}"], 4] for n in range(1, 4)], "warnings": []}


@pytest.mark.parametrize("imported, registered", [("plugin", "link"), ("link", "plugin")],
                         ids=["the check folder registered through a link", "the package imported through a link"])
def test_an_edited_helper_of_a_host_check_package_behind_a_link_shows_in_its_checks(tmp_path, python, imported,
                                                                                    registered):
    # A studio maps its plugin folder through a link: the host imports the
    # package by one spelling of its folder and the user registered the
    # check folder by the other. After the author edits only the helper, a
    # new Api runs checks made from the edited helper, each module once.
    plugin = tmp_path / "plugin"
    package = plugin / "studio_tool"
    package.mkdir(parents=True)
    (tmp_path / "link").symlink_to(plugin, target_is_directory=True)
    base_imports, check_imports, base_name = PACKAGE_STYLES["names taken from the modules"]
    files = {
        plugin / "studio_common.py": "PREFIX = ''\n",
        package / "__init__.py": COUNTED.format(name="studio_tool") + "from . import checks\n",
        package / "helpers.py": COUNTED.format(name="helpers") + "def rule():\n    return 'v1'\n",
        package / "base.py": COUNTED.format(name="base") + SPLIT_BASE.format(imports=base_imports),
        package / "checks.py": COUNTED.format(name="checks") + SPLIT_CHECKS.format(imports=check_imports,
                                                                                  base=base_name),
    }
    for path, source in files.items():
        path.write_text(source, encoding="utf-8")
    result = python(f"""
        import builtins, json, sys
        sys.path[:0] = [{TESTS!r}, {os.path.join(TESTS, "api")!r}, {str(tmp_path / imported)!r}]
        import core
        from api_helpers import FolderEnvironment, keep_logged
        from scene_fixture import MemoryOperator, MemoryScene

        warned = keep_logged()
        import studio_tool

        def open_tool():
            scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={str(tmp_path / "a.ma")!r})
            return core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({str(tmp_path / "env")!r}))

        def look():
            named = open_tool().scene.hierarchy.pattern.check_classes.get("studio.named")()
            return [named.label(), named.own(), dict(builtins.RUNS)]

        api = open_tool()
        api.settings.check.directories.register("Studio", {str(tmp_path / registered / "studio_tool")!r}, True)
        api.settings.write()
        steps = [look()]
        with open(studio_tool.helpers.__file__, encoding="utf-8") as stream:
            text = stream.read()
        with open(studio_tool.helpers.__file__, "w", encoding="utf-8") as stream:
            stream.write(text.replace("'v1'", "'v2, edited'"))
        steps.append(look())
        steps.append(look())
        print(json.dumps({{"steps": steps, "warnings": [text for text in warned if text.startswith("Import")]}}))
    """, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr[-3000:]
    runs = {"studio_tool": 1, "helpers": 1, "base": 1, "checks": 1}
    edited = ["base v2, edited", "check v2, edited", dict(runs, helpers=2, base=2, checks=2)]
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "steps": [["base v1", "check v1", runs], edited, edited], "warnings": []}


def test_a_host_module_of_a_loader_of_its_own_runs_what_the_loader_reads_and_only_once_edited(tmp_path, python):
    # A studio's plugin loader fills in its studio's name as it reads a
    # script: a source loader whose class reads the file its own way. The
    # script's text is not the code the host ran, nor what its bytecode
    # cache was made from: the first Api takes the module as the host loaded
    # it, and the author's edit runs again through the studio's loader.
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    script = scripts / "studio_checks.py"
    script.write_text(COUNTED.format(name="studio_checks") + CHECKS + "\n    def own(self):\n"
                      "        return '%%STUDIO%% v1'\n", encoding="utf-8")
    result = python(f"""
        import builtins, importlib.machinery, importlib.util, json, sys
        sys.path[:0] = [{TESTS!r}, {os.path.join(TESTS, "api")!r}]
        import core
        from api_helpers import FolderEnvironment, keep_logged
        from scene_fixture import MemoryOperator, MemoryScene

        warned = keep_logged()

        class StudioLoader(importlib.machinery.SourceFileLoader):
            def get_data(self, path):
                data = super().get_data(path)
                return data.replace(b"%%STUDIO%%", b"ACME") if path.endswith(".py") else data

        path = {str(script)!r}
        spec = importlib.util.spec_from_file_location("studio_checks", path,
                                                      loader=StudioLoader("studio_checks", path))
        checks = importlib.util.module_from_spec(spec)
        sys.modules["studio_checks"] = checks
        spec.loader.exec_module(checks)

        def look():
            scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={str(tmp_path / "a.ma")!r})
            api = core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({str(tmp_path / "env")!r}),
                           checks=checks)
            return [api.scene.hierarchy.pattern.check_classes.get("studio.named")().own(), dict(builtins.RUNS)]

        steps = [look()]
        with open(path, encoding="utf-8") as stream:
            text = stream.read()
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(text.replace(" v1", " v2, edited"))
        steps.append(look())
        print(json.dumps({{"steps": steps, "warnings": [text for text in warned if text.startswith("Import")]}}))
    """, cwd=str(tmp_path), env={"PYTHONDONTWRITEBYTECODE": None})
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "steps": [["ACME v1", {"studio_checks": 1}], ["ACME v2, edited", {"studio_checks": 2}]], "warnings": []}


def test_an_edited_host_module_of_a_check_package_that_no_search_meets_and_no_check_uses_is_not_run(tmp_path,
                                                                                                   python):
    # The plugin keeps its menu in a folder without a package module inside
    # its check package: the search of the check folder does not go there,
    # and no check takes names from it. After the author edits the menu, a
    # new Api runs nothing again: the menu registered at import stays
    # registered once, as the host loaded it.
    plugin = tmp_path / "plugin"
    package = plugin / "studio_tool"
    (package / "ui").mkdir(parents=True)
    menu = package / "ui" / "menu.py"
    files = {
        package / "__init__.py": "from . import checks\nfrom .ui import menu\n",
        menu: COUNTED.format(name="menu") + "LABEL = 'Checks'\n",
        package / "checks.py": COUNTED.format(name="checks") + CHECKS,
    }
    for path, source in files.items():
        path.write_text(source, encoding="utf-8")
    result = python(f"""
        import builtins, json, sys
        sys.path[:0] = [{TESTS!r}, {os.path.join(TESTS, "api")!r}, {str(plugin)!r}]
        import core
        from api_helpers import FolderEnvironment, keep_logged
        from scene_fixture import MemoryOperator, MemoryScene

        warned = keep_logged()
        import studio_tool

        def look():
            scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={str(tmp_path / "a.ma")!r})
            api = core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({str(tmp_path / "env")!r}),
                           checks=studio_tool.checks)
            return [api.scene.hierarchy.pattern.check_classes.get("studio.named") is studio_tool.checks.Named,
                    dict(builtins.RUNS)]

        steps = [look()]
        with open({str(menu)!r}, "a", encoding="utf-8") as stream:
            stream.write("LABEL = 'Studio checks'\\n")
        steps.append(look())
        print(json.dumps({{"steps": steps, "warnings": [text for text in warned if text.startswith("Import")]}}))
    """, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "steps": [[True, {"menu": 1, "checks": 1}], [True, {"menu": 1, "checks": 1}]], "warnings": []}



@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="a stalled read is shown with a named pipe")
def test_an_api_built_while_another_runs_the_edited_package_runs_none_of_its_modules_twice(tmp_path, python):
    # One thread builds an Api right after the author edited the helper and
    # runs the helper again. Meanwhile a second thread builds an Api and finds
    # the package's other module rewritten on a share that stalls its read
    # until the first thread has run the helper and the checks: the helper and
    # the checks still run once, and both Apis have the edited helper's checks.
    plugin = tmp_path / "plugin"
    package = plugin / "studio_tool"
    package.mkdir(parents=True)
    order = "import builtins\nbuiltins.ORDER = getattr(builtins, 'ORDER', []) + [__name__]\n"
    files = {
        package / "__init__.py": "from . import checks, extra\n",
        package / "extra.py": "X = 1\n",
        package / "helpers.py": order + "def rule():\n    return 'v0'\n",
        package / "checks.py": order + "import core\nfrom .helpers import rule\n" + CHECKS.replace("import core\n", "")
        + "\n    def own(self):\n        return rule()\n",
    }
    for path, source in files.items():
        path.write_text(source, encoding="utf-8")
    helper = order + "def rule():\n    return 'v1'\nbuiltins.RUNNING.set()\nbuiltins.GO.wait()\n"
    result = python(package_host(tmp_path, plugin) + f"""
        import errno, os, time
        builtins.ORDER = []
        builtins.RUNNING, builtins.GO = threading.Event(), threading.Event()
        with open(studio_tool.helpers.__file__, "w") as stream:
            stream.write({helper!r})
        labels = {{}}

        def build(n):
            labels[n] = open_tool(n).scene.hierarchy.pattern.check_classes.get("studio.named")().own()

        first = threading.Thread(target=build, args=(1,))
        first.start()
        builtins.RUNNING.wait()
        extra = studio_tool.extra.__file__
        os.remove(extra)
        os.mkfifo(extra)
        second = threading.Thread(target=build, args=(2,))
        second.start()
        # The second search reads the pipe once a writer can open it; the
        # module's file is back before the first search meets it.
        deadline = time.monotonic() + 60
        while True:
            try:
                pipe = os.open(extra, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as error:
                if error.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        with open(extra + ".new", "w") as stream:
            stream.write("X = 1\\n")
        os.replace(extra + ".new", extra)
        builtins.GO.set()
        first.join()
        os.write(pipe, b"X = 1\\n")
        os.close(pipe)
        second.join()
        print(json.dumps({{"order": builtins.ORDER, "labels": labels,
                          "warnings": [text for text in warned if text.startswith("Import")]}}))
    """, cwd=str(tmp_path), env={"PYTHONDONTWRITEBYTECODE": None})
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "order": ["studio_tool.helpers", "studio_tool.checks"], "labels": {"1": "v1", "2": "v1"}, "warnings": []}


def test_a_helper_the_host_imported_through_a_path_that_climbs_out_of_the_check_folder_stays_as_loaded(tmp_path,
                                                                                                      python):
    # The plugin puts its library beside its check folder on the import path
    # by a path that climbs out of it (`checks/../lib`, as plugins often
    # write it): the library lies outside the check folder. After the author
    # edits it, a new Api runs neither it nor the checks that take names from
    # it again; they stay as the host loaded them.
    checks = tmp_path / "plugin" / "checks"
    library = tmp_path / "plugin" / "lib"
    checks.mkdir(parents=True)
    library.mkdir()
    common = library / "studio_common.py"
    common.write_text(COUNTED.format(name="studio_common") + "def rule():\n    return 'v1'\n", encoding="utf-8")
    (checks / "studio_checks.py").write_text(
        COUNTED.format(name="studio_checks") + "from studio_common import rule\n" + CHECKS
        + "\n    def own(self):\n        return rule()\n", encoding="utf-8")
    result = python(f"""
        import builtins, json, os, sys
        sys.path[:0] = [{TESTS!r}, {os.path.join(TESTS, "api")!r}, {str(checks)!r},
                        os.path.join({str(checks)!r}, "..", "lib")]
        import core
        from api_helpers import FolderEnvironment, keep_logged
        from scene_fixture import MemoryOperator, MemoryScene

        warned = keep_logged()
        import studio_checks

        def look():
            scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={str(tmp_path / "a.ma")!r})
            api = core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({str(tmp_path / "env")!r}),
                           checks=studio_checks)
            return [api.scene.hierarchy.pattern.check_classes.get("studio.named")().own(), dict(builtins.RUNS)]

        steps = [look()]
        with open({str(common)!r}, "a", encoding="utf-8") as stream:
            stream.write("def rule():\\n    return 'v2, edited'\\n")
        steps.append(look())
        print(json.dumps({{"steps": steps, "file": sys.modules["studio_common"].__file__,
                          "warnings": [text for text in warned if text.startswith("Import")]}}))
    """, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr[-3000:]
    runs = {"studio_common": 1, "studio_checks": 1}
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "steps": [["v1", runs], ["v1", runs]], "file": os.path.join(str(checks), "..", "lib", "studio_common.py"),
        "warnings": []}


@pytest.mark.parametrize("value", ["'warning'", "{'faces': 10000}", "('mesh', 'nurbs')"],
                         ids=["a text", "a dictionary", "a tuple"])
def test_an_edited_value_of_a_host_check_package_shows_in_the_checks_that_take_it(tmp_path, python, value):
    # The plugin keeps its settings as plain values in a module of its check
    # package, which its checks take by name: after the author edits only
    # that module, a new Api runs checks that hold the edited value; the
    # module that takes nothing from it does not run again. After an edit of
    # only the checks, the settings module does not run again.
    plugin = tmp_path / "plugin"
    package = plugin / "studio_tool"
    package.mkdir(parents=True)
    config = package / "config.py"
    files = {
        package / "__init__.py": "from . import checks, other\n",
        config: COUNTED.format(name="config") + f"LEVEL = {value}\n",
        package / "other.py": COUNTED.format(name="other") + "LEVEL = 'other'\n",
        package / "checks.py": COUNTED.format(name="checks") + "from .config import LEVEL\n" + CHECKS
        + "\n    def own(self):\n        return repr(LEVEL)\n",
    }
    for path, source in files.items():
        path.write_text(source, encoding="utf-8")
    result = python(package_host(tmp_path, plugin) + f"""
        def look():
            return [open_tool(1).scene.hierarchy.pattern.check_classes.get("studio.named")().own(),
                    dict(builtins.RUNS)]

        steps = [look()]
        with open({str(config)!r}, "a", encoding="utf-8") as stream:
            stream.write("LEVEL = 'edited'\\n")
        steps.append(look())
        with open(studio_tool.checks.__file__, "a", encoding="utf-8") as stream:
            stream.write("# edited\\n")
        steps.append(look())
        print(json.dumps({{"steps": steps, "warnings": [text for text in warned if text.startswith("Import")]}}))
    """, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr[-3000:]
    runs = {"config": 1, "other": 1, "checks": 1}
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "steps": [[repr(eval(value)), runs], ["'edited'", dict(runs, config=2, checks=2)],
                  ["'edited'", dict(runs, config=2, checks=3)]], "warnings": []}
