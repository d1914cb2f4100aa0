"""The record history: loading from a project file's data, the pointer and its
fallbacks, saving under the save lock, baking, and the edit toggle."""

import threading
import time as real_time

import pytest

import core

Record = core._Project.Settings.Record
History = Record.History


class Owner:
    """The project that owns a history: what the history asks of it."""

    def __init__(self):
        self.saves = 0
        self.during_save = None

    def save(self):
        self.saves += 1
        if self.during_save:
            self.during_save()


class Clock:
    """The module's `time` with a wall clock that the test sets."""

    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now

    def __getattr__(self, name):
        return getattr(real_time, name)


@pytest.fixture
def clock(monkeypatch):
    clock = Clock(1000.25)
    monkeypatch.setattr(core, "time", clock)
    return clock


def record_data(author):
    return {"author": author}


def loaded(records, **more):
    history = History(Owner())
    history.load({"records": records, **more})
    return history


def three():
    return loaded({"100": record_data("a"), "200": record_data("b"), "300": record_data("c")}, selected_record=300)


def authors(records):
    return [record.author for record in records]


def test_a_new_history_is_empty():
    history = History(Owner())
    first, second = history.get_record(), history.get_record()
    assert first is not second and first.is_promise() and first._history is history
    assert list(history) == [] and history.data == {} and history.pointer == 0
    toggle = history.edit_toggle
    assert toggle.current is not toggle.current and toggle.current.timestamp == 0
    assert toggle.switch(0) is None and list(toggle) == []


@pytest.mark.parametrize("selection, pointer", [
    ({"selected_record": 999}, 100), ({}, 100), ({"selected_record": None}, 100),
    ({"selected_record": 300}, 300), ({"selected_record": "300"}, 300),
])
def test_loading_skips_keys_that_are_no_numbers_and_falls_back_to_the_first_record(selection, pointer):
    records = {"100": record_data("a"), "abc": record_data("x"), "300.7": record_data("c")}
    history = loaded(records, **selection)
    assert list(history._records) == [100, 300]
    assert history.pointer == pointer
    assert [record.timestamp for record in history.edit_toggle] == [300, 100]
    assert history.edit_toggle.current is history._records[300]


def test_keys_are_read_as_whole_numbers_and_written_as_decimal_text():
    history = loaded({"0100": record_data("a"), " 2e2 ": record_data("b"), "-5.5": record_data("c")})
    assert list(history._records) == [100, 200, -5]
    assert list(history.data) == ["100", "200", "-5"]
    assert history.data["100"] == Record(history, record_data("a")).data


def test_two_keys_of_one_number_keep_the_later_record():
    history = loaded({"100": record_data("a"), "7": record_data("b"), "100.0": record_data("c")})
    assert list(history._records) == [100, 7]
    assert history._records[100].author == "c"


@pytest.mark.parametrize("value, expected", [
    (" 12 ", True), ("1e3", True), ("1_000", True), ("inf", True), ("nan", True), (5, True), (2.5, True),
    (None, False), ("abc", False), ([], False), ("", False),
])
def test_the_timestamp_test_is_what_float_accepts(value, expected):
    assert History._is_timestamp(value) is expected


def test_the_timestamp_test_lets_other_errors_through():
    class Strange:
        def __float__(self):
            raise RuntimeError("no")

    with pytest.raises(RuntimeError):
        History._is_timestamp(Strange())


@pytest.mark.parametrize("records, error", [
    (None, AttributeError),
    ([1], AttributeError),
    ({"100": [1]}, AttributeError),
    ({"inf": {}}, OverflowError),
    ({"nan": {}}, ValueError),
])
def test_records_that_cannot_load_raise(records, error):
    with pytest.raises(error):
        loaded(records)


def test_get_record_hands_out_copies_of_the_selected_or_else_the_newest():
    history = three()
    history.pointer = 100
    record = history.get_record()
    assert record is not history._records[100] and record == history._records[100]
    assert record.timestamp == 100 and record.is_selected()
    history._pointer = 5
    assert history.get_record().timestamp == 300


def test_the_pointer_takes_only_keys_of_the_records():
    history = three()
    for value in (5, "100", [100], None):
        history.pointer = value
        assert history.pointer == 300
    history.pointer = 200.0
    assert history.pointer == 200


def test_select_record_goes_by_identity():
    history = three()
    stored = history._records[200]
    history.select_record(stored.clone())
    assert history.pointer == 300
    history.select_record(stored)
    assert history.pointer == 200


@pytest.mark.parametrize("pointer, left", [(200, [200]), (5, [])])
def test_bake_keeps_only_the_selected_record(pointer, left):
    history = three()
    history._pointer = pointer
    history.bake()
    assert list(history._records) == left and history.pointer == pointer
    assert [record.timestamp for record in history.edit_toggle] == left


def test_iteration_is_newest_first_and_sorts_when_it_begins():
    history = three()
    walk = iter(history)
    history._records[400] = Record(history, record_data("d"), timestamp=400)
    assert authors([next(walk)]) == ["d"]
    history._records[500] = Record(history, record_data("e"), timestamp=500)
    assert authors(walk) == ["c", "b", "a"]


def test_a_record_deleted_during_an_iteration_ends_it_with_key_error():
    history = three()
    walk = iter(history)
    next(walk)
    del history._records[200]
    with pytest.raises(KeyError):
        next(walk)
    assert list(walk) == []


def test_save_record_stores_selects_and_writes_under_the_whole_second(clock):
    owner = Owner()
    history = History(owner)
    first = Record(history, record_data("a"))
    history.save_record(first)
    assert first.timestamp == 1000 and history.pointer == 1000 and history._records[1000] is first
    second = Record(history, record_data("b"))
    history.save_record(second)
    assert list(history._records) == [1000] and history._records[1000] is second
    clock.now = 1001.9
    third = Record(history, record_data("c"))
    history.save_record(third)
    assert list(history._records) == [1000, 1001] and history.pointer == 1001
    assert history.edit_toggle.current is third and owner.saves == 3
    history.save_record({"author": "x"})
    assert owner.saves == 3


def test_a_save_that_finds_another_running_is_dropped_with_a_warning(clock, log_records):
    owner = Owner()
    history = History(owner)
    nested = Record(history, record_data("nested"))
    owner.during_save = lambda: history.save_record(nested)
    outer = Record(history, record_data("outer"))
    history.save_record(outer)
    assert history._records == {1000: outer} and nested.timestamp == 0 and owner.saves == 1
    assert log_records == [("warning", "Record Save Dropped - Another Save Is Running")]
    assert not history._mutex_save.locked()


def test_a_failing_project_save_releases_the_lock_and_reaches_the_caller(clock):
    owner = Owner()

    def fail():
        raise OSError("disk")

    owner.during_save = fail
    history = History(owner)
    record = Record(history, record_data("a"))
    with pytest.raises(OSError):
        history.save_record(record)
    assert record.timestamp == 1000 and not history._mutex_save.locked()
    owner.during_save = None
    history.save_record(Record(history, record_data("b")))
    assert owner.saves == 2


def test_the_save_lock_is_the_interpreters_own():
    history = History(Owner())
    assert type(history._mutex_save) is type(threading.Lock())


def test_record_save_stores_the_edits_and_goes_back(clock):
    history = three()
    record = history.get_record()
    record.author = "edited"
    record.save()
    assert record.author == "c"
    assert history.pointer == 1000 and history._records[1000].author == "edited"


def test_switch_resets_the_current_record_and_follows_list_indexing():
    history = three()
    toggle = history.edit_toggle
    toggle.current.author = "changed"
    assert toggle.switch(1).author == "b" and history._records[300].author == "c"
    toggle.current.author = "again"
    assert toggle.switch(5) is history._records[200] and toggle.current.author == "b"
    assert toggle.switch(-1) is history._records[100]
    with pytest.raises(IndexError):
        toggle.switch(-4)


def test_a_promise_record_stays_on_top_until_the_next_update():
    history = three()
    toggle = history.edit_toggle
    promise = history.get_record()
    promise.clear_timestamp()
    toggle.set_promise(promise)
    assert list(toggle)[0] is promise and toggle.current is promise and len(list(toggle)) == 4
    promise.author = "pending"
    toggle.switch(1)
    assert promise.author == "pending"
    toggle.update()
    assert promise not in list(toggle) and len(list(toggle)) == 3
    toggle.set_promise("not a record")
    assert len(list(toggle)) == 3


def test_clear_keeps_the_pointer_and_empties_the_toggles_own_list():
    history = three()
    view = history.edit_toggle._records
    history.clear()
    assert history._records == {} and history.pointer == 300
    assert view == [] and history.edit_toggle._records is view and history.edit_toggle._current is None
