"""A merge against project files that change under it: the artist saving on
this process, another process writing the file, a file this process never
read, a second merge of the same collection. A merge writes a listed copy only
over an older file, and erases no file rewritten since this process last read
or wrote it; such a file and its project stay as they are on disk, and
`projects_saved` fires only for what the merge wrote."""

import os

import pytest

import core
from project_helpers import TARGET, Answer, Collection, put_project, read_file, stored_project


def merge(collection, elements):
    collection.accept_http_response(Collection.HttpResponse(Answer(elements)))


def written_elsewhere(folder, filename, edit_timestamp, description="elsewhere"):
    # Another process's save: a new file put in place, as every write is.
    data = stored_project(name=filename, filename=filename, edit_timestamp=edit_timestamp, description=description)
    core._File.Json.write(os.path.join(folder, filename), data)


def one_after_another(collection, monkeypatch):
    # A host's `_save_project` that hands each save to the collection's own.
    collection._save_project = lambda project: type(collection)._save_project(collection, project)


def through_a_hosts_write(collection, monkeypatch):
    # A host's `write` of the project class around the module's own.
    own_write = core._Project.Settings.write
    monkeypatch.setattr(core._Project.Settings, "write", lambda project: own_write(project))


SAVE_ROUTES = [None, one_after_another, through_a_hosts_write]


def before_the_turn_of(monkeypatch, filename, action):
    """Runs `action` once, right before a turn of the access queue on
    `filename` begins: what another process's turn just before ours leaves."""
    own_queue = core._File.Json.AccessQueue
    pending = [action]

    class Queue(own_queue):
        def __enter__(self):
            if pending and self._filename == filename:
                pending.pop()()
            return super().__enter__()

    monkeypatch.setattr(core._File.Json, "AccessQueue", Queue)


def while_merging(collection, filename, action):
    """Runs `action` once, when the merge has compared the elements before
    the one of `filename` and not yet written them."""
    pending = [action]

    def approve(project):
        if pending and project.filename == filename:
            pending.pop()()
        return type(collection).is_approved(collection, project)

    collection.is_approved = approve


def the_artist_saves(collection, folder):
    project = collection.get("a.json")
    project.description = "artist"
    project.save()  # its edit time is now: newer than any listed copy


def another_process_saves(collection, folder):
    written_elsewhere(folder, "a.json", 30)


# (A host's `_save_project` writes each listed copy as soon as it is compared.)
@pytest.mark.parametrize("route", [None, through_a_hosts_write])
@pytest.mark.parametrize("meanwhile, kept", [(the_artist_saves, "artist"), (another_process_saves, "elsewhere")])
def test_a_save_made_while_the_merge_runs_is_not_overwritten(api, folder, route, meanwhile, kept, monkeypatch):
    put_project(folder, "a.json", name="A", edit_timestamp=10)
    put_project(folder, "z.json", name="Z", edit_timestamp=10)
    collection = Collection(api, TARGET)
    if route:
        route(collection, monkeypatch)
    while_merging(collection, "z.json", lambda: meanwhile(collection, folder))
    saves_before = api.saves
    merge(collection, [stored_project(name="A", filename="a.json", edit_timestamp=20, description="server"),
                       stored_project(name="Z", filename="z.json", edit_timestamp=10)])
    assert read_file(os.path.join(folder, "a.json"))["description"] == kept
    held = collection._table[os.path.join(folder, "a.json")]
    assert held.description == kept and not held.is_outdated()
    assert api.saves == saves_before + (meanwhile is the_artist_saves)
    assert sorted(os.listdir(folder)) == ["a.json", "z.json"]


@pytest.mark.parametrize("route", SAVE_ROUTES)
@pytest.mark.parametrize("on_disk, written", [(30, False), (20, False), (15, True)])
def test_a_listed_copy_replaces_a_file_rewritten_just_before_its_turn_only_when_newer(
        api, folder, route, on_disk, written, monkeypatch):
    put_project(folder, "a.json", name="A", edit_timestamp=10)
    collection = Collection(api, TARGET)
    if route:
        route(collection, monkeypatch)
    before_the_turn_of(monkeypatch, "a.json", lambda: written_elsewhere(folder, "a.json", on_disk))
    merge(collection, [stored_project(name="A", filename="a.json", edit_timestamp=20, description="server")])
    stored = read_file(os.path.join(folder, "a.json"))
    assert (stored["description"], stored["edit_timestamp"]) == (("server", 20) if written else ("elsewhere", on_disk))
    held = collection._table[os.path.join(folder, "a.json")]
    assert (held.description, held.edit_timestamp) == (stored["description"], stored["edit_timestamp"])
    assert api.saves == int(written)


@pytest.mark.parametrize("route", SAVE_ROUTES)
@pytest.mark.parametrize("on_disk, written", [(30, False), (20, False), (15, True)])
def test_a_file_the_collection_never_read_is_compared_before_it_is_replaced(
        api, folder, route, on_disk, written, monkeypatch):
    collection = Collection(api, TARGET)
    if route:
        route(collection, monkeypatch)
    written_elsewhere(folder, "b.json", on_disk)  # another artist's new project
    merge(collection, [stored_project(name="B", filename="b.json", edit_timestamp=20, description="server")])
    stored = read_file(os.path.join(folder, "b.json"))
    assert stored["description"] == ("server" if written else "elsewhere")
    assert collection.get("b.json").description == stored["description"]
    assert [os.path.basename(path) for path in collection._table] == ["b.json"]
    assert api.saves == int(written)


def test_a_second_merge_in_the_middle_of_the_first_keeps_its_newer_copy(api, folder):
    put_project(folder, "a.json", name="A", edit_timestamp=10)
    put_project(folder, "b.json", name="B", edit_timestamp=10)
    collection = Collection(api, TARGET)
    # The second merge erases a.json and brings c.json: the table keeps its size.
    second = [stored_project(name="B", filename="b.json", edit_timestamp=10),
              stored_project(name="C", filename="c.json", edit_timestamp=30, description="second")]
    while_merging(collection, "c.json", lambda: merge(collection, second))
    merge(collection, [stored_project(name="B", filename="b.json", edit_timestamp=10),
                       stored_project(name="C", filename="c.json", edit_timestamp=20, description="first")])
    assert read_file(os.path.join(folder, "c.json"))["description"] == "second"
    assert collection.get("c.json").description == "second"
    assert sorted(os.listdir(folder)) == ["b.json", "c.json"] and api.saves == 1


def erase_one_by_one(collection):
    # A host's `_erase_project` that hands each erase to the collection's own.
    collection._erase_project = lambda path: type(collection)._erase_project(collection, path)


def after_the_request(monkeypatch, filename, action):
    action()


@pytest.mark.parametrize("route", [None, erase_one_by_one])
@pytest.mark.parametrize("when", [after_the_request, before_the_turn_of])
def test_the_erase_pass_keeps_a_file_rewritten_since_it_was_read(api, folder, route, when, monkeypatch):
    for name in ("a.json", "b.json", "c.json"):
        put_project(folder, name, name=name, edit_timestamp=1)
    collection = Collection(api, TARGET)
    if route:
        route(collection)
    collection.create_http_request()
    when(monkeypatch, "b.json", lambda: written_elsewhere(folder, "b.json", 5))
    merge(collection, [])
    assert os.listdir(folder) == ["b.json"]
    assert read_file(os.path.join(folder, "b.json"))["description"] == "elsewhere"
    assert [(os.path.basename(path), project.description) for path, project in collection._table.items()] == [
        ("b.json", "elsewhere")]
    assert not collection._table[os.path.join(folder, "b.json")].is_outdated()


@pytest.mark.parametrize("route", SAVE_ROUTES)
def test_a_callback_that_saves_the_merged_project_again_is_written(api, folder, route, monkeypatch):
    # The host notes something on each project the server sent and saves it
    # at once, without a new edit time.
    put_project(folder, "a.json", name="A", edit_timestamp=10)
    collection = Collection(api, TARGET)
    if route:
        route(collection, monkeypatch)
    noted = []

    def note():
        project = collection.get("a.json")
        if not noted and project.description == "server":
            noted.append(project)
            project.description = "server, noted by the host"
            collection.save_project(project)

    api.on_save = note
    merge(collection, [stored_project(name="A", filename="a.json", edit_timestamp=20, description="server")])
    assert read_file(os.path.join(folder, "a.json"))["description"] == "server, noted by the host"
    assert not collection.get("a.json").is_outdated()
    assert api.saves == 2


@pytest.mark.parametrize("route", [None, erase_one_by_one])
def test_a_hosts_is_outdated_runs_outside_the_turns_of_the_erase_pass(api, folder, route, monkeypatch):
    # Host code within a file's turn that reads the file (through its queue)
    # would wait for that very turn until the queue gives up.
    for name in ("a.json", "b.json", "c.json"):
        put_project(folder, name, name=name, edit_timestamp=1)
    own = core._Project.Settings.is_outdated
    within_its_turn = []

    def is_outdated(project):
        within_its_turn.append(os.path.exists(project.path + ".lock"))
        return own(project)

    monkeypatch.setattr(core._Project.Settings, "is_outdated", is_outdated)
    collection = Collection(api, TARGET)
    if route:
        route(collection)
    collection.create_http_request()
    written_elsewhere(folder, "b.json", 5)
    merge(collection, [])
    assert os.listdir(folder) == ["b.json"]
    assert collection._table[os.path.join(folder, "b.json")].description == "elsewhere"
    assert within_its_turn and not any(within_its_turn)
