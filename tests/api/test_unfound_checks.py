"""Checks whose folder is missing at start-up: their records stay in the
settings, unbound, and apply again once the folder is back."""

import textwrap
import uuid

import core

SHARED = """
import core

class Mid(core.Check.Base):
    category = "object"

class Shared(Mid):
    class_id = "share.check"
    short_name = "Shared"

    @staticmethod
    def parameters():
        return core.Parameters.Block(core.Parameters.IntRange("limit", minimum=1, maximum=100, value=100))

    def check(self, path, parameters):
        pass
"""


def test_records_of_checks_not_found_at_start_up_are_kept(make_api, env, scene, tmp_path):
    share = tmp_path / "share"
    stored = [{"as_info": False, "state": {"limit": {"value": 7}}}]
    env.write_settings(check={
        "directories": [{"name": "Share", "path": str(share), "enabled": True}],
        "list": {
            "share.check": {"enabled": True, "opened": True, "parameters": stored},
            "sample.named": {"enabled": True, "opened": False, "parameters": []},
        },
    })
    api = make_api()
    workspace = api.validator.checklist.workspace
    assert "share.check" not in [control.check.class_id for control in workspace]
    # Validation runs what was found.
    scene.selection = ["|car|body"]
    api.validator.start()
    assert [[result.name for result in task.results] for task in api.validator.queue] == [["Object Names"]]
    workspace.save()
    api.settings.write()
    written = env.read_settings()["check"]
    assert written["list"]["share.check"] == {"enabled": True, "opened": True, "parameters": stored}
    assert written["directories"] == [{"name": "Share", "path": str(share), "enabled": True}]

    # The folder is back at the next start: the check applies with its parameters.
    share.mkdir()
    (share / f"shared_{uuid.uuid4().hex[:8]}.py").write_text(textwrap.dedent(SHARED), encoding="utf-8")
    api = make_api()
    (control,) = [c for c in api.validator.checklist.workspace if c.check.class_id == "share.check"]
    assert (control.enabled, control.opened) == (True, True)
    assert [task.limit.value for task in control.parameters] == [7]
