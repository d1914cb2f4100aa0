"""The server exchange component: request objects for the host's transport,
the answers it hands back, and the callbacks that tell the host the outcome."""

import json

import pytest

import core
from api_helpers import Events


class Answer:
    """A server answer as the host's transport hands it over."""

    def __init__(self, body=b"", status=200, content_type="application/json"):
        self.status = status
        self.body = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
        self.headers = {} if content_type is None else {"Content-type": content_type}

    def getheader(self, name, default=None):
        return self.headers.get(name, default)

    def read(self):
        return self.body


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
