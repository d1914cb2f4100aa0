"""Texts holding lone surrogates (a Windows file name can hold one, a name
decoded with surrogateescape holds them) are written as \\uXXXX escapes and
read back as the same text; the rest of the file is json.dumps(indent=2,
ensure_ascii=False) as ever."""

import json
import re

import pytest

import core

FOLDER = "C:\\exports\\scene_\udc80\ud800.fbx"


def expected(data):
    text = json.dumps(data, indent=2, ensure_ascii=False)
    return re.sub("[\ud800-\udfff]", lambda m: "\\u%04x" % ord(m.group()), text)


def dumps_of_the_host(data, **options):
    return json.JSONEncoder(**options).encode(data)


@pytest.mark.parametrize(
    "data",
    [
        {"export_folder": FOLDER, "ascii": "plain", "wide": "Ж\U0001f600"},
        {FOLDER: ["\udfff", "a\ud83d", "\udbff\n\"é"], "latin": "ÿ"},
        # Written by the json module: a tuple, a key that is no text.
        {"folders": (FOLDER, "\udc80"), 1: "\ud800"},
    ],
    ids=["values", "keys and lists", "json module"],
)
@pytest.mark.parametrize("dumps", [None, dumps_of_the_host], ids=["own dumps", "host's dumps"])
def test_lone_surrogates_are_escaped_and_read_back(tmp_path, monkeypatch, data, dumps):
    if dumps:
        monkeypatch.setattr(core.json, "dumps", dumps)
    path = str(tmp_path / "settings.json")
    core._File.Json.write(path, data)
    with open(path, "rb") as f:
        assert f.read() == expected(data).encode("utf-8")
    back = core._File.Json.read(path)
    assert back == json.loads(json.dumps(data))


def test_a_settings_store_keeps_writing_with_a_surrogate_in_memory(tmp_path):
    path = str(tmp_path / "settings.json")
    with core._File.Json.AccessQueue(path, write=True) as data:
        data["export_folder"] = FOLDER
    with core._File.Json.AccessQueue(path, write=True) as data:
        assert data["export_folder"] == FOLDER
        data["count"] = 2
    assert core._File.Json.read(path) == {"export_folder": FOLDER, "count": 2}


# ---------------------------------------------------------------------------
# Request bodies for the shared server: one line of json.dumps(ensure_ascii=
# False), the surrogates escaped as in the files.

def one_line(body):
    text = json.dumps(body, ensure_ascii=False)
    return re.sub("[\ud800-\udfff]", lambda m: "\\u%04x" % ord(m.group()), text)


def project_request(payload):
    return core._Project.Collection.HttpRequest("standalone", payload), {"target": "standalone", "projects": payload}


def statistics_request(payload):
    return core._Statistics.HttpRequest("Jürgen", payload), {"username": "Jürgen", "contents": payload}


PAYLOADS = {
    "ascii": lambda: [{"name": "plain", "filename": "plain_1a2b3c4d.json", "edit_timestamp": 1.5}],
    "non-ascii": lambda: [{"name": "Проект Ж\U0001f600 é", "description": "ÿ\t\"\\", "deleted": False}],
    "surrogate name": lambda: [{"name": "scene_\udc80", "filename": "scene_\udc80.json", "wide": "Ж"}],
    "surrogates everywhere": lambda: [{"\ud800key": ["\udfff", "a\ud83d", "\udbff\n\"é"], "pair": "\ud83d\ude00"}],
}


@pytest.mark.parametrize("payload", PAYLOADS.values(), ids=PAYLOADS.keys())
@pytest.mark.parametrize("make", [project_request, statistics_request], ids=["projects", "statistics"])
@pytest.mark.parametrize("dumps", [None, dumps_of_the_host], ids=["own dumps", "host's dumps"])
def test_request_bodies_escape_lone_surrogates_and_keep_every_other_byte(monkeypatch, make, payload, dumps):
    request, body = make(payload())
    if dumps:
        monkeypatch.setattr(core.json, "dumps", dumps)
    text = one_line(body)
    assert str(request) == text and type(str(request)) is core._Str
    assert bytes(request) == text.encode("utf-8")
    if not re.search("[\ud800-\udfff]", json.dumps(body, ensure_ascii=False)):
        assert bytes(request) == json.dumps(body, ensure_ascii=False).encode("utf-8")
    assert json.loads(bytes(request)) == json.loads(json.dumps(body))

