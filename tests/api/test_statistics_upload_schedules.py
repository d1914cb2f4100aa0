"""Random schedules of statistics uploads and projects requests, `erase_sent`
on: requests of both kinds in flight together, answered in the order sent or
in any order, each accepted, refused or never answered (`no_response`).

The host knows which request each answer is for; the Api does not, and a
missing answer does not even say its kind. What holds whichever request the
Api takes an answer for:

- no record is lost: every record added is in memory and in the file unless
  an upload that carried it has had its accepted answer handed over;
- once every request has had its answer or its missing one, nothing stays
  unsure: an accepted upload takes all that is left, and the next upload
  carries nothing;
- with one request in flight at a time, every upload carries exactly the
  records that no accepted upload carried: none that one already did;
- with at most one request of each kind in flight, as a courier that syncs
  and uploads on timers has them, no upload carries a record that the
  answers handed over so far show was carried by an accepted upload, however
  the Api pairs them with its requests (`Pairings`).
"""

import json
import random

import pytest

import core
from api_helpers import Answer, FolderEnvironment

Validate = core._Statistics.Type.Validate

SCHEDULES = 320
CHUNKS = 8
MODES = ("one at a time", "in order", "out of order", "out of order")


class Pairings:
    """What the Api can know from what it was handed: every way of pairing the
    answers so far with the requests that were waiting when each came. A
    statistics answer belongs to an upload, a projects answer to a projects
    request, a missing answer to a request of either kind. Each way is kept
    as the requests it leaves waiting and the uploads it has accepted."""

    def __init__(self):
        self.ways = {(frozenset(), frozenset())}
        self.carried = {}

    def request(self, number, kind, carried=None):
        self.ways = {(waiting | {(number, kind)}, accepted) for waiting, accepted in self.ways}
        if carried is not None:
            self.carried[number] = set(carried)

    def answer(self, kind, accepted=False):
        """`kind` None for a missing answer."""
        self.ways = {
            (waiting - {request}, accepted_uploads | ({request[0]} if accepted else set()))
            for waiting, accepted_uploads in self.ways
            for request in waiting
            if kind is None or request[1] == kind
        }

    def known_sent(self):
        """The records that an accepted upload carried whichever way is the true one."""
        sent = [set().union(*(self.carried[number] for number in accepted)) for _, accepted in self.ways]
        return set.intersection(*sent) if sent else set()


class Host:
    """The host's side: its requests in flight, oldest first, each with the
    timestamps an upload carried, and what the server took."""

    def __init__(self, api, env):
        self.api = api
        self.env = env
        self.clock = 0
        self.added = []
        self.in_flight = []  # ("statistics", carried) or ("projects", None)
        self.taken = set()  # carried by an upload whose accepted answer came
        self.trace = []
        self.pairings = Pairings()
        self.requests = 0

    def add(self):
        self.clock += 1
        self.api.statistics.add(Validate(float(self.clock), 0.5))
        self.api.statistics.write()
        self.added.append(float(self.clock))
        self.trace.append(("add", float(self.clock)))

    def upload(self):
        body = json.loads(bytes(self.api.http.statistics_request()))
        carried = [record["timestamp"] for record in body["contents"]["validate"]]
        self.in_flight.append(("statistics", carried))
        self.trace.append(("upload", carried))
        self.requests += 1
        self.pairings.request(self.requests, "statistics", carried)
        return carried

    def ask_projects(self):
        self.api.http.projects_request()
        self.in_flight.append(("projects", None))
        self.trace.append(("projects",))
        self.requests += 1
        self.pairings.request(self.requests, "projects")

    def answer(self, index, outcome):
        kind, carried = self.in_flight.pop(index)
        self.trace.append(("answer", kind, carried, outcome))
        self.pairings.answer(None if outcome == "missing" else kind, outcome == "accepted")
        if outcome == "missing":
            self.api.http.no_response()
        elif kind == "projects":
            self.api.http.projects_response(Answer(b"<html>busy</html>", status=503, content_type="text/html"))
        else:
            self.api.http.statistics_response(Answer(status=200 if outcome == "accepted" else 500))
            if outcome == "accepted":
                self.taken.update(carried)

    def memory(self):
        return [record["timestamp"] for record in self.api.statistics._data["validate"]]

    def stored(self):
        return [record["timestamp"] for record in self.env.statistics().get("validate", [])]

    def check_nothing_lost(self):
        owed = [stamp for stamp in self.added if stamp not in self.taken]
        missing = set(owed) - set(self.memory()), set(owed) - set(self.stored())
        assert missing == (set(), set()), self.trace


def answer_one(host, rng, mode):
    """The host hands over the answer to one request in flight, or reports
    that it got none: the oldest request's, or any one's out of order."""
    index = rng.randrange(len(host.in_flight)) if mode == "out of order" else 0
    kind = host.in_flight[index][0]
    host.answer(index, rng.choice(["accepted", "refused", "missing"] if kind == "statistics" else ["answered", "missing"]))


def run_schedule(host, rng, mode):
    most = 1 if mode == "one at a time" else rng.randint(2, 4)
    for _ in range(rng.randint(20, 50)):
        step = rng.random()
        if step < 0.3:
            host.add()
        elif step < 0.65 and len(host.in_flight) < most:
            if rng.random() < 0.6:
                carried = host.upload()
                if mode == "one at a time":
                    assert carried == [s for s in host.added if s not in host.taken], host.trace
            else:
                host.ask_projects()
        elif host.in_flight:
            answer_one(host, rng, mode)
        host.check_nothing_lost()
    # Every request still in flight gets its answer or its missing one.
    while host.in_flight:
        answer_one(host, rng, mode)
        host.check_nothing_lost()
    if mode == "one at a time":
        owed = [s for s in host.added if s not in host.taken]
        assert host.memory() == owed and host.stored() == owed, host.trace
    host.upload()
    host.answer(0, "accepted")
    assert host.memory() == [] and host.stored() == [], host.trace
    assert host.upload() == [], host.trace


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_no_record_is_lost_whatever_the_schedule(tmp_path, operator, check_module, no_pauses, chunk):
    for seed in range(chunk, SCHEDULES, CHUNKS):
        rng = random.Random(seed)
        env = FolderEnvironment(tmp_path / f"schedule_{seed}")
        env.write_settings(server={"erase_sent": True})
        api = core.Api(operator, env, checks=check_module)
        run_schedule(Host(api, env), rng, MODES[seed % len(MODES)])


def run_courier_schedule(host, rng):
    """A sync and an upload each on a timer: at most one request of each kind
    in flight, answers and missing answers handed over in any order."""
    for _ in range(rng.randint(20, 60)):
        step = rng.random()
        kinds = {kind for kind, _ in host.in_flight}
        if step < 0.3:
            host.add()
        elif step < 0.5 and "statistics" not in kinds:
            known = host.pairings.known_sent()
            carried = host.upload()
            assert not known & set(carried), host.trace
        elif step < 0.65 and "projects" not in kinds:
            host.ask_projects()
        elif host.in_flight:
            answer_one(host, rng, "out of order")
        host.check_nothing_lost()
    while host.in_flight:
        answer_one(host, rng, "out of order")
        host.check_nothing_lost()
    host.upload()
    host.answer(0, "accepted")
    assert host.memory() == [] and host.stored() == [], host.trace


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_a_courier_with_a_sync_and_an_upload_in_flight_sends_no_record_twice_that_it_can_tell_was_sent(
        tmp_path, operator, check_module, no_pauses, chunk):
    for seed in range(chunk, SCHEDULES, CHUNKS):
        rng = random.Random(seed)
        env = FolderEnvironment(tmp_path / f"courier_{seed}")
        env.write_settings(server={"erase_sent": True})
        api = core.Api(operator, env, checks=check_module)
        run_courier_schedule(Host(api, env), rng)
