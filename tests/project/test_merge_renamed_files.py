"""A project file renamed by hand in the shared folder: its stored "filename"
still names the old file, and the server keeps listing the project under that
name. A merge keeps the renamed file while nothing newer is written for it,
and lets it go only once the listed copy stands at the listed name, so a
listed project always has a file in the folder and an entry in the table:
after a restart, in a host that was running during the rename, and with both
on one folder."""

import json
import os

import pytest

import core
from project_helpers import ROUTES, TARGET, Answer, Collection, Host, put_file, put_project, read_file, stored_project


def sync(collection, elements):
    collection.create_http_request()
    collection.accept_http_response(Collection.HttpResponse(Answer(elements)))


def listed_a(edit_timestamp, description="server"):
    return stored_project(name="A", filename="a.json", edit_timestamp=edit_timestamp, description=description)


def rename(folder, old, new):
    os.rename(os.path.join(folder, old), os.path.join(folder, new))


def files_holding(folder, name):
    return sorted(entry for entry in os.listdir(folder) if read_file(os.path.join(folder, entry))["name"] == name)


def entries_holding(collection, name):
    return sorted(os.path.basename(key) for key, project in collection._table.items() if project.name == name)




@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("listed, on_disk", [
    (5, {"b.json": "artist"}),     # the server's copy is older: the renamed file keeps the local work
    (10, {"b.json": "artist"}),    # the same edit time: nothing to write, the renamed file stays
    (20, {"a.json": "server"}),    # newer: written under the listed name, and then the renamed file goes
    (None, {}),                    # no longer listed: the renamed file is erased as any other
])
def test_a_file_renamed_before_the_host_starts_keeps_its_project_through_syncs(
        api, folder, route, listed, on_disk, monkeypatch):
    put_project(folder, "a.json", name="A", edit_timestamp=10, description="artist")
    rename(folder, "a.json", "b.json")
    collection = Collection(api, TARGET)
    if route:
        route(collection, monkeypatch)
    answer = [] if listed is None else [listed_a(listed)]
    for _ in range(2):
        sync(collection, answer)
        assert {name: read_file(os.path.join(folder, name))["description"] for name in os.listdir(folder)} == on_disk
        assert entries_holding(collection, "A") == sorted(on_disk)
    assert api.saves == (listed == 20)
    if on_disk:
        # What the next request carries still names the listed file.
        assert [entry["filename"] for entry in collection.create_http_request()] == ["a.json"]
        assert collection.get("a.json").description == on_disk[next(iter(on_disk))]


@pytest.mark.parametrize("route", ROUTES)
def test_a_project_renamed_by_its_file_read_again_during_a_merge_is_found_under_its_new_name(
        api, folder, route, monkeypatch):
    put_project(folder, "x.json", name="X", edit_timestamp=1)
    collection = Collection(api, TARGET)
    if route:
        route(collection, monkeypatch)
    # Another process rewrites x.json with the stored name of a file that is
    # not there: read again when the answer's "x.json" is looked up, the
    # project takes that name, which the answer lists next.
    put_file(folder, "x.json", stored_project(name="Y", filename="y.json", edit_timestamp=10))
    sync(collection, [stored_project(name="X", filename="x.json", edit_timestamp=1),
                      stored_project(name="Y", filename="y.json", edit_timestamp=10)])
    assert os.listdir(folder) == ["x.json"] and api.saves == 0
    assert entries_holding(collection, "Y") == ["x.json"]


def refused_outside(folder):
    # The listed name is a link out of the folder, which no write follows.
    os.symlink(os.path.join(os.path.dirname(folder), "outside.json"), os.path.join(folder, "a.json"))


def gone_before_the_erase(folder, monkeypatch):
    # The written copy is gone again when the renamed file's turn comes.
    own_queue = core._File.Json.AccessQueue

    class Queue(own_queue):
        def __enter__(self):
            if self._filename == "b.json" and os.path.exists(os.path.join(folder, "a.json")):
                os.remove(os.path.join(folder, "a.json"))
            return super().__enter__()

    monkeypatch.setattr(core._File.Json, "AccessQueue", Queue)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("failure", ["refused", "gone"])
def test_a_renamed_file_stays_when_the_newer_listed_copy_does_not_reach_the_listed_name(
        api, folder, route, failure, monkeypatch):
    put_project(folder, "a.json", name="A", edit_timestamp=10, description="artist")
    rename(folder, "a.json", "b.json")
    collection = Collection(api, TARGET)
    if route:
        route(collection, monkeypatch)
    if failure == "refused":
        refused_outside(folder)
    else:
        gone_before_the_erase(folder, monkeypatch)
    sync(collection, [listed_a(20)])
    assert read_file(os.path.join(folder, "b.json"))["description"] == "artist"
    assert "b.json" in entries_holding(collection, "A")


def test_a_host_running_during_the_rename_and_one_started_after_keep_the_project(api, folder):
    put_project(folder, "a.json", name="A", edit_timestamp=10, description="artist")
    running = Collection(api, TARGET)
    sync(running, [listed_a(10)])
    rename(folder, "a.json", "b.json")
    sync(running, [listed_a(10)])
    assert files_holding(folder, "A") == ["b.json"] and entries_holding(running, "A") == ["a.json"]
    restarted = Collection(api, TARGET)
    for host in (restarted, running, restarted):
        sync(host, [listed_a(10)])
        assert files_holding(folder, "A") == ["b.json"]
    assert entries_holding(restarted, "A") == ["b.json"] and entries_holding(running, "A") == ["a.json"]
    # Another artist's edit reaches the server: both hosts end with it under
    # the listed name, and a later start drops the renamed file's older copy.
    for host in (running, restarted):
        sync(host, [listed_a(20, description="edited")])
        assert host.get("a.json").description == "edited"
    assert read_file(os.path.join(folder, "a.json"))["description"] == "edited"
    sync(Collection(api, TARGET), [listed_a(20, description="edited")])
    assert files_holding(folder, "A") == ["a.json"]


@pytest.mark.parametrize("edited_elsewhere", [False, True])
def test_two_processes_on_one_folder_keep_a_renamed_project(tmp_path, edited_elsewhere):
    folder = tmp_path / "projects"
    folder.mkdir()
    folder = str(folder)
    server = str(tmp_path / "server.json")

    def serve(edit_timestamp):
        with open(server, "w", encoding="utf-8") as stream:
            json.dump([listed_a(edit_timestamp)], stream)

    put_project(folder, "a.json", name="A", edit_timestamp=10, description="artist")
    serve(10)
    hosts = []
    try:
        running = Host(folder, server)
        hosts.append(running)
        assert running.sync() == {"a.json": ["a.json", 10]}
        rename(folder, "a.json", "b.json")
        restarted = Host(folder, server)
        hosts.append(restarted)
        if edited_elsewhere:
            serve(20)
        tables = [host.sync() for host in (restarted, running, restarted)]
        name = "a.json" if edited_elsewhere else "b.json"
        assert files_holding(folder, "A") == [name]
        assert read_file(os.path.join(folder, name))["edit_timestamp"] == (20 if edited_elsewhere else 10)
        for table in tables:
            assert [entry[0] for entry in table.values()] == ["a.json"]
        # The next start of either artist still finds it.
        started_later = Host(folder, server)
        hosts.append(started_later)
        assert list(started_later.sync()) == [name]
        assert files_holding(folder, "A") == [name]
    finally:
        for host in hosts:
            host.quit()


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("x_first", [True, False])
@pytest.mark.parametrize("listed_x, listed_y", [(5, 20), (10, 20), (20, 20), (10, 5)])
def test_a_file_renamed_onto_another_listed_name_keeps_both_projects(
        api, folder, route, x_first, listed_x, listed_y, monkeypatch):
    # X's file was moved by hand onto Y's name, replacing Y's file; the
    # server lists both under their own names. Y's file holds no copy of Y:
    # Y is written there once X stands at its own name.
    put_project(folder, "x.json", name="X", edit_timestamp=10, description="artist")
    put_project(folder, "y.json", name="Y", edit_timestamp=10)
    os.replace(os.path.join(folder, "x.json"), os.path.join(folder, "y.json"))
    collection = Collection(api, TARGET)
    if route:
        route(collection, monkeypatch)
    x = stored_project(name="X", filename="x.json", edit_timestamp=listed_x, description="server")
    y = stored_project(name="Y", filename="y.json", edit_timestamp=listed_y)
    for _ in range(2):
        sync(collection, [x, y] if x_first else [y, x])
        assert files_holding(folder, "X") == ["x.json"] and files_holding(folder, "Y") == ["y.json"]
        assert entries_holding(collection, "X") == ["x.json"] and entries_holding(collection, "Y") == ["y.json"]
    # The newer of the moved file and the listed copy.
    assert read_file(os.path.join(folder, "x.json"))["description"] == ("server" if listed_x > 10 else "artist")
    assert read_file(os.path.join(folder, "y.json"))["edit_timestamp"] == listed_y
