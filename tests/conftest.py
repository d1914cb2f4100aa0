import os
import subprocess
import sys
import textwrap

import pytest

import core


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


@pytest.fixture
def python():
    return run_python


class Recorder:
    """Stands in for the module's Logger: records what is logged, at once."""

    messages = []

    @classmethod
    def exception(cls, message, **kwargs):
        cls.messages.append(message)

    @classmethod
    def warning(cls, message, **kwargs):
        cls.messages.append(message)


@pytest.fixture
def logged(monkeypatch):
    Recorder.messages = []
    monkeypatch.setattr(core, "Logger", Recorder)
    return Recorder.messages


def pytest_terminal_summary(terminalreporter):
    try:
        import surface_check
    except Exception:  # the module failed to import: the tests report it
        return
    existing, declared = surface_check.counts()
    terminalreporter.write_line(f"surface: {existing} of {declared} declared classes and members exist")
