// The module entry: multi-phase initialisation with a create and an exec
// step, and the module body that the exec step runs once per process.
#include "core/base/files.hpp"
#include "core/check/check.hpp"
#include "core/declarations.hpp"
#include "core/runtime.hpp"

#include <cstdint>

namespace core {

using py::Ref;

namespace {

PyObject* g_module = nullptr;    // the recorded module object (strong)
int64_t g_interpreter = -1;      // the interpreter that first created the module
int g_statement = 0;             // the body statement that is running (1-based)

constexpr const char kBodyFile[] = "<core module body>";

void bind(const char* name, PyObject* value) { py::check(PyDict_SetItemString(globals(), name, value)); }

// import NAME
void import_name(const char* name) {
    Ref module = py::check(PyImport_ImportModuleLevel(name, globals(), nullptr, nullptr, 0));
    bind(name, module);
}

// from MODULE import NAME
Ref import_from(const char* module, const char* name) {
    Ref fromlist = py::tuple(py::str(name));
    Ref m = py::check(PyImport_ImportModuleLevel(module, globals(), nullptr, fromlist, 0));
    PyObject* v = PyObject_GetAttrString(m, name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise();
        PyErr_Clear();
        PyObject* file = PyModule_Check(m.get()) ? PyModule_GetFilenameObject(m) : nullptr;
        if (file) {
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%U)", name, module, file);
            Py_DECREF(file);
        } else {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (unknown location)", name, module);
        }
        py::raise();
    }
    return Ref::steal(v);
}

void import_https_connection() {
    Ref cls;
    try {
        cls = import_from("http.client", "HTTPSConnection");
    } catch (const py::Error&) {
        // An interpreter built without SSL support has no HTTPS connection
        // class there: fall back to the old module name.
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw;
        PyErr_Clear();
        cls = import_from("httplib", "HTTPSConnection");
    }
    bind("HTTPSConnection", cls);
}

// Binds `name` to `fallback` only where the interpreter has no such name.
void fallback_name(const char* name, PyObject* fallback) {
    Ref key = py::str(name);
    try {
        global(key);
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_NameError)) throw;
        PyErr_Clear();
        bind(name, fallback);
    }
}

void bind_type_string() {
    Ref sys = global(CORE_ID("sys"));
    Ref info = py::getattr(sys, "version_info");
    Ref major = py::getattr(info, "major");
    Ref two = py::integer(2);
    // Both interpreter generations keep text in the interpreter's own str.
    py::check(PyObject_RichCompareBool(major, two, Py_EQ));
    bind("_TYPE_STRING", reinterpret_cast<PyObject*>(&PyUnicode_Type));
}

using Statement = void (*)();

// The module body, in order. Each entry is one statement; its position is the
// line number of the "init core" traceback entry when it fails.
const Statement kBody[] = {
    [] { import_name("codecs"); },
    [] { import_name("copy"); },
    [] { import_name("inspect"); },
    [] {
        import_name("json");
        files::remember_json_dumps();
    },
    [] { import_name("logging"); },
    [] {
        import_name("os");
        files::remember_os_listdir();
    },
    [] { import_name("platform"); },
    [] { import_name("pkgutil"); },
    [] { import_name("random"); },
    [] { import_name("re"); },
    [] { import_name("shutil"); },
    [] { import_name("sys"); },
    [] { import_name("time"); },
    [] { import_name("threading"); },
    [] { import_name("traceback"); },
    [] { bind("ModuleType", import_from("types", "ModuleType")); },
    [] { import_name("uuid"); },
    [] { bind("version", py::tuple(py::integer(0), py::integer(8), py::integer(20))); },
    bind_type_string,
    [] { bind("_ENCODING", py::str("utf-8")); },
    import_https_connection,
    // The interpreter's default HTTPS context is left as it is: switching it
    // to an unverified one would switch off certificate checks for every
    // library in the host process. The update check opens its connection
    // with a verifying context of its own.
    [] { import_name("ssl"); },
    [] { fallback_name("FileNotFoundError", PyExc_IOError); },
    [] { fallback_name("PermissionError", PyExc_OSError); },
    declare_Str,
    declare_str,
    declare_format,
    declare_Constants,
    declare_Mask,
    declare_TypeMapping,
    declare_Environment,
    declare_LocalEnv,
    declare_Api,
    declare_Scene,
    declare_Hierarchy,
    declare_Structure,
    declare_Check,
    declare_Export,
    declare_Parameters,
    declare_Settings,
    declare_Project,
    declare_Statistics,
    declare_CallBacks,
    declare_Assert,
    declare_Error,
    declare_File,
    declare_Logger,
    declare_UpdateTracker,
    declare_NamesControl,
    declare_Naming,
};

void drop_module() {
    // Drop the "core" alias that this initialisation entered, so that a later
    // import runs the whole initialisation again.
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* exc_type;
    PyObject* exc_value;
    PyObject* exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    PyObject* entry = PyDict_GetItemString(modules, "core");
    if (entry == g_module && g_module) PyDict_DelItemString(modules, "core");
    PyErr_Restore(exc_type, exc_value, exc_tb);
    Py_CLEAR(g_module);
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    PyInterpreterState* interp = PyThreadState_GetInterpreter(PyThreadState_Get());
    int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return nullptr;
    if (g_interpreter == -1) {
        g_interpreter = id;
    } else if (id != g_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (g_module) return Py_NewRef(g_module);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name));
    if (!module) return nullptr;
    PyObject* ns = PyModule_GetDict(module);
    struct Copy {
        const char* from;
        const char* to;
        bool skip_none;
    };
    const Copy copies[] = {
        {"loader", "__loader__", false},
        {"origin", "__file__", false},
        {"parent", "__package__", false},
        {"submodule_search_locations", "__path__", true},
    };
    for (const Copy& c : copies) {
        PyObject* v = PyObject_GetAttrString(spec, c.from);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        Ref value = Ref::steal(v);
        if (c.skip_none && v == Py_None) continue;
        if (PyDict_SetItemString(ns, c.to, value) < 0) return nullptr;
    }
    return module.release();
}

int exec_module(PyObject* module) {
    if (g_module) {
        if (g_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'core' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    g_module = Py_NewRef(module);
    g_statement = 0;
    try {
        py::note_main_thread_stack();
        py::exit_state::watch();
        py::check(ready_function_type());
        Ref builtins = py::check(PyImport_ImportModule("builtins"));
        set_module_namespace(PyModule_GetDict(module), PyModule_GetDict(builtins));
        bind("__builtins__", builtins);
        PyObject* modules = PyImport_GetModuleDict();
        if (!PyDict_GetItemString(modules, "core")) py::check(PyDict_SetItemString(modules, "core", module));
        for (Statement statement : kBody) {
            ++g_statement;
            statement();
        }
        return 0;
    } catch (const py::Error&) {
    } CORE_LET_THREAD_END_THROUGH catch (...) {
        PyErr_SetString(PyExc_SystemError, "init core: unexpected C++ exception");
    }
    if (g_statement > 0 && PyErr_Occurred()) _PyTraceback_Add("init core", kBodyFile, g_statement);
    drop_module();
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init core");
    return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "core",   // m_name
    nullptr,  // m_doc: the module has no docstring
    0,        // m_size: no per-module state
    nullptr,  // m_methods: every function is made by the module body
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace core

PyMODINIT_FUNC PyInit_core() { return PyModuleDef_Init(&core::g_definition); }
