"""Check._Queue.Task.Result: one graded and recorded run of a check."""

import json
import time

import pytest

import core
from scene_fixture import MemoryOperator, MemoryScene

P = core.Parameters
Result = core.Check._Queue.Task.Result


def runs(stats):
    """The "checks" records in the store's memory, as (name, result)."""
    return [(r["name"], r["result"]) for r in stats.create_http_request("tester").contents["checks"]]


@pytest.fixture
def scene():
    return MemoryScene.from_paths({"|a": "group", "|bad": "group"}, file_path="/scenes/shot.ma")


@pytest.fixture
def op(scene):
    return MemoryOperator(scene)


class Mid(core.Check.Base):
    pass


class Naming(Mid):
    """Finds paths with "bad" in them; the fix renames them in `FIXED`."""

    class_id = "naming"
    long_name = "Object Naming"
    could_be_fixed = True
    could_be_selected = True
    FIXED = set()
    calls = []

    @staticmethod
    def parameters():
        return P.Block(P.IntRange("count", value=1))

    def check(self, path, parameters):
        type(self).calls.append(("check", path, parameters.count.value))
        self.result.append(path)
        if "bad" in path and path not in self.FIXED:
            self.could_be_fixed = self.could_be_selected = True
            raise core.Error.ValidationError()

    def fix_result(self, path, parameters):
        type(self).calls.append(("fix", path, MemoryScene.opened.brackets[-1]))
        self.FIXED.add(path)

    def result_message(self):
        return "found %d" % len(self.result)


@pytest.fixture(autouse=True)
def fresh_naming():
    Naming.FIXED = set()
    Naming.calls = []


def block_tasks(count=1, as_info=False):
    block = Naming.parameters()
    block.load([{"as_info": as_info, "state": {"count": {"value": n}}} for n in range(1, count + 1)])
    return list(block)


def run(stats, op, path="|a", cls=Naming, task=None, single=True):
    return Result(path, cls, task or block_tasks()[0], stats, op, single)


def test_a_run_is_graded_and_recorded(stats, op, log_records):
    result = run(stats, op)
    assert (result.name, result.status, result.could_be_fixed, result.could_be_selected) == (
        "Object Naming", "pass", False, False)
    assert result.scene_oriented is False and result.result_message() == "found 1"
    assert runs(stats) == [("Object Naming", "pass")]
    assert log_records == []


@pytest.mark.parametrize("as_info, grade", [(False, "fail"), (True, "info")])
def test_a_finding_fails_or_informs(stats, op, log_records, as_info, grade):
    result = run(stats, op, "|bad", task=block_tasks(as_info=as_info)[0])
    assert result.status == grade and result.could_be_fixed is True
    assert runs(stats) == [("Object Naming", grade)]
    assert log_records == []


def test_tasks_of_a_block_are_numbered_in_the_name(stats, op):
    tasks = block_tasks(3)
    results = [run(stats, op, task=task, single=False) for task in tasks]
    assert [r.name for r in results] == ["Object Naming (Task 01)", "Object Naming (Task 02)", "Object Naming (Task 03)"]
    assert Naming.long_name == "Object Naming"
    tasks[0].number = 100
    assert run(stats, op, task=tasks[0], single=False).name == "Object Naming (Task 100)"
    assert [name for name, _ in runs(stats)][-1] == "Object Naming (Task 100)"
    # The check gets its own copy of the task, which is not numbered.
    assert [c[2] for c in Naming.calls] == [1, 2, 3, 1]
    assert results[0]._param is not tasks[0] and results[0]._param.number == 0


def test_every_result_has_its_own_instance_and_buffer(stats, op):
    first, second = run(stats, op), run(stats, op, "|bad")
    assert first._check is not second._check
    assert list(first._check.result) == ["|a"] and list(second._check.result) == ["|bad"]
    assert list(Naming.result) == [] and isinstance(first._check.result, core.Structure.NamedBuffer)
    buffer = first._check.result
    first.check()
    assert first._check.result is buffer and list(buffer) == ["|a"]


class Raises(Mid):
    long_name = "Raiser"
    error = ValueError("bad value")

    def check(self, path, parameters):
        raise type(self).error


@pytest.mark.parametrize("error, line", [
    (ValueError("bad value"), "ValueError: bad value"),
    (SystemExit(3), "SystemExit: 3"),
    (GeneratorExit(), "GeneratorExit: "),
])
def test_other_exceptions_grade_an_error(stats, op, log_records, monkeypatch, error, line):
    monkeypatch.setattr(Raises, "error", error)
    result = Result("|a", Raises, P.Block().append_task(), stats, op)
    assert result.status == "error"
    assert log_records == [("exception", line)]
    assert runs(stats) == [("Raiser", "error")]


def test_a_parameter_error_skips_the_check(stats, op, logged):
    block = Naming.parameters()
    block.load([{"state": {"count": None}}])
    (task,) = block
    result = run(stats, op, task=task)
    assert result.status == "error" and Naming.calls == []
    assert logged == ["AttributeError: 'NoneType' object has no attribute 'get'"]
    # The flags were never reset: they are the class's own.
    assert (result.could_be_fixed, result.could_be_selected) == (True, True)


def test_kept_parameter_errors_do_not_collect_the_frames_of_runs(stats, op, logged, monkeypatch):
    block = Naming.parameters()
    block.load([{"state": {"count": None}}])
    (task,) = block
    kept = task._load_exceptions[0]
    before = kept.__traceback__
    original = P.Block.Task.assert_no_errors

    def assert_no_errors(self):  # a frame of host code on the way up
        return original(self)

    monkeypatch.setattr(P.Block.Task, "assert_no_errors", assert_no_errors)
    result = run(stats, op, task=task)
    assert result._param._load_exceptions[0] is kept
    for _ in range(30):
        result.check()
    assert kept.__traceback__ is before
    assert len(logged) == 31 and len(set(logged)) == 1


def test_an_exception_a_check_raises_again_keeps_no_traceback(stats, op, monkeypatch):
    error = ValueError("always the same")
    monkeypatch.setattr(Raises, "error", error)
    result = Result("|a", Raises, P.Block().append_task(), stats, op)
    for _ in range(10):
        result.check()
    assert error.__traceback__ is None and error.__context__ is None


def test_every_run_adds_one_record(stats, op):
    result = run(stats, op, "|bad")
    result.check()
    result.fix_result()
    assert runs(stats) == [("Object Naming", "fail"), ("Object Naming", "fail"), ("Object Naming", "pass")]


def test_a_fix_runs_in_the_selection_manager_with_a_new_run(stats, op, scene):
    result = run(stats, op, "|bad")
    scene.selection = ["|a"]
    result.fix_result()
    assert Naming.calls[1:] == [("fix", "|bad", ("enter",)), ("check", "|bad", 1)]
    assert scene.brackets == [("enter",), ("exit", None)]
    assert result.status == "pass" and result.could_be_fixed is False
    assert scene.selection == ["|a"]


def test_a_failing_fix_is_logged_and_the_check_runs_again(stats, op, scene, logged):
    class BrokenFix(Naming):
        def fix_result(self, path, parameters):
            raise OSError("locked")

    result = run(stats, op, "|bad", cls=BrokenFix)
    result.fix_result()
    assert logged == ["OSError: locked"]
    assert scene.brackets == [("enter",), ("exit", None)]
    assert result.status == "fail" and len(runs(stats)) == 2


class Answers(Mid):
    answer = None

    def check(self, path, parameters):
        pass

    def result_message(self):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer

    def select_result(self):
        MemoryScene.opened.selection = ["|a"]
        raise LookupError("gone")


@pytest.mark.parametrize("answer, message, log", [
    ("text", "text", []),
    (None, "", []),
    (5, "", []),
    (["a"], "", []),
    (KeyError("k"), "", ["KeyError: 'k'"]),
])
def test_the_message_is_text_or_empty(stats, op, logged, monkeypatch, answer, message, log):
    monkeypatch.setattr(Answers, "answer", answer)
    result = Result("|a", Answers, P.Block().append_task(), stats, op)
    assert result.result_message() == message and logged == log


def test_select_enters_no_context_and_keeps_the_status(stats, op, scene, logged):
    result = Result("|a", Answers, P.Block().append_task(), stats, op)
    result.select_result()
    assert scene.selection == ["|a"] and scene.brackets == []
    assert result.status == "pass" and logged == ["LookupError: gone"] and len(runs(stats)) == 1


class Fragile(Naming):
    broken = True
    made = 0

    def __init__(self):
        type(self).made += 1
        if type(self).broken:
            raise RuntimeError("not now")


def test_a_check_that_cannot_be_made_is_graded_and_made_again_later(stats, op, logged, monkeypatch):
    monkeypatch.setattr(Fragile, "broken", True)
    monkeypatch.setattr(Fragile, "made", 0)
    result = run(stats, op, "|bad", cls=Fragile, task=block_tasks(2)[1], single=False)
    assert (result.status, result.name, Fragile.made) == ("error", "Object Naming (Task 02)", 1)
    assert (result.could_be_fixed, result.could_be_selected, result.result_message()) == (True, True, "")
    assert logged == ["RuntimeError: not now"]
    result.select_result()
    monkeypatch.setattr(Fragile, "broken", False)
    result.check()
    assert (result.status, result.name, Fragile.made) == ("fail", "Object Naming (Task 02)", 2)
    assert runs(stats) == [("Object Naming (Task 02)", "error"), ("Object Naming (Task 02)", "fail")]


class FailingCopy:
    """A parameter task whose copy fails."""

    number = 4

    def clone(self):
        raise MemoryError("no room")


def test_a_parameter_task_that_cannot_be_copied_grades_every_run(stats, op, logged):
    result = run(stats, op, task=FailingCopy(), single=False)
    result.check()
    assert result.status == "error" and Naming.calls == []
    assert result.name == "Object Naming (Task 04)"
    assert logged == ["MemoryError: no room"] * 2
    assert result._param_error.__traceback__ is None


class Interrupted(Naming):
    interrupt = False

    def check(self, path, parameters):
        if self.interrupt:
            raise KeyboardInterrupt
        super().check(path, parameters)

    def fix_result(self, path, parameters):
        raise KeyboardInterrupt


def test_a_keyboard_interrupt_reaches_the_host(stats, op, scene, logged, monkeypatch):
    result = run(stats, op, "|bad", cls=Interrupted)
    monkeypatch.setattr(Interrupted, "interrupt", True)
    with pytest.raises(KeyboardInterrupt):
        result.check()
    assert result.status == "error" and len(runs(stats)) == 1
    with pytest.raises(KeyboardInterrupt):
        run(stats, op, cls=Interrupted)
    assert len(runs(stats)) == 1
    with pytest.raises(KeyboardInterrupt):
        result.fix_result()
    assert scene.brackets == [("enter",), ("exit", KeyboardInterrupt)]
    assert logged == []


@pytest.mark.parametrize("flag", ["could_be_fixed", "could_be_selected", "scene_oriented"])
def test_flags_are_the_instances_as_they_are(stats, op, flag):
    result = run(stats, op)
    setattr(result._check, flag, "yes")
    assert getattr(result, flag) == "yes"
    with pytest.raises(AttributeError):
        setattr(result, flag, True)


def test_the_operators_failures_reach_the_caller(stats, scene):
    class NoManager(MemoryOperator):
        @staticmethod
        def selection_manager():
            raise RuntimeError("host busy")

    result = run(stats, NoManager(scene), "|bad")
    with pytest.raises(RuntimeError, match="host busy"):
        result.fix_result()
    assert len(runs(stats)) == 1


class Clock:
    """Stands in for the module's clock: `time()` answers `now`, which the
    test (or a check) moves on by hand."""

    def __init__(self, now=1700000000.0):
        self.now = now

    def time(self):
        return self.now

    def __getattr__(self, name):
        return getattr(time, name)


class Slow(Naming):
    """A check whose constructor takes 10 s and whose run takes 1 s."""

    clock = None

    def __init__(self):
        self.clock.now += 10.0

    def check(self, path, parameters):
        self.clock.now += 1.0


def test_a_run_is_timed_without_the_making_of_its_check(stats, op, monkeypatch):
    clock = Clock()
    monkeypatch.setattr(core, "time", clock)
    monkeypatch.setattr(Slow, "clock", clock)
    result = run(stats, op, cls=Slow)
    result.check()
    checks = stats.create_http_request("tester").contents["checks"]
    assert [(r["timestamp"], r["speed"]) for r in checks] == [(1700000010.0, 1.0), (1700000011.0, 1.0)]


def test_runs_within_one_clock_tick_keep_a_record_each(stats, op, monkeypatch, tmp_path):
    # A coarse system clock (milliseconds, on some hosts) reads the same for
    # many runs; the statistics file keeps one record per timestamp.
    monkeypatch.setattr(core, "time", Clock())
    results = [run(stats, op) for _ in range(3)]
    results[0].check()
    monkeypatch.setattr(core, "time", Clock(1700000000.5))
    results[0].check()
    stats.write()
    stamps = [r["timestamp"] for r in json.loads((tmp_path / "statistics.json").read_text())["checks"]]
    assert len(stamps) == 5 and stamps == sorted(set(stamps))
    assert all(abs(s - 1700000000.0) < 1e-5 for s in stamps[:4]) and stamps[4] == 1700000000.5


class Unspeakable(Exception):
    def __str__(self):
        raise KeyboardInterrupt


def test_an_interrupt_while_a_failure_is_put_into_words_reaches_the_host(stats, op, logged, monkeypatch):
    def check(self, path, parameters):
        raise Unspeakable()

    monkeypatch.setattr(Naming, "check", check)
    with pytest.raises(KeyboardInterrupt):
        run(stats, op)
    assert logged == [] and runs(stats) == []


class Tagged(core._Statistics.Type.Checks):
    @property
    def data(self):
        return dict(super().data, tag="host")


class Named(core._Statistics.Type.Checks):
    name = property(lambda self: "always", lambda self, value: None)


@pytest.mark.parametrize("record_class, store_add, expected", [
    (None, None, {"name": "Object Naming", "result": "pass"}),
    (Tagged, None, {"name": "Object Naming", "result": "pass", "tag": "host"}),
    (Named, None, {"name": "always", "result": "pass"}),
    (None, "host", {"name": "Object Naming", "result": "pass", "via": "host"}),
])
def test_records_go_through_the_record_class_and_store_in_place(stats, op, monkeypatch, record_class, store_add,
                                                                expected):
    if record_class:
        monkeypatch.setattr(core._Statistics.Type, "Checks", record_class)
    if store_add:
        def add(record):
            assert isinstance(record, core._Statistics.Type.Checks)
            core._Statistics.add(stats, Via(record))
        stats.add = add
    run(stats, op)
    record, = stats.create_http_request("tester").contents["checks"]
    assert list(record)[:2] == ["name", "result"]
    assert {k: v for k, v in record.items() if k not in ("timestamp", "speed")} == expected


class Via:
    """A record that the host's store hands on with a mark of its own."""

    key = "checks"

    def __init__(self, record):
        self.data = dict(record.data, via="host")


# --- Changes that leave the classes' attributes as they are -----------------------
# A host can change what an attribute gives without setting one: it can give
# the class of a bound object a `__get__` or `__set__`, or set a property up
# again in place. The next run sees it, as attribute lookup does.


NamedBuffer = core.Structure.NamedBuffer


class Later:
    """An object a host binds somewhere; its class may turn into a descriptor."""

    def __call__(self):
        return NamedBuffer()


class OwnBuffer(NamedBuffer):
    pass


def buffer_class_bound_late(monkeypatch, stats, op):
    monkeypatch.setattr(core.Structure, "NamedBuffer", Later())
    assert type(run(stats, op)._check.result) is NamedBuffer
    monkeypatch.setattr(Later, "__get__", lambda self, owner, cls=None: OwnBuffer, raising=False)
    return type(run(stats, op)._check.result), OwnBuffer


def state_getter_set_up_again(monkeypatch, stats, op):
    state = property(P.Block.Task.state.fget)
    monkeypatch.setattr(P.Block.Task, "state", state)
    run(stats, op)
    state.__init__(lambda task: {"count": {"value": 7}})
    run(stats, op)
    return Naming.calls[-1][2], 7


def record_getter_set_up_again(monkeypatch, stats, op):
    Checks = core._Statistics.Type.Checks
    data = property(Checks.data.fget)
    monkeypatch.setattr(Checks, "data", data)
    run(stats, op)
    own = data.fget
    data.__init__(lambda record: dict(own(record), tag="host"))
    run(stats, op)
    return stats.create_http_request("tester").contents["checks"][-1].get("tag"), "host"


class Field:
    """A class value named like a result's field; its class may gain `__get__`
    and `__set__`, and then takes the field's place."""


class FieldResult(Result):
    _path = Field()


def result_field_turned_descriptor(monkeypatch, stats, op):
    FieldResult("|a", Naming, block_tasks()[0], stats, op)
    monkeypatch.setattr(Field, "__get__", lambda self, result, cls=None: "|held", raising=False)
    monkeypatch.setattr(Field, "__set__", lambda self, result, value: None, raising=False)
    FieldResult("|a", Naming, block_tasks()[0], stats, op)
    return Naming.calls[-1][1], "|held"


@pytest.mark.parametrize("change", [
    buffer_class_bound_late, state_getter_set_up_again, record_getter_set_up_again, result_field_turned_descriptor,
])
def test_the_next_run_sees_what_attribute_lookup_gives_now(stats, op, monkeypatch, change):
    seen, expected = change(monkeypatch, stats, op)
    assert seen == expected
