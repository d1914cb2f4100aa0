import os

import pytest

import core


class Host(core.Environment):
    """A host environment that keeps the settings in one folder."""

    def __init__(self, folder, target="maya", scope="2024.1.2"):
        self.folder = str(folder)
        self._target = target
        self._scope = scope
        super().__init__()

    @property
    def target(self):
        return self._target

    @property
    def scope(self):
        return self._scope

    def get_settings_directory(self):
        return self.folder

    def get_settings_file(self):
        return os.path.join(self.folder, "settings.json")

    def get_projects_directory(self):
        return os.path.join(self.folder, "projects")

    def get_statistics_file(self):
        return os.path.join(self.folder, "statistics.json")


@pytest.fixture
def host(tmp_path, monkeypatch):
    for name in ("TARVO-SETTINGS", "TARVO-TARGET", "TARVO-SCOPE", "TARVO-SERVER"):
        monkeypatch.delenv(name, raising=False)
    return Host(tmp_path)


@pytest.fixture
def host_at(host):
    """Makes hosts of the same kind over other folders."""
    return Host


@pytest.fixture
def settings_file(host):
    return host.get_settings_file()
