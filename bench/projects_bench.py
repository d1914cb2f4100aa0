"""Costs of project files, the project collection and its exchange with the
shared server.

1. Collection start-up over P project files of R records each, against
   json.load of the same files (the bare reading) and against P turns of
   the access queue alone, one after another (its fixed pause after making
   the markers is 0.1 s a turn; the collection reads several files at a
   time, so their pauses overlap).
2. One record save (Record.save: history, project write through the
   collection) in a project of R records, against json.dump of the same
   stored form.
3. create_http_request() plus bytes() for P projects, against json.dumps of
   the same data.
4. accept_http_response() of an answer listing the P projects, half of them
   newer, against writing the newer half with json.dump.
5. accept_http_response() of an answer listing the P projects of the table
   unchanged (P = 1,000, 4,000 and 10,000; small projects without records):
   what the merge costs beyond the files, which should grow as P does;
   then at P = 3,000 and 10,000 also into a host's collection whose `get`
   hands each call to the collection's own, which should cost the merge at
   most twice as much.
6. accept_http_response() of an answer that brings N new projects, then of
   one that lists none of them (N erased), against N queue turns one after
   another (0.1 s each).

Run with the built module installed: .venv/bin/python bench/projects_bench.py
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import core

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "project"))

from project_helpers import TARGET, Answer, Api, Collection  # noqa: E402

RULES = core._Project.Settings.Rule.List.predefined().data


def record(i):
    return {"export": {"directory": "~/out", "options": {"selected": None, "formats": {}}, "flags": {}},
            "rules": RULES, "pattern": [{"stamp": RULES[0]["stamp"], "children": []}],
            "author": "author %d" % i, "comment": "comment %d" % i}


def project(i, records, edit_timestamp=1000):
    return {"name": "Project %d" % i, "description": "", "records": {str(1000 + r): record(r) for r in range(records)},
            "selected_record": 1000, "deleted": False, "version": 3, "filename": "p%04d.json" % i,
            "target": TARGET, "edit_timestamp": edit_timestamp}


def fill(folder, count, records):
    for i in range(count):
        with open(os.path.join(folder, "p%04d.json" % i), "w", encoding="utf-8") as f:
            json.dump(project(i, records), f, indent=2, ensure_ascii=False)


def timed(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def bare_load(folder):
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            json.load(f)


def queue_turns(folder):
    for name in sorted(os.listdir(folder)):
        with core._File.Json.AccessQueue(os.path.join(folder, name)):
            pass


def start_up(count, records):
    folder = tempfile.mkdtemp()
    try:
        fill(folder, count, records)
        core_time = timed(lambda: Collection(Api(folder), TARGET), 1)
        bare = timed(lambda: bare_load(folder))
        turns = timed(lambda: queue_turns(folder), 1)
        print("start-up P=%d R=%d: %.2f s; json.load %.3f s; the same queue turns one after another %.2f s "
              "(the collection reads several files at a time)" % (count, records, core_time, bare, turns))
    finally:
        shutil.rmtree(folder)


def save(records):
    folder = tempfile.mkdtemp()
    try:
        fill(folder, 1, records)
        collection = Collection(Api(folder), TARGET)
        project_file = collection.get("p0000.json")
        edited = project_file.history.get_record()

        def one_save():
            edited.comment = "changed %f" % time.time()
            edited.save()

        core_time = timed(one_save)
        data = project_file.data
        path = os.path.join(folder, "bare.json")

        def bare():
            with open(path, "w", encoding="utf-8") as f:
                json.dump(data, f, indent=2, ensure_ascii=False)

        bare_time = timed(bare)
        print("save R=%d: %.3f s; json.dump %.4f s; beyond the queue's pause %.4f s" % (
            records, core_time, bare_time, core_time - 0.1))
    finally:
        shutil.rmtree(folder)


def exchange(count, records):
    folder = tempfile.mkdtemp()
    try:
        fill(folder, count, records)
        collection = Collection(Api(folder), TARGET)
        request_time = timed(lambda: bytes(collection.create_http_request()))
        entries = collection.create_http_request().projects
        bare = timed(lambda: json.dumps({"target": TARGET, "projects": entries}, ensure_ascii=False).encode())
        print("request P=%d R=%d: %.3f s; json.dumps %.3f s (%.1f x)" % (
            count, records, request_time, bare, request_time / bare))
        answer = [project(i, records, 2000 if i % 2 else 1000) for i in range(count)]
        body = json.dumps(answer).encode()
        start = time.perf_counter()
        collection.accept_http_response(Collection.HttpResponse(Answer(body)))
        merge = time.perf_counter() - start
        out = tempfile.mkdtemp()

        def bare_writes():
            for element in answer[1::2]:
                with open(os.path.join(out, element["filename"]), "w", encoding="utf-8") as f:
                    json.dump(element, f, indent=2, ensure_ascii=False)

        writes = timed(bare_writes, 1)
        shutil.rmtree(out)
        print("merge P=%d R=%d (half newer): %.2f s; json.dump of the newer half %.3f s; "
              "turns of the newer half alone about %.1f s" % (count, records, merge, writes, count / 2 * 0.1))
    finally:
        shutil.rmtree(folder)


def small(i, edit_timestamp=1000):
    return {"name": "Project %d" % i, "description": "", "records": {}, "selected_record": 0, "deleted": False,
            "version": 3, "filename": "p%05d.json" % i, "target": TARGET, "edit_timestamp": edit_timestamp}


class HostCollection(Collection):
    """A host's collection whose `get` hands each call to the collection's
    own."""

    def get(self, filename):
        return super().get(filename)


def unchanged_merge(count, cls=Collection):
    folder = tempfile.mkdtemp()
    try:
        answer = [small(i) for i in range(count)]
        for element in answer:
            with open(os.path.join(folder, element["filename"]), "w", encoding="utf-8") as f:
                json.dump(element, f, indent=2)
        collection = cls(Api(folder), TARGET)
        body = json.dumps(answer).encode()
        merge = timed(lambda: collection.accept_http_response(Collection.HttpResponse(Answer(body))))
        print("merge P=%d unchanged%s: %.3f s (%.1f us a project)" % (
            count, "" if cls is Collection else ", a host's get", merge, merge / count * 1e6))
        return merge
    finally:
        shutil.rmtree(folder)


def unchanged_merge_with_a_hosts_get(count):
    own = unchanged_merge(count)
    host = unchanged_merge(count, HostCollection)
    print("merge P=%d unchanged: a host's get costs %.2f x the collection's own" % (count, host / own))


def new_and_erased(count):
    folder = tempfile.mkdtemp()
    try:
        collection = Collection(Api(folder), TARGET)
        body = json.dumps([small(i) for i in range(count)]).encode()
        start = time.perf_counter()
        collection.accept_http_response(Collection.HttpResponse(Answer(body)))
        saved = time.perf_counter() - start
        collection.create_http_request()
        start = time.perf_counter()
        collection.accept_http_response(Collection.HttpResponse(Answer(b"[]")))
        erased = time.perf_counter() - start
        print("merge of %d new projects: %.2f s; erasing them: %.2f s; the same turns one after another about "
              "%.1f s each" % (count, saved, erased, count * 0.1))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    for count, records in ((50, 20), (200, 20)):
        start_up(count, records)
    for records in (10, 100, 1000):
        save(records)
    for count, records in ((50, 20), (200, 20)):
        exchange(count, records)
    for count in (1000, 4000, 10000):
        unchanged_merge(count)
    for count in (3000, 10000):
        unchanged_merge_with_a_hosts_get(count)
    new_and_erased(200)
