"""The exchange of projects with the shared server: the request body byte for
byte, the answer's tests, and the merge of an answer into the table and the
projects folder, which never writes or deletes outside that folder."""

import collections
import json
import ntpath
import os
import pathlib
import re

import pytest

import core
from project_helpers import TARGET, Answer, Api, Collection, Settings, put_project, read_file, stored_project

Request = Collection.HttpRequest
Response = Collection.HttpResponse


def collection_of(api):
    return Collection(api, TARGET)


def answer(elements, **options):
    return Response(Answer(elements, **options))


def listed(filename, edit_timestamp, **values):
    return stored_project(name=values.pop("name", filename), filename=filename, edit_timestamp=edit_timestamp, **values)


# ---------------------------------------------------------------------------
# Requests


def test_an_empty_table_gives_an_empty_list():
    assert str(Request(TARGET, [])) == '{"target": "standalone", "projects": []}'


def test_the_request_lists_every_project_with_its_edit_time_last(api, folder):
    put_project(folder, "a.json", name="Проект", edit_timestamp=12.5)
    put_project(folder, "b.json", name="Gone", deleted=True, edit_timestamp=3)
    collection = collection_of(api)
    request = collection.create_http_request()
    assert request.target == TARGET and list(request) is not request.projects and list(request) == request.projects
    assert [list(entry)[-1] for entry in request.projects] == ["edit_timestamp", "edit_timestamp"]
    assert [entry["deleted"] for entry in request.projects] == [False, True]
    text = str(request)
    assert text == str(request) and "\n" not in text and "Проект" in text
    assert text == json.dumps({"target": TARGET, "projects": request.projects}, ensure_ascii=False)
    assert bytes(request) == text.encode("utf-8")
    assert '"edit_timestamp": 12.5}' in text


def test_a_request_is_a_snapshot(api, folder):
    put_project(folder, "a.json", name="A")
    collection = collection_of(api)
    request = collection.create_http_request()
    collection.get("a.json").name = "Changed"
    assert request.projects[0]["name"] == "A"


def test_a_project_whose_name_holds_a_lone_surrogate_goes_to_the_server_every_time(api, folder):
    # A name taken from a file name decoded with surrogateescape.
    collection = collection_of(api)
    project = Settings(collection, folder, "", stored_project(name="scene_\udcff", description="Ж"))
    collection.save_project(project)
    for _ in range(2):
        body = bytes(collection.create_http_request())
        assert b"scene_\\udcff" in body and "Ж".encode("utf-8") in body
        assert json.loads(body)["projects"][0]["name"] == "scene_\udcff"


def test_the_header_mappings_are_class_values_of_their_own():
    for cls in (Request, Response):
        assert cls.headers == {"Content-type": "application/json"}
        assert all(type(text) is core._Str for text in (*cls.headers, *cls.headers.values()))
    assert Request.headers is not Response.headers
    with pytest.raises(TypeError):
        hash(answer([]))


# ---------------------------------------------------------------------------
# Answers


def test_an_answer_of_a_json_list_is_accepted():
    response = answer([{"filename": "a.json"}])
    assert response.accepted is True and response.projects == [{"filename": "a.json"}]
    assert list(response) == [{"filename": "a.json"}]


@pytest.mark.parametrize("content_type", [None, "Application/json", " application/json", "application/json; charset=utf-8"])
def test_an_answer_of_another_content_type_is_not_read(content_type, log_records):
    transport = Answer([], content_type=content_type)
    response = Response(transport)
    assert response.accepted is False and response.projects == [] and transport.reads == 0
    assert log_records == []


@pytest.mark.parametrize("body, error", [(b"{not json", "JSONDecodeError"), (b"\xff[]", "UnicodeDecodeError")])
def test_an_answer_that_cannot_be_decoded_is_logged(body, error, log_records):
    response = Response(Answer(body))
    assert response.accepted is False and response.projects == {}
    [(level, text)] = log_records
    assert level == "exception" and text.startswith(error + ": ")


def test_an_answer_object_without_the_transport_operations_is_logged(log_records):
    response = Response(object())
    assert response.accepted is False and response.projects == {}
    assert [level for level, _ in log_records] == ["exception"]


@pytest.mark.parametrize("status, accepted", [
    (200, True), (204, True), (299, True), (199, False), (300, False), (404, False), (500, False),
    (None, True), ("500", True), (True, True),
])
def test_an_answer_with_a_failed_status_is_refused(status, accepted, log_records):
    transport = Answer([], status=status)
    response = Response(transport)
    assert response.accepted is accepted and response.projects == []
    if not accepted:
        assert transport.reads == 0 and log_records == [("warning", f"Projects Answer Refused - Status {status}")]


@pytest.mark.parametrize("body", [{}, "text", 5, None])
def test_an_answer_whose_body_is_no_list_is_not_accepted(body, log_records):
    response = answer(body)
    assert response.accepted is False and response.projects == body
    assert log_records == [("warning", "Projects Answer Refused - No List")]


def test_answers_are_equal_by_their_projects():
    first, second = answer([{"a": 1}]), answer([{"a": 1}])
    assert first == second and not (first != second)
    assert first != answer([{"a": 2}]) and first != None and None != first  # noqa: E711
    assert first != [{"a": 1}]
    refused = Response(Answer([{"a": 1}], content_type="text/plain"))
    assert refused == answer([]) and refused != Response(Answer(b"{"))


# ---------------------------------------------------------------------------
# Merging


def saved_table(collection):
    return {os.path.basename(path): project.name for path, project in collection._table.items()}


def test_an_accepted_empty_list_erases_every_project(api, folder):
    for name in ("a.json", "b.json"):
        put_project(folder, name, name=name, deleted=name == "b.json")
    collection = collection_of(api)
    collection.accept_http_response(answer([]))
    assert collection._table == {} and os.listdir(folder) == [] and api.saves == 0


@pytest.mark.parametrize("edit_timestamp, written", [(10, False), (11, True), (9, False)])
def test_a_listed_project_replaces_an_older_local_one(api, folder, edit_timestamp, written):
    path = put_project(folder, "a.json", name="Local", edit_timestamp=10)
    collection = collection_of(api)
    local = collection.get("a.json")
    collection.accept_http_response(answer([listed("a.json", edit_timestamp, name="Server")]))
    assert api.saves == (1 if written else 0)
    assert read_file(path)["name"] == ("Server" if written else "Local")
    assert read_file(path)["edit_timestamp"] == (edit_timestamp if written else 10)
    assert (collection._table[path] is local) is not written and list(collection._table) == [path]


def test_a_listed_project_that_is_new_here_is_saved_when_it_was_ever_edited(api, folder):
    collection = collection_of(api)
    never = listed("never.json", 0)
    del never["edit_timestamp"]
    collection.accept_http_response(answer([listed("new.json", 5, name="New"), never]))
    assert os.listdir(folder) == ["new.json"] and saved_table(collection) == {"new.json": "New"}
    assert api.saves == 1


@pytest.mark.parametrize("values", [{"target": "maya"}, {"version": -1}])
def test_a_listed_project_that_is_not_approved_keeps_nothing(api, folder, values):
    put_project(folder, "a.json", name="Local")
    collection = collection_of(api)
    element = listed("a.json", 99, **values)
    if values.get("version") == -1:
        del element["version"]
    collection.accept_http_response(answer([element]))
    assert collection._table == {} and os.listdir(folder) == [] and api.saves == 0


@pytest.mark.parametrize("values", [{"version": "3"}, {"version": float("nan")}, {"name": 5}, {"name": None},
                                    {"edit_timestamp": "99"}, {"edit_timestamp": float("inf")}])
def test_a_listed_project_with_malformed_values_leaves_the_local_one(api, folder, values, log_records):
    path = put_project(folder, "a.json", name="Local", edit_timestamp=1)
    with open(path, encoding="utf-8") as f:
        content = f.read()
    collection = collection_of(api)
    local = collection.get("a.json")
    collection.accept_http_response(answer([{**listed("a.json", 99), **values}]))
    assert collection.get("a.json") is local and api.saves == 0
    with open(path, encoding="utf-8") as f:
        assert f.read() == content
    assert ("warning", "Incompatible Project Skipped - a.json") in log_records


@pytest.mark.parametrize("values, error", [
    ({"records": 5}, "AttributeError"),
    ({"records": ["x"]}, "AttributeError"),
    ({"records": {"100": 5}}, "AttributeError"),
    ({"records": {"100": {"rules": 5}}}, "TypeError"),
    ({"records": {"100": {"export": []}}}, "AttributeError"),
    ({"records": {"inf": {}}}, "OverflowError"),
    ({"selected_record": "1.5"}, "ValueError"),
])
def test_a_listed_project_that_cannot_be_read_leaves_the_local_one_and_the_rest_merges(api, folder, values, error,
                                                                                       log_records):
    path = put_project(folder, "a.json", name="Local", edit_timestamp=1)
    with open(path, encoding="utf-8") as f:
        content = f.read()
    put_project(folder, "gone.json", name="Gone")
    collection = collection_of(api)
    local = collection.get("a.json")
    collection.accept_http_response(answer([{**listed("a.json", 99), **values}, listed("new.json", 5, name="New")]))
    assert collection.get("a.json") is local and saved_table(collection) == {"a.json": "Local", "new.json": "New"}
    assert sorted(os.listdir(folder)) == ["a.json", "new.json"] and api.saves == 1
    with open(path, encoding="utf-8") as f:
        assert f.read() == content
    warnings = [text for level, text in log_records if level == "warning"]
    assert len(warnings) == 1 and warnings[0].startswith(f"Incompatible Project Skipped - a.json ({error}: ")


# Device names of Windows stand in every folder there: writing one writes to
# the device.
DEVICES = ["CON.json", "nul .json", "Com1.json", "lpt\u00b9.json", "conout$.json", "AUX.tar.json"]
UNUSABLE = ["../outside.json", "/tmp/absolute.json", "sub/inner.json", "sub\\inner.json", "c:drive.json",
            "nul\0.json", "..", "notes.txt", ".json", "..json", 5, *DEVICES]


@pytest.mark.parametrize("filename", UNUSABLE)
def test_a_listed_file_name_that_is_not_a_bare_name_of_the_folder_is_skipped(api, folder, tmp_path, filename,
                                                                              log_records):
    put_project(folder, "kept.json", name="Kept", edit_timestamp=1)
    collection = collection_of(api)
    element = listed("x", 50, name="Evil")
    element["filename"] = filename
    before = sorted(os.listdir(tmp_path))
    collection.accept_http_response(answer([element, listed("kept.json", 1, name="Kept")]))
    assert saved_table(collection) == {"kept.json": "Kept"} and os.listdir(folder) == ["kept.json"]
    assert sorted(os.listdir(tmp_path)) == before and not os.path.exists("/tmp/absolute.json")
    assert log_records[0] == ("warning", f"Project With An Unusable File Name Skipped - {filename}")


@pytest.mark.parametrize("filename", ["missing", "", None])
def test_a_listed_project_without_a_file_name_gets_one(api, folder, log_records, filename):
    collection = collection_of(api)
    element = listed(filename, 5, name="Nameless")
    if filename == "missing":
        del element["filename"]
    collection.accept_http_response(answer([element]))
    [written] = os.listdir(folder)
    assert re.fullmatch(r"nameless_[0-9a-f]{8}\.json", written) and api.saves == 1
    assert read_file(os.path.join(folder, written))["filename"] == written
    assert saved_table(collection) == {written: "Nameless"} and log_records == [("debug", "Projects Synchronized")]


def test_a_project_saved_outside_the_folder_is_dropped_but_its_file_kept(api, folder, tmp_path, log_records):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    collection = collection_of(api)
    outside = Settings(collection, str(elsewhere), "", stored_project(name="Outside"))
    collection.save_project(outside)
    assert os.path.exists(outside.path)
    collection.accept_http_response(answer([]))
    assert collection._table == {} and os.path.exists(outside.path)
    assert ("warning", "Project File Outside The Projects Folder Kept - " + outside.path) in log_records


@pytest.mark.parametrize("projects", [
    Response(Answer([], content_type="text/html")),
    Response(Answer(b"{broken")),
    Response(Answer({})),
    Response(Answer([], status=500)),
    {}, "text", None, 5, iter([]),
])
def test_an_answer_that_is_not_an_accepted_list_erases_nothing(api, folder, projects, log_records):
    path = put_project(folder, "a.json", name="A")
    collection = collection_of(api)
    collection.accept_http_response(projects)
    assert list(collection._table) == [path] and os.path.exists(path)
    assert log_records[-1][0] == "warning" and log_records[-1][1].startswith("Projects Answer Refused - ")


def test_an_erase_that_fails_is_logged_and_the_others_go_on(api, folder, log_records):
    gone = put_project(folder, "a.json", name="A")
    other = put_project(folder, "b.json", name="B")
    collection = collection_of(api)
    os.remove(gone)
    collection.accept_http_response(answer([]))
    assert collection._table == {} and not os.path.exists(other)
    errors = [text for level, text in log_records if level == "exception"]
    assert len(errors) == 1 and errors[0].startswith("FileNotFoundError: ")


@pytest.mark.parametrize("elements, others", [
    ([1, 2], ["int", "int"]),
    ([None, [], "text"], ["NoneType", "list", "str"]),
    (["text", "new"], ["str"]),
    (["new", 3.5], ["float"]),
])
def test_entries_that_are_no_objects_are_skipped_and_erase_nothing(api, folder, log_records, elements, others):
    """Such an entry names no file: the local project it stood for cannot be
    told, so every local project stays; listed projects are still saved."""
    path = put_project(folder, "a.json", name="A")
    collection = collection_of(api)
    collection.accept_http_response(answer([listed("new.json", 5) if e == "new" else e for e in elements]))
    saved = "new" in elements
    assert sorted(collection._table) == sorted([path] + [os.path.join(folder, "new.json")] * saved)
    assert sorted(os.listdir(folder)) == ["a.json"] + ["new.json"] * saved
    warnings = [text for level, text in log_records if level == "warning"]
    assert warnings == ["Local Projects Kept - The Answer Lists Entries That Are No Projects"] + [
        "Listed Project That Is No Object Skipped - " + kind for kind in others]
    assert not collection._mutex_edit.locked()
    collection.accept_http_response(answer([listed("new.json", 5)]))  # a sound answer still erases
    assert list(collection._table) == [os.path.join(folder, "new.json")] and not os.path.exists(path)


def test_a_host_may_list_projects_as_any_mapping(api, folder):
    put_project(folder, "a.json", name="A")
    collection = collection_of(api)
    collection.accept_http_response([collections.UserDict(listed("new.json", 5))])
    assert sorted(os.listdir(folder)) == ["new.json"]


def test_each_merge_ends_with_one_debug_record(api, folder, log_records):
    put_project(folder, "a.json", name="A", edit_timestamp=1)
    collection = collection_of(api)
    collection.accept_http_response([listed("a.json", 1, name="A")])
    collection.accept_http_response(answer([listed("a.json", 1, name="A")]))
    assert log_records == [("debug", "Projects Synchronized")] * 2
    assert list(collection._table) == [os.path.join(folder, "a.json")]


def test_a_deleted_listed_project_is_saved_as_deleted(api, folder):
    put_project(folder, "a.json", name="A", edit_timestamp=1)
    collection = collection_of(api)
    collection.accept_http_response(answer([listed("a.json", 2, name="A", deleted=True)]))
    assert read_file(os.path.join(folder, "a.json"))["deleted"] is True
    assert [project.deleted for project in collection] == [True] and collection.names == []


# On a file system that ignores letter case (Windows) a listed "A.json" is the
# local file "a.json". Here a second name linked to the local file stands for
# the other spelling, or os.path compares paths as Windows does.


@pytest.mark.parametrize("values, kept", [
    ({"edit_timestamp": 9}, "Server"),
    ({"edit_timestamp": 0}, "Local"),
    ({"edit_timestamp": 9, "version": "3"}, "Local"),
])
def test_a_listed_project_under_another_name_of_the_local_file_never_erases_it(api, folder, values, kept):
    path = put_project(folder, "a.json", name="Local", edit_timestamp=5)
    collection = collection_of(api)
    spelling = os.path.join(folder, "A.json")
    os.symlink("a.json", spelling)
    collection.accept_http_response(answer([listed("A.json", name="Server", **values)]))
    assert read_file(path)["name"] == kept
    assert [project.name for project in collection._table.values()] == [kept]
    assert list(collection._table) == [spelling if kept == "Server" else path]


def test_paths_that_the_platform_takes_for_one_file_are_one_file(api, folder, monkeypatch):
    monkeypatch.setattr(os.path, "normcase", ntpath.normcase)
    path = put_project(folder, "a.json", name="Local", edit_timestamp=5)
    collection = collection_of(api)
    collection.accept_http_response(answer([listed("A.json", 9, name="Server")]))
    assert os.path.exists(path) and saved_table(collection) == {"A.json": "Server"}


def second_spelling(kind, folder, monkeypatch):
    """Makes "A.json" another name of the local file "a.json"."""
    if kind == "symlink":
        os.symlink("a.json", os.path.join(folder, "A.json"))
    elif kind == "hard link":
        os.link(os.path.join(folder, "a.json"), os.path.join(folder, "A.json"))
    else:
        monkeypatch.setattr(os.path, "normcase", ntpath.normcase)


SPELLINGS = ["symlink", "hard link", "case-blind comparison"]


@pytest.mark.parametrize("kind", SPELLINGS)
@pytest.mark.parametrize("edit_timestamp", [3, 5])
def test_a_listed_copy_no_newer_than_the_local_file_under_another_name_is_not_saved(api, folder, monkeypatch, kind,
                                                                                   edit_timestamp):
    path = put_project(folder, "a.json", name="Local", edit_timestamp=5)
    with open(path, encoding="utf-8") as f:
        content = f.read()
    collection = collection_of(api)
    local = collection.get("a.json")
    second_spelling(kind, folder, monkeypatch)
    collection.accept_http_response(answer([listed("A.json", edit_timestamp, name="Server")]))
    assert api.saves == 0 and list(collection._table.items()) == [(path, local)]
    with open(path, encoding="utf-8") as f:
        assert f.read() == content
    assert sorted(os.listdir(folder)) == ["A.json"] * (kind != "case-blind comparison") + ["a.json"]


@pytest.mark.parametrize("kind", ["symlink", "case-blind comparison"])
@pytest.mark.parametrize("first, second", [("A.json", "a.json"), ("a.json", "A.json")])
def test_an_answer_listing_two_names_of_one_file_keeps_the_newest_once(api, folder, monkeypatch, kind, first, second):
    put_project(folder, "a.json", name="Local", edit_timestamp=5)
    collection = collection_of(api)
    second_spelling(kind, folder, monkeypatch)
    collection.accept_http_response(answer([listed(first, 9, name="First"), listed(second, 7, name="Other")]))
    assert api.saves == 1 and saved_table(collection) == {first: "First"}
    assert read_file(os.path.join(folder, first))["name"] == "First"


def test_an_unlisted_second_name_of_a_kept_file_only_leaves_the_table(api, folder, log_records):
    path = put_project(folder, "a.json", name="A", edit_timestamp=5)
    link = os.path.join(folder, "b.json")
    os.link(path, link)
    gone = put_project(folder, "c.json", name="C")
    collection = collection_of(api)
    assert sorted(collection._table) == [path, link, gone]
    collection.accept_http_response(answer([listed("a.json", 5, name="A")]))
    assert list(collection._table) == [path] and sorted(os.listdir(folder)) == ["a.json", "b.json"]
    assert ("debug", "Project Entry Dropped, Its File Kept Under A Listed Name - " + link) in log_records


def test_a_projects_folder_given_as_a_path_object_merges_as_text(tmp_path):
    folder = tmp_path / "projects"
    folder.mkdir()
    put_project(str(folder), "old.json", name="Old")
    api = Api(str(folder))
    api.env.folder = pathlib.Path(folder)
    collection = collection_of(api)
    collection.accept_http_response(answer([listed("new.json", 5, name="New")]))
    assert sorted(os.listdir(folder)) == ["new.json"]
