"""Several projects requests waiting for their answers at once: each answer
is taken for the oldest request still waiting, and its erase pass spares
every project that was made, saved or edited after that request was built,
though a newer request carried it."""

import os

import pytest

from project_helpers import TARGET, Answer, Collection, put_project


def answer(collection):
    collection.accept_http_response(Collection.HttpResponse(Answer([])))


def make_new(collection):
    made = collection.get_empty()
    made.name = "Made"
    made.save()
    return made.filename


def save_again(collection):
    project = collection.get("b.json")
    project.description = "changed here"
    project.save()
    return "b.json"


def edit(collection):
    collection.get("b.json").mark_edited()
    return "b.json"


@pytest.mark.parametrize("meanwhile", [make_new, save_again, edit])
def test_an_answer_to_an_older_request_spares_what_changed_before_a_newer_one(api, folder, meanwhile):
    put_project(folder, "a.json", name="A", edit_timestamp=1)
    put_project(folder, "b.json", name="B", edit_timestamp=1)
    collection = Collection(api, TARGET)
    collection.create_http_request()
    survivor = meanwhile(collection)
    collection.create_http_request()
    answer(collection)  # the first request's answer
    assert os.listdir(folder) == [survivor]
    answer(collection)  # the second's, which carried the survivor as it is
    assert os.listdir(folder) == [] and list(collection) == []


def test_each_answer_is_taken_for_the_oldest_request_still_waiting(api, folder):
    put_project(folder, "a.json", name="A", edit_timestamp=1)
    collection = Collection(api, TARGET)
    made = []
    for _ in range(3):
        collection.create_http_request()
        made.append(make_new(collection))
    collection.create_http_request()
    for n in range(4):
        answer(collection)  # request n's: it carried the projects made before it
        assert sorted(os.listdir(folder)) == sorted(made[n:])


@pytest.mark.parametrize(
    "memory",
    [lambda p: "x", lambda p: (p, p.edit_timestamp), lambda p: (p, p.edit_timestamp, 10**40),
     lambda p: (p, p.edit_timestamp, -3), lambda p: (p, p.edit_timestamp, "1")],
    ids=["text", "pair", "huge", "negative", "text number"],
)
def test_a_request_memory_that_is_not_the_collections_own_lets_its_answer_erase_nothing(api, folder, memory):
    put_project(folder, "a.json", name="A", edit_timestamp=1)
    collection = Collection(api, TARGET)
    collection.create_http_request()
    collection._sent = {path: memory(project) for path, project in collection._table.items()}
    collection.create_http_request()
    answer(collection)  # the first request's, whose memory is lost
    assert os.listdir(folder) == ["a.json"]
    answer(collection)  # the second's
    assert os.listdir(folder) == []
