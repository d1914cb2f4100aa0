"""Walking the project collection: host code inside a `for project in
collection` loop may use the collection in every way, on the same thread,
and the walk still yields every project once, in the order of their paths."""

import os
import threading

import pytest

from project_helpers import TARGET, Api, Collection, put_project

HERE = os.path.dirname(os.path.abspath(__file__))

# What the body of a host's loop does with the collection or the project in
# hand; each must end, whatever the lock of the collection guards.
BODIES = {
    "save": "project.description = 'seen'; project.save()",
    "names": "seen.append(collection.names)",
    "headers": "seen.append(len(collection.headers))",
    "get": "seen.append(collection.get(project.filename) is project)",
    "get_file": "seen.append(collection.get_file(project.name))",
    "request": "seen.append(len(collection.create_http_request().projects))",
    "merge": "collection.accept_http_response([])",
    "nested walk": "seen.append([p.filename for p in collection])",
}

WALK = """
import os, sys
sys.path.insert(0, {here!r})
from project_helpers import TARGET, Api, Collection
collection = Collection(Api({folder!r}), TARGET)
seen = []
walked = []
for project in collection:
    walked.append(project.filename)
    {body}
print(walked)
print(collection._mutex_edit.locked())
"""


@pytest.mark.parametrize("body", list(BODIES.values()), ids=list(BODIES))
def test_a_loop_body_may_use_the_collection_it_walks(tmp_path, python, body):
    folder = str(tmp_path)
    for name in ["b.json", "a.json", "c.json"]:
        put_project(folder, name, name=name.upper(), deleted=name == "c.json")
    done = python(WALK.format(here=HERE, folder=folder, body=body), timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["['a.json', 'b.json', 'c.json']", "False"]


def test_the_walk_yields_the_projects_as_they_stood_when_it_started(api, folder):
    put_project(folder, "a.json", name="A")
    collection = Collection(api, TARGET)
    walked = []

    def walk():
        for project in collection:
            walked.append(project.filename)
            made = collection.get_empty()
            made.name = "Made"
            made.save()

    walker = threading.Thread(target=walk, daemon=True)
    walker.start()
    walker.join(30)
    assert not walker.is_alive(), "the save inside the walk waits for the walk's own lock"
    assert walked == ["a.json"] and sorted(collection.names) == ["A", "Made"]
