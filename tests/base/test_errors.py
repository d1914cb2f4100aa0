"""The system's exceptions and their messages."""

import pytest

import core
from core import Error


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: Error.WrongAttributeName(), "Wrong Name for Attribute"),
        (lambda: Error.WrongAttributeName(""), "Wrong Name for Attribute"),
        (lambda: Error.WrongAttributeName(None), "Wrong Name for Attribute"),
        (lambda: Error.WrongAttributeName(0), "Wrong Name for Attribute"),
        (lambda: Error.WrongAttributeName(5), 'Wrong Name for Attribute - "5"'),
        (lambda: Error.PrivateAttributeName("__init__"), 'Used Private Name for Attribute - "__init__"'),
        (lambda: Error.PrivateAttributeName(name="__init__"), 'Used Private Name for Attribute - "__init__"'),
        (lambda: Error.AttributeNameRepeat("x"), "Attribute Name Repeat"),
        (lambda: Error.ParameterInputType(), "Used Wrong Class Type in Parameter Block"),
        (lambda: Error.AccessQueueTimeout(1, 2), "Await Time for File Access is Out"),
        (lambda: Error.NoFeedbackEmail(), "Lost Email to Send Feedback Message"),
        (lambda: Error.ValidationError("details"), "Check Task Found Issue"),
    ],
)
def test_messages(make, text):
    error = make()
    assert str(error) == text
    assert isinstance(error, Exception)


def test_named_errors_take_at_most_one_argument_and_keep_the_call_args():
    error = Error.WrongAttributeName("n")
    assert error.args == ("n",)
    with pytest.raises(TypeError):
        Error.WrongAttributeName("a", "b")


def test_caught_and_logged_form():
    try:
        raise Error.AttributeNameRepeat()
    except Exception as e:
        assert "{}: {}".format(type(e).__name__, e) == "AttributeNameRepeat: Attribute Name Repeat"


def test_namespace_is_no_exception():
    assert not issubclass(Error, BaseException)
    assert [c.__name__ for c in vars(Error).values() if isinstance(c, type)] == [
        "WrongAttributeName", "PrivateAttributeName", "AttributeNameRepeat", "ParameterInputType",
        "AccessQueueTimeout", "NoFeedbackEmail", "ValidationError",
    ]
