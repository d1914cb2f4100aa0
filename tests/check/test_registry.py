"""Check._Classes: finding, loading, admitting and ordering check classes."""

import json
import logging
import os
import sys

import pytest

import core

MID = """
import core

class Mid(core.Check.Base):
    pass
"""


def check(name, class_id, category="", sort_index=0, base="Mid", body=""):
    return f"""
class {name}({base}):
    class_id = {class_id!r}
    category = {category!r}
    sort_index = {sort_index!r}
{body}
"""


def ids(registry):
    return [cls.class_id for cls in registry]


def warnings(records):
    return [text for level, text in records if level == "warning"]


def test_candidates_stand_below_a_class_of_their_own(checks, log_records):
    checks.module("first", MID + """
class Direct(core.Check.Base):
    class_id = "direct"

class Other:
    pass

class Beside(core.Check.Base, Other):
    class_id = "beside"

class Good(Mid):
    class_id = "good"

class Broken(Mid):
    class_id = "broken"
    scene_oriented = 1

not_a_class = Good()
""")
    registry = core.Check._Classes(checks.directories())
    assert sorted(ids(registry)) == ["beside", "good"]
    assert [cls.__name__ for cls in registry.get_denied()] == ["Broken"]
    assert registry.get("good").__name__ == "Good"
    assert registry.get("direct") is None and registry.get("missing") is None
    assert log_records == []


def test_display_order(checks):
    rows = [
        ("A", "a", "Zeta", 0), ("B", "b", "mesh", 2), ("C", "c", "Mesh", 1), ("D", "d", "", 0),
        ("E", "e", "alpha", 0), ("F", "f", "scene", 5), ("G", "g", "project", 0), ("H", "h", "mesh", 1),
        ("I", "i", "Mesh Non-Manifold", 0), ("J", "j", "lod", 0),
    ]
    checks.module("order", MID + "".join(check(*row) for row in rows))
    registry = core.Check._Classes(checks.directories())
    # Known categories in their fixed order, the empty one next, then the
    # others alphabetically; within a category by sort index, ties in the
    # order found (members come by name).
    assert ids(registry) == ["f", "c", "h", "b", "i", "j", "g", "d", "e", "a"]


def test_the_first_class_of_an_identifier_wins_across_directories(checks, log_records):
    second = checks.sub("second")
    checks.module("one", MID + check("Kept", "same", sort_index=3))
    second.module("two", MID + check("Dropped", "same") + check("Own", "own"))
    registry = core.Check._Classes(checks.directories(second))
    assert registry.get("same").__name__ == "Kept"
    assert sorted(ids(registry)) == ["own", "same"]
    assert registry.get_denied() == []


def test_a_disabled_directory_is_not_loaded(checks):
    second = checks.sub("second")
    name = second.module("never", MID + check("Never", "never"))
    checks.module("kept", MID + check("Kept", "kept"))
    registry = core.Check._Classes(checks.directories(second, enabled=(True, False)))
    assert ids(registry) == ["kept"]
    assert name not in sys.modules


def test_broken_modules_are_skipped_with_a_warning(checks, log_records):
    syntax = checks.module("syntax", "def broken(:\n")
    raising = checks.module("raising", "raise ValueError('at import')\n")
    checks.module("fine", MID + check("Fine", "fine"))
    registry = core.Check._Classes(checks.directories())
    assert ids(registry) == ["fine"]
    assert sorted(warnings(log_records)) == sorted(
        [f"Import Failed: {syntax} - SyntaxError", f"Import Failed: {raising} - ValueError"]
    )
    # A module that failed its first run does not stay in the module table.
    assert syntax not in sys.modules and raising not in sys.modules


def test_a_module_whose_members_cannot_be_listed_is_skipped(checks, log_records):
    odd = checks.module("odd", MID + check("Lost", "lost") + """
def __dir__():
    return ["Lost", "ghost"]

def __getattr__(name):
    raise RuntimeError(name)
""")
    checks.module("fine", MID + check("Fine", "fine"))
    registry = core.Check._Classes(checks.directories())
    assert ids(registry) == ["fine"]
    assert warnings(log_records) == [f"Import Failed: {odd} - RuntimeError"]


def test_packages_are_walked_without_their_own_module(checks):
    checks.module("inner", MID + check("Inner", "inner"), package="group")
    (checks.path / "group" / "__init__.py").write_text(MID + check("Hidden", "hidden"))
    checks.module("deeper", MID + check("Deeper", "deeper"), package="group/nested")
    registry = core.Check._Classes(checks.directories())
    assert sorted(ids(registry)) == ["deeper", "inner"]
    # Modules of a package are entered under their bare names.
    assert checks.name("inner") in sys.modules and checks.name("deeper") in sys.modules


def test_an_imported_invalid_class_is_denied_where_it_is_found(checks):
    source = checks.module("source", MID + check("Bad", "bad", body="    sort_index = 'x'"))
    checks.module("user", f"from {source} import Bad\n")
    sys.path.insert(0, str(checks.path))
    try:
        registry = core.Check._Classes(checks.directories())
    finally:
        sys.path.remove(str(checks.path))
    assert [cls.__name__ for cls in registry.get_denied()] == ["Bad", "Bad"]


def test_reload_runs_the_modules_again_and_refills_the_same_lists(checks):
    name = checks.module("changing", MID + check("First", "first") + check("Invalid", "bad", body="    sort_index = None"))
    directories = checks.directories()
    registry = core.Check._Classes(directories)
    denied = registry.get_denied()
    module = sys.modules[name]
    old_first, old_invalid = registry.get("first"), denied[0]

    checks.module("changing", MID + check("First", "first") + check("Second", "second"))
    registry.reload()
    # The code ran again into the same module object: every class is new, and
    # a name deleted from the file is still there.
    assert sys.modules[name] is module
    assert registry.get("first") is not old_first
    assert sorted(ids(registry)) == ["first", "second"]
    assert registry.get_denied() is denied
    assert denied == [old_invalid]

    # The list is the settings' own: a directory added there counts at the next reload.
    extra = checks.sub("extra")
    extra.module("added", MID + check("Added", "added"))
    directories.register("extra", str(extra.path))
    registry.reload()
    assert "added" in ids(registry)


@pytest.mark.parametrize("taken", ["json", "logging", "core"])
def test_a_check_file_never_runs_into_a_module_loaded_for_another_purpose(checks, log_records, taken):
    checks.module(taken, "raise SystemExit('must never run')\n", exact=True)
    checks.module("fine", MID + check("Fine", "fine"))
    before = sys.modules[taken]
    registry = core.Check._Classes(checks.directories())
    assert ids(registry) == ["fine"]
    assert sys.modules[taken] is before
    assert warnings(log_records) == [f"Import Failed: {taken} - ImportError"]
    assert json.dumps({"a": 1}) == '{"a": 1}'


def test_the_same_module_name_in_two_folders_is_loaded_once(checks, log_records):
    second = checks.sub("second")
    name = checks.module("shared", MID + check("One", "one"))
    second.module("shared", MID + check("Two", "two"))
    registry = core.Check._Classes(checks.directories(second))
    assert ids(registry) == ["one"]
    assert sys.modules[name].__file__ == str(checks.path / f"{name}.py")
    registry.reload()
    assert ids(registry) == ["one"]
    assert warnings(log_records) == [f"Import Failed: {name} - ImportError"] * 2


def test_a_directory_stored_without_a_path_does_not_load_the_working_folder(checks, tmp_path, monkeypatch, log_records):
    work = tmp_path / "work"
    work.mkdir()
    name = checks.name("stray")
    (work / f"{name}.py").write_text("raise SystemExit('must never run')\n")
    monkeypatch.chdir(work)
    directories = core._Settings.Check.Directory.List([{"name": "Lost"}, {"name": "Empty", "path": ""}])
    registry = core.Check._Classes(directories)
    assert list(directories) == [] and ids(registry) == []
    assert name not in sys.modules
    assert warnings(log_records) == [
        "Check Directory Without Path Skipped - Lost",
        "Check Directory Without Path Skipped - Empty",
    ]


def test_search_of_a_missing_folder_finds_nothing(checks):
    registry = core.Check._Classes(checks.directories())
    assert registry._search(str(checks.path / "missing")) == []


def test_loading_raises_no_deprecation_warning_under_error_filters(checks, python):
    checks.module("plain", MID + check("Plain", "plain"))
    checks.module("inner", MID + check("Inner", "inner"), package="group")
    result = python(
        f"""
        import core
        directories = core._Settings.Check.Directory.List([{{"name": "t", "path": {str(checks.path)!r}}}])
        registry = core.Check._Classes(directories)
        registry.reload()
        print(sorted(c.class_id for c in registry))
        """,
        env={"PYTHONWARNINGS": "error"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['inner', 'plain']"
    assert "Import Failed" not in result.stderr


def test_logging_goes_through_the_root_logger(checks, caplog):
    name = checks.module("syntax", "def broken(:\n")
    with caplog.at_level(logging.WARNING):
        core.Check._Classes(checks.directories())
        for thread in __import__("threading").enumerate():
            if thread is not __import__("threading").current_thread():
                thread.join(5)
    assert f"Import Failed: {name} - SyntaxError" in caplog.messages


def test_sort_orders_the_given_list_in_place(checks):
    registry = core.Check._Classes(checks.directories())
    classes = [type(f"C{i}", (), {"category": c, "sort_index": s}) for i, (c, s) in enumerate([("x", 1), ("Scene", 0), ("x", 0)])]
    array = list(classes)
    assert registry._sort(array) is array
    assert array == [classes[1], classes[2], classes[0]]
    with pytest.raises(TypeError):
        registry._sort(tuple(classes))
