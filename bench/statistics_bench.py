"""Costs of the statistics store.

1. write() of a store holding N records into a file that already holds them
   (the steady state: every validation run writes once), against
   json.dumps(indent=2, ensure_ascii=False) of the same data plus one file
   write. Goal: a ratio of at most 1.3, and a time that grows linearly in N.
2. add() per record, and how long write() keeps the store's lock.
3. create_http_request() and its text form against copy.deepcopy plus
   json.dumps of the same data.
4. Two stores sharing a full file (100,000 records): write() of the store
   that still holds the older records, which the file has dropped, against
   write() of the store whose records the file holds.

Run with the built module installed: .venv/bin/python bench/statistics_bench.py
"""
import copy
import json
import os
import statistics
import tempfile
import threading
import time

import core

Type = core._Statistics.Type
PAUSE = 0.1  # the access queue's pause after it makes its markers


class Env:
    def __init__(self, path):
        self.path = path

    def get_statistics_file(self):
        return self.path


def median(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def filled_store(folder, n):
    path = os.path.join(folder, "statistics-{}.json".format(n))
    store = core._Statistics(Env(path))
    start = 1.7e9
    for i in range(n):
        if i % 10 == 0:
            store.add(Type.Validate(start + i * 0.37, 0.25 + i % 7, "project-{}.json".format(i % 5)))
        else:
            store.add(Type.Checks(start + i * 0.37, 0.001 * (i % 97), "Check Name {}".format(i % 40), "pass"))
    store.write()  # the file now holds every record
    return store, path


def baseline(store, path):
    data = {k: v for k, v in store._data.items() if k != "version"}
    other = path + ".plain"

    def run():
        text = json.dumps(data, indent=2, ensure_ascii=False)
        with open(other, "w", encoding="utf-8") as f:
            f.write(text)

    return run


def write_against_dump(folder, sizes, repeat):
    print("write() against json.dumps(indent=2) plus one file write, file already holding the records")
    rows = []
    for n in sizes:
        store, path = filled_store(folder, n)
        t_write = median(store.write, repeat)
        t_plain = median(baseline(store, path), repeat)
        rows.append((n, t_write, t_plain))
        print("  N={:>7,}  write {:8.1f} ms   dumps+write {:8.1f} ms   ratio {:5.2f}   per record {:5.2f} us".format(
            n, t_write * 1e3, t_plain * 1e3, t_write / t_plain, t_write / n * 1e6))
    (n0, t0, _), (n1, t1, _) = rows[0], rows[-1]
    print("  growth from N={:,} to N={:,}: x{:.1f} for x{:.1f} records; beyond the access queue's fixed "
          "{:.1f} s pause x{:.1f}".format(n0, n1, t1 / t0, n1 / n0, PAUSE, (t1 - PAUSE) / (t0 - PAUSE)))


def add_and_lock(folder, n=100_000):
    path = os.path.join(folder, "statistics-add.json")
    store = core._Statistics(Env(path))
    records = [Type.Checks(1.7e9 + i, 0.01, "Check", "pass") for i in range(n)]
    start = time.perf_counter()
    for r in records:
        store.add(r)
    t = time.perf_counter() - start
    plain = []
    start = time.perf_counter()
    for r in records:
        plain.append(r.data)
    t_plain = time.perf_counter() - start
    print("add(): {:.2f} us per record (reading record.data and appending alone: {:.2f} us)".format(
        t / n * 1e6, t_plain / n * 1e6))

    # A second thread adds while write() holds the lock: the longest wait.
    store.write()
    waits = []
    done = threading.Event()

    def adder():
        while not done.is_set():
            s = time.perf_counter()
            store.add(Type.Exported())
            waits.append(time.perf_counter() - s)
            time.sleep(0.001)

    th = threading.Thread(target=adder)
    th.start()
    time.sleep(0.01)
    start = time.perf_counter()
    store.write()
    t_write = time.perf_counter() - start
    done.set()
    th.join()
    print("while write() runs ({:.0f} ms): longest add() wait {:.0f} ms".format(t_write * 1e3, max(waits) * 1e3))


def upload(folder, n=100_000, repeat=5):
    path = os.path.join(folder, "statistics-upload.json")
    store = core._Statistics(Env(path))
    for i in range(n):
        store.add(Type.Checks(1.7e9 + i, 0.01, "Check", "pass"))
    t_req = median(lambda: store.create_http_request("user"), repeat)
    request = store.create_http_request("user")
    t_str = median(lambda: str(request), repeat)
    t_copy = median(lambda: copy.deepcopy(store._data), repeat)
    body = {"username": "user", "contents": store._data}
    t_dump = median(lambda: json.dumps(body, ensure_ascii=False), repeat)
    print("create_http_request(): {:.1f} ms (copy.deepcopy {:.1f} ms); str(request) {:.1f} ms (json.dumps {:.1f} ms)"
          .format(t_req * 1e3, t_copy * 1e3, t_str * 1e3, t_dump * 1e3))


def shared_full_file(folder, n=100_000, repeat=5):
    path = os.path.join(folder, "statistics-shared.json")

    def records(first):
        return [{"name": "Check", "result": "pass", "timestamp": 1.7e9 + i, "speed": 0.01}
                for i in range(first, first + n)]

    with open(path, "w", encoding="utf-8") as f:
        json.dump({"checks": records(0)}, f)
    older = core._Statistics(Env(path))
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"checks": records(n)}, f)
    newer = core._Statistics(Env(path))
    start = time.perf_counter()
    older.write()
    t_first = time.perf_counter() - start
    t_older = median(older.write, repeat)
    t_newer = median(newer.write, repeat)
    print("two stores sharing a full file of {:,} records: the store holding older records writes in {:.0f} ms "
          "the first time, {:.0f} ms after; the other store {:.0f} ms".format(
              n, t_first * 1e3, t_older * 1e3, t_newer * 1e3))


def main():
    with tempfile.TemporaryDirectory() as folder:
        write_against_dump(folder, [10_000, 50_000, 100_000], repeat=5)
        add_and_lock(folder)
        upload(folder)
        shared_full_file(folder)


if __name__ == "__main__":
    main()
