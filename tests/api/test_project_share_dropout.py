"""The projects share drops out after the Api has read its folder, and a
projects answer is handled while it is away: none of the merge's writes or
deletions reach the folder. That answer is not merged: it does not become
the reference, fires no `projects_synchronized`, and the table keeps what the
folder holds. Once the share answers again, the next answer (the same or a
changed one) writes the server's new projects and newer copies. A write
refused while the folder answers is handled as it always was."""

import json
import os

import pytest

import core
from api_helpers import Answer, Events, put_project, stored_project


def drop_out(folder):
    os.rename(folder, folder + ".away")


def come_back(folder):
    os.rename(folder + ".away", folder)


def on_disk(folder):
    """Each project file of the folder with the description it holds."""
    found = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json") and os.path.isfile(os.path.join(folder, name)):
            with open(os.path.join(folder, name), encoding="utf-8") as stream:
                found[name] = json.load(stream)["description"]
    return found


def held(api):
    """Each project of the collection's table, by file name, with its description."""
    table = api.project.collection._table
    return {os.path.basename(path): table[path].description for path in sorted(table)}


def markers(folder):
    return [name for name in os.listdir(folder) if ".lock" in name or ".id." in name]


def drop_out_before_the_answer(folder, monkeypatch):
    drop_out(folder)


def drop_out_as_the_merge_writes(folder, monkeypatch):
    write = core._File.Json.write

    def dropping(path, data):
        if os.path.isdir(folder):
            drop_out(folder)
        return write(path, data)

    monkeypatch.setattr(core._File.Json, "write", staticmethod(dropping))


SERVER = [stored_project("P", "p.json", edit_timestamp=60.0, description="server"),
          stored_project("Q", "q.json", edit_timestamp=10.0, description="new on the server")]
CHANGED = [stored_project("P", "p.json", edit_timestamp=70.0, description="server again"),
           stored_project("Q", "q.json", edit_timestamp=10.0, description="new on the server"),
           stored_project("S", "s.json", edit_timestamp=10.0, description="newer on the server")]


@pytest.mark.parametrize("drop", [drop_out_before_the_answer, drop_out_as_the_merge_writes])
@pytest.mark.parametrize("next_answer", [SERVER, CHANGED], ids=["the same answer", "a changed answer"])
@pytest.mark.parametrize("request_between", [False, True])
def test_an_answer_handled_while_the_share_is_away_is_merged_once_it_answers(
        make_api, env, monkeypatch, log_records, drop, next_answer, request_between):
    folder = env.get_projects_directory()
    put_project(env, "P", "p.json", edit_timestamp=50.0, description="local")
    put_project(env, "R", "r.json", edit_timestamp=50.0, description="dropped by the server")
    env.write_settings(workspace={"project": "p.json"})
    api = make_api()
    events = Events(api)
    api.http.projects_request()
    drop(folder, monkeypatch)
    api.http.projects_response(Answer(SERVER))
    monkeypatch.undo()
    assert events.names() == ["projects_response_closed"]
    # What could not be written is not held as if it were on disk, and what
    # could not be erased is still held.
    assert held(api) == {"p.json": "local", "r.json": "dropped by the server"}
    assert ("warning", f"Projects Answer Not Merged - {folder} (the projects folder did not answer)") in log_records
    come_back(folder)
    assert on_disk(folder) == {"p.json": "local", "r.json": "dropped by the server"}

    events.fired.clear()
    if request_between:
        api.http.projects_request()
    api.http.projects_response(Answer(next_answer))
    expected = {element["filename"]: element["description"] for element in next_answer}
    assert on_disk(folder) == expected
    assert held(api) == expected
    assert markers(folder) == []
    assert events.names() == ["projects_saved"] * len(next_answer) + ["projects_synchronized",
                                                                       "projects_response_closed"]
    assert api.project.get_current().description == expected["p.json"]
    events.fired.clear()
    api.http.projects_response(Answer(next_answer))  # merged: the same answer again is unchanged
    assert events.names() == ["projects_response_closed"]


def refused_by_a_folder_at_the_path(folder, monkeypatch):
    os.mkdir(os.path.join(folder, "q.json"))


def refused_by_the_file_system(folder, monkeypatch):
    write = core._File.Json.write

    def refusing(path, data):
        if os.path.basename(path) == "q.json":
            raise PermissionError(13, "Permission denied", path)
        return write(path, data)

    monkeypatch.setattr(core._File.Json, "write", staticmethod(refusing))


def refused_by_a_turn_that_never_comes(folder, monkeypatch):
    class Queue(core._File.Json.AccessQueue):
        def __enter__(self):
            if self._path.endswith("q.json"):
                raise core.Error.AccessQueueTimeout()
            return super().__enter__()

    monkeypatch.setattr(core._File.Json, "AccessQueue", Queue)


@pytest.mark.parametrize("refuse", [refused_by_a_folder_at_the_path, refused_by_the_file_system,
                                    refused_by_a_turn_that_never_comes])
def test_a_write_refused_while_the_folder_answers_leaves_the_answer_merged(make_api, env, monkeypatch,
                                                                           log_records, refuse):
    folder = env.get_projects_directory()
    put_project(env, "P", "p.json", edit_timestamp=50.0, description="local")
    api = make_api()
    events = Events(api)
    api.http.projects_request()
    refuse(folder, monkeypatch)
    api.http.projects_response(Answer(SERVER))
    assert events.names() == ["projects_saved", "projects_synchronized", "projects_response_closed"]
    assert on_disk(folder) == {"p.json": "server"}
    # The refused copy is held, and the answer is the reference.
    assert held(api) == {"p.json": "server", "q.json": "new on the server"}
    failures = [text for level, text in log_records if level == "exception"]
    assert len(failures) == 1 and "q.json" in failures[0]
    assert not [text for level, text in log_records if text.startswith("Projects Answer Not Merged")]
    monkeypatch.undo()
    events.fired.clear()
    api.http.projects_response(Answer(SERVER))
    assert events.names() == ["projects_response_closed"]
