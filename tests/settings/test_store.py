"""_Settings: reading, composing and writing the settings file."""

import json
import os

import pytest

import core

DEFAULTS = {
    "version": 4,
    "check": {"directories": [], "mode": 0, "list": {}, "presets": []},
    "export": {"mode": 0, "directory": "~"},
    "workspace": {"project": "", "check_updates": False},
    "server": {"enabled": False, "host": "localhost", "port": 8080, "erase_sent": False},
}


def store(path, content):
    with open(path, "w", encoding="utf-8") as f:
        f.write(content if isinstance(content, str) else json.dumps(content))


def raw(path):
    with open(path, "rb") as f:
        return f.read()


def levels(records, level):
    return [text for lvl, text in records if lvl == level]


def test_no_file_gives_defaults_and_the_first_write_creates_it(host, settings_file, log_records):
    settings = core._Settings(host)
    assert levels(log_records, "warning") == [f"Incompatible Settings Version - {settings_file}"]
    assert settings.data == DEFAULTS
    assert os.environ["TARVO-SERVER"] == "localhost:8080"
    assert not os.path.exists(settings_file)
    settings.write()
    with open(settings_file, encoding="utf-8") as f:
        assert json.load(f) == DEFAULTS


def test_the_written_file_round_trips_byte_exact_in_its_key_order(host, settings_file, tmp_path):
    folder = tmp_path / "checks"
    folder.mkdir()
    content = {
        "server": {"erase_sent": True, "port": 9000, "host": "srv", "enabled": True},
        "workspace": {"check_updates": True, "project": "Проект_0123abcd.json"},
        "export": {"directory": "~/out", "mode": 2},
        "check": {
            "presets": [{"list": {"b": {"parameters": [], "opened": True, "enabled": True}}, "name": "One", "changed": 1.5, "stamp": "0123456789ab4def"}],
            "list": {"b": {"parameters": [{"as_info": False, "state": {"x": 1}}], "opened": False, "enabled": True}},
            "mode": 1,
            "directories": [{"enabled": False, "path": str(folder), "name": "Mine"}],
        },
        "version": 4,
    }
    store(settings_file, content)
    core._Settings(host).write()
    first = raw(settings_file)
    text = first.decode("utf-8")
    assert "Проект" in text and text.startswith('{\n  "version": 4,\n  "check": {\n    "directories": [')
    order = [text.index(f'"{key}"') for key in ("version", "check", "export", "workspace", "server")]
    assert order == sorted(order)
    for section, keys in DEFAULTS.items():
        if isinstance(keys, dict):
            written = list(json.loads(text)[section])
            assert written == list(keys), section
    assert list(json.loads(text)["check"]["directories"][0]) == ["name", "path", "enabled"]
    assert list(json.loads(text)["check"]["presets"][0]) == ["stamp", "changed", "name", "list"]
    assert list(json.loads(text)["check"]["list"]["b"]) == ["enabled", "opened", "parameters"]
    core._Settings(host).write()
    assert raw(settings_file) == first


def test_a_missing_folder_is_logged_and_nothing_is_written(tmp_path, host_at, log_records):
    host = host_at(tmp_path / "missing")
    settings = core._Settings(host)
    assert settings.data == DEFAULTS
    assert len(log_records) == 1 and log_records[0][0] == "exception"
    assert log_records[0][1].startswith("FileNotFoundError: ")
    settings.write()
    assert log_records[1][1].startswith("FileNotFoundError: ")
    assert not os.path.exists(tmp_path / "missing")


@pytest.mark.parametrize("exists", [True, False], ids=["file", "no file"])
def test_a_file_that_could_not_be_read_is_never_replaced_by_defaults(host, settings_file, monkeypatch, log_records,
                                                                     exists):
    tries = []

    class SlowTurn(core._File.Json.AccessQueue):
        def __enter__(self):
            tries.append(self)
            raise core.Error.AccessQueueTimeout()

    if exists:
        store(settings_file, {"version": 4, "workspace": {"project": "mine"}})
    before = raw(settings_file) if exists else None
    monkeypatch.setattr(core._File.Json, "AccessQueue", SlowTurn)
    settings = core._Settings(host)
    monkeypatch.setattr(core._File.Json, "AccessQueue", SlowTurn.__base__)
    # The turn is waited for once more before the store gives up on the file.
    assert len(tries) == 2
    assert settings.workspace.project == ""
    assert levels(log_records, "exception") == ["AccessQueueTimeout: Await Time for File Access is Out"]
    settings.workspace.project = "other"
    settings.write()
    settings.write()
    if exists:
        assert raw(settings_file) == before
        assert levels(log_records, "warning") == [f"Unread Settings File Kept - {settings_file}"] * 2
    else:
        assert json.loads(raw(settings_file))["workspace"]["project"] == "other"
        assert levels(log_records, "warning") == []


@pytest.mark.parametrize(
    "content, accepted",
    [
        ({"version": 4.0, "workspace": {"project": "p"}}, True),
        ({"version": 4, "workspace": {"project": "p"}}, True),
        ({"version": 3, "workspace": {"project": "p"}}, False),
        ({"version": 5, "workspace": {"project": "p"}}, False),
        ({"version": "4", "workspace": {"project": "p"}}, False),
        ({"workspace": {"project": "p"}}, False),
    ],
)
def test_the_version_rule(host, settings_file, log_records, content, accepted):
    store(settings_file, content)
    before = raw(settings_file)
    settings = core._Settings(host)
    assert settings.workspace.project == ("p" if accepted else "")
    expected = [] if accepted else [f"Incompatible Settings Version - {settings_file}"]
    assert levels(log_records, "warning") == expected
    assert raw(settings_file) == before
    settings.write()
    # A newer tool's file is kept; any other is replaced.
    if content.get("version") == 5:
        assert raw(settings_file) == before
    else:
        assert json.loads(raw(settings_file))["version"] == 4


@pytest.mark.parametrize("root", [[1, 2], "text", 4, True, None])
def test_a_root_that_is_not_an_object_is_incompatible(host, settings_file, log_records, root):
    store(settings_file, json.dumps(root))
    before = raw(settings_file)
    settings = core._Settings(host)
    assert settings.data == DEFAULTS
    assert levels(log_records, "warning") == ["Incompatible Settings File"]
    assert raw(settings_file) == before
    # The next write replaces it, as it does a file of another version.
    settings.write()
    assert json.loads(raw(settings_file)) == DEFAULTS


@pytest.mark.parametrize("damage", [b'{"version": 4,', b"\xff\xfe{}"])
def test_a_damaged_file_is_moved_aside(host, settings_file, log_records, damage):
    with open(settings_file, "wb") as f:
        f.write(damage)
    settings = core._Settings(host)
    assert settings.data == DEFAULTS
    assert levels(log_records, "error") == [f"Read Corrupted Settings: {settings_file}"]
    assert not os.path.exists(settings_file)
    moved = os.listdir(os.path.join(host.folder, ".corrupted"))
    assert len(moved) == 1 and moved[0].startswith("settings-") and moved[0].endswith(".json")
    with open(os.path.join(host.folder, ".corrupted", moved[0]), "rb") as f:
        assert f.read() == damage


def test_the_damaged_file_is_moved_while_the_turn_is_held(host, settings_file, monkeypatch, logged):
    """Another process that waits for the file cannot replace it between the
    failed reading and the move: the move happens inside this turn."""
    store(settings_file, "{damaged")
    seen = []
    original = core._File.move_corrupted

    def move(path):
        seen.append(sorted(os.listdir(host.folder)))
        original(path)

    monkeypatch.setattr(core._File, "move_corrupted", staticmethod(move))
    core._Settings(host)
    assert len(seen) == 1
    assert "settings.json.lock" in seen[0]
    assert any(name.startswith("settings.json.id.") for name in seen[0])
    # The turn is given back afterwards.
    assert [n for n in os.listdir(host.folder) if n.startswith("settings.json.")] == []


def test_a_file_with_only_the_version_is_complete_after_reading(host, settings_file):
    store(settings_file, {"version": 4})
    assert core._Settings(host).data == DEFAULTS


def test_the_server_address_is_exported(host, settings_file):
    store(settings_file, {"version": 4, "server": {"port": 9000}})
    settings = core._Settings(host)
    assert (settings.server.enabled, settings.server.host) == (False, "localhost")
    assert os.environ["TARVO-SERVER"] == "localhost:9000"
    settings.server.port = 9001
    assert os.environ["TARVO-SERVER"] == "localhost:9001"
    settings.server.port = "9002"
    assert os.environ["TARVO-SERVER"] == "localhost:9002" and settings.server.port == "9002"
    settings.server.host = "example.net"
    assert os.environ["TARVO-SERVER"] == "example.net:9002"
    os.environ["TARVO-SERVER"] = "untouched"
    settings.server.enabled = True
    settings.server.erase_sent = True
    assert os.environ["TARVO-SERVER"] == "untouched"


def test_values_are_kept_as_read_and_unknown_keys_are_dropped(host, settings_file):
    store(settings_file, {"version": 4, "extra": 1, "export": {"mode": 7, "other": True}, "check": {"mode": "odd"}})
    settings = core._Settings(host)
    assert settings.export.mode == 7 and settings.check.mode == "odd"
    settings.write()
    written = json.loads(raw(settings_file))
    assert "extra" not in written and written["export"] == {"mode": 7, "directory": "~"}
    assert written["check"]["mode"] == "odd"


@pytest.mark.parametrize(
    "spoil",
    [
        lambda s: setattr(s.workspace, "project", object()),
        lambda s: setattr(s.server, "_port", {1, 2}),
        lambda s: setattr(s.check, "config", None),
        lambda s: s.check.config.get("x", force=True).__setattr__("enabled", True)
        or setattr(s.check.config.get("x"), "parameters", [lambda: 0]),
    ],
)
def test_a_failed_write_leaves_the_old_file_as_it_was(host, settings_file, log_records, spoil):
    store(settings_file, {"version": 4, "workspace": {"project": "kept"}})
    before = raw(settings_file)
    settings = core._Settings(host)
    spoil(settings)
    settings.write()
    assert raw(settings_file) == before
    assert len(levels(log_records, "exception")) == 1
    assert sorted(os.listdir(host.folder)) == ["settings.json"]


@pytest.mark.parametrize(
    "content, section, read",
    [
        ({"check": []}, "check", lambda s: s.workspace.project == "kept"),
        ({"check": {"list": None, "mode": 1}}, "check.list", lambda s: s.check.mode == 1),
        ({"check": {"directories": [1], "list": {"a": {"enabled": True}}}}, "check.directories",
         lambda s: list(s.check.config.data) == ["a"]),
        ({"check": {"directories": [{"path": 5}], "mode": 1}}, "check.directories", lambda s: s.check.mode == 1),
        ({"check": {"presets": [{"list": 3}], "mode": 1}}, None, lambda s: s.check.mode == 1),
        ({"export": None}, "export", lambda s: s.workspace.project == "kept"),
        ({"server": ["x"]}, "server", lambda s: os.environ["TARVO-SERVER"] == "localhost:8080"),
        ({"server": {"host": "bad\x00host"}}, "server", lambda s: s.server.host == "localhost"),
        ({"workspace": "x", "export": {"mode": 2}}, "workspace", lambda s: s.export.mode == 2),
    ],
)
def test_a_section_of_the_wrong_shape_falls_back_alone(host, settings_file, log_records, content, section, read):
    base = {"version": 4, "workspace": {"project": "kept"}}
    store(settings_file, {**base, **content})
    settings = core._Settings(host)
    assert read(settings)
    warnings = levels(log_records, "warning")
    if section:
        assert warnings == [f"Incompatible Settings Section - {section}"]
    else:
        assert warnings == ["Incompatible Check Preset Skipped - 0"]
    settings.write()
    assert json.loads(raw(settings_file))["version"] == 4


def _two_folders(tmp_path):
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
    return str(tmp_path / "a"), str(tmp_path / "b")


@pytest.mark.parametrize(
    "section, key, stored, written, warning",
    [
        ("check", "directories",
         lambda a, b: [{"name": "A", "path": a}, {"name": "x", "path": None}, 1, {"name": "B", "path": b, "enabled": False}],
         lambda a, b: [{"name": "A", "path": a, "enabled": True}, {"name": "B", "path": b, "enabled": False}],
         lambda file: "Incompatible Settings Section - check.directories"),
        ("check", "list",
         lambda a, b: {"one": {"enabled": True}, "bad": 3, "two": {"enabled": True, "opened": True}},
         lambda a, b: {"one": {"enabled": True, "opened": False, "parameters": []},
                       "two": {"enabled": True, "opened": True, "parameters": []}},
         lambda file: f"Incompatible Check Parameters Reset - bad ({file})"),
        ("server", None,
         lambda a, b: {"host": "bad\x00host", "port": 9000, "erase_sent": True},
         lambda a, b: {"enabled": False, "host": "localhost", "port": 9000, "erase_sent": True},
         lambda file: "Incompatible Settings Section - server"),
    ],
    ids=["directories", "check records", "server"],
)
def test_a_damaged_entry_does_not_take_the_others_with_it(
    host, settings_file, tmp_path, log_records, section, key, stored, written, warning
):
    a, b = _two_folders(tmp_path)
    content = {"version": 4, "workspace": {"project": "kept"}, "check": {"mode": 1}}
    if key:
        content[section][key] = stored(a, b)
    else:
        content[section] = stored(a, b)
    store(settings_file, content)
    settings = core._Settings(host)
    assert levels(log_records, "warning") == [warning(settings_file)]
    settings.write()
    file = json.loads(raw(settings_file))
    assert (file[section][key] if key else file[section]) == written(a, b)
    assert file["workspace"]["project"] == "kept" and file["check"]["mode"] == 1
    if section == "server":
        assert os.environ["TARVO-SERVER"] == "localhost:9000"


@pytest.mark.parametrize("make", [core._Settings, core._Statistics], ids=["settings", "statistics"])
@pytest.mark.parametrize("damaged", [False, True], ids=["sound", "damaged"])
def test_reading_goes_through_the_queue_class_in_place(host, monkeypatch, log_records, make, damaged):
    entered = []

    class Queue(core._File.Json.AccessQueue):
        def __enter__(self):
            entered.append(self)
            return super().__enter__()

    monkeypatch.setattr(core._File.Json, "AccessQueue", Queue)
    path = host.get_settings_file() if make is core._Settings else host.get_statistics_file()
    store(path, "{ damaged" if damaged else {"version": 4 if make is core._Settings else 1})
    make(host)
    assert len(entered) == 1
    assert os.path.exists(path) != damaged


def test_environment_failures_reach_the_caller(tmp_path, host_at):
    class Broken(host_at):
        @property
        def scope(self):
            raise LookupError("no scope")

    with pytest.raises(LookupError):
        core._Settings(Broken(tmp_path))
    with pytest.raises(NotImplementedError):
        core._Settings(core.Environment.__new__(core.Environment))


def test_members_are_plain_and_the_version_is_a_class_value(host):
    settings = core._Settings(host)
    assert core._Settings.version == 4 and settings.version == 4
    assert isinstance(settings.check, core._Settings.Check.State)
    assert isinstance(settings.check.directories, core._Settings.Check.Directory.List)
    assert isinstance(settings.check.config, core._Settings.Check.Config)
    assert isinstance(settings.check.presets, core._Settings.Check.Presets)
    assert isinstance(settings.urls, core._Settings.URLs)
    assert settings.urls.latest.endswith("/maya/2024.1/latest/")
    replacement = core._Settings.Workspace({"project": "other"})
    settings.workspace = replacement
    assert settings.data["workspace"] == {"project": "other", "check_updates": False}
    for cls in (core._Settings.Workspace, core._Settings.Export, core._Settings.Server,
                core._Settings.Check.State, core._Settings.Check.Directory.List):
        with pytest.raises(TypeError):
            cls()
