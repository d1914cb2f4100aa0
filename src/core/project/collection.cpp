// `_Project.Collection`: every project of one host target, read once from
// the projects folder into a table keyed by file path, with the listings,
// lookups, saving and iteration that the host's interface uses; and
// `_Project.Header`, the read-only listing entry of one project.
//
// The collection's lock (`_mutex_edit`, an interpreter lock) guards the
// table. A project file whose values cannot take part in the listings is
// skipped with a warning when the folder is read, so one bad file never
// keeps the collection from being built.
#include "core/base/files.hpp"
#include "core/base/support.hpp"
#include "core/base/text.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"
#include "core/project/project.hpp"

#include <cmath>
#include <vector>

namespace core::project {

using py::Ref;

namespace {

Ref table_of(PyObject* self) { return py::getattr(self, CORE_ID("_table")); }

// The projects of the table, as a new list: the walk never holds pointers
// into the table while project code runs.
Ref projects_of(PyObject* self) {
    Ref table = table_of(self);
    if (PyDict_Check(table.get())) return py::check(PyDict_Values(table));
    return py::check(PySequence_List(py::call_method(table, CORE_ID("values"))));
}

bool is_deleted(PyObject* project) { return py::truthy(py::getattr(project, CORE_ID("deleted"))); }

bool is_number(PyObject* value) { return PyLong_Check(value) || PyFloat_Check(value); }

// A number that JSON can carry: not infinite, not NaN.
bool is_finite_number(PyObject* value) {
    if (PyFloat_Check(value)) return std::isfinite(PyFloat_AS_DOUBLE(value));
    return PyLong_Check(value);
}

// ---------------------------------------------------------------------------
// _Project.Header

// The project's values that a header keeps, and where it keeps them.
constexpr const char* kHeaderFields[][2] = {
    {"name", "_name"},
    {"filename", "_filename"},
    {"edit_timestamp", "_edit_timestamp"},
    {"compatible", "_compatible"},
};

PyObject* Header_init(PyObject* const* a) {
    for (const auto& [source, field] : kHeaderFields) {
        Ref value = py::getattr(a[1], source);
        py::check(PyObject_SetAttrString(a[0], field, value));
    }
    Py_RETURN_NONE;
}

PyObject* Header_name(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_name")); }
PyObject* Header_filename(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_filename")); }
PyObject* Header_edit_timestamp(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_edit_timestamp")); }
PyObject* Header_compatible(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_compatible")); }

PyObject* Header_str(PyObject* const* a) {
    PyObject* self = a[0];
    Ref values = py::check(PyList_New(0));
    for (const auto& [property, field] : kHeaderFields) {
        (void)field;
        py::check(PyList_Append(values, py::getattr(self, property)));
    }
    Ref layout = py::str("Project.Header(name=\"{}\", filename=\"{}\", edit_timestamp=\"{}\", compatible={})");
    return py::call(global(CORE_ID("_format")), layout, values).release();
}

// ---------------------------------------------------------------------------
// Reading the folder

// The project that `make` builds for the file at `json_path` enters the
// table when the collection approves it. A file whose project cannot be
// built, or whose values cannot take part in the listings, is skipped with a
// warning.
template <class Make>
void admit_file(PyObject* self, PyObject* json_path, Make&& make) {
    Ref settings;
    try {
        settings = make();
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        warn_skipped_file(json_path, exception_text(take_exception()));
        return;
    }
    if (const char* why = malformation(settings)) {
        warn_skipped_file(json_path, py::str(why));
        return;
    }
    if (py::truthy(call_own_method(self, CORE_ID("is_approved"), Collection_is_approved, settings)))
        py::check(PyObject_SetItem(table_of(self), json_path, settings));
}

// _load_file(json_path): the project of one file, made by `init`.
PyObject* Collection_load_file(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* json_path = a[1];
    admit_file(self, json_path, [&] { return py::call_method(mod::ProjectSettings.get(), CORE_ID("init"), self, json_path); });
    Py_RETURN_NONE;
}

// The paths of the ".json" entries of the folder, in the order of the
// listing.
std::vector<Ref> project_files(PyObject* directory) {
    Ref ospath = files::os_path();
    Ref entries = py::check(PySequence_List(py::call_method(files::os_module(), CORE_ID("listdir"), directory)));
    Ref extension = py::str(".json");
    std::vector<Ref> paths;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        PyObject* entry = PyList_GET_ITEM(entries.get(), i);
        Ref parts = py::call_method(ospath, CORE_ID("splitext"), entry);
        Ref stem, suffix;
        unpack_pair(parts, stem, suffix);
        if (!py::check(PyObject_RichCompareBool(suffix, extension, Py_EQ))) continue;
        paths.push_back(py::call_method(ospath, CORE_ID("join"), directory, entry));
    }
    return paths;
}

bool folder_unread(PyObject* self) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(self, CORE_ID("_folder_unread"), &found) < 0) py::raise();
    Ref unread = Ref::steal(found);
    return unread.get() == Py_True;
}

// The project files of the folder into `paths`. A folder that cannot be
// listed (an offline share, a renamed folder) leaves the table as it is, with
// a warning when it was read before: the collection reads it again when it
// is next asked for its projects.
bool list_folder(PyObject* self, std::vector<Ref>& paths) {
    Ref directory = py::getattr(self, CORE_ID("directory"));
    try {
        paths = project_files(directory);
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        Ref reason = exception_text(take_exception());
        if (!folder_unread(self)) warn_with_reason("Projects Folder Not Read - {} ({})", directory, reason);
        py::setattr(self, CORE_ID("_folder_unread"), Py_True);
        return false;
    }
    py::setattr(self, CORE_ID("_folder_unread"), Py_False);
    return true;
}

// Whether loading a file is the module's own work from end to end: the
// collection's `_load_file`, and `init` and `_open` of the project class.
// Only then may the files be read ahead, several at a time.
bool loads_own_way(PyObject* self, PyObject* settings_class) {
    return is_own_method(py::getattr(self, CORE_ID("_load_file")), self, Collection_load_file) &&
           is_own_method(py::getattr(settings_class, CORE_ID("init")), settings_class, Settings_init_from_file) &&
           is_impl(py::getattr(settings_class, CORE_ID("_open")), Settings_open);
}

// The table made anew from the project files at `paths`.
void load_files(PyObject* self, const std::vector<Ref>& paths) {
    py::setattr(self, CORE_ID("_table"), py::check(PyDict_New()));
    Ref settings_class = mod::ProjectSettings.get();
    if (!loads_own_way(self, settings_class)) {
        for (const Ref& path : paths) call_own_method(self, CORE_ID("_load_file"), Collection_load_file, path);
        return;
    }
    std::vector<ReadFile> files = read_project_files(paths);
    for (size_t i = 0; i < paths.size(); ++i) {
        admit_file(self, paths[i], [&] {
            Ref settings = project_from_file(settings_class, self, paths[i], files[i].root);
            if (files[i].size) py::setattr(settings, CORE_ID("_write_timestamp"), files[i].size);
            if (files[i].stamp) py::setattr(settings, CORE_ID("_file_stamp"), files[i].stamp);
            return settings;
        });
    }
}

// _load(): the table is made anew from the ".json" entries of the folder,
// in the order of the listing. Every file costs a turn of its access queue,
// which pauses before it reads; while loading is the module's own work, the
// files are read several at a time and their projects then built in the
// order of the listing, as one by one. Each project notes the size its file
// had when it was read, as if built right then: a file that another process
// rewrote meanwhile is seen as changed. A reading broken off (the user's
// Ctrl-C) leaves the folder unread: it is read again at its next use.
PyObject* Collection_load(PyObject* const* a) {
    PyObject* self = a[0];
    holding_table(self, [&] {
        std::vector<Ref> paths;
        if (!list_folder(self, paths)) return;
        try {
            load_files(self, paths);
        } catch (const py::Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception))
                while_failing([&] { py::setattr(self, CORE_ID("_folder_unread"), Py_True); });
            throw;
        }
    });
    Py_RETURN_NONE;
}

}  // namespace

bool read_folder_when_unread(PyObject* self) {
    if (!folder_unread(self)) return true;
    call_own_method(self, CORE_ID("_load"), Collection_load);
    return !folder_unread(self);
}

namespace {

PyObject* Collection_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_api"), a[1]);
    py::setattr(self, CORE_ID("target"), a[2]);
    py::setattr(self, CORE_ID("_mutex_edit"), py::call_method(global(CORE_ID("threading")), CORE_ID("Lock")));
    Ref environment = py::getattr(a[1], CORE_ID("env"));
    py::setattr(self, CORE_ID("directory"), py::call_method(environment, CORE_ID("get_projects_directory")));
    py::setattr(self, CORE_ID("_table"), py::check(PyDict_New()));
    py::setattr(self, CORE_ID("_sent"), Py_None);  // what the last request carried
    // Requests built, and answers handled: the requests in between wait for
    // their answers, oldest first.
    py::setattr(self, CORE_ID("_requests_built"), py::integer(0));
    py::setattr(self, CORE_ID("_requests_answered"), py::integer(0));
    call_own_method(self, CORE_ID("_load"), Collection_load);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Listings and lookups

// names: the names of the projects not deleted, in code-point order.
PyObject* Collection_names(PyObject* const* a) {
    PyObject* self = a[0];
    read_folder_when_unread(self);
    Ref names = py::check(PyList_New(0));
    holding_table(self, [&] {
        Ref projects = projects_of(self);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(projects.get()); ++i) {
            PyObject* project = PyList_GET_ITEM(projects.get(), i);
            if (!is_deleted(project)) py::check(PyList_Append(names, py::getattr(project, CORE_ID("name"))));
        }
        py::check(PyList_Sort(names));
    });
    return names.release();
}

// headers: one header per project not deleted, by name and then by edit
// time (a stable order). The headers are made once the lock is given back.
PyObject* Collection_headers(PyObject* const* a) {
    PyObject* self = a[0];
    read_folder_when_unread(self);
    Ref projects;
    Ref order = py::check(PyList_New(0));
    holding_table(self, [&] {
        projects = projects_of(self);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(projects.get()); ++i) {
            PyObject* project = PyList_GET_ITEM(projects.get(), i);
            if (is_deleted(project)) continue;
            Ref name = py::getattr(project, CORE_ID("name"));
            Ref edited = py::getattr(project, CORE_ID("edit_timestamp"));
            Ref index = py::check(PyLong_FromSsize_t(i));
            py::check(PyList_Append(order, py::tuple(name, edited, index)));
        }
        py::check(PyList_Sort(order));
    });
    Ref header = mod::ProjectHeader.get();
    const Py_ssize_t n = PyList_GET_SIZE(order.get());
    Ref headers = py::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* index = PyTuple_GET_ITEM(PyList_GET_ITEM(order.get(), i), 2);
        PyObject* project = PyList_GET_ITEM(projects.get(), PyLong_AsSsize_t(index));
        py::check(PyList_Append(headers, py::call(header, project)));
    }
    return headers.release();
}

// Iteration: every project, deleted ones included, in the order of their
// paths, as the table stood at the first step (read under the lock, which
// the loop body never runs under).
PyObject* Collection_iter(PyObject* const* a) {
    return sorted_walk(a[0], CORE_ID("_table"), false, CORE_ID("_mutex_edit")).release();
}

// The first project of the table whose `field` equals `value`, or null.
Ref first_with(PyObject* self, PyObject* field, PyObject* value) {
    Ref projects = projects_of(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(projects.get()); ++i) {
        PyObject* project = PyList_GET_ITEM(projects.get(), i);
        if (py::check(PyObject_RichCompareBool(py::getattr(project, field), value, Py_EQ)))
            return Ref::borrow(project);
    }
    return Ref();
}

PyObject* Collection_get_empty(PyObject* const* a) {
    PyObject* self = a[0];
    Ref data = py::check(PyDict_New());
    py::check(PyDict_SetItem(data, CORE_ID("version"), mod::ProjectSettingsVersion.get()));
    py::check(PyDict_SetItem(data, CORE_ID("target"), py::getattr(self, CORE_ID("target"))));
    Ref directory = py::getattr(self, CORE_ID("directory"));
    return py::call(mod::ProjectSettings.get(), self, directory, CORE_ID(""), data).release();
}

// get_file(name): the path of the first project of that name, or None.
PyObject* Collection_get_file(PyObject* const* a) {
    PyObject* self = a[0];
    Ref path;
    holding_table(self, [&] {
        Ref project = first_with(self, CORE_ID("name"), a[1]);
        if (project) path = py::getattr(project, CORE_ID("path"));
    });
    if (!path) Py_RETURN_NONE;
    return path.release();
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the exchange

// Takes `project` out of the table under every key but `path`: a project
// read from a file whose stored name was another one is kept under its own
// path only once it has been saved there.
void drop_other_keys(PyObject* table, PyObject* project, PyObject* path) {
    Ref keys = py::check(PySequence_List(table));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        Ref held = py::check(PyObject_GetItem(table, key));
        if (held.get() == project && !py::check(PyObject_RichCompareBool(key, path, Py_EQ)))
            py::check(PyObject_DelItem(table, key));
    }
}

Ref sent_by_last_request(PyObject* collection) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(collection, CORE_ID("_sent"), &found) < 0) py::raise();
    return found ? Ref::steal(found) : Ref::borrow(Py_None);
}

namespace {

// A project saved under `path` is no longer the one the last request
// carried: the answer to that request leaves it in place.
void forget_sent(PyObject* self, PyObject* path) {
    Ref sent = sent_by_last_request(self);
    if (PyDict_Check(sent.get()) && PyDict_DelItem(sent, path) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) py::raise();
        PyErr_Clear();
    }
}

}  // namespace

// _save_project(settings): written, then kept in the table under its path;
// the host hears of it once the lock is given back, when the write succeeded.
// A write that a merge guards may leave a newer file as it is: the table then
// takes the project of that file instead, and nothing is announced; one that
// failed because the folder did not answer leaves the table as it was, as the
// listed copy is not on disk.
PyObject* Collection_store_project(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* settings = a[1];
    WriteWatch::Outcome outcome = WriteWatch::kNone;
    holding_table(self, [&] {
        const WriteWatch watch(settings);
        try {
            py::call_method(settings, CORE_ID("write"));
        } catch (const py::Error&) {
            // Broken off once its file was replaced (an interruption): the
            // table still holds what the folder holds.
            if (watch.outcome() == WriteWatch::kWritten) while_failing([&] { keep_written(self, settings); });
            throw;
        }
        outcome = watch.outcome();
        if (outcome == WriteWatch::kLeft)
            take_from_file(self, py::getattr(settings, CORE_ID("path")));
        else if (!watch.failed_away() || !WriteGuard::seen_for(settings))
            keep_written(self, settings);
    });
    if (outcome != WriteWatch::kFailed && outcome != WriteWatch::kLeft) tell_saved(self);
    Py_RETURN_NONE;
}

void take_from_file(PyObject* self, PyObject* path) {
    Ref project = held_at(table_of(self), path);
    if (project)
        read_again_when_outdated(project);
    else
        call_own_method(self, CORE_ID("_load_file"), Collection_load_file, path);
}

Ref keep_written(PyObject* self, PyObject* settings) {
    Ref path = py::getattr(settings, CORE_ID("path"));
    // A project without a file name of its folder has no file: its path
    // would be the folder itself.
    if (!is_bare_file_name(py::getattr(settings, CORE_ID("directory")), py::getattr(settings, CORE_ID("filename"))))
        return Ref();
    Ref table = table_of(self);
    if (!kept_in_merge(self, table, settings, path)) {
        drop_other_keys(table, settings, path);
        py::check(PyObject_SetItem(table, path, settings));
    }
    forget_sent(self, path);
    return path;
}

void tell_saved(PyObject* self) {
    Ref callbacks = py::getattr(py::getattr(self, CORE_ID("_api")), CORE_ID("callbacks"));
    py::call_method(callbacks, CORE_ID("projects_saved"));
}


void warn_with_reason(const char* layout, PyObject* name, PyObject* reason) {
    try {
        log_quietly(mod::LoggerWarning, py::call_method(py::str(layout), CORE_ID("format"), name, reason));
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_WriteUnraisable(nullptr);
    }
}

void warn_skipped_file(PyObject* path, PyObject* reason) {
    warn_with_reason("Incompatible Project File Skipped - {} ({})", path, reason);
}

void read_again_when_outdated(PyObject* project) {
    if (py::truthy(py::call_method(project, CORE_ID("is_outdated")))) py::call_method(project, CORE_ID("reload"));
}

const char* malformation(PyObject* settings) {
    if (!is_text(py::getattr(settings, CORE_ID("name")))) return "its name is not text";
    if (!is_finite_number(py::getattr(settings, CORE_ID("version")).get())) return "its version is not a number";
    if (!is_finite_number(py::getattr(settings, CORE_ID("edit_timestamp")).get()))
        return "its edit time is not a number";
    return nullptr;
}

// get(filename): the first project of that file name, read again when its
// file was rewritten since; a new empty project when none has it.
PyObject* Collection_get(PyObject* const* a) {
    PyObject* self = a[0];
    read_folder_when_unread(self);
    Ref found;
    holding_table(self, [&] {
        if (!first_named_in_merge(self, a[1], found)) found = first_with(self, CORE_ID("filename"), a[1]);
        if (found) read_again_when_outdated(found);
    });
    if (found) return found.release();
    return call_own_method(self, CORE_ID("get_empty"), Collection_get_empty).release();
}

// is_approved(settings): a project of this collection's target whose
// version is a number not below 0, with values the listings can use.
PyObject* Collection_is_approved(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* settings = a[1];
    if (!py::check(PyObject_IsInstance(settings, mod::ProjectSettings.get()))) Py_RETURN_FALSE;
    Ref target = py::getattr(self, CORE_ID("target"));
    if (!py::check(PyObject_RichCompareBool(py::getattr(settings, CORE_ID("target")), target, Py_EQ))) Py_RETURN_FALSE;
    Ref version = py::getattr(settings, CORE_ID("version"));
    if (!is_number(version.get())) Py_RETURN_FALSE;
    Ref zero = py::integer(0);
    if (py::check(PyObject_RichCompareBool(version, zero, Py_LT))) Py_RETURN_FALSE;
    return py::boolean(malformation(settings) == nullptr).release();
}

PyObject* Collection_save_project(PyObject* const* a) {
    return call_own_method(a[0], CORE_ID("_save_project"), Collection_store_project, a[1]).release();
}

const ClassDecl kHeader{"Header", nullptr, nullptr, {
    def("__init__", "settings", Header_init),
    prop("name", Header_name),
    prop("filename", Header_filename),
    prop("edit_timestamp", Header_edit_timestamp),
    prop("compatible", Header_compatible),
    def("__str__", "", Header_str),
}};

const ClassDecl kCollection{"Collection", nullptr, nullptr, {
    prop("names", Collection_names),
    prop("headers", Collection_headers),
    def("__init__", "api, target", Collection_init),
    def("__iter__", "", Collection_iter),
    def("_load", "", Collection_load),
    def("_load_file", "json_path", Collection_load_file),
    def("get", "filename", Collection_get),
    def("save_project", "settings", Collection_save_project),
    def("_save_project", "settings", Collection_store_project),
    def("is_approved", "settings", Collection_is_approved),
    def("get_file", "name", Collection_get_file),
    def("get_empty", "", Collection_get_empty),
    def("create_http_request", "", Collection_create_http_request),
    def("accept_http_response", "projects", Collection_accept_http_response),
    def("_erase_project", "path", Collection_erase_project),
    nested(kHttpRequest),
    nested(kHttpResponse),
}};

}  // namespace core::project
