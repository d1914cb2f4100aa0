"""_Settings.approved_name, _Settings.is_approved and _Settings.URLs."""

import pytest

import core

Filter = core.Constants.Name.Filter
URLs = core._Settings.URLs


@pytest.mark.parametrize(
    "text, method, expected",
    [
        ("Box 1 - Ящик (ё/Ё), #2!", Filter.EN_RU, "Box 1 - Ящик (ё/Ё), #2!"),
        ("a\tb\nc café™", Filter.EN_RU, "abc caf"),
        ("Привет-1", Filter.LATIN, "-1"),
        ("Привет-1", "LATIN", "-1"),
        ("  in side  ", Filter.SPACE, "in side"),
        ("\t pad \t", Filter.SPACE, "\t pad \t"),
        ("ghostBox_ghost", Filter.GHOST, "Box_"),
        ("Ghost", Filter.GHOST, "Ghost"),
        ("any\tname™", Filter.EMPTY, "any\tname™"),
        ("any\tname™", "latin", "any\tname™"),
    ],
)
def test_approved_name(text, method, expected):
    result = core._Settings.approved_name(text, method=method)
    assert result == expected and isinstance(result, core._Str)


def test_approved_name_without_a_filter_can_answer_none():
    assert core._Settings.approved_name("x", True, Filter.EMPTY) is None
    assert core._Settings.approved_name("x", none=1, method="unknown") is None
    assert core._Settings.approved_name(5, method=Filter.EMPTY) == 5
    assert core._Settings.approved_name("Ящик™") == "Ящик"


@pytest.mark.parametrize(
    "text, method, expected",
    [
        ("", Filter.EN_RU, True),
        ("", Filter.EMPTY, False),
        ("any\tname", Filter.EMPTY, True),
        ("Ящик 1", Filter.EN_RU, True),
        ("Ящик 1", Filter.LATIN, False),
        (" padded", Filter.SPACE, False),
        ("Box", "unknown", False),
        ("", "unknown", False),
    ],
)
def test_is_approved(text, method, expected):
    assert core._Settings.is_approved(text, method) is expected


def test_approval_follows_a_replaced_filter(monkeypatch):
    monkeypatch.setattr(core._Naming, "en_ru_filter", staticmethod(lambda text: core._str(text.upper())))
    assert core._Settings.approved_name("box") == "BOX"
    assert core._Settings.is_approved("BOX") is True and core._Settings.is_approved("box") is False


@pytest.mark.parametrize(
    "scope, cut",
    [("2024", "2024"), ("4.1.1", "4.1"), ("4.1", "4.1"), ("", ""), ("1..2", "1.")],
)
def test_the_scope_is_cut_to_two_parts(scope, cut):
    assert URLs.Path.format_scope(scope) == cut
    assert URLs("maya", scope).path.latest == f"/validator/downloads/maya/{cut}/latest/"


def test_the_addresses():
    urls = URLs("blender", "4.1.1")
    host = urls.host
    assert isinstance(host, str) and host and "/" not in host
    assert urls.port == 443
    assert urls.home == f"https://{host}"
    assert urls.latest == f"https://{host}/validator/downloads/blender/4.1/latest/"
    assert urls.documentation == f"https://{host}/validator"
    assert urls.documentation_editor == f"https://{host}/validator/#project-editor"
    assert urls.feedback == f"https://{host}/feedback"
    assert urls.path is not urls.path and isinstance(urls.path, URLs.Path)
    assert URLs("maya", "").latest.endswith("/downloads/maya//latest/")
    assert URLs(3, "1").path.latest == "/validator/downloads/3/1/latest/"
    for name in ("host", "port", "home", "latest"):
        with pytest.raises(AttributeError):
            setattr(urls, name, "x")


def test_a_scope_that_is_not_text_fails_on_reading():
    urls = URLs("maya", 2024)
    assert urls.documentation.endswith("/validator")
    with pytest.raises(AttributeError):
        urls.latest
    with pytest.raises(AttributeError):
        URLs.Path("maya", None).latest
