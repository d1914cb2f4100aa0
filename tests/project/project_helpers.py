"""Helpers of the project tests: rules made from a few fields and a stand-in
for the record history."""

import core

Rule = core._Project.Settings.Rule


def make_rule(name="name", **fields):
    return Rule({"name": name, **fields})


def rule_list(*names):
    return Rule.List([{"name": name} for name in names])


class History:
    """What a record asks of its history: the selected timestamp (`pointer`,
    which takes only a timestamp it holds) and `save_record`."""

    def __init__(self, *timestamps):
        self.records = dict.fromkeys(timestamps)
        self._pointer = timestamps[0] if timestamps else None
        self.saved = []
        self.next_timestamp = 1000

    @property
    def pointer(self):
        return self._pointer

    @pointer.setter
    def pointer(self, timestamp):
        if timestamp in self.records:
            self._pointer = timestamp

    def save_record(self, record):
        record.timestamp = self.next_timestamp
        self.next_timestamp += 1
        self.records[record.timestamp] = record
        self.saved.append(record)
        self._pointer = record.timestamp


# ---------------------------------------------------------------------------
# Project files and collections

import json
import os
import subprocess
import sys

Settings = core._Project.Settings
Collection = core._Project.Collection
TARGET = "standalone"


class Environment:
    """What a collection asks of the environment: its projects folder."""

    def __init__(self, folder):
        self.folder = folder

    def get_projects_directory(self):
        return self.folder


class Api:
    """What a collection asks of its Api: the environment and the callbacks.
    `saves` counts the calls of `projects_saved`; `on_save` runs at each."""

    def __init__(self, folder):
        self.env = Environment(folder)
        self.callbacks = core._CallBacks()
        self.saves = 0
        self.on_save = None
        self.callbacks.projects_saved.register(self._saved)

    def _saved(self):
        self.saves += 1
        if self.on_save:
            self.on_save()


def stored_project(name="Project", filename="", edit_timestamp=0, **values):
    """The stored form of a project of the test target, version 3."""
    data = {"name": name, "description": "", "records": {}, "selected_record": 0, "deleted": False,
            "version": 3, "filename": filename, "target": TARGET, "edit_timestamp": edit_timestamp}
    data.update(values)
    return data


def put_file(folder, filename, content):
    """Writes a JSON value (or a text as it is) to folder/filename."""
    path = os.path.join(folder, filename)
    with open(path, "w", encoding="utf-8") as f:
        f.write(content if isinstance(content, str) else json.dumps(content, ensure_ascii=False))
    return path


def read_file(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def put_project(folder, filename, **values):
    """A project file of the test target under its own name."""
    return put_file(folder, filename, stored_project(filename=filename, **values))


class Answer:
    """A server answer as the host's transport hands it back."""

    def __init__(self, body, content_type="application/json", status=200):
        self.body = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode("utf-8")
        self.content_type = content_type
        self.status = status
        self.reads = 0

    def getheader(self, name, default=None):
        if name == "Content-type" and self.content_type is not None:
            return self.content_type
        return default

    def read(self):
        self.reads += 1
        return self.body


def keep_file_changes_inside(root):
    """For a process that probes faults: os.remove, os.unlink, os.replace and
    os.rename end the process instead of touching a path outside `root`,
    whatever a fault hands them."""
    root = os.path.realpath(root)

    def inside_only(function):
        def guarded(*paths, **kwargs):
            for path in paths:
                if not os.path.realpath(path).startswith(root + os.sep):
                    print("FAULT: a file outside the folder", repr(path), flush=True)
                    os._exit(5)
            return function(*paths, **kwargs)
        return guarded

    for name in ("remove", "unlink", "replace", "rename"):
        setattr(os, name, inside_only(getattr(os, name)))


# The routes a merge's saves and erases can take besides the collection's
# own: each sets one up on `collection` (None: the collection's own).


def one_after_another(collection, monkeypatch):
    # A host's `_save_project` that hands each save to the collection's own.
    collection._save_project = lambda project: type(collection)._save_project(collection, project)


def through_a_hosts_write(collection, monkeypatch):
    own_write = core._Project.Settings.write
    monkeypatch.setattr(core._Project.Settings, "write", lambda project: own_write(project))


def through_a_hosts_erase(collection, monkeypatch):
    collection._erase_project = lambda path: type(collection)._erase_project(collection, path)


def through_a_hosts_get(collection, monkeypatch):
    collection.get = lambda filename: type(collection).get(collection, filename)


ROUTES = [None, one_after_another, through_a_hosts_write, through_a_hosts_erase, through_a_hosts_get]


HERE = os.path.dirname(os.path.abspath(__file__))


# A host process on the shared folder: at each line "sync" it reads the
# server's answer from a file, syncs with it, and prints what its table holds
# as {file: [stored file name, edit time]}.
HOST = """
import json, os, sys
sys.path.insert(0, sys.argv[1])
from project_helpers import TARGET, Answer, Api, Collection
folder, server = sys.argv[2], sys.argv[3]
collection = Collection(Api(folder), TARGET)
for line in sys.stdin:
    with open(server, encoding="utf-8") as stream:
        answer = json.load(stream)
    collection.create_http_request()
    collection.accept_http_response(Collection.HttpResponse(Answer(answer)))
    table = {os.path.basename(key): [project.filename, project.edit_timestamp]
             for key, project in collection._table.items()}
    print(json.dumps(table), flush=True)
"""


class Host:
    def __init__(self, folder, server):
        self.process = subprocess.Popen([sys.executable, "-c", HOST, HERE, folder, server], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def sync(self):
        self.process.stdin.write("sync\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        assert line, "the host process ended"
        return json.loads(line)

    def quit(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=60) == 0
