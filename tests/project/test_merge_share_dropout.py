"""The projects share drops out for a moment while a merge writes its files
side by side: the turns that were under way could not remove their markers.
Once the share is back, saving each of those projects goes on at once and
leaves no marker behind. A merge made while the share is away, by whatever
route its saves and erases take, leaves the table as the folder is, and the
same answer merged once the share is back writes and erases what it could
not."""

import json
import os
import threading
import time

import pytest

import core
from project_helpers import (ROUTES, TARGET, Answer, Api, Collection, Host, Settings, put_file, read_file,
                             stored_project)


class Clock:
    """Stands in for the module's `time`: the sleeps are recorded per thread
    and return at once."""

    def __init__(self):
        self.slept = {}

    def time(self):
        return time.time()

    def sleep(self, seconds):
        me = threading.get_ident()
        self.slept[me] = self.slept.get(me, 0.0) + seconds


def markers(folder):
    return sorted(n for n in os.listdir(folder) if ".lock" in n or ".id." in n)


def test_projects_that_a_dropped_share_left_markers_beside_save_at_once_once_it_is_back(tmp_path, monkeypatch,
                                                                                         log_records):
    share = tmp_path / "projects"
    share.mkdir()
    away = str(share) + ".away"
    clock = Clock()
    monkeypatch.setattr(core, "time", clock)
    write = core._File.Json.write
    dropped = threading.Lock()

    def write_as_the_share_drops_out(path, data):
        with dropped:
            if os.path.isdir(share):
                os.rename(share, away)
        return write(path, data)

    monkeypatch.setattr(core._File.Json, "write", staticmethod(write_as_the_share_drops_out))
    elements = [stored_project(name=f"P{i}", filename=f"p{i:02d}.json", edit_timestamp=5) for i in range(40)]
    collection = Collection(Api(str(share)), TARGET)
    collection.accept_http_response(Collection.HttpResponse(Answer(elements)))
    monkeypatch.setattr(core._File.Json, "write", staticmethod(write))
    os.rename(away, share)
    assert markers(share), "the share dropped out while no turn was under way"
    assert not [name for name in os.listdir(share) if name.endswith(".json")]

    del log_records[:]
    main = threading.get_ident()
    for element in elements:
        clock.slept[main] = 0.0
        collection.save_project(Settings(collection, str(share), element["filename"], element))
        assert clock.slept[main] == 0.1, element["filename"]  # only the pause after making its own markers
    assert sorted(n for n in os.listdir(share) if n.endswith(".json")) == [e["filename"] for e in elements]
    assert markers(share) == []
    assert not [record for record in log_records if record[0] in ("error", "exception")]


def held(collection):
    return {os.path.basename(path): project.description for path, project in sorted(collection._table.items())}


@pytest.mark.parametrize("route", ROUTES)
def test_a_merge_while_the_share_is_away_is_made_again_once_it_is_back(tmp_path, monkeypatch, log_records, route):
    folder = str(tmp_path / "projects")
    os.mkdir(folder)
    put_file(folder, "p.json", stored_project(name="P", filename="p.json", edit_timestamp=5, description="local"))
    put_file(folder, "r.json", stored_project(name="R", filename="r.json", edit_timestamp=5, description="gone"))
    api = Api(folder)
    collection = Collection(api, TARGET)
    if route:
        route(collection, monkeypatch)
    listed = [stored_project(name="P", filename="p.json", edit_timestamp=6, description="server"),
              stored_project(name="Q", filename="q.json", edit_timestamp=6, description="new")]
    os.rename(folder, folder + ".away")
    collection.accept_http_response(Collection.HttpResponse(Answer(listed)))
    assert api.saves == 0
    assert held(collection) == {"p.json": "local", "r.json": "gone"}
    assert ("warning", f"Projects Answer Not Merged - {folder} (the projects folder did not answer)") in log_records
    os.rename(folder + ".away", folder)
    collection.accept_http_response(Collection.HttpResponse(Answer(listed)))
    assert api.saves == 2
    assert held(collection) == {"p.json": "server", "q.json": "new"}
    assert sorted(os.listdir(folder)) == ["p.json", "q.json"]
    assert read_file(os.path.join(folder, "p.json"))["description"] == "server"


def test_two_hosts_on_a_share_that_drops_out_write_the_answer_once_it_is_back(tmp_path):
    folder = str(tmp_path / "projects")
    os.mkdir(folder)
    put_file(folder, "p.json", stored_project(name="P", filename="p.json", edit_timestamp=5, description="local"))
    put_file(folder, "r.json", stored_project(name="R", filename="r.json", edit_timestamp=5))
    server = tmp_path / "server.json"
    server.write_text(json.dumps([read_file(os.path.join(folder, name)) for name in ("p.json", "r.json")]))
    hosts = []
    try:
        hosts = [Host(folder, str(server)) for _ in range(2)]
        for host in hosts:  # both have read the folder
            assert host.sync() == {"p.json": ["p.json", 5], "r.json": ["r.json", 5]}
        server.write_text(json.dumps([
            stored_project(name="P", filename="p.json", edit_timestamp=6, description="server"),
            stored_project(name="Q", filename="q.json", edit_timestamp=6, description="new")]))
        os.rename(folder, folder + ".away")
        for host in hosts:
            assert host.sync() == {"p.json": ["p.json", 5], "r.json": ["r.json", 5]}
        os.rename(folder + ".away", folder)
        assert hosts[0].sync() == {"p.json": ["p.json", 6], "q.json": ["q.json", 6]}
        written = {name: os.stat(os.path.join(folder, name)).st_ino for name in ("p.json", "q.json")}
        # The second host finds the server's copies on disk and writes nothing again.
        assert hosts[1].sync() == {"p.json": ["p.json", 6], "q.json": ["q.json", 6]}
        assert {name: os.stat(os.path.join(folder, name)).st_ino for name in sorted(os.listdir(folder))} == written
        assert read_file(os.path.join(folder, "p.json"))["description"] == "server"
    finally:
        for host in hosts:
            host.quit()


def on_disk(folder):
    return {name: read_file(os.path.join(folder, name))["description"]
            for name in sorted(os.listdir(folder)) if name.endswith(".json")}


def back_before_the_look(folder, write, path, data):
    # The share drops out while the write runs and answers again before the
    # module looks at the folder after the failure.
    os.rename(folder, folder + ".away")
    try:
        return write(path, data)
    finally:
        os.rename(folder + ".away", folder)


def gone_once_replaced(folder, write, path, data):
    # The file is replaced, and the share drops out before the write is done.
    write(path, data)
    os.rename(folder, folder + ".away")


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("drop, merged", [(back_before_the_look, False), (gone_once_replaced, True)])
def test_the_table_holds_what_a_write_that_met_a_dropping_share_left_on_disk(tmp_path, monkeypatch, log_records,
                                                                             route, drop, merged):
    folder = str(tmp_path / "projects")
    os.mkdir(folder)
    for name in ("p", "q"):
        put_file(folder, f"{name}.json", stored_project(name=name, filename=f"{name}.json", edit_timestamp=5,
                                                        description="local"))
    collection = Collection(Api(folder), TARGET)
    if route:
        route(collection, monkeypatch)
    listed = [stored_project(name=name, filename=f"{name}.json", edit_timestamp=6, description="server")
              for name in ("p", "q")]
    write = core._File.Json.write
    # The share drops out at q's write only once p's is done: the merge may
    # write both side by side, and a p that met the drop would rightly leave
    # the answer unmerged.
    p_written = threading.Event()

    def dropping(path, data):
        if os.path.basename(path) == "q.json":
            p_written.wait(10)
            return drop(folder, write, path, data)
        try:
            return write(path, data)
        finally:
            p_written.set()

    monkeypatch.setattr(core._File.Json, "write", staticmethod(dropping))
    collection.accept_http_response(Collection.HttpResponse(Answer(listed)))
    monkeypatch.setattr(core._File.Json, "write", staticmethod(write))
    if os.path.isdir(folder + ".away"):
        os.rename(folder + ".away", folder)
    assert held(collection) == on_disk(folder)
    unmerged = ("warning", f"Projects Answer Not Merged - {folder} (the projects folder did not answer)")
    assert (unmerged not in log_records) == merged
    collection.accept_http_response(Collection.HttpResponse(Answer(listed)))
    assert held(collection) == on_disk(folder) == {"p.json": "server", "q.json": "server"}
