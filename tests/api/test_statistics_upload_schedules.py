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
  records that no accepted upload carried: none that one already did.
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
        return carried

    def ask_projects(self):
        self.api.http.projects_request()
        self.in_flight.append(("projects", None))
        self.trace.append(("projects",))

    def answer(self, index, outcome):
        kind, carried = self.in_flight.pop(index)
        self.trace.append(("answer", kind, carried, outcome))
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
