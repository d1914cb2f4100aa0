"""Project records: the stored form with its key orders, change tracking,
reset, clone, save through the history, selection, and the export part."""

import pytest

import core
from project_helpers import History, Rule

Record = core._Project.Settings.Record
P = core.Parameters

FLAGS = ["automatic_uv", "triangulate", "reset_xforms", "version_control"]


def export_options():
    """An export option set of two formats, the first with a changed value."""
    fbx = P.Options("fbx", "FBX", contents=(P.IntRange("smoothing", value=2),))
    options = core._Export.Options(fbx, P.Options("obj", "OBJ"))
    fbx._parameters["smoothing"].value = 5
    return options


def stored_record():
    """A stored record with rules, a pattern over them and every export part."""
    rules = Rule.List.predefined()
    empty, render, ghost = list(rules)
    return {
        "export": {
            "directory": "~/exports",
            "options": {"selected": "fbx", "formats": {"fbx": {"smoothing": 5}, "obj": {}}},
            "flags": {"automatic_uv": False, "triangulate": True, "reset_xforms": False, "version_control": True},
        },
        "rules": rules.data,
        "pattern": [{"stamp": ghost.stamp, "children": [{"stamp": render.stamp, "children": []}]}],
        "author": "ann",
        "comment": "first",
    }


def test_emtpy_gives_a_promise_record_with_every_default(history):
    record = Record.emtpy(history)
    assert type(record) is Record and record._history is history
    assert record.timestamp == 0 and record.is_promise() is True
    assert (record.author, record.comment) == ("", "")
    assert record.export.directory == "~" and record.export.get_options() == {}
    assert [getattr(record.export.flags, name) for name in FLAGS] == [False] * 4
    assert record.rules.is_empty() and record.pattern.is_empty()
    data = record.data
    assert list(data) == ["export", "rules", "pattern", "author", "comment"]
    assert list(data["export"]) == ["directory", "options", "flags"]
    assert data["export"] == {"directory": "~", "options": {}, "flags": dict.fromkeys(FLAGS, False)}
    assert list(data["export"]["flags"]) == FLAGS
    assert (data["rules"], data["pattern"], data["author"], data["comment"]) == ([], [], "", "")
    assert not hasattr(Record, "empty")


def test_a_subclass_makes_its_own_records(history):
    class Mine(Record):
        pass

    assert type(Mine.emtpy(history)) is Mine


def test_only_known_keys_are_read_and_written(history):
    record = Record(history, {"author": "ann", "extra": 1, "export": {"other": 2}})
    assert record.author == "ann" and record.comment == ""
    assert "extra" not in record.data and "other" not in record.data["export"]
    assert record.is_changed() is False


def test_stored_form_round_trip(history):
    stored = stored_record()
    record = Record(history, stored, timestamp=300)
    assert record.data == stored
    # Flags are written in their own order, whatever order they were read in.
    shuffled = dict(reversed(list(stored["export"]["flags"].items())))
    flags = Record(history, {"export": {"flags": shuffled}}).data["export"]["flags"]
    assert list(flags) == FLAGS and flags == shuffled
    assert str(record.pattern) == "ghost\n  render"
    # The pattern's nodes hold the record's own rule objects.
    ghost = list(record.rules)[2]
    assert record.pattern.children[0].rule is ghost


@pytest.mark.parametrize("timestamp, expected", [(0, 0), (-5, -5), (7.9, 7), ("300", 300), (True, 1)])
def test_timestamp_passes_through_int(history, timestamp, expected):
    record = Record(history, {}, timestamp)
    assert record.timestamp == expected and type(record.timestamp) is int


@pytest.mark.parametrize("timestamp, error", [("300.0", ValueError), (None, TypeError)])
def test_a_timestamp_int_refuses_reaches_the_caller(history, timestamp, error):
    with pytest.raises(error):
        Record(history, {}, timestamp=timestamp)


@pytest.mark.parametrize("data", [None, ["author"]])
def test_data_without_get_reaches_the_caller(history, data):
    with pytest.raises(AttributeError):
        Record(history, data)


@pytest.mark.parametrize("timestamp, promise", [(0, True), (-5, True), (1, False), (0.5, True)])
def test_is_promise(history, timestamp, promise):
    record = Record(history, {})
    record.timestamp = timestamp
    assert record.is_promise() is promise


def test_equality_goes_by_the_stored_form(history):
    first = Record(history, stored_record(), timestamp=100)
    second = Record(History(), first.data, timestamp=200)
    assert first == second and not first != second
    assert first != first.data and (first == first.data) is False
    second.comment = "other"
    assert first != second
    with pytest.raises(TypeError):
        hash(first)


def test_change_tracking_and_reset(history):
    stored = stored_record()
    record = Record(history, stored)
    assert record.is_changed() is False
    record.clear_author()
    assert record.author == "" and record.is_changed() is True
    record.reset()
    assert record.author == "ann" and record.is_changed() is False
    # Every part of the content counts, and reset replaces the content objects.
    rules = record.rules
    list(rules)[0].name = "renamed"
    record.export.flags.triangulate = False
    record.pattern.clear()
    assert record.is_changed() is True
    record.reset()
    assert record.is_changed() is False and record.rules is not rules
    assert record.data == stored


def test_options_changed_in_place_are_seen_and_undone(history):
    stored = stored_record()
    record = Record(history, stored)
    # The record holds its own copy of the stored options.
    stored["export"]["options"]["selected"] = "obj"
    assert record.export.get_options()["selected"] == "fbx"
    record.reset()
    record.export.set_options(core._Export.Options(P.Options("abc", "ABC")))
    assert record.export.get_options() == {"selected": "abc", "formats": {"abc": {}}}
    assert record.is_changed() is True
    record.reset()
    assert record.export.get_options()["selected"] == "fbx" and record.is_changed() is False


def test_options_are_handed_out_as_copies(history):
    record = Record(history, stored_record())
    handed = record.export.get_options()
    handed["formats"]["fbx"]["smoothing"] = 0
    record.data["export"]["options"]["formats"].clear()
    record.data["export"]["flags"]["triangulate"] = False
    assert record.is_changed() is False
    assert record.export.get_options() == stored_record()["export"]["options"]


def types_of(record):
    """The `types` list of each rule of the record, in order."""
    return [rule.types for rule in record.rules]


def test_rule_types_changed_in_place_are_seen_and_undone(history):
    record = Record(history, stored_record())
    render_types = types_of(record)[1]
    render_types.append("light")
    assert record.is_changed() is True
    record.reset()
    assert types_of(record)[1] == ["mesh"] and record.is_changed() is False
    types_of(record)[1].append("camera")
    record.reset()
    assert types_of(record)[1] == ["mesh"]


def test_copies_of_a_record_share_no_list_with_it(history):
    record = Record(history, stored_record())
    clone = record.clone()
    types_of(clone)[1].append("light")
    record.data["rules"][1]["types"].append("camera")
    assert types_of(record)[1] == ["mesh"] and record.is_changed() is False
    assert clone.is_changed() is True
    record.clone().save()
    types_of(history.saved[-1])[1].append("joint")
    assert types_of(record)[1] == ["mesh"]


def test_set_options_takes_only_an_option_set(history):
    record = Record(history, stored_record())
    before = record.export.get_options()
    for value in ({"selected": "obj", "formats": {}}, None, P.Options("fbx")):
        assert record.export.set_options(value) is None
        assert record.export.get_options() == before
    options = export_options()
    record.export.set_options(options)
    assert record.export.get_options() == options.data == {
        "selected": "fbx", "formats": {"fbx": {"smoothing": 5}, "obj": {}},
    }


def test_set_options_keeps_the_held_options_when_reading_the_set_fails(history):
    class Broken(core._Export.Options):
        @property
        def data(self):
            raise RuntimeError("unreadable")

    record = Record(history, stored_record())
    before = record.export.get_options()
    with pytest.raises(RuntimeError):
        record.export.set_options(Broken())
    assert record.export.get_options() == before


def test_clone_copies_through_the_stored_form(history):
    record = Record(history, stored_record(), timestamp=200)
    record.comment = "edited"
    clone = record.clone()
    assert type(clone) is Record and clone._history is history
    assert clone.timestamp == 200 and clone.comment == "edited"
    assert clone.is_changed() is False and clone == record
    assert [r.stamp for r in clone.rules] == [r.stamp for r in record.rules]
    assert not {id(r) for r in clone.rules} & {id(r) for r in record.rules}
    assert clone.pattern.children[0].rule is list(clone.rules)[2]
    clone.export.flags.automatic_uv = True
    assert record.export.flags.automatic_uv is False


def test_selection(history):
    selected = Record(history, {}, timestamp=100)
    other = Record(history, {}, timestamp=200)
    assert selected.is_selected() is True and other.is_selected() is False
    assert selected.clone().is_selected() is True
    other.select()
    assert history.pointer == 200 and selected.is_selected() is False
    # A promise record leaves the selection alone, and the history refuses
    # a timestamp it does not hold.
    other.clear_timestamp()
    assert other.timestamp == 0 and other.is_promise()
    other.select()
    Record(history, {}, timestamp=999).select()
    assert history.pointer == 200


def test_save_stores_a_copy_and_resets_the_record(history):
    record = Record(history, stored_record(), timestamp=100)
    record.author, record.comment = "bob", "second"
    assert record.save() is None
    assert (record.author, record.comment, record.timestamp) == ("ann", "first", 100)
    assert record.is_changed() is False
    (saved,) = history.saved
    assert saved is not record and (saved.author, saved.comment) == ("bob", "second")
    assert history.pointer == saved.timestamp and saved.is_selected()


def test_a_dropped_save_still_resets_the_record(history):
    class Busy(History):
        def save_record(self, record):
            pass

    record = Record(Busy(), {"author": "ann"})
    record.clear_author()
    record.save()
    assert record.author == "ann" and record.is_changed() is False


def test_a_stored_form_that_cannot_be_read_leaves_the_record(history):
    record = Record(history, stored_record())
    before = record.data
    parts = (record.export, record.rules, record.pattern)
    with pytest.raises(ValueError):
        record._apply({"author": "new", "rules": [{"range": [1]}]})
    assert record.data == before and (record.export, record.rules, record.pattern) == parts


def test_export_part_on_its_own():
    given = {"directory": "C:/out", "options": {"selected": None, "formats": {}}, "flags": {"reset_xforms": 1}}
    export = Record.Export(given)
    assert export.directory == "C:/out" and export.flags.reset_xforms == 1
    assert export.data == given | {"flags": {"automatic_uv": False, "triangulate": False, "reset_xforms": 1,
                                             "version_control": False}}
    assert export.data["options"] is not export.data["options"]
    with pytest.raises(AttributeError):
        Record.Export({"flags": None})
