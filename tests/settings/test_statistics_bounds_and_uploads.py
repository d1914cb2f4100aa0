"""The statistics store's limit on records, and answers to uploads when
several requests wait for theirs."""

import json

import pytest

import core
from environment_fixture import StatisticsFile

Statistics = core._Statistics
LIMIT = 100000


Env = StatisticsFile


class Answer:
    status = 200


def checks(ts):
    return {"name": "Check", "result": "pass", "timestamp": ts, "speed": 0.5}


def read(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def put(path, content):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(content, f)


def stamps(records):
    return [r["timestamp"] for r in records]


@pytest.fixture
def path(tmp_path):
    return tmp_path / "statistics.json"


def test_adding_beyond_the_limit_drops_the_oldest_in_memory_and_in_the_file(path, logged, log_records):
    put(path, {"checks": [checks(i) for i in range(LIMIT)], "validate": [{"timestamp": 1}]})
    store = Statistics(Env(path))
    for ts in (LIMIT, LIMIT + 1, LIMIT + 2):
        store.add(Statistics.Type.Checks(ts, 0.5, "Check", "pass"))
    kept = len(store._data["checks"])
    assert kept <= LIMIT
    assert stamps(store._data["checks"]) == list(range(LIMIT + 3 - kept, LIMIT + 3))
    store.write()
    content = read(path)
    assert stamps(content["checks"]) == list(range(3, LIMIT + 3))
    assert content["validate"] == [{"timestamp": 1}]
    assert [entry for entry in log_records if entry[0] == "warning"] == [
        ("warning", f"Oldest Statistics Records Dropped - {path} (3)")]
    store.write()
    assert len([entry for entry in log_records if entry[0] == "warning"]) == 1


def test_a_file_beyond_the_limit_is_cut_at_the_next_merge(path, logged, log_records):
    put(path, {"validate": [{"timestamp": i} for i in range(LIMIT + 10)]})
    store = Statistics(Env(path))
    store.write()
    assert stamps(read(path)["validate"]) == list(range(10, LIMIT + 10))
    assert stamps(store._data["validate"]) == list(range(10, LIMIT + 10))
    assert log_records == [("warning", f"Oldest Statistics Records Dropped - {path} (10)")]


def test_an_answer_removes_only_what_every_waiting_request_carried(path, logged):
    store = Statistics(Env(path))
    first, second, third = (Statistics.Type.Validate(ts, 1.0) for ts in (1, 2, 3))
    store.add(first)
    store.create_http_request("u")
    store.add(second)
    store.create_http_request("u")
    store.add(third)
    store.write()
    # Either request may be the one answered: only the record both carried goes.
    store.accept_http_response(Answer())
    assert stamps(store._data["validate"]) == [2, 3]
    assert stamps(read(path)["validate"]) == [2, 3]
    # Only the second request waits now.
    store.accept_http_response(Answer())
    assert stamps(store._data["validate"]) == [3]
    assert stamps(read(path)["validate"]) == [3]
    store.accept_http_response(Answer())
    assert stamps(store._data["validate"]) == [3]


def test_an_answer_without_clearing_retires_the_oldest_request(path, logged):
    store = Statistics(Env(path))
    store.add(Statistics.Type.Validate(1, 1.0))
    store.create_http_request("u")
    store.add(Statistics.Type.Validate(2, 1.0))
    store.create_http_request("u")
    store.accept_http_response(Answer(), clear=False)
    store.accept_http_response(Answer())
    assert store._data["validate"] == []
