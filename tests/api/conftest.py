"""Fixtures of the Api tests: a host environment in a temporary folder, a
folder of check modules handed to the Api as the host's check module, and the
Api built over the in-memory operator."""

import sys
import textwrap
import time
import types
import uuid

import pytest

import core
from api_helpers import SAMPLE_CHECKS, FolderEnvironment
from scene_fixture import MemoryOperator, MemoryScene


@pytest.fixture
def check_module(tmp_path):
    """The host's own check module: a package folder with the sample checks,
    handed to the Api as `checks`. Module names carry a suffix of the test's
    own, since loaded check modules stay in the module table."""
    suffix = uuid.uuid4().hex[:8]
    folder = tmp_path / f"host_checks_{suffix}"
    folder.mkdir()
    (folder / "__init__.py").write_text("", encoding="utf-8")
    (folder / f"sample_{suffix}.py").write_text(textwrap.dedent(SAMPLE_CHECKS), encoding="utf-8")
    module = types.ModuleType(f"host_checks_{suffix}")
    module.__file__ = str(folder / "__init__.py")
    module.folder = str(folder)
    module.sample = f"sample_{suffix}"
    yield module
    for name in [n for n in sys.modules if n.endswith(suffix)]:
        del sys.modules[name]


@pytest.fixture
def env(tmp_path, monkeypatch):
    for name in ("TARVO-SETTINGS", "TARVO-TARGET", "TARVO-SCOPE", "TARVO-SERVER"):
        monkeypatch.delenv(name, raising=False)
    return FolderEnvironment(tmp_path / "environment")


@pytest.fixture
def scene(tmp_path):
    """A scene with one group of three meshes, saved at a file in its own folder."""
    folder = tmp_path / "scenes"
    folder.mkdir()
    return MemoryScene.from_paths(
        {
            "|car": "group",
            "|car|body": "polyMesh",
            "|car|bad_wheel": "polyMesh",
            "|car|door": "polyMesh",
        },
        file_path=str(folder / "car.ma"),
    )


@pytest.fixture
def operator(scene):
    return MemoryOperator(scene)


@pytest.fixture
def make_api(env, operator, check_module):
    """Builds an Api over the fixtures; keyword arguments go to the Api."""

    def make(**given):
        arguments = {"operator": operator, "environment": env, "checks": check_module, **given}
        return core.Api(**arguments)

    return make


@pytest.fixture
def no_pauses(monkeypatch):
    """The turns of the statistics file's queue wait for nobody in one
    process: the module's `time` without its pauses."""
    clock = types.SimpleNamespace(**{name: getattr(time, name) for name in dir(time) if not name.startswith("_")})
    clock.sleep = lambda seconds: None
    monkeypatch.setattr(core, "time", clock)
