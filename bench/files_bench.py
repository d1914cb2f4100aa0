"""Costs of the shared JSON files: the access queue and the JSON write.

1. Uncontended access through the queue against its fixed 0.1 s pause.
2. The folder listing of the queue with 1,000 unrelated files beside the JSON file.
3. Writing a 5 MB JSON document against json.dumps(indent=2, ensure_ascii=False)
   plus one file write.

Run with the built module on the path: PYTHONPATH=build/dev python3 bench/files_bench.py
"""
import json
import os
import statistics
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


def main():
    with tempfile.TemporaryDirectory() as folder:
        print("1. uncontended access (fixed pause {:.0f} ms)".format(PAUSE * 1e3))
        access_latency(folder, "empty folder")
        for i in range(1000):
            open(os.path.join(folder, "asset_%04d.fbx" % i), "w").close()
        print("2. folder with 1,000 unrelated files")
        listing_cost(folder)
        access_latency(folder, "1,000 files beside")
    with tempfile.TemporaryDirectory() as folder:
        print("3. 5 MB JSON write")
        write_cost(folder)


if __name__ == "__main__":
    main()
