"""Which records the statistics store's limit drops: the oldest by their
timestamps, and no more of them than the limit asks."""

import json

import core
from environment_fixture import StatisticsFile

Statistics = core._Statistics
LIMIT = 100000


Env = StatisticsFile


def validate(ts):
    return Statistics.Type.Validate(ts, 1.0)


def stamps(records):
    return [r["timestamp"] for r in records]


def test_a_full_file_shared_by_two_stores_keeps_the_newest_records(tmp_path, logged, log_records):
    path = tmp_path / "statistics.json"
    path.write_text(json.dumps({"validate": [{"timestamp": i} for i in range(LIMIT - 5)]}))
    first, second = Statistics(Env(path)), Statistics(Env(path))
    for ts in range(LIMIT - 5, LIMIT + 5):
        first.add(validate(ts))
    first.write()
    # The second store still holds the five oldest records, which the first
    # one's write dropped: merged back after the file's records, they are
    # still the oldest and go first.
    for ts in range(LIMIT + 5, LIMIT + 8):
        second.add(validate(ts))
    second.write()
    written = stamps(json.loads(path.read_text())["validate"])
    assert written == list(range(8, LIMIT + 8))
    assert [text for level, text in log_records if level == "warning"] == [
        f"Oldest Statistics Records Dropped - {path} (5)", f"Oldest Statistics Records Dropped - {path} (8)"]


def test_an_add_to_a_full_category_drops_only_the_oldest_record(tmp_path):
    path = tmp_path / "statistics.json"
    path.write_text(json.dumps({"validate": [{"timestamp": i} for i in range(LIMIT)]}))
    store = Statistics(Env(path))
    store.add(validate(LIMIT))
    assert stamps(store._data["validate"]) == list(range(1, LIMIT + 1))
    assert stamps(store.create_http_request("u").contents["validate"]) == list(range(1, LIMIT + 1))


def test_two_stores_sharing_a_full_file_warn_only_of_records_their_writes_drop(tmp_path, logged, log_records):
    path = tmp_path / "statistics.json"
    path.write_text(json.dumps({"validate": [{"timestamp": i} for i in range(LIMIT)]}))
    older, newer = Statistics(Env(path)), Statistics(Env(path))

    def writes(store, added=()):
        for ts in added:
            store.add(validate(ts))
        del log_records[:]
        store.write()
        return [text.rpartition(" ")[2] for level, text in log_records if level == "warning"]

    assert writes(newer, range(LIMIT, LIMIT + 10)) == ["(10)"]  # the file's ten oldest
    # The older store still holds those ten: they leave it, once.
    assert writes(older) == ["(10)"]
    assert stamps(older._data["validate"]) == list(range(10, LIMIT))
    # Nothing is left to drop: the file keeps its records and nobody warns.
    for store in (older, newer, older, newer):
        assert writes(store) == []
        assert stamps(json.loads(path.read_text())["validate"]) == list(range(10, LIMIT + 10))
    assert writes(older, [LIMIT + 10]) == ["(1)"]  # the file's oldest, record 10
    assert writes(newer) == ["(1)"]  # which the newer store still held
    assert writes(newer) == [] and writes(older) == []
    assert stamps(json.loads(path.read_text())["validate"]) == list(range(11, LIMIT + 11))


def test_a_store_holding_only_records_older_than_a_full_file_drops_them_once(tmp_path, logged, log_records):
    path = tmp_path / "statistics.json"
    path.write_text(json.dumps({"validate": [{"timestamp": i} for i in range(LIMIT)]}))
    older = Statistics(Env(path))
    path.write_text(json.dumps({"validate": [{"timestamp": i} for i in range(LIMIT, 2 * LIMIT)]}))
    for _ in range(3):
        older.write()
    assert [text for level, text in log_records if level == "warning"] == [
        f"Oldest Statistics Records Dropped - {path} ({LIMIT})"]
    assert older._data["validate"] == []
    assert stamps(json.loads(path.read_text())["validate"]) == list(range(LIMIT, 2 * LIMIT))
