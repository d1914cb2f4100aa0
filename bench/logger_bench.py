"""Cost of a Logger call to its caller, against calling the root logger directly.

Run with the built module on the path: PYTHONPATH=build/dev python3 bench/logger_bench.py
"""
import io
import logging
import threading
import time

import core

N = 10_000


def wait_for_log_threads():
    main = threading.main_thread()
    for thread in threading.enumerate():
        if thread is not main:
            thread.join()


def measure(label, call, n=N):
    start = time.perf_counter()
    peak = 0
    for i in range(n):
        call("record %d" % i)
        if i % 100 == 0:
            peak = max(peak, threading.active_count())
    returned = time.perf_counter() - start
    wait_for_log_threads()
    drained = time.perf_counter() - start
    return returned, drained, peak


def scenario(title, n=N):
    root = logging.getLogger()
    direct, _, _ = measure("direct", root.info, n)
    threaded, drained, peak = measure("Logger", core.Logger.info, n)
    print(title)
    print("  {} direct root.info calls:   {:8.1f} ms ({:.2f} us/call)".format(n, direct * 1e3, direct / n * 1e6))
    print("  {} Logger.info calls return: {:8.1f} ms ({:.2f} us/call)".format(n, threaded * 1e3, threaded / n * 1e6))
    print("  all records emitted after:       {:8.1f} ms; peak live threads {}".format(drained * 1e3, peak))
    print("  ratio Logger/direct (caller):    {:8.1f}x".format(threaded / direct))


def main():
    root = logging.getLogger()
    scenario("root logger as the host leaves it (level WARNING, no handler: info is dropped)")

    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(threadName)s %(message)s"))
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    scenario("root logger at INFO with a formatting stream handler")

    class Slow(logging.Handler):
        def emit(self, record):
            time.sleep(0.001)

    root.removeHandler(handler)
    slow = Slow()
    root.addHandler(slow)
    scenario("root logger at INFO with a handler that takes 1 ms per record", n=1000)
    root.removeHandler(slow)


if __name__ == "__main__":
    main()
