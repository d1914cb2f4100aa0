"""The stub files of the module (stubs/core-stubs/): they parse, name what
the module has, and type-check the example checks."""

import ast
import glob
import os
import subprocess
import sys

import pytest

import core

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
STUBS = os.path.join(ROOT, "stubs", "core-stubs")
MACHINERY = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__slotnames__"}
P = core.Parameters


def stub_classes(filename):
    """{dotted name: {member name: ast node}} of every class of a stub file."""
    tree = ast.parse(open(os.path.join(STUBS, filename), encoding="utf-8").read(), filename)
    found = {}

    def walk(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                name = prefix + node.name
                members = found.setdefault(name, {})
                members["__doc__"] = ast.get_docstring(node)
                for item in node.body:
                    if isinstance(item, (ast.FunctionDef, ast.ClassDef)) and item.name != "__doc__":
                        members[item.name] = item
                    elif isinstance(item, ast.AnnAssign):
                        members[item.target.id] = item
                walk(node.body, name + ".")

    walk(tree.body, "")
    return found


def resolve(dotted):
    obj = core
    for part in dotted.split("."):
        obj = vars(obj)[part]
    return obj


def marked_classes():
    """Every class of the module whose docstring points to a stub file."""
    found = {}

    def walk(namespace, prefix):
        for name, value in vars(namespace).items():
            if isinstance(value, type) and value.__qualname__ == prefix + name:
                if value.__doc__ and "stub file)" in value.__doc__:
                    found[prefix + name] = value.__doc__
                walk(value, prefix + name + ".")

    walk(core, "")
    return found


# What instances carry beyond their class: the fields an author reads.
def instances():
    start, stop = P.IntRange("start"), P.IntRange("stop")
    block = P.Block(P.IntRange("limit"))
    return {
        "Structure.NamedBuffer": core.Structure.NamedBuffer("found"),
        "Parameters.Block.Task": block.append_task(),
        "Parameters.IntRange": P.IntRange("limit"),
        "Parameters.FloatRange": P.FloatRange("ratio"),
        "Parameters.RegEx": P.RegEx("pattern"),
        "Parameters.Switch": P.Switch("strict"),
        "Parameters.TextInput": P.TextInput("a"),
        "Parameters.TextMatch": P.TextMatch("a"),
        "Parameters.IntSlice": P.IntSlice(start, stop),
    }


def test_the_stubs_parse_and_the_module_docstrings_name_them():
    for path in glob.glob(os.path.join(STUBS, "*.pyi")):
        ast.parse(open(path, encoding="utf-8").read(), path)
    named = {doc for doc in marked_classes().values()}
    assert named == {"(see check.pyi stub file)", "(see constants.pyi stub file)"}


@pytest.mark.parametrize("filename", ["check.pyi", "constants.pyi"])
def test_every_marked_class_is_described_in_its_stub_file(filename):
    described = stub_classes(filename)
    marked = {name for name, doc in marked_classes().items() if f"({filename.replace('.pyi', '')}.pyi" in doc}
    assert marked <= set(described), sorted(marked - set(described))
    for name in marked:
        assert described[name]["__doc__"] == resolve(name).__doc__, name


@pytest.mark.parametrize("filename", ["check.pyi", "constants.pyi"])
def test_stub_members_are_the_module_members(filename):
    samples = instances()
    for name, members in stub_classes(filename).items():
        cls = resolve(name)
        assert isinstance(cls, type), name
        own = {member for member in vars(cls) if member not in MACHINERY}
        stubbed = set(members) - {"__doc__"}
        missing = own - stubbed
        assert not missing, f"{name}: the stub lacks {sorted(missing)}"
        extra = {member for member in stubbed - own if member != "__getattr__"}
        sample = samples.get(name)
        unknown = {member for member in extra if not hasattr(sample if sample is not None else cls, member)}
        assert not unknown, f"{name}: the module has no {sorted(unknown)}"


def test_constant_values_match():
    for name, members in stub_classes("constants.pyi").items():
        cls = resolve(name)
        for member, node in members.items():
            if isinstance(node, ast.AnnAssign) and node.value is not None:
                assert ast.literal_eval(node.value) == getattr(cls, member), f"{name}.{member}"


def test_core_stub_names_exist_in_the_module():
    tree = ast.parse(open(os.path.join(STUBS, "__init__.pyi"), encoding="utf-8").read())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.ImportFrom) and node.module.startswith("core."):
            names.update(alias.asname for alias in node.names)
    public = {name for name, value in vars(core).items()
              if not name.startswith("__") and type(value).__name__ != "module"}
    assert names == public


MYPY_ARGS = ["--no-incremental", "--check-untyped-defs", "--follow-imports=silent", "--python-version", "3.11"]


def mypy(tmp_path, *paths):
    """mypy over paths, finding `core` the way an installed stub package is
    found (on the interpreter's path), and the example applications as source."""
    environment = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "stubs"),
                       MYPYPATH=os.pathsep.join([os.path.join(ROOT, "examples"), os.path.join(ROOT, "examples", "guide")]))
    return subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), *MYPY_ARGS, *paths],
                          capture_output=True, text=True, env=environment, cwd=str(tmp_path), timeout=300)


def test_the_example_checks_type_check_against_the_stubs(tmp_path):
    pytest.importorskip("mypy")
    bad = tmp_path / "bad_checks.py"
    bad.write_text(
        "import core\n"
        "class Checks(core.Check.Base):\n"
        "    pass\n"
        "class Wrong(Checks):\n"
        "    could_be_fixed = 1\n"
        "    def check(self, path: str, parameters: core.Parameters.Block.Task) -> None:\n"
        "        self.result.append(path.upper)\n"
        "        raise core.Error.ValidationErorr()\n"
        "    def result_message(self) -> int:\n"
        "        return core.Constants.Check.Result.Pas\n",
        encoding="utf-8")
    run = mypy(tmp_path, os.path.join(ROOT, "examples", "sample", "checks"),
               os.path.join(ROOT, "examples", "guide", "studio_checks"), str(bad))
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert all(line.startswith(bad.name) for line in errors), run.stdout
    assert {line.split(":")[1] for line in errors} == {"5", "8", "9", "10"}, run.stdout
