"""The answer to a projects request erases only what the request carried:
a project made, saved or edited after the request was built survives the
answer's erase pass, in the table and on disk."""

import os

import pytest

from project_helpers import TARGET, Answer, Collection, put_project, stored_project


def make_new(collection):
    made = collection.get_empty()
    made.name = "Made"
    made.save()
    return made


def save_again(collection):
    project = collection.get("b.json")
    project.description = "changed here"
    project.save()
    return project


def save_unedited(collection):
    project = collection.get("b.json")
    collection.save_project(project)
    return project


def mark_deleted(collection):
    # What the Api's project component does to delete the current project.
    project = collection.get("b.json")
    project.deleted = True
    project.mark_edited()
    project.write()
    return project


@pytest.mark.parametrize("meanwhile", [make_new, save_again, save_unedited, mark_deleted])
def test_a_project_saved_after_the_request_survives_the_answer(api, folder, meanwhile):
    put_project(folder, "a.json", name="A", edit_timestamp=1)
    put_project(folder, "b.json", name="B", edit_timestamp=1)
    collection = Collection(api, TARGET)
    collection.create_http_request()
    survivor = meanwhile(collection)
    collection.accept_http_response(Collection.HttpResponse(Answer([])))
    assert collection.get(survivor.filename) is survivor
    assert sorted(os.listdir(folder)) == [survivor.filename]


def test_a_second_answer_to_the_same_request_spares_what_was_saved_since(api, folder):
    put_project(folder, "a.json", name="A", edit_timestamp=1)
    collection = Collection(api, TARGET)
    collection.create_http_request()
    listed = [stored_project(name="A", filename="a.json", edit_timestamp=1)]
    collection.accept_http_response(Collection.HttpResponse(Answer(listed)))
    made = make_new(collection)
    collection.accept_http_response(Collection.HttpResponse(Answer([])))
    assert sorted(os.listdir(folder)) == [made.filename]
    # A new request carries the project made since, so its answer decides on it.
    collection.create_http_request()
    collection.accept_http_response(Collection.HttpResponse(Answer([])))
    assert os.listdir(folder) == [] and list(collection) == []
