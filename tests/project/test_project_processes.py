"""Processes that share one projects folder: two save their own projects over
and over while a third merges a server answer again and again. No project
file is lost or cut off, and nothing outside the folder is touched."""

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
    processes = [
        subprocess.Popen([sys.executable, "-c", SAVER, HERE, folder, "a.json", "A", str(saves)]),
        subprocess.Popen([sys.executable, "-c", SAVER, HERE, folder, "b.json", "B", str(saves)]),
        subprocess.Popen([sys.executable, "-c", MERGER, HERE, folder, json.dumps(server), "8"]),
    ]
    for process in processes:
        assert process.wait(timeout=300) == 0
    assert sorted(os.listdir(folder)) == ["a.json", "b.json", "c.json"]
    assert read_file(os.path.join(folder, "a.json"))["description"].startswith(f"A{saves - 1} ")
    assert read_file(os.path.join(folder, "b.json"))["description"].startswith(f"B{saves - 1} ")
    assert read_file(os.path.join(folder, "c.json"))["name"] == "From the server"
    assert outside.read_text(encoding="utf-8") == '{"untouched": true}'
    assert sorted(os.listdir(tmp_path)) == ["outside.json", "projects"]
