import pytest

import core

NamedBuffer = core.Structure.NamedBuffer


def test_empty_buffer():
    buffer = NamedBuffer()
    assert isinstance(buffer, list)
    assert buffer.name == "" and list(buffer) == []
    assert buffer.length == 0
    assert buffer.is_empty() is True
    assert buffer.has_issues() is False


@pytest.mark.parametrize(
    "args, kwargs, name, items",
    [
        (("checks",), {}, "checks", []),
        ((None,), {}, None, []),
        ((), {"items": "ab"}, "", ["a", "b"]),
        (("n", [1, 2, 3]), {}, "n", [1, 2, 3]),
        ((), {"name": 5, "items": (x * x for x in range(3))}, 5, [0, 1, 4]),
        ((), {"items": {"k": 1}}, "", ["k"]),
    ],
)
def test_construction(args, kwargs, name, items):
    buffer = NamedBuffer(*args, **kwargs)
    assert buffer.name is name or buffer.name == name
    assert type(buffer.name) is type(name)
    assert list(buffer) == items
    assert buffer.length == len(items)


def test_name_is_stored_unchanged():
    text = "plain"
    buffer = NamedBuffer(text)
    assert buffer.name is text


def test_append_then_clear_keeps_name():
    buffer = NamedBuffer("faces")
    buffer.append("|root|mesh")
    assert buffer.has_issues() is True and buffer.is_empty() is False and buffer.length == 1
    assert buffer.clear() is None
    assert buffer.is_empty() is True and buffer.length == 0
    assert buffer.name == "faces"
    buffer.extend([1, 2])
    assert buffer == [1, 2]


def test_equality_ignores_name():
    assert NamedBuffer("a", [1, 2]) == NamedBuffer("b", [1, 2])
    assert NamedBuffer("a", [1]) != NamedBuffer("a", [2])
    assert NamedBuffer("a", [1, 2]) == [1, 2]


def test_length_is_a_property_and_the_tests_are_methods():
    buffer = NamedBuffer(items=[1])
    assert isinstance(NamedBuffer.__dict__["length"], property)
    with pytest.raises(AttributeError):
        buffer.length = 3
    assert callable(buffer.is_empty) and callable(buffer.has_issues)
    # A bound method is always true: the tests must be called.
    assert bool(NamedBuffer().is_empty) is True


def test_default_items_is_one_shared_empty_tuple():
    assert NamedBuffer.__init__.__defaults__ == ("", ())
    first, second = NamedBuffer(), NamedBuffer()
    first.append(1)
    assert second == []


def test_reinit_starts_from_an_empty_list():
    buffer = NamedBuffer("a", [1, 2])
    buffer.__init__("b", [3])
    assert buffer == [3] and buffer.name == "b"


def test_subclass_operations_are_honoured():
    popped = []

    class Tracked(NamedBuffer):
        def pop(self, *args):
            item = super().pop(*args)
            popped.append(item)
            return item

        def extend(self, items):
            super().extend(item.upper() for item in items)

    buffer = Tracked("t", ["a", "b", "c"])
    assert buffer == ["A", "B", "C"]
    buffer.clear()
    assert popped == ["C", "B", "A"]

    class AlwaysFull(NamedBuffer):
        @property
        def length(self):
            return 1

    full = AlwaysFull()
    assert full.is_empty() is False and full.has_issues() is True

