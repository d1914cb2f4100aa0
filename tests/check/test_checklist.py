"""Check._List: controls bound to a check configuration, categories, saving."""

import pytest

import core

P = core.Parameters
Config = core._Settings.Check.Config
CheckList = core.Check._List


class Mid(core.Check.Base):
    pass


def check_class(class_id, category="object", scene_oriented=False, block=None):
    """A check class with one integer input unless `block` says otherwise."""
    make = block or (lambda: P.Block(P.IntRange("count", value=1)))
    return type(class_id.title(), (Mid,), {
        "class_id": class_id,
        "short_name": class_id.upper(),
        "description": f"about {class_id}",
        "category": category,
        "scene_oriented": scene_oriented,
        "parameters": staticmethod(make),
    })


A = check_class("a", "Scene", scene_oriented=True)
B = check_class("b", "mesh")
C = check_class("c", "SCENE")
D = check_class("d", "Mesh")


def stored(count, as_info=False):
    return [{"as_info": as_info, "state": {"count": {"value": count}}}]


def records(config):
    return {record.class_id: (record.enabled, record.opened, record.parameters) for record in config}


def test_a_checklist_without_configuration():
    checklist = CheckList([A, B])
    assert checklist.config is None
    assert [(c.name, c.check, c.enabled, c.opened, c._state, len(c.parameters)) for c in checklist] == [
        ("A", A, False, False, None, 0), ("B", B, False, False, None, 0)]
    assert [c.description for c in checklist] == ["about a", "about b"]
    checklist.save()
    assert all(c._state is None and len(c.parameters) == 0 for c in checklist)
    assert checklist.is_empty()


def test_categories_in_order_of_their_first_control_and_case_blind():
    checklist = CheckList([A, B, C, D])
    categories = checklist.categories
    assert [(category.name, [c.name for c in category]) for category in categories] == [
        ("scene", ["A", "C"]), ("mesh", ["B", "D"])]
    assert list(categories) == []  # a generator runs through once
    assert checklist.categories is not checklist.categories
    empty = CheckList(iter([]))
    assert list(empty) == [] and list(empty.categories) == [] and empty.is_empty()


def test_loading_completes_the_configuration_in_place_and_keeps_other_records():
    config = Config({"a": {"enabled": True, "opened": True, "parameters": stored(5)}, "gone": {"enabled": True}})
    checklist = CheckList([A, B], config=config)
    assert checklist.config is config
    a, b = checklist
    assert (a.enabled, a.opened, [t.count.value for t in a.parameters]) == (True, True, [5])
    assert (b.enabled, b.opened, [t.count.value for t in b.parameters]) == (False, False, [1])
    assert records(config) == {"a": (True, True, stored(5)), "gone": (True, False, []), "b": (False, False, {})}
    assert a._state is config.get("a") and b._state is config.get("b")


@pytest.mark.parametrize("other", [None, {"a": {"enabled": True}}, [], "config"])
def test_only_a_configuration_is_loaded(other):
    config = Config({"a": {"enabled": True}})
    checklist = CheckList([A], config=config)
    (control,) = checklist
    checklist.load(other)
    assert checklist.config is config and control._state is config.get("a") and control.enabled is True
    assert CheckList([A], config=other).config is None


def test_saving_an_enabled_control_writes_its_flags_and_tasks():
    config = Config({})
    checklist = CheckList([A, B], config=config)
    a, b = checklist
    a.enabled = a.opened = True
    next(iter(a.parameters)).count.value = 7
    a.parameters.append_task()
    checklist.save()
    assert config.data == {"a": {"enabled": True, "opened": True, "parameters": stored(7) + stored(1)}}


def test_saving_a_disabled_control_keeps_no_edits():
    config = Config({"b": {"enabled": True, "opened": True, "parameters": stored(4)}})
    checklist = CheckList([B], config=config)
    (b,) = checklist
    b.enabled = False
    next(iter(b.parameters)).count.value = 9
    b.parameters.append_task()
    checklist.save()
    assert records(config)["b"] == (False, False, stored(1))
    assert config.data == {} and config.is_empty()
    checklist.load(config)
    assert [t.count.value for t in b.parameters] == [1] and b.opened is False
    # The record holds a copy: changing it leaves the block's defaults alone.
    config.get("b").parameters[0]["state"]["count"]["value"] = 6
    assert b.parameters.defaults == stored(1)


def test_get_takes_the_enabled_controls_of_one_orientation():
    checklist = CheckList([A, B, D], config=Config({"a": {"enabled": True}, "b": {"enabled": True}}))
    a, b, d = checklist
    assert checklist.get() == [b]
    assert checklist.get(scene_oriented=True) == [a]
    assert checklist.get(enabled=False) == [b, d]
    assert checklist.get(False, True) == [a]
    assert not checklist.is_empty()


def test_enabled_controls_are_read_as_the_iteration_reaches_them():
    checklist = CheckList([A, B, D])
    a, b, d = checklist
    a.enabled = True
    walk = checklist.iterator(enabled=True)
    assert next(walk) is a
    d.enabled = True
    assert list(walk) == [d]
    assert list(checklist.iterator(enabled=0)) == [a, b, d] == list(checklist)


def test_clear_unbinds_the_controls_and_keeps_the_configuration():
    config = Config({"a": {"enabled": True, "opened": True, "parameters": stored(3)}})
    checklist = CheckList([A], config=config)
    checklist.clear()
    (a,) = checklist
    assert checklist.config is config
    assert (a.enabled, a.opened, a._state, len(a.parameters)) == (False, False, None, 0)
    checklist.save()
    assert config.data == {"a": {"enabled": True, "opened": True, "parameters": stored(3)}}


def test_checklists_over_one_configuration_share_its_records():
    config = Config({"a": {"enabled": True}})
    first, second = CheckList([A], config=config), CheckList([A], config=config)
    (one,), (two,) = first, second
    assert one._state is two._state and one.parameters is not two.parameters
    two.enabled = False
    second.save()
    assert config.data == {}


def test_a_class_that_cannot_declare_its_parameters_fails_the_construction():
    def broken():
        raise RuntimeError("no block")

    with pytest.raises(RuntimeError, match="no block"):
        CheckList([A, check_class("x", block=broken)])


def test_host_overrides_of_the_iterator_are_followed():
    class Filtered(CheckList):
        def iterator(self, enabled=False):
            return (c for c in super().iterator(enabled) if c.check is not A)

    checklist = Filtered([A, B], config=Config({"a": {"enabled": True}}))
    assert checklist.is_empty() and checklist.get(enabled=False) == [list(checklist)[0]]
