import pytest

from environment_fixture import FolderEnvironment


class Host(FolderEnvironment):
    """A host environment that keeps the settings in one folder."""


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
