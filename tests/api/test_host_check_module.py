"""A host that imports its own check module by its top-level name and hands
it to the Api: the checks of that module are the host's checks."""

import importlib
import sys
import textwrap
import uuid

import pytest

import core
from api_helpers import SAMPLE_CHECKS


@pytest.fixture
def imported_checks(tmp_path, monkeypatch):
    """host_checks_<suffix>.py with the sample checks, imported as a host
    plugin imports its own modules: from a folder on the import path."""
    folder = tmp_path / "plugin"
    folder.mkdir()
    name = f"host_checks_{uuid.uuid4().hex[:8]}"
    (folder / f"{name}.py").write_text(textwrap.dedent(SAMPLE_CHECKS), encoding="utf-8")
    monkeypatch.syspath_prepend(str(folder))
    yield importlib.import_module(name)
    sys.modules.pop(name, None)


def test_a_check_module_imported_by_its_top_level_name_gives_its_checks(env, operator, imported_checks, log_records):
    api = core.Api(operator=operator, environment=env, checks=imported_checks)
    found = sorted(control.check.class_id for control in api.validator.checklist.workspace)
    assert found == ["sample.broken", "sample.limits", "sample.named", "sample.scene"]
    assert not [text for level, text in log_records if text.startswith("Import Failed")]
    # The module the host holds is the one the registry ran again.
    assert sys.modules[imported_checks.__name__] is imported_checks
    assert api.validator.checklist.workspace.config.get("sample.named") is not None
