"""The text of a written JSON file is json.dumps(indent=2, ensure_ascii=False)
byte for byte, whatever the data holds."""

import enum
import json
import math
import random
import struct

import pytest

import core


@pytest.fixture
def written(tmp_path):
    path = tmp_path / "data.json"

    def write(data):
        core._File.Json.write(str(path), data)
        return path.read_bytes().decode("utf-8")

    return write


def expected(data):
    return json.dumps(data, indent=2, ensure_ascii=False)


def random_doubles(count, seed=11):
    rnd = random.Random(seed)
    values = [struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0] for _ in range(count)]
    values += [m * 10.0 ** e for e in range(-25, 25) for m in (1, 1.5, 9.999, 0.1, 3)]
    values += [0.0, -0.0, 1e16, 1e15, 9999999999999998.0, 1234567890123456.0, 1e-4, 1e-5, 5e-324,
               1.7976931348623157e308, 0.1 + 0.2, 1 / 3, math.inf, -math.inf, math.nan, 1.7e9 + 0.123456]
    return values


def test_floats(written):
    values = random_doubles(100_000)
    assert written(values) == expected(values)


def test_integers_and_constants(written):
    rnd = random.Random(3)
    values = [rnd.getrandbits(rnd.randint(1, 200)) * rnd.choice((1, -1)) for _ in range(5000)]
    values += [0, -1, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1, True, False, None]
    assert written(values) == expected(values)


def test_texts(written):
    rnd = random.Random(7)
    alphabet = [chr(c) for c in range(0x80)] + ["\x7f", "\x80", "ÿ", "Ж", "\u2028", "\ue000", "\uffff",
                                                "\U00010000", "\U0010ffff"]
    texts = ["".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 12))) for _ in range(5000)]
    data = {t: t for t in texts}
    assert written(data) == expected(data)


def nested(rnd, depth):
    roll = rnd.random()
    if depth > 5 or roll < 0.3:
        return rnd.choice([1, -2.5, "a\n\"b\\", "ж", None, True, False, [], {}, 1e20])
    if roll < 0.6:
        return [nested(rnd, depth + 1) for _ in range(rnd.randint(0, 4))]
    return {rnd.choice(["k", "ключ", "", "a\tb"]) + str(i): nested(rnd, depth + 1) for i in range(rnd.randint(0, 4))}


def test_nested_documents(written):
    rnd = random.Random(5)
    for _ in range(300):
        data = nested(rnd, 0)
        assert written(data) == expected(data)


class Text(str):
    def __str__(self):
        return "other"


class Number(int):
    def __repr__(self):
        return "other"


class Real(float):
    def __repr__(self):
        return "other"


class Level(enum.IntEnum):
    HIGH = 3


class Mapping(dict):
    def items(self):
        return [("replaced", 1)]


class Sequence(list):
    def __iter__(self):
        return iter([9])


@pytest.mark.parametrize(
    "data",
    [
        {"text": Text("a\tb"), Text("key"): 1, "number": Number(5), "real": Real(2.5), "level": Level.HIGH},
        {"tuple": (1, (2, 3)), "keys": {1: "a", 2.5: "b", None: "c", True: "d", False: "e"}},
        {"mapping": Mapping(a=2), "sequence": Sequence([1, 2])},
        [{"a": [[{"b": []}]]}, []] * 3,
    ],
)
def test_values_of_other_kinds(written, data):
    assert written(data) == expected(data)


def test_deep_nesting(written):
    data = current = []
    for _ in range(400):
        current.append([])
        current = current[0]
    assert written(data) == expected(data)


@pytest.mark.parametrize(
    "bad, error",
    [({"a": {1, 2}}, TypeError), ({("a",): 1}, TypeError)],
)
def test_what_json_refuses_is_refused_and_leaves_the_file(tmp_path, bad, error):
    path = tmp_path / "data.json"
    core._File.Json.write(str(path), {"kept": True})
    with pytest.raises(error):
        core._File.Json.write(str(path), bad)
    assert json.loads(path.read_text()) == {"kept": True}
