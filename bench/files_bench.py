"""Costs of the shared JSON files: the access queue and the JSON write.

1. Uncontended access through the queue against its fixed 0.1 s pause.
2. The same with 1,000 and 10,000 unrelated files beside the JSON file, and
   the queue's folder listing against os.listdir alone.
3. Writing a 5 MB JSON document against json.dumps(indent=2, ensure_ascii=False)
   plus one file write.
4. Contention: four processes incrementing one counter, and a waiter against
   a process that enters again at once in a loop (20 ms bodies).

Run with the built module on the path: PYTHONPATH=build/dev python3 bench/files_bench.py
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import core

PAUSE = 0.1


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def access_latency(folder, label, repeat=20):
    path = os.path.join(folder, "settings.json")
    core._File.Json.write(path, {"workspace": {"project": "x"}, "check": {"mode": 0}})

    def read():
        with core._File.Json.AccessQueue(json_path=path) as data:
            data.get("workspace")

    def write():
        with core._File.Json.AccessQueue(json_path=path, write=True) as data:
            data["n"] = data.get("n", 0) + 1

    for name, fn in (("read", read), ("read-modify-write", write)):
        t = timed(fn, repeat)
        med = statistics.median(t)
        print("  {:<28} {:<18} median {:7.2f} ms, max {:7.2f} ms, over the pause {:+6.2f} ms".format(
            label, name, med * 1e3, max(t) * 1e3, (med - PAUSE) * 1e3))


def listing_cost(folder, repeat=200):
    path = os.path.join(folder, "settings.json")
    q = core._File.Json.AccessQueue(path)
    t = statistics.median(timed(q._get_editors_sequence, repeat))
    plain = statistics.median(timed(lambda: os.listdir(folder), repeat))
    print("  editors sequence with {} names in the folder: {:7.1f} us (os.listdir alone {:7.1f} us)".format(
        len(os.listdir(folder)), t * 1e6, plain * 1e6))


def big_document():
    records = []
    i = 0
    while True:
        records.append({"timestamp": 1700000000.0 + i, "name": "Проверка %d" % i, "result": "pass",
                        "tags": ["mesh", "lod", i % 7], "time": i / 3.0, "ok": i % 2 == 0, "note": None})
        i += 1
        if i % 1000 == 0 and len(json.dumps(records, indent=2, ensure_ascii=False).encode()) > 5_000_000:
            break
    return {"version": 1, "checks": records}


def write_cost(folder, repeat=9):
    data = big_document()
    text = json.dumps(data, indent=2, ensure_ascii=False)
    size = len(text.encode("utf-8"))
    path = os.path.join(folder, "statistics.json")
    plain_path = os.path.join(folder, "plain.json")

    def baseline():
        raw = json.dumps(data, indent=2, ensure_ascii=False).encode("utf-8")
        with open(plain_path, "wb") as f:
            f.write(raw)

    def ours():
        core._File.Json.write(path, data)

    def clean():
        core._Assert.Json.clean(data)

    # Interleaved runs, best of each, so that both see the same machine state.
    b, o = [], []
    for _ in range(repeat):
        b += timed(baseline, 1)
        o += timed(ours, 1)
    c = min(timed(clean, repeat))
    assert open(path, "rb").read() == open(plain_path, "rb").read()
    print("  document of {:.2f} MB".format(size / 1e6))
    print("  json.dumps + one write:      {:8.1f} ms".format(min(b) * 1e3))
    print("  _File.Json.write:            {:8.1f} ms  (of which cleaning {:.1f} ms)".format(min(o) * 1e3, c * 1e3))
    print("  ratio:                       {:8.3f}".format(min(o) / min(b)))


# Increments a counter through the queue: `count` times, or until the file
# `stop` exists when `count` is 0. Prints its number of accesses and the
# longest wait for a turn.
WORKER = r"""
import os, sys, time
import core
path, count, start, stop = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
while time.time() < start:
    time.sleep(0.005)
done, longest = 0, 0.0
while done < count if count else not os.path.exists(stop):
    began = time.perf_counter()
    with core._File.Json.AccessQueue(path, write=True) as data:
        longest = max(longest, time.perf_counter() - began)
        data["n"] = data.get("n", 0) + 1
        time.sleep(0.02)
    done += 1
    if done == 3:
        print("running", flush=True)
print(done, longest)
"""


def worker(path, count, start, stop=""):
    return subprocess.Popen([sys.executable, "-c", WORKER, path, str(count), repr(start), stop],
                            stdout=subprocess.PIPE, text=True)


def result(child):
    done, longest = child.communicate()[0].split()[-2:]
    return int(done), float(longest)


def contention(folder, processes=4, count=5):
    path = os.path.join(folder, "counter.json")
    start = time.time() + 1.0
    results = [result(child) for child in [worker(path, count, start) for _ in range(processes)]]
    took = time.time() - start
    with open(path) as f:
        n = json.load(f)["n"]
    print("  {} processes x {} increments: {} in the file, {:.1f} s, {:.1f} accesses/s, longest wait {:.2f} s".format(
        processes, count, n, took, n / took, max(longest for _, longest in results)))

    stop = os.path.join(folder, "stop")
    looper = worker(path, 0, 0.0, stop)
    looper.stdout.readline()
    _, longest = result(worker(path, 5, 0.0))
    open(stop, "w").close()
    looped, _ = result(looper)
    print("  a waiter against a loop of re-entries: 5 accesses, longest wait {:.2f} s ({} re-entries meanwhile)".format(
        longest, looped))


def main():
    with tempfile.TemporaryDirectory() as folder:
        print("1. uncontended access (fixed pause {:.0f} ms)".format(PAUSE * 1e3))
        access_latency(folder, "empty folder")
    for count in (1000, 10000):
        with tempfile.TemporaryDirectory() as folder:
            for i in range(count):
                open(os.path.join(folder, "asset_%05d.fbx" % i), "w").close()
            print("2. folder with {:,} unrelated files".format(count))
            listing_cost(folder)
            access_latency(folder, "{:,} files beside".format(count))
    with tempfile.TemporaryDirectory() as folder:
        print("3. 5 MB JSON write")
        write_cost(folder)
    with tempfile.TemporaryDirectory() as folder:
        print("4. contention")
        contention(folder)


if __name__ == "__main__":
    main()
