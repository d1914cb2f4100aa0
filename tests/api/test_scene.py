"""The scene component: the buffer loaded at start-up and whenever the host
opens a scene, and the folder dialog in user-relative form."""

import pytest

from api_helpers import Events, bucket, joint
from scene_fixture import MemoryScene


def test_every_opened_scene_loads_the_buffer_again(make_api, operator, scene):
    scene.filedata = [bucket("car", joint("|car"))]
    api = make_api()
    assert [b.name for b in api.scene.buffer.get()] == ["car"]
    events = Events(api)
    other = MemoryScene.from_paths({"|boat": "group"})
    other.filedata = [bucket("boat", joint("|boat")), bucket("raft", joint("|raft"))]
    operator.open(other)
    assert [b.name for b in api.scene.buffer.get()] == ["boat", "raft"]
    operator.open(scene)
    assert [b.name for b in api.scene.buffer.get()] == ["car"]
    assert events.fired == [("buffer_loaded",), ("buffer_loaded",)]


def test_a_failing_reload_reaches_the_host_without_the_notice(make_api, operator, scene):
    api = make_api()
    events = Events(api)
    broken = MemoryScene()
    broken.filedata = 5  # not a sequence of hierarchies
    with pytest.raises(TypeError):
        operator.open(broken)
    assert events.fired == []


def test_members(make_api):
    api = make_api()
    assert api.scene._op is api._op
    assert type(api.scene.scanner).__qualname__ == "Scene._Scanner"
    assert api.scene.scanner is api.scene.scanner


@pytest.mark.parametrize(
    "start, answer, expected",
    [
        ("~", None, None),
        ("~", "", None),
        ("~", "{home}/exports", "~/exports"),
        ("~/work", "{home}/sub/../exports", "~/exports"),
        ("/elsewhere/./x", "/elsewhere/x", "/elsewhere/x"),
    ],
)
def test_directory_dialog(make_api, operator, env, start, answer, expected):
    api = make_api()
    operator.directory_answer = answer.format(home=env.home) if answer else answer
    assert api.scene.directory_dialog(start) == expected
    assert operator.dialogs == [("directory", env.decode_user(start), "Set Directory")]


def test_directory_dialog_starts_at_home(make_api, operator, env):
    make_api().scene.directory_dialog()
    assert operator.dialogs == [("directory", env.home, "Set Directory")]
