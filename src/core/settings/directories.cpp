// The check directories: `_Settings.Check.Directory`, a folder path (a text,
// made absolute and normalised) with a display name and the `enabled` and
// `locked` flags, and `_Settings.Check.Directory.List`, the ordered list whose
// own adding operations admit only existing folders not listed yet; a stored
// directory whose folder is missing when the list is read stays listed. The
// host's own check folder joins the list as the locked "Default" directory and
// is never written to the settings file.
#include "core/settings/settings.hpp"

#include "core/base/files.hpp"
#include "core/base/support.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"

namespace core::settings {

using py::Ref;

namespace {

// ---------------------------------------------------------------------------
// _Settings.Check.Directory

// os.path.normpath(os.path.abspath(path)), which must be text.
Ref absolute_folder(PyObject* path) {
    Ref ospath = files::os_path();
    Ref absolute = py::call_method(ospath, CORE_ID("abspath"), path);
    Ref normal = py::call_method(ospath, CORE_ID("normpath"), absolute.get());
    if (!PyUnicode_Check(normal.get())) {
        PyErr_Format(PyExc_TypeError, "a check directory path must be text, not %.200s", Py_TYPE(path)->tp_name);
        py::raise();
    }
    return normal;
}

// __new__(cls, name, path, enable=True, locked=False)
PyObject* Directory_new(PyObject* const* a) {
    PyObject* cls = a[0];
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &PyUnicode_Type))
        py::raise(PyExc_TypeError, "Directory.__new__(cls): cls must be a subtype of str");
    Ref args = py::tuple(absolute_folder(a[2]));
    Ref self = py::check(PyUnicode_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), args, nullptr));
    py::setattr(self, CORE_ID("_name"), a[1]);
    py::setattr(self, CORE_ID("_enabled"), a[3]);
    py::setattr(self, CORE_ID("_locked"), a[4]);
    return self.release();
}

PyObject* Directory_name(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_name")).release(); }
PyObject* Directory_enabled(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_enabled")).release(); }
PyObject* Directory_locked(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_locked")).release(); }

// The setter takes booleans only; anything else leaves the flag as it is.
PyObject* Directory_set_enabled(PyObject* const* a) {
    if (PyBool_Check(a[1])) py::setattr(a[0], CORE_ID("_enabled"), a[1]);
    Py_RETURN_NONE;
}

PyObject* Directory_data(PyObject* const* a) {
    PyObject* self = a[0];
    Ref out = py::check(PyDict_New());
    py::check(PyDict_SetItem(out, CORE_ID("name"), py::getattr(self, CORE_ID("name"))));
    py::check(PyDict_SetItem(out, CORE_ID("path"), self));
    py::check(PyDict_SetItem(out, CORE_ID("enabled"), py::getattr(self, CORE_ID("enabled"))));
    return out.release();
}

// ---------------------------------------------------------------------------
// _Settings.Check.Directory.List

PyObject* List_append(PyObject* const* a);
PyObject* List_register(PyObject* const* a);
PyObject* List_extend(PyObject* const* a);
PyObject* List_is_approved(PyObject* const* a);

void require_list(PyObject* self) {
    if (!PyList_Check(self)) py::raise(PyExc_TypeError, "a check directory list must be a list");
}

bool approved(PyObject* self, PyObject* directory) {
    return py::truthy(call_own_method(self, CORE_ID("_is_approved"), List_is_approved, directory));
}

// Every element in order, except those equal to the embedded default.
PyObject* List_data(PyObject* const* a) {
    PyObject* self = a[0];
    Ref embedded = py::getattr(self, CORE_ID("_embedded"));
    Ref elements = py::check(PySequence_Tuple(self));
    Ref out = py::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(elements.get()); ++i) {
        PyObject* element = PyTuple_GET_ITEM(elements.get(), i);
        if (!py::check(PyObject_RichCompareBool(element, embedded, Py_NE))) continue;
        py::check(PyList_Append(out, py::getattr(element, CORE_ID("data"))));
    }
    return out.release();
}

// An entry without a path would stand for the process's working folder, and
// the registry would import every module found there: it is skipped.
bool has_path(PyObject* path) {
    if (!PyUnicode_Check(path) || PyUnicode_GET_LENGTH(path) != 0) return true;
    return false;
}

// Whether the path of `directory` is an existing folder.
bool folder_exists(PyObject* directory) {
    Ref ospath = files::os_path();
    if (!py::truthy(py::call_method(ospath, CORE_ID("exists"), directory))) return false;
    return py::truthy(py::call_method(ospath, CORE_ID("isdir"), directory));
}

// __init__(data): the stored directories, each through `register`, but for
// those whose path names nothing at all.
PyObject* List_init(PyObject* const* a) {
    PyObject* self = a[0];
    require_list(self);
    py::check(PyList_SetSlice(self, 0, PyList_GET_SIZE(self), nullptr));
    py::setattr(self, CORE_ID("_embedded"), Py_None);
    Ref it = py::check(PyObject_GetIter(a[1]));
    while (PyObject* next = PyIter_Next(it)) {
        Ref item = Ref::steal(next);
        Ref name = get_or(item, CORE_ID("name"), CORE_ID(""));
        Ref path = get_or(item, CORE_ID("path"), CORE_ID(""));
        Ref enabled = get_or(item, CORE_ID("enabled"), Py_True);
        if (!has_path(path)) {
            log_quietly(mod::LoggerWarning, fill(CORE_ID("Check Directory Without Path Skipped - {}"), name));
            continue;
        }
        // A stored folder that is missing now (an unmounted share) keeps its
        // entry: it loads nothing until the folder is back, and it is
        // written again. A path that names a file is no folder and goes
        // through the approval like any other.
        Ref directory = py::call(mod::SettingsCheckDirectory.get(), name.get(), path.get());
        if (!files::path_exists(directory) && !py::check(PySequence_Contains(self, directory))) {
            py::setattr(directory, CORE_ID("enabled"), enabled);
            py::check(PyList_Append(self, directory));
            continue;
        }
        call_own_method(self, CORE_ID("register"), List_register, name.get(), path.get(), enabled.get());
    }
    if (PyErr_Occurred()) py::raise();
    Py_RETURN_NONE;
}

// A new list: the approved elements of this one, then, when `other` is a
// directory list too, its approved elements.
PyObject* List_add(PyObject* const* a) {
    Ref list_class = mod::SettingsCheckDirectoryList.get();
    Ref none = py::check(PyList_New(0));
    Ref combined = py::call(list_class, none.get());
    call_own_method(combined, CORE_ID("extend"), List_extend, a[0]);
    if (py::check(PyObject_IsInstance(a[1], list_class))) call_own_method(combined, CORE_ID("extend"), List_extend, a[1]);
    return combined.release();
}

// o.<name>, or null when `o` has no such attribute.
Ref attribute_or_null(PyObject* o, PyObject* name) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(o, name, &found) < 0) py::raise();
    return Ref::steal(found);
}

// The module's `__file__`, or null when it has none: a built-in module, a
// namespace package (whose `__file__` is None) or a module made in memory.
Ref file_of(PyObject* module) {
    Ref file = attribute_or_null(module, CORE_ID("__file__"));
    if (file.get() == Py_None) return Ref();
    return file;
}

// embed(module): the module's folder as the locked "Default" directory. A
// module without a file has no folder: the list stays as it is, with a
// warning, and the host's checks are not found there.
PyObject* List_embed(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* module = a[1];
    if (!py::check(PyObject_IsInstance(module, global(CORE_ID("ModuleType"))))) Py_RETURN_NONE;
    Ref file = file_of(module);
    if (!file) {
        Ref name = attribute_or_null(module, CORE_ID("__name__"));
        log_filled(mod::LoggerWarning, "Check Module Without File Skipped - {}", name ? name.get() : module);
        Py_RETURN_NONE;
    }
    Ref folder = py::call_method(files::os_path(), CORE_ID("dirname"), file.get());
    Ref embedded = py::call(mod::SettingsCheckDirectory.get(), CORE_ID("Default"), folder.get(), Py_True, Py_True);
    py::setattr(self, CORE_ID("_embedded"), embedded);
    call_own_method(self, CORE_ID("append"), List_append, embedded.get());
    Py_RETURN_NONE;
}

PyObject* List_register(PyObject* const* a) {
    Ref directory = py::call(mod::SettingsCheckDirectory.get(), a[1], a[2]);
    py::setattr(directory, CORE_ID("enabled"), a[3]);
    call_own_method(a[0], CORE_ID("append"), List_append, directory.get());
    Py_RETURN_NONE;
}

PyObject* List_insert(PyObject* const* a) {
    PyObject* self = a[0];
    require_list(self);
    if (!approved(self, a[2])) Py_RETURN_NONE;
    Ref insert = py::getattr(reinterpret_cast<PyObject*>(&PyList_Type), CORE_ID("insert"));
    py::call(insert, self, a[1], a[2]);
    Py_RETURN_NONE;
}

PyObject* List_append(PyObject* const* a) {
    PyObject* self = a[0];
    require_list(self);
    if (approved(self, a[1])) py::check(PyList_Append(self, a[1]));
    Py_RETURN_NONE;
}

// Approval: a directory object whose folder exists and whose path the list
// does not hold yet.
PyObject* List_is_approved(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* directory = a[1];
    if (!py::check(PyObject_IsInstance(directory, mod::SettingsCheckDirectory.get()))) Py_RETURN_FALSE;
    if (!folder_exists(directory)) Py_RETURN_FALSE;
    return py::boolean(!py::check(PySequence_Contains(self, directory))).release();
}

// extend(directories): every item approved against the list as it was when
// the call began, then all of them added in one step.
PyObject* List_extend(PyObject* const* a) {
    PyObject* self = a[0];
    require_list(self);
    Ref collected = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(a[1]));
    while (PyObject* next = PyIter_Next(it)) {
        Ref item = Ref::steal(next);
        if (approved(self, item)) py::check(PyList_Append(collected, item));
    }
    if (PyErr_Occurred()) py::raise();
    const Py_ssize_t end = PyList_GET_SIZE(self);
    py::check(PyList_SetSlice(self, end, end, collected));
    Py_RETURN_NONE;
}

const ClassDecl kList{"List", "list", nullptr, {
    prop("data", List_data),
    def("__init__", "data", List_init),
    def("__add__", "other", List_add),
    def("embed", "module", List_embed),
    def("register", "name, path, enable=True", List_register),
    def("insert", "index, directory", List_insert),
    def("append", "directory", List_append),
    def("_is_approved", "directory", List_is_approved),
    def("extend", "directories", List_extend),
}};

}  // namespace

const ClassDecl kDirectory{"Directory", "str", nullptr, {
    new_def("cls, name, path, enable=True, locked=False", Directory_new),
    prop("name", Directory_name),
    prop_set("enabled", Directory_enabled, "enabled", Directory_set_enabled),
    prop("locked", Directory_locked),
    prop("data", Directory_data),
    nested(kList),
}};

}  // namespace core::settings
