import pytest

import core


def registry(*names):
    names_control = core._NamesControl()
    for name in names:
        names_control.append(name)
    return names_control


@pytest.mark.parametrize(
    "registered, name, expected",
    [
        ((), "Box", "Box"),
        (("Box",), "Lamp", "Lamp"),
        (("Box",), "Box", "Box0"),
        (("Box", "Box0"), "Box", "Box1"),
        (("Box", "MyBox3"), "Box", "Box4"),
        (("Box", "Box07", "Box2"), "Box", "Box8"),
        (("Box", "Box2a", "Box-3", "Box 5", "Box+4", "Box1.5"), "Box", "Box0"),
        (("Box", "Box1Box"), "Box", "Box0"),
        (("box",), "Box", "Box"),
        (("Box", "BigBox12", "Box3"), "Box", "Box13"),
        (("Box", "Box99999999999999999999"), "Box", "Box100000000000000000000"),
        # The occurrences are taken from the left without overlap:
        # "aaa1" is "aa" + "a1", and "aaaa3" is "aa" + "aa" + "3".
        (("aa", "aaa1"), "aa", "aa0"),
        (("aa", "aaaa3"), "aa", "aa4"),
        (("Стол", "Стол7"), "Стол", "Стол8"),
        # Other decimal digits count; superscripts and other numerals do not.
        (("Box", "Box\u0663"), "Box", "Box4"),
        (("Box", "Box\uff15"), "Box", "Box6"),
        (("Box", "Box\u00b2"), "Box", "Box0"),
        (("Box", "Box\u2463"), "Box", "Box0"),
        (("Box", "Box\u00b2", "Box1"), "Box", "Box2"),
        # The empty name: each registered name counts as a whole.
        (("",), "", "0"),
        (("", "5", "a1", "07"), "", "8"),
        (("", "0"), "", "1"),
    ],
)
def test_get_init(registered, name, expected):
    names_control = registry(*registered)
    result = names_control.get_init(name)
    assert result == expected
    assert type(result) is core._Str
    # A proposal is never registered by the proposal itself.
    assert names_control.get_init(name) == expected
    assert names_control.exists(expected) is (expected in registered)


def test_get_init_proposals_are_free_when_taken_in_turn():
    names_control = registry()
    taken = []
    for name in ["Box", "Box", "Box", "BigBox", "Box", "", "", "Box1"]:
        proposal = names_control.get_init(name)
        assert proposal not in taken
        names_control.append(proposal)
        taken.append(proposal)
    assert taken == ["Box", "Box0", "Box1", "BigBox", "Box2", "", "0", "Box10"]


def test_register_operations():
    names_control = registry("A", "B")
    assert names_control.exists("A") is True and names_control.exists("C") is False
    assert names_control.append("A") is None
    assert names_control.remove("missing") is None
    assert names_control.remove("B") is None
    assert names_control.exists("B") is False
    assert names_control.rename("A", "A") is None
    assert names_control.exists("A") is True
    names_control.rename("A", "Z")
    assert names_control.exists("A") is False and names_control.exists("Z") is True
    assert names_control.clear() is None
    assert names_control.exists("Z") is False
    assert names_control.get_init("Z") == "Z"


def test_names_are_kept_as_system_text():
    names_control = registry("Box", core._str("Lamp"))
    assert all(type(name) is core._Str for name in names_control._names)
    assert names_control.exists(core._str("Box")) and names_control.exists("Lamp")
    assert sorted(names_control._get_alike("o")) == ["Box"]
    assert sorted(names_control._get_alike("")) == ["Box", "Lamp"]


def test_names_compare_as_exact_text():
    names_control = registry("Box ")
    assert names_control.exists("Box") is False
    assert names_control.get_init("Box") == "Box"
    assert names_control.get_init("Box ") == "Box 0"


def test_operations_go_through_the_instance():
    calls = []

    class Tracing(core._NamesControl):
        def remove(self, name):
            calls.append(("remove", name))
            super().remove(name)

        def append(self, name):
            calls.append(("append", name))
            super().append(name)

        def exists(self, name):
            calls.append(("exists", name))
            return super().exists(name)

        def _get_alike(self, name):
            calls.append(("alike", name))
            return ["Box41"]

    names_control = Tracing()
    names_control.rename("A", "B")
    assert names_control.get_init("B") == "B0"
    assert names_control.get_init("Box") == "Box"
    names_control.append("Box")
    assert names_control.get_init("Box") == "Box42"
    assert calls == [
        ("remove", "A"),
        ("append", "B"),
        ("exists", "B"),
        ("alike", "B"),
        ("exists", "Box"),
        ("append", "Box"),
        ("exists", "Box"),
        ("alike", "Box"),
    ]


def test_constructor_and_rename_arity():
    with pytest.raises(TypeError):
        core._NamesControl("x")
    with pytest.raises(TypeError):
        core._NamesControl().rename("only one")
    names_control = core._NamesControl()
    names_control.rename(remove="gone", append="new")
    assert names_control.exists("new")
