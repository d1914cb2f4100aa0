"""Loading the module: guards, the module table alias, failures and the namespace."""

import ctypes
import importlib.util
import os
import shutil
import sys

import pytest

import core


def test_module_constants():
    assert core.version == (0, 8, 20)
    assert all(type(v) is int for v in core.version)
    assert core._TYPE_STRING is str
    assert core._ENCODING == "utf-8" and type(core._ENCODING) is str
    assert core.__doc__ is None
    assert core.HTTPSConnection.__module__ == "http.client"
    assert core.ModuleType is type(core)


def test_subprocesses_load_the_module_under_test(python):
    done = python("import core; print(core.__file__)")
    assert done.returncode == 0, done.stderr
    assert os.path.samefile(done.stdout.strip(), core.__file__)


def test_fallback_names_are_not_bound():
    assert "FileNotFoundError" not in vars(core)
    assert "PermissionError" not in vars(core)
    with pytest.raises(AttributeError):
        core.FileNotFoundError


def test_import_leaves_default_https_context_verifying(python):
    result = python(
        """
        import ssl
        before = ssl._create_default_https_context
        import core
        assert ssl._create_default_https_context is before
        context = ssl._create_default_https_context()
        assert context.verify_mode == ssl.CERT_REQUIRED and context.check_hostname
        print("ok")
        """
    )
    assert result.stdout.strip() == "ok", result.stderr


def test_reimport_and_exec_over_the_same_module_are_no_ops():
    constants = core.Constants
    assert importlib.import_module("core") is core
    spec = core.__spec__
    assert spec.loader.create_module(spec) is core
    spec.loader.exec_module(core)
    assert core.Constants is constants


def test_exec_over_another_module_object_is_refused():
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(core)
    assert definition
    other = type(core)("core")
    with pytest.raises(RuntimeError) as info:
        api.PyModule_ExecDef(other, definition)
    assert str(info.value) == "Module 'core' has already been imported. Re-initialisation is not supported."
    assert "Constants" not in vars(other)


SECOND_INTERPRETER = """
import _xxsubinterpreters as interpreters
{first}
interp = interpreters.create()
try:
    interpreters.run_string(interp, "import core")
except interpreters.RunFailedError as e:
    print(e)
"""


@pytest.mark.parametrize(
    "first",
    [
        "import core",
        # The first interpreter's import failed: the interpreter stays recorded.
        "import sys\nsys.modules['uuid'] = None\ntry:\n    import core\nexcept ImportError:\n    pass",
    ],
    ids=["after-success", "after-failure"],
)
def test_second_interpreter_is_refused(python, first):
    result = python(SECOND_INTERPRETER.format(first=first))
    assert "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into one interpreter per process." in result.stdout, result.stderr


def test_failed_initialisation_can_run_again(python):
    result = python(
        """
        import sys, traceback
        sys.modules["uuid"] = None          # the body's import of uuid fails
        try:
            import core
        except ModuleNotFoundError as e:
            entries = [frame.name for frame in traceback.extract_tb(e.__traceback__)]
            print("init core" in entries, "core" in sys.modules)
        del sys.modules["uuid"]
        import core
        print(core.version, sys.modules["core"] is core)
        """
    )
    assert result.stdout.split("\n")[:2] == ["True False", "(0, 8, 20) True"], result.stderr


def test_module_imported_under_a_package_name_is_also_core(python, tmp_path):
    package = tmp_path / "host_plugin"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(core.__file__, package / os.path.basename(core.__file__))
    result = python(
        """
        import sys
        import host_plugin.core as m
        assert sys.modules["core"] is m
        assert m.__name__ == "host_plugin.core"
        assert m.Constants.__module__ == "core" and m._str.__module__ == "core"
        import core
        assert core is m
        print("ok")
        """,
        env={"PYTHONPATH": str(tmp_path)},
    )
    assert result.stdout.strip() == "ok", result.stderr


def test_namespace_holds_the_body_names_in_order():
    names = [k for k in vars(core) if not (k.startswith("__") and k.endswith("__"))]
    assert names[:22] == [
        "codecs", "copy", "inspect", "json", "logging", "os", "platform", "pkgutil", "random", "re",
        "shutil", "sys", "time", "threading", "traceback", "ModuleType", "uuid", "version",
        "_TYPE_STRING", "_ENCODING", "HTTPSConnection", "ssl",
    ]
    assert names[22:26] == ["_Str", "_str", "_format", "Constants"]
    for name in names[:15] + ["uuid", "ssl"]:
        assert vars(core)[name] is sys.modules[name]


def test_objects_left_by_a_failed_initialisation_stay_usable(python):
    result = python(
        """
        import logging, sys
        get_logger = logging.getLogger
        logging.getLogger = lambda *args: 1 / 0      # a class value made late in the body fails
        try:
            import core
        except ZeroDivisionError:
            pass
        left = [c for c in str.__subclasses__() if c.__name__ == "_Str"][0]
        print(left("x") == "x", "core" in sys.modules)
        logging.getLogger = get_logger
        import core
        print(core._Str is not left, core._str("y") == "y")
        """
    )
    assert result.stdout.split("\n")[:2] == ["True False", "True True"], result.stderr
