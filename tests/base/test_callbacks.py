import logging
import threading

import pytest

import core

EVENTS = (
    "empty_scan_selection",
    "used_scan_selection",
    "empty_scan_result",
    "lost_export_directory",
    "empty_export_selection",
    "export_skipped",
    "export_success",
    "projects_synchronized",
    "projects_response_closed",
    "projects_saved",
    "buffer_loaded",
    "http_no_response",
)


@pytest.fixture
def callbacks():
    return core._CallBacks()


@pytest.fixture
def logged(monkeypatch):
    """What the lists hand to Logger.exception, captured synchronously."""
    messages = []
    monkeypatch.setattr(core.Logger, "exception", staticmethod(lambda message, **kw: messages.append(message)))
    return messages


def test_one_list_per_event_and_nothing_else(callbacks):
    assert core._CallBacks.__slots__ == EVENTS
    lists = [getattr(callbacks, name) for name in EVENTS]
    assert all(type(item) is core._CallBacks.List for item in lists)
    assert len({id(item) for item in lists}) == len(EVENTS)
    assert not hasattr(callbacks, "__dict__")
    with pytest.raises(AttributeError):
        callbacks.something_else = core._CallBacks.List()


@pytest.mark.parametrize("event", EVENTS)
def test_every_event_fires_its_registered_callable(callbacks, event):
    seen = []
    getattr(callbacks, event).register(lambda *args, **kwargs: seen.append((args, kwargs)) or "done")
    assert getattr(callbacks, event)() == "done"
    assert seen == [((), {})]
    # The other lists are untouched.
    for other in EVENTS:
        if other != event:
            assert getattr(callbacks, other)() is None


def test_export_skipped_receives_one_argument_per_name(callbacks):
    seen = []
    callbacks.export_skipped.register(lambda *names: seen.append(names))
    callbacks.export_skipped("Box", "Lamp", "Chair")
    assert seen == [("Box", "Lamp", "Chair")]


def test_empty_list_returns_none():
    assert core._CallBacks.List()(1, key=2) is None


def test_register_ignores_repeats_and_non_callables():
    class Host:
        def notify(self):
            return "host"

    host = Host()
    events = core._CallBacks.List()
    events.register(host.notify)
    # A second bound method is a different object but an equal callable.
    events.register(host.notify)
    for value in (None, 5, "text", [print]):
        assert events.register(value) is None
    assert events._array == [host.notify]
    assert events() == "host"


def test_first_normal_return_ends_the_firing(logged):
    calls = []
    error = ValueError("host failed")

    def a():
        calls.append("a")
        raise error

    def b():
        calls.append("b")
        return 7

    def c():
        calls.append("c")
        return 8

    events = core._CallBacks.List()
    for function in (a, b, c):
        events.register(function)
    assert events() == 7
    assert calls == ["a", "b"]
    assert logged == [error]

    calls.clear()
    reordered = core._CallBacks.List()
    for function in (b, a):
        reordered.register(function)
    assert reordered() == 7
    assert calls == ["b"]


def test_all_failing_callables_are_called_and_logged(logged):
    errors = [KeyError("k"), RuntimeError("r"), ZeroDivisionError("z")]
    events = core._CallBacks.List()
    for error in errors:
        events.register(lambda error=error: (_ for _ in ()).throw(error))
    assert events() is None
    assert logged == errors


def test_exception_outside_exception_family_passes_to_firer(logged):
    calls = []
    events = core._CallBacks.List()

    def interrupt():
        calls.append("interrupt")
        raise KeyboardInterrupt

    events.register(interrupt)
    events.register(lambda: calls.append("after"))
    with pytest.raises(KeyboardInterrupt):
        events()
    assert calls == ["interrupt"]
    assert logged == []


def test_each_callable_gets_fresh_keyword_arguments(logged):
    seen = []

    def spoil(*args, **kwargs):
        kwargs["mode"] = "spoiled"
        kwargs["extra"] = 1
        raise ValueError

    events = core._CallBacks.List()
    events.register(spoil)
    events.register(lambda *args, **kwargs: seen.append((args, kwargs)))
    options = {"mode": "fast"}
    events("a", **options)
    assert seen == [(("a",), {"mode": "fast"})]
    assert options == {"mode": "fast"}


def test_failure_is_logged_at_error_level_without_traceback():
    records = []
    arrived = threading.Event()

    class Capture(logging.Handler):
        def emit(self, record):
            records.append(record)
            arrived.set()

    root = logging.getLogger()
    handler = Capture()
    root.addHandler(handler)
    try:
        events = core._CallBacks.List()
        events.register(lambda: {}["missing"])
        assert events() is None
        assert arrived.wait(10)
    finally:
        root.removeHandler(handler)
    (record,) = records
    assert record.levelno == logging.ERROR
    assert isinstance(record.msg, KeyError)
    assert record.getMessage() == "'missing'"
    assert not record.exc_info


def test_delete_removes_first_equal_entry_only():
    def f():
        return "f"

    def g():
        return "g"

    events = core._CallBacks.List()
    events.register(f)
    events.register(g)
    assert events.delete(print) is None
    assert events._array == [f, g]
    events.delete(f)
    assert events._array == [g]
    assert events() == "g"
    events.delete(g)
    assert events() is None


def test_clear_keeps_the_list_objects(callbacks):
    before = [getattr(callbacks, name) for name in EVENTS]
    for item in before:
        item.register(lambda: "called")
    assert callbacks.clear() is None
    assert [getattr(callbacks, name) for name in EVENTS] == before
    assert all(getattr(callbacks, name) is item for name, item in zip(EVENTS, before))
    assert all(item() is None and item._array == [] for item in before)


def test_clear_goes_through_each_lists_own_clear(callbacks):
    order = []

    class Recording(core._CallBacks.List):
        def __init__(self, name):
            super().__init__()
            self.name = name

        def clear(self):
            order.append(self.name)
            super().clear()

    for name in EVENTS:
        setattr(callbacks, name, Recording(name))
    callbacks.clear()
    assert tuple(order) == EVENTS


def test_firing_walks_changes_made_by_a_callable(logged):
    events = core._CallBacks.List()

    def late():
        return "late"

    def first():
        events.register(late)
        raise ValueError

    events.register(first)
    assert events() == "late"
