"""An Api whose projects folder is missing when it starts."""

import json
import os
import shutil

import pytest

from api_helpers import Answer, Events, put_project, stored_project


def test_the_api_starts_without_its_projects_folder_and_reads_it_later(make_api, env, log_records):
    folder = env.get_projects_directory()
    shutil.rmtree(folder)
    api = make_api()
    assert api.project.get_headers() == []
    current = api.project.get_current()
    assert (current.filename, current.name, current.target) == ("", "", env.target)
    warnings = [text for level, text in log_records if level == "warning" and text.startswith("Projects Folder")]
    assert len(warnings) == 1 and warnings[0].startswith(f"Projects Folder Not Read - {folder} (")
    os.mkdir(folder)
    with open(os.path.join(folder, "p.json"), "w", encoding="utf-8") as stream:
        json.dump({"name": "P", "version": 3, "filename": "p.json", "target": env.target}, stream)
    assert [header.filename for header in api.project.get_headers()] == ["p.json"]
    assert api.project.get_current().name == "P"


def projects_carried(api):
    return [entry["filename"] for entry in json.loads(bytes(api.http.projects_request()))["projects"]]


def request_first(api):
    assert projects_carried(api) == ["p.json"]


@pytest.mark.parametrize("before_the_answer", [request_first, None])
def test_a_sync_after_the_share_came_back_reads_the_folder_first(make_api, env, before_the_answer):
    # The share was offline at start; the artist's unsynced work is on it.
    folder = env.get_projects_directory()
    shutil.rmtree(folder)
    api = make_api()
    os.mkdir(folder)
    put_project(env, "P", "p.json", edit_timestamp=50.0, description="unsynced")
    if before_the_answer:
        before_the_answer(api)
    listed = [stored_project("P", "p.json", edit_timestamp=10.0, description="server"),
              stored_project("Q", "q.json", edit_timestamp=10.0)]
    api.http.projects_response(Answer(listed))
    with open(os.path.join(folder, "p.json"), encoding="utf-8") as stream:
        assert json.load(stream)["description"] == "unsynced"
    assert sorted(os.listdir(folder)) == ["p.json", "q.json"]


def test_while_the_folder_cannot_be_read_a_sync_writes_and_erases_nothing(make_api, env, monkeypatch, log_records):
    folder = env.get_projects_directory()
    put_project(env, "P", "p.json", edit_timestamp=50.0)
    listdir = os.listdir

    def unreadable(path="."):
        if os.path.abspath(path) == os.path.abspath(folder):
            raise PermissionError(13, "Permission denied", path)
        return listdir(path)

    monkeypatch.setattr(os, "listdir", unreadable)
    api = make_api()
    assert projects_carried(api) == []
    api.http.projects_response(Answer([stored_project("Q", "q.json", edit_timestamp=10.0)]))
    assert listdir(folder) == ["p.json"]
    assert ("warning", f"Projects Answer Not Merged - {folder} (the projects folder cannot be read)") in log_records


@pytest.mark.parametrize("request_between", [False, True])
def test_an_answer_not_merged_while_the_share_is_away_is_merged_once_it_is_back(
        make_api, env, monkeypatch, request_between):
    # The share is not mounted when the host starts; the server's answer
    # stays the same all day.
    folder = env.get_projects_directory()
    put_project(env, "P", "p.json", edit_timestamp=50.0)
    listdir = os.listdir
    away = [True]

    def share(path="."):
        if away[0] and os.path.abspath(path) == os.path.abspath(folder):
            raise FileNotFoundError(2, "No such file or directory", path)
        return listdir(path)

    monkeypatch.setattr(os, "listdir", share)
    api = make_api()
    events = Events(api)
    listed = [stored_project("P", "p.json", edit_timestamp=50.0), stored_project("Q", "q.json", edit_timestamp=10.0)]
    api.http.projects_request()
    api.http.projects_response(Answer(listed))
    assert events.names() == ["projects_response_closed"]
    assert listdir(folder) == ["p.json"]
    away[0] = False
    if request_between:
        assert projects_carried(api) == ["p.json"]
    events.fired.clear()
    api.http.projects_response(Answer(listed))
    assert sorted(listdir(folder)) == ["p.json", "q.json"]
    assert events.names() == ["projects_saved", "projects_synchronized", "projects_response_closed"]
    events.fired.clear()
    api.http.projects_response(Answer(listed))  # merged once: the same answer again is unchanged
    assert events.names() == ["projects_response_closed"]


@pytest.mark.parametrize("nested", ["through the api", "to the collection"])
def test_an_answer_handled_inside_a_merge_does_not_change_whether_that_merge_merged(make_api, env, nested):
    # A host callback of the merge hands another answer over on the same
    # thread; that one is no list and is not merged, the outer one is.
    api = make_api()
    listed = [stored_project("Q", "q.json", edit_timestamp=10.0)]

    def hand_over_another():
        # The first callable of a list that returns ends its firing: this
        # one notes the event itself.
        events.fired.append(("projects_saved",))
        if nested == "through the api":
            api.http.projects_response(Answer({"error": "busy"}))
        else:
            collection = api.project.collection
            collection.accept_http_response(type(collection).HttpResponse(Answer({"error": "busy"})))

    api.callbacks.projects_saved.register(hand_over_another)
    events = Events(api)
    api.http.projects_request()
    api.http.projects_response(Answer(listed))
    assert os.listdir(env.get_projects_directory()) == ["q.json"]
    inner = ["projects_response_closed"] if nested == "through the api" else []
    assert events.names() == ["projects_saved", *inner, "projects_synchronized", "projects_response_closed"]
    events.fired.clear()
    api.http.projects_response(Answer(listed))  # merged: the same answer again is unchanged
    assert events.names() == ["projects_response_closed"]
