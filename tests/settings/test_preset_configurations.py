"""Check presets hold check configurations only: a stored form handed in
place of one is refused at once, and the settings file stays writable."""

import json

import pytest

import core

Presets = core._Settings.Check.Presets
Set = core._Settings.Check.Presets.Set
Config = core._Settings.Check.Config

NOT_CONFIGS = [{"a": {"enabled": True}}, [], None, "a"]


@pytest.mark.parametrize("given", NOT_CONFIGS)
@pytest.mark.parametrize("make", [
    lambda presets, given: presets.add("named", given),
    lambda presets, given: Set(presets, "named", given),
], ids=["add", "Set"])
def test_only_a_configuration_makes_a_preset(make, given):
    presets = Presets()
    with pytest.raises(TypeError, match="must be a check configuration, not"):
        make(presets, given)
    assert len(presets) == 0


def test_a_refused_preset_leaves_the_settings_file_writable(host, settings_file):
    settings = core._Settings(host)
    with pytest.raises(TypeError):
        settings.check.presets.add("stored form", settings.check.config.data)
    settings.check.presets.add("kept", Config({"a": {"enabled": True}}))
    settings.write()
    with open(settings_file, encoding="utf-8") as stream:
        written = json.load(stream)
    assert [preset["name"] for preset in written["check"]["presets"]] == ["kept"]


def test_an_empty_name_still_adds_nothing_without_a_test_of_the_configuration():
    presets = Presets()
    presets.add("", {"a": {}})
    assert len(presets) == 0
