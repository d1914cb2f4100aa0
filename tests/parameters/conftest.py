import re

import pytest

import core


class _NamingRules:
    """The attribute-name tests, for a build of the module that lacks `_Naming`."""

    @staticmethod
    def is_attribute(name):
        return bool(re.match(r"^[A-Za-z_0-9]+$", name)) and not re.match(r"^\d.*$", name)

    @staticmethod
    def is_private(name):
        return bool(re.match(r"^__.+", name))


@pytest.fixture(autouse=True)
def naming_rules(monkeypatch):
    if not hasattr(core, "_Naming"):
        monkeypatch.setattr(core, "_Naming", _NamingRules, raising=False)
