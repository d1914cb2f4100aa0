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
//
// An answer speaks for the projects that its request carried: the erase pass
// leaves every project that was made, saved or edited after the request was
// built, which the server cannot have known.
#include "core/base/context.hpp"
#include "core/base/files.hpp"
#include "core/base/support.hpp"
#include "core/base/text.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"
#include "core/project/project.hpp"

#include <algorithm>
#include <climits>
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
    Ref value = files::json_loaded(CORE_ID("loads"), text);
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

}  // namespace

Ref held_at(PyObject* table, PyObject* key) {
    if (PyDict_Check(table)) {
        PyObject* found = PyDict_GetItemWithError(table, key);
        if (!found && PyErr_Occurred()) py::raise();
        return found ? Ref::borrow(found) : Ref();
    }
    Ref found = Ref::steal(PyObject_GetItem(table, key));
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) py::raise();
        PyErr_Clear();
    }
    return found;
}

namespace {

// Appends `value` to the list under `key` of `lists` (a dict), made when
// missing; a key that is unknown (null) or cannot be hashed files nothing.
void file_under(PyObject* lists, const Ref& key, PyObject* value) {
    if (!key) return;
    PyObject* found = PyDict_GetItemWithError(lists, key);
    if (!found) {
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::raise();
            PyErr_Clear();
            return;
        }
        Ref list = py::check(PyList_New(0));
        py::check(PyDict_SetItem(lists, key, list));
        found = list.get();
    }
    py::check(PyList_Append(found, value));
}

// The list under `key` of `lists`, or null.
PyObject* filed_under(PyObject* lists, const Ref& key) {
    if (!key) return nullptr;
    PyObject* found = PyDict_GetItemWithError(lists, key);
    if (!found && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::raise();
        PyErr_Clear();
    }
    return found;
}

// Whether two identities are known to name one file.
bool same_file(const FileIdentity& one, const FileIdentity& other) {
    const auto equal = [](const Ref& a, const Ref& b) {
        return a && b && py::check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1;
    };
    return equal(one.text, other.text) || equal(one.index, other.index);
}

// Files known to be named: their path texts and their device and index
// pairs, each looked up by hash.
class FileSet {
public:
    FileSet() : texts_(py::check(PySet_New(nullptr))), indexes_(py::check(PySet_New(nullptr))) {}
    void add(const FileIdentity& file) {
        if (file.text) py::check(PySet_Add(texts_, file.text));
        if (file.index) py::check(PySet_Add(indexes_, file.index));
    }
    bool names(const FileIdentity& file) const {
        return (file.text && py::check(PySet_Contains(texts_, file.text))) ||
               (file.index && py::check(PySet_Contains(indexes_, file.index)));
    }

private:
    Ref texts_;
    Ref indexes_;
};

// The table as one merge looks projects up in it, so that each lookup costs
// the same however many projects the table holds: for each key its place in
// the table's order, the project held there and, read once per merge, the
// identity of its file; the keys by the file name of the project held there,
// by that project and by file identity. It is built when the merge starts.
// A change that the module makes to the table while the index knows it (a
// save taken into the table, by the merge or by the collection's own
// `_save_project` that a host's override calls) is followed as it is made.
// Any other change of the table (host code, a save on another thread), seen
// by the dict's version, and a project renamed by reading its file again
// have the index built anew at its next look; a table that is no dict is
// looked at anew at every look. Whatever it finds is checked against the
// table as it then stands, so a key that has left the table is passed over.
// Used with the collection's lock held.
class TableIndex {
public:
    TableIndex() { clear(); }

    // Brings the index up to the table as it stands.
    void update(PyObject* table) {
        if (current(table)) return;
        clear();
        // The table's keys and projects in its order, read without host
        // code where the table is a dict.
        Ref keys, projects;
        const uint64_t version = PyDict_Check(table) ? dict_version(table) : 0;
        const uint64_t renamed = project_names_changed();
        if (PyDict_Check(table)) {
            keys = py::check(PyDict_Keys(table));
            projects = py::check(PyDict_Values(table));
        } else {
            keys = py::check(PySequence_List(table));
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            PyObject* key = PyList_GET_ITEM(keys.get(), i);
            Ref project = projects ? Ref::borrow(PyList_GET_ITEM(projects.get(), i)) : held_at(table, key);
            if (project) take(key, project);
        }
        // Known only once every key is taken in, as the table stood when
        // the walk began: a change made meanwhile is seen at the next look.
        if (!projects) return;
        table_ = Ref::borrow(table);
        version_ = version;
        renamed_ = renamed;
    }

    // Whether the index holds the table as it stands: a walk that host code
    // changed the table during is not.
    bool up_to_date(PyObject* table) const { return current(table); }

    // table[key] = project, which the index follows while it knows the table.
    void put(PyObject* table, PyObject* key, PyObject* project) {
        const bool follow = follows(table, key);
        py::check(PyObject_SetItem(table, key, project));
        if (!follow) return;
        // Trusted again only once the change is taken in whole.
        const uint64_t version = dict_version(table);
        table_ = Ref();
        take(key, project);
        table_ = Ref::borrow(table);
        version_ = version;
    }

    // del table[key], which the index follows while it knows the table.
    void remove(PyObject* table, PyObject* key) {
        const bool follow = follows(table, key);
        py::check(PyObject_DelItem(table, key));
        if (!follow) return;
        const uint64_t version = dict_version(table);
        table_ = Ref();
        forget(key);
        table_ = Ref::borrow(table);
        version_ = version;
    }

    // The first project of the table, in its order, whose file name is
    // `filename`, with the key the table holds it under as `*key` when asked
    // for.
    Ref first_named(PyObject* table, PyObject* filename, Ref* key = nullptr) {
        return first_held(table, by_name_, Ref::borrow(filename), [&](PyObject* project) {
            return py::check(PyObject_RichCompareBool(py::getattr(project, CORE_ID("filename")), filename, Py_EQ)) != 0;
        }, key);
    }

    // The first key of the table, in its order, that holds `project`.
    Ref key_of(PyObject* table, PyObject* project) {
        Ref key;
        first_held(table, by_project_, identity_key(project), [&](PyObject* held) { return held == project; }, &key);
        return key;
    }

    // Every key of the table that holds `project`, in the table's order.
    std::vector<Ref> keys_of(PyObject* table, PyObject* project) {
        Placed found;
        if (PyObject* keys = filed_under(by_project_, identity_key(project))) {
            Ref candidates = py::check(PyList_GetSlice(keys, 0, PyList_GET_SIZE(keys)));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates.get()); ++i) {
                PyObject* key = PyList_GET_ITEM(candidates.get(), i);
                if (held_at(table, key).get() == project) place(found, key);
            }
        }
        return in_table_order(found);
    }

    // Whether every project the index took in has a file name of plain text.
    bool plain_names() const { return !odd_names_; }

    // Whether every key the index took in is a str: a lookup of such keys
    // by hash runs no host code, as a walk of the table runs none.
    bool plain_keys() const { return !odd_keys_; }

    // Whether `value` is plain text, a str or the module's own text type,
    // whose lookup by hash among plain texts finds what comparing it with
    // each of them finds.
    bool plain_text(PyObject* value) const {
        return PyUnicode_CheckExact(value) || (PyUnicode_Check(value) && text_.shared(value).get() == value);
    }

    // The keys of the table that name `file`, in the table's order.
    std::vector<Ref> keys_naming(PyObject* table, const FileIdentity& file) {
        know_identities();
        Placed found;
        for (PyObject* keys : {filed_under(by_text_, file.text), filed_under(by_index_, file.index)}) {
            if (!keys) continue;
            // A copy: looking a key up may run host code that clears the index.
            Ref listed = py::check(PyList_GetSlice(keys, 0, PyList_GET_SIZE(keys)));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
                PyObject* key = PyList_GET_ITEM(listed.get(), i);
                if (held_at(table, key)) place(found, key);
            }
        }
        return in_table_order(found);
    }

    // The identity of the file at `key`, read the first time it is asked for.
    FileIdentity identity(PyObject* key) {
        PyObject* known = PyDict_GetItemWithError(identities_, key);
        if (!known && PyErr_Occurred()) py::raise();
        if (known) return {unknown_as_null(PyTuple_GET_ITEM(known, 0)), unknown_as_null(PyTuple_GET_ITEM(known, 1))};
        FileIdentity file = identity_of(key);
        PyObject* text = file.text ? file.text.get() : Py_None;
        PyObject* index = file.index ? file.index.get() : Py_None;
        py::check(PyDict_SetItem(identities_, key, py::tuple(text, index)));
        return file;
    }

private:
    static uint64_t dict_version(PyObject* table) { return reinterpret_cast<PyDictObject*>(table)->ma_version_tag; }

    // Whether the index knows the table as it stands: the same dict, changed
    // since the index last looked only as the index followed, and no project
    // renamed since.
    bool current(PyObject* table) const {
        return table_.get() == table && dict_version(table) == version_ && renamed_ == project_names_changed();
    }

    // Whether the index follows a change of the table at `key`: it knows the
    // table, and the change runs no host code (a dict whose item assignment
    // is the dict's own, keys that are all str, whose comparisons are not
    // the host's; the project that leaves the table is one the index holds,
    // so it is not freed there).
    bool follows(PyObject* table, PyObject* key) const {
        const auto assign = Py_TYPE(table)->tp_as_mapping ? Py_TYPE(table)->tp_as_mapping->mp_ass_subscript : nullptr;
        return PyUnicode_CheckExact(key) && !odd_keys_ && current(table) &&
               assign == PyDict_Type.tp_as_mapping->mp_ass_subscript;
    }

    void clear() {
        table_ = Ref();
        places_ = py::check(PyDict_New());
        held_ = py::check(PyDict_New());
        by_name_ = py::check(PyDict_New());
        by_project_ = py::check(PyDict_New());
        by_text_ = py::check(PyDict_New());
        by_index_ = py::check(PyDict_New());
        next_place_ = 0;
        odd_names_ = false;
        odd_keys_ = false;
    }

    static Ref identity_key(PyObject* project) { return py::check(PyLong_FromVoidPtr(project)); }

    // Takes in `key`, where the table now holds `project`: a key new to the
    // index comes last in the table's order; a project new under a known key
    // is found by its file name too.
    void take(PyObject* key, PyObject* project) {
        PyObject* known = PyDict_GetItemWithError(held_, key);
        if (!known && PyErr_Occurred()) py::raise();
        if (known == project) return;
        const bool new_key = known == nullptr;
        // The project that leaves the index may be freed here: nothing of
        // the index is read after it.
        py::check(PyDict_SetItem(held_, key, project));
        if (new_key) {
            if (!PyUnicode_CheckExact(key)) odd_keys_ = true;
            py::check(PyDict_SetItem(places_, key, py::integer(next_place_++)));
            if (identities_known_) file_identity(key);
        }
        file_under(by_project_, identity_key(project), key);
        Ref filename = py::getattr(project, CORE_ID("filename"));
        if (!plain_text(filename)) odd_names_ = true;
        file_under(by_name_, filename, key);
    }

    void forget(PyObject* key) {
        // Held: the project that leaves may be freed here, and its clean-up
        // may run host code that clears the index.
        const Ref places = places_, held = held_;
        for (PyObject* map : {places.get(), held.get()}) {
            if (PyDict_DelItem(map, key) == 0) continue;
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) py::raise();
            PyErr_Clear();
        }
    }

    // Keys found, each with its place in the table's order.
    using Placed = std::vector<std::pair<long long, Ref>>;

    // Adds `key` to `found` unless a key of its place is there already.
    void place(Placed& found, PyObject* key) const {
        const long long place = place_of(key);
        for (const auto& [other, known] : found)
            if (other == place) return;
        found.emplace_back(place, Ref::borrow(key));
    }

    static std::vector<Ref> in_table_order(Placed& found) {
        std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<Ref> keys;
        for (auto& [place, key] : found) keys.push_back(std::move(key));
        return keys;
    }

    long long place_of(PyObject* key) const {
        PyObject* place = PyDict_GetItemWithError(places_, key);
        if (!place) {
            if (PyErr_Occurred()) py::raise();
            return LLONG_MAX;
        }
        return PyLong_AsLongLong(place);
    }

    // Of the keys filed in `lists` under `filed`, the first in the table's
    // order whose project `fits`; that project, with its key as `*key`.
    template <class Fits>
    Ref first_held(PyObject* table, PyObject* lists, const Ref& filed, Fits&& fits, Ref* key) {
        PyObject* keys = filed_under(lists, filed);
        if (!keys) return Ref();
        Ref candidates = py::check(PyList_GetSlice(keys, 0, PyList_GET_SIZE(keys)));
        Ref found;
        long long first = LLONG_MAX;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates.get()); ++i) {
            PyObject* candidate = PyList_GET_ITEM(candidates.get(), i);
            const long long place = place_of(candidate);
            if (found && place >= first) continue;
            Ref project = held_at(table, candidate);
            if (!project || !fits(project.get())) continue;
            found = project;
            first = place;
            if (key) *key = Ref::borrow(candidate);
        }
        return found;
    }

    static Ref unknown_as_null(PyObject* value) { return value == Py_None ? Ref() : Ref::borrow(value); }

    void file_identity(PyObject* key) {
        FileIdentity file = identity(key);
        file_under(by_text_, file.text, key);
        file_under(by_index_, file.index, key);
    }

    // Identities are read only once a lookup needs them, for every key.
    void know_identities() {
        if (identities_known_) return;
        identities_known_ = true;
        Ref keys = py::check(PySequence_List(places_));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) file_identity(PyList_GET_ITEM(keys.get(), i));
    }

    Ref table_;       // the dict the index knows, null when it knows none
    Ref places_;      // key -> place in the table's order
    Ref held_;        // key -> the project held there
    Ref by_name_;     // file name -> keys
    Ref by_project_;  // the project's address -> keys
    Ref by_text_;     // normalised path -> keys
    Ref by_index_;    // (device, index) -> keys
    Ref identities_ = py::check(PyDict_New());  // key or path -> (text, index), None where unknown; kept for the merge
    const StrMaker text_;
    long long next_place_ = 0;
    uint64_t version_ = 0;
    uint64_t renamed_ = 0;
    bool odd_names_ = false;
    bool odd_keys_ = false;
    bool identities_known_ = false;
};

// The merges under way on this thread, innermost first: the collection each
// merges into and its index of that collection's table, which the
// collection's own methods that a host's override calls during the merge
// look projects up in, in place of a walk of the table.
class IndexInUse {
public:
    IndexInUse(PyObject* collection, TableIndex& index) : collection_(collection), index_(index), outer_(innermost_) {
        innermost_ = this;
    }
    ~IndexInUse() { innermost_ = outer_; }
    IndexInUse(const IndexInUse&) = delete;
    IndexInUse& operator=(const IndexInUse&) = delete;

    // The index of the innermost merge into `collection` on this thread, or
    // null.
    static TableIndex* of(PyObject* collection) {
        for (const IndexInUse* merge = innermost_; merge; merge = merge->outer_)
            if (merge->collection_ == collection) return &merge->index_;
        return nullptr;
    }

private:
    PyObject* collection_;
    TableIndex& index_;
    IndexInUse* outer_;
    static inline thread_local IndexInUse* innermost_ = nullptr;
};

}  // namespace

bool first_named_in_merge(PyObject* collection, PyObject* filename, Ref& found) {
    TableIndex* index = IndexInUse::of(collection);
    if (!index || !index->plain_text(filename)) return false;
    Ref table = py::getattr(collection, CORE_ID("_table"));
    if (!PyDict_Check(table.get())) return false;
    index->update(table);
    if (!index->up_to_date(table) || !index->plain_names() || !index->plain_keys()) return false;
    found = index->first_named(table, filename);
    return true;
}

bool kept_in_merge(PyObject* collection, PyObject* table, PyObject* settings, PyObject* path) {
    TableIndex* index = IndexInUse::of(collection);
    if (!index || !PyDict_Check(table)) return false;
    index->update(table);
    if (!index->up_to_date(table) || !index->plain_keys()) return false;
    for (const Ref& key : index->keys_of(table, settings))
        if (!py::check(PyObject_RichCompareBool(key, path, Py_EQ))) index->remove(table, key);
    index->put(table, path, settings);
    return true;
}

namespace {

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

// Whether `carried`, what a request remembered of a project, names `project`
// with the edit time it has now.
bool carries_unchanged(PyObject* carried, PyObject* project) {
    if (!PyTuple_Check(carried) || PyTuple_GET_SIZE(carried) != 3) return false;
    if (PyTuple_GET_ITEM(carried, 0) != project) return false;
    Ref edited = py::getattr(project, CORE_ID("edit_timestamp"));
    const int same = PyObject_RichCompareBool(edited, PyTuple_GET_ITEM(carried, 1), Py_EQ);
    if (same < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) py::raise();
        PyErr_Clear();
        return false;
    }
    return same == 1;
}

// The number of the first request that carried a project unchanged, as
// `carried` remembers it; 0 when it remembers none.
long long first_carried_by(PyObject* carried) {
    PyObject* first = PyTuple_GET_ITEM(carried, 2);
    if (!PyLong_CheckExact(first)) return 0;
    const long long number = PyLong_AsLongLong(first);
    if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return number;
}

// Whether the answer to the request numbered `answered` may erase
// `project`, held in the table under `key`: every request from that one to
// the last carried it under that key, and it was neither saved nor edited
// since (the table holds the same object, with the same edit time). An
// answer does not tell which request it answers, and the requests are
// answered oldest first, so the answer is taken for the oldest request that
// waited for it. Before any request every project counts as carried.
bool unchanged_since_sent(PyObject* sent, PyObject* key, PyObject* project, long long answered) {
    if (!PyDict_Check(sent)) return true;
    PyObject* found = PyDict_GetItemWithError(sent, key);
    if (!found) {
        if (PyErr_Occurred()) py::raise();
        return false;
    }
    Ref carried = Ref::borrow(found);
    if (!carries_unchanged(carried, project)) return false;
    const long long first = first_carried_by(carried);
    return first > 0 && first <= answered;
}

// A count of the collection's requests or answers; 0 when the collection
// keeps none of its own.
long long request_count(PyObject* self, PyObject* name) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(self, name, &found) < 0) py::raise();
    Ref count = Ref::steal(found);
    if (!count || !PyLong_CheckExact(count.get())) return 0;
    const long long value = PyLong_AsLongLong(count);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return std::max(value, 0LL);
}

// The project at `path` leaves the table; true when its file is then to be
// deleted, false for a path outside the projects folder, whose file stays.
bool leave_table(PyObject* self, PyObject* path) {
    py::check(PyObject_DelItem(py::getattr(self, CORE_ID("_table")), path));
    if (lies_in_folder(py::getattr(self, CORE_ID("directory")), path)) return true;
    log_filled(mod::LoggerWarning, "Project File Outside The Projects Folder Kept - {}", path);
    return false;
}

// How the erase of a project's file ended.
enum Erased : char {
    kUntouched = 0,  // not tried, or broken off before the file went
    kDeleted,
    kNotDeleted,     // the deletion failed
    kRewritten,      // rewritten since it was read, and kept
    kUnreplaced,     // a renamed file whose listed copy is not at its path, kept
};

// The file at `path`, which the table holds `project` for, deleted in its
// turn, unless it was rewritten since the project last read or wrote it (a
// save of another process that neither this one nor the server received):
// the file then stays. The test within the turn is the module's own, which
// runs no host code, so it may run on a worker thread and never waits for
// the turn it is in. `erased` says how it went as soon as that is known, so
// an interruption afterwards leaves it right: a deletion broken off once the
// file is gone counts as done. With a `replacement`, the path a renamed
// file's listed project was saved to, the file is deleted only while a file
// stands there.
void delete_unless_rewritten(PyObject* path, PyObject* project, char& erased, PyObject* replacement = nullptr) {
    Ref queue = py::call(mod::FileJsonAccessQueue.get(), path);
    with_context(queue, [&](PyObject*) {
        if (project && rewritten_since_noted(project, path)) {
            erased = kRewritten;
            return;
        }
        if (replacement && !files::path_exists(replacement)) {
            erased = kUnreplaced;
            return;
        }
        try {
            py::call_method(files::os_module(), CORE_ID("remove"), path);
        } catch (const py::Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception))
                while_failing([&] {
                    if (!files::path_exists(path)) erased = kDeleted;
                });
            throw;
        }
        erased = kDeleted;
    });
}

// The renamed files' keys of the merge whose erase pass hands its erases to
// a host's `_erase_project` on this thread, each with the path its listed
// project was saved to (a dict), so that the module's own erase, when the
// host's calls it, looks at that path within the file's turn; and where that
// erase notes a deletion that failed because the folder did not answer.
thread_local PyObject* t_replaced = nullptr;
thread_local bool* t_erase_away = nullptr;

class ErasingFor {
public:
    ErasingFor(PyObject* replaced, bool& away) : outer_(t_replaced), outer_away_(t_erase_away) {
        t_replaced = replaced;
        t_erase_away = &away;
    }
    ~ErasingFor() {
        t_replaced = outer_;
        t_erase_away = outer_away_;
    }
    ErasingFor(const ErasingFor&) = delete;
    ErasingFor& operator=(const ErasingFor&) = delete;

private:
    PyObject* outer_;
    bool* outer_away_;
};

// Runs `step` and logs what it raises of the `Exception` family, as an erase
// logs its failures.
template <class Step>
void logging_failure(Step&& step) {
    try {
        step();
    } catch (const py::Error&) {
        if (!log_caught_exception()) throw;
    }
}

// Raises the first error of `errors`, if any.
void raise_first(const std::vector<Ref>& errors) {
    for (const Ref& error : errors)
        if (error) py::raise_instance(error);
}

// Runs `settle` and then raises `error` when there is one, `settle`'s own
// error going on in its place as a clean-up's does.
template <class Settle>
void settle_then_raise(const Ref& error, Settle&& settle) {
    if (!error) return settle();
    restore_exception(error);
    while_failing(settle);
    py::raise();
}

// One merge of an answer into the collection. The listed projects are taken
// in the order of the answer, each decided on against the table as the
// earlier ones left it. While saving is the collection's own `_save_project`,
// the saves are gathered and their files written side by side, each in its
// own turn of its queue (a listed project whose file, or file name, a
// gathered save concerns first has the gathered saves done); the table then
// takes them in the order of the answer, `projects_saved` firing after each
// as a save one after another fires it. While erasing is the collection's
// own `_erase_project`, the files of the erased projects are deleted side by
// side in the same way, after each project has left the table in order.
class Merge {
public:
    Merge(PyObject* self, PyObject* kept, long long answered)
        : self_(self),
          kept_(kept),
          answered_(answered),
          directory_(py::getattr(self, CORE_ID("directory"))),
          own_get_(is_own_method(py::getattr(self, CORE_ID("get")), self, Collection_get)),
          own_save_(is_own_method(py::getattr(self, CORE_ID("_save_project")), self, Collection_store_project)),
          own_erase_(is_own_method(py::getattr(self, CORE_ID("_erase_project")), self, Collection_erase_project)),
          pending_names_(py::check(PySet_New(nullptr))),
          replaced_(py::check(PyDict_New())),
          listed_names_(py::check(PySet_New(nullptr))) {
        holding_table(self_, [&] { index_.update(table()); });
    }

    // Merges every listed project, then erases what the answer left out.
    void run(PyObject* listed) {
        note_listed_names(listed);
        try {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(listed); ++i) {
                Ref path = element(PyTuple_GET_ITEM(listed, i));
                if (path) py::check(PySet_Add(kept_, path));
            }
        } catch (const py::Error&) {
            while_failing([&] { save_gathered(); });
            throw;
        }
        save_gathered();
        holding_table(self_, [&] { erase_unlisted(); });
    }

    // Whether a write or a deletion of the merge failed because the projects
    // folder did not answer: what it could not do is left for the answer's
    // next merge.
    bool folder_did_not_answer() const { return away_; }

private:
    Ref table() const { return py::getattr(self_, CORE_ID("_table")); }

    // The file names the answer lists, as far as its objects tell without
    // host code.
    void note_listed_names(PyObject* listed) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(listed); ++i) {
            PyObject* element = PyTuple_GET_ITEM(listed, i);
            if (!PyDict_Check(element)) continue;
            PyObject* filename = PyDict_GetItemWithError(element, CORE_ID("filename"));
            if (!filename && PyErr_Occurred()) py::raise();
            if (filename && PyUnicode_Check(filename)) py::check(PySet_Add(listed_names_, filename));
        }
    }

    // The path of the listed project `element` once merged, or null when the
    // element is skipped: its file name is not a bare name of the projects
    // folder (a missing or empty one is replaced by a new one), or the
    // collection does not approve it. A listed project newer than its local
    // copy is saved; the local copy is the project of its
    // file name, else the one the table holds under another name of the same
    // file. A listed project that cannot be read, or whose values cannot take
    // part in the collection, saves nothing and keeps its path: the server's
    // copy is damaged, and the local project of that file name stays.
    //
    // The local copy of a file name may be held under another file, one
    // renamed by hand whose stored name still is the old one. That file holds
    // the listed project: when nothing newer is written for it, it is kept
    // under its own name; when the listed copy is saved, it goes only once
    // that copy stands at its path (see `erase_unlisted`).
    Ref element(PyObject* element) {
        if (!is_project_entry(element)) {
            log_filled(mod::LoggerWarning, "Listed Project That Is No Object Skipped - {}",
                       py::str(Py_TYPE(element)->tp_name));
            return Ref();
        }
        // A project listed without a file name gets one in the folder, in
        // the form a first save gives, the same at every sync.
        Ref filename = get_key(element, CORE_ID("filename"), CORE_ID(""));
        const bool unnamed = filename.get() == Py_None || (is_text(filename) && !py::truthy(filename));
        if (unnamed) {
            filename = Ref::borrow(CORE_ID(""));
        } else if (!is_bare_file_name(directory_, to_str(filename))) {
            log_filled(mod::LoggerWarning, "Project With An Unusable File Name Skipped - {}", filename);
            return Ref();
        }
        Ref settings = listed_project(self_, directory_, filename, element);
        if (!settings) {
            if (unnamed) return Ref();
            return py::call_method(files::os_path(), CORE_ID("join"), directory_, filename.get());
        }
        if (unnamed) unnamed_.give(settings, directory_, [&](PyObject* name) { return held_named(name); });
        if (malformation(settings)) {
            log_filled(mod::LoggerWarning, "Incompatible Project Skipped - {}", filename);
            return py::getattr(settings, CORE_ID("path"));
        }
        if (!py::truthy(call_own_method(self_, CORE_ID("is_approved"), Collection_is_approved, settings)))
            return Ref();
        Ref path = py::getattr(settings, CORE_ID("path"));
        Ref name = py::getattr(settings, CORE_ID("filename"));
        FileIdentity file = index_.identity(path);
        if (gathered_concern(name, file)) save_gathered();
        bool held = false;
        // The file the comparison sees; none when the table holds no
        // project for it.
        Ref seen = Ref::borrow(Py_None);
        Ref held_as;  // the key the table holds the local copy under
        Ref local = local_copy(name, held, seen, held_as);
        Ref other;
        if (!held) other = held_under_other_name(file, seen);
        const bool renamed = held_as && !same_file(index_.identity(held_as), file);
        // A project that the answer lists under another name, moved by hand
        // onto this one's file, is no local copy of this one.
        const bool moved_onto = other && listed_elsewhere(other, name, file);
        Ref newer = py::getattr(settings, CORE_ID("edit_timestamp"));
        Ref older = py::getattr(other && !moved_onto ? other : local, CORE_ID("edit_timestamp"));
        if (py::check(PyObject_RichCompareBool(newer, older, Py_GT))) {
            if (moved_onto && !moved_out(other)) return path;
            save(settings, name, file, other, seen, renamed ? held_as : Ref());
        } else if (renamed) {
            py::check(PySet_Add(kept_, to_str(held_as)));
        }
        return path;
    }

    // `get(filename)`: the project of that file name, read again when its
    // file has changed, else a new empty project; `held` tells whether the
    // table holds what is returned, and `seen` is then the stamp of the file
    // it was read from or written to, taken with the lock held, and `key`
    // the key it is held under.
    Ref local_copy(PyObject* filename, bool& held, Ref& seen, Ref& key) {
        if (!own_get_) {
            Ref local = py::call_method(self_, CORE_ID("get"), filename);
            holding_table(self_, [&] {
                key = key_holding(local);
                held = key.get() != nullptr;
                if (held) seen = noted_file_stamp(local);
            });
            return local;
        }
        Ref found = held_named(filename, &seen, &key);
        held = found.get() != nullptr;
        if (found) return found;
        return py::call_method(self_, CORE_ID("get_empty"));
    }

    // The project the table holds under the file name `filename`, read
    // again when its file has changed, with the stamp of that file as
    // `*seen` and its key as `*key` when asked for; null when there is none.
    Ref held_named(PyObject* filename, Ref* seen = nullptr, Ref* key = nullptr) {
        Ref found;
        holding_table(self_, [&] {
            Ref projects = table();
            index_.update(projects);
            found = index_.first_named(projects, filename, key);
            if (!found) return;
            read_again_when_outdated(found);
            if (seen) *seen = noted_file_stamp(found);
        });
        return found;
    }

    // The first key under which the table holds `project` (a project a
    // host's `get` gave), or null when it holds it nowhere.
    Ref key_holding(PyObject* project) {
        Ref projects = table();
        index_.update(projects);
        return index_.key_of(projects, project);
    }

    // The project that the table holds for `file` under another name
    // (another letter case where the platform ignores it, or a link), read
    // again when its file has changed, with the stamp of that file as `seen`;
    // null when there is none.
    Ref held_under_other_name(const FileIdentity& file, Ref& seen) {
        Ref found;
        holding_table(self_, [&] {
            Ref projects = table();
            index_.update(projects);
            std::vector<Ref> keys = index_.keys_naming(projects, file);
            if (keys.empty()) return;
            found = held_at(projects, keys.front());
            read_again_when_outdated(found);
            seen = noted_file_stamp(found);
        });
        return found;
    }

    // Whether a gathered save concerns the file name `name` or the file.
    bool gathered_concern(PyObject* name, const FileIdentity& file) {
        if (gathered_.empty()) return false;
        int named = PySet_Contains(pending_names_, name);
        if (named < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::raise();
            PyErr_Clear();
            named = 1;
        }
        return named || pending_files_.names(file);
    }

    // Whether `other`, held for `file`, the file of the listed name `name`,
    // is a project that the answer lists under another name of the folder,
    // one that names another file (not a second name of this one).
    bool listed_elsewhere(PyObject* other, PyObject* name, const FileIdentity& file) {
        Ref other_name = py::getattr(other, CORE_ID("filename"));
        return PyUnicode_Check(other_name.get()) && !py::check(PyObject_RichCompareBool(other_name, name, Py_EQ)) &&
               py::check(PySet_Contains(listed_names_, other_name)) && is_bare_file_name(directory_, other_name) &&
               !same_file(index_.identity(py::getattr(other, CORE_ID("path"))), file);
    }

    // Whether a listed project's file that holds `other`, a project listed
    // under another name (its file was moved by hand onto this name), may be
    // written over: only once `other` stands at its own name, where it is
    // written first when no file stands there.
    bool moved_out(PyObject* other) {
        Ref other_name = py::getattr(other, CORE_ID("filename"));
        Ref other_path = py::getattr(other, CORE_ID("path"));
        FileIdentity other_file = index_.identity(other_path);
        if (gathered_concern(other_name, other_file)) save_gathered();
        if (!files::path_exists(other_path)) {
            save(other, other_name, other_file, Ref(), Ref::borrow(Py_None), Ref());
            save_gathered();
        }
        return files::path_exists(other_path);
    }

    struct Save {
        Ref settings;
        Ref other;    // the project the table held for the file under another name
        Ref seen;     // the stamp of the file the comparison saw, None for none
        Ref renamed;  // the key of the renamed file that held the local copy
    };

    void save(PyObject* settings, PyObject* name, const FileIdentity& file, const Ref& other, const Ref& seen,
              const Ref& renamed) {
        if (!own_save_) {
            char written = kWrote;
            {
                const WriteWatch watch(settings);
                const WriteGuard guard(settings, seen);
                py::call_method(self_, CORE_ID("_save_project"), settings);
                if (watch.last_failed()) written = watch.failed_away() ? kAway : kFailed;
            }
            if (written == kAway)
                away_ = true;
            else if (other)
                drop_other_names(py::getattr(settings, CORE_ID("path")));
            settle_renamed({Ref::borrow(settings), other, seen, renamed}, written);
            return;
        }
        gathered_.push_back({Ref::borrow(settings), other, seen, renamed});
        if (PySet_Add(pending_names_, name) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::raise();
            PyErr_Clear();
        }
        pending_files_.add(file);
    }

    // How the write of a save ended.
    enum Written : char {
        kNotWritten = 0,  // not made, or broken off before the file was replaced
        kWrote,           // the file was replaced
        kFailed,          // the write failed, and said so
        kLeftNewer,       // the file was as new or newer, and stays
        kAway,            // the write failed while the projects folder did not answer
    };

    // The gathered saves: every file written side by side, with the lock
    // held as a save holds it; then, in order, the table takes each written
    // project and, once the lock is given back, `projects_saved` fires for
    // it, so that each callback sees the table as a save one after another
    // leaves it. Each write replaces its file only while the listed copy is
    // newer than what the file holds within the write's turn; a file left so
    // has its project taken into the table instead, unannounced. A write that
    // raised (an interruption) stops the writes; every project whose file was
    // written is still kept and announced, and then the error goes on. A
    // project whose file was written is kept in the table whatever failed
    // before it, a callback included, so the table holds what the folder
    // holds. Where a project's `write` is not the module's own, the host's
    // code runs on the calling thread: the saves are then made one after
    // another.
    void save_gathered() {
        if (gathered_.empty()) return;
        std::vector<Save> saves = std::move(gathered_);
        gathered_.clear();
        pending_names_ = py::check(PySet_New(nullptr));
        pending_files_ = FileSet();
        for (const Save& save : saves) {
            if (!writes_own_way(save.settings)) return save_one_by_one(saves);
        }
        std::vector<Ref> errors;
        std::vector<char> written(saves.size(), kNotWritten);
        Ref broken;  // what stopped the side-by-side writes themselves
        try {
            holding_table(self_, [&] {
                errors = side_by_side(saves.size(), [&](size_t i) { write(saves[i], written[i]); });
            });
        } catch (const py::Error&) {
            broken = take_exception();
        }
        size_t i = 0;
        try {
            for (; i < saves.size(); ++i) {
                if (written[i] == kNotWritten) continue;
                Ref path;
                holding_table(self_, [&] { path = keep(saves[i], written[i]); });
                settle_renamed(saves[i], written[i]);
                announce(saves[i], path, written[i] == kWrote);
            }
        } catch (const py::Error&) {
            while_failing([&] {
                for (size_t j = i + 1; j < saves.size(); ++j) {
                    if (written[j] != kNotWritten) holding_table(self_, [&] { keep(saves[j], written[j]); });
                }
            });
            throw;
        }
        if (broken) py::raise_instance(broken);
        raise_first(errors);
    }

    // The saves made one after another, each as `_save_project` makes it.
    void save_one_by_one(const std::vector<Save>& saves) {
        for (const Save& save : saves) {
            Ref path;
            char written = kNotWritten;
            holding_table(self_, [&] {
                try {
                    write(save, written);
                } catch (const py::Error&) {
                    if (written != kNotWritten) while_failing([&] { keep(save, written); });
                    throw;
                }
                path = keep(save, written);
            });
            settle_renamed(save, written);
            announce(save, path, written == kWrote);
        }
    }

    // `settings.write()`, guarded by the file the comparison saw; how it
    // ended goes to `written`, also when it raises (a write is watched on
    // the thread that makes it).
    static void write(const Save& save, char& written) {
        const WriteWatch watch(save.settings);
        const WriteGuard guard(save.settings, save.seen);
        try {
            py::call_method(save.settings, CORE_ID("write"));
        } catch (const py::Error&) {
            if (watch.outcome() == WriteWatch::kWritten) written = kWrote;
            throw;
        }
        switch (watch.outcome()) {
            case WriteWatch::kFailed: written = watch.failed_away() ? kAway : kFailed; break;
            case WriteWatch::kLeft: written = kLeftNewer; break;
            default: written = kWrote; break;
        }
    }

    // The written project taken into the table, with the lock held; its
    // path, or null when it has none in the folder. For a file that was left
    // as new or newer, the table takes the project on disk instead. A copy
    // that could not be written because the folder did not answer is not on
    // disk: the table keeps what it held, so that the answer, merged again
    // once the folder answers, still finds the copy newer and writes it.
    Ref keep(const Save& save, char written) {
        if (written == kAway) {
            away_ = true;
            return Ref();
        }
        Ref projects = table();
        index_.update(projects);
        if (written == kLeftNewer) {
            if (save.other)
                read_again_when_outdated(save.other);
            else
                take_from_file(self_, py::getattr(save.settings, CORE_ID("path")));
            return Ref();
        }
        return keep_written(self_, save.settings);
    }

    // A save whose local copy a renamed file held decides that file's fate:
    // a failed write keeps it under its own name; otherwise the erase pass
    // may delete it once the listed copy (or a newer one) stands at the
    // save's path.
    void settle_renamed(const Save& save, char written) {
        if (!save.renamed) return;
        if (written == kFailed || written == kAway) {
            py::check(PySet_Add(kept_, to_str(save.renamed)));
        } else {
            py::check(PyDict_SetItem(replaced_, save.renamed, py::getattr(save.settings, CORE_ID("path"))));
        }
    }

    // What follows a kept save, the lock given back: `projects_saved` when
    // the write succeeded, and the other names of its file dropped.
    void announce(const Save& save, PyObject* path, bool written) {
        if (written) tell_saved(self_);
        if (path && save.other) drop_other_names(path);
    }

    // Takes out of the table every entry but `path` that names the file at
    // `path`, which a listed project was just saved to: the table keeps one
    // project per file.
    void drop_other_names(PyObject* path) {
        holding_table(self_, [&] {
            Ref projects = table();
            index_.update(projects);
            for (const Ref& key : index_.keys_naming(projects, index_.identity(path)))
                if (!py::check(PyObject_RichCompareBool(to_str(key), path, Py_EQ))) drop_entry(projects, key);
        });
    }

    // The erase pass, with the lock held: every project of the table that
    // the answered request and every later one carried, unchanged since, and
    // whose path is not kept is erased; a project made, saved or edited after
    // the answered request was built stays, as the answer cannot have known
    // it, and so does one whose file was rewritten since it was read. Of the
    // others, every one is erased unless its file is one that a kept path
    // names (the same file under another letter case, or another name linked
    // to it). Such a file stays; its entry stays too, unless another entry of
    // the table holds that file already, so the table keeps one project per
    // file. A renamed file whose listed project was saved under its path is
    // deleted only while a file stands at that path, as looked at in the
    // deletion's turn: otherwise (the write failed) it stays with its entry.
    void erase_unlisted() {
        Ref projects = table();
        Ref keys = py::check(PySequence_List(projects));
        Ref sent = sent_by_last_request(self_);
        std::vector<Ref> others;
        FileSet held;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            PyObject* key = PyList_GET_ITEM(keys.get(), i);
            if (py::check(PySet_Contains(kept_, to_str(key)))) {
                held.add(index_.identity(key));
            } else if (unchanged_since_sent(sent, key, py::check(PyObject_GetItem(projects, key)), answered_)) {
                others.push_back(Ref::borrow(key));
            }
        }
        if (others.empty()) return;
        FileSet kept_files;
        Ref paths = py::check(PySequence_Tuple(kept_));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(paths.get()); ++i)
            kept_files.add(index_.identity(PyTuple_GET_ITEM(paths.get(), i)));
        std::vector<Ref> doomed;
        std::vector<Ref> replacements;
        for (const Ref& key : others) {
            FileIdentity file = index_.identity(key);
            Ref replacement = held_at(replaced_, key);
            if (held.names(file)) {
                drop_entry(projects, key);
            } else if (kept_files.names(file)) {
                held.add(file);
            } else if (!own_erase_) {
                if (!replacement || files::path_exists(replacement)) {
                    const ErasingFor erasing(replaced_, away_);
                    py::call_method(self_, CORE_ID("_erase_project"), key.get());
                }
            } else if (lies_in_folder(directory_, key)) {
                doomed.push_back(key);
                replacements.push_back(replacement);
            } else {
                logging_failure([&] { leave_table(self_, key); });
            }
        }
        erase_files(projects, doomed, replacements);
    }

    // The files of the table's entries `doomed` deleted, each in its turn,
    // side by side. Then, in the order of the table, as when they go one
    // after another: an entry whose file was deleted leaves the table, and so
    // does one whose deletion failed, its failure logged, unless it failed
    // because the folder did not answer: that file is still there as far as
    // anyone can tell, and its entry stays for the answer's next merge; a
    // project whose file was rewritten since it was read is read again and
    // stays, as one saved here since the request does, and a renamed file
    // whose listed copy did not reach `replacements[i]` stays as it is.
    // Whatever broke the deletions off (an interruption) goes on after that:
    // the entries whose files were not tried stay, so the table still holds
    // what the folder holds.
    void erase_files(PyObject* projects, const std::vector<Ref>& doomed, const std::vector<Ref>& replacements) {
        if (doomed.empty()) return;
        std::vector<Ref> held(doomed.size());
        for (size_t i = 0; i < doomed.size(); ++i) held[i] = held_at(projects, doomed[i]);
        std::vector<char> erased(doomed.size(), kUntouched);
        std::vector<char> away(doomed.size(), false);
        std::vector<Ref> failures(doomed.size());
        const auto erase = [&](size_t i) {
            try {
                delete_unless_rewritten(doomed[i], held[i], erased[i], replacements[i].get());
            } catch (const py::Error&) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
                const bool os_error = PyErr_ExceptionMatches(PyExc_OSError);
                failures[i] = take_exception();
                if (erased[i] == kUntouched) {
                    // Asked first: an interrupt while the folder is looked at
                    // leaves the erase untouched, its entry kept.
                    const bool gone_away = os_error && folder_away(directory_);
                    erased[i] = kNotDeleted;
                    away[i] = gone_away;
                }
            }
        };
        std::vector<Ref> errors;
        Ref broken;
        try {
            errors = side_by_side(doomed.size(), erase);
        } catch (const py::Error&) {
            broken = take_exception();
        }
        settle_then_raise(broken, [&] {
            for (size_t i = 0; i < doomed.size(); ++i) {
                if (away[i])
                    away_ = true;
                else if (erased[i] == kDeleted || erased[i] == kNotDeleted)
                    logging_failure([&] { py::check(PyObject_DelItem(projects, doomed[i])); });
                if (failures[i]) {
                    logging_failure([&] {
                        restore_exception(failures[i]);
                        py::raise();
                    });
                }
                if (erased[i] == kRewritten) logging_failure([&] { read_again_when_outdated(held[i]); });
            }
        });
        raise_first(errors);
    }

    PyObject* self_;
    PyObject* kept_;
    const long long answered_;  // the request the answer is taken for
    Ref directory_;
    const bool own_get_;
    const bool own_save_;
    const bool own_erase_;
    TableIndex index_;
    const IndexInUse index_in_use_{self_, index_};
    std::vector<Save> gathered_;
    Ref pending_names_;
    FileSet pending_files_;
    UnnamedListed unnamed_;
    // The keys of renamed files whose listed project was saved under its
    // path: each key -> that path.
    Ref replaced_;
    Ref listed_names_;  // the file names the answer lists
    bool away_ = false;  // a write or deletion met a folder that did not answer
};

}  // namespace

// create_http_request(): every project of the table, its stored form with
// "edit_timestamp" last, read under the lock. The collection remembers what
// the request carried (`_sent`: each path with its project, its edit time,
// and the first of the requests built since that carried it unchanged) for
// the erase pass of the answer. A folder that could not be read (an offline
// share) is read again first; while it still cannot be, the request carries
// nothing, which the table cannot speak for.
PyObject* Collection_create_http_request(PyObject* const* a) {
    PyObject* self = a[0];
    const bool folder_read = read_folder_when_unread(self);
    Ref entries = py::check(PyList_New(0));
    Ref sent = py::check(PyDict_New());
    holding_table(self, [&] {
        const long long number = request_count(self, CORE_ID("_requests_built")) + 1;
        Ref earlier = sent_by_last_request(self);
        Ref table = py::getattr(self, CORE_ID("_table"));
        Ref items = folder_read ? snapshot(py::call_method(table, CORE_ID("items"))) : py::check(PyTuple_New(0));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            Ref key, project;
            unpack_pair(PyTuple_GET_ITEM(items.get(), i), key, project);
            Ref data = py::getattr(project, CORE_ID("data"));
            Ref edited = py::getattr(project, CORE_ID("edit_timestamp"));
            py::check(PyObject_SetItem(data, CORE_ID("edit_timestamp"), edited));
            py::check(PyList_Append(entries, data));
            long long first = number;
            if (PyDict_Check(earlier.get())) {
                Ref carried = held_at(earlier, key);
                const long long known = carried && carries_unchanged(carried, project) ? first_carried_by(carried) : 0;
                if (known > 0) first = std::min(known, number);
            }
            py::check(PyDict_SetItem(sent, key, py::tuple(project.get(), edited.get(), py::integer(first).get())));
        }
        py::setattr(self, CORE_ID("_sent"), sent);
        py::setattr(self, CORE_ID("_requests_built"), py::integer(number));
    });
    Ref target = py::getattr(self, CORE_ID("target"));
    return py::call(mod::ProjectCollectionHttpRequest.get(), target, entries).release();
}

long long answer_handled(PyObject* self) {
    // A collection that never built a request (or keeps no count of its
    // requests) has nothing to count.
    if (request_count(self, CORE_ID("_requests_built")) == 0) return 0;
    long long answered = 0;
    holding_table(self, [&] {
        const long long built = request_count(self, CORE_ID("_requests_built"));
        answered = std::min(request_count(self, CORE_ID("_requests_answered")) + 1, built);
        if (built > 0) py::setattr(self, CORE_ID("_requests_answered"), py::integer(answered));
    });
    return answered;
}

namespace {
thread_local MergeWatch* g_merge_watches = nullptr;
thread_local int g_merges = 0;
}  // namespace

MergeWatch::MergeWatch(PyObject* collection)
    : collection_(collection), outer_(g_merge_watches), merges_(g_merges) {
    g_merge_watches = this;
}

MergeWatch::~MergeWatch() { g_merge_watches = outer_; }

void MergeWatch::not_merged(PyObject* collection) {
    for (MergeWatch* watch = g_merge_watches; watch; watch = watch->outer_) {
        if (watch->collection_ != collection) continue;
        if (g_merges == watch->merges_ + 1) watch->merged_ = false;
        return;
    }
}

MergeWatch::Merging::Merging() { ++g_merges; }

MergeWatch::Merging::~Merging() { --g_merges; }

// accept_http_response(projects): the listed projects newer than their
// local copies are saved; every project of the table that the answered
// request and every later one carried unchanged, and whose file no listed
// project keeps, is erased, from the table and from the folder. A folder that
// could not be read is read again first; while it still cannot be, the merge
// writes and erases nothing, as it cannot tell what the folder holds. A merge
// whose writes or deletions failed because the folder did not answer (a
// share that dropped out) leaves its answer unmerged, to be merged again.
PyObject* Collection_accept_http_response(PyObject* const* a) {
    PyObject* self = a[0];
    const MergeWatch::Merging merging;
    const long long answered = answer_handled(self);
    Ref listed = listed_projects(a[1]);
    if (!listed) {
        MergeWatch::not_merged(self);
        Py_RETURN_NONE;
    }
    if (!read_folder_when_unread(self)) {
        warn_with_reason("Projects Answer Not Merged - {} ({})", py::getattr(self, CORE_ID("directory")),
                         py::str("the projects folder cannot be read"));
        MergeWatch::not_merged(self);
        Py_RETURN_NONE;
    }
    Ref kept = py::check(PySet_New(nullptr));
    if (lists_other_entries(listed)) keep_every_local_project(self, kept);
    Merge merge(self, kept, answered);
    merge.run(listed);
    if (merge.folder_did_not_answer()) {
        warn_with_reason("Projects Answer Not Merged - {} ({})", py::getattr(self, CORE_ID("directory")),
                         py::str("the projects folder did not answer"));
        MergeWatch::not_merged(self);
        Py_RETURN_NONE;
    }
    log_quietly(mod::LoggerDebug, CORE_ID("Projects Synchronized"));
    Py_RETURN_NONE;
}

// _erase_project(path): the project leaves the table and its file the
// folder, in the file's turn; a file rewritten since the project read or
// wrote it stays, and its project is read again and stays too, and so does a
// renamed file whose listed project the merge under way saved to a path
// where no file stands. A path that does not lie right inside the projects
// folder only leaves the table.
// Failures are logged.
PyObject* Collection_erase_project(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* path = a[1];
    try {
        logging_failure([&] {
            Ref table = py::getattr(self, CORE_ID("_table"));
            Ref project = held_at(table, path);
            if (!project || !lies_in_folder(py::getattr(self, CORE_ID("directory")), path)) {
                leave_table(self, path);
                return;
            }
            char erased = kUntouched;
            Ref replacement = t_replaced ? held_at(t_replaced, path) : Ref();
            try {
                delete_unless_rewritten(path, project, erased, replacement.get());
            } catch (const py::Error&) {
                // A file that could not be deleted stays while its project
                // leaves the table; one broken off (an interruption) leaves
                // the table only when its file went. In a merge's erase pass,
                // a file that could not be deleted because the folder did not
                // answer keeps its project too, for the answer's next merge.
                bool kept = erased == kRewritten || erased == kUnreplaced;
                if (t_erase_away && erased == kUntouched && PyErr_ExceptionMatches(PyExc_OSError)) {
                    while_failing([&] { kept = folder_away(py::getattr(self, CORE_ID("directory"))); });
                    if (kept) *t_erase_away = true;
                }
                if ((PyErr_ExceptionMatches(PyExc_Exception) && !kept) || erased == kDeleted)
                    while_failing([&] { py::check(PyObject_DelItem(table, path)); });
                throw;
            }
            if (erased == kDeleted)
                py::check(PyObject_DelItem(table, path));
            else
                read_again_when_outdated(project);
        });
    } catch (const py::Error&) {
        return nullptr;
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
