"""Projects answers that the Api does not merge (the same as the previous
answer, or refused) still answer their requests: the next answer that is
merged is taken for the request it answers, not for an older one."""

import json
import os

import pytest

from api_helpers import put_project, stored_project, vehicle_rules


class Answer:
    def __init__(self, body, content_type="application/json"):
        self.body = json.dumps(body).encode("utf-8")
        self.content_type = content_type

    def getheader(self, name, default=None):
        return self.content_type if name == "Content-type" else default

    def read(self):
        return self.body


def listed(name, filename):
    rules, tree = vehicle_rules()
    return stored_project(name, filename, rules=rules, tree=tree, edit_timestamp=5.0)


@pytest.mark.parametrize("unmerged", [Answer([listed("A", "a.json"), listed("B", "b.json")]),
                                      Answer([], content_type="text/html")])
def test_a_project_made_before_the_request_an_answer_is_for_follows_that_answer(env, make_api, unmerged):
    rules, tree = vehicle_rules()
    put_project(env, "A", "a.json", rules=rules, tree=tree)
    put_project(env, "B", "b.json", rules=rules, tree=tree)
    env.write_settings(workspace={"project": "a.json"})
    api = make_api()
    api.http.projects_request()
    api.http.projects_response(Answer([listed("A", "a.json"), listed("B", "b.json")]))
    api.http.projects_request()
    api.http.projects_response(unmerged)
    made = api.project.collection.get_empty()
    made.name = "Made"
    made.save()
    api.http.projects_request()  # carries the new project
    api.http.projects_response(Answer([listed("A", "a.json")]))  # its answer: the server dropped it, and B
    assert os.listdir(env.get_projects_directory()) == ["a.json"]
