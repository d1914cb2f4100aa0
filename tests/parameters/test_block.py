import json

import pytest

import core

P = core.Parameters


def inputs():
    return (
        P.IntRange("count", value=7),
        P.Switch("strict", True),
        P.ComboBox("mode", [P.ComboBox.Item("fast"), P.ComboBox.Item("full", selected=True)]),
    )


DEFAULT_STATE = {"count": {"value": 7}, "strict": {"enabled": True}, "mode": {"selected_attr": "full"}}


@pytest.fixture
def block():
    return P.Block(*inputs())


# ---------------------------------------------------------------------------
# Block: defaults and load


def test_new_block_has_its_defaults_and_no_task(block):
    assert block.defaults == [{"as_info": False, "state": DEFAULT_STATE}]
    assert block.defaults[0]["state"] is block.defaults[0]["state"]
    assert (block.length, len(block), list(block), block.data) == (0, 0, [], [])
    assert block.empty is False and block.complex is False and block.as_info is False


def test_block_without_inputs():
    block = P.Block()
    assert block.empty is True
    assert block.defaults == [{"as_info": False, "state": {}}]
    block.load([])
    (task,) = block
    assert task.state == {}


@pytest.mark.parametrize("stored", [[], None, {}, ""])
def test_load_of_nothing_gives_one_default_task(block, stored):
    block.load(stored)
    (task,) = block
    assert task.number == 1 and block.length == 1
    assert task.data == {"as_info": False, "state": DEFAULT_STATE}


def test_load_keeps_order_numbers_and_stored_values(block):
    stored = [
        {"as_info": True, "state": {"count": {"value": 1}}},
        {"as_info": False, "state": {"count": {"value": 2}, "mode": {"selected_attr": "fast"}}},
        {"as_info": 1, "state": {"strict": {"enabled": False}}},
    ]
    block.load(stored)
    assert [task.number for task in block] == [1, 2, 3]
    assert [task.as_info for task in block] == [True, False, 1]
    assert [task.count.value for task in block] == [1, 2, 7]
    assert [task.mode.get_selected().attr for task in block] == ["full", "fast", "full"]
    assert block.data[1] == {"as_info": False, "state": {
        "count": {"value": 2}, "strict": {"enabled": True}, "mode": {"selected_attr": "fast"}}}


def test_saved_block_survives_json_and_a_new_load(block):
    block.load([{"as_info": True, "state": {"count": {"value": 3}}}, {}])
    block.append_task().strict.enabled = False
    text = json.dumps(block.data)
    again = P.Block(*inputs())
    again.load(json.loads(text))
    assert again.data == block.data
    assert json.dumps(again.data) == text


def test_missing_keys_take_the_block_values(block):
    block.as_info = 1
    assert block.as_info is True
    block.load([{}])
    (task,) = block
    assert task.as_info is True
    assert task.state == DEFAULT_STATE
    # Values a stored state leaves out are the declared ones.
    block.load([{"state": {"count": {}, "strict": {}, "mode": {}}}])
    (task,) = block
    assert task.state == DEFAULT_STATE


def test_load_replaces_every_task(block):
    block.load([{}, {}])
    old = list(block)
    block.load([{}])
    assert len(block) == 1 and list(block)[0] not in old


@pytest.mark.parametrize(
    "stored, error",
    [
        ([{}, None, {}], AttributeError),
        ([{"state": {}}, "text"], AttributeError),
        (5, TypeError),
        ([{}, {"as_info": True, "state": {}}, 7], AttributeError),
    ],
)
def test_a_failed_load_keeps_the_tasks_held_before(block, stored, error):
    block.load([{"as_info": True, "state": {"count": {"value": 3}}}, {}])
    held, data = list(block), block.data
    with pytest.raises(error):
        block.load(stored)
    assert list(block) == held and [task.number for task in block] == [1, 2]
    assert block.data == data


def test_a_task_that_cannot_be_made_keeps_the_tasks_held_before():
    class Uncopyable(P.Switch):
        copies = 0

        def clone(self):
            Uncopyable.copies += 1
            if Uncopyable.copies > 1:
                raise LookupError("no copy")
            return super().clone()

    block = P.Block(Uncopyable("flag"))
    block.load([{}])
    (held,) = block
    with pytest.raises(LookupError):
        block.load([{}])
    assert list(block) == [held] and held.number == 1


def test_block_takes_inputs_by_position_only():
    with pytest.raises(TypeError):
        P.Block(count=P.IntRange("count"))


def test_default_state_skips_what_has_no_stored_form():
    class Partial:
        data = {"value": 1}

    state = P.Block._get_state([P.IntRange("a"), 5, Partial(), P.Switch("b")])
    assert state == {"a": {"value": 50}, "b": {"enabled": False}}
    with pytest.raises(NotImplementedError):
        P.Block(P._Input("bare"))


# ---------------------------------------------------------------------------
# Block: editing the task list


def test_append_remove_and_renumber(block):
    block.load([{}, {}])
    block.as_info = True
    task = block.append_task()
    assert task.number == 3 and task.as_info is True and task.state == DEFAULT_STATE
    first, middle, last = block
    block.remove_task(middle)
    assert list(block) == [first, last] and [t.number for t in block] == [1, 2]
    other = P.Block(*inputs())
    other.load([])
    block.remove_task(next(iter(other)))
    block.remove_task("not a task")
    assert len(block) == 2


@pytest.mark.parametrize("removed", [0, 2, 4])
def test_numbers_run_from_one_after_each_append_and_removal(block, removed):
    for count in range(1, 6):
        assert block.append_task().number == count
    tasks = list(block)
    block.remove_task(tasks[removed])
    assert list(block) == tasks[:removed] + tasks[removed + 1:]
    assert [t.number for t in block] == [1, 2, 3, 4]
    assert block.append_task().number == 5


def test_a_replaced_renumbering_runs_after_each_append_and_removal(block):
    calls = []

    class Numbered(P.Block):
        def update_numerator(self):
            calls.append(len(self))
            super().update_numerator()

    block = Numbered(*inputs())
    block.append_task()
    task = block.append_task()
    block.remove_task(task)
    block.remove_task(task)
    assert calls == [1, 2, 1]


class Equal:
    """An element of the task list that equals any task."""

    def __eq__(self, other):
        return True


def test_removal_takes_the_first_equal_element_as_the_list_does(block):
    block.load([{}, {}])
    first, second = block
    block._tasks.insert(0, Equal())
    block.remove_task(second)
    assert list(block) == [first, second] and [t.number for t in block] == [1, 2]


def test_a_task_list_that_changes_while_renumbering(block):
    class Shrinking(P.Block.Task):
        def __setattr__(self, name, value):
            if name == "number" and value > 1 and holder:
                holder[0]._tasks.clear()
            super().__setattr__(name, value)

    holder = []
    block.load([{}, {}, {}])
    block._tasks[1:] = [Shrinking(block._inputs), Shrinking(block._inputs)]
    holder.append(block)
    block.remove_task(block._tasks[0])
    assert list(block) == []


def test_reset_empties_without_renumbering(block):
    block.load([{}, {}])
    tasks = list(block)
    block.reset()
    assert block.length == 0 and block.data == []
    assert [t.number for t in tasks] == [1, 2]
    block.load(block.data)
    assert len(block) == 1


def test_flags_store_truth_values(block):
    block.complex = "yes"
    block.as_info = "yes"
    assert block.complex is True and block.as_info is True
    block.complex = ""
    assert block.complex is False
    assert "complex" not in json.dumps(block.defaults)


def test_block_clone(block):
    block.as_info = True
    block.complex = True
    block.load([{}])
    copy = block.clone()
    assert copy.as_info is True and copy.complex is True
    assert copy._inputs == block._inputs and all(a is b for a, b in zip(copy._inputs, block._inputs))
    assert copy.defaults == block.defaults and copy.length == 0


def test_block_clone_reads_the_flag_properties(block):
    Flagged = type("Flagged", (P.Block,), {
        "as_info": property(lambda self: True),
        "complex": property(lambda self: True),
    })
    copy = Flagged(*block._inputs).clone()
    assert type(copy) is P.Block
    assert copy.as_info is True and copy.complex is True


# ---------------------------------------------------------------------------
# Tasks


def test_tasks_work_on_their_own_copies(block):
    declared = block._inputs
    block.load([{}, {}])
    first, second = block
    assert first.count is not second.count
    assert all(copy is not source for copy, source in zip(first, declared))
    first.count.value = 99
    assert second.count.value == 7 and declared[0].value == 7
    assert list(first) == [first.count, first.strict, first.mode]


def test_task_clone_is_an_independent_copy(block):
    block.load([{"as_info": True, "state": {"count": {"value": 3}, "mode": {"selected_attr": "fast"}}}])
    (task,) = block
    copy = task.clone()
    assert copy.number == 0 and copy.as_info is True
    assert copy.data == task.data
    copy.count.value = 11
    copy.mode.set_selected(copy.mode.full)
    assert task.count.value == 3 and task.mode.get_selected().attr == "fast"
    copy.assert_no_errors()


@pytest.mark.parametrize(
    "state",
    [None, {"count": {"value": 1}, "unknown": {"value": 2}, "strict": {"enabled": False}}, [("count", {})]],
)
def test_load_errors_are_kept_and_raised_later(block, state):
    block.load([{"state": state}])
    (task,) = block
    with pytest.raises(AttributeError):
        task.assert_no_errors()
    with pytest.raises(AttributeError):
        task.clone().assert_no_errors()


def test_a_load_stops_at_the_first_failure(block):
    block.load([{"state": {"count": {"value": 1}, "unknown": {}, "strict": {"enabled": False}}}])
    (task,) = block
    assert task.count.value == 1 and task.strict.enabled is True
    error = task._load_exceptions[0]
    with pytest.raises(AttributeError) as caught:
        task.assert_no_errors()
    assert caught.value is error
    task.load(None)
    assert len(task._load_exceptions) == 2


def test_input_load_failures_are_kept(block):
    block.load([{"state": {"count": None}}])
    (task,) = block
    with pytest.raises(AttributeError):
        task.assert_no_errors()


def test_repeated_name_is_a_build_error():
    block = P.Block(P.IntRange("count", value=1), P.IntRange("count", value=2))
    assert block.defaults[0]["state"] == {"count": {"value": 2}}
    block.load([])
    (task,) = block
    assert task.data == {"as_info": False, "state": {"count": {"value": 2}}}
    assert type(task._build_exceptions[0]) is core.Error.AttributeNameRepeat
    assert len(task._load_exceptions) == 1
    with pytest.raises(core.Error.AttributeNameRepeat):
        task.assert_no_errors()
    # The member set before the failure stays.
    assert task.count.value == 1


def test_a_task_whose_build_failed_keeps_the_state_it_loaded():
    block = P.Block(P.IntRange("count", value=1), P.Switch("strict"), P.IntRange("count", value=2))
    stored = [
        {"as_info": True, "state": {"strict": {"enabled": True}, "count": {"value": 5}, "gone": {"text": "x"}}},
        {"as_info": False, "state": {}},
    ]
    block.load(stored)
    first, second = block
    for task in block:
        with pytest.raises(core.Error.AttributeNameRepeat):
            task.assert_no_errors()
    assert len(first._load_exceptions) == 1 and second._load_exceptions == []
    # Saving gives back what was loaded, in its order, through every copy.
    assert block.data == stored
    assert list(block.data[0]["state"]) == ["strict", "count", "gone"]
    assert first.clone().data == stored[0]
    again = P.Block(*block._inputs)
    again.load(json.loads(json.dumps(block.data)))
    assert again.data == stored
    first.load({"count": {"value": 6}})
    assert first.state == {"count": {"value": 6}}


def test_objects_that_are_no_inputs_are_a_build_error():
    group = P.Group("g", (P.Switch("flag"),))
    block = P.Block(P.Switch("flag"), group)
    block.load([])
    (task,) = block
    assert type(task._build_exceptions[0]) is core.Error.ParameterInputType
    assert str(task._build_exceptions[0]) == "Used Wrong Class Type in Parameter Block"
    with pytest.raises(core.Error.ParameterInputType):
        task.clone().assert_no_errors()


def test_an_element_that_cannot_be_copied_fails_the_task():
    block = P.Block(P.Switch("flag"), 5)
    with pytest.raises(AttributeError):
        block.load([])
    with pytest.raises(AttributeError):
        P.Block.Task([5])


@pytest.mark.parametrize(
    "name",
    ["data", "state", "load", "clone", "assert_no_errors", "_build", "number", "as_info", "_table", "_inputs",
     "_build_exceptions", "_load_exceptions", "_kept"],
)
def test_an_input_named_like_a_task_member_is_a_build_error(name):
    block = P.Block(P.Switch("flag"), P.IntRange(name))
    block.load([])
    (task,) = block
    error = task._build_exceptions[0]
    assert type(error) is core.Error.WrongAttributeName
    assert str(error) == 'Wrong Name for Attribute - "%s"' % name
    # Nothing of the task was hidden.
    assert task.data["state"] == block.defaults[0]["state"] and task.number == 1
    assert callable(task.load) and isinstance(task._table, dict)
    with pytest.raises(core.Error.WrongAttributeName):
        task.clone().assert_no_errors()


def test_names_of_other_members_stay_reachable():
    block = P.Block(P.Switch("complex"), P.IntRange("length"), P.RegEx("empty"))
    block.load([])
    (task,) = block
    task.assert_no_errors()
    assert task.complex.enabled is False and task.length.value == 50 and task.empty.text == ".+"


def int_slices():
    return P.IntSliceList("value", P.IntSlice(P.IntRange("a", value=1), P.IntRange("b", value=2)), [])


@pytest.mark.parametrize(
    "make, wrong",
    [
        (lambda: P.IntRange("value", value=3), {"value": "oops"}),
        (lambda: P.IntRange("value", value=3), {"value": 3.0}),
        (lambda: P.FloatRange("value", value=0.5), {"value": 1}),
        (lambda: P.Switch("value", True), {"enabled": 1}),
        (lambda: P.RegEx("value"), {"text": None}),
        (int_slices, [{"start": {"value": 4}, "stop": {"value": "9"}}]),
    ],
    ids=["int_text", "int_equal_float", "float_int", "switch_int", "regex_none", "slice_text"],
)
def test_a_stored_value_the_input_cannot_hold_is_a_load_error(make, wrong):
    block = P.Block(P.Switch("first"), make(), P.IntRange("last", value=1))
    declared = block.defaults[0]["state"]["value"]
    stored = [{"as_info": False, "state": {"first": {"enabled": True}, "value": wrong, "last": {"value": 9}}}]
    block.load(stored)
    (task,) = block
    # The run's copy is made and reports the value, as the task does.
    copy = task.clone()
    for holder in (task, copy):
        with pytest.raises(TypeError) as caught:
            holder.assert_no_errors()
        assert str(caught.value) == 'Wrong Stored Value for Parameter - "value": %r' % (wrong,)
        assert isinstance(caught.value.__cause__, TypeError)
    # The input holds its declared value; the entries around it are loaded;
    # saving keeps what was stored.
    assert task.value.data == declared
    assert task.first.enabled is True and task.last.value == 9
    assert block.data == stored and copy.data == stored[0]
    assert json.loads(json.dumps(block.data)) == stored


def test_a_refused_value_yields_to_an_edit_or_a_later_load():
    block = P.Block(P.IntRange("count", value=7), P.Switch("strict"))
    block.load([{"state": {"count": {"value": "oops"}}}])
    (task,) = block
    assert task.state["count"] == {"value": "oops"}
    task.count.value = 5
    assert task.state == {"count": {"value": 5}, "strict": {"enabled": False}}
    task.count.value = 7
    task.load({"count": {"value": "oops"}})
    task.load({"count": {"value": 8}})
    assert task.state["count"] == {"value": 8} and task._kept == {}
    assert len(task._load_exceptions) == 2


def test_a_failed_copy_message_carries_the_copy_error():
    class Picky(P.Switch):
        def clone(self):
            if self.enabled == "bad":
                raise ValueError("not this one")
            return Picky(self.attr, self.enabled)

    task = P.Block.Task([Picky("flag")])
    task.load({"flag": {"enabled": "bad"}})
    with pytest.raises(TypeError) as caught:
        task.assert_no_errors()
    assert str(caught.value) == (
        "Wrong Stored Value for Parameter - \"flag\": {'enabled': 'bad'} (ValueError: not this one)"
    )
    assert task.flag.enabled is False and task.state == {"flag": {"enabled": "bad"}}


def test_interrupts_are_not_kept():
    class Interrupting(P.IntRange):
        def load(self, data):
            raise KeyboardInterrupt

    task = P.Block.Task([P.Switch("flag")])
    task._table["flag"] = Interrupting("flag")
    with pytest.raises(KeyboardInterrupt):
        task.load({"flag": {}})
    assert task._load_exceptions == []


def test_task_as_info_default():
    task = P.Block.Task(inputs())
    assert task.as_info is False and task.number == 0
    assert P.Block.Task(iter(inputs()), as_info="x").as_info == "x"
