"""A stored check directory whose folder is missing at start-up (an unmounted
share) stays in the list and in the settings file; it loads nothing until its
folder is back."""

import json
import textwrap
import uuid
import zipfile

import core

List = core._Settings.Check.Directory.List


def test_a_missing_stored_folder_is_kept_and_written_back(host, settings_file, tmp_path):
    share = tmp_path / "share"
    stored = [
        {"name": "Share", "path": str(share), "enabled": False},
        {"name": "Share again", "path": str(share) + "/"},
    ]
    with open(settings_file, "w", encoding="utf-8") as stream:
        json.dump({"version": 4, "check": {"directories": stored}}, stream)
    settings = core._Settings(host)
    assert [(d.name, d.enabled) for d in settings.check.directories] == [("Share", False)]
    settings.write()
    with open(settings_file, encoding="utf-8") as stream:
        written = json.load(stream)
    assert written["check"]["directories"] == [{"name": "Share", "path": str(share), "enabled": False}]


def test_a_kept_folder_loads_its_checks_once_it_is_back(tmp_path):
    share = tmp_path / "share"
    directories = List([{"name": "Share", "path": str(share)}])
    registry = core.Check._Classes(directories)
    assert list(registry) == []
    share.mkdir()
    name = f"returned_{uuid.uuid4().hex[:8]}"
    (share / f"{name}.py").write_text(textwrap.dedent("""
        import core

        class Mid(core.Check.Base):
            pass

        class Returned(Mid):
            class_id = "returned"
    """), encoding="utf-8")
    registry.reload()
    assert [cls.class_id for cls in registry] == ["returned"]


def test_a_stored_path_that_names_a_file_is_still_refused(tmp_path):
    # A zip archive of check modules is a file, not a check folder: reading
    # the stored list drops it, and the registry imports nothing from it.
    name = f"zipped_{uuid.uuid4().hex[:8]}"
    archive = tmp_path / "checks.zip"
    with zipfile.ZipFile(archive, "w") as stream:
        stream.writestr(f"{name}.py", "import core\n\nclass Mid(core.Check.Base):\n    pass\n\n"
                                      "class Zipped(Mid):\n    class_id = 'zipped'\n")
    directories = List([{"name": "Archive", "path": str(archive)}])
    assert list(directories) == [] and directories.data == []
    assert list(core.Check._Classes(directories)) == []
