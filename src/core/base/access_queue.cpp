// `_File.Json.AccessQueue`: processes that share a JSON file take turns on it
// through empty marker files in the file's folder.
//
// The marker protocol (a lock file as the gate, one id file per accessor, the
// folder listing deciding the turn) is what every accessor of the file
// follows, this implementation or another one. It leaves short windows in
// which two accessors can both believe they hold the file; accessors of this
// implementation close them among themselves with an operating-system lock
// (the guard) that they take once the markers give them the turn and keep
// until their turn is given away. The guard belongs to the file, not to the
// name it was reached by: every alias of one file (a link, a linked folder)
// shares it.
//
// Beyond the protocol, and invisible to accessors that only follow it:
// - Marker ages are taken on the clock of the file system that stamps them,
//   so a machine whose clock is off neither waits for ever nor removes the
//   live markers of others; an accessor never removes its own id file.
// - Accessors of this implementation that wait at the gate say so with a
//   shared lock on a file beside the markers (the waiting room). One that
//   comes to an open gate while others wait there lets them through first,
//   so a steady stream of re-entries cannot keep a waiter out.
// - A file whose markers the file system could not name is refused before
//   any marker is made.
// - Markers that an accessor could not remove when it gave its turn away
//   (the folder did not answer: a share that dropped out for a moment) are
//   this process's own, and it removes them itself once the folder answers
//   again, instead of waiting for them as for another process's: at its next
//   turn in that folder, and on a timer while any are left, so that an idle
//   process does not keep others waiting. A removal that Ctrl-C breaks off is
//   made again at once, before the interrupt goes on.
#include "core/base/files.hpp"

#include "core/base/context.hpp"
#include "core/base/file_lock.hpp"
#include "core/base/support.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace core::files {

using py::Ref;

namespace {

constexpr double kGatePause = 0.5;   // between two looks at the lock file
constexpr double kQueuePause = 0.1;  // after making the markers, and between two looks at the queue
constexpr double kGuardPause = 0.01; // between two tries of the guard
// The most looks at an open gate that a newcomer leaves to accessors that
// wait there: each of them looks within one pause, so a waiter still in the
// room after two is not coming (a process stopped in its wait).
constexpr int kMostLetThrough = 2;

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

// Those of `candidates` (names in the folder that begin with the JSON file's
// name and ".id.") that are id files of the JSON file `filename`: the regular
// expression "^<filename>\.id\.\d+" of the interpreter's re module matches
// at their start.
std::vector<Ref> id_file_names(const std::vector<Ref>& candidates, PyObject* filename) {
    std::vector<Ref> found;
    Ref pattern, match_fn;  // made for the first candidate
    for (const Ref& name : candidates) {
        if (!pattern) {
            Ref re = global(CORE_ID("re"));
            Ref escaped = py::call_method(re, CORE_ID("escape"), filename);
            pattern = py::check(
                PyUnicode_FromFormat("^%U\\.id\\.\\d+", expect_str(escaped, "the answer of re.escape")));
            match_fn = py::getattr(re, CORE_ID("match"));
        }
        Ref match = py::call(match_fn, pattern, name);
        if (match.get() != Py_None) found.push_back(name);
    }
#ifndef _WIN32
    sort_like_ntfs(found);
#endif
    return found;
}

// The beginning that the names of the JSON file's id files share.
Ref id_prefix(PyObject* filename) {
    return py::check(PyUnicode_FromFormat("%U.id.", expect_str(filename, "AccessQueue._filename")));
}

// ---------------------------------------------------------------------------
// Names the file system can take

// The longest marker name: the JSON file's name, ".id." and nine digits.
constexpr Py_ssize_t kLongestIdSuffix = 13;

// The length of `name` in the units in which the file system limits names:
// bytes of the file system's encoding, UTF-16 units on Windows.
Py_ssize_t name_units(PyObject* name) {
#ifdef _WIN32
    Py_ssize_t units = PyUnicode_AsWideChar(name, nullptr, 0);
    if (units < 0) py::raise();
    return units - 1;
#else
    Ref encoded = py::check(PyUnicode_EncodeFSDefault(name));
    return PyBytes_GET_SIZE(encoded.get());
#endif
}

// The longest file name and the longest path (with its end mark) that the
// file system holding `folder` takes; 0 for a limit it does not tell.
void name_limits(PyObject* folder, long* name_max, long* path_max) {
    *name_max = *path_max = 0;
#ifdef _WIN32
    (void)folder;
    *name_max = 255;
#else
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(folder, &encoded)) py::raise();
    Ref bytes = Ref::steal(encoded);
    const char* where = PyBytes_GET_SIZE(encoded) ? PyBytes_AS_STRING(encoded) : ".";
    long name = -1, path = -1;
    Py_BEGIN_ALLOW_THREADS
    name = pathconf(where, _PC_NAME_MAX);
    path = pathconf(where, _PC_PATH_MAX);
    Py_END_ALLOW_THREADS
    *name_max = name > 0 ? name : 0;
    *path_max = path > 0 ? path : 0;
#endif
}

// Refuses the JSON file `path` when a file named `name` (plus `extra` units)
// in `folder` would be longer than the file system allows, with an OSError
// (ENAMETOOLONG) about `path`.
void refuse_unnameable(PyObject* path, PyObject* folder, PyObject* name, Py_ssize_t extra) {
    long name_max = 0, path_max = 0;
    name_limits(folder, &name_max, &path_max);
    const bool name_too_long = name_max > 0 && name_units(name) + extra > name_max;
    // The whole path: the folder, a separator and the name, with its end mark.
    const bool path_too_long = path_max > 0 && name_units(folder) + 1 + name_units(name) + extra + 1 > path_max;
    if (!name_too_long && !path_too_long) return;
    Ref code = py::integer(ENAMETOOLONG);
    Ref text = py::str(name_too_long ? "File name too long for the marker files of the access queue"
                                     : "Path too long for the marker files of the access queue");
    py::raise_instance(py::call(reinterpret_cast<PyObject*>(PyExc_OSError), code, text, path));
}

// ---------------------------------------------------------------------------
// The guard: an operating-system lock on a file beside the JSON file, held
// from the moment the markers give the turn until the turn is given away.
// It is named after the file's real path (links followed, the platform's
// case rule applied), so that every name that reaches the file takes the
// same guard.
//
// The lock has one owner: a native record kept in `_guard` inside a capsule.
// A shallow copy of the queue shares the record, which gives the guard back
// once; a pickled or deep-copied queue fails on it instead of carrying a
// descriptor number away; a record dropped while it still holds the guard
// gives it back.

constexpr char kGuardCapsule[] = "core._File.Json.AccessQueue._guard";

struct HeldGuard {
    FileLock lock;
    bool held;
};

void drop(const FileLock& lock) { unlock(lock, true); }

void guard_destructor(PyObject* capsule) {
    auto* g = static_cast<HeldGuard*>(PyCapsule_GetPointer(capsule, kGuardCapsule));
    if (!g) {
        PyErr_Clear();
        return;
    }
    if (g->held) drop(g->lock);
    delete g;
}

// The capsule that owns `lock`, which is held; on failure the guard is
// given back at once.
Ref guard_record(const FileLock& lock) {
    auto* g = new (std::nothrow) HeldGuard{lock, true};
    PyObject* capsule = g ? PyCapsule_New(g, kGuardCapsule, guard_destructor) : PyErr_NoMemory();
    if (!capsule) {
        drop(lock);
        delete g;
        py::raise();
    }
    return Ref::steal(capsule);
}

// ".<name>.guard" beside the file that `_path` leads to; refused as the
// markers are when the file system cannot name it.
Ref guard_path(PyObject* self) {
    Ref ospath = os_path();
    Ref path = py::getattr(self, CORE_ID("_path"));
    Ref real = py::call_method(ospath, CORE_ID("realpath"), path);
    Ref resolved = py::call_method(ospath, CORE_ID("normcase"), real);
    Ref folder, name;
    unpack_pair(py::call_method(ospath, CORE_ID("split"), resolved), folder, name);
    Ref guard = py::check(PyUnicode_FromFormat(".%U.guard", expect_str(name, "the name that os.path.split answers")));
    refuse_unnameable(path, expect_str(folder, "the folder that os.path.split answers"), guard, 0);
    return py::call_method(ospath, CORE_ID("join"), folder, guard);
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
        FileLock lock{};
        Attempt a = try_lock(path, false, true, &lock);
        if (a == Attempt::Held) {
            py::setattr(self, CORE_ID("_guard"), guard_record(lock));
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
        const FileLock lock = g->lock;
        Py_BEGIN_ALLOW_THREADS
        drop(lock);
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

// ---------------------------------------------------------------------------
// The waiting room of the gate: ".<name>.wait" beside the markers, on which
// every accessor of this implementation that waits at the gate (and will
// look at it again) holds a shared lock. A newcomer (one that has not found
// the gate closed yet) that finds it open while others wait there counts
// that look as a closed one and stays out of the room: the gate stays open
// for them, and once they are through (the gate closed behind them, or the
// room empty) it goes on like any accessor. A look costs one failed open
// when nobody waits. The room
// is best effort: where its file cannot be made or locked, the gate works as
// the protocol alone has it.

class WaitingRoom {
public:
    explicit WaitingRoom(PyObject* self) : self_(self) {}
    // A wait leaves the room itself on its ways out (leave): leaving gives
    // the interpreter lock back for a while, and a thread that the
    // interpreter ends at exit as it takes the lock back must not be inside
    // a destructor then. Here only after an error of another kind (out of
    // memory); a thread that the interpreter is ending leaves the lock on
    // the room to the end of the process.
    ~WaitingRoom() {
        if (held_ && py::may_touch()) leave();
    }
    WaitingRoom(const WaitingRoom&) = delete;
    WaitingRoom& operator=(const WaitingRoom&) = delete;

    // Whether accessors other than this one wait at the gate. A room that
    // nobody holds is a leftover of a waiter that died, and goes.
    bool others_wait() {
        bool busy = false;
        best_effort([&] {
            for (int attempt = 0; attempt < 3; ++attempt) {
                FileLock lock{};
                const Attempt a = try_lock(path(), false, false, &lock);
                if (a == Attempt::Stale) continue;
                busy = a == Attempt::Busy;
                if (a == Attempt::Held) {
                    Py_BEGIN_ALLOW_THREADS
                    unlock(lock, true);
                    Py_END_ALLOW_THREADS
                }
                return;
            }
        });
        return busy;
    }

    void enter() {
        if (held_) return;
        best_effort([&] {
            for (int attempt = 0; attempt < 3 && !held_; ++attempt) {
                const Attempt a = try_lock(path(), true, true, &lock_);
                held_ = a == Attempt::Held;
                if (a != Attempt::Stale) return;
            }
        });
    }

    // The last one out removes the room.
    void leave() {
        if (!held_) return;
        held_ = false;
        const FileLock lock = lock_;
        Py_BEGIN_ALLOW_THREADS
        unlock_shared(lock);
        Py_END_ALLOW_THREADS
    }

private:
    PyObject* path() {
        if (!path_) {
            Ref directory = py::getattr(self_, CORE_ID("_directory"));
            Ref filename = py::getattr(self_, CORE_ID("_filename"));
            Ref name = py::check(PyUnicode_FromFormat(".%U.wait", expect_str(filename, "AccessQueue._filename")));
            path_ = py::call_method(os_path(), CORE_ID("join"), directory, name);
        }
        return path_;
    }

    PyObject* self_;
    Ref path_;
    FileLock lock_{};
    bool held_ = false;
};

// ---------------------------------------------------------------------------
// Markers left behind. An accessor notes in `_marked` that it made markers,
// with a token of that turn, until its release has removed them. A release
// that fails meanwhile (its folder did not answer, or an interrupt broke off
// the removal and its second try) or that finds them still there keeps the
// accessor here, and its release runs again once the folder answers: when
// this process next asks for a turn on a file in that folder, the same file
// included, at each look of a wait for such a turn, and on a timer while any
// are kept (below). A turn asks no other folder than its own, and a projects
// request none at all, since a share that stalls would hold up the thread
// that asks, the host's own. Other processes see the markers as the protocol
// has it until then, and once they are older than the threshold every
// accessor removes them as outdated: the accessor is let go then.

struct Leftover {
    Ref queue;
    Ref turn;  // the token of the turn that left them
    Ref directory;
    std::chrono::steady_clock::time_point since;
    double threshold;
};

// Kept for the process's lifetime: the references must not be dropped after
// the interpreter has gone.
std::vector<Leftover>& leftovers() {
    static auto* kept = new std::vector<Leftover>;
    return *kept;
}

// Set while this thread runs the releases of leftovers.
thread_local bool t_releasing_leftovers = false;

// The passes over the leftovers under way on any thread (counted under the
// interpreter lock): the accessors they release are off the list meanwhile.
int g_passes = 0;

void start_timer();

// The token of the turn of `self` whose markers are not all removed yet;
// null when there is none.
Ref marked_turn(PyObject* self) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(self, CORE_ID("_marked"), &found) < 0) py::raise();
    Ref turn = Ref::steal(found);
    return turn.get() == Py_None ? Ref() : turn;
}

void forget_leftover(PyObject* self) {
    auto& kept = leftovers();
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const Leftover& l) { return l.queue.get() == self; }),
               kept.end());
}

// Keeps the turn `turn` of `self`, whose release failed or left markers,
// when it made markers.
void keep_leftover(PyObject* self, PyObject* turn) {
    if (t_releasing_leftovers || !turn) return;
    for (const Leftover& l : leftovers())
        if (l.queue.get() == self && l.turn.get() == turn) return;
    Ref directory = py::getattr(self, CORE_ID("_directory"));
    const double threshold = seconds(py::getattr(self, CORE_ID("_life_duration_threshold")));
    leftovers().push_back(
        {Ref::borrow(self), Ref::borrow(turn), directory, std::chrono::steady_clock::now(), threshold});
    start_timer();
}

// Whether the leftovers of `a` and `b` sit in one folder: the same name, as
// the accessors have it (another name for the same folder is not asked for).
bool same_folder(PyObject* a, PyObject* b) {
    return a == b || (PyUnicode_Check(a) && PyUnicode_Check(b) && !PyUnicode_Compare(a, b));
}

// Runs the release again of every accessor kept for markers in `folder` when
// the folder answers now (asked once, and only when some are kept there). One
// whose release fails again stays; an interrupt goes on, with every one not
// yet released kept. Those in other folders are not touched: a turn calls
// this for its own folder, which it looks at anyway, so that a share that
// stalls elsewhere never holds it up; the timer's thread looks at the others.
void release_leftovers(PyObject* folder) {
    if (leftovers().empty() || t_releasing_leftovers) return;
    // The lists are allocated before any leftover moves: memory that runs
    // out leaves the list as it was.
    std::vector<Leftover> pending, others, still;
    pending.reserve(leftovers().size());
    others.reserve(leftovers().size());
    still.reserve(leftovers().size());
    for (Leftover& l : leftovers()) (same_folder(l.directory, folder) ? pending : others).push_back(std::move(l));
    leftovers().swap(others);
    if (pending.empty()) return;
    t_releasing_leftovers = true;
    ++g_passes;
    int answers = -1;  // not asked yet
    const auto keep_still = [&] {
        t_releasing_leftovers = false;
        --g_passes;
        for (Leftover& l : still) leftovers().push_back(std::move(l));
    };
    size_t i = 0;
    try {
        for (; i < pending.size(); ++i) {
            Leftover& l = pending[i];
            const std::chrono::duration<double> age = std::chrono::steady_clock::now() - l.since;
            if (age.count() > l.threshold) continue;
            if (answers < 0) {
                bool known = false;
                best_effort([&] { known = path_exists(folder); });
                answers = known ? 1 : 0;
            }
            bool done = false;
            if (answers) {
                best_effort([&] {
                    // Not when the object has taken a new turn since (another
                    // thread may use it now): that one's markers bear the
                    // same names, and they are its own to remove.
                    if (marked_turn(l.queue).get() == l.turn.get())
                        py::call_method(l.queue, CORE_ID("_release_access"));
                    // Done once that turn's note is gone (a lock whose folder
                    // dropped out again leaves it).
                    done = marked_turn(l.queue).get() != l.turn.get();
                });
            }
            if (!done) still.push_back(std::move(l));
        }
    } catch (const py::Error&) {
        for (; i < pending.size(); ++i) still.push_back(std::move(pending[i]));
        keep_still();
        throw;
    }
    keep_still();
}

// Runs the releases of every folder's leftovers, one folder after another:
// while a share that stalls holds its own pass, the leftovers of the other
// folders stay in the list, where a turn in their folder finds them.
void release_all_leftovers() {
    std::vector<Ref> folders;
    for (const Leftover& l : leftovers())
        if (std::none_of(folders.begin(), folders.end(), [&](const Ref& f) { return same_folder(f, l.directory); }))
            folders.push_back(l.directory);
    for (const Ref& folder : folders) release_leftovers(folder);
}

// ---------------------------------------------------------------------------
// The look on a timer. A process that asks for no turn (a host left open,
// whose syncs bring unchanged answers) would keep the markers it left behind
// until they are outdated, while other processes wait for them. So while any
// are kept, a thread of the module's own looks at them a short pause after
// the last one was kept and after each look, and releases those whose folder
// answers again, as a turn would; it takes no turn itself. It holds the
// interpreter lock, and a thread state, only during a look, and gives the
// lock back for each call to the file system in it (the interpreter's own os
// functions and the module's native ones do), so a look that waits for a
// stalled share holds up no other thread; between looks it waits on a native
// condition and holds no Python object. It ends once none
// are kept (and no pass on another thread has any out of the list).
//
// At interpreter exit an atexit hook, which runs before finalization begins,
// closes the timer and waits until its thread is out of its look (a moment at
// most: a look that hangs on a share is not waited for); no thread starts
// after that. A fork leaves the child without the thread, and the child
// starts its own when it keeps markers, or at a projects request while it
// holds those it inherited.

constexpr auto kLookPause = std::chrono::milliseconds(1500);
constexpr auto kMostExitWait = std::chrono::seconds(2);

struct Timer {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned long kept = 0;  // accessors kept so far: each starts the pause again
    int alive = 0;           // threads not yet out of their last step
    bool running = false;    // a thread looks (decided under the interpreter lock)
    bool closed = false;     // the interpreter exits: no look any more
    bool hooked = false;     // the exit hook is in place (under the interpreter lock)
};

// Never destroyed: a thread may still be in its last step at exit.
Timer& timer() {
    static auto* t = new Timer;
    return *t;
}

// Waits for the pause after the latest keep; false once the timer is closed.
bool pause_before_look(Timer& t, unsigned long& seen) {
    std::unique_lock<std::mutex> lock(t.mutex);
    auto until = std::chrono::steady_clock::now() + kLookPause;
    for (;;) {
        if (t.closed) return false;
        if (t.kept != seen) {
            seen = t.kept;
            until = std::chrono::steady_clock::now() + kLookPause;
        }
        if (std::chrono::steady_clock::now() >= until) return true;
        t.changed.wait_until(lock, until);
    }
}

// One look, under the interpreter lock; whether the thread goes on. What a
// look meets (a host's release that raises, an exception sent to the thread)
// is dropped: the next look or turn tries again.
bool look(Timer& t) {
    try {
        release_all_leftovers();
    } catch (const py::Error&) {
    } catch (const std::exception&) {
    }
    PyErr_Clear();
    if (!leftovers().empty() || g_passes > 0) return true;
    std::lock_guard<std::mutex> lock(t.mutex);
    t.running = false;
    return false;
}

void run_timer(void*) {
    Timer& t = timer();
    unsigned long seen = 0;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        seen = t.kept;
    }
    bool going = true;
    while (going && pause_before_look(t, seen)) {
        // Past the exit hook (one that never ran, or did not wait long
        // enough) the interpreter is not to be entered.
        if (_Py_IsFinalizing()) break;
        const PyGILState_STATE gil = PyGILState_Ensure();
        going = look(t);
        PyGILState_Release(gil);
    }
    std::lock_guard<std::mutex> lock(t.mutex);
    --t.alive;
    t.changed.notify_all();
}

// The atexit hook: closes the timer and waits, the interpreter lock given
// back, until its thread is out of its look.
PyObject* close_timer(PyObject*, PyObject*) {
    Timer& t = timer();
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock<std::mutex> lock(t.mutex);
        t.closed = true;
        t.changed.notify_all();
        t.changed.wait_for(lock, kMostExitWait, [&] { return t.alive == 0; });
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef kCloseTimer = {"_close_leftover_timer", close_timer, METH_NOARGS, nullptr};

#ifndef _WIN32
// Nobody holds the timer's lock across a fork; the child has no timer thread,
// and its lock and condition are made anew.
void timer_before_fork() { timer().mutex.lock(); }
void timer_after_fork_in_parent() { timer().mutex.unlock(); }
void timer_after_fork_in_child() {
    Timer& t = timer();
    new (&t.mutex) std::mutex;
    new (&t.changed) std::condition_variable;
    t.alive = 0;
    t.running = false;
    g_passes = 0;
}
#endif

// Puts the fork handlers and the exit hook in place, once; false when they
// cannot be.
bool hook_exit(Timer& t) {
    if (t.hooked) return true;
#ifndef _WIN32
    static const bool forks = pthread_atfork(timer_before_fork, timer_after_fork_in_parent,
                                             timer_after_fork_in_child) == 0;
    if (!forks) return false;
#endif
    t.hooked = best_effort([] {
        Ref atexit = py::check(PyImport_ImportModule("atexit"));
        Ref hook = py::check(PyCFunction_New(&kCloseTimer, nullptr));
        py::call_method(atexit, CORE_ID("register"), hook.get());
    });
    return t.hooked;
}

// Starts the timer's thread when none runs; under the interpreter lock.
void run_timer_thread(Timer& t) {
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.running || t.closed) return;
    }
    if (_Py_IsFinalizing() || !hook_exit(t)) return;
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.running || t.closed) return;
    t.running = true;
    ++t.alive;
    if (PyThread_start_new_thread(run_timer, nullptr) == PYTHREAD_INVALID_THREAD_ID) {
        t.running = false;
        --t.alive;
    }
}

// Called under the interpreter lock whenever an accessor is kept: starts the
// pause again, and the timer's thread when none runs.
void start_timer() {
    Timer& t = timer();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        ++t.kept;
        t.changed.notify_all();
    }
    run_timer_thread(t);
}

}  // namespace

void watch_left_markers() {
    if (!leftovers().empty()) run_timer_thread(timer());
}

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
                // A turn that replaces the file also takes a file nested too
                // deep to read for a damaged one: it could never be read, and
                // would stand in the way of every later write. A caller that
                // is itself deep in its stack is no reason to move a file.
                if (!damaged) throw;
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
                    if (!keep_turn || !PyErr_ExceptionMatches(PyExc_RecursionError)) throw;
                    bool deep = false;
                    while_failing([&] { deep = nested_too_deep(path); });
                    if (!deep) throw;
                }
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
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw;
                if (!keep_turn) {
                    while_failing(damaged);
                    throw;
                }
            }
            // A turn that replaces the file takes a new one once the file
            // is put aside, as for a missing file.
            PyErr_Clear();
            damaged();
            return py::call(enter, q);
        },
        body);
}

Ref read_in_turn(PyObject* queue, const std::function<void()>& damaged) {
    Ref data;
    with_turn(queue, damaged, false, [&](PyObject* value) { data = Ref::borrow(value); });
    return data;
}

Ref read_at_start(const std::function<Ref()>& make_queue, const std::function<void()>& damaged) {
    Ref timed_out = mod::ErrorAccessQueueTimeout.get();
    try {
        return read_in_turn(make_queue(), damaged);
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(timed_out)) throw;
        PyErr_Clear();
    }
    return read_in_turn(make_queue(), damaged);
}

PyObject* queue_exit(PyObject* const* a) {
    PyObject* self = a[0];
    // The write leaves its sweep of old temporary files to the listing that
    // gives the turn away, when that lists the same folder.
    TempSweep sweep;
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
    sweep.finish();
    Py_RETURN_NONE;
}

PyObject* queue_assert_access(PyObject* const* a) {
    PyObject* self = a[0];
    Ref directory = py::getattr(self, CORE_ID("_directory"));
    release_leftovers(directory);
    if (!path_exists(directory)) {
        Ref code = py::integer(2);  // ENOENT
        Ref text = py::str("No such file or directory");
        Ref exc = py::call(global(CORE_ID("FileNotFoundError")), code, text, directory);
        py::raise_instance(exc);
    }
    Ref filename = py::getattr(self, CORE_ID("_filename"));
    refuse_unnameable(py::getattr(self, CORE_ID("_path")), expect_str(directory, "AccessQueue._directory"),
                      expect_str(filename, "AccessQueue._filename"), kLongestIdSuffix);
    if (!py::truthy(py::call_method(self, CORE_ID("_is_free")))) raise_timeout();
    if (!py::truthy(py::call_method(self, CORE_ID("_is_next")))) raise_timeout();
    Py_RETURN_NONE;
}

namespace {

bool gate_opens(PyObject* self, WaitingRoom& room) {
    bool waited_at_gate = false;
    int let_through = 0;
    double waited = 0.0;
    while (waited < timeout_of(self)) {
        Ref lock = py::getattr(self, CORE_ID("_path_lock"));
        release_leftovers(py::getattr(self, CORE_ID("_directory")));
        py::call_method(self, CORE_ID("_delete_outdated"), lock);
        // Letting others through first never costs the turn itself: only
        // when another look fits into the time-out.
        const bool looks_again = waited + kGatePause < timeout_of(self);
        if (!path_exists(lock)) {
            if (waited_at_gate || let_through >= kMostLetThrough || !looks_again || !room.others_wait())
                return true;
            ++let_through;  // outside the room, so that the next look can tell whether they went in
        } else {
            waited_at_gate = true;
            if (looks_again) room.enter();
        }
        sleep_for(kGatePause);
        waited += kGatePause;
    }
    return false;
}

}  // namespace

PyObject* queue_is_free(PyObject* const* a) {
    PyObject* self = a[0];
    WaitingRoom room(self);
    bool open = false;
    try {
        open = gate_opens(self, room);
    } catch (const py::Error&) {
        room.leave();
        throw;
    }
    room.leave();
    return py::boolean(open).release();
}

PyObject* queue_is_next(PyObject* const* a) {
    PyObject* self = a[0];
    // A new turn of an accessor kept for its old markers makes them again.
    // `_marked` holds a token of this turn until its markers are removed.
    forget_leftover(self);
    Ref turn = py::check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    py::setattr(self, CORE_ID("_marked"), turn);
    make_marker(py::getattr(self, CORE_ID("_path_lock")));
    make_id_file(self);
    sleep_for(kQueuePause);
    double waited = 0.0;
    while (waited < timeout_of(self)) {
        release_leftovers(py::getattr(self, CORE_ID("_directory")));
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

namespace {

// Removes the markers of the turn of `self` as the protocol has it: the own
// id file, then the lock when no live id file is left. True when one of them
// is still there because its folder did not answer at that moment (the id
// file, still listed after its removal; the lock, found again after its
// removal found it missing): they stay this turn's own.
bool remove_markers(PyObject* self) {
    Ref own = py::getattr(self, CORE_ID("_path_id"));
    if (path_exists(own)) {
        try {
            py::call_method(os_module(), CORE_ID("remove"), own);
        } catch (const py::Error&) {
            // Another accessor removed it as outdated since it was
            // found: it is gone all the same, unless with its folder.
            if (!error_is({CORE_ID("FileNotFoundError")})) throw;
            bool folder_answers = false;
            while_failing([&] { folder_answers = path_exists(py::getattr(self, CORE_ID("_directory"))); });
            if (!folder_answers) throw;
            PyErr_Clear();
        }
    }
    Ref sequence = py::call_method(self, CORE_ID("_get_editors_sequence"));
    if (py::check(PySequence_Contains(sequence, own))) return true;
    if (py::truthy(sequence)) return false;
    Ref lock = py::getattr(self, CORE_ID("_path_lock"));
    try {
        py::call_method(os_module(), CORE_ID("remove"), lock);
    } catch (const py::Error&) {
        // A lock file that another accessor removed, or whose name is too
        // long for the folder (never made), is not there; one whose folder
        // does not answer (a share that dropped out) is.
        const bool missing = error_is({CORE_ID("FileNotFoundError")});
        if (!missing && pending_errno() != ENAMETOOLONG) throw;
        PyErr_Clear();
        return missing && (!path_exists(py::getattr(self, CORE_ID("_directory"))) || path_exists(lock));
    }
    return false;
}

}  // namespace

PyObject* queue_release_access(PyObject* const* a) {
    PyObject* self = a[0];
    Ref turn;          // the turn whose markers go
    Ref error;         // what broke the removal off, going on afterwards
    bool left = true;  // markers of the turn still there
    try {
        turn = marked_turn(self);
        left = remove_markers(self);
    } catch (const py::Error&) {
        error = take_exception();
        // An interrupt (Ctrl-C), or an error that other code raised
        // meanwhile, is no failure of the folder: the removal is made again
        // at once, and the interrupt goes on after it. What a second one
        // leaves, or a folder that does not answer, waits for this process's
        // next turn in that folder, or its timer.
        if (!PyErr_GivenExceptionMatches(error, PyExc_OSError)) {
            try {
                left = remove_markers(self);
            } catch (const py::Error&) {
                // A second interrupt adds nothing to the first; one that
                // comes after an ordinary error goes on instead of it.
                const bool interrupt = !PyErr_ExceptionMatches(PyExc_Exception);
                if (interrupt && (!error || PyErr_GivenExceptionMatches(error, PyExc_Exception))) {
                    Ref second = take_exception();
                    chain_context(second, error);
                    error = second;
                } else {
                    PyErr_Clear();
                }
            }
        }
    }
    best_effort([&] {
        // A later turn of the object, begun meanwhile, keeps its own note.
        if (left)
            keep_leftover(self, turn);
        else if (turn && marked_turn(self).get() == turn.get())
            py::setattr(self, CORE_ID("_marked"), Py_None);
    });
    if (!error) Py_RETURN_NONE;
    restore_exception(error);
    py::raise();
}

PyObject* queue_get_editors_sequence(PyObject* const* a) {
    PyObject* self = a[0];
    Ref directory = py::getattr(self, CORE_ID("_directory"));
    Ref filename = py::getattr(self, CORE_ID("_filename"));
    Ref prefix = id_prefix(filename);
    // The listing also finds the old temporary files that a write before
    // the release left for it to sweep.
    TempSweep* sweep = TempSweep::current();
    const bool sweeping = sweep && sweep->waits_for(directory);
    auto found = sweeping ? names_starting_with(directory, {prefix.get(), temp_prefix()})
                          : names_starting_with(directory, {prefix.get()});
    Ref result = py::check(PyList_New(0));
    Ref ospath = os_path();
    for (Ref& name : id_file_names(found[0], filename)) {
        Ref path = py::call_method(ospath, CORE_ID("join"), directory, name);
        py::call_method(self, CORE_ID("_delete_outdated"), path);
        if (path_exists(path)) py::check(PyList_Append(result, path));
    }
    if (sweeping) sweep->run(found[1]);
    return result.release();
}

PyObject* queue_delete_outdated(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* path = a[1];
    // The own id file lives as long as its accessor does.
    Ref own = py::getattr(self, CORE_ID("_path_id"));
    if (py::check(PyObject_RichCompareBool(path, own, Py_EQ))) Py_RETURN_NONE;
    try {
        Ref os = os_module();
        Ref st = py::call_method(os, CORE_ID("stat"), path);
        Ref folder = py::call_method(os_path(), CORE_ID("dirname"), path);
        Ref now = file_system_now(folder, py::getattr(st, CORE_ID("st_dev")));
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
