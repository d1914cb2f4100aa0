"""A host that imports its own check module by its top-level name and hands
it to the Api: the checks of that module are the host's checks."""

import importlib
import os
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
    # The module the host holds is the one the registry took its checks from.
    assert sys.modules[imported_checks.__name__] is imported_checks
    assert api.validator.checklist.workspace.config.get("sample.named") is not None


def test_a_check_module_that_starts_the_tool_as_it_is_imported_runs_once(tmp_path, python):
    # The host's module defines its checks and builds the Api in its own
    # body: the registry takes it as it stands instead of running it again.
    folder = tmp_path / "plugin"
    folder.mkdir()
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    (folder / "starting_checks.py").write_text(textwrap.dedent(SAMPLE_CHECKS) + textwrap.dedent(f"""
        import sys
        from api_helpers import FolderEnvironment
        from scene_fixture import MemoryOperator, MemoryScene

        RUNS = globals().get("RUNS", 0) + 1
        scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={str(tmp_path / "a.ma")!r})
        api = core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({str(tmp_path / "env")!r}),
                       checks=sys.modules[__name__])
    """), encoding="utf-8")
    result = python(f"""
        import sys
        sys.path[:0] = [{str(folder)!r}, {tests!r}, {os.path.join(tests, "api")!r}]
        from api_helpers import keep_logged
        warned = keep_logged()
        import starting_checks
        print(starting_checks.RUNS)
        print(sorted(control.check.class_id for control in starting_checks.api.validator.checklist.workspace))
        print([text for text in warned if text.startswith("Import")])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "1", "['sample.broken', 'sample.limits', 'sample.named', 'sample.scene']", "[]"]
