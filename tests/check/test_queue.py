"""Check._Queue and Check._Queue.Task: tasks, worst-of status, fixing all."""

import pytest

import core

Queue = core.Check._Queue
Task = Queue.Task


class Fake:
    """Stands in for a result: a status, a flag and a fix that runs `on_fix`."""

    def __init__(self, status="pass", fixable=False, on_fix=None, log=None):
        self.status = status
        self.could_be_fixed = fixable
        self.on_fix = on_fix
        self.log = log if log is not None else []

    def fix_result(self):
        self.log.append(self)
        if self.on_fix:
            self.on_fix()


def task_with(*results, path="|a", name=None):
    task = Task(path, [], name)
    for result in results:
        task.results.add(result)
    return task


def test_a_new_task():
    controls = [object()]
    task = Task("|root|body", controls, icon="cube")
    assert (task.name, task.path, task.icon, task.check_controls) == ("|root|body", "|root|body", "cube", controls)
    assert task.check_controls is controls
    assert isinstance(task.results, Task.Result.List) and len(task.results) == 0
    assert task.empty is True and task.status == "pass"
    assert Task(path="/s.ma", check_controls=[], name="The Entire Scene").name == "The Entire Scene"
    assert Task("|a", [], "").name == "|a" and Task("|a", [], None).icon is None


@pytest.mark.parametrize("grades, worst", [
    (["pass", "info", "pass"], "info"),
    (["fail", "info"], "fail"),
    (["pass", "error", "fail"], "error"),
    (["unknown", "pass"], "pass"),
    (["unknown", "info"], "info"),
    ([None, ["unhashable"], 3], "pass"),
])
def test_the_status_is_the_worst_grade(grades, worst):
    task = task_with(*(Fake(g) for g in grades))
    assert task.status == worst and task.empty is False


def test_the_status_is_read_afresh():
    result = Fake("fail")
    task = task_with(result)
    assert task.status == "fail"
    result.status = "pass"
    assert task.status == "pass"


def test_an_empty_queue():
    queue = Queue()
    assert queue.is_empty() and len(queue) == 0 and list(queue) == []
    assert queue.fix_exists() is False
    assert queue.fix_all() is None


def test_clear_keeps_the_same_list():
    queue = Queue()
    tasks = [Task("|a", []), Task("|b", [])]
    for task in tasks:
        assert queue.add(task) is None
    held = queue._tasks
    assert list(queue) == tasks and len(queue) == 2 and not queue.is_empty()
    assert queue.clear() is None
    assert queue._tasks is held and list(queue) == [] and len(queue) == 0 and queue.is_empty()


def test_fix_all_reads_each_flag_at_its_turn():
    log = []
    later = Fake(fixable=True, log=log)
    unlocked = Fake(fixable=False, log=log)

    def first_fix():
        later.could_be_fixed = False
        unlocked.could_be_fixed = True

    first = Fake(fixable=True, on_fix=first_fix, log=log)
    never = Fake(fixable=False, log=log)
    queue = Queue()
    queue.add(task_with(first, later))
    queue.add(task_with(never, unlocked, path="|b"))
    assert queue.fix_exists() is True
    queue.fix_all()
    assert log == [first, unlocked]
    assert queue.fix_exists() is True  # the fakes' flags stay as the fixes left them


def test_fix_exists_stops_at_the_first_fixable_result():
    class Watched(Fake):
        reads = 0

        @property
        def could_be_fixed(self):
            Watched.reads += 1
            return self._flag

        @could_be_fixed.setter
        def could_be_fixed(self, value):
            self._flag = value

    queue = Queue()
    queue.add(task_with(Watched(), Watched(fixable=True), Watched(fixable=True)))
    assert queue.fix_exists() is True and Watched.reads == 2


@pytest.mark.parametrize("error", [RuntimeError("flag lost"), SystemExit("flag lost")])
def test_a_flag_that_cannot_be_read_counts_as_not_fixable(logged, error):
    class Broken:
        status = "fail"

        @property
        def could_be_fixed(self):
            raise error

    log = []
    queue = Queue()
    queue.add(task_with(Broken(), Fake(fixable=True, log=log)))
    assert queue.fix_exists() is True
    queue.fix_all()
    assert len(log) == 1
    assert logged == [f"{type(error).__name__}: flag lost"] * 2
    lone = Queue()
    lone.add(task_with(Broken()))
    assert lone.fix_exists() is False


def test_a_keyboard_interrupt_while_reading_a_flag_reaches_the_host():
    class Interrupting:
        @property
        def could_be_fixed(self):
            raise KeyboardInterrupt

    queue = Queue()
    queue.add(task_with(Interrupting()))
    with pytest.raises(KeyboardInterrupt):
        queue.fix_exists()
