"""Processes that share one projects folder: two save their own projects, or
one project in turns, over and over while a third merges a server answer
again and again. No project file or save is lost or cut off, and nothing
outside the folder is touched."""

import json
import os
import subprocess
import sys

from project_helpers import put_project, read_file, stored_project

HERE = os.path.dirname(os.path.abspath(__file__))

SAVER = """
import sys
sys.path.insert(0, sys.argv[1])
from project_helpers import TARGET, Api, Collection
folder, filename, tag, count = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
collection = Collection(Api(folder), TARGET)
for i in range(count):
    project = collection.get(filename)
    project.description = f"{tag}{i} " + "x" * (i * 37 % 500)
    project.save()
"""

MERGER = """
import json, sys
sys.path.insert(0, sys.argv[1])
from project_helpers import TARGET, Answer, Api, Collection
folder, elements, count = sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4])
collection = Collection(Api(folder), TARGET)
for i in range(count):
    collection.accept_http_response(Collection.HttpResponse(Answer(elements)))
"""


def run_at_once(*runs):
    """Runs each script, with its arguments, in a process of its own, all at
    the same time; each must end well."""
    processes = [subprocess.Popen([sys.executable, "-c", script, HERE, *arguments]) for script, *arguments in runs]
    for process in processes:
        assert process.wait(timeout=300) == 0


def test_savers_and_a_merger_share_one_folder(tmp_path):
    folder = tmp_path / "projects"
    folder.mkdir()
    outside = tmp_path / "outside.json"
    outside.write_text('{"untouched": true}', encoding="utf-8")
    folder = str(folder)
    for name in ("a.json", "b.json", "d.json"):
        put_project(folder, name, name=name, edit_timestamp=1)
    server = [
        stored_project(name="a.json", filename="a.json", edit_timestamp=1),
        stored_project(name="b.json", filename="b.json", edit_timestamp=1),
        stored_project(name="From the server", filename="c.json", edit_timestamp=2e9),
        stored_project(name="Escape", filename="../outside.json", edit_timestamp=2e9),
    ]
    saves = 12
    run_at_once(
        (SAVER, folder, "a.json", "A", str(saves)),
        (SAVER, folder, "b.json", "B", str(saves)),
        (MERGER, folder, json.dumps(server), "8"),
    )
    assert sorted(os.listdir(folder)) == ["a.json", "b.json", "c.json"]
    assert read_file(os.path.join(folder, "a.json"))["description"].startswith(f"A{saves - 1} ")
    assert read_file(os.path.join(folder, "b.json"))["description"].startswith(f"B{saves - 1} ")
    assert read_file(os.path.join(folder, "c.json"))["name"] == "From the server"
    assert outside.read_text(encoding="utf-8") == '{"untouched": true}'
    assert sorted(os.listdir(tmp_path)) == ["outside.json", "projects"]


# Each of two processes takes its turn on one project when the counter in its
# description has its parity: it reads the project, counts one up and saves
# it, at the same file size every time. A save that does not reach the file
# is tried again. A process that never sees the other's save gives up.
TURNS = """
import sys, time
sys.path.insert(0, sys.argv[1])
from project_helpers import TARGET, Api, Collection
folder, filename, parity, count = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
api = Api(folder)
collection = Collection(api, TARGET)
done = 0
deadline = time.monotonic() + 120
while done < count:
    project = collection.get(filename)
    seen = int(project.description)
    if seen % 2 != parity:
        if time.monotonic() > deadline:
            sys.exit(f"the other process's save of {seen + 1} was never seen")
        time.sleep(0.005)
        continue
    project.description = f"{seen + 1:06d}"
    saves = api.saves
    collection.save_project(project)
    if api.saves > saves:
        done += 1
"""


def test_two_processes_save_one_project_in_turns_while_a_third_merges(tmp_path):
    folder = tmp_path / "projects"
    folder.mkdir()
    folder = str(folder)
    path = put_project(folder, "shared.json", name="Shared", description="000000", edit_timestamp=5)
    server = [stored_project(name="Shared", filename="shared.json", description="999999", edit_timestamp=5)]
    turns = 10
    run_at_once(
        (TURNS, folder, "shared.json", "0", str(turns)),
        (TURNS, folder, "shared.json", "1", str(turns)),
        (MERGER, folder, json.dumps(server), "8"),
    )
    assert os.listdir(folder) == ["shared.json"]
    assert read_file(path)["description"] == f"{2 * turns:06d}"
