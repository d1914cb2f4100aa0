"""Cost of copying a parameter task, the copy every check run makes.

Compares `Task.clone()` for blocks of 5 and of 20 inputs with building the
same inputs directly from Python, and times `Block.load` of 100 stored tasks,
at their declared values and with every value changed; then fills blocks of
250, 1,000 and 4,000 tasks one append_task() at a time and empties them again
with remove_task(), from the end and from the front.

    PYTHONPATH=build/dev python3 bench/parameters_bench.py
"""
import re
import statistics
import time
import timeit

import core

if not hasattr(core, "_Naming"):
    # A build without the naming rules: stand in with the same two tests.
    class _Naming:
        @staticmethod
        def is_attribute(name):
            return bool(re.match(r"^[A-Za-z_0-9]+\Z", name)) and not re.match(r"^\d.*$", name)

        @staticmethod
        def is_private(name):
            return bool(re.match(r"^__.+", name))

    core._Naming = _Naming

P = core.Parameters

# One group of five inputs of the common kinds, with the arguments a check
# author would write.
def five(i):
    return [
        lambda: P.IntRange("count_%d" % i, 0, 100, 1, 7, label="Count"),
        lambda: P.FloatRange("ratio_%d" % i, 0.0, 1.0, 0.05, 2, 0.25, label="Ratio"),
        lambda: P.Switch("strict_%d" % i, True, label="Strict"),
        lambda: P.RegEx("pattern_%d" % i, "^[a-z]+$", label="Pattern"),
        lambda: P.ComboBox(
            "mode_%d" % i,
            [P.ComboBox.Item("fast", "Fast"), P.ComboBox.Item("full", "Full", True)],
            label="Mode",
        ),
    ]


def makers(n):
    out = []
    for i in range(n // 5):
        out.extend(five(i))
    return out


def best(stmt, number):
    return min(timeit.repeat(stmt, number=number, repeat=7)) / number


def main():
    print("Task.clone() against building the same inputs from Python")
    for n in (5, 20):
        build = makers(n)

        def direct():
            return [make() for make in build]

        block = P.Block(*direct())
        block.load([])
        task = next(iter(block))
        task.assert_no_errors()
        number = 20000 // n
        t_clone = best(task.clone, number)
        t_direct = best(direct, number)
        print(
            "  %2d inputs: clone %7.2f us, from Python %7.2f us, ratio clone/direct %.2f"
            % (n, t_clone * 1e6, t_direct * 1e6, t_clone / t_direct)
        )

    print("Block.load of 100 stored tasks")
    block = P.Block(*[make() for make in makers(5)])
    block.load([])
    stored = block.data * 100
    t_load = best(lambda: block.load(stored), 20)
    print("  5 inputs each: %.2f ms (%.2f us a task)" % (t_load * 1e3, t_load * 1e4))
    # Stored values that differ from the declared ones are tested once each
    # for whether the input can still be copied with them.
    for task in block:
        task.count_0.value, task.ratio_0.value, task.strict_0.enabled = 8, 0.5, False
        task.pattern_0.text = "^x"
        task.mode_0.set_selected(task.mode_0.fast)
    changed = block.data
    t_changed = best(lambda: block.load(changed), 20)
    print("  5 changed values each: %.2f ms (%.2f us a task)" % (t_changed * 1e3, t_changed * 1e4))


def tasks_in_turn(sizes=(250, 1000, 4000)):
    """Filling a block one append_task() at a time, then emptying it with
    remove_task() from the end and from the front: the cost a task, by the
    number of tasks the block holds."""
    print("append_task / remove_task, us a task (median of 3 runs)")
    inputs = [make() for make in makers(5)]
    for n in sizes:
        fill, last, first = [], [], []
        for _ in range(3):
            block = P.Block(*inputs)
            start = time.perf_counter()
            for _ in range(n):
                block.append_task()
            fill.append((time.perf_counter() - start) / n)
            tasks = list(block)
            start = time.perf_counter()
            for task in reversed(tasks):
                block.remove_task(task)
            last.append((time.perf_counter() - start) / n)
            for _ in range(n):
                block.append_task()
            tasks = list(block)
            start = time.perf_counter()
            for task in tasks:
                block.remove_task(task)
            first.append((time.perf_counter() - start) / n)
        print(
            "  %5d tasks: append %6.2f, remove the last %6.2f, remove the first %6.2f"
            % (n, statistics.median(fill) * 1e6, statistics.median(last) * 1e6, statistics.median(first) * 1e6)
        )


if __name__ == "__main__":
    main()
    tasks_in_turn()
