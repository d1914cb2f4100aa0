"""Random schedules of statistics uploads and projects requests as hosts
send them: some requests built from the store or the project collection
itself rather than through the Api, some upload answers handed to the store
itself, a second Api on the same statistics file, the host's Api built anew
(its requests in flight dropped), `erase_sent` on and off, and bursts of more
uploads in flight than the store remembers one by one. Answers come in the
order sent or in any order, accepted, refused or missing.

What holds: a record leaves an Api's memory only after an accepted answer to
an upload of that Api that carried it, and leaves the file only after an
accepted answer to an upload that carried it; with `erase_sent` off nothing
leaves. With one request in flight at a time, every upload carries exactly
the records that no accepted upload carried.
"""

import json
import random
import types

import pytest

import core
from api_helpers import Answer, FolderEnvironment

Validate = core._Statistics.Type.Validate

SCHEDULES = 400
CHUNKS = 8
MODES = ("one at a time", "in order", "out of order", "out of order", "burst")


class Host:
    def __init__(self, env, make, rng, erase):
        self.env, self.make, self.rng, self.erase = env, make, rng, erase
        self.clock = 0
        self.apis = []  # each: the Api, the records it holds, those its accepted uploads carried, its requests in flight
        self.taken = set()
        self.added = set()
        self.trace = []
        self.build()

    def build(self):
        api = self.make()
        held = {record["timestamp"] for record in api.statistics._data.get("validate", [])}
        self.apis.append(types.SimpleNamespace(api=api, held=held, taken=set(), in_flight=[]))
        self.trace.append(("api", len(self.apis) - 1))

    def add(self, side):
        self.clock += 1
        stamp = float(self.clock)
        side.api.statistics.add(Validate(stamp, 0.5))
        side.api.statistics.write()
        side.held.add(stamp)
        self.added.add(stamp)
        self.trace.append(("add", stamp))

    def upload(self, side):
        own = self.rng.random() < 0.15
        request = side.api.statistics.create_http_request("host") if own else side.api.http.statistics_request()
        carried = [record["timestamp"] for record in json.loads(bytes(request))["contents"].get("validate", [])]
        side.in_flight.append(("statistics", carried))
        self.trace.append(("upload", own, carried))
        return carried

    def ask_projects(self, side):
        own = self.rng.random() < 0.3
        if own:
            side.api.project.collection.create_http_request()
        else:
            side.api.http.projects_request()
        side.in_flight.append(("projects", None))
        self.trace.append(("projects", own))

    def answer(self, side, index):
        kind, carried = side.in_flight.pop(index)
        outcomes = ["accepted", "refused", "missing"] if kind == "statistics" else ["answered", "missing"]
        outcome = self.rng.choice(outcomes)
        self.trace.append(("answer", kind, carried, outcome))
        if outcome == "missing":
            side.api.http.no_response()
        elif kind == "projects":
            side.api.http.projects_response(Answer(b"<html>busy</html>", status=503, content_type="text/html"))
        else:
            answer = Answer(status=200 if outcome == "accepted" else 500)
            if self.rng.random() < 0.15:
                side.api.statistics.accept_http_response(answer, clear=self.erase)
            else:
                side.api.http.statistics_response(answer)
            if outcome == "accepted":
                side.taken.update(carried)
                self.taken.update(carried)

    def check(self):
        for side in self.apis:
            memory = {record["timestamp"] for record in side.api.statistics._data.get("validate", [])}
            owed = side.held - side.taken if self.erase else side.held
            assert owed <= memory, (sorted(owed - memory), self.trace)
        stored = {record["timestamp"] for record in self.env.statistics().get("validate", [])}
        owed = self.added - self.taken if self.erase else self.added
        assert owed <= stored, (sorted(owed - stored), self.trace)


def run_schedule(host, rng, mode):
    most = 1 if mode == "one at a time" else rng.choice([2, 3, 5, 8])
    if mode == "burst":
        side = host.apis[-1]
        for _ in range(rng.randint(17, 24)):
            if rng.random() < 0.5:
                host.add(side)
            host.upload(side) if rng.random() < 0.8 else host.ask_projects(side)
            if rng.random() < 0.15:
                host.answer(side, rng.randrange(len(side.in_flight)))
            host.check()
        most = 30
    elif mode != "one at a time" and rng.random() < 0.3:
        host.build()
    for _ in range(rng.randint(30, 70)):
        side = host.apis[-1] if rng.random() < 0.8 else rng.choice(host.apis)
        step = rng.random()
        if step < 0.3:
            host.add(side)
        elif step < 0.6 and len(side.in_flight) < most:
            if rng.random() < 0.6:
                carried = host.upload(side)
                if mode == "one at a time" and host.erase:
                    assert set(carried) == side.held - side.taken, host.trace
            else:
                host.ask_projects(side)
        elif step < 0.62 and mode != "one at a time":
            # The host builds its Api anew; what it had in flight is dropped.
            host.apis.remove(side)
            host.build()
        elif side.in_flight:
            host.answer(side, 0 if mode == "in order" else rng.randrange(len(side.in_flight)))
        host.check()
    for side in host.apis:
        while side.in_flight:
            host.answer(side, 0 if mode == "in order" else rng.randrange(len(side.in_flight)))
            host.check()


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_no_record_leaves_before_an_accepted_upload_carried_it_whatever_the_host_does(
    tmp_path, operator, check_module, no_pauses, chunk
):
    for seed in range(chunk, SCHEDULES, CHUNKS):
        rng = random.Random(seed)
        env = FolderEnvironment(tmp_path / f"schedule_{seed}")
        erase = seed % 7 != 0
        env.write_settings(server={"erase_sent": erase})
        host = Host(env, lambda: core.Api(operator, env, checks=check_module), rng, erase)
        run_schedule(host, rng, MODES[seed % len(MODES)])
