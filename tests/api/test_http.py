"""The server exchange component: request objects for the host's transport,
the answers it hands back, and the callbacks that tell the host the outcome."""

import json
import os

import pytest

import core
from api_helpers import Answer, Events, put_project, stored_project, vehicle_rules


def recorded(api, count):
    for n in range(count):
        api.statistics.add(core._Statistics.Type.Exported())
    api.statistics.write()


@pytest.mark.parametrize("username, expected", [("ana", "ana"), (None, "")])
def test_statistics_request(make_api, monkeypatch, username, expected):
    api = make_api()
    recorded(api, 2)
    if username is None:
        monkeypatch.delenv("USERNAME", raising=False)
    else:
        monkeypatch.setenv("USERNAME", username)
    request = api.http.statistics_request()
    assert isinstance(request, core._Statistics.HttpRequest)
    body = json.loads(bytes(request))
    assert body["username"] == expected and len(body["contents"]["exported"]) == 2
    assert request.headers == {"Content-type": "application/json"}
    monkeypatch.setenv("USERNAME", "read again")
    assert json.loads(bytes(api.http.statistics_request()))["username"] == "read again"


@pytest.mark.parametrize(
    "erase_sent, status, kept",
    [(False, 200, 2), (True, 200, 0), (True, 500, 2), (False, 404, 2)],
)
def test_statistics_response(make_api, env, erase_sent, status, kept):
    env.write_settings(server={"erase_sent": erase_sent})
    api = make_api()
    events = Events(api)
    recorded(api, 2)
    api.http.statistics_request()
    api.http.statistics_response(Answer(status=status))
    assert len(env.statistics().get("exported", [])) == kept
    assert events.fired == []


def test_no_response_fires_only_its_notice(make_api):
    api = make_api()
    events = Events(api)
    last = api.http._last_projects
    api.http.no_response()
    assert events.fired == [("http_no_response",)]
    assert api.http._last_projects is last


# ---------------------------------------------------------------------------
# Projects


def listed(name, filename, edit_timestamp=5.0):
    rules, tree = vehicle_rules()
    return stored_project(name, filename, rules=rules, tree=tree, edit_timestamp=edit_timestamp)


@pytest.fixture
def synced(env, make_api, log_records):
    """An Api with the local project A, current, and B; and its callbacks."""
    rules, tree = vehicle_rules()
    put_project(env, "A", "a.json", rules=rules, tree=tree)
    put_project(env, "B", "b.json", rules=rules, tree=tree)
    env.write_settings(workspace={"project": "a.json"})
    api = make_api()
    return api, Events(api)


def test_projects_request(synced):
    api, _ = synced
    request = api.http.projects_request()
    assert isinstance(request, core._Project.Collection.HttpRequest)
    body = json.loads(bytes(request))
    assert body["target"] == "maya" and sorted(p["filename"] for p in body["projects"]) == ["a.json", "b.json"]
    assert api.http.projects_request() is not request


def test_a_changed_answer_is_merged_and_the_current_project_applied_again(synced, env, log_records):
    api, events = synced
    answer = [listed("A renamed", "a.json", edit_timestamp=9.0)]
    api.http.projects_response(Answer(answer))
    assert events.names() == ["projects_saved", "projects_synchronized", "projects_response_closed"]
    assert [h.filename for h in api.project.get_headers()] == ["a.json"]
    assert not os.path.exists(os.path.join(env.get_projects_directory(), "b.json"))
    assert api.project.get_current().name == "A renamed"
    assert ("info", 'Load "A renamed" project') in log_records
    # The same parsed body again (other spacing and key order): nothing merged.
    api.project.get_current().mark_edited()
    reordered = json.dumps([dict(reversed(list(answer[0].items())))], indent=3).encode("utf-8")
    api.http.projects_response(Answer(reordered))
    assert events.names()[3:] == ["projects_response_closed"]


@pytest.mark.parametrize(
    "answer",
    [
        Answer(b"<html>later</html>", content_type="text/html"),
        Answer([], content_type=None),
        Answer([], content_type="application/json; charset=utf-8"),
        Answer(b"[not json"),
    ],
)
def test_a_refused_answer_only_closes(synced, answer):
    api, events = synced
    api.http.projects_response(answer)
    assert events.names() == ["projects_response_closed"]
    assert [h.filename for h in api.project.get_headers()] == ["a.json", "b.json"]


def test_a_refused_answer_is_the_reference_for_the_next(synced):
    api, events = synced
    api.http.projects_response(Answer([], content_type="text/html"))  # parsed as []
    api.http.projects_response(Answer([]))  # accepted, but unchanged
    assert events.names() == ["projects_response_closed"] * 2
    assert len(api.project.get_headers()) == 2


def test_each_answer_is_compared_with_the_one_before(synced):
    api, events = synced
    first = [listed("A", "a.json"), listed("B", "b.json")]
    second = [listed("A", "a.json")]
    for body in (first, second, first):
        api.http.projects_response(Answer(body))
    assert events.names().count("projects_synchronized") == 3
    api.http.no_response()
    api.http.projects_response(Answer(first))
    assert events.names()[-2:] == ["http_no_response", "projects_response_closed"]


@pytest.mark.parametrize("body", [[1, 2], [{"filename": "a.json"}, "b.json"]])
def test_an_answer_listing_entries_that_are_no_objects_keeps_the_local_projects(synced, env, body):
    api, events = synced
    api.http.projects_response(Answer(body))
    assert events.names() == ["projects_synchronized", "projects_response_closed"]
    assert [h.filename for h in api.project.get_headers()] == ["a.json", "b.json"]
    assert sorted(os.listdir(env.get_projects_directory())) == ["a.json", "b.json"]
    api.http.projects_response(Answer(body))  # the same answer: unchanged
    assert events.names()[2:] == ["projects_response_closed"]


def test_an_answer_listing_a_project_that_cannot_be_read_keeps_its_local_copy(synced, env):
    api, events = synced
    body = [{**listed("A", "a.json", edit_timestamp=9.0), "records": 5}, listed("C", "c.json")]
    api.http.projects_response(Answer(body))
    assert events.names() == ["projects_saved", "projects_synchronized", "projects_response_closed"]
    assert [h.filename for h in api.project.get_headers()] == ["a.json", "c.json"]
    assert sorted(os.listdir(env.get_projects_directory())) == ["a.json", "c.json"]
    assert api.project.get_current().name == "A"
    api.http.projects_response(Answer(body))  # the same answer: unchanged
    assert events.names()[3:] == ["projects_response_closed"]


def test_an_answer_whose_merge_failed_is_merged_again(synced, env):
    api, events = synced
    collection = api.project.collection
    failures = [OSError("disk full")]

    def merge(answer):
        if failures:
            raise failures.pop()
        return type(collection).accept_http_response(collection, answer)

    collection.accept_http_response = merge
    body = [listed("A", "a.json")]
    with pytest.raises(OSError):
        api.http.projects_response(Answer(body))
    assert events.fired == []
    api.http.projects_response(Answer(body))  # the same answer: tried again
    assert events.names() == ["projects_saved", "projects_synchronized", "projects_response_closed"]
    assert [h.filename for h in api.project.get_headers()] == ["a.json"]
    api.http.projects_response(Answer(body))
    assert events.names()[3:] == ["projects_response_closed"]


@pytest.mark.parametrize("event", ["projects_saved", "projects_synchronized", "projects_response_closed"])
def test_the_reference_is_the_answer_handled_last(synced, event):
    """A host whose transport answers at once may hand over its next answer
    from a callback: the reference for the next comparison is then the
    answer whose handling ended last, the one the local projects follow."""
    api, _ = synced
    listings = {"both": [listed("A", "a.json"), listed("B", "b.json")], "a": [listed("A", "a.json")]}
    nested = [Answer(listings["a"])]
    getattr(api.callbacks, event).clear()
    getattr(api.callbacks, event).register(lambda: nested and api.http.projects_response(nested.pop()))
    api.http.projects_response(Answer(listings["both"]))
    assert not nested
    local = [h.filename for h in api.project.get_headers()]
    assert [p["filename"] for p in api.http._last_projects.projects] == local
    # The other listing differs from the reference: merged.
    other = "a" if local == ["a.json", "b.json"] else "both"
    api.http.projects_response(Answer(listings[other]))
    assert [h.filename for h in api.project.get_headers()] == [p["filename"] for p in listings[other]]
