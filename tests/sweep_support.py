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
import faulthandler
import inspect
import json
import math
import os
import sys
import threading
import traceback

# ---------------------------------------------------------------------------
# What a subsystem registers

NORMAL = {}  # qualified class name -> constructor(sandbox) -> a normal instance
HOOKS = []  # sandbox hooks: hook(core, sandbox), run once the sandbox is set up
SKIP = {}  # "Class.member" -> why the sweep leaves it alone

# The module-level names of the standard library (and the built-ins) that
# the core looks up when it runs; the liar groups replace each of them.
LIED_MODULES = [
    "codecs", "copy", "inspect", "json", "logging", "os", "pkgutil", "platform", "random", "re", "shutil", "sys",
    "threading", "time", "traceback", "uuid", "open", "ord",
]


def normal(qualname):
    def register(make):
        NORMAL[qualname] = make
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
    ]


def state_values():
    """The smaller table for the fields of a normal instance."""
    keep = {"None", "10**100", "nan", "NUL text", "bytes", "self-containing list", "self-containing dict",
            "empty tuple", "__eq__ raises", "__len__ raises", "str subclass whose methods raise", "raising callable"}
    return [(label, value) for label, value in hostile_values() if label in keep]


# The answers of the liar groups: each group's stand-ins answer one of them.
LIAR_ANSWERS = {
    "list of two texts": lambda: ["sweep", ".json"],
    "one-item tuple": lambda: ("sweep",),
    "tuple of numbers": lambda: (0, 1),
    "bytes": lambda: b"sweep",
    "number": lambda: 7,
    "huge number": lambda: 10 ** 100,
    "None": lambda: None,
    "nan": lambda: math.nan,
    "text": lambda: "sweep.json",
    "str subclass whose methods raise": lambda: HostileStr("sweep"),
    "self-containing list": lambda: (lambda own: own.append(own) or own)([]),
    "object whose attributes raise": lambda: RaisesOnAttribute(),
}


class Liar:
    """Stands in for a module: every attribute is another liar (constants
    included) and every call answers the same wrong value."""

    def __init__(self, answer):
        self._answer = answer

    def __getattr__(self, name):
        return Liar(self._answer)

    def __call__(self, *args, **kwargs):
        return self._answer


# ---------------------------------------------------------------------------
# The sandbox


class Bounded(Exception):
    """Raised by the sandbox's sleep once one call plans too long a wait."""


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
        self._real.sleep(0)  # the interpreter's checks of the argument, and a turn for other threads
        self.planned += seconds
        if self.planned > self._bound:
            raise Bounded("waits beyond %s s planned" % self._bound)


class Offline:
    """A network connection class that never connects."""

    def __init__(self, *args, **kwargs):
        raise OSError("no network in the sweep")


class Sandbox:
    WAIT_BOUND = 120.0  # seconds of planned waits per call

    def __init__(self, core, folder):
        self.core = core
        self.folder = folder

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
        for hook in HOOKS:
            hook(core, self)

    def new_call(self):
        self.clock.planned = 0.0

    def environment(self):
        return SweepEnvironment(self.path("settings"))


def _environment_class():
    import core

    class SweepEnvironment(core.Environment):
        def __init__(self, folder):
            os.makedirs(folder, exist_ok=True)
            self.folder = folder
            super().__init__()

        @property
        def target(self):
            return "sweep"

        @property
        def scope(self):
            return "2024.1"

        def get_settings_directory(self):
            return self.folder

        def get_settings_file(self):
            return os.path.join(self.folder, "settings.json")

        def get_projects_directory(self):
            return os.path.join(self.folder, "projects")

        def get_statistics_file(self):
            return os.path.join(self.folder, "statistics.json")

    return SweepEnvironment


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


@normal("Scene._Virtual")
def _(sandbox):
    virtual = _core().Scene._Virtual(_operator())
    virtual.upload(["|a", "|e"])
    return virtual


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


# Short waits: the queue's own time-outs are arguments.
normal("_File.Json.AccessQueue")(lambda s: _core()._File.Json.AccessQueue(s.path("queue.json"), True, 0.2, 0.2))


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

    def call(self, function, *args, **kwargs):
        self.calls += 1
        self.sandbox.new_call()
        try:
            function(*args, **kwargs)
        except Exception as error:
            self.inspect(error, "raised")


def _text(error):
    try:
        return "%s: %s" % (type(error).__name__, error)
    except Exception:
        return type(error).__name__


def make(watch, sandbox, cls, kind):
    """A normal or an uninitialised instance of `cls`, or None."""
    try:
        if kind == "uninitialised":
            return cls.__new__(cls)
        maker = NORMAL.get(cls.__qualname__)
        return maker(sandbox) if maker else cls()
    except Exception as error:
        watch.inspect(error, "making a %s instance" % kind)
        return None


def benign(sandbox, params):
    return [sandbox.path("sweep.json") if default is inspect.Parameter.empty else default for _, default in params]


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
    try:
        function = member.target(instance)
    except Exception as error:
        watch.inspect(error, "binding")
        return
    params, varargs, varkw = parameters(function)
    if member.name == "__new__":  # the class comes first, as Python passes it
        params = params[1:]
        function = (lambda f, cls: lambda *args, **kwargs: f(cls, *args, **kwargs))(function, member.cls)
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
    try:
        function = member.target(instance)
    except Exception as error:
        watch.inspect(error, "binding")
        return
    params, _, _ = parameters(function)
    if member.name == "__new__":
        watch.call(function, member.cls, *benign(sandbox, params[1:]))
    else:
        watch.call(function, *benign(sandbox, params))


def sweep_values(watch, sandbox, classes):
    for qualname, cls in classes:
        members = members_of(cls)
        for member in members:
            for kind in ("normal", "uninitialised"):
                watch.at("%s on a %s instance" % (member.qualname, kind))
                instance = make(watch, sandbox, cls, kind)
                if instance is not None or member.kind == "static":
                    sweep_member(watch, sandbox, member, instance, hostile_values())
        # Hostile fields: each field of a normal instance in turn, one fresh
        # instance per member (a member may set the field right again).
        probe = make(watch, sandbox, cls, "normal")
        fields = list(vars(probe)) if probe is not None and hasattr(probe, "__dict__") else []
        for field in fields:
            for label, value in state_values():
                watch.at("%s with %s = %s" % (qualname, field, label))
                for member in members:
                    if member.name in ("__init__", "__new__"):
                        continue
                    instance = make(watch, sandbox, cls, "normal")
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
    everything = []
    for top in group_names(core):
        if top.startswith("values:") and top != "values:(functions)":
            everything += classes_below(core, top.split(":", 1)[1])
    prepared = []
    for qualname, cls in everything:
        instances = [make(watch, sandbox, cls, kind) for kind in ("normal", "uninitialised")]
        prepared.append((cls, members_of(cls), instances))
    liar = Liar(answer)
    for name in LIED_MODULES:
        setattr(core, name, liar)
    for cls, members, instances in prepared:
        for member in members:
            for instance in instances:
                if instance is None and member.kind != "static":
                    continue
                watch.at("%s under liars" % member.qualname)
                sweep_benign(watch, sandbox, member, instance)
    for name, function in module_functions(core):
        watch.at("%s under liars" % name)
        watch.call(function, "sweep")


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
    watch.at("done")
    print(json.dumps({"group": group, "calls": watch.calls, "system_errors": watch.system_errors[:50]}))
    sys.stdout.flush()


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except BaseException:
        traceback.print_exc()
        sys.exit(3)
