"""Version numbers of exported files: the search over the folder on every
kind of file system, and exports of one name that run at the same moment
(several hosts writing into one shared export folder)."""

import os
import subprocess
import sys
import threading
import time

import pytest

import core
from api_helpers import FolderEnvironment
from scene_fixture import MemoryOperator

Export = core.Api._Export
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def folder(tmp_path):
    path = tmp_path / "exports"
    path.mkdir()
    return str(path)


def touch(folder, *names):
    for name in names:
        open(os.path.join(folder, name), "w").close()


@pytest.mark.parametrize(
    "present, expected",
    [
        # Case-insensitive file systems take these for car.v01.fbx and so on.
        (["Car.v01.fbx"], "car.v02.fbx"),
        (["car.v02.Fbx"], "car.v03.fbx"),
        (["CAR.V04.FBX", "car.v01.fbx"], "car.v05.fbx"),
        (["CARPET.v06.fBx"], "car.v07.fbx"),
        # Any characters stand between the name and the extension.
        (["car\nx.v05.fbx"], "car.v06.fbx"),
        (["car.v02\r\n.v03.fbx"], "car.v04.fbx"),
    ],
)
def test_every_entry_a_file_system_could_confuse_counts(folder, present, expected):
    touch(folder, *present)
    path = Export._create_path(folder, "car", "fbx", version_control=True)
    assert path == os.path.join(folder, expected)
    assert not os.path.lexists(path)


def test_a_path_that_exists_is_never_answered(folder, monkeypatch):
    """A listing that misses entries (a share's cached listing, another
    file system's idea of equal names) still never hands out a taken path."""
    touch(folder, "car.v01.fbx", "car.v02.fbx")
    monkeypatch.setattr(os, "listdir", lambda path: [])
    assert Export._create_path(folder, "car", "fbx", version_control=True) == os.path.join(folder, "car.v03.fbx")


class SlowExporter(MemoryOperator):
    """An exporter that takes a moment before it writes its file."""

    def __init__(self, scene, folder, pause=0.05, **behaviour):
        super().__init__(scene)
        self.directory_answer = folder
        self.pause = pause
        self.behaviour = behaviour
        self.handed = []  # (file path, size of what stood there) per call

    def export(self, roots, file_path, type, args, **switches):
        self.handed.append((file_path, os.path.getsize(file_path) if os.path.exists(file_path) else None))
        time.sleep(self.pause)
        if self.behaviour.get("fail"):
            raise RuntimeError("exporter failed")
        if self.behaviour.get("write_nothing"):
            return
        super().export(roots, file_path, type, args, **switches)


def make_host(tmp_path, scene, folder, check_module, index, **behaviour):
    operator = SlowExporter(scene, folder, **behaviour)
    env = FolderEnvironment(tmp_path / f"host{index}")
    api = core.Api(operator, env, export_options=[core.Parameters.Options("fbx")], checks=check_module)
    api.settings.export.mode = core.Constants.Export.Mode.Choose
    api.export.flags.version_control = True
    return api, operator


def test_hosts_exporting_at_the_same_moment_get_distinct_versions(tmp_path, scene, folder, check_module):
    scene.selection = ["|car|body"]
    hosts = [make_host(tmp_path, scene, folder, check_module, i) for i in range(3)]
    rounds = 3
    start = threading.Barrier(len(hosts))
    failures = []

    def run(api):
        try:
            start.wait(timeout=30)
            for _ in range(rounds):
                api.export.start()
        except BaseException as error:  # reported below, in the test's thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(api,)) for api, _ in hosts]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert failures == [] and not any(thread.is_alive() for thread in threads)
    handed = [path for _, operator in hosts for path, _ in operator.handed]
    assert len(handed) == len(set(handed)) == len(hosts) * rounds
    expected = ["car.v%02d.fbx" % n for n in range(1, len(hosts) * rounds + 1)]
    assert sorted(os.listdir(folder)) == expected
    for path, size in (entry for _, operator in hosts for entry in operator.handed):
        assert size == 0  # the reservation: an empty file that the exporter replaces
        assert os.path.getsize(path) > 0


PROCESS_HOST = r"""
import os, sys, time
sys.path.insert(0, {tests!r})
sys.path.insert(0, os.path.join({tests!r}, "api"))
import core
from api_helpers import FolderEnvironment
from scene_fixture import MemoryOperator, MemoryScene

folder, home, go = sys.argv[1:4]
scene = MemoryScene.from_paths({{"|car": "group", "|car|body": "polyMesh"}})
scene.selection = ["|car|body"]


class Slow(MemoryOperator):
    def export(self, roots, file_path, *rest, **switches):
        time.sleep(0.02)
        super().export(roots, file_path, *rest, **switches)
        print(file_path, flush=True)


operator = Slow(scene)
operator.directory_answer = folder
api = core.Api(operator, FolderEnvironment(home), export_options=[core.Parameters.Options("fbx")])
api.settings.export.mode = core.Constants.Export.Mode.Choose
api.export.flags.version_control = True
while not os.path.exists(go):
    time.sleep(0.005)
for _ in range({rounds}):
    api.export.start()
"""


def test_processes_exporting_into_one_shared_folder_never_overwrite(tmp_path, folder):
    users, rounds = 4, 6
    script = tmp_path / "host.py"
    script.write_text(PROCESS_HOST.format(tests=TESTS, rounds=rounds), encoding="utf-8")
    go = str(tmp_path / "go")
    hosts = [subprocess.Popen([sys.executable, str(script), folder, str(tmp_path / f"user{i}"), go],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in range(users)]
    open(go, "w").close()
    handed = []
    for host in hosts:
        out, err = host.communicate(timeout=120)
        assert host.returncode == 0, err
        handed += out.split()
    assert len(handed) == len(set(handed)) == users * rounds
    assert len(os.listdir(folder)) == users * rounds


def test_a_failed_export_gives_its_reservation_back(tmp_path, scene, folder, check_module, logged):
    scene.selection = ["|car|body"]
    api, operator = make_host(tmp_path, scene, folder, check_module, 0, fail=True)
    api.export.start()
    assert operator.handed == [(os.path.join(folder, "car.v01.fbx"), 0)]
    assert os.listdir(folder) == []
    assert logged == ["RuntimeError: exporter failed"]
    operator.behaviour = {}
    api.export.start()
    assert os.listdir(folder) == ["car.v01.fbx"]


def test_a_file_that_the_failed_exporter_left_stays(tmp_path, scene, folder, check_module, logged):
    scene.selection = ["|car|body"]
    api, operator = make_host(tmp_path, scene, folder, check_module, 0)

    def export(roots, file_path, *rest, **switches):
        with open(file_path, "w") as stream:
            stream.write("half")
        raise RuntimeError("disk full")

    operator.export = export
    api.export.start()
    with open(os.path.join(folder, "car.v01.fbx")) as stream:
        assert stream.read() == "half"


def test_an_exporter_that_writes_nothing_keeps_its_version(tmp_path, scene, folder, check_module):
    """The exporter's work is its own (it may still be writing, elsewhere):
    a confirmed export keeps its path, and the next one takes the next number."""
    scene.selection = ["|car|body"]
    api, operator = make_host(tmp_path, scene, folder, check_module, 0, write_nothing=True)
    api.export.start()
    api.export.start()
    assert [path for path, _ in operator.handed] == [os.path.join(folder, n) for n in ("car.v01.fbx", "car.v02.fbx")]
    assert sorted(os.listdir(folder)) == ["car.v01.fbx", "car.v02.fbx"]


def test_a_path_taken_between_the_search_and_the_reservation_moves_on(tmp_path, scene, folder, check_module, logged):
    scene.selection = ["|car|body"]
    api, operator = make_host(tmp_path, scene, folder, check_module, 0, pause=0)
    answered = []

    def create_path(directory, name, type, version_control=False):
        path = Export._create_path(directory, name, type, version_control)
        if not answered:  # another host's export lands there right after the search
            with open(path, "w") as stream:
                stream.write("theirs")
        answered.append(path)
        return path

    api.export._create_path = create_path
    api.export.start()
    assert [os.path.basename(path) for path in answered] == ["car.v01.fbx", "car.v02.fbx"]
    assert [os.path.basename(path) for path, _ in operator.handed] == ["car.v02.fbx"]
    with open(answered[0]) as stream:
        assert stream.read() == "theirs"
    assert logged == []


def test_a_path_maker_that_keeps_answering_a_taken_path_fails_the_task(tmp_path, scene, folder, check_module, logged):
    scene.selection = ["|car|body"]
    api, operator = make_host(tmp_path, scene, folder, check_module, 0, pause=0)
    taken = os.path.join(folder, "car.v01.fbx")
    touch(folder, "car.v01.fbx")
    api.export._create_path = lambda directory, name, type, version_control=False: taken
    api.export.start()
    assert operator.handed == [] and os.listdir(folder) == ["car.v01.fbx"]
    assert len(logged) == 1 and logged[0].startswith("FileExistsError:")


@pytest.mark.parametrize("refusal", [PermissionError(13, "Permission denied"), OSError(30, "Read-only file system")])
@pytest.mark.parametrize("fail, outcome", [(False, []), (True, ["RuntimeError: exporter failed"])])
def test_a_folder_that_takes_no_new_file_leaves_the_outcome_to_the_exporter(
        tmp_path, scene, folder, check_module, logged, monkeypatch, refusal, fail, outcome):
    """Where the folder refuses the reservation, the exporter is still handed
    the versioned path: what it reports (or its success) is the task's outcome."""
    scene.selection = ["|car|body"]
    api, operator = make_host(tmp_path, scene, folder, check_module, 0, pause=0, fail=fail)
    real_open = os.open

    def refusing_open(path, flags, *rest, **keywords):
        if os.path.dirname(os.fspath(path)) == folder:
            raise type(refusal)(refusal.errno, refusal.strerror, os.fspath(path))
        return real_open(path, flags, *rest, **keywords)

    monkeypatch.setattr(os, "open", refusing_open)
    api.export.start()
    assert operator.handed == [(os.path.join(folder, "car.v01.fbx"), None)]
    assert logged == outcome
