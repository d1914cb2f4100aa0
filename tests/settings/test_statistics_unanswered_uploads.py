"""Uploads of statistics that never hear back: the store does not keep
growing with them, and a later accepted answer still removes what it may."""

import json
import tracemalloc

import core
from environment_fixture import StatisticsFile

Statistics = core._Statistics


Env = StatisticsFile


class Answer:
    def __init__(self, status):
        self.status = status


def test_requests_without_an_accepted_answer_do_not_pile_up(tmp_path, logged):
    path = tmp_path / "statistics.json"
    store = Statistics(Env(path))
    for ts in range(2000):
        store.add(Statistics.Type.Validate(float(ts), 1.0))
    store.write()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for n in range(200):
            store.create_http_request("u")
            if n % 2:
                store.accept_http_response(Answer(500))
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # Each remembered request holds about 150 kB here.
    assert grown < 5_000_000
    store.add(Statistics.Type.Validate(5000.0, 1.0))
    store.create_http_request("u")
    store.accept_http_response(Answer(200))
    assert [r["timestamp"] for r in store._data["validate"]] == [5000.0]
    assert [r["timestamp"] for r in json.loads(path.read_text()).get("validate", [])] == []


def test_uploads_beyond_those_remembered_keep_their_turn(tmp_path, logged):
    """Seventeen uploads in flight, each after a record of its own. The last
    is refused, the first fifteen accepted; the sixteenth is still waiting
    when a new record and an upload come, and is then accepted, the new
    upload refused. Only records an accepted upload carried may go."""
    path = tmp_path / "statistics.json"
    store = Statistics(Env(path))
    for ts in range(1, 18):
        store.add(Statistics.Type.Validate(float(ts), 1.0))
        store.create_http_request("u")
    store.write()
    store.accept_http_response(Answer(500))
    for _ in range(15):
        store.accept_http_response(Answer(200))
    store.add(Statistics.Type.Validate(100.0, 1.0))
    store.write()
    store.create_http_request("u")
    store.accept_http_response(Answer(200))
    store.accept_http_response(Answer(500))
    # 17.0 only the refused uploads carried, 100.0 only the last one.
    assert [r["timestamp"] for r in store._data["validate"]] == [17.0, 100.0]
    assert [r["timestamp"] for r in json.loads(path.read_text())["validate"]] == [17.0, 100.0]



def test_an_answer_that_does_not_clear_erases_nothing_after_a_clearing_one(tmp_path, logged):
    """Two uploads in flight, the second after a record of its own; both are
    accepted, the first answer clearing and the second not. The first answer
    may be either upload's: it takes only the record both carried. The second
    changes nothing: the newer record may be what its own upload sent."""
    path = tmp_path / "statistics.json"
    store = Statistics(Env(path))
    store.add(Statistics.Type.Validate(1.0, 1.0))
    store.write()
    store.create_http_request("u")
    store.add(Statistics.Type.Validate(2.0, 1.0))
    store.write()
    store.create_http_request("u")
    store.accept_http_response(Answer(200), clear=True)
    assert [r["timestamp"] for r in store._data["validate"]] == [2.0]
    store.accept_http_response(Answer(200), clear=False)
    assert [r["timestamp"] for r in store._data["validate"]] == [2.0]
    assert [r["timestamp"] for r in json.loads(path.read_text())["validate"]] == [2.0]
