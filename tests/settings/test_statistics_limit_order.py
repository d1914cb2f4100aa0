"""Which records the statistics store's limit drops: the oldest by their
timestamps, and no more of them than the limit asks."""

import json

import pytest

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
    # The second write drops the file's three oldest; the five oldest of the
    # second store, which the file no longer held, stay in its memory.
    assert [text for level, text in log_records if level == "warning"] == [
        f"Oldest Statistics Records Dropped - {path} (5)", f"Oldest Statistics Records Dropped - {path} (3)"]
    assert stamps(second._data["validate"])[:6] == [0, 1, 2, 3, 4, 5]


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
    # The older store still holds those ten, which the file no longer does:
    # its writes drop nothing the file or the store holds, and it keeps them
    # for its uploads.
    for store in (older, newer, older, newer):
        assert writes(store) == []
        assert stamps(json.loads(path.read_text())["validate"]) == list(range(10, LIMIT + 10))
    assert stamps(older.create_http_request("u").contents["validate"]) == list(range(LIMIT))
    # A record more: the file drops its oldest, record 10 (the add dropped
    # the older store's own oldest, 0, to keep it within the limit).
    assert writes(older, [LIMIT + 10]) == ["(1)"]
    for store in (newer, older, newer):
        assert writes(store) == []
    assert stamps(json.loads(path.read_text())["validate"]) == list(range(11, LIMIT + 11))
    assert stamps(older._data["validate"]) == list(range(1, LIMIT)) + [LIMIT + 10]


@pytest.mark.parametrize("memory", ["read from the file", "added in this session"])
def test_records_a_full_file_of_newer_ones_has_no_room_for_stay_for_the_upload(tmp_path, logged, log_records, memory):
    # The file is replaced by a full one of newer records (another session's,
    # or a machine whose clock runs ahead) before this store writes.
    path = tmp_path / "statistics.json"
    own = list(range(10)) if memory == "added in this session" else list(range(LIMIT))
    if memory == "read from the file":
        path.write_text(json.dumps({"validate": [{"timestamp": i} for i in own]}))
    store = Statistics(Env(path))
    if memory == "added in this session":
        for ts in own:
            store.add(validate(ts))
    path.write_text(json.dumps({"validate": [{"timestamp": i} for i in range(LIMIT, 2 * LIMIT)]}))
    for _ in range(3):
        store.write()
    # The file loses nothing, and the store keeps what no upload has carried.
    assert [text for level, text in log_records if level == "warning"] == []
    assert stamps(json.loads(path.read_text())["validate"]) == list(range(LIMIT, 2 * LIMIT))
    assert stamps(store.create_http_request("u").contents["validate"]) == own
