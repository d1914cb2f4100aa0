"""The register of a `_NamesControl` replaced from outside: a set (of any
class) is used; anything else, a frozenset included, is refused with
TypeError and left as it is."""

import pytest

import core


class Names(set):
    pass


OPERATIONS = {
    "clear": lambda names: names.clear(),
    "append": lambda names: names.append("Box"),
    "remove": lambda names: names.remove("Lamp"),
    "exists": lambda names: names.exists("Lamp"),
    "get_init": lambda names: names.get_init("Lamp"),
}


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
@pytest.mark.parametrize("register", [frozenset({"Lamp"}), ["Lamp"], {"Lamp": 1}, None], ids=repr)
def test_a_register_that_is_no_set_is_refused(operation, register):
    names = core._NamesControl()
    names._names = register
    with pytest.raises(TypeError, match="the name register must be a set"):
        OPERATIONS[operation](names)
    assert names._names is register


def test_a_set_of_a_subclass_serves_as_the_register():
    names = core._NamesControl()
    names._names = register = Names({"Lamp"})
    assert names.exists("Lamp")
    assert names.get_init("Lamp") == "Lamp0"
    names.append("Box")
    names.remove("Lamp")
    assert register == {"Box"}
    names.clear()
    assert register == set()
