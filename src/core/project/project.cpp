// The `_Project` namespace: the project collection with its listing entries
// and its exchange with the shared server, and one project file
// (`_Project.Settings`) with its records and naming rules; the readers that
// other parts of the core use on a record's rule list and pattern tree; and
// the test of the file names that stored forms and server answers carry.
#include "core/project/project.hpp"

#include "core/base/files.hpp"
#include "core/declarations.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"

namespace core::project {

using py::Ref;

Ref snapshot(PyObject* items) {
    if (PyList_CheckExact(items)) return py::check(PyList_AsTuple(items));
    return py::check(PySequence_Tuple(items));
}

Ref list_attribute(PyObject* holder, PyObject* name, const char* what) {
    Ref value = py::getattr(holder, name);
    if (!PyList_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "%s must be a list, not %.200s", what, Py_TYPE(value.get())->tp_name);
        py::raise();
    }
    return value;
}

Ref rule_of(PyObject* node) { return py::getattr(node, CORE_ID("rule")); }

Ref children_of(PyObject* node) { return snapshot(py::getattr(node, CORE_ID("children"))); }

Ref status(bool success) {
    return success ? mod::ConstantsPluginStatusSuccess.get() : mod::ConstantsPluginStatusFailure.get();
}

namespace {

Ref normalized(PyObject* path) {
    Ref ospath = files::os_path();
    return py::call_method(ospath, CORE_ID("normcase"), py::call_method(ospath, CORE_ID("normpath"), path));
}

bool same_text(PyObject* a, PyObject* b) { return py::check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

// The text of a folder given as text or as a path object; null for any
// other value.
Ref folder_text(PyObject* directory) {
    if (PyUnicode_Check(directory)) return Ref::borrow(directory);
    PyObject* text = PyOS_FSPath(directory);
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::raise();
        PyErr_Clear();
        return Ref();
    }
    Ref owned = Ref::steal(text);
    return PyUnicode_Check(text) ? owned : Ref();
}

}  // namespace

bool is_bare_file_name(PyObject* folder, PyObject* filename) {
    Ref directory = folder_text(folder);
    if (!directory || !PyUnicode_Check(filename)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(filename);
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(filename, i);
        if (c == '/' || c == '\\' || c == ':' || c == 0) return false;
    }
    if (PyUnicode_CompareWithASCIIString(filename, ".") == 0 || PyUnicode_CompareWithASCIIString(filename, "..") == 0)
        return false;
    // The extension as the folder's listing splits it off: ".json" alone, or
    // after dots only, has none.
    Ref parts = py::call_method(files::os_path(), CORE_ID("splitext"), filename);
    Ref stem, suffix;
    unpack_pair(parts, stem, suffix);
    if (!py::check(PyObject_RichCompareBool(suffix, py::str(".json"), Py_EQ))) return false;
    if (files::is_device_name(filename)) return false;
    Ref ospath = files::os_path();
    if (py::truthy(py::call_method(ospath, CORE_ID("isabs"), filename))) return false;
    Ref path = py::call_method(ospath, CORE_ID("normpath"), py::call_method(ospath, CORE_ID("join"), directory, filename));
    return same_text(normalized(py::call_method(ospath, CORE_ID("dirname"), path)), normalized(directory));
}

bool lies_in_folder(PyObject* folder, PyObject* path) {
    Ref directory = folder_text(folder);
    if (!directory || !PyUnicode_Check(path)) return false;
    Ref ospath = files::os_path();
    Ref parts = py::call_method(ospath, CORE_ID("split"), py::call_method(ospath, CORE_ID("normpath"), path));
    Ref parent, name;
    unpack_pair(parts, parent, name);
    return is_bare_file_name(directory, name) && same_text(normalized(parent), normalized(directory));
}

namespace {

const ClassDecl kProject{"_Project", nullptr, nullptr, {
    nested(kHeader),
    nested(kCollection),
    nested(kSettings),
}};

}  // namespace

}  // namespace core::project

namespace core {

void declare_Project() { declare_class(project::kProject); }

}  // namespace core
