"""The function type and the class model, as host and check code see them."""

import inspect
import pickle
import tracemalloc

import pytest

import core


def py_format(template, args):
    pass


class PyNamed:
    def __init__(self, name=""):
        pass


class PyStr:
    @staticmethod
    def __new__(cls, value):
        pass


# (member, equivalent Python function, its qualified name, arguments, keywords)
BINDING_CASES = [
    (core._format, py_format, "py_format", (), {}),
    (core._format, py_format, "py_format", ("a",), {}),
    (core._format, py_format, "py_format", ("a", [], 1), {}),
    (core._format, py_format, "py_format", ("a",), {"template": "b"}),
    (core._format, py_format, "py_format", ("a", []), {"extra": 1}),
    (core._format, py_format, "py_format", (), {"args": []}),
    (core.Error.WrongAttributeName.__init__, PyNamed.__init__, "PyNamed.__init__", (None, 1, 2), {}),
    (core.Error.WrongAttributeName.__init__, PyNamed.__init__, "PyNamed.__init__", (), {}),
    (core._Str.__new__, PyStr.__new__, "PyStr.__new__", (), {}),
]


@pytest.mark.parametrize("member, twin, twin_name, args, kwargs", BINDING_CASES)
def test_argument_errors_read_like_the_interpreters(member, twin, twin_name, args, kwargs):
    with pytest.raises(TypeError) as ours:
        member(*args, **kwargs)
    with pytest.raises(TypeError) as theirs:
        twin(*args, **kwargs)
    assert str(ours.value) == str(theirs.value).replace(twin_name, member.__qualname__)


def test_keywords_bind_by_name():
    assert core._format(args=["x", 2], template="{1}{0}") == "2x"
    e = core.Error.WrongAttributeName(name="n")
    assert str(e) == 'Wrong Name for Attribute - "n"'


def test_function_attributes():
    fn = core.Error.WrongAttributeName.__init__
    assert fn.__name__ == "__init__"
    assert fn.__qualname__ == "Error.WrongAttributeName.__init__"
    assert fn.__module__ == "core"
    assert fn.__globals__ is vars(core)
    assert fn.__doc__ is None
    assert fn.__defaults__ == ("",) and type(fn.__defaults__[0]) is str
    assert fn.__kwdefaults__ is None
    code = fn.__code__
    assert code.co_varnames == ("self", "name") and code.co_argcount == 2
    assert str(inspect.signature(fn)) == "(self, name='')"
    assert repr(fn).startswith("<function Error.WrongAttributeName.__init__ at ")
    assert pickle.loads(pickle.dumps(core._str)) is core._str


def test_binding_like_python_functions():
    error = core.Error.WrongAttributeName("a")
    bound = error.__init__
    assert bound.__self__ is error and bound.__func__ is core.Error.WrongAttributeName.__init__
    assert str(inspect.signature(bound)) == "(name='')"
    bound("b")
    assert str(error) == 'Wrong Name for Attribute - "b"'
    # A static method reached through an instance receives no instance.
    text = core._Str("t")
    assert text.encoded(5) == 5
    assert type(vars(core._Str)["__new__"]) is staticmethod


def test_defaults_can_be_replaced_like_a_python_functions():
    fn = core.Error.PrivateAttributeName.__init__
    saved = fn.__defaults__
    try:
        fn.__defaults__ = ("fallback",)
        assert str(core.Error.PrivateAttributeName()) == 'Used Private Name for Attribute - "fallback"'
        fn.__defaults__ = None
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'name'"):
            core.Error.PrivateAttributeName()
    finally:
        fn.__defaults__ = saved
    assert str(core.Error.PrivateAttributeName()) == "Used Private Name for Attribute"


def test_host_code_subclasses_and_overrides():
    class Loud(core.Error.ValidationError):
        def __str__(self):
            return core.Error.ValidationError.__str__(self).upper()

    class Text(core._Str):
        pass

    assert str(Loud()) == "CHECK TASK FOUND ISSUE"
    assert type(Text("a")) is Text and Text("a") == "a"
    assert core._Str.__subclasses__()[-1] is Text
    assert type(core.Constants) is type and type(core.Error.ValidationError) is type


def test_calls_do_not_leak():
    def run():
        for _ in range(20000):
            core._format("{}{}", ("a", 1))
            core._format(args=["a"], template="{}")
            core._str("x")
            core.Error.WrongAttributeName(name="x")
            try:
                core._format("a")
            except TypeError:
                pass

    run()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    run()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    assert after - before < 64 * 1024


def test_defaults_longer_than_the_parameters_align_right_like_pythons():
    def twin(value):
        return value

    fn = core._Str.encoded
    saved = fn.__defaults__
    try:
        fn.__defaults__ = twin.__defaults__ = ("first", "last")
        assert fn() == twin() == "last"
        fn.__kwdefaults__ = {}
        assert fn.__kwdefaults__ == {}
        fn.__kwdefaults__ = None
        with pytest.raises(TypeError):
            fn.__kwdefaults__ = 5
    finally:
        fn.__defaults__ = saved
    assert fn.__kwdefaults__ is None


def test_the_collector_sees_what_a_function_holds():
    import gc

    class Text(str):
        pass

    fn = core._Str.encoded
    saved = fn.__name__, fn.__qualname__, fn.__defaults__
    try:
        name, qualname, default = Text("n"), Text("q"), Text("d")
        fn.__name__, fn.__qualname__, fn.__defaults__ = name, qualname, (default,)
        fn.__kwdefaults__ = kw = {}
        attributes = fn.__dict__
        referents = gc.get_referents(fn)
        for held in (name, qualname, fn.__defaults__, kw, vars(core), attributes):
            assert any(r is held for r in referents)
    finally:
        fn.__name__, fn.__qualname__, fn.__defaults__ = saved
        fn.__kwdefaults__ = None


def test_first_use_from_two_threads_while_it_lets_the_other_in(python):
    result = python(
        """
        import builtins, threading, time, core
        original = builtins.__import__
        def slow_import(*args, **kwargs):
            time.sleep(0.2)
            return original(*args, **kwargs)
        builtins.__import__ = slow_import
        threads = [threading.Thread(target=lambda: core.Parameters.TextInputList("abc").clone()) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        print(sum(t.is_alive() for t in threads))
        """,
        timeout=60,
    )
    assert result.stdout.strip() == "0", result.stderr


def test_module_level_names_are_looked_up_anew_after_every_rebinding(monkeypatch, tmp_path):
    import builtins
    import io

    path = tmp_path / "a.txt"
    path.write_text("file", encoding="utf-8")
    assert core._File.Text.read(str(path)) == "file"
    assert type(core._str("a")) is core._Str

    # A built-in replaced, then shadowed by a module-level name, then uncovered.
    monkeypatch.setattr(builtins, "open", lambda p, mode: io.StringIO("built-in"))
    assert core._File.Text.read(str(path)) == "built-in"
    monkeypatch.setattr(core, "open", lambda p, mode: io.StringIO("module"), raising=False)
    assert core._File.Text.read(str(path)) == "module"
    monkeypatch.delattr(core, "open")
    assert core._File.Text.read(str(path)) == "built-in"

    class Other(str):
        pass

    monkeypatch.setattr(core, "_Str", Other)
    assert type(core._str("a")) is Other
    monkeypatch.undo()
    assert core._File.Text.read(str(path)) == "file"
    assert type(core._str("a")) is core._Str


def test_a_static_method_at_the_end_of_a_class_path_gives_its_function_at_every_use():
    # `_Str` compares through `_Str.encoded`, a class path whose last step is
    # a static method: the method object can be set up anew with another
    # function without the class changing, and the next use must see it.
    _Str = core._Str
    assert _Str("ab") == "ab"
    method = _Str.__dict__["encoded"]
    own = method.__func__
    seen = []

    def encoded(value):
        seen.append(value)
        return value.upper() if isinstance(value, str) else value

    method.__init__(encoded)
    try:
        made = _Str("ab")
        assert str.__eq__(made, "AB") and made == "ab"
    finally:
        method.__init__(own)
    assert seen == ["ab", "ab"]
    assert _Str("ab") != "AB" and seen == ["ab", "ab"]
