import random
import re

import pytest

import core

Naming = core._Naming


@pytest.mark.parametrize(
    "name, expected",
    [
        ("_x1", True),
        ("__init__", True),
        ("abc", True),
        ("A_9", True),
        # The whole name counts: a final line feed is refused too.
        ("abc\n", False),
        ("_\n", False),
        ("abc\n\n", False),
        ("\nabc", False),
        ("1x", False),
        ("9", False),
        ("", False),
        ("a-b", False),
        ("a b", False),
        ("ä", False),
        ("имя", False),
        ("a\tb", False),
    ],
)
def test_is_attribute(name, expected):
    assert Naming.is_attribute(name) is expected


@pytest.mark.parametrize(
    "name, expected",
    [("__", False), ("_a", False), ("a__b", False), ("__\n", False), ("__a", True), ("__init__", True), ("___", True)],
)
def test_is_private(name, expected):
    assert Naming.is_private(name) is expected


class Text(str):
    pass


def test_name_tests_answer_as_their_patterns_do_for_any_text():
    names = corpus() + ["\u0663x", "\u0663", "x\u0663", "_\n", "__\n", "__\nx", "__x\n", "\n__x", "___\n"]
    for name in names:
        for given in (name, Text(name), core._str(name)):
            attribute = bool(re.match("^[A-Za-z_0-9]+\\Z", name)) and not re.match("^\\d.*$", name)
            assert Naming.is_attribute(given) is attribute, repr(given)
            assert Naming.is_private(given) is bool(re.match("^__.+", name)), repr(given)


def test_name_tests_run_a_replaced_pattern_match(monkeypatch):
    seen = []

    def match(pattern, string, flags=0):
        seen.append((pattern, string))
        return "matched"

    monkeypatch.setattr(core.re, "match", match)
    assert Naming.is_attribute("abc") is False
    assert Naming.is_private("abc") is True
    assert seen == [("^[A-Za-z_0-9]+\\Z", "abc"), ("^\\d.*$", "abc"), ("^__.+", "abc")]


@pytest.mark.parametrize(
    "name, title, expected",
    [
        ("  Мой Проект-1 ", False, "moi_proekt_1"),
        ("  Мой Проект-1 ", True, "Moi_Proekt_1"),
        ("Вася", False, "basia"),
        ("Ёлка", False, "iolka"),
        ("Жук", False, "uk"),
        ("Жук", True, "uk"),
        ("my_project.rev2", False, "my_project_rev2"),
        ("my_project.rev2", True, "My_Project_Rev2"),
        ("a--b", False, "a__b"),
        ("Schöne Grüße", False, "schne_gre"),
        ("", False, ""),
        ("", True, ""),
        ("!!! ---", False, "____"),
        ("ЖЖЖ", True, ""),
        # Outer white space of every kind goes; inner tabs are dropped, not joined.
        ("\t\u2003box\tlamp\n", False, "boxlamp"),
        ("a  b", False, "a__b"),
        ("щука и ёж", True, "Shuka_I_Io"),
        ("2nd level", True, "2Nd_Level"),
        ("съезд", False, "sezd"),
        ("ПЬЕСА", True, "Pesa"),
    ],
)
def test_force_ascii(name, title, expected):
    result = Naming.force_ascii(name, title)
    assert result == expected
    assert type(result) is core._Str


def test_force_ascii_title_by_keyword_and_truthiness():
    assert Naming.force_ascii("box lamp", title=1) == "Box_Lamp"
    assert Naming.force_ascii("box lamp", "") == "box_lamp"
    assert Naming.force_ascii.__defaults__ == (False,)


# Every character of the transliteration table, and the lower-case Russian
# letters that have no entry (dropped at the last step).
TRANSLITERATION = {
    "-": "_", ".": "_", "_": "_",
    "а": "a", "в": "b", "г": "g", "д": "d", "е": "e", "з": "z", "и": "i", "й": "i", "к": "k",
    "л": "l", "м": "m", "н": "n", "о": "o", "п": "p", "р": "r", "с": "s", "т": "t", "у": "u",
    "ф": "f", "ц": "ts", "ч": "ch", "ш": "sh", "щ": "sh", "ы": "y", "ь": "", "я": "ia", "ё": "io",
    "б": "", "ж": "", "х": "", "ъ": "", "э": "", "ю": "",
}


@pytest.mark.parametrize("char, expected", sorted(TRANSLITERATION.items()))
def test_force_ascii_transliteration_table(char, expected):
    # Between two letters, so that stripping does not touch the character.
    assert Naming.force_ascii("x" + char + "x") == "x" + expected + "x"
    assert Naming.force_ascii("x" + char.upper() + "x") == "x" + expected + "x"


@pytest.mark.parametrize(
    "function, text, expected",
    [
        (Naming.latin_filter, "Проект 1\t", " 1"),
        (Naming.latin_filter, " ~\x1f\x7fé", " ~"),
        (Naming.latin_filter, "", ""),
        (Naming.en_ru_filter, "Ёлка-ĀŽ\n", "Ёлка-"),
        # Boundaries: Ѐ (1024) out, Ё (1025) in, Ў (1038) out, А (1040) .. я (1103) in,
        # ѐ (1104) out, ё (1105) in, ђ (1106) out.
        (Naming.en_ru_filter, "\u0400\u0401\u040e\u0410\u044f\u0450\u0451\u0452", "\u0401\u0410\u044f\u0451"),
        (Naming.en_ru_filter, "Box 😀 ghost", "Box  ghost"),
    ],
)
def test_code_point_filters(function, text, expected):
    result = function(text)
    assert result == expected
    assert type(result) is core._Str


@pytest.mark.parametrize(
    "text, chars, expected",
    [
        ("abc", (), ""),
        ("abcxyz", ((97, 98), (120, 120)), "abx"),
        ("abcxyz", [[120, 122], [97, 97]], "axyz"),
        ("a😀b", ((0x1F600, 0x1F64F),), "😀"),
        ("abc", ((97.5, 99),), "bc"),
        ("abc", ((99, 97),), ""),
        # The ranges are not looked at when there is nothing to filter.
        ("", None, ""),
        (["a", "b", "z"], ((97, 98),), "ab"),
    ],
)
def test_char_filter(text, chars, expected):
    result = Naming._char_filter(text, chars)
    assert result == expected
    assert type(result) is core._Str


@pytest.mark.parametrize(
    "text, expected",
    [
        ("  a b  ", "a b"),
        ("\t a ", "\t a"),
        ("\u00a0a \u00a0", "\u00a0a \u00a0"),
        ("   ", ""),
    ],
)
def test_space_filter(text, expected):
    result = Naming.space_filter(text)
    assert result == expected and type(result) is core._Str


@pytest.mark.parametrize(
    "text, expected",
    [
        ("ghostRoot", "Root"),
        ("Ghost", "Ghost"),
        ("gghosthost", "ghost"),
        ("ghostghost", ""),
        ("|root|ghost_1", "|root|_1"),
        ("", ""),
    ],
)
def test_ghost_filter(text, expected):
    result = Naming.ghost_filter(text)
    assert result == expected and type(result) is core._Str


def test_ghost_filter_reads_the_constant_when_it_runs(monkeypatch):
    monkeypatch.setattr(core.Constants.Scene.Type, "Ghost", "phantom")
    assert Naming.ghost_filter("phantomRoot ghost") == "Root ghost"


@pytest.mark.parametrize(
    "name, chars, expected",
    [("--a-b--", "-", "a-b"), ("xyaxy", "yx", "a"), ("  a  ", " ", "a"), ("abc", "", "abc")],
)
def test_strip(name, chars, expected):
    result = Naming.strip(name, chars)
    assert result == expected and type(result) is core._Str


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: Naming.is_attribute(5), TypeError),
        (lambda: Naming.is_private(None), TypeError),
        (lambda: Naming._char_filter(5, ((0, 10),)), TypeError),
        (lambda: Naming.latin_filter(None), TypeError),
        (lambda: Naming.en_ru_filter(3.5), TypeError),
        (lambda: Naming.force_ascii(5), AttributeError),
        (lambda: Naming.ghost_filter(5), AttributeError),
        (lambda: Naming.strip(5, " "), AttributeError),
        (lambda: Naming.space_filter(None), AttributeError),
        (lambda: Naming._char_filter("a", ((1, 2, 3),)), ValueError),
        (lambda: Naming.strip("a"), TypeError),
        (lambda: Naming.is_attribute("a", "b"), TypeError),
    ],
)
def test_failures(call, error):
    with pytest.raises(error):
        call()


def unpack_error(pair):
    try:
        first, last = pair
    except Exception as error:
        return type(error), str(error)
    raise AssertionError("the pair unpacked")


@pytest.mark.parametrize(
    "make_pair",
    [lambda: 5, lambda: None, lambda: (), lambda: (97,), lambda: [97, 98, 99], lambda: iter([97])],
    ids=["int", "none", "empty", "one", "three", "short iterator"],
)
def test_char_filter_unpacks_each_range_as_a_pair(make_pair):
    # Worded as `first, last = pair` words it, for a range after one that held.
    with pytest.raises((TypeError, ValueError)) as caught:
        Naming._char_filter("z", ((0, 1), make_pair()))
    assert (type(caught.value), str(caught.value)) == unpack_error(make_pair())


def test_char_filter_reads_a_range_only_as_far_as_unpacking_needs():
    pair = (n for n in range(97, 200))
    with pytest.raises(ValueError, match=re.escape("too many values to unpack (expected 2)")):
        Naming._char_filter("z", (pair,))
    assert next(pair) == 100


def test_filters_use_the_class_members_when_they_run(monkeypatch):
    calls = []
    original_char_filter = Naming._char_filter
    original_strip = Naming.strip

    def char_filter(text, chars):
        calls.append(("char", text, chars))
        return original_char_filter(text, chars)

    def strip(name, chars):
        calls.append(("strip", name, chars))
        return original_strip(name, chars)

    monkeypatch.setattr(Naming, "_char_filter", staticmethod(char_filter))
    monkeypatch.setattr(Naming, "strip", staticmethod(strip))
    assert Naming.latin_filter("aб") == "a"
    assert Naming.en_ru_filter("aб") == "aб"
    assert Naming.space_filter(" a ") == "a"
    assert calls == [
        ("char", "aб", ((32, 126),)),
        ("char", "aб", ((32, 126), (1025, 1025), (1040, 1103), (1105, 1105))),
        ("strip", " a ", " "),
    ]


# A model of each operation written with the interpreter's own text and re
# operations, checked against the module on a corpus of generated names.
MODEL_TABLE = {
    45: "_", 46: " ", 95: " ", 1072: "a", 1074: "b", 1075: "g", 1076: "d", 1077: "e", 1079: "z",
    1080: "i", 1081: "i", 1082: "k", 1083: "l", 1084: "m", 1085: "n", 1086: "o", 1087: "p",
    1088: "r", 1089: "s", 1090: "t", 1091: "u", 1092: "f", 1094: "ts", 1095: "ch", 1096: "sh",
    1097: "sh", 1099: "y", 1100: "", 1103: "ia", 1105: "io",
}


def model_force_ascii(name, title=False):
    name = name.lower().strip().translate(MODEL_TABLE)
    if title:
        name = name.title()
    return "".join(re.findall("[A-Za-z_0-9]", name.replace(" ", "_")))


def model_char_filter(text, ranges):
    return "".join(c for c in text if any(a <= ord(c) <= b for a, b in ranges))


ALPHABET = (
    "abcxyzABCXYZ0123456789_-. \t\n\r\u00a0\u2003"
    "абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВЁЖЩЪЬЯ"
    "äöüßÄÖÜÉéĀŽ😀ǅ²٣"
)


def corpus():
    rng = random.Random(1204)
    words = ["ghost", "Ghost", "gh", "ost", "box", "Проект", "  ", "Ёлка"]
    out = []
    for _ in range(400):
        parts = [rng.choice(words) if rng.random() < 0.2 else rng.choice(ALPHABET) for _ in range(rng.randint(0, 12))]
        out.append("".join(parts))
    return out


@pytest.mark.parametrize(
    "operation, model",
    [
        (lambda n: Naming.force_ascii(n), model_force_ascii),
        (lambda n: Naming.force_ascii(n, True), lambda n: model_force_ascii(n, True)),
        (Naming.latin_filter, lambda n: model_char_filter(n, ((32, 126),))),
        (
            Naming.en_ru_filter,
            lambda n: model_char_filter(n, ((32, 126), (1025, 1025), (1040, 1103), (1105, 1105))),
        ),
        (Naming.ghost_filter, lambda n: n.replace("ghost", "")),
        (Naming.space_filter, lambda n: n.strip(" ")),
        (Naming.is_attribute, lambda n: bool(re.fullmatch(r"[A-Za-z_0-9]+", n)) and not re.match(r"^\d", n)),
        (Naming.is_private, lambda n: bool(re.match("^__.+", n))),
    ],
    ids=["force_ascii", "force_ascii_title", "latin", "en_ru", "ghost", "space", "is_attribute", "is_private"],
)
def test_operations_match_the_model_on_generated_names(operation, model):
    mismatches = [(name, operation(name), model(name)) for name in corpus() if operation(name) != model(name)]
    assert mismatches == []
