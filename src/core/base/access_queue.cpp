// `_File.Json.AccessQueue`: processes that share a JSON file take turns on it
// through empty marker files in the file's folder.
//
// The marker protocol (a lock file as the gate, one id file per accessor, the
// folder listing deciding the turn) is what every accessor of the file
// follows, this implementation or another one. It leaves short windows in
// which two accessors can both believe they hold the file; accessors of this
// implementation close them among themselves with an operating-system lock
// (the guard) that they take once the markers give them the turn and keep
// until their turn is given away. A process that dies loses its guard at once.
#include "core/base/files.hpp"

#include "core/base/context.hpp"
#include "core/base/support.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace core::files {

using py::Ref;

namespace {

constexpr double kGatePause = 0.5;   // between two looks at the lock file
constexpr double kQueuePause = 0.1;  // after making the markers, and between two looks at the queue
constexpr double kGuardPause = 0.01; // between two tries of the guard

double seconds(PyObject* value) {
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) py::raise();
    return d;
}

double timeout_of(PyObject* self) { return seconds(py::getattr(self, CORE_ID("_access_timeout"))); }

// `path` followed by ".id." and a new number drawn from the module's random
// source: 0 up to but not including 1000000000.
Ref id_path(PyObject* path) {
    Ref fraction = py::call_method(global(CORE_ID("random")), CORE_ID("random"));
    Ref number = py::check(PyLong_FromDouble(seconds(fraction) * 1000000000.0));
    Ref suffix = py::check(PyUnicode_FromFormat(".id.%S", number.get()));
    return py::check(PyNumber_Add(path, suffix));
}

// Whether the error that is set is one of the module-level exception classes
// named (looked up with the error put aside, and set again afterwards).
bool error_is(std::initializer_list<PyObject*> names) {
    std::vector<Ref> classes;
    while_failing([&] {
        for (PyObject* name : names) classes.push_back(global(name));
    });
    for (const Ref& cls : classes)
        if (PyErr_ExceptionMatches(cls)) return true;
    return false;
}

bool is_file_gone_or_locked() { return error_is({CORE_ID("FileNotFoundError"), CORE_ID("PermissionError")}); }

[[noreturn]] void raise_timeout() {
    raise_new(mod::ErrorAccessQueueTimeout);
}

// An empty marker: made, or emptied when present (which renews its time).
void make_marker(PyObject* path) {
    const long flags = os_flag(CORE_ID("O_WRONLY")) | os_flag(CORE_ID("O_CREAT")) | os_flag(CORE_ID("O_TRUNC")) |
                       os_flag(CORE_ID("O_BINARY"));
    os_close(os_open(path, flags));
}

// The own id file, made only when no file of that name exists: on a clash
// with another accessor's number a new number is drawn.
void make_id_file(PyObject* self) {
    const long flags = os_flag(CORE_ID("O_WRONLY")) | os_flag(CORE_ID("O_CREAT")) | os_flag(CORE_ID("O_EXCL")) |
                       os_flag(CORE_ID("O_BINARY"));
    for (int attempt = 0;; ++attempt) {
        Ref path = py::getattr(self, CORE_ID("_path_id"));
        try {
            os_close(os_open(path, flags));
            return;
        } catch (const py::Error&) {
            if (attempt >= 100 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
        }
        py::setattr(self, CORE_ID("_path_id"), id_path(py::getattr(self, CORE_ID("_path"))));
    }
}

// ---------------------------------------------------------------------------
// The order of the queue.

#ifndef _WIN32
// Every process that shares a folder must see the id files in one order. On
// Windows the folder listing gives it (NTFS keeps names sorted); elsewhere
// the names are sorted the way NTFS sorts them: UTF-16 code units compared
// after upper-casing, so that the order matches the one on Windows.
std::u16string ntfs_key(PyObject* name, bool upper) {
    std::u16string key;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    const int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    key.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c > 0xFFFF) {
            c -= 0x10000;
            key.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            key.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
            continue;
        }
        if (upper) {
            Py_UCS4 u = Py_UNICODE_TOUPPER(c);
            if (u <= 0xFFFF) c = u;
        }
        key.push_back(static_cast<char16_t>(c));
    }
    return key;
}

void sort_like_ntfs(std::vector<Ref>& names) {
    struct Entry {
        std::u16string folded, exact;
        Ref name;
    };
    std::vector<Entry> entries;
    entries.reserve(names.size());
    for (Ref& n : names) entries.push_back({ntfs_key(n, true), ntfs_key(n, false), n});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.folded != b.folded) return a.folded < b.folded;
        return a.exact < b.exact;
    });
    for (size_t i = 0; i < names.size(); ++i) names[i] = entries[i].name;
}
#endif

// The names in `listing` that are id files of the JSON file `filename`: the
// regular expression "^<filename>\.id\.\d+" of the interpreter's re module
// matches at their start. A plain prefix test picks the candidates first, so
// that unrelated files cost no expression match.
std::vector<Ref> id_file_names(PyObject* listing, PyObject* filename) {
    std::vector<Ref> found;
    // A tuple of its own: the matching runs Python code, which may change the
    // list that listdir gave.
    Ref names = py::check(PySequence_Tuple(listing));
    Ref prefix = py::check(PyUnicode_FromFormat("%U.id.", expect_str(filename, "AccessQueue._filename")));
    const Py_ssize_t plen = PyUnicode_GET_LENGTH(prefix.get());
    Ref pattern, match_fn;  // made for the first candidate
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.get(), i);
        if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) <= plen) continue;
        if (!py::check(PyUnicode_Tailmatch(name, prefix, 0, plen, -1))) continue;
        if (!pattern) {
            Ref re = global(CORE_ID("re"));
            Ref escaped = py::call_method(re, CORE_ID("escape"), filename);
            pattern = py::check(
                PyUnicode_FromFormat("^%U\\.id\\.\\d+", expect_str(escaped, "the answer of re.escape")));
            match_fn = py::getattr(re, CORE_ID("match"));
        }
        Ref match = py::call(match_fn, pattern, name);
        if (match.get() != Py_None) found.push_back(Ref::borrow(name));
    }
#ifndef _WIN32
    sort_like_ntfs(found);
#endif
    return found;
}

// ---------------------------------------------------------------------------
// The guard: an operating-system lock on a file beside the JSON file, held
// from the moment the markers give the turn until the turn is given away.
//
// The descriptor (a handle on Windows) has one owner: a native record kept in
// `_guard` inside a capsule. A shallow copy of the queue shares the record,
// which gives the guard back once; a pickled or deep-copied queue fails on
// it instead of carrying a descriptor number away; a record dropped while it
// still holds the guard gives it back. Before closing, the record checks that
// the descriptor is still the file it locked, and it removes the guard file
// only from the process that locked it and only while that very file still
// stands at the path.

enum class Attempt { Held, Busy, Stale, Failed };

#ifdef _WIN32

struct Guard {
    HANDLE handle;
};

Attempt try_guard(const wchar_t* path, Guard* out, DWORD* error) {
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return *error == ERROR_SHARING_VIOLATION ? Attempt::Busy : Attempt::Failed;
    }
    OVERLAPPED ov{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        *error = GetLastError();
        CloseHandle(h);
        return *error == ERROR_LOCK_VIOLATION || *error == ERROR_IO_PENDING ? Attempt::Busy : Attempt::Failed;
    }
    out->handle = h;
    return Attempt::Held;
}

Attempt attempt_guard(PyObject* path, Guard* out) {
    PyObject* decoded = nullptr;
    if (!PyUnicode_FSDecoder(path, &decoded)) py::raise();
    Ref text = Ref::steal(decoded);
    Py_ssize_t size = 0;
    wchar_t* wide = PyUnicode_AsWideCharString(text, &size);
    if (!wide) py::raise();
    if (static_cast<Py_ssize_t>(wcslen(wide)) != size) {
        PyMem_Free(wide);
        py::raise(PyExc_ValueError, "embedded null character in path");
    }
    DWORD error = 0;
    Attempt a;
    Py_BEGIN_ALLOW_THREADS
    a = try_guard(wide, out, &error);
    Py_END_ALLOW_THREADS
    PyMem_Free(wide);
    if (a == Attempt::Failed) {
        PyErr_SetExcFromWindowsErrWithFilenameObject(PyExc_OSError, static_cast<int>(error), path);
        py::raise();
    }
    return a;
}

// The guard file stays: other accessors may hold it open.
void drop(const Guard& g) {
    OVERLAPPED ov{};
    UnlockFileEx(g.handle, 0, 1, 0, &ov);
    CloseHandle(g.handle);
}

#else

struct Guard {
    int fd;
    std::string path;  // as the file system takes it
    dev_t device;
    ino_t inode;
    pid_t owner;
};

Attempt try_guard(Guard* out, int* error) {
    const char* path = out->path.c_str();
    int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = errno;
        return Attempt::Failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno;
        close(fd);
        return *error == EWOULDBLOCK || *error == EAGAIN || *error == EINTR ? Attempt::Busy : Attempt::Failed;
    }
    // The holder removes the guard file when it gives the turn away; a lock
    // on a file that no longer stands at the path guards nothing.
    struct stat held, named;
    if (fstat(fd, &held) != 0 || stat(path, &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
        close(fd);
        return Attempt::Stale;
    }
    out->fd = fd;
    out->device = held.st_dev;
    out->inode = held.st_ino;
    out->owner = getpid();
    return Attempt::Held;
}

Attempt attempt_guard(PyObject* path, Guard* out) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) py::raise();  // refuses NUL characters
    Ref bytes = Ref::steal(encoded);
    out->path.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    int error = 0;
    Attempt a;
    Py_BEGIN_ALLOW_THREADS
    a = try_guard(out, &error);
    Py_END_ALLOW_THREADS
    if (a == Attempt::Failed) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        py::raise();
    }
    return a;
}

bool is_file(const struct stat& st, const Guard& g) { return st.st_dev == g.device && st.st_ino == g.inode; }

// The file goes while the lock is still held, so nobody can take a lock on
// it that guards nothing. A descriptor number that no longer leads to the
// guard file belongs to someone else now and is left open.
void drop(const Guard& g) {
    struct stat open_file, named;
    if (fstat(g.fd, &open_file) != 0 || !is_file(open_file, g)) return;
    if (g.owner == getpid() && stat(g.path.c_str(), &named) == 0 && is_file(named, g)) unlink(g.path.c_str());
    close(g.fd);
}

#endif

constexpr char kGuardCapsule[] = "core._File.Json.AccessQueue._guard";

struct HeldGuard {
    Guard guard;
    bool held;
};

void guard_destructor(PyObject* capsule) {
    auto* g = static_cast<HeldGuard*>(PyCapsule_GetPointer(capsule, kGuardCapsule));
    if (!g) {
        PyErr_Clear();
        return;
    }
    if (g->held) drop(g->guard);
    delete g;
}

// The capsule that owns `guard`, which is held; on failure the guard is
// given back at once.
Ref guard_record(const Guard& guard) {
    auto* g = new (std::nothrow) HeldGuard{guard, true};
    PyObject* capsule = g ? PyCapsule_New(g, kGuardCapsule, guard_destructor) : PyErr_NoMemory();
    if (!capsule) {
        drop(guard);
        delete g;
        py::raise();
    }
    return Ref::steal(capsule);
}

Ref guard_path(PyObject* self) {
    Ref directory = py::getattr(self, CORE_ID("_directory"));
    Ref filename = py::getattr(self, CORE_ID("_filename"));
    Ref name = py::check(PyUnicode_FromFormat(".%U.guard", expect_str(filename, "AccessQueue._filename")));
    return py::call_method(os_path(), CORE_ID("join"), directory, name);
}

// Waits for the guard with what remains of the time the whole entry may
// take: the most that the gate and the queue wait can take together when the
// turn comes (the gate passed at its last look, the pause after making the
// markers, the whole queue wait), less `used`, what they did take. The
// planned pauses are counted, as the other waits count them; the guard is
// tried at least once, and never waited for beyond that time.
void take_guard(PyObject* self, double used) {
    Ref path = guard_path(self);
    const double timeout = timeout_of(self);
    const double budget = std::max(timeout - kGatePause, 0.0) + kQueuePause + timeout - used;
    double waited = 0.0;
    int stale = 0;
    for (;;) {
        Guard guard{};
        Attempt a = attempt_guard(path, &guard);
        if (a == Attempt::Held) {
            py::setattr(self, CORE_ID("_guard"), guard_record(guard));
            return;
        }
        if (a == Attempt::Stale && ++stale < 100) continue;
        stale = 0;
        // A pause that does not fit into what remains is not taken (the
        // small margin absorbs the rounding of the summed pauses).
        if (waited + kGuardPause > budget + 1e-9) raise_timeout();
        sleep_for(kGuardPause);
        waited += kGuardPause;
    }
}

// Gives back the guard that `_guard` holds. Only a record of this module is
// given back, and only once; anything else in its place is not ours to close.
void give_guard_back(PyObject* self) {
    PyObject* record = nullptr;
    if (_PyObject_LookupAttr(self, CORE_ID("_guard"), &record) < 0) py::raise();
    if (!record) return;
    Ref held = Ref::steal(record);
    if (!PyCapsule_IsValid(held, kGuardCapsule)) return;
    auto* g = static_cast<HeldGuard*>(PyCapsule_GetPointer(held, kGuardCapsule));
    if (g->held) {
        g->held = false;
        const Guard guard = g->guard;
        Py_BEGIN_ALLOW_THREADS
        drop(guard);
        Py_END_ALLOW_THREADS
    }
    py::setattr(self, CORE_ID("_guard"), Py_None);
}

// Gives the turn away: the markers first, then the guard, which goes back
// even when the release of the markers fails.
void release_all(PyObject* self) {
    try {
        py::call_method(self, CORE_ID("_release_access"));
    } catch (const py::Error&) {
        while_failing([&] { give_guard_back(self); });
        throw;
    }
    give_guard_back(self);
}

}  // namespace

// ---------------------------------------------------------------------------
// Members

PyObject* queue_init(PyObject* const* a) {
    PyObject* self = a[0];
    Ref ospath = os_path();
    Ref path = py::call_method(ospath, CORE_ID("normpath"), a[1]);
    py::setattr(self, CORE_ID("_path"), path);
    py::setattr(self, CORE_ID("_directory"), py::call_method(ospath, CORE_ID("dirname"), path));
    py::setattr(self, CORE_ID("_filename"), py::call_method(ospath, CORE_ID("basename"), path));
    PyObject* const lock = CORE_ID(".lock");
    py::setattr(self, CORE_ID("_path_lock"), py::check(PyNumber_Add(path, lock)));
    py::setattr(self, CORE_ID("_path_id"), id_path(path));
    py::setattr(self, CORE_ID("_write"), a[2]);
    py::setattr(self, CORE_ID("_access_timeout"), a[3]);
    // The markers never count as outdated before the time-out has passed.
    const bool longer = py::check(PyObject_RichCompareBool(a[3], a[4], Py_GT)) != 0;
    py::setattr(self, CORE_ID("_life_duration_threshold"), longer ? a[3] : a[4]);
    Py_RETURN_NONE;
}

Ref enter_queue(PyObject* self, const std::function<void()>& damaged, bool keep_turn) {
    Ref data;
    try {
        const double before = planned_sleep();
        py::call_method(self, CORE_ID("_assert_access"));
        take_guard(self, planned_sleep() - before);
        Ref path = py::getattr(self, CORE_ID("_path"));
        if (path_exists(path)) {
            try {
                data = py::call(mod::FileJsonRead.get(), path);
            } catch (const py::Error&) {
                if (!damaged || !PyErr_ExceptionMatches(PyExc_ValueError)) throw;
                if (!keep_turn) {
                    while_failing(damaged);
                    throw;
                }
                PyErr_Clear();
                damaged();
                data = py::check(PyDict_New());
            }
        } else {
            data = py::check(PyDict_New());
        }
        py::setattr(self, CORE_ID("_data"), data);
    } catch (const py::Error&) {
        while_failing([&] { release_all(self); });
        throw;
    }
    return data;
}

PyObject* queue_enter(PyObject* const* a) { return enter_queue(a[0], nullptr).release(); }

void with_turn(PyObject* queue, const std::function<void()>& damaged, bool keep_turn,
               const std::function<void(PyObject*)>& body) {
    with_entered(
        queue,
        [&](PyObject* q) {
            Ref enter = context_member(q, CORE_ID("__enter__"));
            if (is_impl(enter, queue_enter)) return enter_queue(q, damaged, keep_turn);
            try {
                return py::call(enter, q);
            } catch (const py::Error&) {
                if (PyErr_ExceptionMatches(PyExc_ValueError)) while_failing(damaged);
                throw;
            }
        },
        body);
}

Ref read_in_turn(PyObject* queue, const std::function<void()>& damaged) {
    Ref data;
    with_turn(queue, damaged, false, [&](PyObject* value) { data = Ref::borrow(value); });
    return data;
}

PyObject* queue_exit(PyObject* const* a) {
    PyObject* self = a[0];
    try {
        // Only a body that completed is written back: after an exception the
        // data may be half changed.
        if (a[1] == Py_None && py::truthy(py::getattr(self, CORE_ID("_write")))) {
            Ref path = py::getattr(self, CORE_ID("_path"));
            py::call(mod::FileJsonWrite.get(), path, py::getattr(self, CORE_ID("_data")));
        }
    } catch (const py::Error&) {
        while_failing([&] { release_all(self); });
        throw;
    }
    release_all(self);
    Py_RETURN_NONE;
}

PyObject* queue_assert_access(PyObject* const* a) {
    PyObject* self = a[0];
    Ref directory = py::getattr(self, CORE_ID("_directory"));
    if (!path_exists(directory)) {
        Ref code = py::integer(2);  // ENOENT
        Ref text = py::str("No such file or directory");
        Ref exc = py::call(global(CORE_ID("FileNotFoundError")), code, text, directory);
        py::raise_instance(exc);
    }
    if (!py::truthy(py::call_method(self, CORE_ID("_is_free")))) raise_timeout();
    if (!py::truthy(py::call_method(self, CORE_ID("_is_next")))) raise_timeout();
    Py_RETURN_NONE;
}

PyObject* queue_is_free(PyObject* const* a) {
    PyObject* self = a[0];
    double waited = 0.0;
    while (waited < timeout_of(self)) {
        Ref lock = py::getattr(self, CORE_ID("_path_lock"));
        py::call_method(self, CORE_ID("_delete_outdated"), lock);
        if (!path_exists(lock)) Py_RETURN_TRUE;
        sleep_for(kGatePause);
        waited += kGatePause;
    }
    Py_RETURN_FALSE;
}

PyObject* queue_is_next(PyObject* const* a) {
    PyObject* self = a[0];
    make_marker(py::getattr(self, CORE_ID("_path_lock")));
    make_id_file(self);
    sleep_for(kQueuePause);
    double waited = 0.0;
    while (waited < timeout_of(self)) {
        Ref sequence = py::call_method(self, CORE_ID("_get_editors_sequence"));
        if (py::truthy(sequence)) {
            Ref head = py::check(PySequence_GetItem(sequence, 0));
            Ref own = py::getattr(self, CORE_ID("_path_id"));
            if (py::check(PyObject_RichCompareBool(head, own, Py_EQ))) Py_RETURN_TRUE;
        }
        sleep_for(kQueuePause);
        waited += kQueuePause;
    }
    Py_RETURN_FALSE;
}

PyObject* queue_release_access(PyObject* const* a) {
    PyObject* self = a[0];
    Ref own = py::getattr(self, CORE_ID("_path_id"));
    if (path_exists(own)) py::call_method(os_module(), CORE_ID("remove"), own);
    Ref sequence = py::call_method(self, CORE_ID("_get_editors_sequence"));
    if (!py::truthy(sequence)) {
        try {
            py::call_method(os_module(), CORE_ID("remove"), py::getattr(self, CORE_ID("_path_lock")));
        } catch (const py::Error&) {
            if (!error_is({CORE_ID("FileNotFoundError")})) throw;
            PyErr_Clear();
        }
    }
    Py_RETURN_NONE;
}

PyObject* queue_get_editors_sequence(PyObject* const* a) {
    PyObject* self = a[0];
    Ref directory = py::getattr(self, CORE_ID("_directory"));
    Ref filename = py::getattr(self, CORE_ID("_filename"));
    Ref listing = py::call_method(os_module(), CORE_ID("listdir"), directory);
    Ref result = py::check(PyList_New(0));
    Ref ospath = os_path();
    for (Ref& name : id_file_names(listing, filename)) {
        Ref path = py::call_method(ospath, CORE_ID("join"), directory, name);
        py::call_method(self, CORE_ID("_delete_outdated"), path);
        if (path_exists(path)) py::check(PyList_Append(result, path));
    }
    return result.release();
}

PyObject* queue_delete_outdated(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* path = a[1];
    try {
        Ref os = os_module();
        Ref st = py::call_method(os, CORE_ID("stat"), path);
        Ref now = py::call_method(global(CORE_ID("time")), CORE_ID("time"));
        Ref mtime = py::getattr(st, CORE_ID("st_mtime"));
        Ref age = py::check(PyNumber_Subtract(now, mtime));
        Ref threshold = py::getattr(self, CORE_ID("_life_duration_threshold"));
        if (py::check(PyObject_RichCompareBool(age, threshold, Py_GT))) py::call_method(os, CORE_ID("remove"), path);
    } catch (const py::Error&) {
        if (!is_file_gone_or_locked()) throw;
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

}  // namespace core::files
