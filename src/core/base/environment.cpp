// `Environment`, the description of where a host keeps the system's files,
// and `_LocalEnv`, the layout beside the module file that the system uses
// when the host gives none.
#include "core/base/files.hpp"
#include "core/base/support.hpp"
#include "core/declarations.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

namespace core {

using py::Ref;

namespace {

using files::make_folder;
using files::os_path;

Ref join(PyObject* a, PyObject* b) { return py::call_method(os_path(), CORE_ID("join"), a, b); }

// ---------------------------------------------------------------------------
// Environment

// The three process variables, each written right after its value is read.
PyObject* Environment_init(PyObject* const* a) {
    PyObject* self = a[0];
    Ref environ = py::getattr(global(CORE_ID("os")), CORE_ID("environ"));
    PyObject* const settings = CORE_ID("TARVO-SETTINGS");
    PyObject* const target = CORE_ID("TARVO-TARGET");
    PyObject* const scope = CORE_ID("TARVO-SCOPE");
    py::check(PyObject_SetItem(environ, settings, py::call_method(self, CORE_ID("get_settings_directory"))));
    py::check(PyObject_SetItem(environ, target, py::getattr(self, CORE_ID("target"))));
    py::check(PyObject_SetItem(environ, scope, py::getattr(self, CORE_ID("scope"))));
    Py_RETURN_NONE;
}

// The per-user data folder: the object's `user_home` joined with its `name`,
// made when nothing stands at that path.
PyObject* Environment_root(PyObject* const* a) {
    PyObject* self = a[0];
    Ref path = join(py::getattr(self, CORE_ID("user_home")), py::getattr(self, CORE_ID("name")));
    make_folder(path);
    return path.release();
}

// os.path.normpath(value), which must come back as text.
Ref normalised(PyObject* value) {
    Ref path = py::call_method(os_path(), CORE_ID("normpath"), value);
    if (!PyUnicode_Check(path.get())) {
        PyErr_Format(PyExc_TypeError, "expected a text path, not %.200s", Py_TYPE(path.get())->tp_name);
        py::raise();
    }
    return path;
}

// The home folder of the base class, whatever a subclass or an instance holds.
Ref normalised_home() {
    return normalised(mod::EnvironmentUserHome.get());
}

Ref forward_slashes(PyObject* path) {
    PyObject* const backslash = CORE_ID("\\");
    PyObject* const slash = CORE_ID("/");
    return py::check(PyUnicode_Replace(path, backslash, slash, -1));
}

// Stored form to local path: a leading "~" stands for the home folder. Only
// the first character is replaced, so that a "~" inside a folder name (a
// short name such as "PROGRA~1", or "a~b") is kept as it is.
PyObject* Environment_decode_user(PyObject* const* a) {
    Ref home = normalised_home();
    Ref path = normalised(a[0]);
    if (PyUnicode_GET_LENGTH(path.get()) > 0 && PyUnicode_READ_CHAR(path.get(), 0) == '~') {
        Ref rest = py::check(PyUnicode_Substring(path, 1, PyUnicode_GET_LENGTH(path.get())));
        path = py::check(PyUnicode_Concat(home, rest));
    }
    return forward_slashes(path).release();
}

// Local path to stored form: the home folder at the start of the path becomes
// "~" (a plain, case-sensitive text comparison). Only a leading home folder
// is replaced, so that every stored form decodes back to the path it came
// from.
PyObject* Environment_encode_user(PyObject* const* a) {
    Ref home = normalised_home();
    Ref path = normalised(a[0]);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(home.get());
    if (n > 0 && py::check(PyUnicode_Tailmatch(path, home, 0, n, -1))) {
        Ref rest = py::check(PyUnicode_Substring(path, n, PyUnicode_GET_LENGTH(path.get())));
        PyObject* const tilde = CORE_ID("~");
        path = py::check(PyUnicode_Concat(tilde, rest));
    }
    return forward_slashes(path).release();
}

// ---------------------------------------------------------------------------
// _LocalEnv

// The data folder beside the module file, made when nothing stands there.
PyObject* LocalEnv_root(PyObject* const* a) {
    PyObject* self = a[0];
    Ref module_file = global(CORE_ID("__file__"));
    Ref folder = py::call_method(os_path(), CORE_ID("dirname"), module_file);
    Ref path = join(folder, py::getattr(self, CORE_ID("name")));
    make_folder(path);
    return path.release();
}

PyObject* LocalEnv_init(PyObject* const* a) {
    PyObject* self = a[0];
    Ref root = py::getattr(self, CORE_ID("root"));
    Ref settings = join(root, py::getattr(self, CORE_ID("target")));
    make_folder(settings);
    py::setattr(self, CORE_ID("_settings"), settings);
    PyObject* const projects_name = CORE_ID("projects");
    Ref projects = join(settings, projects_name);
    make_folder(projects);
    py::setattr(self, CORE_ID("_projects"), projects);
    // The base constructor runs last: it publishes the settings folder.
    Ref cls = global(CORE_ID("_LocalEnv"));
    Ref base = py::call(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self);
    py::call_method(base, CORE_ID("__init__"));
    Py_RETURN_NONE;
}

PyObject* LocalEnv_target(PyObject* const*) {
    return mod::ConstantsPluginTargetStandalone.get().release();
}

PyObject* LocalEnv_scope(PyObject* const*) {
    Ref platform = global(CORE_ID("platform"));
    Ref system = py::call_method(platform, CORE_ID("system"));
    Ref release = py::call_method(platform, CORE_ID("release"));
    return PyNumber_Add(system, release);
}

PyObject* LocalEnv_settings_file(PyObject* const* a) {
    PyObject* const file = CORE_ID("settings.json");
    return join(py::getattr(a[0], CORE_ID("_settings")), file).release();
}

PyObject* LocalEnv_settings_directory(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_settings")); }

PyObject* LocalEnv_projects_directory(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_projects")); }

PyObject* LocalEnv_statistics_file(PyObject* const* a) {
    PyObject* const file = CORE_ID("statistics.json");
    return join(py::getattr(a[0], CORE_ID("_settings")), file).release();
}

// USERPROFILE as the process had it at import. Where the platform has no such
// variable, the user's home folder stands in for it.
constexpr const char kUserHome[] =
    "os.getenv(\"USERPROFILE\") if os.name == \"nt\" "
    "else os.getenv(\"USERPROFILE\", os.path.expanduser(\"~\"))";

const ClassDecl kEnvironment{
    "Environment",
    nullptr,
    "An abstract class to describe service directory, files\n    and variables for a specific dcc implementation.\n    ",
    {
        value("user_home", kUserHome),
        value("name", "\".tarvo\""),
        def("__init__", "", Environment_init),
        prop("target", not_implemented),
        prop("scope", not_implemented),
        prop("root", Environment_root),
        def("get_settings_file", "", not_implemented),
        def("get_settings_directory", "", not_implemented),
        def("get_projects_directory", "", not_implemented),
        def("get_statistics_file", "", not_implemented),
        static_def("decode_user", "path", Environment_decode_user),
        static_def("encode_user", "path", Environment_encode_user),
    },
};

const ClassDecl kLocalEnv{"_LocalEnv", "Environment", nullptr, {
    prop("root", LocalEnv_root),
    def("__init__", "", LocalEnv_init),
    prop("target", LocalEnv_target),
    prop("scope", LocalEnv_scope),
    def("get_settings_file", "", LocalEnv_settings_file),
    def("get_settings_directory", "", LocalEnv_settings_directory),
    def("get_projects_directory", "", LocalEnv_projects_directory),
    def("get_statistics_file", "", LocalEnv_statistics_file),
}};

}  // namespace

void declare_Environment() { declare_class(kEnvironment); }
void declare_LocalEnv() { declare_class(kLocalEnv); }

}  // namespace core
