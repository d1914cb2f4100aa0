// The exchange of a project collection with the shared server: the request
// that packs every project of the table (`_Project.Collection.HttpRequest`),
// the answer as the host's transport hands it back
// (`_Project.Collection.HttpResponse`), and the merge of an accepted answer
// into the table and the projects folder.
//
// An answer counts only when the server says it succeeded and its body is a
// JSON list. The merge takes a listed project only under a bare file name of
// the projects folder, and erases only files that lie right inside that
// folder, so no answer can write or delete anything elsewhere.
//
// The merge compares the files that paths name, not only their texts: on a
// file system that ignores letter case (Windows) a listed "A.json" is the
// local "a.json", and erasing the one would delete the other's save.
#include "core/base/context.hpp"
#include "core/base/files.hpp"
#include "core/base/support.hpp"
#include "core/base/text.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"
#include "core/project/project.hpp"

#include <utility>
#include <vector>

namespace core::project {

using py::Ref;

namespace {

PyObject* iterate_projects(PyObject* self) { return PyObject_GetIter(py::getattr(self, CORE_ID("projects"))); }

// ---------------------------------------------------------------------------
// _Project.Collection.HttpRequest

PyObject* Request_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_target"), a[1]);
    py::setattr(a[0], CORE_ID("_projects"), a[2]);
    Py_RETURN_NONE;
}

PyObject* Request_iter(PyObject* const* a) { return iterate_projects(a[0]); }

PyObject* Request_target(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_target")); }

PyObject* Request_projects(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_projects")); }

// The body: {"target", "projects"} in one line, made anew on every call.
PyObject* Request_str(PyObject* const* a) {
    Ref body = py::check(PyDict_New());
    py::check(PyDict_SetItem(body, CORE_ID("target"), py::getattr(a[0], CORE_ID("target"))));
    py::check(PyDict_SetItem(body, CORE_ID("projects"), py::getattr(a[0], CORE_ID("projects"))));
    return files::request_text(body).release();
}

PyObject* Request_bytes(PyObject* const* a) {
    Ref text = py::check(PyObject_Str(a[0]));
    return files::encoded_text(text).release();
}

// ---------------------------------------------------------------------------
// _Project.Collection.HttpResponse

// True when the answer carries a whole-number status outside 200 to 299.
bool failed_status(PyObject* response) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(response, CORE_ID("status"), &found) < 0) py::raise();
    Ref status = Ref::steal(found);
    if (!status || !PyLong_Check(status.get()) || PyBool_Check(status.get())) return false;
    int overflow = 0;
    const long long code = PyLong_AsLongLongAndOverflow(status, &overflow);
    if (code == -1 && PyErr_Occurred()) py::raise();
    return overflow != 0 || code < 200 || code > 299;
}

// _content(response): the parsed body of an answer that failed in no way;
// an empty list for an answer of another content type or a failed status.
// Only a body that is a JSON list makes the answer accepted.
PyObject* Response_content(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* response = a[1];
    if (failed_status(response)) {
        log_filled(mod::LoggerWarning, "Projects Answer Refused - Status {}", py::getattr(response, CORE_ID("status")));
        return PyList_New(0);
    }
    Ref kind = py::call_method(response, CORE_ID("getheader"), CORE_ID("Content-type"), CORE_ID(""));
    Ref expected = py::check(PyObject_GetItem(py::getattr(self, CORE_ID("headers")), CORE_ID("Content-type")));
    if (!py::check(PyObject_RichCompareBool(to_str(kind), to_str(expected), Py_EQ))) return PyList_New(0);
    Ref body = py::call_method(response, CORE_ID("read"));
    Ref text = py::call_method(global(CORE_ID("codecs")), CORE_ID("decode"), body, global(CORE_ID("_ENCODING")));
    Ref value = py::call_method(global(CORE_ID("json")), CORE_ID("loads"), text);
    if (PyList_Check(value.get())) {
        py::setattr(self, CORE_ID("_accepted"), Py_True);
    } else {
        log_quietly(mod::LoggerWarning, CORE_ID("Projects Answer Refused - No List"));
    }
    return value.release();
}

// _decode(response): the content, or an empty dict after a logged failure.
PyObject* Response_decode(PyObject* const* a) {
    try {
        return call_own_method(a[0], CORE_ID("_content"), Response_content, a[1]).release();
    } catch (const py::Error&) {
        if (!log_caught_exception()) return nullptr;
    }
    return PyDict_New();
}

PyObject* Response_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_accepted"), Py_False);
    py::setattr(self, CORE_ID("_projects"), call_own_method(self, CORE_ID("_decode"), Response_decode, a[1]));
    Py_RETURN_NONE;
}

PyObject* Response_iter(PyObject* const* a) { return iterate_projects(a[0]); }

PyObject* Response_projects(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_projects")); }

PyObject* Response_accepted(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_accepted")); }

bool is_response(PyObject* value) {
    return py::check(PyObject_IsInstance(value, mod::ProjectCollectionHttpResponse.get())) != 0;
}

// Two answers are equal when their decoded projects are.
PyObject* Response_eq(PyObject* const* a) {
    if (!is_response(a[1])) Py_RETURN_FALSE;
    Ref theirs = py::getattr(a[1], CORE_ID("projects"));
    Ref mine = py::getattr(a[0], CORE_ID("projects"));
    return py::boolean(py::check(PyObject_RichCompareBool(theirs, mine, Py_EQ))).release();
}

PyObject* Response_ne(PyObject* const* a) {
    Ref equal = call_own_method(a[0], CORE_ID("__eq__"), Response_eq, a[1]);
    return py::boolean(!py::truthy(equal)).release();
}

// ---------------------------------------------------------------------------
// Merging an answer

// The listed projects of an answer, as a new tuple; null, after a warning,
// for an answer that must not be merged: one that was not accepted, or whose
// projects are no list.
Ref listed_projects(PyObject* projects) {
    Ref listed = Ref::borrow(projects);
    if (is_response(projects)) {
        if (!py::truthy(py::getattr(projects, CORE_ID("accepted")))) {
            log_quietly(mod::LoggerWarning, CORE_ID("Projects Answer Refused - Not Accepted"));
            return Ref();
        }
        listed = py::getattr(projects, CORE_ID("projects"));
    }
    if (!PyList_Check(listed.get()) && !PyTuple_Check(listed.get())) {
        log_quietly(mod::LoggerWarning, CORE_ID("Projects Answer Refused - No List"));
        return Ref();
    }
    return py::check(PySequence_Tuple(listed));
}

// True for an entry of an answer that a project can be read from: a JSON
// object, or a mapping a host hands over itself (whatever offers `get`).
bool is_project_entry(PyObject* element) {
    if (PyDict_Check(element)) return true;
    PyObject* get = nullptr;
    if (_PyObject_LookupAttr(element, CORE_ID("get"), &get) < 0) py::raise();
    Py_XDECREF(get);
    return get != nullptr;
}

// True when the answer lists an entry that no project can be read from.
bool lists_other_entries(PyObject* listed) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(listed); ++i)
        if (!is_project_entry(PyTuple_GET_ITEM(listed, i))) return true;
    return false;
}

// Such an entry names no file, so which local project it stood for cannot be
// told: every project of the table keeps its path, and the merge erases
// nothing.
void keep_every_local_project(PyObject* self, PyObject* kept) {
    log_quietly(mod::LoggerWarning, CORE_ID("Local Projects Kept - The Answer Lists Entries That Are No Projects"));
    holding_table(self, [&] {
        Ref keys = py::check(PySequence_Tuple(py::getattr(self, CORE_ID("_table"))));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys.get()); ++i)
            py::check(PySet_Add(kept, to_str(PyTuple_GET_ITEM(keys.get(), i))));
    });
}

// What tells whether two paths name one file: the path as the platform
// compares paths (os.path.normcase of os.path.normpath) and, while a file
// stands there, its device and index as os.stat gives them, the test of
// os.path.samefile. Either may be unknown.
struct FileIdentity {
    Ref text;
    Ref index;
};

// The identity of `path`; nothing is known of a path that is no text or
// that the platform cannot take (no file, no access, a NUL), nor of an
// index of 0, which some file systems give every file.
FileIdentity identity_of(PyObject* path) {
    FileIdentity file;
    if (!PyUnicode_Check(path)) return file;
    auto known = [](auto&& find) -> Ref {
        try {
            return find();
        } catch (const py::Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            PyErr_Clear();
            return Ref();
        }
    };
    Ref ospath = files::os_path();
    file.text = known([&] {
        return py::call_method(ospath, CORE_ID("normcase"), py::call_method(ospath, CORE_ID("normpath"), path));
    });
    file.index = known([&] {
        Ref stat = py::call_method(files::os_module(), CORE_ID("stat"), path);
        Ref index = py::getattr(stat, CORE_ID("st_ino"));
        if (!py::truthy(index)) return Ref();
        return py::tuple(py::getattr(stat, CORE_ID("st_dev")), index.get());
    });
    return file;
}

bool equal_known(const Ref& a, const Ref& b) {
    return a && b && py::check(PyObject_RichCompareBool(a, b, Py_EQ));
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return equal_known(a.text, b.text) || equal_known(a.index, b.index);
}

bool names_any(const FileIdentity& file, const std::vector<FileIdentity>& files) {
    for (const FileIdentity& other : files)
        if (same_file(file, other)) return true;
    return false;
}

// Takes the entry `key` out of the table and leaves its file, which a kept
// entry holds under another name. A failure is logged, as for an erase.
void drop_entry(PyObject* table, PyObject* key) {
    try {
        py::check(PyObject_DelItem(table, key));
        log_filled(mod::LoggerDebug, "Project Entry Dropped, Its File Kept Under A Listed Name - {}", key);
    } catch (const py::Error&) {
        if (!log_caught_exception()) throw;
    }
}

// The project made from the listed `element` of file name `filename`, or
// null, after a warning, when none can be made from it (its records, or
// another value a project reads, are not of their shape).
Ref listed_project(PyObject* self, PyObject* directory, PyObject* filename, PyObject* element) {
    try {
        return py::call(mod::ProjectSettings.get(), self, directory, filename, element);
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        warn_with_reason("Incompatible Project Skipped - {} ({})", filename, exception_text(take_exception()));
        return Ref();
    }
}

// The project that the table holds for the file at `path` under another name
// (another letter case where the platform ignores it, or a link), read again
// when its file has changed; null when there is none, or when `local`, the
// copy `get` found by file name, is held in the table itself.
Ref held_under_other_name(PyObject* self, PyObject* path, PyObject* local) {
    Ref found;
    holding_table(self, [&] {
        Ref items = snapshot(py::call_method(py::getattr(self, CORE_ID("_table")), CORE_ID("items")));
        std::vector<std::pair<Ref, Ref>> entries;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            Ref key, project;
            unpack_pair(PyTuple_GET_ITEM(items.get(), i), key, project);
            if (project.get() == local) return;
            entries.emplace_back(std::move(key), std::move(project));
        }
        FileIdentity file = identity_of(path);
        for (auto& [key, project] : entries) {
            if (!same_file(identity_of(key), file)) continue;
            read_again_when_outdated(project);
            found = std::move(project);
            return;
        }
    });
    return found;
}

// Takes out of the table every entry but `path` that names the file at
// `path`, which a listed project was just saved to: the table keeps one
// project per file.
void drop_other_names(PyObject* self, PyObject* path) {
    holding_table(self, [&] {
        Ref table = py::getattr(self, CORE_ID("_table"));
        Ref keys = py::check(PySequence_List(table));
        FileIdentity saved = identity_of(path);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            PyObject* key = PyList_GET_ITEM(keys.get(), i);
            if (!py::check(PyObject_RichCompareBool(to_str(key), path, Py_EQ)) && same_file(identity_of(key), saved))
                drop_entry(table, key);
        }
    });
}

// The path of the listed project `element` once merged, or null when the
// element is skipped: its file name is not a bare name of the projects
// folder (a missing or empty one is replaced by a new one), or the
// collection does not approve it. A listed project newer than
// its local copy is saved; the local copy is the project of its file name,
// else the one the table holds under another name of the same file. A listed
// project that cannot be read, or whose values cannot take part in the
// collection, saves nothing and keeps its path: the server's copy is
// damaged, and the local project of that file name stays.
Ref merge_element(PyObject* self, PyObject* directory, PyObject* element) {
    if (!is_project_entry(element)) {
        log_filled(mod::LoggerWarning, "Listed Project That Is No Object Skipped - {}", py::str(Py_TYPE(element)->tp_name));
        return Ref();
    }
    // A project listed without a file name gets a new one in the folder, as
    // a project without a file name does when it is first saved.
    Ref filename = get_key(element, CORE_ID("filename"), CORE_ID(""));
    const bool unnamed = filename.get() == Py_None || (is_text(filename) && !py::truthy(filename));
    if (unnamed) {
        filename = Ref::borrow(CORE_ID(""));
    } else if (!is_bare_file_name(directory, to_str(filename))) {
        log_filled(mod::LoggerWarning, "Project With An Unusable File Name Skipped - {}", filename);
        return Ref();
    }
    Ref settings = listed_project(self, directory, filename, element);
    if (!settings) {
        if (unnamed) return Ref();
        return py::call_method(files::os_path(), CORE_ID("join"), directory, filename.get());
    }
    if (unnamed) give_file_name(settings);
    if (malformation(settings)) {
        log_filled(mod::LoggerWarning, "Incompatible Project Skipped - {}", filename);
        return py::getattr(settings, CORE_ID("path"));
    }
    if (!py::truthy(call_own_method(self, CORE_ID("is_approved"), Collection_is_approved, settings)))
        return Ref();
    Ref path = py::getattr(settings, CORE_ID("path"));
    Ref local = call_own_method(self, CORE_ID("get"), Collection_get, py::getattr(settings, CORE_ID("filename")));
    Ref other = held_under_other_name(self, path, local);
    Ref newer = py::getattr(settings, CORE_ID("edit_timestamp"));
    Ref older = py::getattr(other ? other : local, CORE_ID("edit_timestamp"));
    if (py::check(PyObject_RichCompareBool(newer, older, Py_GT))) {
        call_own_method(self, CORE_ID("_save_project"), Collection_store_project, settings);
        if (other) drop_other_names(self, path);
    }
    return path;
}

// The erase pass, with the lock held: every project of the table whose path
// is not kept is erased, unless its file is one that a kept path names (the
// same file under another letter case, or another name linked to it). Such
// a file stays; its entry stays too, unless another entry of the table holds
// that file already, so the table keeps one project per file.
void erase_unlisted(PyObject* self, PyObject* kept) {
    Ref table = py::getattr(self, CORE_ID("_table"));
    Ref keys = py::check(PySequence_List(table));
    std::vector<FileIdentity> held;
    std::vector<Ref> others;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        if (py::check(PySet_Contains(kept, to_str(key)))) {
            held.push_back(identity_of(key));
        } else {
            others.push_back(Ref::borrow(key));
        }
    }
    if (others.empty()) return;
    std::vector<FileIdentity> kept_files;
    Ref paths = py::check(PySequence_Tuple(kept));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(paths.get()); ++i)
        kept_files.push_back(identity_of(PyTuple_GET_ITEM(paths.get(), i)));
    for (const Ref& key : others) {
        FileIdentity file = identity_of(key);
        if (names_any(file, held)) {
            drop_entry(table, key);
        } else if (names_any(file, kept_files)) {
            held.push_back(std::move(file));
        } else {
            call_own_method(self, CORE_ID("_erase_project"), Collection_erase_project, key.get());
        }
    }
}

}  // namespace

// create_http_request(): every project of the table, its stored form with
// "edit_timestamp" last, read under the lock.
PyObject* Collection_create_http_request(PyObject* const* a) {
    PyObject* self = a[0];
    Ref entries = py::check(PyList_New(0));
    holding_table(self, [&] {
        Ref table = py::getattr(self, CORE_ID("_table"));
        Ref projects = snapshot(py::call_method(table, CORE_ID("values")));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(projects.get()); ++i) {
            PyObject* project = PyTuple_GET_ITEM(projects.get(), i);
            Ref data = py::getattr(project, CORE_ID("data"));
            py::check(PyObject_SetItem(data, CORE_ID("edit_timestamp"), py::getattr(project, CORE_ID("edit_timestamp"))));
            py::check(PyList_Append(entries, data));
        }
    });
    Ref target = py::getattr(self, CORE_ID("target"));
    return py::call(mod::ProjectCollectionHttpRequest.get(), target, entries).release();
}

// accept_http_response(projects): the listed projects newer than their
// local copies are saved; every project of the table whose file no listed
// project keeps is erased, from the table and from the folder.
PyObject* Collection_accept_http_response(PyObject* const* a) {
    PyObject* self = a[0];
    Ref listed = listed_projects(a[1]);
    if (!listed) Py_RETURN_NONE;
    Ref directory = py::getattr(self, CORE_ID("directory"));
    Ref kept = py::check(PySet_New(nullptr));
    if (lists_other_entries(listed)) keep_every_local_project(self, kept);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(listed.get()); ++i) {
        Ref path = merge_element(self, directory, PyTuple_GET_ITEM(listed.get(), i));
        if (path) py::check(PySet_Add(kept, path));
    }
    holding_table(self, [&] { erase_unlisted(self, kept); });
    log_quietly(mod::LoggerDebug, CORE_ID("Projects Synchronized"));
    Py_RETURN_NONE;
}

// _erase_project(path): the project leaves the table and its file the
// folder, in the file's turn. A path that does not lie right inside the
// projects folder only leaves the table. Failures are logged.
PyObject* Collection_erase_project(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* path = a[1];
    try {
        py::check(PyObject_DelItem(py::getattr(self, CORE_ID("_table")), path));
        if (!lies_in_folder(py::getattr(self, CORE_ID("directory")), path)) {
            log_filled(mod::LoggerWarning, "Project File Outside The Projects Folder Kept - {}", path);
            Py_RETURN_NONE;
        }
        Ref queue = py::call(mod::FileJsonAccessQueue.get(), path);
        with_context(queue, [&](PyObject*) { py::call_method(files::os_module(), CORE_ID("remove"), path); });
    } catch (const py::Error&) {
        if (!log_caught_exception()) return nullptr;
    }
    Py_RETURN_NONE;
}

const ClassDecl kHttpRequest{"HttpRequest", nullptr, nullptr, {
    value("headers", "{_str(\"Content-type\"): _str(\"application/json\")}"),
    def("__init__", "target, projects", Request_init),
    def("__iter__", "", Request_iter),
    prop("target", Request_target),
    prop("projects", Request_projects),
    def("__str__", "", Request_str),
    def("__bytes__", "", Request_bytes),
}};

const ClassDecl kHttpResponse{"HttpResponse", nullptr, nullptr, {
    value("headers", "{_str(\"Content-type\"): _str(\"application/json\")}"),
    def("__init__", "response", Response_init),
    def("__iter__", "", Response_iter),
    def("__eq__", "other", Response_eq),
    def("__ne__", "other", Response_ne),
    prop("projects", Response_projects),
    prop("accepted", Response_accepted),
    def("_decode", "response", Response_decode),
    def("_content", "response", Response_content),
}};

}  // namespace core::project
