"""Statistics uploads with `erase_sent` on, one upload in flight at a time as
a host's transport sends them, a projects request sent before it at times:
an upload that gets no answer or a refused one is followed by one that
carries its records again, and a record leaves the store only after an
accepted upload carried it."""

import itertools
import json

import pytest

import core

Validate = core._Statistics.Type.Validate


class Answer:
    def __init__(self, status):
        self.status = status

    def getheader(self, name, default=None):
        return default

    def read(self):
        return b""


class Server:
    """Drives the host's side of the exchange and keeps what each upload
    carried and how it ended."""

    def __init__(self, api):
        self.api = api
        self.uploads = []  # (timestamps carried, outcome)
        self.clock = itertools.count(1)
        self.made = []

    def run(self, records, outcome, projects=None):
        # A validation run adds its record and writes the statistics file.
        for _ in range(records):
            stamp = float(next(self.clock))
            self.made.append(stamp)
            self.api.statistics.add(Validate(stamp, 0.5))
        self.api.statistics.write()
        # A sync that asks for the projects too builds that request first and
        # sends it first, one request at a time.
        if projects:
            self.api.http.projects_request()
        carried = self.request()
        if projects:
            self.answer(projects, projects=True)
        self.answer(outcome)
        self.uploads.append((carried, outcome))

    def request(self):
        body = json.loads(bytes(self.api.http.statistics_request()))
        return [record["timestamp"] for record in body["contents"]["validate"]]

    def answer(self, outcome, projects=False):
        if outcome == "no answer":
            self.api.http.no_response()
        elif projects:
            self.api.http.projects_response(Answer(503))
        else:
            self.api.http.statistics_response(Answer(200 if outcome == "accepted" else 500))

    def sent(self):
        return sum(len(carried) for carried, _ in self.uploads)


def outage(failures, good, records):
    kinds = itertools.cycle(["no answer", "refused"])
    return [(records, next(kinds)) for _ in range(failures)] + [(records, "accepted")] * good


SCENARIOS = {
    # one missed answer, then 7 good uploads of 5 new records each
    "one missed answer": ([(5, "no answer")] + [(5, "accepted")] * 7, 40 + 5),
    "one refused answer": ([(5, "refused")] + [(5, "accepted")] * 7, 40 + 5),
    # a server down for an afternoon, then good uploads: each failed upload
    # carried all that waited, the first good one carries it once more
    "a long outage": (outage(16, 20, 10), 10 * sum(range(1, 17)) + 170 + 19 * 10),
    "failures between good uploads": (
        [(3, "accepted"), (3, "no answer"), (3, "refused"), (3, "accepted"), (3, "no answer"), (3, "accepted"),
         (3, "accepted")], 3 + 3 + 6 + 9 + 3 + 6 + 3),
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_a_record_is_sent_again_only_after_an_upload_that_carried_it_failed(env, make_api, scenario):
    env.write_settings(server={"erase_sent": True})
    api = make_api()
    server = Server(api)
    steps, expected_sent = SCENARIOS[scenario]
    for records, outcome in steps:
        server.run(records, outcome)
    for stamp in server.made:
        outcomes = [outcome for carried, outcome in server.uploads if stamp in carried]
        # every upload that carried it but the last failed, and the last was accepted
        assert outcomes[-1] == "accepted" and "accepted" not in outcomes[:-1], (stamp, outcomes)
    assert server.sent() == expected_sent
    assert api.statistics._data["validate"] == []
    assert env.statistics().get("validate", []) == []


@pytest.mark.parametrize("projects, statistics", [
    ("no answer", "accepted"),
    ("answered", "no answer"),
    ("no answer", "no answer"),
    ("answered", "refused"),
])
def test_a_projects_request_sent_first_takes_its_own_missing_answer(env, make_api, projects, statistics):
    env.write_settings(server={"erase_sent": True})
    api = make_api()
    server = Server(api)
    server.run(3, statistics, projects=projects)
    server.run(3, "accepted")
    server.run(0, "accepted")
    first, second, third = (carried for carried, _ in server.uploads)
    assert first == server.made[:3]
    # A record goes again only with the upload after one that carried it and failed.
    assert second == (server.made if statistics != "accepted" else server.made[3:])
    assert third == []
    assert api.statistics._data["validate"] == []


ORDERS = list(itertools.product(["first", "second"], ["accepted", "refused", "no answer"],
                                ["accepted", "refused", "no answer"]))


@pytest.mark.parametrize("answered_first, first_outcome, second_outcome", ORDERS)
def test_two_uploads_in_flight_never_remove_a_record_that_no_accepted_upload_carried(
        env, make_api, answered_first, first_outcome, second_outcome):
    env.write_settings(server={"erase_sent": True})
    api = make_api()
    server = Server(api)
    for stamp in (1.0, 2.0):
        api.statistics.add(Validate(stamp, 0.5))
    first = server.request()
    for stamp in (3.0, 4.0):
        api.statistics.add(Validate(stamp, 0.5))
    second = server.request()
    api.statistics.write()
    # The answers come back in either order, each with its own outcome.
    answers = [(first, first_outcome), (second, second_outcome)]
    if answered_first == "second":
        answers.reverse()
    for _, outcome in answers:
        server.answer(outcome)
    sent = {stamp for carried, outcome in answers if outcome == "accepted" for stamp in carried}
    unsent = [stamp for stamp in (1.0, 2.0, 3.0, 4.0) if stamp not in sent]
    kept = [record["timestamp"] for record in api.statistics._data["validate"]]
    assert set(unsent) <= set(kept)
    assert set(unsent) <= {record["timestamp"] for record in env.statistics().get("validate", [])}
    # What stays goes with the next upload.
    assert server.request() == kept


def test_a_record_is_never_removed_before_an_accepted_upload_carried_it(env, make_api):
    env.write_settings(server={"erase_sent": True})
    api = make_api()
    server = Server(api)
    for records, outcome in [(4, "accepted"), (4, "no answer"), (4, "refused"), (4, "no answer")]:
        server.run(records, outcome)
    # The records of the three failed uploads are all still there, in memory and in the file.
    waiting = server.made[4:]
    assert [record["timestamp"] for record in api.statistics._data["validate"]] == waiting
    assert [record["timestamp"] for record in env.statistics()["validate"]] == waiting
    server.run(0, "accepted")
    assert server.uploads[-1][0] == waiting
    assert api.statistics._data["validate"] == []


def test_a_missing_answer_that_may_be_the_projects_requests_retires_no_upload(env, make_api):
    """Upload 1 and the timer's projects request are in flight, one of them
    times out; a record comes, upload 2 goes, then upload 1 is accepted and
    upload 2 refused. The record came after upload 1 and only the refused
    upload carried it: it stays, in memory and in the file, and goes again."""
    env.write_settings(server={"erase_sent": True})
    api = make_api()
    server = Server(api)
    api.statistics.add(Validate(1.0, 0.5))
    api.statistics.write()
    assert server.request() == [1.0]
    api.http.projects_request()
    api.http.no_response()
    api.statistics.add(Validate(2.0, 0.5))
    api.statistics.write()
    assert server.request() == [1.0, 2.0]
    server.answer("accepted")
    server.answer("refused")
    assert [record["timestamp"] for record in api.statistics._data["validate"]] == [2.0]
    assert [record["timestamp"] for record in env.statistics()["validate"]] == [2.0]
    assert server.request() == [2.0]


@pytest.mark.parametrize("ask", ["through the Api", "the host builds it from the collection"])
def test_a_projects_request_the_host_builds_itself_still_keeps_a_missing_answer_unsure(env, make_api, ask):
    """The same schedule as above with the projects request built the way a
    host that overrides the Api's request method builds it: the missing
    answer may still be that request's, and the record stays."""
    env.write_settings(server={"erase_sent": True})
    api = make_api()
    server = Server(api)
    api.statistics.add(Validate(1.0, 0.5))
    api.statistics.write()
    assert server.request() == [1.0]
    if ask == "through the Api":
        api.http.projects_request()
    else:
        api.project.collection.create_http_request()
    api.http.no_response()
    api.statistics.add(Validate(2.0, 0.5))
    api.statistics.write()
    assert server.request() == [1.0, 2.0]
    server.answer("accepted")
    server.answer("refused")
    assert [record["timestamp"] for record in api.statistics._data["validate"]] == [2.0]
    assert [record["timestamp"] for record in env.statistics()["validate"]] == [2.0]
    assert server.request() == [2.0]


def test_a_projects_request_the_host_built_stays_counted_past_an_answer_to_an_upload_of_its_own(env, make_api):
    """The host builds a projects request from the collection and an upload
    from the store, hands the upload's accepted answer to the Api, then
    sends upload 1 through the Api; the projects request times out, a record
    comes, upload 2 goes and upload 1 is accepted. The missing answer may
    have been the projects request's: the record only upload 2 carried stays."""
    env.write_settings(server={"erase_sent": True})
    api = make_api()
    server = Server(api)
    api.project.collection.create_http_request()
    api.statistics.create_http_request("host")
    server.answer("accepted")
    api.statistics.add(Validate(1.0, 0.5))
    api.statistics.write()
    assert server.request() == [1.0]
    api.http.no_response()
    api.statistics.add(Validate(2.0, 0.5))
    api.statistics.write()
    assert server.request() == [1.0, 2.0]
    server.answer("accepted")
    assert [record["timestamp"] for record in api.statistics._data["validate"]] == [2.0]
    assert [record["timestamp"] for record in env.statistics()["validate"]] == [2.0]


@pytest.mark.parametrize("sync_answered", ["before the second upload's answer", "after the second upload's answer"])
def test_an_upload_whose_answer_went_missing_beside_a_sync_is_told_apart_once_the_sync_answers(
        env, make_api, sync_answered):
    """A courier with an upload and a sync in flight: the upload's answer goes
    missing while the sync waits, a record comes and upload 2 is built, then
    the sync's answer and upload 2's accepted one come in either order. Once
    the sync has answered, the missing answer can only have been upload 1's:
    upload 2 was the accepted one, and what it carried goes; the next upload
    carries none of it, and nothing that no accepted upload carried is lost."""
    env.write_settings(server={"erase_sent": True})
    api = make_api()
    server = Server(api)
    api.statistics.add(Validate(1.0, 0.5))
    api.statistics.write()
    first = server.request()
    api.http.projects_request()
    server.answer("no answer")
    api.statistics.add(Validate(2.0, 0.5))
    api.statistics.write()
    second = server.request()
    assert (first, second) == ([1.0], [1.0, 2.0])
    answers = [lambda: server.answer("answered", projects=True), lambda: server.answer("accepted")]
    if sync_answered == "after the second upload's answer":
        answers.reverse()
    for answer in answers:
        answer()
    api.statistics.add(Validate(3.0, 0.5))
    api.statistics.write()
    assert [record["timestamp"] for record in api.statistics._data["validate"]] == [3.0]
    assert [record["timestamp"] for record in env.statistics()["validate"]] == [3.0]
    third = server.request()
    server.answer("accepted")
    # No record is in two accepted uploads.
    assert third == [3.0]
    assert api.statistics._data["validate"] == []
