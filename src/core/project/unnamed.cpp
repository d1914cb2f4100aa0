// File names for the projects that a server answer lists without one. A
// random name, as a project's first save forms it, would be a new one at
// every sync and in every process, and with it a new copy of the project in
// the folder and on the server; the name taken from the entry's target and
// name is the one the last sync gave it, wherever it ran.
#include "core/base/files.hpp"
#include "core/base/support.hpp"
#include "core/paths.hpp"
#include "core/project/project.hpp"

#include <string>

namespace core::project {

using py::Ref;

namespace {

// The counts tried for one entry before it takes a random code, as a
// project without a file name does.
constexpr int kMostCounts = 1000;

// The bytes that the hash takes of a text: UTF-8, with the surrogates that a
// name taken from a file name may hold passed as they are.
void append_bytes(std::string& out, PyObject* text) {
    Ref bytes = py::check(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    out.append(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// Eight hexadecimal digits of the SHA-256 of the target, the name and, from
// the second entry of one answer that shares them on, the count: the same
// in every process, whatever the interpreter's hash seed.
Ref stable_code(PyObject* target, PyObject* name, int count) {
    std::string key;
    append_bytes(key, target);
    key.push_back('\0');
    append_bytes(key, name);
    if (count > 0) {
        key.push_back('\0');
        key.append(std::to_string(count));
    }
    Ref hashlib = py::check(PyImport_ImportModule("hashlib"));
    Ref data = py::check(PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    Ref digest = py::call_method(py::call_method(hashlib, CORE_ID("sha256"), data), CORE_ID("hexdigest"));
    return py::check(PyUnicode_Substring(expect_str(digest, "the answer of hexdigest"), 0, 8));
}

// Whether `target` and `name`, as a project or a stored form holds them,
// are the entry's `own_target` and (without blanks around it) `own_name`.
bool is_entry(PyObject* target, PyObject* name, PyObject* own_target, PyObject* own_name) {
    if (!target || !name || !is_text(target) || !is_text(name)) return false;
    if (!py::check(PyObject_RichCompareBool(target, own_target, Py_EQ))) return false;
    Ref filtered = py::call(mod::NamingSpaceFilter.get(), name);
    return py::check(PyObject_RichCompareBool(filtered, own_name, Py_EQ)) != 0;
}

// A value of the stored form `root` (a dict), or null.
Ref stored(PyObject* root, const char* key) {
    Ref name = py::str(key);
    PyObject* found = PyDict_GetItemWithError(root, name);
    if (!found && PyErr_Occurred()) py::raise();
    return found ? Ref::borrow(found) : Ref();
}

}  // namespace

UnnamedListed::UnnamedListed() : given_(py::check(PySet_New(nullptr))) {}

void UnnamedListed::give(PyObject* settings, PyObject* directory, const std::function<Ref(PyObject*)>& held) {
    Ref name = py::getattr(settings, CORE_ID("name"));
    Ref target = py::getattr(settings, CORE_ID("target"));
    if (!forms_own_file_names(settings) || !is_text(name) || !is_text(target)) return give_file_name(settings);
    Ref own_name = py::call(mod::NamingSpaceFilter.get(), name);
    // Whether the file `filename` holds a project that is not this entry's
    // copy: one the table holds, else the one in the folder, read in its
    // turn (a damaged file is put aside there, and leaves the name free).
    const auto holds_another = [&](PyObject* filename) {
        if (Ref project = held(filename)) {
            Ref their_target = py::getattr(project, CORE_ID("target"));
            return !is_entry(their_target, py::getattr(project, CORE_ID("name")), target, own_name);
        }
        Ref path = py::call_method(files::os_path(), CORE_ID("join"), directory, filename);
        if (!files::path_exists(path)) return false;
        ReadFile read = read_project_file(path);
        if (!files::path_exists(path)) return false;
        return !is_entry(stored(read.root, "target"), stored(read.root, "name"), target, own_name);
    };
    for (int count = 0; count < kMostCounts; ++count) {
        Ref filename = file_name_with_code(name, stable_code(target, own_name, count));
        if (py::check(PySet_Contains(given_, filename)) || holds_another(filename)) continue;
        py::check(PySet_Add(given_, filename));
        py::setattr(settings, CORE_ID("_filename"), filename);
        return;
    }
    give_file_name(settings);
}

}  // namespace core::project
