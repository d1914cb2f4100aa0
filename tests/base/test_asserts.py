import logging
import sys
import threading

import pytest

import core


# ---------------------------------------------------------------------------
# Attribute-name rule


@pytest.mark.parametrize(
    "name, error, text",
    [
        (5, TypeError, "Wrong Type for Attribute Name"),
        (None, TypeError, "Wrong Type for Attribute Name"),
        (b"abc", TypeError, "Wrong Type for Attribute Name"),
        ("", ValueError, "Empty Attribute Name"),
        ("a b", core.Error.WrongAttributeName, 'Wrong Name for Attribute - "a b"'),
        ("a-b", core.Error.WrongAttributeName, 'Wrong Name for Attribute - "a-b"'),
        ("naïve", core.Error.WrongAttributeName, 'Wrong Name for Attribute - "naïve"'),
        ("1st", core.Error.WrongAttributeName, 'Wrong Name for Attribute - "1st"'),
        ("a\n", core.Error.WrongAttributeName, 'Wrong Name for Attribute - "a\n"'),
        ("__init__", core.Error.PrivateAttributeName, 'Used Private Name for Attribute - "__init__"'),
        ("__x", core.Error.PrivateAttributeName, 'Used Private Name for Attribute - "__x"'),
    ],
)
def test_attribute_refuses(name, error, text):
    with pytest.raises(error) as caught:
        core._Assert.Parameters.Input.attribute(name)
    assert type(caught.value) is error
    assert str(caught.value) == text


@pytest.mark.parametrize("name", ["_name", "attr_name", "__", "x1", "A_b_9", core._str("count")])
def test_attribute_accepts(name):
    assert core._Assert.Parameters.Input.attribute(name) is None


def test_attribute_error_carries_the_name_as_keyword(monkeypatch):
    seen = []

    class Wrong(Exception):
        def __init__(self, name=""):
            seen.append(name)

    monkeypatch.setattr(core.Error, "WrongAttributeName", Wrong)
    with pytest.raises(Wrong):
        core._Assert.Parameters.Input.attribute("bad name")
    assert seen == ["bad name"]


def test_attribute_uses_the_naming_rules_of_the_module(monkeypatch):
    class Naming:
        @staticmethod
        def is_attribute(name):
            return name == "only"

        @staticmethod
        def is_private(name):
            return False

    monkeypatch.setattr(core, "_Naming", Naming, raising=False)
    assert core._Assert.Parameters.Input.attribute("only") is None
    with pytest.raises(core.Error.WrongAttributeName):
        core._Assert.Parameters.Input.attribute("other")


# ---------------------------------------------------------------------------
# Environment probe


class Host:
    """A host environment whose answers and failures are set per test."""

    def __init__(self, **answers):
        self.answers = answers
        self.calls = []

    def _answer(self, name, *args):
        self.calls.append((name,) + args)
        value = self.answers.get(name, "/x/" + name)
        if isinstance(value, BaseException) or (isinstance(value, type) and issubclass(value, BaseException)):
            raise value
        return value

    def get_settings_file(self):
        return self._answer("get_settings_file")

    def get_settings_directory(self):
        return self._answer("get_settings_directory")

    def get_projects_directory(self):
        return self._answer("get_projects_directory")

    def get_statistics_file(self):
        return self._answer("get_statistics_file")

    def decode_user(self, path):
        return self._answer("decode_user", path)

    def encode_user(self, path):
        return self._answer("encode_user", path)


ALL_PROBES = [
    ("get_settings_file",),
    ("get_settings_directory",),
    ("get_projects_directory",),
    ("get_statistics_file",),
    ("decode_user", "~"),
    ("encode_user", "~"),
]


def test_is_valid_accepts_any_object_that_answers_text(logged):
    host = Host(decode_user=core._str("/home/a"))
    assert core._Assert.Environment.is_valid(host) is True
    # Each probe runs once, in order; the conversions get "~".
    assert host.calls == ALL_PROBES
    assert logged == []


def test_is_valid_none_is_false_without_a_record(logged):
    assert core._Assert.Environment.is_valid(None) is False
    assert logged == []


def test_is_valid_stops_at_a_raising_getter_and_logs_it_once(logged):
    host = Host(get_projects_directory=NotImplementedError)
    assert core._Assert.Environment.is_valid(host) is False
    assert logged == ["NotImplementedError: "]
    assert host.calls == ALL_PROBES[:3]


@pytest.mark.parametrize(
    "answers, probes_made",
    [
        ({"encode_user": b"~"}, 6),
        ({"get_settings_file": None}, 1),
        ({"get_statistics_file": 3}, 4),
        ({"decode_user": ["~"]}, 5),
    ],
)
def test_is_valid_false_for_answers_that_are_not_text(logged, answers, probes_made):
    host = Host(**answers)
    assert core._Assert.Environment.is_valid(host) is False
    assert len(host.calls) == probes_made
    assert logged == []


def test_is_valid_missing_or_not_callable_member_is_false_without_a_record(logged):
    class Missing(Host):
        get_statistics_file = None

    host = Missing()
    assert core._Assert.Environment.is_valid(host) is False
    assert host.calls == ALL_PROBES[:3]

    class NoConversion:
        def get_settings_file(self):
            return "a"

        get_settings_directory = get_projects_directory = get_statistics_file = get_settings_file

    assert core._Assert.Environment.is_valid(NoConversion()) is False
    assert logged == []


def test_is_valid_failed_presence_lookup_is_silent_but_failed_fetch_is_logged(logged):
    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("no " + name)

    assert core._Assert.Environment.is_valid(Broken()) is False
    assert logged == []

    class Flaky(Host):
        # Present on the first lookup, failing on the second (the guarded fetch).
        lookups = 0

        def __getattribute__(self, name):
            if name == "get_settings_file":
                type(self).lookups += 1
                if type(self).lookups == 2:
                    raise KeyError("gone")
            return super().__getattribute__(name)

    assert core._Assert.Environment.is_valid(Flaky()) is False
    assert logged == ["KeyError: 'gone'"]


def test_is_valid_lets_interruptions_through(logged):
    host = Host(get_settings_directory=KeyboardInterrupt)
    with pytest.raises(KeyboardInterrupt):
        core._Assert.Environment.is_valid(host)


def test_is_valid_survives_a_failing_logger(monkeypatch):
    class Broken:
        @staticmethod
        def exception(message, **kwargs):
            raise RuntimeError("logger down")

    reported = []
    monkeypatch.setattr(core, "Logger", Broken)
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info.exc_value))
    assert core._Assert.Environment.is_valid(Host(get_settings_file=ValueError("x"))) is False
    # The failure of the logger is reported, not raised.
    assert [str(e) for e in reported] == ["logger down"]


def test_is_valid_record_reaches_the_root_logger_at_error_level():
    records = []
    arrived = threading.Event()

    class Handler(logging.Handler):
        def emit(self, record):
            records.append(record)
            arrived.set()

    root = logging.getLogger()
    handler = Handler(level=logging.DEBUG)
    root.addHandler(handler)
    try:
        assert core._Assert.Environment.is_valid(Host(get_settings_file=OSError("disk gone"))) is False
        assert arrived.wait(10)
    finally:
        root.removeHandler(handler)
    (record,) = records
    assert record.levelno == logging.ERROR
    assert record.getMessage() == "OSError: disk gone"
    assert not record.exc_info


# ---------------------------------------------------------------------------
# JSON cleaning


def test_clean_works_in_place_and_keeps_every_container():
    inner = {"b": "x", "n": [1, 2.5, None, True]}
    items = [inner, "y"]
    data = {"a": items, "t": ("u", ["v"]), 3: "three"}
    assert core._Assert.Json.clean(data) is data
    assert data["a"] is items and items[0] is inner and data["t"][1] == ["v"]
    assert data == {"a": [{"b": "x", "n": [1, 2.5, None, True]}, "y"], "t": ("u", ["v"]), 3: "three"}


@pytest.mark.parametrize("value", [3, 2.5, None, True, ("a", ["b"]), {1, 2}, b"raw", "text"])
def test_clean_returns_other_values_unchanged(value):
    assert core._Assert.Json.clean(value) is value


def test_clean_passes_values_not_keys_through_decoded(monkeypatch):
    seen = []

    def decoded(value):
        seen.append(value)
        return value.upper()

    monkeypatch.setattr(core._Str, "decoded", staticmethod(decoded))
    key = "key"
    data = {key: ["a", {"k": "b"}], "z": ("c",)}
    core._Assert.Json.clean(data)
    assert data == {"key": ["A", {"k": "B"}], "z": ("c",)}
    assert sorted(seen) == ["a", "b"]
    assert core._Assert.Json.clean("q") == "Q"


def test_clean_recurses_through_the_rebound_name(monkeypatch):
    original = core._Assert.Json.clean
    calls = []

    def spy(data):
        calls.append(data)
        return original(data)

    monkeypatch.setattr(core._Assert.Json, "clean", staticmethod(spy))
    data = {"a": [1, "b"]}
    original(data)
    # The nested list and each of its items went through the module's name.
    assert calls[0] == [1, "b"]
    assert 1 in calls and "b" in calls


def test_clean_uses_the_operations_of_subclasses():
    class Tracking(dict):
        stored = []

        def __setitem__(self, key, value):
            Tracking.stored.append(key)
            super().__setitem__(key, value)

    class Sized(list):
        def __len__(self):
            return 1  # the length is taken once, through the object

    data = Tracking(a="x", b=Sized(["y", "z"]))
    assert core._Assert.Json.clean(data) is data
    assert Tracking.stored == ["a", "b"]


def test_clean_of_self_containing_data_stops_at_the_recursion_limit():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        core._Assert.Json.clean(loop)


def test_clean_handles_deep_trees():
    data = leaf = {}
    for _ in range(200):
        leaf["next"] = {}
        leaf = leaf["next"]
    leaf["end"] = "x"
    assert core._Assert.Json.clean(data) is data


# The same cleaning written in Python, as the reference for order, results and
# the recursion limit.
def reference_clean(data):
    if isinstance(data, core._TYPE_STRING):
        return core._Str.decoded(data)
    if isinstance(data, dict):
        for key, value in data.items():
            data[key] = reference_clean(value)
        return data
    if isinstance(data, list):
        length = len(data)
        for i in range(length):
            data[i] = reference_clean(data[i])
        return data
    return data


def logged_tree(log):
    """A tree of logging dictionary and list subclasses beside plain ones."""

    class D(dict):
        def __setitem__(self, key, value):
            log.append(("set", key, type(value).__name__))
            super().__setitem__(key, value)

    class L(list):
        def __getitem__(self, i):
            log.append(("get", i))
            return super().__getitem__(i)

        def __setitem__(self, i, value):
            log.append(("set", i, type(value).__name__))
            super().__setitem__(i, value)

    return D(
        a="x",
        b=L(["y", D(c=L(["z", 1]), d={"e": ["f", D(g="h")]}), ["i", L([])]]),
        j=[D(k="l"), "m", (["n"],)],
        o=L([L([L(["p"])])]),
    )


def test_clean_cleans_in_the_same_order_as_the_recursive_form(monkeypatch):
    def run(clean):
        log = []

        def decoded(value):
            log.append(("text", value))
            return value.upper()

        monkeypatch.setattr(core._Str, "decoded", staticmethod(decoded))
        data = logged_tree(log)
        log.clear()
        assert clean(data) is data
        return log, repr(data)

    assert run(core._Assert.Json.clean) == run(reference_clean)


def nested(kind, depth):
    data = leaf = kind()
    for _ in range(depth):
        inner = kind()
        if kind is list:
            leaf.append(inner)
        else:
            leaf["n"] = inner
        leaf = inner
    if kind is list:
        leaf.append("end")
    else:
        leaf["n"] = "end"
    return data


@pytest.mark.parametrize("kind", [list, dict])
def test_clean_of_very_deep_data_needs_no_native_stack(python, kind):
    # With a raised recursion limit the recursive form completes; so must this.
    result = python(f"""
        import sys
        import core
        sys.setrecursionlimit(10 ** 7)
        data = leaf = {kind.__name__}()
        for _ in range(100000):
            inner = {kind.__name__}()
            if isinstance(leaf, list):
                leaf.append(inner)
            else:
                leaf["n"] = inner
            leaf = inner
        assert core._Assert.Json.clean(data) is data
        print("done")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"


def deepest(clean, kind):
    """The deepest nesting that `clean` gets through, found by bisection."""
    low, high = 1, sys.getrecursionlimit() + 100
    while low < high:
        middle = (low + high + 1) // 2
        try:
            clean(nested(kind, middle))
            low = middle
        except RecursionError:
            high = middle - 1
    return low


@pytest.mark.parametrize("kind", [list, dict])
def test_clean_stops_at_the_same_depth_as_the_recursive_form(kind):
    assert deepest(core._Assert.Json.clean, kind) == deepest(reference_clean, kind)


def test_clean_leaves_the_recursion_depth_as_it_found_it():
    loop = {}
    loop["self"] = [loop]
    for _ in range(3):
        with pytest.raises(RecursionError):
            core._Assert.Json.clean(loop)
    # A failure deep inside must not use up the depth of later calls.
    data = nested(list, sys.getrecursionlimit() - 100)
    assert core._Assert.Json.clean(data) is data
