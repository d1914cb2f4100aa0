import logging
import threading
import time

import pytest

import core

WAIT = 10.0


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.DEBUG)
        self.records = []
        self.arrived = threading.Condition()

    def emit(self, record):
        with self.arrived:
            self.records.append(record)
            self.arrived.notify_all()

    def wait(self, count=1):
        with self.arrived:
            ok = self.arrived.wait_for(lambda: len(self.records) >= count, timeout=WAIT)
        assert ok, "log records did not arrive: {}".format(self.records)
        return self.records


def attach(logger):
    handler = Capture()
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    return handler, lambda: (logger.removeHandler(handler), logger.setLevel(old_level))


@pytest.fixture
def root_records():
    handler, detach = attach(logging.getLogger())
    yield handler
    detach()


def test_root_is_the_interpreters_root_logger():
    assert core.Logger._root is logging.getLogger()


@pytest.mark.parametrize(
    "name, level",
    [("debug", logging.DEBUG), ("info", logging.INFO), ("warning", logging.WARNING), ("error", logging.ERROR)],
)
def test_level_operation_reaches_root_on_another_thread(root_records, name, level):
    message = "100% done %s %(x)s"
    assert getattr(core.Logger, name)(message) is None
    (record,) = root_records.wait()
    assert record.levelno == level
    # The message goes through as it is: no formatting arguments.
    assert record.msg == message
    assert record.getMessage() == message
    assert record.thread != threading.get_ident()


def test_keyword_arguments_are_forwarded(root_records):
    core.Logger.info("with extra", extra={"origin": "host"})
    (record,) = root_records.wait()
    assert record.origin == "host"


@pytest.mark.parametrize("name", ["debug", "info", "warning", "error", "exception"])
def test_exactly_one_positional_argument(name):
    operation = getattr(core.Logger, name)
    with pytest.raises(TypeError):
        operation("a", "b")
    with pytest.raises(TypeError):
        operation()


def test_error_never_carries_exception_information(root_records):
    try:
        raise ValueError("active")
    except ValueError:
        core.Logger.error("failed", exc_info=True)
    (record,) = root_records.wait()
    assert record.levelno == logging.ERROR
    assert not record.exc_info
    assert "Traceback" not in logging.Formatter().format(record)


@pytest.mark.parametrize(
    "message, logged",
    [
        ("\n\nboom\n", "boom"),
        ("a\nb\n", "a\nb"),
        ("tail \n", "tail "),
        ("\r\nx\r\n", "\r\nx\r"),
        ("\t x \t", "\t x \t"),
    ],
)
def test_exception_strips_line_feeds_at_the_ends_only(root_records, message, logged):
    core.Logger.exception(message)
    (record,) = root_records.wait()
    assert record.levelno == logging.ERROR
    assert record.msg == logged


def test_exception_inside_handler_logs_message_only(root_records):
    try:
        raise KeyError("k")
    except KeyError as error:
        core.Logger.exception("{}: {}".format(type(error).__name__, error))
    (record,) = root_records.wait()
    assert record.getMessage() == "KeyError: 'k'"
    assert not record.exc_info
    assert "Traceback" not in logging.Formatter().format(record)


def test_exception_with_exception_object(root_records):
    error = ValueError("bad value")
    core.Logger.exception(error)
    (record,) = root_records.wait()
    assert record.msg is error
    assert record.getMessage() == "bad value"
    assert record.levelno == logging.ERROR


@pytest.mark.parametrize("message", [b"raw\n", 42, None])
def test_exception_with_other_objects_never_raises(root_records, message):
    # bytes have a `strip` that refuses a text argument: the message is logged
    # as it is rather than failing in the caller's exception handler.
    core.Logger.exception(message)
    (record,) = root_records.wait()
    assert record.msg == message


def test_replacing_root_redirects_later_calls(monkeypatch, root_records):
    other = logging.getLogger("core-test-other")
    other.propagate = False
    handler, detach = attach(other)
    try:
        monkeypatch.setattr(core.Logger, "_root", other)
        core.Logger.warning("redirected")
        (record,) = handler.wait()
        assert record.name == "core-test-other"
        assert record.msg == "redirected"
    finally:
        detach()
        other.propagate = True
    assert root_records.records == []


def test_level_operations_go_through_call_and_error(monkeypatch):
    calls = []

    def fake_call(function, args, kwargs):
        calls.append((function, args, kwargs))

    monkeypatch.setattr(core.Logger, "_call", staticmethod(fake_call))
    options = {"stacklevel": 1}
    core.Logger.info("a", **options)
    core.Logger.exception("\nb\n", stacklevel=2)
    root = logging.getLogger()
    (f1, a1, k1), (f2, a2, k2) = calls
    assert f1 == root.info and a1 == ("a",) and k1 == {"stacklevel": 1}
    assert k1 is not options
    assert f2 == root.error and a2 == ("b",) and k2 == {"stacklevel": 2, "exc_info": False}

    seen = []
    monkeypatch.setattr(core.Logger, "error", staticmethod(lambda message, **kw: seen.append((message, kw))))
    core.Logger.exception("\nc\n", extra={"x": 1})
    assert seen == [("c", {"extra": {"x": 1}})]


def test_call_runs_function_on_a_new_thread():
    done = threading.Event()
    seen = {}

    def function(*args, **kwargs):
        seen["args"], seen["kwargs"] = args, kwargs
        seen["thread"] = threading.current_thread()
        done.set()

    assert core.Logger._call(function, (1, 2), {"k": 3}) is None
    assert done.wait(WAIT)
    assert seen["args"] == (1, 2) and seen["kwargs"] == {"k": 3}
    assert seen["thread"] is not threading.current_thread()
    assert not seen["thread"].daemon


def test_slow_handler_does_not_block_the_caller(root_records):
    entered = threading.Event()
    release = threading.Event()
    finished = threading.Event()

    class Slow(logging.Handler):
        def emit(self, record):
            entered.set()
            release.wait(WAIT)
            finished.set()

    slow = Slow()
    logging.getLogger().addHandler(slow)
    try:
        core.Logger.info("slow")
        # Had the call waited for the handler, the handler would be done by now.
        returned_while_held = not finished.is_set()
        assert entered.wait(WAIT)
        assert returned_while_held
        core.Logger.info("second")
        assert not finished.is_set()
    finally:
        release.set()
        logging.getLogger().removeHandler(slow)
    assert sorted(r.msg for r in root_records.wait(2)) == ["second", "slow"]
    assert finished.wait(WAIT)


def test_failure_inside_logging_call_stays_on_its_thread(monkeypatch):
    reported = []
    done = threading.Event()

    def hook(args):
        reported.append(args.exc_type)
        done.set()

    class Broken:
        def info(self, message):
            raise ValueError(message)

    monkeypatch.setattr(threading, "excepthook", hook)
    monkeypatch.setattr(core.Logger, "_root", Broken())
    assert core.Logger.info("x") is None
    assert done.wait(WAIT)
    assert reported == [ValueError]


def test_records_are_emitted_before_the_interpreter_exits(python, tmp_path):
    out = tmp_path / "log.txt"
    result = python(
        """
        import logging, time, core

        class Slow(logging.FileHandler):
            def emit(self, record):
                time.sleep(0.3)
                super().emit(record)

        root = logging.getLogger()
        root.setLevel(logging.INFO)
        root.addHandler(Slow({!r}))
        for i in range(3):
            core.Logger.info("line {{}}".format(i))
        """.format(str(out))
    )
    assert result.returncode == 0, result.stderr
    assert sorted(out.read_text().splitlines()) == ["line 0", "line 1", "line 2"]
