// `Check._Classes`: the registry of check classes. It loads every module of
// the enabled check directories through the interpreter's import machinery,
// admits the classes that stand far enough below `Check.Base` and pass the
// contract test, one per class id, and offers them in display order.
//
// Check modules are foreign code. A module that a registry loads is entered
// into the interpreter's module table under its bare name, and loaded again
// into the same module object on a later search, unless a search running now
// has run it already. A module that the host imported from that very file,
// under any name (a plugin kept beside its check module, a check module
// inside the host's package, a scripts folder loaded by path), is the host's:
// while its file is unchanged since its code last ran, it is taken as it
// stands, its checks admitted, so that what its code did at import
// (registrations with the application, its globals) happens once; once the
// file's content was edited, the next search runs it again into the module
// the host holds, as a reload by the host would, and with it the host's
// modules of the same searched folder that take names from it. Nothing
// watches the host's imports meanwhile. A module that check code imports by
// its bare name while a search runs counts as that search's own. A name
// that the table holds for anything else (a standard module, the core
// itself, a check module of the same name from another file) is never
// executed into: that module is skipped with the import warning.
#include "core/check/check.hpp"

#include "core/base/files.hpp"
#include "core/base/platform.hpp"
#include "core/base/support.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace core::check {

using py::Ref;

namespace {

PyObject* Classes_reload(PyObject* const* a);
PyObject* Classes_search(PyObject* const* a);
PyObject* Classes_load_module(PyObject* const* a);
PyObject* Classes_sort(PyObject* const* a);
void run_edited_host_modules(PyObject* directory);

// The interpreter's module table by the last part of each module's file
// name: what the searches on a thread look through for a module that the
// host imported from a check file, instead of the whole table for every
// check module. Made again once the table changed since, but for the
// entries the registry makes itself, which it adds.
struct ModuleIndex {
    Ref table;          // the table indexed, held so that its identity stays its own
    uint64_t tag = 0;   // the table's version tag when the index last matched it
    Ref files;          // last part of a file name -> list of (name, module), in table order
    Ref folders;        // folder of a file, as the file's name spells it -> list of (name, module), in table order
    // Where the walk of the table stopped: its entries then, the store they
    // were in and the position after the last one. Entries added since are
    // walked from there while the store stays the same.
    const void* store = nullptr;
    Py_ssize_t next = 0;
    Py_ssize_t used = 0;
};

uint64_t version_tag(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

// The modules that a search of all directories running on this thread has
// run, or is running: while it runs, each module runs once. A folder listed
// twice under two spellings of its path (a link and its target, another
// letter case) gives each module once more, and a module whose own code
// searches again (it builds an Api) is met again: both take the module as
// it stands. Searches nest, each inside the one that started it.
class SearchRun {
public:
    SearchRun() : run_(py::check(PyDict_New())), outer_(current_) {
        // The modules imported before the first search on this thread began;
        // held, so that no other object takes their identity meanwhile.
        if (!outer_) {
            Ref modules = py::getattr(global(CORE_ID("sys")), CORE_ID("modules"));
            before_ = py::check(PySequence_List(py::check(PyMapping_Values(modules))));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(before_.get()); ++i)
                present_.insert(PyList_GET_ITEM(before_.get(), i));
        }
        current_ = this;
    }
    ~SearchRun() { current_ = outer_; }
    SearchRun(const SearchRun&) = delete;
    SearchRun& operator=(const SearchRun&) = delete;

    // Whether `module` was imported before the searches running on this
    // thread began (by the host); true outside any search.
    static bool imported_before(PyObject* module) {
        SearchRun* first = current_;
        if (!first) return true;
        while (first->outer_) first = first->outer_;
        return first->present_.count(module) != 0;
    }

    // The module index that the searches running on this thread share; null
    // outside any search.
    static ModuleIndex* index() {
        SearchRun* first = current_;
        if (!first) return nullptr;
        while (first->outer_) first = first->outer_;
        return &first->index_;
    }

    // Whether a search running on this thread has run `module`.
    static bool ran(PyObject* module) {
        Ref key = py::check(PyLong_FromVoidPtr(module));
        for (SearchRun* run = current_; run; run = run->outer_)
            if (py::check(PyDict_Contains(run->run_, key))) return true;
        return false;
    }

    // Notes that the innermost search runs `module`; the module is held, so
    // that no other object takes its identity while the search lasts.
    static void note(PyObject* module) {
        if (!current_) return;
        Ref key = py::check(PyLong_FromVoidPtr(module));
        py::check(PyDict_SetItem(current_->run_, key, module));
    }

    // Notes that the innermost search looked at the host's `module` before
    // it searched the module's folder.
    static void see(PyObject* module) {
        if (!current_) return;
        Ref key = py::check(PyLong_FromVoidPtr(module));
        py::check(PyDict_SetItem(current_->seen_, key, module));
    }

    // Whether a search running on this thread looked at the host's `module`
    // before it searched the module's folder.
    static bool seen(PyObject* module) {
        Ref key = py::check(PyLong_FromVoidPtr(module));
        for (SearchRun* run = current_; run; run = run->outer_)
            if (py::check(PyDict_Contains(run->seen_, key))) return true;
        return false;
    }

    // Keeps `error`, what running the host's `module` again raised, until
    // the search meets the module.
    static void failed(PyObject* module, Ref error) {
        if (!current_ || !error) return;
        Ref key = py::check(PyLong_FromVoidPtr(module));
        py::check(PyDict_SetItem(current_->failed_, key, py::tuple(module, error.get())));
    }

    // What running the host's `module` again raised in a search running on
    // this thread, taken off the search; null when nothing did.
    static Ref failure(PyObject* module) {
        Ref key = py::check(PyLong_FromVoidPtr(module));
        for (SearchRun* run = current_; run; run = run->outer_) {
            PyObject* kept = PyDict_GetItemWithError(run->failed_, key);
            if (!kept) {
                if (PyErr_Occurred()) py::raise();
                continue;
            }
            Ref error = Ref::borrow(PyTuple_GET_ITEM(kept, 1));
            py::check(PyDict_DelItem(run->failed_, key));
            return error;
        }
        return Ref();
    }

private:
    Ref run_;
    Ref seen_ = py::check(PyDict_New());
    Ref failed_ = py::check(PyDict_New());
    SearchRun* outer_;
    Ref before_;
    std::unordered_set<PyObject*> present_;
    ModuleIndex index_;
    static thread_local SearchRun* current_;
};

thread_local SearchRun* SearchRun::current_ = nullptr;

// Empties a list the registry keeps, keeping the list object.
void empty(PyObject* list) {
    if (PyList_CheckExact(list)) {
        py::check(PyList_SetSlice(list, 0, PyList_GET_SIZE(list), nullptr));
        return;
    }
    for (;;) {
        const Py_ssize_t length = PyObject_Length(list);
        if (length < 0) py::raise();
        if (length == 0) return;
        py::call_method(list, CORE_ID("pop"));
    }
}

// list.append for a list the caller handed or the registry keeps.
void append(PyObject* list, PyObject* item) {
    if (PyList_CheckExact(list)) {
        py::check(PyList_Append(list, item));
        return;
    }
    py::call_method(list, CORE_ID("append"), item);
}

// The known categories in display order, read once per registry.
Ref group_order() {
    Ref category = mod::ConstantsCheckCategory.get();
    PyObject* const names[] = {CORE_ID("Scene"),   CORE_ID("Object"),   CORE_ID("Mesh"), CORE_ID("MeshNonManifold"),
                               CORE_ID("Mapping"), CORE_ID("Material"), CORE_ID("Lod"),  CORE_ID("Project")};
    Ref order = py::check(PyTuple_New(8));
    for (Py_ssize_t i = 0; i < 8; ++i) PyTuple_SET_ITEM(order.get(), i, py::getattr(category, names[i]).release());
    return order;
}

PyObject* Classes_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_directories"), a[1]);
    py::setattr(self, CORE_ID("_denied"), py::check(PyList_New(0)));
    py::setattr(self, CORE_ID("_array"), py::check(PyList_New(0)));
    py::setattr(self, CORE_ID("_table"), py::check(PyDict_New()));
    py::setattr(self, CORE_ID("_group_order"), group_order());
    call_own_method(self, CORE_ID("reload"), Classes_reload);
    Py_RETURN_NONE;
}

PyObject* Classes_iter(PyObject* const* a) { return PyObject_GetIter(py::getattr(a[0], CORE_ID("_array"))); }

PyObject* Classes_get(PyObject* const* a) {
    Ref table = py::getattr(a[0], CORE_ID("_table"));
    return py::call_method(table, CORE_ID("get"), a[1]).release();
}

PyObject* Classes_get_denied(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_denied")).release(); }

PyObject* Classes_reload(PyObject* const* a) {
    PyObject* self = a[0];
    Ref denied = py::getattr(self, CORE_ID("_denied"));
    Ref admitted = py::getattr(self, CORE_ID("_array"));
    Ref table = py::getattr(self, CORE_ID("_table"));
    empty(denied);
    empty(admitted);
    py::call_method(table, CORE_ID("clear"));

    Ref array = py::check(PyList_New(0));
    Ref exists = py::check(PySet_New(nullptr));
    SearchRun run;
    // The directories as they are now: loading a module may edit the list.
    Ref directories = py::check(PySequence_Tuple(py::getattr(self, CORE_ID("_directories"))));
    PyObject* const no_scope = CORE_ID("");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(directories.get()); ++i) {
        PyObject* directory = PyTuple_GET_ITEM(directories.get(), i);
        if (!py::truthy(py::getattr(directory, CORE_ID("enabled")))) continue;
        run_edited_host_modules(directory);
        Ref found = call_own_method(self, CORE_ID("_search"), Classes_search, directory, Py_None, no_scope);
        Ref classes = py::check(PySequence_Tuple(found));
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(classes.get()); ++j) {
            PyObject* cls = PyTuple_GET_ITEM(classes.get(), j);
            Ref class_id = py::getattr(cls, CORE_ID("class_id"));
            if (py::check(PySet_Contains(exists, class_id))) continue;
            py::check(PyList_Append(array, cls));
            py::check(PySet_Add(exists, class_id));
        }
    }

    Ref sorted = call_own_method(self, CORE_ID("_sort"), Classes_sort, array.get());
    py::call_method(admitted, CORE_ID("extend"), sorted);
    Ref final_order = py::check(PySequence_Tuple(admitted));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(final_order.get()); ++i) {
        PyObject* cls = PyTuple_GET_ITEM(final_order.get(), i);
        py::check(PyObject_SetItem(table, py::getattr(cls, CORE_ID("class_id")), cls));
    }
    Py_RETURN_NONE;
}

// "Import Failed: {} - {}" with the module name and the class name of the
// exception that is set, which is cleared. Other than the Exception family
// goes on, but for a module's own import: a check module that ends the
// process (`sys.exit()` in a script without a main guard) only fails to
// load; an interrupt of the user goes on.
void warn_import_failed(PyObject* name, bool importing = false) {
    if (importing ? PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) : !PyErr_ExceptionMatches(PyExc_Exception))
        py::raise();
    Ref error = take_exception();
    Ref kind = py::check(PyType_GetName(Py_TYPE(error.get())));
    Ref args = py::check(PyList_New(0));
    py::check(PyList_Append(args, name));
    py::check(PyList_Append(args, kind));
    Ref message = py::call(global(CORE_ID("_format")), CORE_ID("Import Failed: {} - {}"), args.get());
    log_quietly(mod::LoggerWarning, message);
}

// A check candidate: a class derived from `Check.Base` whose method
// resolution order holds at least four classes (so that another class
// stands between it and `Check.Base`, or a second base beside it).
bool is_candidate(PyObject* value) {
    if (!py::check(PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyType_Type)))) return false;
    if (!py::check(PyObject_IsSubclass(value, mod::CheckBase.get()))) return false;
    Ref mro = py::getattr(value, CORE_ID("__mro__"));
    const Py_ssize_t length = PyObject_Length(mro);
    if (length < 0) py::raise();
    return length >= 4;
}

// Tests the candidates among the members of a loaded module: admitted ones
// go to `container`, the others to the registry's denied list. A member
// whose class test raises (a foreign metaclass) is logged and passed over.
void take_candidates(PyObject* self, PyObject* module, PyObject* name, PyObject* container) {
    Ref members;
    try {
        Ref listed = py::call_method(global(CORE_ID("inspect")), CORE_ID("getmembers"), module);
        members = py::check(PySequence_Tuple(listed));
    } catch (const py::Error&) {
        warn_import_failed(name);
        return;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members.get()); ++i) {
        Ref member_name, value;
        unpack_pair(PyTuple_GET_ITEM(members.get(), i), member_name, value);
        bool candidate = false;
        try {
            candidate = is_candidate(value);
        } catch (const py::Error&) {
            if (!log_caught_exception()) throw;
        }
        if (!candidate) continue;
        Ref valid = call_own(mod::AssertCheckIsValid, Assert_is_valid, value.get());
        if (py::truthy(valid))
            append(container, value);
        else
            append(py::getattr(self, CORE_ID("_denied")), value);
    }
}

// _search(directory, container=None, scope="")
PyObject* Classes_search(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* directory = a[1];
    Ref container = a[2] == Py_None ? py::check(PyList_New(0)) : Ref::borrow(a[2]);
    PyObject* scope = a[3];
    // Packages nest: a folder that contains itself through a link must end
    // in a RecursionError, not in the native stack.
    py::RecursionGuard guard(" while searching check packages");

    Ref paths = py::check(PyList_New(1));
    PyList_SET_ITEM(paths.get(), 0, Py_NewRef(directory));
    Ref entries = py::call_method(global(CORE_ID("pkgutil")), CORE_ID("iter_modules"), paths.get());
    Ref it = py::check(PyObject_GetIter(entries));
    while (PyObject* next = PyIter_Next(it)) {
        Ref entry = py::check(PySequence_Tuple(Ref::steal(next)));
        if (PyTuple_GET_SIZE(entry.get()) != 3)
            py::raise(PyExc_TypeError, "a module listing entry must hold a finder, a name and a package flag");
        PyObject* finder = PyTuple_GET_ITEM(entry.get(), 0);
        PyObject* name = PyTuple_GET_ITEM(entry.get(), 1);
        if (py::truthy(PyTuple_GET_ITEM(entry.get(), 2))) {
            Ref folder = py::getattr(finder, CORE_ID("path"));
            Ref sub = py::call_method(py::getattr(global(CORE_ID("os")), CORE_ID("path")), CORE_ID("join"), folder, name);
            Ref inner = py::truthy(scope) ? py::call_method(CORE_ID("{}.{}"), CORE_ID("format"), scope, name)
                                          : Ref::borrow(name);
            call_own_method(self, CORE_ID("_search"), Classes_search, sub.get(), container.get(), inner.get());
            continue;
        }
        Ref module = call_own_method(self, CORE_ID("_load_module"), Classes_load_module, finder, name, scope);
        if (module.get() == Py_None) continue;
        take_candidates(self, module, name, container);
    }
    if (PyErr_Occurred()) py::raise();
    return container.release();
}

// ---------------------------------------------------------------------------
// Loading one module.

// The modules this process's registries loaded: bare name -> (module, file).
PyObject* loaded_modules() { return CORE_CACHED(PyDict_New()); }

// The module table entry of `name`, or null when the table has none.
Ref module_table_entry(PyObject* modules, PyObject* name) {
    PyObject* entry = PyObject_GetItem(modules, name);
    if (entry) return Ref::steal(entry);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) py::raise();
    PyErr_Clear();
    return Ref();
}

// The file a path names, as one text for every spelling of it (links
// followed, relative parts collapsed, letter case as the platform compares).
Ref file_key(PyObject* path) {
    Ref ospath = files::os_path();
    Ref real = py::call_method(ospath, CORE_ID("realpath"), path);
    return py::call_method(ospath, CORE_ID("normcase"), real.get());
}

// Whether `module` is the one a registry loaded under `name` from the file
// `origin`, by that spelling of its path or another (a linked folder).
bool loaded_here(PyObject* name, PyObject* module, PyObject* origin) {
    // Held: the comparison runs Python code, which may load modules again.
    Ref record = Ref::borrow(PyDict_GetItemWithError(loaded_modules(), name));
    if (!record) {
        if (PyErr_Occurred()) py::raise();
        return false;
    }
    if (PyTuple_GET_ITEM(record.get(), 0) != module) return false;
    PyObject* loaded = PyTuple_GET_ITEM(record.get(), 1);
    if (py::check(PyObject_RichCompareBool(loaded, origin, Py_EQ))) return true;
    if (!PyUnicode_Check(loaded) || !PyUnicode_Check(origin)) return false;
    return py::check(PyObject_RichCompareBool(file_key(loaded), file_key(origin), Py_EQ)) != 0;
}

// Whether `module` was loaded from the file `origin` by anyone: a host that
// imported its own check module by its top-level name, or a check module
// that imported another one by its bare name.
bool loaded_from(PyObject* module, PyObject* origin) {
    if (!PyUnicode_Check(origin)) return false;
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(module, CORE_ID("__file__"), &found) < 0) py::raise();
    Ref file = Ref::steal(found);
    if (!file || !PyUnicode_Check(file.get())) return false;
    return py::check(PyObject_RichCompareBool(file_key(file), file_key(origin), Py_EQ)) != 0;
}

// Whether the file `file` (text) bears the name `name` (the last part of a
// path), as the platform compares names: an import names a module's file
// after the file it read, so only such a file can be the same file. No
// Python code runs here.
bool named_alike(PyObject* file, PyObject* name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(file);
    const Py_ssize_t own = PyUnicode_GET_LENGTH(name);
    if (length < own || own == 0) return false;
    const Py_ssize_t at = length - own;
    if (at > 0) {
        const Py_UCS4 before = PyUnicode_READ_CHAR(file, at - 1);
#ifdef _WIN32
        if (before != '/' && before != '\\') return false;
#else
        if (before != '/') return false;
#endif
    }
#ifdef _WIN32
    // Letter case does not tell names apart there.
    for (Py_ssize_t i = 0; i < own; ++i)
        if (Py_UNICODE_TOLOWER(PyUnicode_READ_CHAR(file, at + i)) != Py_UNICODE_TOLOWER(PyUnicode_READ_CHAR(name, i)))
            return false;
    return true;
#else
    return py::check(PyUnicode_Tailmatch(file, name, 0, length, 1)) == 1;
#endif
}

// Where the last part of the file name `file` (text) begins: after its last
// separator.
Py_ssize_t last_part(PyObject* file) {
    Py_ssize_t at = PyUnicode_GET_LENGTH(file);
    for (; at > 0; --at) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(file, at - 1);
#ifdef _WIN32
        if (c == '/' || c == '\\') break;
#else
        if (c == '/') break;
#endif
    }
    return at;
}

// `part` as the platform compares names. No Python code runs here, but for
// the lower case where letter case does not tell names apart.
Ref compared(Ref part) {
#ifdef _WIN32
    return py::check(PyObject_CallMethod(part.get(), "lower", nullptr));
#else
    return part;
#endif
}

// The last part of the file name `file` (text), as the platform compares
// names: the key of the module index.
Ref file_name_key(PyObject* file) {
    return compared(py::check(PyUnicode_Substring(file, last_part(file), PyUnicode_GET_LENGTH(file))));
}

// Appends `entry` to the list under `key` of the dictionary `index`.
void list_under(PyObject* index, PyObject* key, PyObject* entry) {
    Ref listed = Ref::borrow(PyDict_GetItemWithError(index, key));
    if (!listed) {
        if (PyErr_Occurred()) py::raise();
        listed = py::check(PyList_New(0));
        py::check(PyDict_SetItem(index, key, listed));
    }
    py::check(PyList_Append(listed, entry));
}

// Adds the table's entry `name` -> `module` to the index `files` and
// `folders` (by the folder of the file, as its name spells it, without the
// separator after it) when the module names a file; reads only the module's
// own dictionary.
void index_module(PyObject* files, PyObject* folders, PyObject* name, PyObject* module) {
    if (!PyModule_Check(module)) return;
    Ref file = Ref::borrow(PyDict_GetItemWithError(PyModule_GetDict(module), CORE_ID("__file__")));
    if (!file) {
        if (PyErr_Occurred()) py::raise();
        return;
    }
    if (!PyUnicode_Check(file.get())) return;
    const Py_ssize_t at = last_part(file);
    Ref entry = py::tuple(name, module);
    list_under(files, compared(py::check(PyUnicode_Substring(file, at, PyUnicode_GET_LENGTH(file)))), entry);
    list_under(folders, compared(py::check(PyUnicode_Substring(file, 0, at > 0 ? at - 1 : 0))), entry);
}

// The index of the module table `modules` that the searches running on this
// thread share, made again when the table changed since it was made, but
// for the registry's own entries; null outside a search, and for a table
// that is no dictionary.
ModuleIndex* module_index(PyObject* modules) {
    ModuleIndex* index = SearchRun::index();
    if (!index || !PyDict_Check(modules)) return nullptr;
    const uint64_t tag = version_tag(modules);
    auto* table = reinterpret_cast<PyDictObject*>(modules);
    if (index->files && index->table.get() == modules) {
        if (index->tag == tag) return index;
        // Check code that imports modules of its own adds entries at the end
        // of the table's store: only those are walked. A table that only
        // lost or replaced entries, or whose store was made again, is walked
        // whole.
        if (table->ma_keys == index->store && !table->ma_values && table->ma_used > index->used) {
            Ref files = std::move(index->files);
            Ref folders = std::move(index->folders);
            Py_ssize_t pos = index->next, added = 0;
            PyObject *key, *module;
            while (PyDict_Next(modules, &pos, &key, &module)) {
                Ref held_key = Ref::borrow(key), held = Ref::borrow(module);
                index_module(files, folders, held_key, held);
                ++added;
            }
            if (added == table->ma_used - index->used) {
                index->tag = tag;
                index->next = pos;
                index->used = table->ma_used;
                index->files = std::move(files);
                index->folders = std::move(folders);
                return index;
            }
        }
    }
    index->files = Ref();
    index->folders = Ref();
    Ref files = py::check(PyDict_New());
    Ref folders = py::check(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject *key, *module;
    while (PyDict_Next(modules, &pos, &key, &module)) {
        // Held: a module's own key may compare in Python code.
        Ref held_key = Ref::borrow(key), held = Ref::borrow(module);
        index_module(files, folders, held_key, held);
    }
    index->table = Ref::borrow(modules);
    index->tag = tag;
    index->store = table->ma_values ? nullptr : table->ma_keys;
    index->next = pos;
    index->used = table->ma_used;
    index->files = std::move(files);
    index->folders = std::move(folders);
    return index;
}

// The registry changed the module table `modules` itself (its version tag
// was `before`, now `after`): entered `module` under `name`, or, with no
// module, removed an entry. The index follows when it matched the table
// right before; a removed entry stays listed, as every listed entry is
// looked up in the table again before it counts.
void registry_changed(PyObject* modules, uint64_t before, uint64_t after, PyObject* name, PyObject* module) {
    ModuleIndex* index = SearchRun::index();
    if (!index || !index->files || index->table.get() != modules || index->tag != before) return;
    index->tag = after;
    if (module) index_module(index->files, index->folders, name, module);
}

// Whether `module`, with its file `file` (text), bears the name `name` and is
// the table's entry under `key` (when one is given) right now.
bool alike_entry(PyObject* modules, PyObject* key, PyObject* module, PyObject* name, Ref& file) {
    if (!PyModule_Check(module)) return false;
    if (key) {
        PyObject* now = PyDict_GetItemWithError(modules, key);
        if (!now) {
            if (PyErr_Occurred()) py::raise();
            return false;
        }
        if (now != module) return false;
    }
    file = Ref::borrow(PyDict_GetItemWithError(PyModule_GetDict(module), CORE_ID("__file__")));
    if (!file) {
        if (PyErr_Occurred()) py::raise();
        return false;
    }
    return PyUnicode_Check(file.get()) && named_alike(file, name);
}

// A module that someone imported from the file `origin`, under any name:
// `existing` (the table's module under the bare name) when it comes from
// that file, else the first module of the table whose file it is; null when
// there is none. Within a search the modules are taken from the index of
// the table, else the table is looked through; either way only the modules'
// own dictionaries are read, and only the modules whose file bears the
// origin's name are compared by their real paths afterwards.
Ref imported_from(PyObject* modules, PyObject* existing, PyObject* origin) {
    if (existing && loaded_from(existing, origin)) return Ref::borrow(existing);
    if (!PyUnicode_Check(origin)) return Ref();
    Ref name = py::call_method(files::os_path(), CORE_ID("basename"), origin);
    if (!PyUnicode_Check(name.get())) return Ref();
    std::vector<std::pair<Ref, Ref>> alike;  // (module, its file)
    if (ModuleIndex* index = module_index(modules)) {
        Ref key = file_name_key(origin);
        Ref listed = Ref::borrow(PyDict_GetItemWithError(index->files, key));
        if (!listed) {
            if (PyErr_Occurred()) py::raise();
            return Ref();
        }
        Ref entries = py::check(PySequence_Tuple(listed));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries.get()); ++i) {
            PyObject* entry = PyTuple_GET_ITEM(entries.get(), i);
            PyObject* module = PyTuple_GET_ITEM(entry, 1);
            Ref file;
            if (module != existing && alike_entry(modules, PyTuple_GET_ITEM(entry, 0), module, name, file))
                alike.emplace_back(Ref::borrow(module), std::move(file));
        }
    } else {
        Ref table = PyDict_Check(modules) ? Ref::borrow(modules) : py::check(PyDict_New());
        if (!PyDict_Check(modules)) py::check(PyDict_Merge(table, modules, 1));
        Py_ssize_t pos = 0;
        PyObject *key, *module;
        while (PyDict_Next(table, &pos, &key, &module)) {
            if (module == existing) continue;
            Ref held = Ref::borrow(module);  // a key of a module's own may compare in Python code
            Ref file;
            if (alike_entry(table, nullptr, held, name, file)) alike.emplace_back(held, std::move(file));
        }
    }
    if (alike.empty()) return Ref();
    Ref wanted = file_key(origin);
    for (auto& [candidate, file] : alike)
        if (py::check(PyObject_RichCompareBool(file_key(file), wanted, Py_EQ))) return candidate;
    return Ref();
}

// Whether the import system is running the code of `module` right now: a
// module whose own code builds the registry (a host module that starts the
// tool as it is imported). Running it again would start it again, without
// end; as an import in a cycle does, it is taken as it stands.
bool initializing(PyObject* module) {
    PyObject* spec = nullptr;
    if (_PyObject_LookupAttr(module, CORE_ID("__spec__"), &spec) < 0) py::raise();
    Ref held = Ref::steal(spec);
    if (!held || held.get() == Py_None) return false;
    PyObject* flag = nullptr;
    if (_PyObject_LookupAttr(held, CORE_ID("_initializing"), &flag) < 0) py::raise();
    Ref state = Ref::steal(flag);
    return state && py::truthy(state);
}

// ---------------------------------------------------------------------------
// Edits of a module the host imported.
//
// Nothing watches the host's imports: a search finds out for itself what it
// needs. The first time a search meets a module of the host, the module's
// bytecode cache tells whether the source changed since the cache was
// written, which the import does as it compiles the source; where there is
// no such cache, the source as it is then counts as the one the host ran.
// From then on, the file's time and size noted at each run are the quick
// test, and the source's content decides: a file that only got a new time
// runs nothing again.

// A file's modification time and size.
struct Stamp {
    long long seconds;      // since the epoch
    long long nanoseconds;  // 0 to 999,999,999
    long long size;

    bool operator==(const Stamp& o) const {
        return seconds == o.seconds && nanoseconds == o.nanoseconds && size == o.size;
    }
};

#ifdef _WIN32
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

// The path `path` (text) as the system's calls take it; nothing for a path
// they cannot name (a NUL character in it).
std::optional<NativePath> native_path(PyObject* path) {
#ifdef _WIN32
    Py_ssize_t length = 0;
    wchar_t* wide = PyUnicode_AsWideCharString(path, &length);
    if (!wide) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::wstring where(wide, static_cast<size_t>(length));
    PyMem_Free(wide);
    if (where.find(L'\0') != std::wstring::npos) return std::nullopt;
    return where;
#else
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) {  // refuses NUL characters
        PyErr_Clear();
        return std::nullopt;
    }
    std::string where(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return where;
#endif
}

// The stamp of a file as the file system gives it now; nothing when it
// cannot be read. No Python code runs here, and no object is held while the
// lock is given up.
std::optional<Stamp> file_stamp(PyObject* path) {
    const auto where = native_path(path);
    if (!where) return std::nullopt;
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA info;
    BOOL ok;
    Py_BEGIN_ALLOW_THREADS
    ok = GetFileAttributesExW(where->c_str(), GetFileExInfoStandard, &info);
    Py_END_ALLOW_THREADS
    if (!ok) return std::nullopt;
    ULARGE_INTEGER written, size;
    written.LowPart = info.ftLastWriteTime.dwLowDateTime;
    written.HighPart = info.ftLastWriteTime.dwHighDateTime;
    size.LowPart = info.nFileSizeLow;
    size.HighPart = info.nFileSizeHigh;
    // From 100 ns steps since 1601 to the epoch of 1970.
    const long long steps = static_cast<long long>(written.QuadPart / 10000000ULL) - 11644473600LL;
    return Stamp{steps, static_cast<long long>(written.QuadPart % 10000000ULL) * 100,
                 static_cast<long long>(size.QuadPart)};
#else
    struct stat st;
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = ::stat(where->c_str(), &st);
    Py_END_ALLOW_THREADS
    if (status != 0) return std::nullopt;
#ifdef __APPLE__
    const struct timespec& written = st.st_mtimespec;
#else
    const struct timespec& written = st.st_mtim;
#endif
    return Stamp{static_cast<long long>(written.tv_sec), static_cast<long long>(written.tv_nsec),
                 static_cast<long long>(st.st_size)};
#endif
}

// The bytes of a file as they are now; null when it cannot be read. No
// Python code runs here, and no object is held while the lock is given up.
Ref file_bytes(PyObject* path) {
    const auto where = native_path(path);
    if (!where) return Ref();
    std::string data;
    bool ok = false;
    Py_BEGIN_ALLOW_THREADS
#ifdef _WIN32
    FILE* stream = _wfopen(where->c_str(), L"rb");
#else
    FILE* stream = std::fopen(where->c_str(), "rb");
#endif
    if (stream) {
        try {
            char buffer[1 << 16];
            size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) data.append(buffer, got);
            ok = !std::ferror(stream);
        } catch (const std::bad_alloc&) {
        }
        std::fclose(stream);
    }
    Py_END_ALLOW_THREADS
    if (!ok) return Ref();
    return py::check(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

// The host's module files as the searches last saw them: file name as the
// module names it -> (seconds, nanoseconds, size, digest of the content) of
// the file when its code last ran, or when a search first met it; after a
// run that failed part way, the digest of the content it ran (None when
// unknown).
PyObject* module_runs() { return CORE_CACHED(PyDict_New()); }

// A host's module file as a search looks at it: its stamp, and, once read,
// its content and the content's digest; whether that content is new, not
// the one its code last ran or a search first met.
struct Look {
    std::optional<Stamp> stamp;
    Ref source;
    Ref digest;
    bool new_content = false;
};

// Reads the content of `file` into `look`; false when it cannot be read.
bool read_source(PyObject* file, Look& look) {
    look.source = file_bytes(file);
    if (!look.source) return false;
    Ref hashlib = py::check(PyImport_ImportModule("hashlib"));
    Ref hash = py::call(py::getattr(hashlib, CORE_ID("blake2b")), look.source.get());
    look.digest = py::call_method(hash, CORE_ID("digest"));
    return true;
}

void note_run(PyObject* file, const Look& look) {
    if (!look.stamp || !look.digest) {
        if (PyDict_DelItem(module_runs(), file) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) py::raise();
            PyErr_Clear();
        }
        return;
    }
    const Stamp& stamp = *look.stamp;
    Ref noted = py::tuple(py::integer(stamp.seconds), py::integer(stamp.nanoseconds), py::integer(stamp.size),
                          look.digest.get());
    py::check(PyDict_SetItem(module_runs(), file, noted));
}

// The stamp of a file's record in `module_runs()`; nothing for a run that
// failed part way.
std::optional<Stamp> noted_stamp(PyObject* noted) {
    if (!PyTuple_Check(noted) || PyTuple_GET_SIZE(noted) != 4) return std::nullopt;
    const Stamp ran{PyLong_AsLongLong(PyTuple_GET_ITEM(noted, 0)), PyLong_AsLongLong(PyTuple_GET_ITEM(noted, 1)),
                    PyLong_AsLongLong(PyTuple_GET_ITEM(noted, 2))};
    if (PyErr_Occurred()) py::raise();
    return ran;
}

// Whether the 32 bits at `at` of the bytes `data` (little-endian) are `value`.
bool le32_is(const unsigned char* data, size_t at, unsigned long long value) {
    const unsigned long long read = static_cast<unsigned long long>(data[at]) |
                                    static_cast<unsigned long long>(data[at + 1]) << 8 |
                                    static_cast<unsigned long long>(data[at + 2]) << 16 |
                                    static_cast<unsigned long long>(data[at + 3]) << 24;
    return read == (value & 0xFFFFFFFFULL);
}

// Whether the source in `look` compiles to the code that the bytecode cache
// `cache` (its bytes) holds: a source that got a new time or was written
// again with the same text is as the cache was made from it.
bool compiles_to_cache(PyObject* file, PyObject* cache, const Look& look) {
    try {
        Ref body = py::check(PySequence_GetSlice(cache, 16, PyBytes_GET_SIZE(cache)));
        Ref marshal = py::check(PyImport_ImportModule("marshal"));
        Ref cached = py::call_method(marshal, CORE_ID("loads"), body.get());
        Ref builtins = py::check(PyImport_ImportModule("builtins"));
        Ref kwargs = py::check(PyDict_New());
        py::check(PyDict_SetItemString(kwargs, "dont_inherit", Py_True));
        Ref args = py::tuple(look.source.get(), file, CORE_ID("exec"));
        Ref compiled = py::check(PyObject_Call(py::getattr(builtins, CORE_ID("compile")), args, kwargs));
        return py::check(PyObject_RichCompareBool(cached, compiled, Py_EQ)) != 0;
    } catch (const py::Error&) {
        // A cache that does not load, or a source that does not compile any
        // more: the two differ.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return false;
    }
}

Ref spec_of(PyObject* module);

// Whether `loader` is a plain source loader: one whose class reads, stamps,
// compiles and runs a module's source file as `SourceFileLoader` itself
// does. Only for such a loader is the file, compiled, the code the module
// runs, and its bytecode cache stamped with that file.
bool plain_source_loader(PyObject* loader) {
    Ref machinery = py::check(PyImport_ImportModule("importlib.machinery"));
    Ref plain = py::getattr(machinery, CORE_ID("SourceFileLoader"));
    if (!PyType_Check(plain.get())) return false;
    if (!PyObject_TypeCheck(loader, reinterpret_cast<PyTypeObject*>(plain.get()))) return false;
    for (PyObject* name : {CORE_ID("exec_module"), CORE_ID("get_code"), CORE_ID("source_to_code"), CORE_ID("get_data"),
                           CORE_ID("path_stats")}) {
        if (py::getattr(reinterpret_cast<PyObject*>(Py_TYPE(loader)), name).get() != py::getattr(plain, name).get())
            return false;
    }
    return true;
}

// Whether the source of the host's module `module`, whose file is `file`,
// changed since the host imported it, as far as its bytecode cache tells: a
// cache whose header does not match the source, whose code is not the
// source's, and which the import would have written again from the source
// it read (caches written, and the cache's folder writable). Without such a
// cache, or for a module that a loader of its own loaded, nothing tells; the
// source counts as the one the host ran.
bool changed_since_import(PyObject* module, PyObject* file, const Look& look) {
    Ref spec = spec_of(module);
    if (spec.get() == Py_None || !plain_source_loader(py::getattr(spec, CORE_ID("loader")))) return false;
    Ref cache_name = Ref::borrow(PyDict_GetItemWithError(PyModule_GetDict(module), CORE_ID("__cached__")));
    if (!cache_name) {
        if (PyErr_Occurred()) py::raise();
        return false;
    }
    if (!PyUnicode_Check(cache_name.get()) || py::check(PyObject_RichCompareBool(cache_name, file, Py_EQ)))
        return false;
    Ref cache = file_bytes(cache_name);
    if (!cache || PyBytes_GET_SIZE(cache.get()) < 16) return false;
    const auto* header = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(cache.get()));
    Ref util = py::check(PyImport_ImportModule("importlib.util"));
    Ref magic = py::getattr(util, CORE_ID("MAGIC_NUMBER"));
    if (!PyBytes_Check(magic.get()) || PyBytes_GET_SIZE(magic.get()) != 4 ||
        std::memcmp(PyBytes_AS_STRING(magic.get()), header, 4) != 0)
        return false;
    const auto& stamp = *look.stamp;
    if (le32_is(header, 4, 0)) {
        // Stamped with the source's whole seconds and size, as the import
        // compares them.
        if (le32_is(header, 8, static_cast<unsigned long long>(stamp.seconds)) &&
            le32_is(header, 12, static_cast<unsigned long long>(stamp.size)))
            return false;
    } else {
        // Stamped with a hash of the source: one whose source the import
        // does not look at is what the module runs, whatever the source.
        Ref imp = py::check(PyImport_ImportModule("_imp"));
        Ref checking = py::getattr(imp, CORE_ID("check_hash_based_pycs"));
        const bool checked_source = (header[4] & 2) != 0;
        const bool always = py::check(PyObject_RichCompareBool(checking, CORE_ID("always"), Py_EQ)) != 0;
        const bool never = py::check(PyObject_RichCompareBool(checking, CORE_ID("never"), Py_EQ)) != 0;
        if (never || (!checked_source && !always)) return false;
        Ref external = py::check(PyImport_ImportModule("importlib._bootstrap_external"));
        Ref key = py::getattr(external, CORE_ID("_RAW_MAGIC_NUMBER"));
        Ref hash = py::call_method(imp, CORE_ID("source_hash"), key.get(), look.source.get());
        if (PyBytes_Check(hash.get()) && PyBytes_GET_SIZE(hash.get()) == 8 &&
            std::memcmp(PyBytes_AS_STRING(hash.get()), header + 8, 8) == 0)
            return false;
    }
    if (compiles_to_cache(file, cache, look)) return false;
    // A cache that the import could not write again may be older than the
    // host's import.
    Ref sys = global(CORE_ID("sys"));
    if (py::truthy(py::getattr(sys, CORE_ID("dont_write_bytecode")))) return false;
    Ref folder = py::call_method(files::os_path(), CORE_ID("dirname"), cache_name.get());
    Ref os = global(CORE_ID("os"));
    return py::truthy(py::call_method(os, CORE_ID("access"), folder.get(), py::getattr(os, CORE_ID("W_OK")).get()));
}

// Whether the host's module `module`, whose file is `file` (its `__file__`,
// text), was edited on disk since its code last ran, or since a search first
// met it: a new stamp is looked at further, and only a new content counts.
// A file whose stamp alone is new has that stamp noted. A module whose last
// run failed part way counts as edited, its content new only when it is
// not the one that failed. `look` is set to the file as it is now (its
// content only when it was read).
bool edited_since_run(PyObject* module, PyObject* file, Look& look) {
    look = Look{file_stamp(file), Ref(), Ref(), false};
    if (!look.stamp) return false;
    Ref noted = Ref::borrow(PyDict_GetItemWithError(module_runs(), file));
    if (!noted) {
        if (PyErr_Occurred()) py::raise();
        // First met: as the host imported it, unless its cache tells of an
        // edit since.
        if (!read_source(file, look)) return false;
        if (changed_since_import(module, file, look)) return look.new_content = true;
        note_run(file, look);
        return false;
    }
    const auto ran = noted_stamp(noted);
    if (!ran) {
        look.new_content = !read_source(file, look) || !PyBytes_Check(noted.get()) ||
                           !py::check(PyObject_RichCompareBool(noted, look.digest, Py_EQ));
        return true;
    }
    if (*ran == *look.stamp) return false;
    if (!read_source(file, look)) return false;
    if (!py::check(PyObject_RichCompareBool(PyTuple_GET_ITEM(noted.get(), 3), look.digest, Py_EQ)))
        return look.new_content = true;
    note_run(file, look);
    return false;
}

// The module's `__spec__`, or None.
Ref spec_of(PyObject* module) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(module, CORE_ID("__spec__"), &found) < 0) py::raise();
    return found ? Ref::steal(found) : Ref::borrow(Py_None);
}

// Whether the code of `module` runs on this thread right now: a module whose
// body builds an Api, reloaded by the host.
bool running_now(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    PyFrameObject* top = PyEval_GetFrame();
    Ref frame = top ? Ref::borrow(reinterpret_cast<PyObject*>(top)) : Ref();
    while (frame) {
        auto* at = reinterpret_cast<PyFrameObject*>(frame.get());
        if (Ref::steal(PyFrame_GetGlobals(at)).get() == globals) return true;
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(at)));
    }
    return false;
}

// The host's modules whose code a search runs again right now, on any
// thread; guarded by the interpreter lock. Each is held by its run.
std::unordered_set<PyObject*> g_running;

// The host's modules that a search decided to run again and that no search
// has run since, on any thread: id -> module. A search that meets one runs
// it, whichever search decided so.
PyObject* due_runs() { return CORE_CACHED(PyDict_New()); }

bool due(PyObject* module) {
    Ref key = py::check(PyLong_FromVoidPtr(module));
    return py::check(PyDict_Contains(due_runs(), key)) != 0;
}

void set_due(PyObject* module, bool value) {
    Ref key = py::check(PyLong_FromVoidPtr(module));
    if (value) {
        py::check(PyDict_SetItem(due_runs(), key, module));
    } else if (PyDict_DelItem(due_runs(), key) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) py::raise();
        PyErr_Clear();
    }
}

// The loader that runs the host's module `module` again from its file
// `file`, as `importlib.reload` does: the one of the module's own spec, so
// that its name, its package and its relative imports stay the host's; and
// that spec. Null for a module that cannot be run so (no spec of its file,
// an extension module).
std::pair<Ref, Ref> loader_again(PyObject* module, PyObject* file) {
    Ref spec = spec_of(module);
    if (spec.get() == Py_None) return {};
    Ref origin = py::getattr(spec, CORE_ID("origin"));
    if (!PyUnicode_Check(origin.get()) ||
        !py::check(PyObject_RichCompareBool(file_key(origin), file_key(file), Py_EQ)))
        return {};
    Ref loader = py::getattr(spec, CORE_ID("loader"));
    if (loader.get() == Py_None || !py::check(PyObject_HasAttr(loader, CORE_ID("exec_module")))) return {};
    Ref machinery = py::check(PyImport_ImportModule("importlib.machinery"));
    if (py::check(PyObject_IsInstance(loader, py::getattr(machinery, CORE_ID("ExtensionFileLoader"))))) return {};
    return {std::move(loader), std::move(spec)};
}

// The module's `__file__` when it is text; null otherwise.
Ref module_file(PyObject* module) {
    Ref file = Ref::borrow(PyDict_GetItemWithError(PyModule_GetDict(module), CORE_ID("__file__")));
    if (!file) {
        if (PyErr_Occurred()) py::raise();
        return Ref();
    }
    return PyUnicode_Check(file.get()) ? file : Ref();
}

// Runs the host's module `module` again with `loader`. A plain source loader
// runs the source this search read, compiled as that loader compiles it:
// its own way would take a bytecode cache whose stamp still matches a source
// edited within the same second to the same size.
void exec_again(PyObject* loader, PyObject* module, PyObject* file, const Look& look) {
    if (!look.source || !plain_source_loader(loader)) {
        py::call_method(loader, CORE_ID("exec_module"), module);
        return;
    }
    Ref code = py::call_method(loader, CORE_ID("source_to_code"), look.source.get(), file);
    if (!PyCode_Check(code.get())) py::raise(PyExc_TypeError, "source_to_code returned no code object");
    PyObject* globals = PyModule_GetDict(module);
    py::check(PyEval_EvalCode(code, globals, globals));
}

// Runs the code of the host's module `module` (file `file`) again into that
// module when it is due to run or its file was edited since its code last
// ran. One run at a time, under the lock that the interpreter's imports and
// reloads take for the module's name: a search on another thread waits for
// the run, then finds the file noted and the module no longer due, and takes
// the module as it now stands, rather than run it once more or take it half
// run.
void run_again(PyObject* module, PyObject* file, PyObject* loader, PyObject* spec) {
    Ref bootstrap = py::check(PyImport_ImportModule("importlib._bootstrap"));
    Ref lock = py::call(py::getattr(bootstrap, CORE_ID("_ModuleLockManager")), py::getattr(spec, CORE_ID("name")));
    py::call_method(lock, CORE_ID("__enter__"));
    auto unlock = [&] { py::call_method(lock, CORE_ID("__exit__"), Py_None, Py_None, Py_None); };
    try {
        Look look;
        const bool again = due(module) | edited_since_run(module, file, look);
        if (again) {
            // The file as this run reads it, also for a loader that runs
            // the code in a way of its own.
            if (!look.source) read_source(file, look);
            SearchRun::note(module);
            g_running.insert(module);
            struct Ran {
                PyObject* module;
                ~Ran() { g_running.erase(module); }
            } ran{module};
            try {
                set_due(module, false);
                exec_again(loader, module, file, look);
            } catch (const py::Error&) {
                // A run that failed part way is run again by the next search,
                // as a module of the registry's own is.
                while_failing([&] {
                    py::check(PyDict_SetItem(module_runs(), file, look.digest ? look.digest.get() : Py_None));
                });
                throw;
            }
            note_run(file, look);
        }
    } catch (const py::Error&) {
        while_failing(unlock);
        throw;
    } CORE_LET_THREAD_END_THROUGH catch (...) {
        // Not an error of the interpreter's (memory running out): the
        // module's import lock is given back all the same.
        while_failing(unlock);
        throw;
    }
    unlock();
}

// Runs the code of the host's module `module` again from its file, into that
// module, when it is due to run or its file was edited since its code last
// ran. A module that cannot be run so, or whose code is running now, is
// taken as it stands.
void run_if_edited(PyObject* module) {
    Ref file = module_file(module);
    if (!file) return;
    Look look;
    // A run on another thread, or one decided by another search, counts as
    // an edit, so that this search waits for it.
    if ((g_running.count(module) == 0 && !due(module) && !edited_since_run(module, file, look)) ||
        running_now(module))
        return;
    auto [loader, spec] = loader_again(module, file);
    if (!loader) return;
    run_again(module, file, loader, spec);
}

// ---------------------------------------------------------------------------
// The host's modules of a check folder, run again together.
//
// A check module takes names from the modules beside it (a helper function,
// a base class), which hold on to the code they were made from. When one of
// the host's modules of a searched folder was edited, it runs again, and so
// does each of them that holds check classes and takes names from it,
// directly or through others, together with the modules on the way between
// them; each runs after the ones it takes names from. Modules outside the
// searched folders stay as the host loaded them.

// A host's module of a searched folder.
struct Member {
    Ref module;
    Ref file;
    Ref loader;
    Ref spec;
    std::vector<size_t> takes;  // the members it takes names from
    // The members that hold the same plain value (a text, a number, a
    // dictionary) under the same name: one of the two took it from the other
    // (`from .config import LEVEL`), which one is not told.
    std::vector<size_t> shares;
    bool holds_checks = false;  // a class below `Check.Base` among its names
    bool changed = false;       // to run again
    bool others = false;        // another search ran it or was to run it as this one looked
    bool spreads = false;       // its code is new: the members that take names from it run too
    bool runs = false;
    Look look;
};

// Whether `c` separates the parts of a file name on this platform.
bool separator(Py_UCS4 c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Whether the folder `key` (as the index spells folders) is `folder` or lies
// below it: the parts of `key` after `folder` never climb above it with
// "..", as a module imported from a path entry like `checks/../lib` does.
bool within(PyObject* key, PyObject* folder) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(folder);
    const Py_ssize_t total = PyUnicode_GET_LENGTH(key);
    if (length == 0 || py::check(PyUnicode_Tailmatch(key, folder, 0, length, -1)) != 1) return false;
    if (total == length) return true;
    if (!separator(PyUnicode_READ_CHAR(key, length)) && !separator(PyUnicode_READ_CHAR(folder, length - 1)))
        return false;
    Py_ssize_t depth = 0;
    for (Py_ssize_t at = length; at < total;) {
        Py_ssize_t end = at;
        while (end < total && !separator(PyUnicode_READ_CHAR(key, end))) ++end;
        const Py_ssize_t size = end - at;
        const bool dot = size > 0 && PyUnicode_READ_CHAR(key, at) == '.';
        if (size == 2 && dot && PyUnicode_READ_CHAR(key, at + 1) == '.') {
            if (--depth < 0) return false;
        } else if (size > 0 && !(size == 1 && dot)) {
            ++depth;
        }
        at = end + 1;
    }
    return true;
}

// Whether the last part of the file name `file` is `__init__` with a suffix:
// a package's own module, which a search of its folder does not load.
bool package_init(PyObject* file) {
    Ref name = py::check(PyUnicode_Substring(file, last_part(file), PyUnicode_GET_LENGTH(file)));
    return py::check(PyUnicode_Tailmatch(name, CORE_ID("__init__."), 0, PyUnicode_GET_LENGTH(name.get()), -1)) == 1;
}

// The host's modules whose files lie in the folder `directory` or below it,
// folder by folder, each folder's in table order: modules that the host
// imported before the searches running now began, one per file, that the
// registry did not load itself, that no search running now has run, whose
// code does not run right now, and that can run again from their files.
std::vector<Member> host_members(PyObject* modules, PyObject* directory) {
    std::vector<Member> members;
    ModuleIndex* index = module_index(modules);
    if (!index || !PyUnicode_Check(directory)) return members;
    Ref text = py::check(PyUnicode_Substring(directory, 0, PyUnicode_GET_LENGTH(directory)));
    Ref spellings = py::check(PySet_New(nullptr));
    py::check(PySet_Add(spellings, compared(text)));
    Ref normal = py::call_method(files::os_path(), CORE_ID("normpath"), text.get());
    if (PyUnicode_CheckExact(normal.get())) py::check(PySet_Add(spellings, compared(normal)));
    // The folder with its links followed, and the folders of the index named
    // like it that lead there: the host may have imported its package
    // through a link to the folder, or the folder may be given as one.
    Ref real = file_key(text);
    if (PyUnicode_CheckExact(real.get())) {
        py::check(PySet_Add(spellings, compared(real)));
        Ref named = compared(py::check(PyUnicode_Substring(real, last_part(real), PyUnicode_GET_LENGTH(real.get()))));
        Ref alike = py::check(PyList_New(0));
        Py_ssize_t at = 0;
        PyObject *folder, *entries;
        while (PyDict_Next(index->folders, &at, &folder, &entries)) {
            if (py::check(PySet_Contains(spellings, folder))) continue;
            Ref part = py::check(PyUnicode_Substring(folder, last_part(folder), PyUnicode_GET_LENGTH(folder)));
            if (py::check(PyObject_RichCompareBool(compared(part), named, Py_EQ))) py::check(PyList_Append(alike, folder));
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(alike.get()); ++i) {
            PyObject* folder = PyList_GET_ITEM(alike.get(), i);
            if (py::check(PyObject_RichCompareBool(file_key(folder), real, Py_EQ)))
                py::check(PySet_Add(spellings, folder));
        }
    }
    Ref folders = py::check(PySequence_List(spellings));
    // The entries of the folders that the index lists there, folder by folder.
    Ref found = py::check(PyList_New(0));
    Py_ssize_t pos = 0;
    PyObject *key, *listed;
    while (PyDict_Next(index->folders, &pos, &key, &listed)) {
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(folders.get()); ++j) {
            if (!within(key, PyList_GET_ITEM(folders.get(), j))) continue;
            const Py_ssize_t end = PyList_GET_SIZE(found.get());
            py::check(PyList_SetSlice(found, end, end, listed));
            break;
        }
    }
    std::vector<std::pair<Ref, Ref>> entries;  // (name, module)
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
        PyObject* entry = PyList_GET_ITEM(found.get(), i);
        entries.emplace_back(Ref::borrow(PyTuple_GET_ITEM(entry, 0)), Ref::borrow(PyTuple_GET_ITEM(entry, 1)));
    }
    std::unordered_set<PyObject*> taken;
    Ref files_taken = py::check(PySet_New(nullptr));
    for (auto& [name, module] : entries) {
        if (taken.count(module.get())) continue;
        PyObject* now = PyDict_GetItemWithError(modules, name);
        if (!now) {
            if (PyErr_Occurred()) py::raise();
            continue;
        }
        if (now != module.get() || !PyModule_Check(module.get()) || !SearchRun::imported_before(module)) continue;
        Ref file = module_file(module);
        if (!file || package_init(file)) continue;
        Ref record = Ref::borrow(PyDict_GetItemWithError(loaded_modules(), name));
        if (!record && PyErr_Occurred()) py::raise();
        if (record && PyTuple_Check(record.get()) && PyTuple_GET_ITEM(record.get(), 0) == module.get()) continue;
        if (py::check(PySet_Contains(files_taken, file))) continue;
        if (SearchRun::ran(module) || initializing(module) || running_now(module)) continue;
        auto [loader, spec] = loader_again(module, file);
        if (!loader) continue;
        taken.insert(module.get());
        py::check(PySet_Add(files_taken, file));
        Member member;
        member.module = module;
        member.file = file;
        member.loader = std::move(loader);
        member.spec = std::move(spec);
        members.push_back(std::move(member));
    }
    return members;
}

// The name of the module that `value` comes from, as its `__module__` names
// it: a class's, a function's, or else its class's; null when none is
// text. No Python code runs here.
PyObject* origin_module(PyObject* value) {
    PyObject* type = PyType_Check(value) ? value : reinterpret_cast<PyObject*>(Py_TYPE(value));
    PyObject* name = nullptr;
    if (PyFunction_Check(value)) {
        name = reinterpret_cast<PyFunctionObject*>(value)->func_module;
    } else if (PyType_HasFeature(reinterpret_cast<PyTypeObject*>(type), Py_TPFLAGS_HEAPTYPE)) {
        name = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(type)->tp_dict, CORE_ID("__module__"));
        if (!name && PyErr_Occurred()) py::raise();
    }
    return name && PyUnicode_CheckExact(name) ? name : nullptr;
}

// Whether `name` is a module's own attribute (`__name__`, `__builtins__`):
// the same objects under them tell nothing of one module taking names from
// another.
bool dunder(PyObject* name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    return length > 4 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_' &&
           PyUnicode_READ_CHAR(name, length - 1) == '_' && PyUnicode_READ_CHAR(name, length - 2) == '_';
}

// Which members each member takes names from (a member module among its
// names, or a class, function or object of one), which share plain values
// by name, and which hold check classes.
void find_ties(std::vector<Member>& members) {
    std::unordered_map<PyObject*, size_t> by_module;
    Ref by_name = py::check(PyDict_New());
    for (size_t i = 0; i < members.size(); ++i) {
        by_module.emplace(members[i].module.get(), i);
        PyObject* name = PyDict_GetItemWithError(PyModule_GetDict(members[i].module), CORE_ID("__name__"));
        if (!name && PyErr_Occurred()) py::raise();
        if (name && PyUnicode_CheckExact(name))
            py::check(PyDict_SetItem(by_name, name, py::check(PyLong_FromSize_t(i)).get()));
    }
    Ref base = mod::CheckBase.get();
    for (size_t i = 0; i < members.size(); ++i) {
        Member& member = members[i];
        // The names and values as they are now, held: nothing the walk does
        // changes them.
        Ref items = py::check(PyDict_Items(PyModule_GetDict(member.module)));
        std::unordered_set<size_t> takes, shares;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
            PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), k), 0);
            PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), k), 1);
            if (PyType_Check(value) && value != base.get() && PyType_Check(base.get()) &&
                PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value), reinterpret_cast<PyTypeObject*>(base.get())))
                member.holds_checks = true;
            size_t other = members.size();
            if (PyModule_Check(value)) {
                auto at = by_module.find(value);
                if (at != by_module.end()) other = at->second;
            } else if (PyObject* name = origin_module(value)) {
                PyObject* at = PyDict_GetItemWithError(by_name, name);
                if (!at && PyErr_Occurred()) py::raise();
                if (at) other = PyLong_AsSize_t(at);
            } else if (PyUnicode_Check(key) && !dunder(key)) {
                for (size_t j = 0; j < members.size(); ++j) {
                    if (j == i) continue;
                    PyObject* there = PyDict_GetItemWithError(PyModule_GetDict(members[j].module), key);
                    if (!there && PyErr_Occurred()) py::raise();
                    if (there == value && shares.insert(j).second) member.shares.push_back(j);
                }
            }
            if (other < members.size() && other != i && takes.insert(other).second) member.takes.push_back(other);
        }
    }
}

// Decides which members run again: the changed ones whose code is not new
// (a run another search decided, or one that failed); and those whose code
// is new or that take names from one whose code is new, directly or through
// others, when they hold check classes or a member that runs again takes
// names from them. Of two members that share a plain value, either may have
// taken it from the other: the one that runs again runs after the other
// when that one's code is new. An edited member that no check takes names
// from is left to the search, which runs it again only where it meets it.
void choose_runs(std::vector<Member>& members) {
    const size_t n = members.size();
    std::vector<bool> affected(n, false);
    for (size_t i = 0; i < n; ++i) affected[i] = members[i].spreads;
    for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < n; ++i) {
            if (affected[i]) continue;
            for (const auto* ties : {&members[i].takes, &members[i].shares})
                for (size_t j : *ties)
                    if (affected[j]) affected[i] = more = true;
        }
    }
    for (size_t i = 0; i < n; ++i)
        members[i].runs = (members[i].changed && !members[i].spreads) || (affected[i] && members[i].holds_checks);
    for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < n; ++i) {
            if (!members[i].runs) continue;
            for (size_t j : members[i].takes)
                if (affected[j] && !members[j].runs) members[j].runs = more = true;
            for (size_t j : members[i].shares)
                if (members[j].spreads && !members[j].runs) members[j].runs = more = true;
        }
    }
}

// The members that run again, each after the ones it takes names from and
// the edited ones it shares a value with, else in the order they were found (a loop of modules that take names from each
// other in that order).
std::vector<size_t> run_order(const std::vector<Member>& members) {
    const size_t n = members.size();
    std::vector<size_t> order;
    std::vector<bool> placed(n, false);
    for (size_t i = 0; i < n; ++i)
        if (!members[i].runs) placed[i] = true;
    for (;;) {
        size_t next = n, fallback = n;
        for (size_t i = 0; i < n && next == n; ++i) {
            if (placed[i]) continue;
            if (fallback == n) fallback = i;
            bool ready = true;
            for (size_t j : members[i].takes)
                if (!placed[j]) ready = false;
            for (size_t j : members[i].shares)
                if (!placed[j] && members[j].spreads) ready = false;
            if (ready) next = i;
        }
        if (next == n) next = fallback;
        if (next == n) return order;
        placed[next] = true;
        order.push_back(next);
    }
}

// Whether another search ran `file` since this one looked at it as `look`:
// the file noted as this search saw it.
bool ran_as_looked(PyObject* file, const Look& look) {
    if (!look.stamp || !look.digest) return false;
    PyObject* noted = PyDict_GetItemWithError(module_runs(), file);
    if (!noted) {
        if (PyErr_Occurred()) py::raise();
        return false;
    }
    Ref held = Ref::borrow(noted);
    const auto ran = noted_stamp(held);
    return ran && *ran == *look.stamp &&
           py::check(PyObject_RichCompareBool(PyTuple_GET_ITEM(held.get(), 3), look.digest, Py_EQ)) != 0;
}

// Before the search of the folder `directory`: runs again the host's modules
// of the folder that were edited, and the ones that take names from them
// (see above). What a run raises is kept for the search to report where it
// meets the module; an interrupt of the user goes on.
void run_edited_host_modules(PyObject* directory) {
    Ref modules = py::getattr(global(CORE_ID("sys")), CORE_ID("modules"));
    std::vector<Member> members = host_members(modules, directory);
    bool any = false;
    for (Member& member : members) {
        // A run on another thread, or one decided by another search, counts
        // as an edit, so that this search waits for it.
        member.others = g_running.count(member.module.get()) != 0 || due(member.module);
        member.changed = member.others || edited_since_run(member.module, member.file, member.look);
        // What another search runs or decided to run, it runs with the
        // members that take names from it.
        member.spreads = member.look.new_content && g_running.count(member.module.get()) == 0 && !due(member.module);
    }
    // The files were read with the lock given up: a search on another
    // thread may have run a module since, one it was to run among them.
    for (Member& member : members) {
        if (member.changed && g_running.count(member.module.get()) == 0 && !due(member.module) &&
            (member.others || ran_as_looked(member.file, member.look)))
            member.changed = member.spreads = false;
        any = any || member.changed;
    }
    if (any) {
        find_ties(members);
        choose_runs(members);
    }
    // The search takes the members as this decided, but for an edited one
    // left to it.
    for (Member& member : members)
        if (!member.spreads || member.runs) SearchRun::see(member.module);
    if (!any) return;
    const std::vector<size_t> order = run_order(members);
    // A module that another search runs right now is not due again: this
    // search waits for that run.
    for (size_t i : order)
        if (g_running.count(members[i].module.get()) == 0) set_due(members[i].module, true);
    for (size_t i : order) {
        Member& member = members[i];
        try {
            run_again(member.module, member.file, member.loader, member.spec);
        } catch (const py::Error&) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
            SearchRun::failed(member.module, take_exception());
        }
    }
}

[[noreturn]] void raise_name_taken(PyObject* name) {
    Ref message =
        py::check(PyUnicode_FromFormat("the module name %R is taken by a module that is not this check file", name));
    Ref error = py::call(reinterpret_cast<PyObject*>(PyExc_ImportError), message.get());
    py::setattr(error, CORE_ID("name"), name);
    py::raise_instance(error);
}

// Loads the module that `spec` describes under the bare `name`: a new module
// object entered into the module table, or, when a registry loaded that very
// file under that name before, the same module object executed again. A
// module that the host imported from that file is taken as it stands.
Ref load_spec(PyObject* name, PyObject* spec) {
    Ref modules = py::getattr(global(CORE_ID("sys")), CORE_ID("modules"));
    Ref origin = py::getattr(spec, CORE_ID("origin"));
    Ref loader = py::getattr(spec, CORE_ID("loader"));
    if (loader.get() == Py_None) {
        Ref message = py::check(PyUnicode_FromFormat("no loader for the module %R", name));
        py::raise_instance(py::call(reinterpret_cast<PyObject*>(PyExc_ImportError), message.get()));
    }

    Ref existing = module_table_entry(modules, name);
    if (existing && loaded_here(name, existing, origin)) {
        if (!initializing(existing) && !SearchRun::ran(existing)) {
            SearchRun::note(existing);
            py::call_method(loader, CORE_ID("exec_module"), existing.get());
        }
        return existing;
    }
    if (Ref imported = imported_from(modules, existing, origin)) {
        // Check code imported it by its bare name while this search runs:
        // it has just run, and later searches run it again as their own.
        if (imported.get() == existing.get() && !SearchRun::imported_before(imported)) {
            SearchRun::note(imported);
            py::check(PyDict_SetItem(loaded_modules(), name, py::tuple(imported, origin)));
        }
        // The host's module: taken as it stands, unless its file was edited
        // since it was last loaded. What running it again before the search
        // of its folder raised is reported here, in the search's order.
        if (PyModule_Check(imported.get()) && !initializing(imported)) {
            if (Ref error = SearchRun::failure(imported)) {
                restore_exception(error);
                py::raise();
            }
            if (!SearchRun::ran(imported) && !SearchRun::seen(imported)) run_if_edited(imported);
        }
        return imported;
    }
    if (existing) raise_name_taken(name);

    Ref util = py::check(PyImport_ImportModule("importlib.util"));
    Ref module = py::call_method(util, CORE_ID("module_from_spec"), spec);
    const uint64_t before = PyDict_Check(modules.get()) ? version_tag(modules) : 0;
    py::check(PyObject_SetItem(modules, name, module));
    if (PyDict_Check(modules.get())) registry_changed(modules, before, version_tag(modules), name, module);
    try {
        SearchRun::note(module);
        py::call_method(loader, CORE_ID("exec_module"), module.get());
    } catch (const py::Error&) {
        // A module that failed its first execution leaves the table, as an
        // import that fails does.
        while_failing([&] {
            Ref entry = module_table_entry(modules, name);
            if (entry.get() != module.get()) return;
            const uint64_t before = PyDict_Check(modules.get()) ? version_tag(modules) : 0;
            py::check(PyObject_DelItem(modules, name));
            if (PyDict_Check(modules.get())) registry_changed(modules, before, version_tag(modules), name, nullptr);
        });
        throw;
    }
    // As an import does, the module is what the table holds after the run:
    // a module may put another object in its place.
    Ref entered = module_table_entry(modules, name);
    if (!entered) entered = module;
    Ref record = py::tuple(entered, origin);
    py::check(PyDict_SetItem(loaded_modules(), name, record));
    return entered;
}

// _load_module(importer, name, scope): the loaded module, or None after the
// warning "Import Failed: {} - {}".
PyObject* Classes_load_module(PyObject* const* a) {
    PyObject* importer = a[1];
    PyObject* name = a[2];
    try {
        Ref spec = py::call_method(importer, CORE_ID("find_spec"), name);
        if (spec.get() == Py_None) {
            Ref error = py::call(reinterpret_cast<PyObject*>(PyExc_ModuleNotFoundError),
                                 py::check(PyUnicode_FromFormat("No module named %R", name)).get());
            py::raise_instance(error);
        }
        return load_spec(name, spec).release();
    } catch (const py::Error&) {
        warn_import_failed(name, true);
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Display order.

// `group` sorted by each class's `sort_index`, keeping the order of arrival
// among equal values.
void sort_by_index(PyObject* group) {
    const Py_ssize_t n = PyList_GET_SIZE(group);
    Ref keyed = py::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* cls = PyList_GET_ITEM(group, i);
        Ref index = py::getattr(cls, CORE_ID("sort_index"));
        Ref arrival = py::check(PyLong_FromSsize_t(i));
        PyList_SET_ITEM(keyed.get(), i, py::tuple(index, arrival, cls).release());
    }
    py::check(PyList_Sort(keyed));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* cls = PyTuple_GET_ITEM(PyList_GET_ITEM(keyed.get(), i), 2);
        Py_INCREF(cls);
        py::check(PyList_SetItem(group, i, cls));
    }
}

// _sort(array): known categories in their fixed order, then the others in
// ascending text order; by `sort_index` within a category.
PyObject* Classes_sort(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* array = a[1];
    if (!PyList_Check(array)) py::raise(PyExc_TypeError, "_sort expects a list of check classes");
    Ref classes = py::check(PyList_GetSlice(array, 0, PyList_GET_SIZE(array)));
    py::check(PyList_SetSlice(array, 0, PyList_GET_SIZE(array), nullptr));

    Ref groups = py::check(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(classes.get()); ++i) {
        PyObject* cls = PyList_GET_ITEM(classes.get(), i);
        Ref key = py::call_method(py::getattr(cls, CORE_ID("category")), CORE_ID("lower"));
        PyObject* group = PyDict_GetItemWithError(groups, key);
        if (!group) {
            if (PyErr_Occurred()) py::raise();
            Ref made = py::check(PyList_New(0));
            py::check(PyDict_SetItem(groups, key, made));
            group = made.get();
        }
        py::check(PyList_Append(group, cls));
    }

    Ref categories = py::check(PyDict_Keys(groups));
    py::check(PyList_Sort(categories));
    Ref order = py::check(PySequence_Tuple(py::getattr(self, CORE_ID("_group_order"))));
    for (Py_ssize_t i = PyTuple_GET_SIZE(order.get()) - 1; i >= 0; --i) {
        PyObject* known = PyTuple_GET_ITEM(order.get(), i);
        const Py_ssize_t at = PySequence_Index(categories, known);
        if (at < 0) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) py::raise();
            PyErr_Clear();
            continue;
        }
        Ref key = Ref::borrow(PyList_GET_ITEM(categories.get(), at));
        py::check(PySequence_DelItem(categories, at));
        py::check(PyList_Insert(categories, 0, key));
    }

    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(categories.get()); ++i) {
        PyObject* category = PyList_GET_ITEM(categories.get(), i);
        PyObject* group = PyDict_GetItemWithError(groups, category);
        if (!group) {
            // A category whose hash or equality changed meanwhile.
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, category);
            py::raise();
        }
        Ref held = Ref::borrow(group);
        sort_by_index(held);
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(held.get()); ++j)
            py::check(PyList_Append(array, PyList_GET_ITEM(held.get(), j)));
    }
    return Py_NewRef(array);
}

}  // namespace

const ClassDecl kClasses{"_Classes", nullptr, nullptr, {
    def("__init__", "directories", Classes_init),
    def("__iter__", "", Classes_iter),
    def("get", "class_id", Classes_get),
    def("get_denied", "", Classes_get_denied),
    def("reload", "", Classes_reload),
    def("_search", "directory, container=None, scope=\"\"", Classes_search),
    def("_load_module", "importer, name, scope", Classes_load_module),
    def("_sort", "array", Classes_sort),
}};

}  // namespace core::check
