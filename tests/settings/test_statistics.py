"""The statistics store: records, reading, the merge into the file, the lock
and the upload."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import core

Statistics = core._Statistics
Type = Statistics.Type
CATEGORIES = ["validate", "checks", "exported", "feedback_sent"]


class Env:
    """The one thing the store asks of a host's environment."""

    def __init__(self, path):
        self.path = str(path)

    def get_statistics_file(self):
        return self.path


class Log:
    """Stands in for the module's Logger: records (level, message) at once."""

    lines = []

    @classmethod
    def _record(cls, level, message):
        cls.lines.append((level, message))

    debug = classmethod(lambda cls, message, **kw: cls._record("debug", message))
    info = classmethod(lambda cls, message, **kw: cls._record("info", message))
    warning = classmethod(lambda cls, message, **kw: cls._record("warning", message))
    error = classmethod(lambda cls, message, **kw: cls._record("error", message))
    exception = classmethod(lambda cls, message, **kw: cls._record("exception", message))


@pytest.fixture
def log(monkeypatch):
    Log.lines = []
    monkeypatch.setattr(core, "Logger", Log)
    return Log.lines


@pytest.fixture
def path(tmp_path):
    return tmp_path / "statistics.json"


def store_at(path):
    return Statistics(Env(path))


def put(path, content):
    path.write_text(json.dumps(content), encoding="utf-8")


def read(path):
    return json.loads(path.read_text(encoding="utf-8"))


def validate(ts, speed=1.0, project=None):
    return Type.Validate(ts, speed, project)


# --- records -------------------------------------------------------------------


def test_record_layouts():
    assert list(Type.Validate(1.5, 0.25).data.items()) == [("project", None), ("timestamp", 1.5), ("speed", 0.25)]
    checks = Type.Checks(2, 3, "Long Name (Task 01)", "fail")
    assert list(checks.data.items()) == [("name", "Long Name (Task 01)"), ("result", "fail"),
                                         ("timestamp", 2), ("speed", 3)]
    assert checks.data is not checks.data
    checks.result = "pass"
    assert checks.data["result"] == "pass"
    assert [t.key for t in (Type._Record, Type.Validate, Type.Checks, Type.Exported, Type.FeedbackSent)] == \
        ["", "validate", "checks", "exported", "feedback_sent"]


@pytest.mark.parametrize("record_type", [Type._Record, Type.Exported, Type.FeedbackSent])
def test_plain_records_carry_the_time_they_are_read(record_type):
    record = record_type()
    before = time.time()
    data = record.data
    assert list(data) == ["timestamp"] and before <= data["timestamp"] <= time.time()


# --- reading -------------------------------------------------------------------


def test_without_a_file(path, log):
    store = store_at(path)
    assert store._data == {"validate": [], "checks": [], "exported": [], "feedback_sent": [], "version": 1}
    assert log == []
    store.write()
    assert read(path) == {"validate": [], "checks": [], "exported": [], "feedback_sent": []}


@pytest.mark.parametrize("version", [None, 1, 0, 1.0, True])
def test_readable_versions(path, log, version):
    content = {"validate": [{"project": "p", "timestamp": 5, "speed": 1}], "extra": [{"timestamp": 1}]}
    if version is not None:
        content["version"] = version
    put(path, content)
    store = store_at(path)
    assert store._data["validate"] == content["validate"] and store._data["extra"] == [{"timestamp": 1}]
    assert store._data["version"] == (1 if version is None else version)
    assert list(store._data)[:2] == list(content)[:2]
    assert log == []


@pytest.mark.parametrize("version", [2, 1.5, "1", None, [1]])
def test_other_versions_give_an_empty_store(path, log, version):
    put(path, {"version": version, "validate": [{"timestamp": 9}]})
    store = store_at(path)
    assert store._data == {k: [] for k in CATEGORIES} | {"version": 1}
    assert log == [("warning", "Incompatible Statistics Version - {}".format(path))]


def test_a_newer_file_keeps_its_version_through_a_write(path, log):
    put(path, {"version": 2, "validate": [{"timestamp": 9}]})
    store = store_at(path)
    store.add(validate(10))
    store.write()
    assert read(path) == {"version": 2, "validate": [{"timestamp": 9}, validate(10).data],
                          "checks": [], "exported": [], "feedback_sent": []}


def test_a_file_that_is_no_object(path, log):
    put(path, [1, 2])
    store = store_at(path)
    assert store._data == {k: [] for k in CATEGORIES} | {"version": 1}
    assert log == [("warning", "Incompatible Statistics File - {}".format(path))]


@pytest.mark.parametrize("raw", [b"{not json", b"\xff\xfe{}", b""])
def test_a_damaged_file_is_put_aside(path, log, raw):
    path.write_bytes(raw)
    store = store_at(path)
    assert store._data == {k: [] for k in CATEGORIES} | {"version": 1}
    assert log == [("error", "Read Corrupted Statistics: {}".format(path))]
    assert not path.exists()
    aside = os.listdir(path.parent / ".corrupted")
    assert len(aside) == 1 and aside[0].startswith("statistics-") and aside[0].endswith(".json")
    assert (path.parent / ".corrupted" / aside[0]).read_bytes() == raw
    store.add(validate(1))
    store.write()
    assert read(path)["validate"] == [validate(1).data]


def turn_is_free(path, timeout=0.6):
    """Whether another accessor gets the file's turn within `timeout`."""
    answer = []

    def attempt():
        try:
            with core._File.Json.AccessQueue(str(path), access_timeout=timeout):
                answer.append(True)
        except core.Error.AccessQueueTimeout:
            answer.append(False)
        except ValueError:  # got the turn, found the damaged text
            answer.append(True)

    thread = threading.Thread(target=attempt)
    thread.start()
    thread.join()
    return answer[0]


def test_a_damaged_file_is_put_aside_before_the_turn_goes(path, log, monkeypatch):
    # Another process that rewrites the file waits for the turn: the file
    # that is moved is therefore always the one that failed to read.
    path.write_bytes(b"{damaged")
    move = core._File.move_corrupted
    seen = []

    def guarded_move(target):
        seen.append(turn_is_free(target))
        move(target)

    monkeypatch.setattr(core._File, "move_corrupted", staticmethod(guarded_move))
    store_at(path)
    assert seen == [False]
    assert turn_is_free(path)


def test_a_failed_access_gives_an_empty_store(path, log, monkeypatch):
    put(path, {"validate": [{"timestamp": 1}]})

    class Denied(core._File.Json.AccessQueue):
        def _assert_access(self):
            raise PermissionError("denied")

    monkeypatch.setattr(core._File.Json, "AccessQueue", Denied)
    store = store_at(path)
    assert store._data["validate"] == []
    assert log == [("exception", "PermissionError: denied")]
    assert read(path) == {"validate": [{"timestamp": 1}]}


def test_an_environment_failure_reaches_the_caller(path):
    class Broken(Env):
        def get_statistics_file(self):
            raise RuntimeError("no file")

    with pytest.raises(RuntimeError, match="no file"):
        Statistics(Broken(path))


# --- adding ----------------------------------------------------------------------


def test_add_files_records_by_key(path, log):
    store = store_at(path)
    store.add(validate(1, 2, "a.json"))
    store.add(Type.Checks(1, 0.5, "Name", "pass"))
    store.add(Type._Record())
    store.add(Type.FeedbackSent())

    class Custom:
        key = "checks"
        data = {"anything": 1}

    class Unknown:
        key = "nowhere"
        data = {"timestamp": 1}

    store.add(Custom())
    store.add(Unknown())
    assert store._data["validate"] == [{"project": "a.json", "timestamp": 1, "speed": 2}]
    assert store._data["checks"] == [{"name": "Name", "result": "pass", "timestamp": 1, "speed": 0.5},
                                     {"anything": 1}]
    assert len(store._data["feedback_sent"]) == 1 and "" not in store._data and "nowhere" not in store._data
    assert not path.exists()


def test_an_exported_record_carries_the_time_of_add(path):
    record = Type.Exported()
    time.sleep(0.02)
    before = time.time()
    store = store_at(path)
    store.add(record)
    assert store._data["exported"][0]["timestamp"] >= before


def test_a_category_held_in_another_form_is_kept_working(path, log):
    put(path, {"checks": 5})
    store = store_at(path)
    assert store._data["checks"] == 5
    store.add(Type.Checks(1, 1, "n", "pass"))
    store.write()
    assert read(path)["checks"] == [Type.Checks(1, 1, "n", "pass").data]


# --- merging -----------------------------------------------------------------------


def test_memory_replaces_file_records_in_place(path, log):
    store = store_at(path)
    put(path, {"validate": [validate(1, 10).data, validate(2, 20).data]})
    store.add(validate(3, 30))
    store.add(validate(1, 11))
    store.write()
    assert [(r["timestamp"], r["speed"]) for r in read(path)["validate"]] == [(1, 11), (2, 20), (3, 30)]


def test_records_of_one_timestamp_collapse_to_the_last(path, log):
    store = store_at(path)
    for speed in (1, 2, 3):
        store.add(validate(5, speed))
    store.add(validate(6))
    store.write()
    assert [(r["timestamp"], r["speed"]) for r in read(path)["validate"]] == [(5, 3), (6, 1.0)]
    assert len(store._data["validate"]) == 4


def test_an_integer_and_a_float_timestamp_are_one_record(path, log):
    put(path, {"validate": [{"timestamp": 2, "speed": 0}]})
    store = Statistics(Env(path.parent / "other.json"))
    store._path = str(path)
    store.add(validate(2.0, 9))
    store.write()
    assert read(path)["validate"] == [validate(2.0, 9).data]


def test_file_only_members_are_carried(path, log):
    store = store_at(path)
    put(path, {"VERSION": "x", "legacy": [{"timestamp": 1, "a": 1}], "notes": {"a": 1},
               "validate": [{"speed": 1}], "checks": []})
    store.add(validate(4))
    store.write()
    content = read(path)
    assert list(content) == ["VERSION", "legacy", "notes", "validate", "checks", "exported", "feedback_sent"]
    assert content["VERSION"] == "x" and content["notes"] == {"a": 1}
    assert content["legacy"] == [{"timestamp": 1, "a": 1}]
    assert content["validate"] == [{"speed": 1}, validate(4).data]
    assert "version" not in content


def test_writing_twice_gives_the_same_file(path, log):
    put(path, {"checks": [{"timestamp": 0.1 + 0.2}]})
    store = store_at(path)
    store.add(Type.Checks(1 / 3, 2 / 3, "n", "pass"))
    store.write()
    once = path.read_bytes()
    store.write()
    assert path.read_bytes() == once
    assert read(path)["checks"][1]["timestamp"] == 1 / 3


def test_write_clear_empties_the_file_only(path, log):
    store = store_at(path)
    store.add(validate(1))
    store.write()
    store.write(clear=True)
    assert read(path) == {} and store._data["validate"] == [validate(1).data]
    store.write()
    assert read(path)["validate"] == [validate(1).data]


def test_helpers_on_the_class():
    table = Statistics._timed_table({"version": 1, "a": [{"timestamp": 1, "x": 1}, {"x": 2}, {"timestamp": 1.0}]})
    assert table == {"a": {1: {"timestamp": 1.0}, None: {"x": 2}}}
    records = {"a": {}}
    assert Statistics._timed_bucket(records, "a") is records["a"]
    made = Statistics._timed_bucket(records, "b")
    assert made == {} and records["b"] is made and list(records) == ["a", "b"]
    assert Statistics._flat_records({"a": {1: "r1", 2: "r2"}, "b": {}}) == {"a": ["r1", "r2"], "b": []}


@pytest.mark.parametrize(
    "items",
    [[1, 2], ["text"], [None, [3]], [{"timestamp": [1]}], [{"timestamp": {"a": 1}, "x": 2}], [7, {"timestamp": [1]}]],
)
def test_items_that_are_no_records_stay_in_place_and_records_still_reach_the_file(path, log, items):
    put(path, {"checks": [{"timestamp": 5, "x": 1}] + items})
    store = store_at(path)
    store.add(Type.Checks(6, 1, "n", "pass"))
    store.write()
    store.write()
    kept = [{"timestamp": 5, "x": 1}] + items
    assert read(path)["checks"] == kept + [Type.Checks(6, 1, "n", "pass").data]
    assert log == []
    # What memory holds beside its records never reaches a file that lacks it.
    store.write(clear=True)
    store.write()
    assert read(path)["checks"] == [{"timestamp": 5, "x": 1}, Type.Checks(6, 1, "n", "pass").data]


def test_a_merge_that_fails_leaves_the_file(path, log):
    class Failing(Statistics):
        def _extend(self, json_data):
            json_data["validate"] = []  # half done
            raise KeyError("merge")

    put(path, {"validate": [{"timestamp": 0}]})
    before = path.read_bytes()
    store = Failing(Env(path))
    store.add(validate(1))
    store.write()
    assert path.read_bytes() == before
    assert log == [("exception", "KeyError: 'merge'")]
    assert store._data["validate"] == [{"timestamp": 0}, validate(1).data]


def test_write_without_a_folder_is_logged(tmp_path, log):
    store = store_at(tmp_path / "missing" / "statistics.json")
    store.add(validate(1))
    store.write()
    assert log == [("exception", "FileNotFoundError: [Errno 2] No such file or directory: '{}'".format(
        tmp_path / "missing"))]


def test_write_waits_for_the_turn_and_times_out(path, log, monkeypatch):
    class Quick(core._File.Json.AccessQueue):
        def __init__(self, json_path, write=False):
            super().__init__(json_path, write, access_timeout=0.3)

    monkeypatch.setattr(core._File.Json, "AccessQueue", Quick)
    (path.parent / "statistics.json.lock").write_bytes(b"")  # another process at the gate
    store = store_at(path)
    store.add(validate(1))
    store.write()
    assert log == [("exception", "AccessQueueTimeout: Await Time for File Access is Out")]
    assert not path.exists() and store._data["validate"] == [validate(1).data]


# --- the lock ------------------------------------------------------------------------


def test_lock_is_the_interpreters_own(path):
    store = store_at(path)
    assert type(store._mutex_edit) is type(threading.Lock())
    assert not store._mutex_edit.locked()


def test_add_waits_for_a_running_write_without_stopping_other_threads(path, log):
    store = store_at(path)
    put(path, {})
    holding, release = threading.Event(), threading.Event()

    def other_process():
        with core._File.Json.AccessQueue(str(path), write=False):
            holding.set()
            release.wait(10)

    holder = threading.Thread(target=other_process)
    holder.start()
    holding.wait(10)
    writer = threading.Thread(target=store.write)
    writer.start()
    time.sleep(0.2)
    assert store._mutex_edit.locked()  # the write holds the lock while it waits
    adder = threading.Thread(target=store.add, args=(validate(7),))
    adder.start()
    spins = 0
    deadline = time.time() + 0.5
    while time.time() < deadline:
        spins += 1
    assert spins > 1000 and adder.is_alive()  # this thread ran while both waited
    release.set()
    for t in (holder, writer, adder):
        t.join(20)
        assert not t.is_alive()
    assert store._data["validate"] == [validate(7).data]
    assert log == []


# --- the upload ----------------------------------------------------------------------


def test_request_body_byte_for_byte(path, log):
    put(path, {"checks": [{"name": "Ñame", "result": "pass", "timestamp": 1.25, "speed": 0.5}],
               "legacy": [{"timestamp": None}]})
    store = store_at(path)
    store.add(validate(3.5, 2.0, "proj.json"))
    request = store.create_http_request("Jürgen")
    expected = ('{"username": "Jürgen", "contents": {"checks": [{"name": "Ñame", "result": "pass", '
                '"timestamp": 1.25, "speed": 0.5}], "legacy": [{"timestamp": null}], '
                '"validate": [{"project": "proj.json", "timestamp": 3.5, "speed": 2.0}], '
                '"exported": [], "feedback_sent": [], "version": 1}}')
    assert str(request) == expected
    assert type(request.__str__()) is core._Str
    assert bytes(request) == expected.encode("utf-8")
    assert request.username == "Jürgen" and request.contents == store._data
    assert request.headers is Statistics.HttpRequest.headers == {"Content-type": "application/json"}


def test_empty_store_body(path):
    request = store_at(path).create_http_request(None)
    assert json.loads(str(request)) == {"username": None, "contents": {k: [] for k in CATEGORIES} | {"version": 1}}


def test_request_is_a_snapshot(path, log):
    store = store_at(path)
    store.add(validate(1))
    request = store.create_http_request("u")
    text = str(request)
    store.add(validate(2))
    store._data["validate"][0]["speed"] = 99
    store._clear()
    assert str(request) == text and request.contents["validate"] == [validate(1).data]
    request.contents["checks"].append({"timestamp": 5})
    assert store._data["checks"] == []


class Answer:
    def __init__(self, status):
        self.status = status


@pytest.mark.parametrize("status, accepted", [(200, True), (200.0, True), (201, False), (204, False),
                                              (500, False), ("200", False)])
def test_answer_status(status, accepted, log):
    assert bool(Statistics.HttpResponse(Answer(status)).accepted) is accepted
    assert bool(Statistics.HttpResponse._check(Answer(status))) is accepted
    assert log == []


@pytest.mark.parametrize("answer", [object(), None])
def test_answer_without_status(answer, log):
    assert Statistics.HttpResponse(answer).accepted is False
    assert len(log) == 1 and log[0][0] == "exception" and log[0][1].startswith("AttributeError: ")


def test_answer_whose_comparison_fails(log):
    class Odd:
        def __eq__(self, other):
            raise ValueError("odd status")

    assert Statistics.HttpResponse(Answer(Odd())).accepted is False
    assert log == [("exception", "ValueError: odd status")]


@pytest.mark.parametrize("status", [201, 204, 500])
def test_a_refused_answer_changes_nothing(path, log, status):
    store = store_at(path)
    store.add(validate(1))
    store.write()
    store.create_http_request("u")
    store.accept_http_response(Answer(status))
    assert store._data["validate"] == [validate(1).data] and read(path)["validate"] == [validate(1).data]
    assert log == []


def test_an_accepted_answer_without_clear(path, log):
    store = store_at(path)
    store.add(validate(1))
    store.write()
    store.create_http_request("u")
    store.accept_http_response(Answer(200), clear=False)
    assert log == [("debug", "Statistics Sent")]
    assert store._data["validate"] == [validate(1).data] and read(path)["validate"] == [validate(1).data]


def test_an_accepted_answer_clears_what_was_sent(path, log):
    put(path, {"version": 1, "checks": [Type.Checks(0.5, 1, "n", "pass").data]})
    store = store_at(path)
    store.add(validate(1))
    store.write()
    store.create_http_request("u")
    store.accept_http_response(Answer(200))
    assert log == [("debug", "Statistics Sent"), ("debug", "Clear Local Statistics")]
    assert store._data == {"version": 1, "checks": [], "validate": [], "exported": [], "feedback_sent": []}
    assert read(path) == {}
    store.write()
    assert read(path) == {k: [] for k in ["checks", "validate", "exported", "feedback_sent"]}


def test_records_that_were_not_sent_survive_the_clearing(path, log):
    here, there = store_at(path), store_at(path)
    here.add(validate(1))
    here.write()
    request = here.create_http_request("u")
    here.add(validate(2))         # added after the request was built
    there.add(Type.Checks(3, 1, "n", "pass"))
    there.write()                 # another process wrote meanwhile
    here.write()
    here.accept_http_response(Answer(200))
    assert request.contents["validate"] == [validate(1).data]
    assert here._data["validate"] == [validate(2).data]
    content = read(path)
    assert content["validate"] == [validate(2).data]
    assert content["checks"] == [Type.Checks(3, 1, "n", "pass").data]
    assert ("debug", "Clear Local Statistics") in log


def test_an_answer_without_a_request_clears_nothing(path, log):
    store = store_at(path)
    store.add(validate(1))
    store.write()
    store.accept_http_response(Answer(200))
    assert log == [("debug", "Statistics Sent")]
    assert store._data["validate"] == [validate(1).data] and read(path)["validate"] == [validate(1).data]


@pytest.mark.parametrize("remembered", [("x", 1), ({"validate": 1}, {"validate": [1]}), [{}, {}], 5])
def test_a_replaced_request_record_clears_nothing(path, log, remembered):
    store = store_at(path)
    store.add(validate(1))
    store.write()
    store._sent = remembered
    store.accept_http_response(Answer(200))
    assert store._data["validate"] == [validate(1).data] and read(path)["validate"] == [validate(1).data]


def test_a_failed_clearing_write_keeps_the_file(tmp_path, log):
    store = store_at(tmp_path / "gone" / "statistics.json")
    store.add(validate(1))
    store.create_http_request("u")
    store.accept_http_response(Answer(200))
    assert store._data["validate"] == []
    assert [level for level, _ in log] == ["debug", "exception", "debug"]


# --- several processes -------------------------------------------------------------------


WORKER = textwrap.dedent("""
    import sys, core
    class Env:
        def get_statistics_file(self):
            return sys.argv[1]
    index, count = int(sys.argv[2]), int(sys.argv[3])
    store = core._Statistics(Env())
    for i in range(count):
        store.add(core._Statistics.Type.Checks(index * 1000 + i + 0.5, 0.1, "worker %d" % index, "pass"))
        if i % 5 == 4:
            store.write()
    store.write()
""")


def test_records_of_several_processes_all_reach_the_file(path):
    workers, count = 4, 20
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, str(path), str(n), str(count)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) for n in range(workers)]
    for p in procs:
        out, err = p.communicate(timeout=240)
        assert p.returncode == 0, err.decode()
    content = read(path)
    stamps = sorted(r["timestamp"] for r in content["checks"])
    assert stamps == sorted(n * 1000 + i + 0.5 for n in range(workers) for i in range(count))
    assert list(content) == CATEGORIES
