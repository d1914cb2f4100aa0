"""Check.Base and the contract test that admits a check class."""

import pytest

import core


class Mid(core.Check.Base):
    pass


def make(**attributes):
    return type("Probe", (Mid,), attributes)


def test_the_base_class_declares_an_empty_check():
    base = core.Check.Base
    assert (base.class_id, base.long_name, base.short_name, base.description, base.category) == ("",) * 5
    assert base.sort_index == 0 and base.scene_oriented is False
    assert isinstance(base.result, core.Structure.NamedBuffer) and base.result == [] and base.result.name == ""
    block = base.parameters()
    assert isinstance(block, core.Parameters.Block) and block.empty
    assert block is not base.parameters()
    check = base()
    with pytest.raises(NotImplementedError):
        check.check("|a", None)
    assert check.fix_result("|a", None) is None
    assert check.select_result() is None
    assert check.result_message() == ""


def test_a_subclass_that_overrides_nothing_is_valid(logged):
    assert core._Assert.Check.is_valid(Mid) is True
    assert core._Assert.Check.is_valid(core.Check.Base) is True
    assert logged == []


@pytest.mark.parametrize(
    "attributes",
    [
        {"sort_index": True},
        {"sort_index": 7},
        {"class_id": core._str("id")},
        {"category": "Mesh", "scene_oriented": True, "could_be_fixed": True},
        {"parameters": staticmethod(lambda: core.Parameters.Block(core.Parameters.Switch("flag")))},
        {"parameters": classmethod(lambda cls: core.Parameters.Block())},
        {"parameters": staticmethod(lambda: type("Own", (core.Parameters.Block,), {})())},
    ],
)
def test_accepted_values(attributes, logged):
    assert core._Assert.Check.is_valid(make(**attributes)) is True
    assert logged == []


@pytest.mark.parametrize(
    "attributes",
    [
        {"sort_index": 1.5},
        {"sort_index": "1"},
        {"scene_oriented": 1},
        {"could_be_fixed": 0},
        {"could_be_selected": None},
        {"category": None},
        {"class_id": b"id"},
        {"long_name": 3},
        {"parameters": staticmethod(lambda: [core.Parameters.Switch("flag")])},
        {"parameters": None},
        {"check": None},
        {"result_message": "text"},
    ],
)
def test_refused_values_leave_no_log_line(attributes, logged):
    assert core._Assert.Check.is_valid(make(**attributes)) is False
    assert logged == []


def test_parameters_as_an_instance_method_is_logged_as_a_type_error(logged):
    cls = make(parameters=lambda self: core.Parameters.Block())
    assert core._Assert.Check.is_valid(cls) is False
    assert len(logged) == 1
    assert logged[0].startswith("TypeError: ") and "missing 1 required positional argument: 'self'" in logged[0]


def test_a_bad_attribute_name_in_the_parameters_is_logged(logged):
    cls = make(parameters=staticmethod(lambda: core.Parameters.Block(core.Parameters.Switch("1st"))))
    assert core._Assert.Check.is_valid(cls) is False
    assert logged == ["WrongAttributeName: " + str(core.Error.WrongAttributeName("1st"))]


@pytest.mark.parametrize("init", [lambda self, needed: None, lambda self: 1 / 0])
def test_a_constructor_that_needs_arguments_or_raises_fails(init, logged):
    assert core._Assert.Check.is_valid(make(__init__=init)) is False
    assert len(logged) == 1 and logged[0].split(":")[0] in ("TypeError", "ZeroDivisionError")


def test_a_class_outside_the_hierarchy_fails_after_its_constructor_ran():
    built = []

    class Lookalike:
        class_id = long_name = short_name = description = category = ""
        sort_index = 0
        scene_oriented = could_be_fixed = could_be_selected = False
        parameters = staticmethod(lambda: core.Parameters.Block())

        def __init__(self):
            built.append(self)

        def check(self, path, parameters):
            pass

        fix_result = check
        select_result = result_message = lambda self: None

    assert core._Assert.Check.is_valid(Lookalike) is False
    assert len(built) == 1


class Meta(type):
    """A metaclass whose class attribute cannot be read."""

    def __getattribute__(cls, name):
        if name == "description":
            raise RuntimeError("unreadable")
        return super().__getattribute__(name)


def test_probes_that_raise_answer_false_and_are_logged(logged):
    cls = Meta("Odd", (Mid,), {})
    assert core._Assert.Check.is_valid(cls) is False
    assert logged == []  # a failed presence test is silent

    class FlakyMeta(type):
        def __getattribute__(cls, name):
            if name == "category":
                type.__setattr__(cls, "reads", type.__getattribute__(cls, "reads") + 1)
                if type.__getattribute__(cls, "reads") > 1:
                    raise LookupError("second read")
            return super().__getattribute__(name)

    flaky = FlakyMeta("Flaky", (Mid,), {"reads": 0})
    assert core._Assert.Check.is_valid(flaky) is False
    assert logged == ["LookupError: second read"]


def test_an_instance_test_that_raises_answers_false(logged):
    class Sneaky:
        @property
        def __class__(self):
            raise ValueError("no class")

    cls = make(parameters=staticmethod(Sneaky))
    assert core._Assert.Check.is_valid(cls) is False
    assert logged == ["ValueError: no class"]


def test_exceptions_outside_the_exception_family_go_through():
    cls = make(parameters=staticmethod(lambda: (_ for _ in ()).throw(KeyboardInterrupt)))
    with pytest.raises(KeyboardInterrupt):
        core._Assert.Check.is_valid(cls)


@pytest.mark.parametrize("value", [None, 3, "text", object()])
def test_values_that_are_not_classes_answer_false(value, logged):
    assert core._Assert.Check.is_valid(value) is False
