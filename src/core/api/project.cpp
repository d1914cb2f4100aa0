// `Api._Project`: the projects of the environment's target, which of them is
// current, and its application: the selected record becomes the matcher's
// pattern, its export options and switches go to the export component, and
// the settings remember the project. A load pointer keeps an unchanged
// project from being applied twice.
#include "core/api/api.hpp"

#include "core/base/support.hpp"
#include "core/paths.hpp"

namespace core::api {

using py::Ref;

namespace {

PyObject* Pointer_other(PyObject* const* a);
PyObject* Pointer_edited(PyObject* const* a);
PyObject* Project_get_current(PyObject* const* a);
PyObject* Project_get_empty(PyObject* const* a);
PyObject* Project_get_headers(PyObject* const* a);
PyObject* Project_is_exists(PyObject* const* a);
PyObject* Project_load(PyObject* const* a);
PyObject* Project_load_settings(PyObject* const* a);

// ---------------------------------------------------------------------------
// Api._Project._LoadPointer

PyObject* Pointer_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("filename"), Py_None);
    py::setattr(a[0], CORE_ID("timestamp"), Py_None);
    Py_RETURN_NONE;
}

// self.<mine> != settings.<theirs>, as the interpreter answers it.
PyObject* differs(PyObject* self, PyObject* mine, PyObject* settings, PyObject* theirs) {
    Ref left = py::getattr(self, mine);
    Ref right = py::getattr(settings, theirs);
    return PyObject_RichCompare(left, right, Py_NE);
}

PyObject* Pointer_other(PyObject* const* a) {
    return differs(a[0], CORE_ID("filename"), a[1], CORE_ID("filename"));
}

PyObject* Pointer_edited(PyObject* const* a) {
    return differs(a[0], CORE_ID("timestamp"), a[1], CORE_ID("edit_timestamp"));
}

// same(settings): the file name and the edit time of the project applied last.
PyObject* Pointer_same(PyObject* const* a) {
    if (py::truthy(call_own_method(a[0], CORE_ID("other"), Pointer_other, a[1]))) Py_RETURN_FALSE;
    return py::boolean(!py::truthy(call_own_method(a[0], CORE_ID("edited"), Pointer_edited, a[1]))).release();
}

PyObject* Pointer_set(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("filename"), py::getattr(a[1], CORE_ID("filename")));
    py::setattr(a[0], CORE_ID("timestamp"), py::getattr(a[1], CORE_ID("edit_timestamp")));
    Py_RETURN_NONE;
}

const ClassDecl kLoadPointer{"_LoadPointer", nullptr, nullptr, {
    def("__init__", "", Pointer_init),
    def("same", "settings", Pointer_same),
    def("other", "settings", Pointer_other),
    def("edited", "settings", Pointer_edited),
    def("set", "settings", Pointer_set),
}};

// ---------------------------------------------------------------------------
// Api._Project

Ref collection_of(PyObject* self) { return py::getattr(self, CORE_ID("collection")); }

Ref settings_of(PyObject* self) { return member(self, CORE_ID("_api"), CORE_ID("settings")); }

Ref headers_of(PyObject* self) { return call_own_method(self, CORE_ID("get_headers"), Project_get_headers); }

// collection.get(filename)
Ref project_named(PyObject* self, PyObject* filename) {
    return py::call_method(collection_of(self), CORE_ID("get"), filename);
}

// headers[0].filename, or an empty Ref when nothing is listed.
Ref first_filename(PyObject* headers) {
    const Py_ssize_t n = PyObject_Length(headers);
    if (n < 0) py::raise();
    if (n == 0) return Ref();
    Ref first = py::check(PySequence_GetItem(headers, 0));
    return py::getattr(first, CORE_ID("filename"));
}

PyObject* Project_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_api"), a[1]);
    py::setattr(self, CORE_ID("_hierarchy"), a[2]);
    Ref target = member(a[1], CORE_ID("env"), CORE_ID("target"));
    py::setattr(self, CORE_ID("collection"), py::call(mod::ProjectCollection.get(), a[1], target.get()));
    py::setattr(self, CORE_ID("_pointer"), py::call(mod::ApiProjectLoadPointer.get()));
    Py_RETURN_NONE;
}

// get_current(): the workspace project while it is listed and compatible;
// else the first listed compatible project, applied; else a new empty one.
PyObject* Project_get_current(PyObject* const* a) {
    PyObject* self = a[0];
    Ref filename = member(settings_of(self), CORE_ID("workspace"), CORE_ID("project"));
    if (py::truthy(call_own_method(self, CORE_ID("is_exists"), Project_is_exists, filename.get()))) {
        Ref project = project_named(self, filename);
        if (py::truthy(py::getattr(project, CORE_ID("compatible")))) return project.release();
    }
    Ref found;
    each(headers_of(self), [&](PyObject* header) {
        if (found || !py::truthy(py::getattr(header, CORE_ID("compatible")))) return;
        found = py::getattr(header, CORE_ID("filename"));
    });
    if (!found) return call_own_method(self, CORE_ID("get_empty"), Project_get_empty).release();
    call_own_method(self, CORE_ID("load"), Project_load, found.get());
    return project_named(self, found).release();
}

// get_clone(): a nameless copy of the current project, outside the collection.
PyObject* Project_get_clone(PyObject* const* a) {
    Ref current = call_own_method(a[0], CORE_ID("get_current"), Project_get_current);
    Ref clone = py::call_method(current, CORE_ID("clone"));
    py::call_method(clone, CORE_ID("clear_name"));
    py::call_method(clone, CORE_ID("clear_filename"));
    return clone.release();
}

bool is_empty_text(PyObject* value) { return PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) == 0; }

// True when the collection holds `project` itself.
bool held_by(PyObject* collection, PyObject* project) {
    Ref it = py::check(PyObject_GetIter(collection));
    while (PyObject* next = PyIter_Next(it)) {
        if (Ref::steal(next).get() == project) return true;
    }
    if (PyErr_Occurred()) py::raise();
    return false;
}

// The new empty project that stands in when no compatible project is listed:
// the collection does not hold it, and with neither a file name nor a name it
// has no file and can form none (its path would be the projects folder).
bool is_stand_in(PyObject* self, PyObject* project) {
    return is_empty_text(py::getattr(project, CORE_ID("filename"))) &&
           is_empty_text(py::getattr(project, CORE_ID("name"))) && !held_by(collection_of(self), project);
}

// delete_current(): the current project is marked deleted and written, then
// the first listed project is applied (when it can be). A stand-in project
// has no file to mark: it is not written.
PyObject* Project_delete_current(PyObject* const* a) {
    PyObject* self = a[0];
    Ref project = call_own_method(self, CORE_ID("get_current"), Project_get_current);
    py::setattr(project, CORE_ID("deleted"), Py_True);
    py::call_method(project, CORE_ID("mark_edited"));
    if (!is_stand_in(self, project)) py::call_method(project, CORE_ID("write"));
    Ref first = first_filename(headers_of(self));
    if (first) call_own_method(self, CORE_ID("load"), Project_load, first.get());
    Py_RETURN_NONE;
}

PyObject* Project_get_empty(PyObject* const* a) {
    return py::call_method(collection_of(a[0]), CORE_ID("get_empty")).release();
}

PyObject* Project_get_headers(PyObject* const* a) { return PyObject_GetAttr(collection_of(a[0]), CORE_ID("headers")); }

// is_active(): Constants.Check.Mode.Project == the settings' check mode.
PyObject* Project_is_active(PyObject* const* a) {
    Ref mode = member(settings_of(a[0]), CORE_ID("check"), CORE_ID("mode"));
    return PyObject_RichCompare(mod::ConstantsCheckModeProject.get(), mode, Py_EQ);
}

// is_exists(filename): a listed (not deleted) project has this file name.
PyObject* Project_is_exists(PyObject* const* a) {
    bool found = false;
    each(headers_of(a[0]), [&](PyObject* header) {
        if (!found) found = equals(a[1], py::getattr(header, CORE_ID("filename")));
    });
    return py::boolean(found).release();
}

// load(filename): that project when it is listed (or nothing is listed),
// else the first listed one.
PyObject* Project_load(PyObject* const* a) {
    PyObject* self = a[0];
    Ref headers = headers_of(self);
    Ref first = first_filename(headers);
    Ref filename = Ref::borrow(a[1]);
    if (first && !py::truthy(call_own_method(self, CORE_ID("is_exists"), Project_is_exists, a[1]))) filename = first;
    Ref project = project_named(self, filename);
    return call_own_method(self, CORE_ID("_load"), Project_load_settings, project.get()).release();
}

// _load(project_settings): applies a compatible project that is not the
// one applied last in the same edited state.
PyObject* Project_load_settings(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* project = a[1];
    if (!py::truthy(py::getattr(project, CORE_ID("compatible")))) Py_RETURN_NONE;
    Ref pointer = py::getattr(self, CORE_ID("_pointer"));
    if (py::truthy(call_own_method(pointer, CORE_ID("same"), Pointer_same, project))) Py_RETURN_NONE;

    Ref record = py::call_method(py::getattr(project, CORE_ID("history")), CORE_ID("get_record"));
    Ref pattern = py::getattr(py::getattr(self, CORE_ID("_hierarchy")), CORE_ID("pattern"));
    py::call_method(pattern, CORE_ID("set"), record.get());
    Ref stored = py::getattr(record, CORE_ID("export"));
    Ref options = py::call_method(stored, CORE_ID("get_options"));
    Ref flags = member(stored, CORE_ID("flags"), CORE_ID("data"));
    Ref api = py::getattr(self, CORE_ID("_api"));
    Ref exporter = py::getattr(api, CORE_ID("export"));
    py::call_method(py::getattr(exporter, CORE_ID("options")), CORE_ID("load"), options.get());
    py::call_method(py::getattr(exporter, CORE_ID("flags")), CORE_ID("load"), flags.get());

    if (py::truthy(call_own_method(pointer, CORE_ID("other"), Pointer_other, project))) {
        Ref settings = py::getattr(api, CORE_ID("settings"));
        py::setattr(py::getattr(settings, CORE_ID("workspace")), CORE_ID("project"),
                    py::getattr(project, CORE_ID("filename")));
        py::call_method(settings, CORE_ID("write"));
    }
    call_own_method(pointer, CORE_ID("set"), Pointer_set, project);

    log_filled(mod::LoggerInfo, "Load \"{}\" project", py::getattr(project, CORE_ID("name")));
    Py_RETURN_NONE;
}

}  // namespace

const ClassDecl kProject{"_Project", nullptr, "Api component to manage projects.", {
    nested(kLoadPointer),
    def("__init__", "api, hierarchy", Project_init),
    def("get_current", "", Project_get_current),
    def("get_clone", "", Project_get_clone),
    def("delete_current", "", Project_delete_current),
    def("get_empty", "", Project_get_empty),
    def("get_headers", "", Project_get_headers),
    def("is_active", "", Project_is_active),
    def("is_exists", "filename", Project_is_exists),
    def("load", "filename", Project_load),
    def("_load", "project_settings", Project_load_settings),
}};

}  // namespace core::api
