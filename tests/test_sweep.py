"""The standing hostile-input sweep over every class and member of `core`.

Each group runs in a subprocess of its own (see sweep_support.py for what a
group does and how a new subsystem extends it); the groups run side by side.
A group fails on a signal, a hang (a call that runs longer than a few
seconds, or the whole group beyond its time-out) or a SystemError.
"""
import concurrent.futures
import json
import os
import subprocess
import sys

import pytest

import core
import sweep_support

GROUPS = sweep_support.group_names(core)
GROUP_TIMEOUT = float(os.environ.get("SWEEP_GROUP_TIMEOUT", "120"))


def run_group(group, folder):
    env = dict(os.environ)
    for name in list(env):
        if name.startswith("TARVO-"):
            del env[name]
    home = os.path.join(folder, "home")
    os.makedirs(home)
    env.update(HOME=home, USERPROFILE=home, APPDATA=home, LOCALAPPDATA=home, XDG_CONFIG_HOME=home,
               XDG_DATA_HOME=home, SWEEP_GROUP_TIMEOUT=str(GROUP_TIMEOUT))
    env.pop("PYTHONFAULTHANDLER", None)
    try:
        done = subprocess.run([sys.executable, sweep_support.__file__, group], cwd=folder, env=env,
                              capture_output=True, text=True, errors="replace", timeout=GROUP_TIMEOUT)
        return done.returncode, done.stdout, done.stderr, False
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout.decode("utf-8", "replace") if isinstance(expired.stdout, bytes) else expired.stdout
        err = expired.stderr.decode("utf-8", "replace") if isinstance(expired.stderr, bytes) else expired.stderr
        return None, out or "", err or "", True


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    folders = {group: str(tmp_path_factory.mktemp("sweep")) for group in GROUPS}
    workers = max(2, min(len(GROUPS), os.cpu_count() or 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {group: pool.submit(run_group, group, folders[group]) for group in GROUPS}
        return {group: (folders[group],) + future.result() for group, future in futures.items()}


def last_step(folder):
    try:
        with open(os.path.join(folder, "progress.txt"), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        return lines[-1] if lines else "(before the first member)"
    except OSError:
        return "(no progress recorded)"


@pytest.mark.parametrize("group", GROUPS)
def test_sweep_group(results, group):
    folder, code, out, err, timed_out = results[group]
    tail = err[-3000:]
    assert not timed_out, "hang at %s\n%s" % (last_step(folder), tail)
    assert code == 0, "exit %s at %s\n%s" % (code, last_step(folder), tail)
    report = json.loads(out.strip().splitlines()[-1])
    assert report["system_errors"] == []
    assert report["hangs"] == []
    assert "SystemError" not in err, tail


def test_the_sweep_reaches_every_member(results):
    calls = {}
    for group, (folder, code, out, err, timed_out) in results.items():
        lines = out.strip().splitlines()
        calls[group] = json.loads(lines[-1])["calls"] if code == 0 and lines else 0
    assert calls["values:_File"] > 1000 and calls["values:Parameters"] > 10000
    assert all(calls[group] > 100 for group in GROUPS if group.startswith("liars:"))
