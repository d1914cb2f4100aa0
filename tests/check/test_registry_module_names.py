"""Check._Classes: check modules that are already in the module table under
their own name, and check modules that end the process while they load."""

import os
import sys

import pytest

import core

List = core._Settings.Check.Directory.List

MID = """
import core

class Mid(core.Check.Base):
    pass
"""


def check(name, class_id):
    return f"""
class {name}(Mid):
    class_id = {class_id!r}
"""


def warnings(records):
    return [text for level, text in records if level == "warning"]


def test_a_check_module_imported_by_another_by_its_bare_name_keeps_its_checks(checks, monkeypatch, log_records):
    # The folder is on the import path, as a host that shares code between
    # its check modules sets it up; "a" comes first and imports "b" itself.
    monkeypatch.syspath_prepend(str(checks.path))
    helper = checks.name("b_helper")
    checks.module("a_user", MID + f"import {helper}\n" + check("User", "user"))
    checks.module("b_helper", MID + "RUNS = globals().get('RUNS', 0) + 1\n" + check("Helper", "helper"))
    registry = core.Check._Classes(checks.directories())
    assert sorted(cls.class_id for cls in registry) == ["helper", "user"]
    assert warnings(log_records) == []
    # Imported while the search ran, it ran once; the search takes it as its own.
    assert sys.modules[helper].RUNS == 1
    registry.reload()
    assert sorted(cls.class_id for cls in registry) == ["helper", "user"]
    assert warnings(log_records) == []
    assert sys.modules[helper].RUNS == 2 and registry.get("helper") is sys.modules[helper].Helper


def test_a_check_module_imported_under_its_package_name_while_the_search_runs_runs_once(checks, monkeypatch,
                                                                                        log_records):
    # "a" comes first and imports "b" through the package that the check
    # folder also is: the search meets b's file already loaded under that
    # other name, which entered the module table after the search began.
    package = checks.sub(f"lib_{checks.suffix}")
    (package.path / "__init__.py").touch()
    monkeypatch.syspath_prepend(str(package.path.parent))
    helper = package.name("b_helper")
    package.module("a_user", MID + f"import {package.path.name}.{helper}\n" + check("User", "user"))
    package.module("b_helper", MID + "RUNS = globals().get('RUNS', 0) + 1\n" + check("Helper", "helper"))
    registry = core.Check._Classes(package.directories())
    module = sys.modules[f"{package.path.name}.{helper}"]
    assert helper not in sys.modules
    assert (module.RUNS, sorted(cls.class_id for cls in registry)) == (1, ["helper", "user"])
    registry.reload()
    assert (module.RUNS, sorted(cls.class_id for cls in registry)) == (1, ["helper", "user"])
    assert registry.get("helper") is module.Helper
    assert warnings(log_records) == []


def test_a_module_of_that_name_from_another_file_is_still_refused(checks, tmp_path, monkeypatch, log_records):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    name = checks.module("twin", MID + check("Twin", "twin"))
    (elsewhere / f"{name}.py").write_text("VALUE = 1\n", encoding="utf-8")
    monkeypatch.syspath_prepend(str(elsewhere))
    before = __import__(name)
    registry = core.Check._Classes(checks.directories())
    assert list(registry) == [] and sys.modules[name] is before
    assert warnings(log_records) == [f"Import Failed: {name} - ImportError"]


def test_a_folder_listed_twice_through_a_link_runs_each_module_once(checks, tmp_path, log_records):
    name = checks.module("listed", MID + "RUNS = globals().get('RUNS', 0) + 1\n" + check("Listed", "listed"))
    link = tmp_path / "link"
    link.symlink_to(checks.path, target_is_directory=True)
    directories = List([{"name": "Checks", "path": str(checks.path)}, {"name": "Link", "path": str(link)}])
    registry = core.Check._Classes(directories)
    module = sys.modules[name]
    assert (module.RUNS, list(registry)) == (1, [module.Listed])
    registry.reload()
    assert (module.RUNS, list(registry)) == (2, [module.Listed])
    assert warnings(log_records) == []


@pytest.mark.parametrize("ending", ["import sys\nsys.exit()", "raise SystemExit(3)", "raise GeneratorExit"])
def test_a_check_module_that_ends_the_process_at_import_only_fails_to_load(checks, python, ending):
    name = checks.module("script", ending + "\n")
    checks.module("fine", MID + check("Fine", "fine"))
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    result = python(
        f"""
        import sys, types
        sys.path[:0] = [{tests!r}, {os.path.join(tests, "api")!r}]
        import core
        from api_helpers import FolderEnvironment, keep_logged
        from scene_fixture import MemoryOperator, MemoryScene
        warned = keep_logged()
        module = types.ModuleType("host_checks")
        module.__file__ = {str(checks.path / "__init__.py")!r}
        scene = MemoryScene.from_paths({{"|a": "group"}}, file_path={str(checks.path.parent / "a.ma")!r})
        api = core.Api(operator=MemoryOperator(scene), environment=FolderEnvironment({str(checks.path.parent / "env")!r}),
                       checks=module)
        print([control.check.class_id for control in api.validator.checklist.workspace])
        print([text for text in warned if text.startswith("Import")])
        """
    )
    assert result.returncode == 0, result.stderr
    kind = "GeneratorExit" if "Generator" in ending else "SystemExit"
    assert result.stdout.splitlines() == ["['fine']", repr([f"Import Failed: {name} - {kind}"])]


def test_an_interrupt_while_a_check_module_loads_goes_on(checks):
    checks.module("interrupted", "raise KeyboardInterrupt\n")
    with pytest.raises(KeyboardInterrupt):
        core.Check._Classes(checks.directories())
