// `_Project.Settings`: one project file of the projects folder (format 3)
// while the system runs: its name, description, host target, deleted flag,
// format version, time of the last edit and its record history.
//
// Every read and write of the file's content takes a turn in the file's
// access queue. A damaged file is moved aside while the turn is held, so a
// file that another process has rewritten meanwhile is never taken for it.
// A file name read from a stored form is kept only when it names a file
// right inside the project's folder; any other is treated as missing, and a
// fresh one is made from the project's name.
#include "core/base/files.hpp"
#include "core/base/support.hpp"
#include "core/base/text.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"
#include "core/project/project.hpp"

#include <atomic>
#include <cmath>
#include <optional>

namespace core::project {

using py::Ref;

namespace {

Ref empty_dict() { return py::check(PyDict_New()); }

Ref joined(PyObject* directory, PyObject* filename) {
    return py::call_method(files::os_path(), CORE_ID("join"), directory, filename);
}

// One state of a file, as os.stat gives it: what tells one version of the
// file from another (its modification time in nanoseconds, its size, and
// the file itself by device and index: every write puts a new file in place,
// so a rewrite within one tick of the clock at the same size still shows),
// and its size.
struct FileState {
    Ref stamp;
    Ref size;
};

FileState state_of(PyObject* path) {
    Ref status = py::call_method(files::os_module(), CORE_ID("stat"), path);
    FileState state;
    state.size = py::getattr(status, CORE_ID("st_size"));
    state.stamp = py::tuple(py::getattr(status, CORE_ID("st_mtime_ns")), state.size.get(),
                            py::getattr(status, CORE_ID("st_dev")), py::getattr(status, CORE_ID("st_ino")));
    return state;
}

// The stamp of the file at `path`, or None when no file stands there.
Ref stamp_or_none(PyObject* path) {
    if (!files::path_exists(path)) return Ref::borrow(Py_None);
    try {
        return state_of(path).stamp;
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
        PyErr_Clear();
        return Ref::borrow(Py_None);
    }
}

// The state of its file that the project last read or wrote (None when it
// has seen none).
Ref noted_stamp(PyObject* self) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(self, CORE_ID("_file_stamp"), &found) < 0) py::raise();
    return found ? Ref::steal(found) : Ref::borrow(Py_None);
}

void note_stamp(PyObject* self, PyObject* stamp) { py::setattr(self, CORE_ID("_file_stamp"), stamp); }

// _format(layout, [value])
Ref formatted(const char* layout, PyObject* value) {
    Ref args = py::check(PyList_New(1));
    PyList_SET_ITEM(args.get(), 0, Py_NewRef(value));
    return py::call(global(CORE_ID("_format")), py::str(layout), args);
}

// ---------------------------------------------------------------------------
// Reading a project file

// The file's root object, in one turn of its queue, and its size within
// that turn. `usable` tells whether the file was there and held an object: a
// missing, damaged, foreign or unreadable file gives a new empty dict, after
// the message of its case.
Ref read_in_turn(PyObject* path, bool& usable, Ref* size = nullptr, Ref* stamp = nullptr) {
    usable = false;
    bool damaged = false;
    bool present = false;
    Ref root;
    try {
        Ref queue = py::call(mod::FileJsonAccessQueue.get(), path);
        const auto put_aside = [&] {
            damaged = true;
            log_filled(mod::LoggerError, "Read Corrupted Project: {}", path);
            py::call(mod::FileMoveCorrupted.get(), path);
        };
        files::with_turn(queue, put_aside, false, [&](PyObject* value) {
            root = Ref::borrow(value);
            present = files::path_exists(path);
            if (present && (size || stamp)) {
                FileState state = state_of(path);
                if (size) *size = state.size;
                if (stamp) *stamp = state.stamp;
            }
        });
    } catch (const py::Error&) {
        if (damaged && PyErr_ExceptionMatches(PyExc_ValueError))
            PyErr_Clear();
        else if (!log_caught_exception())
            throw;
        return empty_dict();
    }
    if (!PyDict_Check(root.get())) {
        log_quietly(mod::LoggerWarning, CORE_ID("Incompatible Project File"));
        return empty_dict();
    }
    usable = present;
    return root;
}

}  // namespace

ReadFile read_project_file(PyObject* path) {
    bool usable = false;
    ReadFile read;
    read.root = read_in_turn(path, usable, &read.size, &read.stamp);
    return read;
}

Ref project_from_file(PyObject* cls, PyObject* parent, PyObject* json_path, PyObject* json_data) {
    Ref parts = py::call_method(files::os_path(), CORE_ID("split"), json_path);
    Ref directory, filename;
    unpack_pair(parts, directory, filename);
    return py::call(cls, parent, directory, filename, json_data);
}

// _open(path): the file's root object, or a new empty dict.
PyObject* Settings_open(PyObject* const* a) { return read_project_file(a[0]).root.release(); }

// init(parent, json_path): a project of the class it is called on, made
// from the file.
PyObject* Settings_init_from_file(PyObject* const* a) {
    PyObject* cls = a[0];
    PyObject* json_path = a[2];
    Ref opener = py::getattr(cls, CORE_ID("_open"));
    Ref json_data = call_own(opener.get(), Settings_open, json_path);
    return project_from_file(cls, a[1], json_path, json_data).release();
}

namespace {

PyObject* Settings_predefined_rules(PyObject* const*) {
    return py::call_method(mod::ProjectSettingsRuleList.get(), CORE_ID("predefined")).release();
}

// ---------------------------------------------------------------------------
// The stored form

Ref history_of(PyObject* self) { return py::getattr(self, CORE_ID("history")); }

// Whether two existing paths lead to one file (a link and its target, or
// two spellings of a name on a file system that ignores letter case); not
// when that cannot be told.
bool same_file(PyObject* first, PyObject* second) {
    try {
        return py::truthy(py::call_method(files::os_path(), CORE_ID("samefile"), first, second));
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        PyErr_Clear();
        return false;
    }
}

// The file name a project takes from a stored form whose file name is
// `stored`. A project read from a file whose stored name is that of another
// file of the folder (a copy made to branch a project), and not the same
// file under another name, keeps the name of the file it came from, so that saving it writes that file back and never the
// other project's.
Ref own_file_name(PyObject* self, PyObject* directory, PyObject* stored) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(self, CORE_ID("_filename"), &found) < 0) py::raise();
    Ref own = Ref::steal(found);
    if (!own || !py::truthy(stored) || !is_bare_file_name(directory, own) ||
        py::check(PyObject_RichCompareBool(own, stored, Py_EQ)))
        return Ref::borrow(stored);
    Ref own_path = joined(directory, own);
    Ref stored_path = joined(directory, stored);
    if (!files::path_exists(own_path) || !files::path_exists(stored_path) || same_file(own_path, stored_path))
        return Ref::borrow(stored);
    warn_with_reason("Project File Keeps Its Own Name - {} (it names another file, {})", own, stored);
    return own;
}

std::atomic<uint64_t> g_names_changed{0};

// project._filename = filename; a project that had another file name counts
// as renamed.
void set_file_name(PyObject* self, PyObject* filename) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(self, CORE_ID("_filename"), &found) < 0) py::raise();
    Ref had = Ref::steal(found);
    py::setattr(self, CORE_ID("_filename"), filename);
    if (had && had.get() != filename) {
        // A comparison that fails counts as a change of name.
        const int same = PyObject_RichCompareBool(had, filename, Py_EQ);
        if (same != 1) ++g_names_changed;
        if (same < 0) py::raise();
    }
}

// apply(file_data): every value of the stored form, in the file's order.
PyObject* Settings_apply(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* data = a[1];
    py::setattr(self, CORE_ID("_name"), to_str(get_key(data, CORE_ID("name"), CORE_ID(""))));
    py::setattr(self, CORE_ID("_description"), to_str(get_key(data, CORE_ID("description"), CORE_ID(""))));
    py::call_method(py::getattr(self, CORE_ID("_history")), CORE_ID("load"), data);
    Ref zero = py::integer(0);
    py::setattr(self, CORE_ID("edit_timestamp"), get_key(data, CORE_ID("edit_timestamp"), zero));
    py::setattr(self, CORE_ID("deleted"), get_key(data, CORE_ID("deleted"), Py_False));
    Ref missing = py::integer(-1);
    py::setattr(self, CORE_ID("version"), get_key(data, CORE_ID("version"), missing));
    Ref directory = py::getattr(self, CORE_ID("_directory"));
    Ref filename = to_str(get_key(data, CORE_ID("filename"), CORE_ID("")));
    if (!is_bare_file_name(directory, filename)) filename = Ref::borrow(CORE_ID(""));
    set_file_name(self, own_file_name(self, directory, filename));
    py::setattr(self, CORE_ID("_target"), to_str(get_key(data, CORE_ID("target"), CORE_ID(""))));
    Py_RETURN_NONE;
}

// __init__(related_collection, directory, filename, file_data)
PyObject* Settings_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* directory = a[2];
    PyObject* filename = a[3];
    py::setattr(self, CORE_ID("_collection"), a[1]);
    py::setattr(self, CORE_ID("_directory"), to_str(directory));
    py::setattr(self, CORE_ID("_filename"), to_str(filename));
    py::setattr(self, CORE_ID("_history"), py::call(mod::ProjectSettingsRecordHistory.get(), self));
    // The file the stored form came from, or is saved at. A project without
    // a file name has no file of its own: what it is made from is read for
    // the caller, whose reading names the file.
    Ref source = joined(directory, filename);
    {
        std::optional<ReadingFile> reading;
        if (py::truthy(filename)) reading.emplace(source);
        call_own_method(self, CORE_ID("apply"), Settings_apply, a[4]);
    }
    // The size and stamp of that file as it stands now.
    if (py::truthy(filename) && files::path_exists(source)) {
        FileState state = state_of(source);
        py::setattr(self, CORE_ID("_write_timestamp"), state.size);
        note_stamp(self, state.stamp);
    } else {
        py::setattr(self, CORE_ID("_write_timestamp"), py::check(PyFloat_FromDouble(0.0)));
        note_stamp(self, Py_None);
    }
    Py_RETURN_NONE;
}

// data: keys 1 to 8 of the file, in the file's order.
PyObject* Settings_data(PyObject* const* a) {
    PyObject* self = a[0];
    Ref history = history_of(self);
    Ref out = py::check(PyDict_New());
    auto put = [&](PyObject* key, const Ref& value) { py::check(PyDict_SetItem(out, key, value)); };
    put(CORE_ID("name"), py::call(mod::NamingSpaceFilter.get(), py::getattr(self, CORE_ID("name"))));
    put(CORE_ID("description"), py::getattr(self, CORE_ID("description")));
    put(CORE_ID("records"), py::getattr(history, CORE_ID("data")));
    put(CORE_ID("selected_record"), py::getattr(history, CORE_ID("pointer")));
    put(CORE_ID("deleted"), py::getattr(self, CORE_ID("deleted")));
    put(CORE_ID("version"), py::getattr(self, CORE_ID("version")));
    put(CORE_ID("filename"), py::getattr(self, CORE_ID("filename")));
    put(CORE_ID("target"), py::getattr(self, CORE_ID("target")));
    return out.release();
}

PyObject* Settings_eq(PyObject* const* a) {
    if (!py::check(PyObject_IsInstance(a[1], mod::ProjectSettings.get()))) Py_RETURN_FALSE;
    Ref theirs = py::getattr(a[1], CORE_ID("data"));
    Ref mine = py::getattr(a[0], CORE_ID("data"));
    return py::boolean(py::check(PyObject_RichCompareBool(theirs, mine, Py_EQ))).release();
}

// ---------------------------------------------------------------------------
// Properties

PyObject* Settings_directory(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_directory")); }
PyObject* Settings_filename(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_filename")); }
PyObject* Settings_name(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_name")); }
PyObject* Settings_description(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_description")); }
PyObject* Settings_target(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_target")); }
PyObject* Settings_history(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_history")); }

// A setter of a text field: text is kept through `_str`, anything else is
// ignored.
void set_text(PyObject* self, PyObject* field, PyObject* text) {
    if (is_text(text)) py::setattr(self, field, to_str(text));
}

PyObject* Settings_set_name(PyObject* const* a) {
    set_text(a[0], CORE_ID("_name"), a[1]);
    Py_RETURN_NONE;
}

PyObject* Settings_set_description(PyObject* const* a) {
    set_text(a[0], CORE_ID("_description"), a[1]);
    Py_RETURN_NONE;
}

// _ensure_filename(): a project with a name and no file name gets one: the
// ASCII form of its name, "_" and eight random hexadecimal digits, ".json".
PyObject* Settings_ensure_filename(PyObject* const* a) {
    PyObject* self = a[0];
    Ref name = py::getattr(self, CORE_ID("name"));
    if (py::truthy(py::getattr(self, CORE_ID("filename"))) || !py::truthy(name)) Py_RETURN_NONE;
    py::setattr(self, CORE_ID("_filename"), file_name_with_code(name, random_hex(8)));
    Py_RETURN_NONE;
}

PyObject* Settings_path(PyObject* const* a) {
    PyObject* self = a[0];
    call_own_method(self, CORE_ID("_ensure_filename"), Settings_ensure_filename);
    return joined(py::getattr(self, CORE_ID("directory")), py::getattr(self, CORE_ID("filename"))).release();
}

PyObject* Settings_compatible(PyObject* const* a) {
    Ref version = py::getattr(a[0], CORE_ID("version"));
    Ref current = mod::ProjectSettingsVersion.get();
    return py::boolean(py::check(PyObject_RichCompareBool(version, current, Py_EQ))).release();
}

// ---------------------------------------------------------------------------
// Operations

PyObject* Settings_iter(PyObject* const* a) { return PyObject_GetIter(history_of(a[0])); }

PyObject* Settings_delete(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("deleted"), Py_True);
    Py_RETURN_NONE;
}

// get_record_promise(): a copy of the record in use, made a new version.
PyObject* Settings_get_record_promise(PyObject* const* a) {
    Ref record = py::call_method(history_of(a[0]), CORE_ID("get_record"));
    py::call_method(record, CORE_ID("clear_author"));
    py::call_method(record, CORE_ID("clear_comment"));
    py::call_method(record, CORE_ID("clear_timestamp"));
    return record.release();
}

// clone(): a new project of this class's base, from this one's stored form.
PyObject* Settings_clone(PyObject* const* a) {
    PyObject* self = a[0];
    Ref collection = py::getattr(self, CORE_ID("_collection"));
    Ref directory = py::getattr(self, CORE_ID("_directory"));
    Ref filename = py::getattr(self, CORE_ID("_filename"));
    Ref data = py::getattr(self, CORE_ID("data"));
    return py::call(mod::ProjectSettings.get(), collection, directory, filename, data).release();
}

PyObject* Settings_clear_name(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("name"), CORE_ID(""));
    Py_RETURN_NONE;
}

PyObject* Settings_clear_filename(PyObject* const* a) {
    set_file_name(a[0], CORE_ID(""));
    Py_RETURN_NONE;
}

PyObject* Settings_mark_edited(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("edit_timestamp"), py::call_method(global(CORE_ID("time")), CORE_ID("time")));
    Py_RETURN_NONE;
}

PyObject* Settings_save(PyObject* const* a) {
    PyObject* self = a[0];
    call_own_method(self, CORE_ID("mark_edited"), Settings_mark_edited);
    py::call_method(py::getattr(self, CORE_ID("_collection")), CORE_ID("save_project"), self);
    Py_RETURN_NONE;
}

// The path of a project that has a file name (one is made when it has a
// name); nothing for a project with neither, whose path would be its folder.
Ref file_path(PyObject* self) {
    Ref path = py::getattr(self, CORE_ID("path"));
    if (!py::truthy(py::getattr(self, CORE_ID("filename")))) return Ref();
    return path;
}

// Whether a project can be made from `json_data` whose values can take part
// in a collection; a warning names the file when it cannot.
bool can_take(PyObject* self, PyObject* path, PyObject* json_data) {
    try {
        Ref collection = py::getattr(self, CORE_ID("_collection"));
        Ref directory = py::getattr(self, CORE_ID("_directory"));
        Ref probe = py::call(mod::ProjectSettings.get(), collection, directory, CORE_ID(""), json_data);
        if (const char* why = malformation(probe)) {
            warn_skipped_file(path, py::str(why));
            return false;
        }
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        warn_skipped_file(path, exception_text(take_exception()));
        return false;
    }
    return true;
}

// reload(): the file's values replace the project's, and the project notes
// the version of the file it read. A file that cannot be read (damaged and
// moved aside, foreign, unreadable, gone) or whose values cannot make a
// project changes nothing, so the project keeps the values it has rather
// than losing them.
PyObject* Settings_reload(PyObject* const* a) {
    PyObject* self = a[0];
    Ref path = file_path(self);
    if (!path || !files::path_exists(path)) Py_RETURN_NONE;
    ReadingFile reading(path);
    Ref opener = py::getattr(self, CORE_ID("_open"));
    Ref json_data;
    Ref stamp;
    if (is_impl(opener, Settings_open)) {
        bool usable = false;
        json_data = read_in_turn(path, usable, nullptr, &stamp);
        // The version read is noted even when it makes no project: it is
        // not read again until it changes.
        if (stamp) note_stamp(self, stamp);
        if (!usable || !can_take(self, path, json_data)) Py_RETURN_NONE;
    } else {
        stamp = stamp_or_none(path);
        json_data = py::call(opener, path.get());
    }
    call_own_method(self, CORE_ID("apply"), Settings_apply, json_data);
    note_stamp(self, stamp ? stamp.get() : Py_None);
    Py_RETURN_NONE;
}

// The target of the link at `path` when it lies outside the folder
// `directory` (writing the project would replace a file there); null for a
// path that is no link, or whose target lies right inside the folder.
Ref link_target_outside(PyObject* directory, PyObject* path) {
    Ref ospath = files::os_path();
    if (!py::truthy(py::call_method(ospath, CORE_ID("islink"), path))) return Ref();
    Ref target = py::call_method(ospath, CORE_ID("realpath"), path);
    Ref folder = py::call_method(ospath, CORE_ID("realpath"), directory);
    Ref parent = py::call_method(ospath, CORE_ID("dirname"), target);
    Ref mine = py::call_method(ospath, CORE_ID("normcase"), parent);
    Ref theirs = py::call_method(ospath, CORE_ID("normcase"), folder);
    if (py::check(PyObject_RichCompareBool(mine, theirs, Py_EQ))) return Ref();
    return target;
}

bool same_stamp(PyObject* stamp, PyObject* other) { return py::check(PyObject_RichCompareBool(stamp, other, Py_EQ)); }

// Whether the project's edit time is later than that of the stored form
// `content`, as its file holds it now (0 when it holds none that is a
// number).
bool newer_than_file(PyObject* self, PyObject* content) {
    Ref stored;
    if (PyDict_Check(content)) {
        PyObject* found = PyDict_GetItemWithError(content, CORE_ID("edit_timestamp"));
        if (!found && PyErr_Occurred()) py::raise();
        if (found && !PyBool_Check(found) &&
            (PyLong_Check(found) || (PyFloat_Check(found) && std::isfinite(PyFloat_AS_DOUBLE(found)))))
            stored = Ref::borrow(found);
    }
    if (!stored) stored = py::integer(0);
    Ref edited = py::getattr(self, CORE_ID("edit_timestamp"));
    return py::check(PyObject_RichCompareBool(edited, stored, Py_GT));
}

// A write broken off (an interruption) once the new file may be in place:
// when the file at `path` is no longer the one stamped `before`, within the
// write's turn, it is this write's, and the project notes it as written.
void note_if_replaced(PyObject* self, PyObject* path, PyObject* before) {
    Ref now = stamp_or_none(path);
    if (now.get() == Py_None || same_stamp(now, before)) return;
    py::setattr(self, CORE_ID("_write_timestamp"), PyTuple_GET_ITEM(now.get(), 1));
    note_stamp(self, now);
    WriteGuard::wrote(self, now);
    WriteWatch::report(self, WriteWatch::kWritten);
}

// write(): the project's stored form, with "edit_timestamp" last, replaces
// the file's content in one turn of its queue; the text is made whole before
// the file is touched, so a failure leaves the old file. A damaged file at
// the path, or one that holds no object, is moved aside within that turn and
// the project written in its place; one that cannot be moved aside is kept
// and nothing is written. A file that changed since the project last read or
// wrote it is overwritten (the last writer wins) after a warning, unless a
// guard of the writing thread finds it as new or newer (WriteGuard); a link
// to a file outside the project's folder is never written through. Failures
// are logged with the file and never raised; the watches of the project
// hear how the write ended.
PyObject* Settings_write(PyObject* const* a) {
    PyObject* self = a[0];
    const Ref seen = WriteGuard::seen_for(self);
    Ref path;
    Ref directory;
    Ref refused;
    bool left = false;
    bool replaced = false;  // the file holds the project: what fails after is no lost write
    try {
        path = py::getattr(self, CORE_ID("path"));
        Ref data = py::getattr(self, CORE_ID("data"));
        if (!PyDict_Check(data.get())) py::raise(PyExc_TypeError, "the stored form of a project must be a dict");
        py::check(PyDict_SetItem(data, CORE_ID("edit_timestamp"), py::getattr(self, CORE_ID("edit_timestamp"))));
        directory = py::getattr(self, CORE_ID("directory"));
        Ref queue = py::call(mod::FileJsonAccessQueue.get(), path);
        const auto put_aside = [&] {
            log_filled(mod::LoggerError, "Read Corrupted Project: {}", path);
            files::move_aside(path);
        };
        files::with_turn(queue, put_aside, true, [&](PyObject* content) {
            refused = link_target_outside(directory, path);
            if (refused) return;
            if (!PyDict_Check(content)) {
                log_quietly(mod::LoggerWarning, CORE_ID("Incompatible Project File"));
                files::move_aside(path);
            }
            Ref found = stamp_or_none(path);
            if (seen && found.get() != Py_None && !same_stamp(found, seen) && !newer_than_file(self, content)) {
                left = true;
                return;
            }
            if (found.get() != Py_None && !same_stamp(found, noted_stamp(self)))
                log_filled(mod::LoggerWarning, "Project File Changed Elsewhere Since Read, Overwritten - {}", path);
            try {
                py::call(mod::FileJsonWrite.get(), path, data);
            } catch (const py::Error&) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) while_failing([&] { note_if_replaced(self, path, found); });
                throw;
            }
            replaced = true;
            WriteWatch::report(self, WriteWatch::kWritten);
            FileState state = state_of(path);
            py::setattr(self, CORE_ID("_write_timestamp"), state.size);
            note_stamp(self, state.stamp);
            WriteGuard::wrote(self, state.stamp);
        });
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        // A write that did not reach the file failed because the folder did
        // not answer when the folder is not there now, or when the failure
        // says a path was missing (as the file's queue says of a folder that
        // is gone): the share may have come back since the failure, and a
        // write right inside a folder that answers meets no missing
        // directory.
        const bool missing = PyErr_ExceptionMatches(PyExc_FileNotFoundError);
        const bool os_error = PyErr_ExceptionMatches(PyExc_OSError);
        Ref error = take_exception();
        const bool away = !replaced && (missing || (os_error && folder_away(directory)));
        // The record names the file, once.
        Ref line = exception_text(error);
        if (path && is_text(path) && !py::check(PySequence_Contains(line, path)))
            line = py::call_method(py::str("{} - Project Not Saved: {}"), CORE_ID("format"), line, path);
        log_quietly(mod::LoggerException, line);
        WriteWatch::report(self, WriteWatch::kFailed, away);
        Py_RETURN_NONE;
    }
    if (left) {
        log_filled(mod::LoggerDebug, "Project File Newer Than The Copy To Write, Kept - {}", path);
        WriteWatch::report(self, WriteWatch::kLeft);
        Py_RETURN_NONE;
    }
    if (refused) warn_with_reason("Project Not Saved - {} (it links to {}, outside the projects folder)", path, refused);
    WriteWatch::report(self, refused ? WriteWatch::kFailed : WriteWatch::kWritten);
    Py_RETURN_NONE;
}

// is_outdated(): whether the file was rewritten in any way since this
// object last read or wrote it.
PyObject* Settings_is_outdated(PyObject* const* a) {
    PyObject* self = a[0];
    Ref path = file_path(self);
    if (!path) Py_RETURN_FALSE;
    Ref stamp = stamp_or_none(path);
    if (stamp.get() == Py_None) Py_RETURN_FALSE;
    return py::boolean(!py::check(PyObject_RichCompareBool(stamp, noted_stamp(self), Py_EQ))).release();
}

}  // namespace

namespace {
thread_local WriteWatch* g_watches = nullptr;
thread_local WriteGuard* g_guards = nullptr;
}  // namespace

WriteWatch::WriteWatch(PyObject* project) : project_(project), outer_(g_watches) { g_watches = this; }

WriteWatch::~WriteWatch() { g_watches = outer_; }

void WriteWatch::report(PyObject* project, Outcome outcome, bool away) {
    for (WriteWatch* watch = g_watches; watch; watch = watch->outer_) {
        if (watch->project_ != project) continue;
        watch->outcome_ = outcome;
        watch->away_ = away;
    }
}

WriteGuard::WriteGuard(PyObject* project, PyObject* seen)
    : project_(project), seen_(Ref::borrow(seen)), outer_(g_guards) {
    g_guards = this;
}

WriteGuard::~WriteGuard() { g_guards = outer_; }

Ref WriteGuard::seen_for(PyObject* project) {
    for (WriteGuard* guard = g_guards; guard; guard = guard->outer_)
        if (guard->project_ == project) return guard->seen_;
    return Ref();
}

void WriteGuard::wrote(PyObject* project, PyObject* stamp) {
    for (WriteGuard* guard = g_guards; guard; guard = guard->outer_)
        if (guard->project_ == project) guard->seen_ = Ref::borrow(stamp);
}

Ref noted_file_stamp(PyObject* project) { return noted_stamp(project); }

bool folder_away(PyObject* directory) {
    if (!directory || !is_text(directory)) return false;
    bool answers = true;
    best_effort([&] { answers = files::path_exists(directory); });
    return !answers;
}

bool rewritten_since_noted(PyObject* project, PyObject* path) {
    Ref stamp = stamp_or_none(path);
    return stamp.get() != Py_None && !same_stamp(stamp, noted_stamp(project));
}

Ref file_name_with_code(PyObject* name, PyObject* code) {
    Ref ascii = py::call(mod::NamingSpaceFilter.get(), py::call(mod::NamingForceAscii.get(), name));
    Ref stem = Ref::borrow(code);
    if (py::truthy(ascii)) {
        Ref args = py::tuple(ascii, code);
        stem = py::call(global(CORE_ID("_format")), py::str("{}_{}"), args);
    }
    return formatted("{}.json", stem);
}

bool forms_own_file_names(PyObject* settings) {
    return is_own_method(py::getattr(settings, CORE_ID("_ensure_filename")), settings, Settings_ensure_filename);
}

void give_file_name(PyObject* settings) {
    call_own_method(settings, CORE_ID("_ensure_filename"), Settings_ensure_filename);
    if (py::truthy(py::getattr(settings, CORE_ID("filename")))) return;
    py::setattr(settings, CORE_ID("_filename"), formatted("{}.json", random_hex(8)));
}

bool writes_own_way(PyObject* settings) {
    return is_own_method(py::getattr(settings, CORE_ID("write")), settings, Settings_write);
}

const ClassDecl kSettings{"Settings", nullptr, nullptr, {
    value("version", "3"),
    nested(kRecord),
    nested(kRule),
    static_def("predefined_rules", "", Settings_predefined_rules),
    class_def("init", "parent, json_path", Settings_init_from_file),
    static_def("_open", "path", Settings_open),
    def("__init__", "related_collection, directory, filename, file_data", Settings_init),
    def("__eq__", "other", Settings_eq),
    prop("directory", Settings_directory),
    prop("filename", Settings_filename),
    prop_set("name", Settings_name, "text", Settings_set_name),
    prop_set("description", Settings_description, "text", Settings_set_description),
    prop("target", Settings_target),
    prop("history", Settings_history),
    prop("path", Settings_path),
    prop("compatible", Settings_compatible),
    def("_ensure_filename", "", Settings_ensure_filename),
    def("apply", "file_data", Settings_apply),
    def("__iter__", "", Settings_iter),
    def("delete", "", Settings_delete),
    def("get_record_promise", "", Settings_get_record_promise),
    def("clone", "", Settings_clone),
    def("clear_name", "", Settings_clear_name),
    def("clear_filename", "", Settings_clear_filename),
    def("save", "", Settings_save),
    def("mark_edited", "", Settings_mark_edited),
    def("reload", "", Settings_reload),
    def("write", "", Settings_write),
    def("is_outdated", "", Settings_is_outdated),
    prop("data", Settings_data),
}};

uint64_t project_names_changed() { return g_names_changed; }

}  // namespace core::project
