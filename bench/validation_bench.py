"""Cost of a validation run: a queue of 10,000 objects x 5 trivial checks.

The queue is planned and run as the validator does it (one task per object,
one result per control and parameter task, each run graded and recorded in
the statistics store in memory), against a plain Python loop that makes each
check and calls its check() the same number of times on the same targets,
and against the same steps written in Python. Reported: the times, their
ratio to the plain loop and the overhead per check run, each also with the
interpreter's cyclic collector paused for the run. Then the
reads a host's interface makes after a run (every task's status, fix_exists)
and building and loading a checklist.

Run with the built module on the path: python3 bench/validation_bench.py
"""
import gc
import os
import sys
import tempfile
import time

import core

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from scene_fixture import MemoryOperator, MemoryScene  # noqa: E402
from statistics_bench import Env, median as timed  # noqa: E402

OBJECTS = 10_000
CHECKS = 5
Queue = core.Check._Queue


class Mid(core.Check.Base):
    pass


def trivial(n):
    def check(self, path, parameters):
        pass

    return type(f"Trivial{n}", (Mid,), {"class_id": f"trivial.{n}", "long_name": f"Trivial {n}",
                                        "short_name": f"T{n}", "category": "object", "check": check})


CLASSES = [trivial(n) for n in range(CHECKS)]


class TwinResult:
    """The steps of a check run written in Python, over the same parameter
    copies, buffers and statistics records, for comparison."""

    def __init__(self, path, check_class, parameter_task, statistics, operator, single=True):
        self._op = operator
        self._statistics = statistics
        self._check = check_class()
        if not single:
            self._check.long_name += " (Task {:02d})".format(parameter_task.number)
        self._check.result = core.Structure.NamedBuffer()
        self._path = path
        self._param = parameter_task.clone()
        self.check()

    def check(self):
        grades = core.Constants.Check.Result
        self._status = grades.Pass
        start = time.time()
        try:
            self._param.assert_no_errors()
            self._check.could_be_fixed = False
            self._check.could_be_selected = False
            self._check.result.clear()
            self._check.check(self._path, self._param)
        except core.Error.ValidationError:
            self._status = grades.Info if self._param.as_info else grades.Fail
        except Exception as error:
            self._status = grades.Error
            core.Logger.exception("{}: {}".format(type(error).__name__, error))
        record = core._Statistics.Type.Checks(start, time.time() - start, self._check.long_name, self._status)
        self._statistics.add(record)


def main():
    folder = tempfile.mkdtemp()
    paths = [f"|root|object{n}" for n in range(OBJECTS)]
    scene = MemoryScene.from_paths({"|root": "group", **{p: "polyMesh" for p in paths}}, file_path="/s.ma")
    scene.selection = list(paths)
    operator = MemoryOperator(scene)
    config = core._Settings.Check.Config({cls.class_id: {"enabled": True} for cls in CLASSES})
    checklist = core.Check._List(CLASSES, config=config)
    queue = Queue()

    def validate(result=Queue.Task.Result):
        store = core._Statistics(Env(os.path.join(folder, "statistics.json")))
        queue.clear()
        controls = checklist.get()
        for path in operator.get_selection():
            queue.add(Queue.Task(path, controls))
        with operator.selection_manager():
            for task in queue:
                for control in task.check_controls:
                    single = len(control.parameters) < 2
                    for parameter_task in control.parameters:
                        task.results.add(result(task.path, control.check, parameter_task, store, operator, single))

    def plain():
        params = [next(iter(control.parameters)) for control in checklist]
        for path in operator.get_selection():
            for cls, param in zip(CLASSES, params):
                cls().check(path, param)

    def paused(fn):
        # The same work with the interpreter's cyclic collector paused: the
        # share of the run that goes to collecting the objects each result
        # keeps alive (its check instance, buffer and parameter copy).
        def run():
            gc.disable()
            try:
                fn()
            finally:
                gc.enable()

        return run

    runs = OBJECTS * CHECKS
    base = timed(plain, 5)
    print(f"validation queue, {OBJECTS} objects x {CHECKS} checks ({runs} runs):")
    print(f"  plain loop        {base * 1e3:8.1f} ms   ({base / runs * 1e6:.2f} us a run)")
    twin = lambda: validate(TwinResult)  # noqa: E731
    for label, work in (("queue run", validate), ("  collector paused", paused(validate)),
                        ("Python twin", twin), ("  collector paused", paused(twin))):
        ours = timed(work, 5)
        print(f"  {label:17s} {ours * 1e3:8.1f} ms   ({ours / runs * 1e6:.2f} us a run), "
              f"ratio {ours / base:.2f}, overhead {(ours - base) / runs * 1e6:.2f} us a run")
    print("  (goal: an overhead of at most 2 us a run)")

    # Where the collector's share goes: its young passes cost each run about
    # the same in any process, while its full passes grow with the heap and
    # come once the objects made since the last one reach a quarter of it,
    # so in a host application's heap of millions of objects a validation
    # run of this size meets few or none of them.
    passes = {0: [0, 0.0], 1: [0, 0.0], 2: [0, 0.0]}
    began = []

    def watch(phase, info):
        if phase == "start":
            began.append(time.perf_counter())
        else:
            done = passes[info["generation"]]
            done[0] += 1
            done[1] += time.perf_counter() - began.pop()

    validate()
    gc.callbacks.append(watch)
    try:
        validate()
    finally:
        gc.callbacks.remove(watch)
    print("  collector in one queue run: " + ", ".join(
        f"generation {g} {n} passes {spent / runs * 1e6:.2f} us a run" for g, (n, spent) in passes.items()))

    # What every run must do besides making and calling the check, each
    # timed alone (the copies and buffers are dropped at once; the store
    # keeps its records).
    store = core._Statistics(Env(os.path.join(folder, "parts.json")))
    task = next(iter(next(iter(checklist)).parameters))
    parts = (
        ("parameter copy (Task.clone)", task.clone),
        ("result buffer (Structure.NamedBuffer)", core.Structure.NamedBuffer),
        ("statistics record and add", lambda: store.add(core._Statistics.Type.Checks(0.0, 0.0, "T", "pass"))),
    )
    def repeat(part):
        for _ in range(runs):
            part()

    for label, part in parts:
        each = timed(lambda: repeat(part), 3)
        print(f"  {label:38s} {each / runs * 1e6:.2f} us a run")

    validate()
    refresh = timed(lambda: [task.status for task in queue], 5)
    exists = timed(queue.fix_exists, 5)
    print(f"interface refresh over {runs} results: every status {refresh * 1e3:.1f} ms, "
          f"fix_exists {exists * 1e3:.1f} ms")

    many = [trivial(n) for n in range(200)]
    stored = core._Settings.Check.Config({cls.class_id: {"enabled": True} for cls in many})
    build = timed(lambda: core.Check._List(many, config=stored), 20)
    print(f"checklist of 200 checks built and loaded: {build * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
