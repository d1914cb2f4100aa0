"""A settings file nested too deep for any reader counts as damaged: the
session starts from defaults and its first write puts the file aside."""

import json
import os

import core

DEEP = b"[" * 100000 + b"]" * 100000


def test_a_settings_file_nested_too_deep_at_start_is_put_aside_by_the_write(host, settings_file, log_records):
    with open(settings_file, "wb") as f:
        f.write(b'{"version": 4, "workspace": ' + DEEP + b"}")
    settings = core._Settings(host)
    assert settings.workspace.project == ""
    settings.workspace.project = "mine"
    settings.write()
    with open(settings_file, encoding="utf-8") as f:
        assert json.load(f)["workspace"]["project"] == "mine"
    assert len(os.listdir(os.path.join(host.folder, ".corrupted"))) == 1
    assert ("error", f"Read Corrupted Settings: {settings_file}") in log_records
