"""A session that starts right after a process was killed while it held the
turn of the settings or statistics file: the markers the killed process left
keep the first read's turn from coming, the read is tried once more once
they are outdated, and the session runs on the user's settings and records
and keeps its writes. Each side runs in a process of its own; the turn's
times are shortened the way a host's own queue class would set them."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The access time-out and the age after which markers count as outdated.
QUICK = """
import core

class Quick(core._File.Json.AccessQueue):
    entered = []

    def __init__(self, json_path, write=False):
        super().__init__(json_path, write, access_timeout=1.0, life_duration_threshold=1.5)

    def __enter__(self):
        Quick.entered.append(os.path.basename(self._path))
        return super().__enter__()

core._File.Json.AccessQueue = Quick
"""

HOLDER = """
import os, sys, time
""" + QUICK + """
with core._File.Json.AccessQueue(sys.argv[1], write=True):
    print("holding", flush=True)
    time.sleep(60)
"""

SESSION = """
import json, os, sys
sys.path.insert(0, {tests!r})
""" + QUICK + """
from environment_fixture import FolderEnvironment

logged = []
class Log:
    def __getattr__(self, level):
        return lambda message, *args, **kwargs: logged.append((level, message))
core.Logger = Log()

env = FolderEnvironment({folder!r})
sys.stdin.readline()  # the holder is gone now
settings = core._Settings(env)
statistics = core._Statistics(env)
project = settings.workspace.project
records = len(statistics._data["validate"])
entered = list(Quick.entered)
settings.workspace.project = "changed"
settings.write()
statistics.add(core._Statistics.Type.Validate(10.0, 0.5))
statistics.write()
print(json.dumps({{"project": project, "records": records, "entered": entered,
                   "logged": [entry for entry in logged if entry[0] != "debug"]}}))
"""


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")
@pytest.mark.parametrize("held, entered", [
    # The held file's first turn did not come; the second did.
    ("settings.json", ["settings.json", "settings.json", "statistics.json"]),
    ("statistics.json", ["settings.json", "statistics.json", "statistics.json"]),
])
def test_a_session_started_after_a_holder_was_killed_runs_on_the_users_files(tmp_path, held, entered):
    folder = tmp_path / "env"
    folder.mkdir()
    (folder / "settings.json").write_text(json.dumps({"version": 4, "workspace": {"project": "mine"}}))
    (folder / "statistics.json").write_text(json.dumps({"validate": [{"project": None, "timestamp": t, "speed": 0.5}
                                                                     for t in (1.0, 2.0, 3.0)]}))
    run = dict(env=dict(os.environ), cwd=str(tmp_path), text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The session is ready before the holder goes, so that it starts at once.
    session = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SESSION.format(tests=TESTS, folder=str(folder)))],
                               stdin=subprocess.PIPE, **run)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(folder / held)], **run)
    try:
        assert holder.stdout.readline().strip() == "holding", holder.stderr.read()
        os.kill(holder.pid, signal.SIGKILL)
        holder.wait(30)
        out, err = session.communicate("go\n", timeout=60)
    finally:
        for process in (holder, session):
            if process.poll() is None:
                process.kill()
                process.wait(30)
    assert session.returncode == 0, err[-3000:]
    outcome = json.loads(out.splitlines()[-1])
    assert outcome == {"project": "mine", "records": 3, "entered": entered, "logged": []}
    assert json.loads((folder / "settings.json").read_text())["workspace"]["project"] == "changed"
    assert [r["timestamp"] for r in json.loads((folder / "statistics.json").read_text())["validate"]] == [
        1.0, 2.0, 3.0, 10.0]
