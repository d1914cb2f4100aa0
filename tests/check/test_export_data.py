"""Export data: the switches, the work list and the export format options."""

import json

import pytest

import core

P = core.Parameters
Flags = core._Export.Flags
Queue = core._Export.Queue
Options = core._Export.Options
Status = core.Constants.Plugin.Status

FLAG_KEYS = ["automatic_uv", "triangulate", "reset_xforms", "version_control"]


# --- Flags -------------------------------------------------------------------


def test_flags_start_off_and_store_in_fixed_order():
    flags = Flags()
    assert list(flags.data.items()) == [(k, False) for k in FLAG_KEYS]
    flags.triangulate = True
    data = flags.data
    assert data["triangulate"] is True and data is not flags.data


@pytest.mark.parametrize(
    "stored, expected",
    [
        ({}, [False] * 4),
        ({"triangulate": True, "other": 1}, [False, True, False, False]),
        ({"automatic_uv": 1, "reset_xforms": "yes", "version_control": None},
         [1, False, "yes", None]),
    ],
)
def test_flags_load_takes_values_unconverted(stored, expected):
    flags = Flags()
    for key in FLAG_KEYS:
        setattr(flags, key, True)
    flags.load(stored)
    assert flags.data == dict(zip(FLAG_KEYS, expected))
    assert list(flags.data) == FLAG_KEYS


def test_flags_round_trip_through_json():
    flags = Flags()
    flags.version_control = True
    copy = Flags()
    copy.load(json.loads(json.dumps(flags.data)))
    assert copy.data == flags.data


class HalfMapping:
    """Gives two values, then fails: no switch may change."""

    def __init__(self):
        self.calls = 0

    def get(self, key, default):
        self.calls += 1
        if self.calls > 2:
            raise KeyError(key)
        return True


@pytest.mark.parametrize("bad", [None, [("triangulate", True)], HalfMapping()])
def test_flags_load_of_a_non_mapping_changes_nothing(bad):
    flags = Flags()
    with pytest.raises((AttributeError, KeyError)):
        flags.load(bad)
    assert flags.data == dict.fromkeys(FLAG_KEYS, False)


# --- Queue and tasks -------------------------------------------------------------


def test_queue_keeps_tasks_in_order_with_repeats():
    queue = Queue()
    assert queue.is_empty() and len(queue) == 0 and list(queue) == []
    first, second = Queue.Task("a"), Queue.Task("b")
    for task in (first, second, first):
        queue.add(task)
    assert list(queue) == [first, second, first] and len(queue) == 3 and not queue.is_empty()
    tasks = queue._tasks
    queue.clear()
    queue.clear()
    assert queue.is_empty() and queue._tasks is tasks


def test_task_roots_and_confirmation():
    task = Queue.Task("Hero")
    assert task.name == "Hero" and task.roots == [] and task.is_empty()
    assert task.is_confirmed() is Status.Failure
    task.add()
    assert task.is_empty()
    task.add("|a", "|b")
    task.add("|a")
    assert task.roots == ["|a", "|b", "|a"] and not task.is_empty()
    task.confirm()
    task.confirm()
    assert task.is_confirmed() is Status.Success


def test_task_name_is_kept_unchanged():
    name = object()
    assert Queue.Task(name).name is name
    assert Queue.Task(name="x").name == "x"


# --- Options -------------------------------------------------------------------


def fmt(attr, label=None, value=2):
    return P.Options(attr, label if label is not None else attr.upper(), "",
                     (P.IntRange("smoothing", value=value), P.Switch("embed")))


@pytest.fixture
def formats():
    return fmt("fbx"), fmt("obj"), fmt("abc")


def test_empty_set():
    options = Options()
    assert options.selected is None and list(options) == []
    options.select("fbx")
    options.load({"formats": 5, "selected": "x"})
    assert options.selected is None
    assert options.data == {"selected": None, "formats": {}}
    clone = options.clone()
    assert clone is not options and clone.data == options.data and clone.selected is None


def test_construction_keeps_option_sets_only(formats):
    options = Options(formats[0], "obj", None, 3, formats[1])
    assert list(options) == [formats[0], formats[1]]
    assert options.fbx is formats[0] and options.obj is formats[1]
    assert not hasattr(options, "abc")
    assert options.selected is formats[0]


@pytest.mark.parametrize("key", ["abc", "ABC"])
def test_select_by_attr_or_label(formats, key):
    options = Options(*formats)
    options.select(key)
    assert options.selected is formats[2]


@pytest.mark.parametrize("key", ["nothing", None, 0])
def test_select_of_an_unknown_value_keeps_the_selection(formats, key):
    options = Options(*formats)
    options.select("obj")
    options.select(key)
    assert options.selected is formats[1]


def test_select_by_object_only_for_the_very_object(formats):
    options = Options(*formats)
    options.select(formats[1])
    assert options.selected is formats[1]
    options.select(formats[2].clone())
    assert options.selected is formats[1]


def test_select_tries_each_format_with_all_three_tests():
    # "obj" is the label of the first format and the attr of the second.
    first, second = fmt("fbx", label="obj"), fmt("obj", label="OBJ")
    options = Options(first, second)
    options.select("obj")
    assert options.selected is first
    options.select("OBJ")
    assert options.selected is second
    # the clone restores its selection by the attr alone
    assert options.clone().selected.attr == "obj"


def test_select_of_the_empty_label():
    options = Options(fmt("fbx"), fmt("obj", label=""))
    options.select("")
    assert options.selected.attr == "obj"


def test_data_holds_changed_values_only(formats):
    options = Options(*formats)
    formats[1].load({"smoothing": 7})
    options.select("obj")
    assert options.data == {"selected": "obj", "formats": {"fbx": {}, "obj": {"smoothing": 7}, "abc": {}}}
    assert list(options.data) == ["selected", "formats"]


def test_load_resets_every_format_and_selects(formats):
    options = Options(*formats)
    formats[0].load({"smoothing": 9})
    options.load({"formats": {"abc": {"embed": True}, "zzz": {"smoothing": 1}}, "selected": "abc"})
    assert formats[0].data == {} and formats[2].data == {"embed": True}
    assert options.selected is formats[2]
    options.load({})
    assert formats[2].data == {} and options.selected is formats[2]
    options.load({"selected": "missing"})
    assert options.selected is formats[2]


def test_load_of_a_non_mapping_changes_nothing(formats):
    options = Options(*formats)
    formats[0].load({"smoothing": 9})
    with pytest.raises(AttributeError):
        options.load(None)
    assert formats[0].data == {"smoothing": 9}


def test_load_stops_at_a_refused_format(formats):
    options = Options(*formats)
    options.select("abc")
    formats[1].load({"smoothing": 9})
    with pytest.raises(AttributeError):
        options.load({"formats": {"fbx": {"smoothing": 4}, "obj": None}, "selected": "fbx"})
    assert formats[0].data == {"smoothing": 4}
    assert formats[1].data == {}  # reset before it refused
    assert options.selected is formats[2]


def test_shared_attr():
    first, second = fmt("fbx", label="one"), fmt("fbx", label="two")
    second.load({"smoothing": 5})
    options = Options(first, second)
    assert list(options) == [first, second] and options.fbx is second
    options.select("fbx")
    assert options.selected is first
    assert options.data["formats"] == {"fbx": {"smoothing": 5}}
    options.load({"formats": {"fbx": {"smoothing": 8}}})
    assert first.data == second.data == {"smoothing": 8}


def test_clone_is_independent(formats):
    options = Options(*formats)
    options.select("obj")
    formats[1].load({"smoothing": 3})
    clone = options.clone()
    assert clone.selected.attr == "obj" and clone.selected is not formats[1]
    assert clone.data == options.data
    assert all(a is not b for a, b in zip(clone, options))
    clone.obj.load({"smoothing": 40})
    clone.select("abc")
    assert formats[1].data == {"smoothing": 3} and options.selected is formats[1]


def test_stored_form_survives_json(formats):
    options = Options(*formats)
    formats[2].load({"embed": True, "smoothing": 1})
    options.select("abc")
    stored = json.loads(json.dumps(options.data))
    other = Options(fmt("fbx"), fmt("obj"), fmt("abc"))
    other.load(stored)
    assert other.data == options.data


@pytest.mark.parametrize("name", ["select", "load", "clone", "data", "selected", "_select_any", "_options", "_selected"])
def test_a_format_named_like_a_member_leaves_the_member_working(name):
    odd, plain = fmt(name), fmt("fbx")
    options = Options(plain, odd)
    assert list(options) == [plain, odd]
    options.select(name)
    assert options.selected is odd
    assert options.data["selected"] == name
    assert options.clone().selected.attr == name


def test_equality_that_raises_reaches_the_caller(formats):
    class Odd:
        def __eq__(self, other):
            raise RuntimeError("no comparison")

    options = Options(*formats)
    with pytest.raises(RuntimeError):
        options.select(Odd())
    assert options.selected is formats[0]
