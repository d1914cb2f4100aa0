import sys
import textwrap
import uuid

import pytest

import core


class CheckFolder:
    """A check directory in a temporary folder. Module names carry a suffix of
    the test's own, since loaded check modules stay in the module table."""

    def __init__(self, path, suffix):
        path.mkdir(parents=True, exist_ok=True)
        self.path = path
        self.suffix = suffix

    def name(self, stem):
        return f"{stem}_{self.suffix}"

    def module(self, stem, source, package=None, exact=False):
        """Writes a module (inside the package folder `package` when given);
        returns its module name."""
        folder = self.path
        if package:
            folder = folder / package
            folder.mkdir(exist_ok=True)
            (folder / "__init__.py").touch()
        name = stem if exact else self.name(stem)
        (folder / f"{name}.py").write_text(textwrap.dedent(source), encoding="utf-8")
        return name

    def sub(self, name):
        return CheckFolder(self.path.parent / name, self.suffix)

    def directories(self, *others, enabled=()):
        folders = (self,) + others
        return core._Settings.Check.Directory.List(
            [{"name": f.path.name, "path": str(f.path), "enabled": not enabled or enabled[i]} for i, f in enumerate(folders)]
        )


@pytest.fixture
def checks(tmp_path):
    suffix = uuid.uuid4().hex[:8]
    yield CheckFolder(tmp_path / "checks", suffix)
    for name in [n for n in sys.modules if n.endswith(suffix)]:
        del sys.modules[name]


class StatisticsHost:
    """The one thing the statistics store asks of a host's environment."""

    def __init__(self, path):
        self.path = str(path)

    def get_statistics_file(self):
        return self.path


@pytest.fixture
def stats(tmp_path):
    """A statistics store over a file of its own; check runs record into it."""
    return core._Statistics(StatisticsHost(tmp_path / "statistics.json"))
