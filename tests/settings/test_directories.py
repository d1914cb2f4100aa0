"""_Settings.Check.Directory and Directory.List: the check directories."""

import os
import sys
import types

import pytest

import core

Directory = core._Settings.Check.Directory
List = core._Settings.Check.Directory.List


@pytest.fixture
def folders(tmp_path):
    made = []
    for name in ("one", "two", "three"):
        (tmp_path / name).mkdir()
        made.append(str(tmp_path / name))
    return made


def module_in(folder, name="host_checks"):
    module = types.ModuleType(name)
    module.__file__ = os.path.join(folder, "__init__.py")
    return module


def test_a_directory_is_its_normalised_absolute_path(folders, monkeypatch, tmp_path):
    one = folders[0]
    a = Directory("A", one + os.sep + "." + os.sep, enable=False, locked=True)
    b = Directory("B", one)
    assert isinstance(a, str) and str(a) == one
    assert a == b == one and hash(a) == hash(one) and len({a, b}) == 1
    assert (a.name, a.enabled, a.locked) == ("A", False, True)
    assert (b.name, b.enabled, b.locked) == ("B", True, False)
    assert a.data == {"name": "A", "path": one, "enabled": False}
    monkeypatch.chdir(tmp_path)
    assert Directory(None, "two") == folders[1] and Directory(None, "two").name is None
    assert Directory("x", "~") == str(tmp_path / "~")


@pytest.mark.parametrize("value", [1, "yes", None])
def test_enabled_takes_booleans_only(folders, value):
    d = Directory("A", folders[0])
    d.enabled = False
    d.enabled = value
    assert d.enabled is False
    d.enabled = True
    assert d.enabled is True
    with pytest.raises(AttributeError):
        d.locked = True
    with pytest.raises(AttributeError):
        d.name = "B"


def test_a_path_that_is_not_text_is_refused():
    with pytest.raises(TypeError):
        Directory("A", 5)
    with pytest.raises(TypeError):
        Directory("A", b"/tmp")


def test_reading_the_stored_list(folders, tmp_path):
    stored = [
        {"path": folders[0]},
        {"name": "Gone", "path": str(tmp_path / "missing")},
        {"name": "Again", "path": folders[0] + os.sep},
        {"name": "Two", "path": folders[1], "enabled": 0},
        {"name": "Three", "path": folders[2], "enabled": False},
    ]
    directories = List(stored)
    gone = str(tmp_path / "missing")
    assert directories == [folders[0], gone, folders[1], folders[2]]
    assert [(d.name, d.enabled, d.locked) for d in directories] == [("", True, False), ("Gone", True, False),
                                                                    ("Two", True, False), ("Three", False, False)]
    assert directories.data == [
        {"name": "", "path": folders[0], "enabled": True},
        {"name": "Gone", "path": gone, "enabled": True},
        {"name": "Two", "path": folders[1], "enabled": True},
        {"name": "Three", "path": folders[2], "enabled": False},
    ]


@pytest.mark.parametrize("enabled", [0, "false", None, 1])
def test_a_stored_flag_that_is_not_a_boolean_leaves_the_directory_enabled(folders, enabled):
    assert List([{"path": folders[0], "enabled": enabled}])[0].enabled is True


def test_an_entry_without_a_path_is_skipped_with_a_warning(folders, tmp_path, monkeypatch, log_records):
    monkeypatch.chdir(tmp_path)
    directories = List([{"name": "Lost"}, {"name": "Empty", "path": ""}, {"path": folders[0]}])
    assert directories == [folders[0]]
    assert log_records == [("warning", "Check Directory Without Path Skipped - Lost"),
                           ("warning", "Check Directory Without Path Skipped - Empty")]


@pytest.mark.parametrize("stored", [None, [1], [{"path": 5}], 7])
def test_a_stored_list_of_the_wrong_shape_raises(stored):
    with pytest.raises((TypeError, AttributeError)):
        List(stored)


def test_adding_operations_apply_the_approval_rule(folders, tmp_path):
    directories = List([{"path": folders[0]}])
    a_file = tmp_path / "file.txt"
    a_file.write_text("x")
    for refused in (folders[1], Directory("F", str(a_file)), Directory("M", str(tmp_path / "missing")),
                    Directory("Same", folders[0])):
        assert directories.append(refused) is None
        assert directories.insert(0, refused) is None
        assert directories.extend([refused]) is None
    assert directories == [folders[0]] and directories[0].name == ""

    assert directories.insert(-1, Directory("Two", folders[1])) is None
    assert directories.insert(99, Directory("Three", folders[2])) is None
    assert directories == [folders[1], folders[0], folders[2]]

    assert directories.register("Again", folders[2], enable=False) is None
    assert len(directories) == 3
    # Inherited operations apply no rule.
    directories += [folders[0]]
    assert len(directories) == 4


def test_extend_tests_against_the_list_as_it_was(folders):
    directories = List([])
    directories.extend([Directory("A", folders[0]), Directory("B", folders[0]), "plain", Directory("C", folders[1])])
    assert [d.name for d in directories] == ["A", "B", "C"]


def test_register_sets_the_flag_through_the_setter(folders):
    directories = List([])
    directories.register("A", folders[0])
    directories.register("B", folders[1], enable="no")
    directories.register("C", folders[2], enable=False)
    assert [d.enabled for d in directories] == [True, True, False]


def test_embedding_the_host_module(folders):
    directories = List([{"name": "Mine", "path": folders[0]}])
    for nothing in (None, "module", 3, folders[1]):
        directories.embed(nothing)
    assert directories == [folders[0]] and directories._embedded is None

    directories.embed(module_in(folders[1]))
    assert directories == [folders[0], folders[1]]
    default = directories[1]
    assert (default.name, default.enabled, default.locked) == ("Default", True, True)
    assert directories.data == [{"name": "Mine", "path": folders[0], "enabled": True}]


def test_a_stored_entry_naming_the_host_folder_stays_but_is_not_written(folders):
    directories = List([{"name": "Mine", "path": folders[0], "enabled": False}, {"name": "Two", "path": folders[1]}])
    directories.embed(module_in(folders[0]))
    assert directories == [folders[0], folders[1]]
    assert (directories[0].name, directories[0].enabled) == ("Mine", False)
    assert directories._embedded.name == "Default"
    assert directories.data == [{"name": "Two", "path": folders[1], "enabled": True}]


def namespace_like(name):
    module = types.ModuleType(name)
    module.__file__ = None  # as the import system leaves it on a namespace package
    return module


@pytest.mark.parametrize("module", [types.ModuleType("in_memory"), sys, namespace_like("spread")],
                         ids=["made in memory", "built in", "file None"])
def test_a_module_without_a_file_embeds_nothing_with_a_warning(folders, module, log_records):
    directories = List([{"name": "One", "path": folders[0]}])
    assert directories.embed(module) is None
    assert directories == [folders[0]] and directories._embedded is None
    assert log_records == [("warning", "Check Module Without File Skipped - " + module.__name__)]


def test_adding_lists(folders, tmp_path):
    left = List([{"name": "One", "path": folders[0]}, {"name": "Two", "path": folders[1]}])
    left.embed(module_in(folders[2]))
    right = List([{"name": "Other", "path": folders[1]}, {"name": "Three", "path": folders[2]}])
    assert left + [Directory("x", str(tmp_path))] == left
    combined = left + right
    assert type(combined) is List and combined is not left
    assert combined == [folders[0], folders[1], folders[2]]
    assert [d.name for d in combined] == ["One", "Two", "Default"]
    assert combined._embedded is None
    assert [entry["name"] for entry in combined.data] == ["One", "Two", "Default"]
    assert len(left) == 3 and len(right) == 2

    os.rmdir(folders[1])
    assert left + List([]) == [folders[0], folders[2]]
