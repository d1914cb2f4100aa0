"""The standing hostile-input sweep: what runs in each of its subprocesses.

`tests/test_sweep.py` runs this file once per group, each time in a fresh
interpreter inside a temporary working folder (HOME and USERPROFILE point
into it). A group walks its classes of `core` and calls every member the
module defines with hostile values: on a normal instance, made fresh per
member, and on an uninitialised one (`cls.__new__(cls)`); then it sets each
field of a normal instance to a hostile value and calls every member again.
A liar group first makes normal instances, then replaces the standard-library
modules that the core looks up at call time (`os`, `re`, `json`, `time`...)
with stand-ins whose every function answers one wrong value, and calls every
member once more. Each group prints a report as its last line: the number of
calls and every SystemError seen (raised, chained as a context or cause,
reported as unraisable or raised in a thread). A signal, a hang or a
SystemError fails the group.

The walk finds classes and members by itself, so a new subsystem is swept as
soon as its classes are in the module. What it cannot guess, a subsystem
gives it here:

- A class whose normal instance is not made by calling it without
  arguments registers a constructor::

      @normal("Project.Settings")
      def _(sandbox):
          return core.Project.Settings(sandbox.path("project.json"))

  `sandbox.path(...)` names a place inside the group's temporary folder and
  `sandbox.environment()` gives a host environment whose folders lie there.
  Without a constructor (or when it raises) the class is swept on
  uninitialised instances only.
- Waits are bounded by the sandbox: `time` in the module namespace is a
  stand-in whose `sleep` returns at once and raises `Bounded` once the waits
  planned by one call pass `Sandbox.WAIT_BOUND` seconds. Give timeouts that
  are arguments small values in the constructor (see AccessQueue below).
- Anything else that would reach outside the folder or wait on the real
  clock (a network class, another module the core looks up) is replaced in
  a sandbox hook::

      @sandbox_hook
      def _(core, sandbox):
          core.smtplib = Offline

  and a standard-library module the core starts to call is added to
  `LIED_MODULES`, so the liar groups replace it too.
- A member that must not be swept at all (one whose whole job is to wait
  for a long time) goes into `SKIP` with the reason; prefer bounding it.
"""
import builtins
import copy
import faulthandler
import functools
import gc
import importlib.util
import inspect
import json
import math
import os
import pickle
import signal
import sys
import threading
import traceback
import types

# ---------------------------------------------------------------------------
# What a subsystem registers

NORMAL = {}  # qualified class name -> [constructor(sandbox) -> a normal instance, ...]
HOOKS = []  # sandbox hooks: hook(core, sandbox), run once the sandbox is set up
SKIP = {}  # "Class.member" -> why the sweep leaves it alone
# "Class.field" -> why a host object in that field may keep a member going
# for ever (as the same code in Python would): those values are left out there.
ENDLESS = {
    "Parameters.Block._tasks": "reset is `while self._tasks: self._tasks.pop()`, "
                               "which a container that never empties keeps going",
}

# The module-level names of the standard library (and the built-ins) that
# the core looks up when it runs; the liar groups replace each of them.
LIED_MODULES = [
    "codecs", "copy", "inspect", "json", "logging", "os", "pkgutil", "platform", "random", "re", "shutil", "sys",
    "ssl", "threading", "time", "traceback", "uuid", "open", "ord", "max",
]


def normal(qualname):
    """Registers a constructor of a normal instance of the class; a class
    may register several (an AccessQueue fresh and one entered)."""

    def register(make):
        NORMAL.setdefault(qualname, []).append(make)
        return make

    return register


def sandbox_hook(hook):
    HOOKS.append(hook)
    return hook


# ---------------------------------------------------------------------------
# Hostile values


class Hostile(Exception):
    """What the hostile objects raise: an ordinary error."""


def _raise(*args, **kwargs):
    raise Hostile("hostile")


class RaisesOnEq:
    __eq__ = __ne__ = __lt__ = __gt__ = _raise
    __hash__ = object.__hash__


class RaisesOnHash:
    __hash__ = _raise


class RaisesOnStr:
    __str__ = __repr__ = __format__ = _raise


class RaisesOnLen:
    __len__ = _raise


class RaisesOnIter:
    __iter__ = __getitem__ = _raise


class RaisesOnBool:
    __bool__ = _raise


class RaisesOnAttribute:
    def __getattribute__(self, name):
        raise Hostile(name)


class Answers:
    """A host object (an operator, an environment, a check) whose every
    method answers one value."""

    def __init__(self, value):
        self._value = value

    def __getattr__(self, name):
        return lambda *args, **kwargs: self._value


def _hostile_str_class():
    namespace = {}
    keep = {"__new__", "__init__", "__getattribute__", "__class__", "__init_subclass__", "__subclasshook__",
            "__getnewargs__", "__doc__", "__reduce__", "__reduce_ex__", "__sizeof__", "__dir__"}
    for name, value in vars(str).items():
        if name not in keep and callable(value):
            namespace[name] = _raise
    return type("HostileStr", (str,), namespace)


HostileStr = _hostile_str_class()


def hostile_values():
    """(label, value) pairs, made anew for each use."""
    own_list = []
    own_list.append(own_list)
    own_dict = {}
    own_dict["self"] = own_dict
    return [
        ("None", None),
        ("False", False),
        ("zero", 0),
        ("-1", -1),
        ("10**100", 10 ** 100),
        ("-2**63-1", -(2 ** 63) - 1),
        ("nan", math.nan),
        ("inf", math.inf),
        ("empty text", ""),
        ("NUL text", "a\0b"),
        ("lone surrogate", "\ud800x"),
        ("bytes", b"sweep\xff"),
        ("self-containing list", own_list),
        ("self-containing dict", own_dict),
        ("empty tuple", ()),
        ("object", object()),
        ("__eq__ raises", RaisesOnEq()),
        ("__hash__ raises", RaisesOnHash()),
        ("__str__ raises", RaisesOnStr()),
        ("__len__ raises", RaisesOnLen()),
        ("__iter__ raises", RaisesOnIter()),
        ("__bool__ raises", RaisesOnBool()),
        ("attributes raise", RaisesOnAttribute()),
        ("str subclass whose methods raise", HostileStr("sweep")),
        ("a class", int),
        ("raising callable", _raise),
        ("host answering None", Answers(None)),
        ("host answering a self-containing list", Answers(own_list)),
        ("host answering a str subclass whose methods raise", Answers(HostileStr("sweep"))),
    ]


def state_values():
    """The smaller table for the fields of a normal instance."""
    keep = {"None", "10**100", "nan", "NUL text", "bytes", "self-containing list", "self-containing dict",
            "empty tuple", "__eq__ raises", "__len__ raises", "str subclass whose methods raise", "raising callable",
            "host answering None", "host answering a self-containing list",
            "host answering a str subclass whose methods raise"}
    return [(label, value) for label, value in hostile_values() if label in keep]


# The answers of the liar groups: each group's stand-ins answer one of them.
LIAR_ANSWERS = {
    "list of two texts": lambda: ["sweep", ".json"],
    "one-item tuple": lambda: ("sweep",),
    "tuple of numbers": lambda: (0, 1),
    "bytes": lambda: b"sweep",
    "huge number": lambda: 10 ** 100,
    "None": lambda: None,
    "nan": lambda: math.nan,
    "str subclass whose methods raise": lambda: HostileStr("sweep"),
    "raises an ordinary error": lambda: Raises(lambda: Hostile("hostile")),
    "raises FileNotFoundError": lambda: Raises(lambda: FileNotFoundError(2, "No such file or directory", "sweep")),
}


class Raises:
    """A liar's answer that is raised instead of returned."""

    def __init__(self, make):
        self.make = make


class Liar:
    """Stands in for a module or a function: every attribute is another liar
    (constants included) and every call answers the same wrong value."""

    def __init__(self, answer):
        self._answer = answer

    def __getattr__(self, name):
        return Liar(self._answer)

    def __call__(self, *args, **kwargs):
        if isinstance(self._answer, Raises):
            raise self._answer.make()
        return self._answer


class Tattler:
    """Stands in for a module and notes the dotted path of every attribute
    the core takes from it (and every call of a stand-in for a function)."""

    def __init__(self, real, path, noted):
        self._real, self._path, self._noted = real, path, noted

    def __getattr__(self, name):
        path = self._path + "." + name
        self._noted.add(path)
        value = getattr(self._real, name)
        return Tattler(value, path, self._noted) if isinstance(value, types.ModuleType) else value

    def __call__(self, *args, **kwargs):
        self._noted.add(self._path)
        return self._real(*args, **kwargs)


class OneLie:
    """Stands in for a module with one dotted attribute lying, all the rest
    true."""

    def __init__(self, real, parts, answer):
        self._real, self._parts, self._answer = real, parts, answer

    def __getattr__(self, name):
        if name != self._parts[0]:
            return getattr(self._real, name)
        if len(self._parts) == 1:
            return Liar(self._answer)
        return OneLie(getattr(self._real, name), self._parts[1:], self._answer)

    def __call__(self, *args, **kwargs):
        return self._real(*args, **kwargs)


# ---------------------------------------------------------------------------
# The sandbox


class Bounded(BaseException):
    """Raised by the sandbox's sleep once one call plans too long a wait.
    Not an Exception, so that no handler of the core takes it for a failure
    of its own and goes on waiting."""


class Endless(BaseException):
    """Raised in a call that runs longer than CALL_LIMIT seconds."""


CALL_LIMIT = 5.0


class Sleepless:
    """The module's `time`, except that `sleep` returns at once; the waits
    planned by one call are bounded."""

    def __init__(self, real, bound):
        self._real = real
        self._bound = bound
        self.planned = 0.0

    def __getattr__(self, name):
        return getattr(self._real, name)

    def sleep(self, seconds):
        seconds = float(seconds)  # the argument checks of the interpreter's sleep
        if math.isnan(seconds) or seconds < 0:
            raise ValueError("sleep length must be a non-negative number")
        self.planned += seconds
        if self.planned > self._bound:
            raise Bounded("waits beyond %s s planned" % self._bound)


class Offline:
    """A network connection class that never connects."""

    def __init__(self, *args, **kwargs):
        raise OSError("no network in the sweep")


class QuickSsl:
    """The module's `ssl`, except that a default context skips loading the
    system's certificates: nothing connects in the sweep."""

    def __init__(self, real):
        self._real = real

    def __getattr__(self, name):
        return getattr(self._real, name)

    def create_default_context(self, *args, **kwargs):
        return self._real.SSLContext(self._real.PROTOCOL_TLS_CLIENT)


class Sandbox:
    WAIT_BOUND = 120.0  # seconds of planned waits per call

    def __init__(self, core, folder):
        self.core = core
        self.folder = folder
        self.made = 0

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def install(self):
        core = self.core
        self.clock = Sleepless(core.time, self.WAIT_BOUND)
        core.time = self.clock
        module_folder = self.path("module")
        os.makedirs(module_folder, exist_ok=True)
        core.__file__ = os.path.join(module_folder, os.path.basename(core.__file__))
        core.HTTPSConnection = Offline
        core.ssl = QuickSsl(core.ssl)
        for hook in HOOKS:
            hook(core, self)

    def new_call(self):
        self.clock.planned = 0.0

    def folder_of_its_own(self, name):
        """A new folder for one instance: markers that an instance leaves
        behind (a lying `os.remove`) never hold up the next one."""
        self.made += 1
        folder = self.path("%s-%d" % (name, self.made))
        os.makedirs(folder, exist_ok=True)
        return folder

    def environment(self):
        return SweepEnvironment(self.folder_of_its_own("settings"))


@functools.lru_cache(maxsize=None)
def _test_module(*parts):
    """A helper module of the tests, loaded from its file."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), *parts)
    spec = importlib.util.spec_from_file_location("sweep_" + "_".join(parts).replace(".py", ""), path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _environment_class():
    """The tests' host environment, whose folders lie in one folder."""
    import environment_fixture

    return environment_fixture.FolderEnvironment


SweepEnvironment = None  # made in the child, after `core` is imported


# ---------------------------------------------------------------------------
# Normal instances of the classes landed so far


def _core():
    import core

    return core


def _operator():
    from scene_fixture import MemoryOperator, MemoryScene

    return MemoryOperator(MemoryScene.from_paths({"|a": "group", "|a|b": "polyMesh", "|e": "locator"}))


normal("_Str")(lambda s: _core()._Str("sweep"))
normal("Mask")(lambda s: _core().Mask(_core().TypeMapping({"transform": "mesh", "joint": "joint"})))
normal("TypeMapping")(lambda s: _core().TypeMapping({"transform": "mesh", "group": "transform"}))
normal("Environment")(lambda s: s.environment())
normal("Scene.Operator")(lambda s: _operator())


def _virtual():
    virtual = _core().Scene._Virtual(_operator())
    virtual.upload(["|a", "|e"])
    return virtual


normal("Scene._Virtual")(lambda s: _virtual())


normal("Scene._Virtual._Location")(lambda s: _core().Scene._Virtual._Location("b", "|a|b", "mesh", []))
normal("Check._Classes")(lambda s: _core().Check._Classes(_core()._Settings.Check.Directory.List([])))


def _parameters():
    return _core().Parameters


normal("Parameters.Block.Task")(lambda s: _parameters().Block.Task([_parameters().Switch("flag")]))
normal("Parameters._Input")(lambda s: _parameters()._Input("field"))
normal("Parameters.IntRange")(lambda s: _parameters().IntRange("count"))
normal("Parameters.FloatRange")(lambda s: _parameters().FloatRange("ratio"))
normal("Parameters.RegEx")(lambda s: _parameters().RegEx("pattern"))
normal("Parameters.TextInputList")(
    lambda s: _parameters().TextInputList("lines", [_parameters().TextInput("a", True)]))
normal("Parameters.TextMatchList")(lambda s: _parameters().TextMatchList("names", [_parameters().TextMatch("x")]))
normal("Parameters.Switch")(lambda s: _parameters().Switch("flag"))
normal("Parameters.ComboBox")(
    lambda s: _parameters().ComboBox(
        "choice", [_parameters().ComboBox.Item("a", "A", True), _parameters().ComboBox.Item("b", "B")]))
normal("Parameters.ComboBox.Item")(lambda s: _parameters().ComboBox.Item("a", "A"))
normal("Parameters.IntSlice")(
    lambda s: _parameters().IntSlice(_parameters().IntRange("start"), _parameters().IntRange("stop")))
normal("Parameters.IntSliceList")(
    lambda s: _parameters().IntSliceList(
        "spans", _parameters().IntSlice(_parameters().IntRange("start"), _parameters().IntRange("stop"))))
normal("Parameters.IntSliceList._InputSpec")(lambda s: _parameters().IntSliceList._InputSpec(_parameters().IntRange("x")))
normal("Parameters.Options")(lambda s: _parameters().Options("options", contents=(_parameters().Switch("flag"),)))
normal("Parameters.Group")(lambda s: _parameters().Group("group", (_parameters().Switch("flag"),)))


def _settings():
    return _core()._Settings


normal("_Settings")(lambda s: _settings()(s.environment()))
normal("_Settings.Workspace")(lambda s: _settings().Workspace({"project": "sweep"}))
normal("_Settings.Export")(lambda s: _settings().Export({}))
normal("_Settings.URLs")(lambda s: _settings().URLs("sweep", "2024.1"))
normal("_Settings.URLs.Path")(lambda s: _settings().URLs.Path("sweep", "2024.1"))
normal("_Settings.Server")(lambda s: _settings().Server({}))
normal("_Settings.Check")(lambda s: _settings().Check("sweep.check", True, False, {}))
normal("_Settings.Check.State")(lambda s: _settings().Check.State({}))
normal("_Settings.Check.Config")(lambda s: _settings().Check.Config({"sweep.check": {"enabled": True}}))
normal("_Settings.Check.Directory")(lambda s: _settings().Check.Directory("checks", s.folder))
normal("_Settings.Check.Directory.List")(lambda s: _settings().Check.Directory.List([{"name": "d", "path": s.folder}]))


@normal("_Settings.Check.Presets.Set")
def _(sandbox):
    presets = _settings().Check.Presets()
    return _settings().Check.Presets.Set(presets, "preset", _settings().Check.Config({}))


def _check_class():
    """A check class as a check directory would give it."""
    core, P = _core(), _parameters()
    middle = type("SweepMiddle", (core.Check.Base,), {})
    return type("SweepCheck", (middle,), {
        "class_id": "sweep.check",
        "short_name": "SWEEP",
        "description": "a check of the sweep",
        "category": "mesh",
        "scene_oriented": False,
        "parameters": staticmethod(lambda: P.Block(P.IntRange("count", value=1))),
    })


def _checklist(sandbox):
    config = _settings().Check.Config({"sweep.check": {"enabled": True}})
    return _core().Check._List([_check_class()], _settings().Check.Presets(), config)


normal("Check._List")(_checklist)
normal("Check._List.Control")(lambda s: _core().Check._List.Control(_check_class()))
normal("Check._List.Category")(lambda s: _core().Check._List.Category("mesh"))
normal("Check._Queue.Task")(lambda s: _core().Check._Queue.Task("|a", list(_checklist(s)), "a", None))


@normal("Check._Queue.Task.Result")
def _(sandbox):
    statistics = _core()._Statistics(sandbox.environment())
    task = _parameters().Block(_parameters().IntRange("count")).append_task()
    return _core().Check._Queue.Task.Result("|a", _check_class(), task, statistics, _operator())


normal("_Export.Queue.Task")(lambda s: _core()._Export.Queue.Task("export"))
normal("_Settings.Check.Presets.Editor")(lambda s: _checklist(s).preset)
normal("_Statistics")(lambda s: _core()._Statistics(s.environment()))
normal("_Statistics.Type.Validate")(lambda s: _core()._Statistics.Type.Validate(1.5, 0.25, "sweep"))
normal("_Statistics.Type.Checks")(lambda s: _core()._Statistics.Type.Checks(2.0, 0.5, "SWEEP", "pass"))
normal("_Statistics.HttpRequest")(lambda s: _core()._Statistics.HttpRequest("sweep", {"checks": []}))
normal("_Statistics.HttpResponse")(
    lambda s: _core()._Statistics.HttpResponse(type("Answer", (), {"status": 200, "read": lambda self: b"{}"})()))


def _project():
    return _core()._Project.Settings


def _history():
    return _project_helpers().History(100, 200)


normal("_Project.Settings.Record")(lambda s: _project().Record(_history(), {"author": "sweep"}))
normal("_Project.Settings.Record.Export")(lambda s: _project().Record.Export({}))
normal("_Project.Settings.Rule")(lambda s: _project().Rule({"name": "body", "regex": "^body$", "range": [1, 2]}))
normal("_Project.Settings.Rule.Range")(lambda s: _project().Rule.Range(1, 3))
normal("_Project.Settings.Rule.List")(lambda s: _project().Rule.List([{"name": "a"}, {"name": "b"}]))
normal("_Project.Settings.Rule.Tree.Node")(lambda s: _project().Rule.Tree.Node(_project().Rule({"name": "a"})))


def _project_helpers():
    return _test_module("project", "project_helpers.py")


def _collection(sandbox):
    folder = sandbox.folder_of_its_own("projects")
    helpers = _project_helpers()
    helpers.put_project(folder, "sweep.json", name="Sweep")
    return _core()._Project.Collection(helpers.Api(folder), helpers.TARGET)


def _project_file(sandbox):
    collection = _collection(sandbox)
    return collection.get("sweep.json") or _project()(
        collection, sandbox.path("elsewhere"), "", _project_helpers().stored_project(name="Sweep"))


normal("_Project.Collection")(_collection)
normal("_Project.Settings")(_project_file)
normal("_Project.Header")(lambda s: _core()._Project.Header(_project_file(s)))
normal("_Project.Collection.HttpRequest")(lambda s: _core()._Project.Collection.HttpRequest("standalone", []))
normal("_Project.Collection.HttpResponse")(
    lambda s: _core()._Project.Collection.HttpResponse(_project_helpers().Answer([])))
normal("_Project.Settings.Record.History")(lambda s: _project_file(s).history)
normal("_Project.Settings.Record.History.EditToggle")(lambda s: _project_file(s).history.edit_toggle)


def _pattern_rule():
    config = _test_module("hierarchy", "patterns.py").config
    return _core()._Hierarchy.Pattern.Rule(config("^a$", ("transform",)), None)


normal("_Hierarchy")(lambda s: _core()._Hierarchy(_virtual(), [_check_class()]))
normal("_Hierarchy.Pattern")(lambda s: _core()._Hierarchy.Pattern([_check_class()]))
normal("_Hierarchy.Pattern.Rule")(lambda s: _pattern_rule())
normal("_Hierarchy.Pattern.Scope")(lambda s: _core()._Hierarchy.Pattern.Scope(_pattern_rule(), []))
normal("_Hierarchy.Pattern._Sorter.Order.Unit")(lambda s: _core()._Hierarchy.Pattern._Sorter.Order.Unit(0))
normal("_Hierarchy.Search")(lambda s: _core()._Hierarchy.Search(_virtual()))
normal("_Hierarchy.Search.Response")(
    lambda s: _core()._Hierarchy.Search.Response(
        _core().Scene._Virtual._Location("a", "|a", "transform", []), _core()._Hierarchy.Pattern.Scope(_pattern_rule(), [])))


def _api(sandbox):
    from scene_fixture import MemoryOperator, MemoryScene

    environment = sandbox.environment()
    os.makedirs(os.path.join(environment.folder, "projects"), exist_ok=True)
    scene = MemoryScene.from_paths(
        {"|car": "group", "|car|body": "polyMesh", "|car|door": "polyMesh"}, file_path=sandbox.path("car.ma"))
    return _core().Api(MemoryOperator(scene), environment)


normal("Api")(_api)
normal("Api._Validator")(lambda s: _api(s).validator)
normal("Api._Validator._CheckList")(lambda s: _api(s).validator.checklist)
normal("Api._Export")(lambda s: _api(s).export)
normal("Api._Project")(lambda s: _api(s).project)
normal("Api._Scene")(lambda s: _api(s).scene)
normal("Api._Http")(lambda s: _api(s).http)
normal("Scene._Buffer")(lambda s: _api(s).scene.buffer)
normal("Scene._Scanner")(lambda s: _api(s).scene.scanner)
normal("Scene._Buffer.DataBucket")(
    lambda s: _core().Scene._Buffer.DataBucket(_core().Scene._Buffer.DataJoint(name="a")))
normal("UpdateTracker")(lambda s: _core().UpdateTracker(_api(s), (0, 8, 20)))


# Short waits: the queue's own time-outs are arguments. Each queue has a file
# of its own: a queue entered and dropped leaves markers that would hold up
# the next one.
def _queue(sandbox):
    path = os.path.join(sandbox.folder_of_its_own("queue"), "queue.json")
    return _core()._File.Json.AccessQueue(path, True, 0.2, 0.2)


normal("_File.Json.AccessQueue")(_queue)


@normal("_File.Json.AccessQueue")
def _(sandbox):
    queue = _queue(sandbox)
    queue.__enter__()
    return queue


# ---------------------------------------------------------------------------
# The walk


def _is_core_class(value, qualname):
    return isinstance(value, type) and value.__module__ == "core" and value.__qualname__ == qualname


def classes_below(core, top):
    """(qualified name, class) for the top-level class `top` and every class nested in it."""
    found = []

    def visit(cls):
        found.append((cls.__qualname__, cls))
        for name, value in list(vars(cls).items()):
            if _is_core_class(value, cls.__qualname__ + "." + name):
                visit(value)

    visit(getattr(core, top))
    return found


def group_names(core):
    """Every group of the sweep: one per top-level class, the module-level
    functions, and one per liar answer."""
    names = sorted(name for name, value in vars(core).items() if _is_core_class(value, name))
    return ["values:" + name for name in names] + ["values:(functions)"] + ["liars:" + k for k in LIAR_ANSWERS]


def module_functions(core):
    kind = type(core._str)
    return sorted((name, value) for name, value in vars(core).items() if type(value) is kind)


class Member:
    """One member of a class, bound to an instance (or to the class) the
    way the module defines it, overrides of subclasses bypassed."""

    def __init__(self, cls, name, raw):
        self.cls, self.name, self.raw = cls, name, raw
        self.qualname = "%s.%s" % (cls.__qualname__, name)
        if isinstance(raw, property):
            self.kind = "property"
        elif isinstance(raw, (staticmethod, classmethod)):
            self.kind = "static"
        elif callable(raw):
            self.kind = "method"
        else:
            self.kind = None

    def target(self, instance):
        if self.kind == "static":
            return self.raw.__get__(None, self.cls)
        return self.raw.__get__(instance, self.cls)


def members_of(cls):
    found = []
    for name, raw in list(vars(cls).items()):
        member = Member(cls, name, raw)
        if member.kind and not (isinstance(raw, type)) and member.qualname not in SKIP:
            found.append(member)
    return found


def parameters(function):
    """(positional parameters as (name, default or EMPTY), has *args, has **kwargs)."""
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        return [("value", inspect.Parameter.empty)], False, False
    positional, varargs, varkw = [], False, False
    for p in signature.parameters.values():
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            positional.append((p.name, p.default))
        elif p.kind == p.VAR_POSITIONAL:
            varargs = True
        elif p.kind == p.VAR_KEYWORD:
            varkw = True
    return positional, varargs, varkw


# ---------------------------------------------------------------------------
# Calling and watching


class Watch:
    def __init__(self, sandbox, progress):
        self.sandbox = sandbox
        self.progress = progress
        self.calls = 0
        self.system_errors = []
        self.hangs = []
        self.where = ""
        self._lock = threading.Lock()
        sys.unraisablehook = self._unraisable
        threading.excepthook = self._thread_failed

    def at(self, where):
        self.where = where
        os.write(self.progress, (where + "\n").encode("utf-8", "replace"))

    def _record(self, error, how):
        with self._lock:
            self.system_errors.append({"where": self.where, "how": how, "error": _text(error)})

    def inspect(self, error, how):
        seen = set()
        todo = [error]
        while todo:
            e = todo.pop()
            if e is None or id(e) in seen or len(seen) > 100:
                continue
            seen.add(id(e))
            if isinstance(e, SystemError):
                self._record(e, how)
            todo += [e.__context__, e.__cause__]

    def _unraisable(self, report):
        self.inspect(report.exc_value, "unraisable")

    def _thread_failed(self, args):
        self.inspect(args.exc_value, "in a thread")

    def call(self, function, *args, how="raised", **kwargs):
        """function(*args, **kwargs), watched; its result, or None."""
        self.calls += 1
        self.sandbox.new_call()
        timed = _start_timer()
        try:
            return function(*args, **kwargs)
        except Bounded:
            pass  # a wait that the arguments made long: the sandbox ends it
        except Endless:
            self.hangs.append(self.where)
        except Exception as error:
            self.inspect(error, how)
        finally:
            if timed:
                signal.setitimer(signal.ITIMER_REAL, 0)
        return None


def _alarm(signum, frame):
    raise Endless("longer than %s s" % CALL_LIMIT)


def _start_timer():
    """Bounds the call that starts now where the platform has interval timers."""
    if not hasattr(signal, "setitimer"):
        return False
    signal.signal(signal.SIGALRM, _alarm)
    signal.setitimer(signal.ITIMER_REAL, CALL_LIMIT)
    return True


def _text(error):
    try:
        return "%s: %s" % (type(error).__name__, error)
    except Exception:
        return type(error).__name__


COPIES = [
    ("copy.copy", lambda instance: copy.copy(instance)),
    ("copy.deepcopy", lambda instance: copy.deepcopy(instance)),
    ("pickling", lambda instance: pickle.loads(pickle.dumps(instance))),
]


def states(cls):
    """(label, constructor) for each instance the sweep makes of `cls`: the
    normal ones, then the uninitialised one."""
    makers = NORMAL.get(cls.__qualname__) or [lambda sandbox: cls()]
    found = [("normal" if i == 0 else "normal #%d" % (i + 1), maker) for i, maker in enumerate(makers)]
    return found + [("uninitialised", lambda sandbox: cls.__new__(cls))]


def make(watch, sandbox, label, maker):
    """An instance from `maker`, or None when it cannot be made."""
    return watch.call(maker, sandbox, how="making a %s instance" % label)


def benign(sandbox, params):
    return [sandbox.path("sweep.json") if default is inspect.Parameter.empty else default for _, default in params]


def bound(watch, member, instance):
    """(function, positional parameters, has *args, has **kwargs) of a
    method or static member, or None when it cannot be bound. `__new__`
    gets its class, as the interpreter passes it."""
    try:
        function = member.target(instance)
    except Exception as error:
        watch.inspect(error, "binding")
        return None
    params, varargs, varkw = parameters(function)
    if member.name == "__new__":
        params = params[1:]
        function = (lambda f, cls: lambda *args, **kwargs: f(cls, *args, **kwargs))(function, member.cls)
    return function, params, varargs, varkw


def sweep_member(watch, sandbox, member, instance, values):
    """Calls `member` on `instance` with each of `values`."""
    if member.kind == "property":
        watch.call(member.raw.__get__, instance, member.cls)
        if member.raw.fset is not None:
            for label, value in values:
                watch.at("%s = %s" % (member.qualname, label))
                watch.call(member.raw.__set__, instance, value)
                watch.call(member.raw.__get__, instance, member.cls)
        return
    found = bound(watch, member, instance)
    if found is None:
        return
    function, params, varargs, varkw = found
    usual = benign(sandbox, params)
    if not params and not varargs and not varkw:
        watch.call(function)
        return
    for label, value in values:
        watch.at("%s(%s)" % (member.qualname, label))
        watch.call(function, *[value] * len(params))
        if len(params) > 1:
            for i in range(len(params)):
                args = list(usual)
                args[i] = value
                watch.call(function, *args)
        if varargs:
            watch.call(function, *usual, value, value)
        if varkw:
            watch.call(function, *usual, sweep=value)


def sweep_benign(watch, sandbox, member, instance):
    """Calls `member` on `instance` with the usual arguments alone."""
    if member.kind == "property":
        watch.call(member.raw.__get__, instance, member.cls)
        return
    found = bound(watch, member, instance)
    if found is not None:
        function, params, _, _ = found
        watch.call(function, *benign(sandbox, params))


def sweep_values(watch, sandbox, classes):
    for qualname, cls in classes:
        members = members_of(cls)
        for member in members:
            for label, maker in states(cls):
                watch.at("%s on a %s instance" % (member.qualname, label))
                instance = make(watch, sandbox, label, maker)
                if instance is not None or member.kind == "static":
                    sweep_member(watch, sandbox, member, instance, hostile_values())
        # Copies: what a copied, deep-copied or unpickled instance does.
        for label, maker in states(cls):
            for how, duplicate in COPIES:
                watch.at("%s (%s) after %s" % (qualname, label, how))
                instance = make(watch, sandbox, label, maker)
                twin = watch.call(duplicate, instance) if instance is not None else None
                if twin is None:
                    continue
                for member in members:
                    if member.name not in ("__init__", "__new__"):
                        sweep_benign(watch, sandbox, member, twin)
                        sweep_benign(watch, sandbox, member, instance)
                del instance, twin
        # Hostile fields: each field of a normal instance in turn, one fresh
        # instance per member (a member may set the field right again).
        for label, maker in states(cls)[:-1]:
            probe = make(watch, sandbox, label, maker)
            fields = list(vars(probe)) if probe is not None and hasattr(probe, "__dict__") else []
            del probe
            for field in fields:
                endless = "%s.%s" % (qualname, field) in ENDLESS
                for value_label, value in state_values():
                    if endless and isinstance(value, Answers):
                        continue
                    watch.at("%s (%s) with %s = %s" % (qualname, label, field, value_label))
                    for member in members:
                        if member.name in ("__init__", "__new__"):
                            continue
                        instance = make(watch, sandbox, label, maker)
                        if instance is None:
                            break
                        try:
                            setattr(instance, field, value)
                        except Exception as error:
                            watch.inspect(error, "setting a field")
                            break
                        sweep_benign(watch, sandbox, member, instance)


def sweep_functions(watch, sandbox, core):
    for name, function in module_functions(core):
        member = Member(type("module", (), {"__qualname__": "core"}), name, staticmethod(function))
        member.qualname = name
        watch.at(name)
        sweep_member(watch, sandbox, member, None, hostile_values())


def sweep_liars(watch, sandbox, core, answer):
    """First each attribute of the standard library that a member takes,
    lying alone while the member runs on a fresh instance; then every
    module lying at once."""
    everything = []
    for top in group_names(core):
        if top.startswith("values:") and top != "values:(functions)":
            everything += classes_below(core, top.split(":", 1)[1])
    functions = Member(type("module", (), {"__qualname__": "core"}), "", None)
    targets = [(cls, member) for _, cls in everything for member in members_of(cls)]
    targets += [(functions.cls, Member(functions.cls, name, staticmethod(f))) for name, f in module_functions(core)]
    real = {name: getattr(core, name) for name in LIED_MODULES if hasattr(core, name)}
    real.update({name: getattr(builtins, name) for name in LIED_MODULES if name not in real})

    # The normal states only: an uninitialised instance fails before it
    # reaches the standard library, and the value groups call it already.
    def instances(cls, member):
        if cls is functions.cls or member.kind == "static":
            return [None]
        made = (make(watch, sandbox, label, maker) for label, maker in states(cls)[:-1])
        return [instance for instance in made if instance is not None]

    for cls, member in targets:
        noted = set()
        for name, value in real.items():
            setattr(core, name, Tattler(value, name, noted))
        watch.at("%s, noting what it takes" % member.qualname)
        for instance in instances(cls, member):
            sweep_benign(watch, sandbox, member, instance)
        for name, value in real.items():
            setattr(core, name, value)
        for path in sorted(noted):
            top, *rest = path.split(".")
            watch.at("%s with %s lying" % (member.qualname, path))
            for instance in instances(cls, member):
                setattr(core, top, OneLie(real[top], rest, answer) if rest else Liar(answer))
                try:
                    sweep_benign(watch, sandbox, member, instance)
                finally:
                    setattr(core, top, real[top])

    prepared = [(cls, member, instances(cls, member)) for cls, member in targets]
    for name in real:
        setattr(core, name, Liar(answer))
    for cls, member, made in prepared:
        watch.at("%s with every module lying" % member.qualname)
        for instance in made:
            sweep_benign(watch, sandbox, member, instance)
    for name, value in real.items():
        setattr(core, name, value)


def main(group):
    faulthandler.enable()
    limit = float(os.environ.get("SWEEP_GROUP_TIMEOUT", "0"))
    if limit > 10:
        faulthandler.dump_traceback_later(limit - 5, exit=True)
    sys.setrecursionlimit(2000)
    import core

    global SweepEnvironment
    SweepEnvironment = _environment_class()
    sandbox = Sandbox(core, os.getcwd())
    sandbox.install()
    progress = os.open(sandbox.path("progress.txt"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    watch = Watch(sandbox, progress)
    kind, name = group.split(":", 1)
    if kind == "liars":
        sweep_liars(watch, sandbox, core, LIAR_ANSWERS[name]())
    elif name == "(functions)":
        sweep_functions(watch, sandbox, core)
    else:
        sweep_values(watch, sandbox, classes_below(core, name))
    # What threads the members started (the logger's) and finalisers report.
    for thread in threading.enumerate():
        if thread is not threading.current_thread():
            thread.join(10)
    gc.collect()
    watch.at("done")
    print(json.dumps({"group": group, "calls": watch.calls, "system_errors": watch.system_errors[:50],
                      "hangs": watch.hangs[:50]}))
    sys.stdout.flush()


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except BaseException:
        traceback.print_exc()
        sys.exit(3)
