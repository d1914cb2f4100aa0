"""_Settings.Check.Presets.Editor: the preset operations of a checklist."""

import time

import pytest

import core

Config = core._Settings.Check.Config
Presets = core._Settings.Check.Presets
CheckList = core.Check._List


class Mid(core.Check.Base):
    pass


def check_class(class_id):
    return type(class_id.upper(), (Mid,), {"class_id": class_id, "short_name": class_id})


CLASSES = [check_class(c) for c in "abc"]


def enabled(*ids):
    return Config({class_id: {"enabled": True} for class_id in ids})


@pytest.fixture
def presets():
    return Presets([{"name": "stored", "list": {"a": {"enabled": True}}}])


def test_an_editor_without_configuration_adds_nothing_and_sees_the_collection(presets):
    checklist = CheckList(CLASSES, presets)
    editor = checklist.preset
    assert isinstance(editor, Presets.Editor) and not editor._config_loaded()
    editor.create("new")
    editor.upload(next(iter(presets)))
    editor.apply(next(iter(presets)))
    assert editor.names == ["stored"] and len(presets) == 1 and checklist.config is None


def test_created_presets_hold_the_enabled_checks_and_are_seen_by_every_checklist(presets):
    workspace = CheckList(CLASSES, presets, enabled("a", "b"))
    other = CheckList(CLASSES, presets)
    assert len(workspace.config) == 3
    workspace.preset.create("mine")
    workspace.preset.create("")
    assert other.preset.names == ["mine", "stored"]
    mine = next(s for s in presets if s.name == "mine")
    assert len(mine) == 2 and mine.applied is False
    assert mine.config == workspace.config and mine.config is not workspace.config


def test_apply_then_sync_marks_every_equal_preset(presets):
    presets.add("twin", enabled("a"))
    presets.add("other", enabled("b"))
    config = enabled("c")
    checklist = CheckList(CLASSES, presets, config)
    stored = next(s for s in presets if s.name == "stored")
    checklist.preset.apply(stored)
    assert checklist.config is config and config == stored.config
    assert [c.enabled for c in checklist] == [True, False, False]
    assert len(config) == 3  # the checklist completed its records again
    checklist.preset.sync_applied()
    assert {s.name: s.applied for s in presets} == {"stored": True, "twin": True, "other": False}
    list(checklist)[2].enabled = True
    checklist.save()
    checklist.preset.sync_applied()
    assert not any(s.applied for s in presets)
    assert stored.config.data == {"a": {"enabled": True, "opened": False, "parameters": []}}


def test_sync_without_configuration_clears_every_flag(presets):
    for preset in presets:
        preset.applied = True
    CheckList(CLASSES, presets).preset.sync_applied()
    assert [s.applied for s in presets] == [False]


def test_upload_replaces_a_configuration_in_place(presets):
    presets.add("zeta", enabled("b"))
    checklist = CheckList(CLASSES, presets, enabled("b", "c"))
    stored = next(iter(presets))
    stored.applied = True
    before = time.time()
    assert checklist.preset.upload(stored) is None
    assert presets.names == ["stored", "zeta"] and stored.applied is True
    assert stored.config == checklist.config and stored.config is not checklist.config
    assert stored.data["changed"] >= before


def test_erase_removes_that_preset_only(presets):
    checklist = CheckList(CLASSES, presets)
    presets.add("stored", enabled("b"))
    first, second = presets
    assert checklist.preset.erase(second) is None
    assert list(presets) == [first]
    checklist.preset.erase(second)
    assert list(presets) == [first]


@pytest.mark.parametrize("given", [None, [], Presets.Set])
def test_a_checklist_given_no_collection_makes_its_own(given):
    checklist = CheckList(CLASSES, given, enabled("a"))
    checklist.preset.create("kept here")
    assert checklist.preset.names == ["kept here"]
    assert isinstance(checklist.preset._presets, Presets)
