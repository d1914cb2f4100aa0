import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, env=None, cwd=None, timeout=120):
    """Runs a snippet in a fresh interpreter (a new process imports `core` anew)."""
    full_env = dict(os.environ)
    if env:
        for key, value in env.items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        cwd=cwd,
        timeout=timeout,
    )


def _recording(level):
    @classmethod
    def record(cls, message, **kwargs):
        if level == "exception":
            cls.messages.append(message)
        cls.records.append((level, message))

    return record


class Recorder:
    """Stands in for the module's Logger: records what is logged, at once."""

    messages = []  # the texts given to Logger.exception
    records = []   # (level, text) of every call, in order

    debug = _recording("debug")
    info = _recording("info")
    warning = _recording("warning")
    error = _recording("error")
    exception = _recording("exception")


@pytest.fixture
def logged(monkeypatch):
    """The texts logged through Logger.exception."""
    import core

    Recorder.messages = []
    Recorder.records = []
    monkeypatch.setattr(core, "Logger", Recorder)
    return Recorder.messages


@pytest.fixture
def log_records(logged):
    """(level, text) of everything logged, Logger.exception as "exception"."""
    return Recorder.records


@pytest.fixture
def python():
    return run_python


def pytest_configure(config):
    # A run against a particular build (the sanitizer run) names its folder:
    # the tests must not pass against another copy of the module.
    expected = os.environ.get("CORE_MODULE_DIR")
    if expected:
        import core

        where = os.path.dirname(os.path.abspath(core.__file__))
        if where != os.path.abspath(expected):
            raise pytest.UsageError("core was loaded from %s, not from %s" % (where, expected))


def pytest_terminal_summary(terminalreporter):
    try:
        import surface_check
    except Exception:  # the module failed to import: the tests report it
        return
    existing, declared = surface_check.counts()
    terminalreporter.write_line(f"surface: {existing} of {declared} declared classes and members exist")
