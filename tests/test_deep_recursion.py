"""Native recursion whatever the interpreter's recursion limit: Python calls
between Python functions use no native stack, so a host may raise the limit
far beyond what the native stack holds. Patterns, trees, scenes and data
that deep end in RecursionError or in an answer, never in a crash, on the
main thread and on a worker thread with a small stack. Each case runs in a
process of its own."""

import os

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = """
import sys, threading
sys.path[:0] = [{tests!r}] + [{tests!r} + "/" + name for name in ("hierarchy", "buffer", "project")]
from types import SimpleNamespace
import core
sys.setrecursionlimit(10 ** 6)
DEPTH = {depth}

def chain_scopes(depth):
    from patterns import Scope, rule
    scope = None
    for level in reversed(range(depth)):
        scope = Scope(rule("n%d$" % level), [scope] if scope else [])
    return [scope]

def outcome(work):
    try:
        return "answer" if work() is not False else "failure"
    except RecursionError:
        return "RecursionError"

def run(work, stack_size):
    if not stack_size:
        return outcome(work)
    threading.stack_size(stack_size)
    result = []
    thread = threading.Thread(target=lambda: result.append(outcome(work)))
    thread.start()
    thread.join()
    return result[0]
"""

WORK = {
    # The matcher's own walk over the snapshot, and the walk step by step
    # through a class of the host's (every level through the runtime).
    "match": """
from patterns import Matcher
from scene_fixture import MemoryScene
scene = MemoryScene.chain(DEPTH)
matcher = Matcher(scene, chain_scopes(DEPTH))
def work():
    assert matcher.hierarchy.match(scene.roots(), matcher.hierarchy.pattern.get()) == core.Constants.Plugin.Status.Success
""",
    "match step by step": """
from patterns import H, Matcher
from scene_fixture import MemoryScene
class Steps(H):
    def match(self, roots, pattern):
        return super().match(roots, pattern)
scene = MemoryScene.chain(DEPTH)
matcher = Matcher(scene, chain_scopes(DEPTH))
hierarchy = Steps(matcher.virtual, None)
hierarchy.pattern._hierarchy[:] = matcher.hierarchy.pattern._hierarchy
def work():
    hierarchy.match(scene.roots(), hierarchy.pattern.get())
""",
    # A pattern made from a project's tree, then sorted level by level.
    "pattern": """
from patterns import config, Rule
H = core._Hierarchy
rule = config("n")
node = SimpleNamespace(rule=rule, children=[])
for _ in range(DEPTH):
    node = SimpleNamespace(rule=rule, children=[node])
pattern = H.Pattern(None)
pattern._rules = {rule.stamp: Rule(rule, None)}
def work():
    pattern._set_hierarchy(SimpleNamespace(children=[node]))
    H.Pattern._Sorter.sort(pattern.get())
""",
    # A project record: its pattern tree loaded, written out and cleared;
    # its author copied as a stored form.
    "project tree": """
Rule = core._Project.Settings.Rule
rule = Rule({"name": "n"})
stored = {"stamp": rule.stamp, "children": []}
for _ in range(DEPTH):
    stored = {"stamp": rule.stamp, "children": [stored]}
author = []
for _ in range(DEPTH):
    author = [author]
def attempt(step):
    try:
        return step()
    except RecursionError:
        return None
def work():
    attempt(lambda: core._Project.Settings.Record(None, {"author": author}).data)
    record = attempt(lambda: core._Project.Settings.Record(None, {"rules": [rule.data], "pattern": [stored]}))
    tree = record.pattern if record else core._Project.Settings.Rule.Tree.Root()
    if not record:
        node = None
        for _ in range(DEPTH):
            node = core._Project.Settings.Rule.Tree.Node(rule, [node] if node else None)
        tree.append(node)
    for step in (lambda: str(tree), lambda: tree.data, tree.clear):
        attempt(step)
""",
    # A scan of the scene that loads its hierarchy natively, and one through
    # a scanner class of the host's.
    "scan": """
from buffer_helpers import Host
from scene_fixture import MemoryScene
scene = MemoryScene.chain(DEPTH)
host = Host(scene, chain_scopes(DEPTH))
def work():
    # A scan reports a failed load (logged) as its status.
    return host.scan("n0") == core.Constants.Plugin.Status.Success and len(host.buffer.get()) == 1
""",
    "scan step by step": """
from buffer_helpers import Host
from scene_fixture import MemoryScene
scene = MemoryScene.chain(DEPTH)
host = Host(scene, chain_scopes(DEPTH), steps=True)
def work():
    host.scan("n0")
""",
    # The statistics copied for a request.
    "statistics": """
class Env:
    def get_statistics_file(self):
        return "/nonexistent/statistics.json"
class Quiet:
    def __getattr__(self, name):
        return lambda *args, **kwargs: None
core.Logger = Quiet()
store = core._Statistics(Env())
deep = []
for _ in range(DEPTH):
    deep = [deep]
store._data["legacy"] = [{"timestamp": 1, "deep": deep}]
def work():
    store.create_http_request("user")
""",
}


@pytest.mark.parametrize("stack_size", [0, 64 * 1024], ids=["main thread", "small worker stack"])
@pytest.mark.parametrize("case", sorted(WORK))
def test_deep_input_gives_an_answer_or_recursion_error(python, case, stack_size):
    code = PRELUDE.format(tests=TESTS, depth=50_000) + WORK[case] + "\nprint(run(work, %d))\n" % stack_size
    done = python(code, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    outcome = done.stdout.split()[-1:]
    assert outcome in (["answer"], ["RecursionError"], ["failure"]), done.stdout[-500:] + done.stderr[-2000:]


@pytest.mark.parametrize("case, depth", [("match", 3_000), ("match step by step", 1_500), ("scan", 3_000)])
def test_a_raised_limit_still_reaches_deep_hierarchies(python, case, depth):
    # The refusal comes from a nearly full stack, not from a fixed cap: a
    # hierarchy deeper than the default limit allows is matched on the main
    # thread (a level step by step costs more stack than a native one).
    code = PRELUDE.format(tests=TESTS, depth=depth) + WORK[case] + "\nprint(run(work, 0))\n"
    done = python(code, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split()[-1:] == ["answer"], done.stdout[-500:] + done.stderr[-2000:]
