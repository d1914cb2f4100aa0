import pytest

import core


class Recorder:
    """Stands in for the module's Logger: records what is logged, at once."""

    messages = []

    @classmethod
    def exception(cls, message, **kwargs):
        cls.messages.append(message)


@pytest.fixture
def logged(monkeypatch):
    Recorder.messages = []
    monkeypatch.setattr(core, "Logger", Recorder)
    return Recorder.messages
