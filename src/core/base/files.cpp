// `_File`: JSON and text files and the quarantine of damaged files.
//
// A JSON file is replaced as a whole: its text is made and encoded first, then
// written to a temporary file beside it, flushed to the disk and renamed over
// the old file. A process that dies at any moment leaves either the old or
// the new file, never a cut-off one, and a value that has no JSON form fails
// before the disk is touched.
#include "core/base/files.hpp"

#include "core/base/platform.hpp"
#include "core/base/support.hpp"
#include "core/declarations.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace core {

using py::Ref;

namespace files {

Ref os_module() { return global(CORE_ID("os")); }
Ref os_path() { return py::getattr(os_module(), CORE_ID("path")); }

long os_flag(PyObject* name) {
    PyObject* v = nullptr;
    if (_PyObject_LookupAttr(os_module(), name, &v) < 0) py::raise();
    if (!v) return 0;
    Ref flag = Ref::steal(v);
    long n = PyLong_AsLong(flag);
    if (n == -1 && PyErr_Occurred()) py::raise();
    return n;
}

Ref os_open(PyObject* path, long flags, long mode) {
    Ref f = py::integer(flags);
    Ref m = py::integer(mode);
    return py::call_method(os_module(), CORE_ID("open"), path, f, m);
}

void os_close(PyObject* fd) { py::call_method(os_module(), CORE_ID("close"), fd); }

bool path_exists(PyObject* path) { return py::truthy(py::call_method(os_path(), CORE_ID("exists"), path)); }

bool is_device_name(PyObject* name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, n, 1);
    if (dot == -2) py::raise();
    Ref stem = py::check(PyUnicode_Substring(name, 0, dot < 0 ? n : dot));
    stem = py::call_method(py::call_method(stem, CORE_ID("rstrip"), CORE_ID(" ")), CORE_ID("upper"));
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (PyUnicode_CompareWithASCIIString(stem, device) == 0) return true;
    if (PyUnicode_GET_LENGTH(stem.get()) != 4) return false;
    Ref port = py::check(PyUnicode_Substring(stem, 0, 3));
    if (PyUnicode_CompareWithASCIIString(port, "COM") != 0 && PyUnicode_CompareWithASCIIString(port, "LPT") != 0)
        return false;
    const Py_UCS4 digit = PyUnicode_READ_CHAR(stem.get(), 3);
    return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}


void make_folder(PyObject* path) {
    if (path_exists(path)) return;
    try {
        py::call_method(os_module(), CORE_ID("mkdir"), path);
    } catch (const py::Error&) {
        // Another process or thread made it meanwhile: it stands there now.
        if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
        PyErr_Clear();
    }
}

namespace {
thread_local double g_planned_sleep = 0.0;
}

void sleep_for(double seconds) {
    Ref s = py::check(PyFloat_FromDouble(seconds));
    py::call_method(global(CORE_ID("time")), CORE_ID("sleep"), s);
    g_planned_sleep += seconds;
}

double planned_sleep() { return g_planned_sleep; }

// ---------------------------------------------------------------------------
// Folder listings

namespace {

// The interpreter's own os.listdir, as the module body found it at import.
PyObject* g_own_listdir = nullptr;

#ifndef _WIN32
// While `os.listdir` is the interpreter's own, a folder is read here: the
// same names in the same order, but only those that begin with one of
// `prefixes` (as the file system spells them) become text, so that a folder
// full of unrelated files costs little more than the system's reading of it.
// False, with nothing set, when the folder cannot be read: the interpreter's
// listing then reports why.
bool list_natively(PyObject* folder, const std::vector<std::string>& prefixes,
                   std::vector<std::vector<std::string>>& found) {
    if (!PyUnicode_Check(folder)) return false;
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(folder));
    if (!encoded) {
        PyErr_Clear();
        return false;
    }
    const char* where = PyBytes_AS_STRING(encoded.get());
    if (std::strlen(where) != static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()))) return false;
    bool ok = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        DIR* dir = opendir(where);
        if (!dir) ok = false;
        while (ok) {
            errno = 0;
            const struct dirent* entry = readdir(dir);
            if (!entry) {
                ok = errno == 0;
                break;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            for (size_t k = 0; k < prefixes.size(); ++k)
                if (name.substr(0, prefixes[k].size()) == prefixes[k]) found[k].emplace_back(name);
        }
        if (dir) closedir(dir);
    } CORE_LET_THREAD_END_THROUGH catch (...) {
        ok = false;  // out of memory: the interpreter's listing says so
    }
    Py_END_ALLOW_THREADS
    return ok;
}
#endif

}  // namespace

std::vector<std::vector<Ref>> names_starting_with(PyObject* folder, std::initializer_list<PyObject*> prefixes) {
    std::vector<std::vector<Ref>> found(prefixes.size());
#ifndef _WIN32
    Ref listdir = py::getattr(os_module(), CORE_ID("listdir"));
    if (listdir.get() == g_own_listdir) {
        std::vector<std::string> raw_prefixes;
        for (PyObject* prefix : prefixes) {
            Ref raw = py::check(PyUnicode_EncodeFSDefault(prefix));
            raw_prefixes.emplace_back(PyBytes_AS_STRING(raw.get()), static_cast<size_t>(PyBytes_GET_SIZE(raw.get())));
        }
        std::vector<std::vector<std::string>> raw(prefixes.size());
        if (list_natively(folder, raw_prefixes, raw)) {
            for (size_t k = 0; k < raw.size(); ++k)
                for (const std::string& name : raw[k])
                    found[k].push_back(
                        py::check(PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
            return found;
        }
    }
#endif
    // A tuple of its own: the caller runs Python code, which may change the
    // list that listdir gave.
    Ref listing = py::call_method(os_module(), CORE_ID("listdir"), folder);
    Ref names = py::check(PySequence_Tuple(listing));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.get(), i);
        if (!PyUnicode_Check(name)) continue;
        size_t k = 0;
        for (PyObject* prefix : prefixes) {
            const Py_ssize_t length = PyUnicode_GET_LENGTH(prefix);
            if (PyUnicode_GET_LENGTH(name) >= length && py::check(PyUnicode_Tailmatch(name, prefix, 0, length, -1)))
                found[k].push_back(Ref::borrow(name));
            ++k;
        }
    }
    return found;
}

void remember_os_listdir() {
    Ref listdir = py::getattr(os_module(), CORE_ID("listdir"));
    Py_XSETREF(g_own_listdir, listdir.release());
}

// ---------------------------------------------------------------------------
// Temporary files

namespace {

//
// A temporary file is named ".~json-<pid>-<counter>-<8 hex digits>.tmp": its
// length does not grow with the target's, so any name the folder allows can
// be written; the process id and the counter keep it unique between the
// processes and threads of one machine, the random digits between machines
// that share a folder. It neither ends in ".json" nor holds ".id.", so no
// reader takes it for a JSON file or a marker of the access queue.

constexpr char kTempPrefix[] = ".~json-";
constexpr char kTempSuffix[] = ".tmp";
constexpr int kTempHexDigits = 8;
// A temporary file older than this was left by a writer that died: no write
// takes that long.
constexpr double kTempLifetime = 3600.0;

std::atomic<unsigned long long> g_temp_counter{0};

unsigned long long mix(unsigned long long x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

unsigned long long temp_seed() {
    static const unsigned long long seed = [] {
        unsigned long long s = 0;
        try {
            std::random_device device;
            s = (static_cast<unsigned long long>(device()) << 32) ^ device();
        } CORE_LET_THREAD_END_THROUGH catch (...) {
        }
        return s ^ static_cast<unsigned long long>(std::chrono::system_clock::now().time_since_epoch().count());
    }();
    return seed;
}

Ref temp_name() {
    const unsigned long long n = ++g_temp_counter;
    const unsigned long long clock =
        static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    const unsigned long random = static_cast<unsigned long>(mix(temp_seed() ^ mix(n) ^ clock) & 0xffffffffULL);
    Ref pid = py::call_method(os_module(), CORE_ID("getpid"));
    char tail[32];
    std::snprintf(tail, sizeof tail, "%llu-%08lx%s", n, random, kTempSuffix);
    return py::check(PyUnicode_FromFormat("%s%S-%s", kTempPrefix, pid.get(), tail));
}

// Whether `name` has the form of a temporary file name above.
bool is_temp_name(PyObject* name) {
    if (!PyUnicode_Check(name) || !PyUnicode_IS_ASCII(name)) return false;
    const std::string_view text(reinterpret_cast<const char*>(PyUnicode_DATA(name)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(name)));
    const std::string_view prefix(kTempPrefix), suffix(kTempSuffix);
    if (text.size() <= prefix.size() + suffix.size() || text.substr(0, prefix.size()) != prefix ||
        text.substr(text.size() - suffix.size()) != suffix)
        return false;
    std::string_view middle = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    // <digits>-<digits>-<hex digits>
    auto take = [&](auto accept, size_t min, size_t max) {
        size_t k = 0;
        while (k < middle.size() && accept(middle[k])) ++k;
        if (k < min || k > max) return false;
        middle.remove_prefix(k);
        return true;
    };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto dash = [&] {
        if (middle.empty() || middle[0] != '-') return false;
        middle.remove_prefix(1);
        return true;
    };
    return take(digit, 1, 20) && dash() && take(digit, 1, 20) && dash() && take(hex, kTempHexDigits, kTempHexDigits) &&
           middle.empty();
}

// The folder part of a split path as a path to open or list: "." for the
// current folder when it is empty.
Ref folder_or_here(PyObject* folder) { return Ref::borrow(PyUnicode_GET_LENGTH(folder) ? folder : CORE_ID(".")); }

}  // namespace

PyObject* temp_prefix() { return CORE_ID(kTempPrefix); }

// ---------------------------------------------------------------------------
// The file system's clock
//
// The ages of markers and temporary files are taken on the clock of the file
// system that stamps their modification times (a file server's, for a shared
// folder), not on this machine's, which may be off by minutes. A probe file
// made and removed in the folder reads that clock; a monotonic clock carries
// the reading forward for a few seconds.

namespace {

constexpr double kClockLifetime = 10.0;

// Seconds on a clock that never jumps, counting the time the machine sleeps
// where the platform can.
double elapsed_seconds() {
#ifdef __linux__
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0)
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
#endif
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The file system's time is `offset` plus elapsed_seconds(); `at` is when
// the probe read it.
struct Reading {
    unsigned long long device;
    double offset;
    double at;
};

// One reading per file system (its device number as os.stat gives it).
std::unordered_map<unsigned long long, Reading> g_clocks;

#ifdef _WIN32
bool probe(PyObject* path, Reading& out) {
    PyObject* decoded = nullptr;
    if (!PyUnicode_FSDecoder(path, &decoded)) return false;
    Ref text = Ref::steal(decoded);
    Py_ssize_t size = 0;
    wchar_t* wide = PyUnicode_AsWideCharString(text, &size);
    if (!wide) return false;
    bool ok = false;
    BY_HANDLE_FILE_INFORMATION info;
    Py_BEGIN_ALLOW_THREADS
    HANDLE h = CreateFileW(wide, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ok = GetFileInformationByHandle(h, &info) != 0;
        out.at = elapsed_seconds();
        CloseHandle(h);
    }
    Py_END_ALLOW_THREADS
    PyMem_Free(wide);
    if (!ok) return false;
    ULARGE_INTEGER t;
    t.LowPart = info.ftLastWriteTime.dwLowDateTime;
    t.HighPart = info.ftLastWriteTime.dwHighDateTime;
    const double written = (static_cast<double>(t.QuadPart) - 116444736000000000.0) / 1e7;
    out.device = info.dwVolumeSerialNumber;
    out.offset = written - out.at;
    return true;
}
#else
bool probe(PyObject* path, Reading& out) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) return false;
    Ref bytes = Ref::steal(encoded);
    const char* where = PyBytes_AS_STRING(encoded);
    bool ok = false;
    struct stat st;
    Py_BEGIN_ALLOW_THREADS
    int fd = open(where, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ok = fstat(fd, &st) == 0;
        out.at = elapsed_seconds();
        close(fd);
        unlink(where);
    }
    Py_END_ALLOW_THREADS
    if (!ok) return false;
#ifdef __APPLE__
    const struct timespec& written = st.st_mtimespec;
#else
    const struct timespec& written = st.st_mtim;
#endif
    out.device = static_cast<unsigned long long>(st.st_dev);
    out.offset = static_cast<double>(written.tv_sec) + static_cast<double>(written.tv_nsec) * 1e-9 - out.at;
    return true;
}
#endif

// Reads the clock of the file system that holds `folder` with a probe file;
// false, with nothing set, when no file can be made there.
bool read_clock(PyObject* folder, Reading& out) {
    if (!PyUnicode_Check(folder)) return false;
    Ref path = py::call_method(os_path(), CORE_ID("join"), folder_or_here(folder), temp_name());
    if (!probe(expect_str(path, "the answer of os.path.join"), out)) {
        // An error of the interpreter's own (out of memory) goes on; a
        // folder that takes no file leaves the local clock.
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) py::raise();
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

Ref file_system_now(PyObject* folder, PyObject* device) {
    if (device && PyLong_Check(device)) {
        const unsigned long long key = PyLong_AsUnsignedLongLongMask(device);
        if (PyErr_Occurred()) py::raise();
        auto known = g_clocks.find(key);
        const double now = elapsed_seconds();
        if (known != g_clocks.end() && now - known->second.at < kClockLifetime)
            return py::check(PyFloat_FromDouble(now + known->second.offset));
    }
    Reading reading{};
    if (!read_clock(folder, reading))
        return py::call_method(global(CORE_ID("time")), CORE_ID("time"));
    g_clocks[reading.device] = reading;
    return py::check(PyFloat_FromDouble(elapsed_seconds() + reading.offset));
}

// ---------------------------------------------------------------------------
// Sweeping old temporary files

namespace {

thread_local TempSweep* g_sweep = nullptr;

// Removes those of `names`, found in `folder`, that are temporary files which
// writers that died left behind. Tidying up only: every failure is ignored.
void remove_stale_temps(PyObject* folder, const std::vector<Ref>& names) {
    Ref os = os_module();
    Ref now;
    for (const Ref& name : names) {
        if (!is_temp_name(name)) continue;
        best_effort([&] {
            Ref path = py::call_method(os_path(), CORE_ID("join"), folder, name);
            Ref st = py::call_method(os, CORE_ID("lstat"), path);
            if (!now) now = file_system_now(folder, py::getattr(st, CORE_ID("st_dev")));
            Ref mtime = py::getattr(st, CORE_ID("st_mtime"));
            const double age = PyFloat_AsDouble(now) - PyFloat_AsDouble(mtime);
            if (PyErr_Occurred()) py::raise();
            if (age > kTempLifetime) py::call_method(os, CORE_ID("remove"), path);
        });
    }
}

// Lists `folder` for the sweep. Tidying up only: every failure is ignored.
void remove_stale_temps(PyObject* folder) {
    best_effort([&] {
        auto found = names_starting_with(folder_or_here(folder), {temp_prefix()});
        remove_stale_temps(folder, found[0]);
    });
}

}  // namespace

TempSweep::TempSweep() noexcept : outer_(g_sweep) { g_sweep = this; }

TempSweep::~TempSweep() { g_sweep = outer_; }

TempSweep* TempSweep::current() noexcept { return g_sweep; }

bool TempSweep::take(PyObject* folder) {
    if (folder_ || !PyUnicode_Check(folder)) return false;
    folder_ = Ref::borrow(folder);
    return true;
}

bool TempSweep::waits_for(PyObject* folder) const {
    return folder_ && !done_ && PyUnicode_Check(folder) && PyUnicode_Compare(folder_, folder) == 0;
}

void TempSweep::run(const std::vector<Ref>& temp_names) {
    done_ = true;
    remove_stale_temps(folder_, temp_names);
}

void TempSweep::finish() {
    if (!folder_ || done_) return;
    done_ = true;
    remove_stale_temps(folder_);
}

}  // namespace files

using namespace files;

namespace {

// Calls `close()` on `stream` after `body`, whether the body failed or not,
// as a `with` statement does: a close that fails after a failed body raises
// its own error, with the body's as its context.
template <class F>
Ref closing(PyObject* stream, F&& body) {
    Ref result;
    try {
        result = body();
    } catch (const py::Error&) {
        while_failing([&] { py::call_method(stream, CORE_ID("close")); });
        throw;
    }
    py::call_method(stream, CORE_ID("close"));
    return result;
}

// `first, second = os.path.<method>(path)`, both parts text.
void split_path(PyObject* method, PyObject* path, Ref& first, Ref& second, const char* what_first,
                const char* what_second) {
    Ref parts = py::call_method(os_path(), method, path);
    unpack_pair(parts, first, second);
    expect_str(first, what_first);
    expect_str(second, what_second);
}

// `folder, name = os.path.split(path)`, both text.
void split_folder(PyObject* path, Ref& folder, Ref& name) {
    split_path(CORE_ID("split"), path, folder, name, "the folder that os.path.split answers",
               "the name that os.path.split answers");
}

// ---------------------------------------------------------------------------
// _File.Json.read(path)

// The native stack that one level of nesting takes in the json module's
// decoder, which recurses in C (about 130 bytes on 64-bit Linux), with room
// to spare.
constexpr size_t kLoadBytesPerLevel = 192;

PyObject* Json_read(PyObject* const* a) {
    PyObject* path = a[0];
    PyObject* const mode = CORE_ID("r");
    Ref stream = py::call_method(global(CORE_ID("codecs")), CORE_ID("open"), path, mode, global(CORE_ID("_ENCODING")));
    return closing(stream, [&] { return json_loaded(CORE_ID("load"), stream); }).release();
}

}  // namespace

Ref files::json_loaded(PyObject* method, PyObject* source) {
    py::StackBoundedCall bounded(kLoadBytesPerLevel);
    return py::call_method(global(CORE_ID("json")), method, source);
}

// The bytes are scanned without recursion: brackets and quotes are ASCII, so
// every encoding that JSON files use shows them as single bytes. Too deep is
// what the tool's ordinary reading, on the main thread, could never read,
// from the top of its stack: beyond the recursion limit or beyond what that
// stack holds. A file that only a thread with a smaller stack cannot read is
// not too deep.
bool files::nested_too_deep(PyObject* path) {
    Ref stream = py::call(global(CORE_ID("open")), path, py::str("rb"));
    Ref raw = closing(stream, [&] { return py::call_method(stream, CORE_ID("read")); });
    if (!PyBytes_Check(raw.get())) return false;
    const int limit = py::main_thread_depth(kLoadBytesPerLevel);
    const char* text = PyBytes_AS_STRING(raw.get());
    const Py_ssize_t size = PyBytes_GET_SIZE(raw.get());
    bool quoted = false;
    int depth = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[' || c == '{') {
            if (++depth >= limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

namespace {

// ---------------------------------------------------------------------------
// _File.Json.write(path, data)

// The interpreter's own json.dumps, as the module body found it at import.
PyObject* g_own_dumps = nullptr;

// json.dumps(data, indent=2, ensure_ascii=False): the same text that dumping
// into the file would give. While `json.dumps` is the interpreter's own,
// plain JSON data is written here and anything else by the json module; a
// replacement made by host code writes everything.
Ref json_text(PyObject* data) {
    Ref dumps = py::getattr(global(CORE_ID("json")), CORE_ID("dumps"));
    if (dumps.get() == g_own_dumps) {
        if (Ref text = indented_json(data)) return text;
    }
    return dumped_json(dumps, data);
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

int files::pending_errno() {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return 0;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    int code = 0;
    if (v && PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(PyExc_OSError))) {
        PyObject* e = reinterpret_cast<PyOSErrorObject*>(v)->myerrno;
        if (e && PyLong_Check(e)) code = static_cast<int>(PyLong_AsLong(e));
        if (PyErr_Occurred()) PyErr_Clear();
    }
    PyErr_Restore(t, v, tb);
    return code;
}

namespace {

// Raises OSError(code, os.strerror(code), path), which picks the subclass of
// the errno (IsADirectoryError for EISDIR).
[[noreturn]] void raise_errno(int code, PyObject* path) {
    Ref number = py::integer(code);
    Ref text = py::call_method(os_module(), CORE_ID("strerror"), number);
    Ref error = py::call(reinterpret_cast<PyObject*>(PyExc_OSError), number, text, path);
    py::raise_instance(error);
}

// Runs `step`; an OSError it raises goes on as an error about `path`, the
// file the caller asked for, as writing the file in place would report it:
// same class and errno, the path as given, no second path (the traceback and
// the context stay).
template <class F>
void about_target(PyObject* path, F&& step) {
    try {
        step();
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        Ref error = take_exception();
        auto* os_error = reinterpret_cast<PyOSErrorObject*>(error.get());
        if (!PyObject_TypeCheck(error.get(), reinterpret_cast<PyTypeObject*>(PyExc_OSError)) || !os_error->myerrno ||
            !os_error->strerror) {
            restore_exception(error);
            throw;
        }
        while_failing([&] {
            py::setattr(error, CORE_ID("filename"), path);
            py::setattr(error, CORE_ID("filename2"), Py_None);
        });
        restore_exception(error);
        throw;
    }
}

// Whether the error that is set says that the file system cannot sync (the
// data is then as safe as it gets there), rather than that syncing failed.
bool sync_unsupported(bool folder) {
    const int code = pending_errno();
    if (code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP) return true;
    // Some platforms refuse to sync a folder opened for reading.
    return folder && (code == EBADF || code == EISDIR);
}

void sync(PyObject* fd, bool folder) {
    try {
        py::call_method(os_module(), CORE_ID("fsync"), fd);
    } catch (const py::Error&) {
        if (!sync_unsupported(folder)) throw;
        PyErr_Clear();
    }
}

// ---------------------------------------------------------------------------
// Writing

// Writes all of `raw` to the file descriptor `fd`.
void write_all(PyObject* fd, PyObject* raw) {
    Ref view = py::check(PyMemoryView_FromObject(raw));
    const Py_ssize_t total = PyBytes_GET_SIZE(raw);
    Py_ssize_t done = 0;
    while (done < total) {
        Ref chunk = done == 0 ? view : py::check(PySequence_GetSlice(view, done, total));
        Ref n = py::call_method(os_module(), CORE_ID("write"), fd, chunk);
        Py_ssize_t wrote = PyLong_AsSsize_t(n);
        if (wrote == -1 && PyErr_Occurred()) py::raise();
        if (wrote <= 0) raise_errno(EIO, Py_None);  // no progress
        done += wrote;
    }
}

void remove_quietly(PyObject* path) {
    PyObject* r = PyObject_CallMethodOneArg(os_module(), CORE_ID("remove"), path);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

// Makes the folder entry of a rename durable where the platform allows it.
// A folder that cannot be opened for it is not synced; a failed sync fails
// the write.
void sync_folder(PyObject* folder) {
#ifndef _WIN32
    Ref where = folder_or_here(folder);
    Ref fd;
    try {
        fd = os_open(where, os_flag(CORE_ID("O_RDONLY")));
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        PyErr_Clear();
        return;
    }
    try {
        sync(fd, true);
    } catch (const py::Error&) {
        while_failing([&] { os_close(fd); });
        throw;
    }
    os_close(fd);
#else
    (void)folder;
#endif
}

#ifndef _WIN32
// The new file takes the owner, group and permissions of the one it
// replaces, as far as this process may give them; the permissions come after
// the owner, whose change may clear some of them.
void adopt_owner_and_mode(PyObject* fd, PyObject* old) {
    Ref os = os_module();
    auto if_permitted = [](auto step) { return best_effort(step, PyExc_OSError); };
    Ref uid = py::getattr(old, CORE_ID("st_uid"));
    Ref gid = py::getattr(old, CORE_ID("st_gid"));
    if (!if_permitted([&] { py::call_method(os, CORE_ID("fchown"), fd, uid, gid); })) {
        // Not the owner, but perhaps the group (a group the writer is in).
        Ref same = py::integer(-1);
        if_permitted([&] { py::call_method(os, CORE_ID("fchown"), fd, same, gid); });
    }
    Ref bits = py::check(PyNumber_And(py::getattr(old, CORE_ID("st_mode")), py::integer(07777)));
    if_permitted([&] { py::call_method(os, CORE_ID("fchmod"), fd, bits); });
}
#endif

// Raises the error of following the link at `path` (a loop, a folder on the
// way that cannot be entered); a link to a file that does not exist yet is
// followed by the write, which makes that file.
void refuse_unfollowable_link(PyObject* path) {
    try {
        py::call_method(os_module(), CORE_ID("stat"), path);
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
        PyErr_Clear();
    }
}

// Replaces the file at `given` with the bytes `raw` in one step.
void replace_file(PyObject* given, PyObject* raw) {
    Ref os = os_module();
    Ref ospath = os_path();
    Ref path = py::call_method(os, CORE_ID("fsdecode"), given);
    // A link stays a link: the file it points to is the one replaced. A link
    // that cannot be followed (one that loops) fails as reading it does.
    Ref target = Ref::borrow(path);
    if (py::truthy(py::call_method(ospath, CORE_ID("islink"), path))) {
        about_target(given, [&] { refuse_unfollowable_link(path); });
        target = py::call_method(ospath, CORE_ID("realpath"), path);
    }
    Ref folder, name;
    split_folder(target, folder, name);

    const long binary = os_flag(CORE_ID("O_BINARY"));
    if (PyUnicode_GET_LENGTH(name) == 0) {
        // No file name (empty, or ending in a separator): opening it fails as
        // writing in place would, and creates nothing.
        const long create = os_flag(CORE_ID("O_WRONLY")) | os_flag(CORE_ID("O_CREAT")) | binary;
        about_target(given, [&] { os_close(os_open(given, create)); });
        raise_errno(EISDIR, given);
    }

    Ref old;
    if (path_exists(target)) {
        // A file that cannot be opened for writing (read-only, a folder)
        // refuses the write as writing in place would.
        about_target(given, [&] {
            Ref fd = os_open(target, os_flag(CORE_ID("O_WRONLY")) | binary);
            os_close(fd);
            old = py::call_method(os, CORE_ID("stat"), target);
        });
    }

    // Replacing a file, the temporary one is readable by its owner alone
    // until it has the old file's permissions; a new file is made with the
    // permissions that creating it in place gives (umask and inherited
    // rights applied by the system).
    const long flags = os_flag(CORE_ID("O_WRONLY")) | os_flag(CORE_ID("O_CREAT")) | os_flag(CORE_ID("O_EXCL")) | binary;
    const long mode = old ? 0600 : 0666;
    Ref temp, fd;
    about_target(given, [&] {
        for (int attempt = 0;; ++attempt) {
            Ref candidate = py::call_method(ospath, CORE_ID("join"), folder, temp_name());
            try {
                fd = os_open(candidate, flags, mode);
                temp = candidate;
                return;
            } catch (const py::Error&) {
                if (attempt >= 100 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
                PyErr_Clear();
            }
        }
    });
    // Every failure from here on (a full disk, a failed flush) names the
    // target, not the temporary file.
    try {
        about_target(given, [&] {
            try {
                write_all(fd, raw);
                sync(fd, false);
#ifndef _WIN32
                if (old) adopt_owner_and_mode(fd, old);
#endif
            } catch (const py::Error&) {
                while_failing([&] { os_close(fd); });
                throw;
            }
            os_close(fd);
            py::call_method(os, CORE_ID("replace"), temp, target);
        });
    } catch (const py::Error&) {
        while_failing([&] { remove_quietly(temp); });
        throw;
    }
    about_target(given, [&] { sync_folder(folder); });
    TempSweep* sweep = TempSweep::current();
    if (!sweep || !sweep->take(folder)) remove_stale_temps(folder);
}

PyObject* Json_write(PyObject* const* a) {
    PyObject* path = a[0];
    PyObject* data = a[1];
    py::call(mod::AssertJsonClean.get(), data);
    Ref text = json_text(data);
    Ref raw = py::call_method(text, CORE_ID("encode"), global(CORE_ID("_ENCODING")));
    if (!PyBytes_Check(raw.get())) py::raise(PyExc_TypeError, "the encoded JSON text is not bytes");
    replace_file(path, raw);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// _File.Text.read(path)

PyObject* Text_read(PyObject* const* a) {
    PyObject* const mode = CORE_ID("r");
    Ref stream = py::call(global(CORE_ID("open")), a[0], mode);
    return closing(stream, [&] { return py::call_method(stream, CORE_ID("read")); }).release();
}

// ---------------------------------------------------------------------------
// _File.timed_filename(filename)

PyObject* File_timed_filename(PyObject* const* a) {
    Ref parts = py::call_method(os_path(), CORE_ID("splitext"), a[0]);
    Ref stem, extension;
    unpack_pair(parts, stem, extension);
    Ref now = py::call_method(global(CORE_ID("time")), CORE_ID("time"));
    PyObject* const layout = CORE_ID("{}-{:.0f}{}");
    return py::call_method(layout, CORE_ID("format"), stem, now, extension).release();
}

// ---------------------------------------------------------------------------
// _File.move_corrupted(path)

// Moves `source` to `destination` unless something already stands there, in
// which case FileExistsError is raised and nothing moves.
void move_without_replacing(PyObject* source, PyObject* destination) {
    Ref os = os_module();
    bool moved = false;
#ifdef _WIN32
    // A rename on Windows never replaces an existing file.
    try {
        py::call_method(os, CORE_ID("rename"), source, destination);
        moved = true;
    } catch (const py::Error&) {
        if (PyErr_ExceptionMatches(PyExc_FileExistsError) || PyErr_ExceptionMatches(PyExc_FileNotFoundError) ||
            !PyErr_ExceptionMatches(PyExc_OSError))
            throw;
        PyErr_Clear();  // another volume: moved by copying below
    }
#else
    // A hard link fails when the name is taken; the old name is then dropped.
    bool linked = false;
    try {
        PyObject* const kwnames = CORE_NAMES("follow_symlinks");
        Ref link = py::getattr(os, CORE_ID("link"));
        PyObject* argv[] = {nullptr, source, destination, Py_False};
        Ref done = py::check(PyObject_Vectorcall(link, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
        linked = true;
    } catch (const py::Error&) {
        if (PyErr_ExceptionMatches(PyExc_FileExistsError) || PyErr_ExceptionMatches(PyExc_FileNotFoundError) ||
            !PyErr_ExceptionMatches(PyExc_OSError))
            throw;
        PyErr_Clear();  // no hard links here (another volume, a FAT drive): moved below
    }
    if (linked) {
        try {
            py::call_method(os, CORE_ID("unlink"), source);
        } catch (const py::Error&) {
            while_failing([&] { remove_quietly(destination); });
            throw;
        }
        moved = true;
    }
#endif
    if (moved) return;
    if (py::truthy(py::call_method(os_path(), CORE_ID("lexists"), destination))) {
        PyErr_SetObject(PyExc_FileExistsError, destination);
        py::raise();
    }
    py::call_method(global(CORE_ID("shutil")), CORE_ID("move"), source, destination);
}

// Only a file is put aside: a folder, the root or a path that ends in a
// separator fails with IsADirectoryError before anything is made or moved.
void refuse_folders(PyObject* path, PyObject* name) {
    if (PyUnicode_GET_LENGTH(name) > 0 && !py::truthy(py::call_method(os_path(), CORE_ID("isdir"), path))) return;
    raise_errno(EISDIR, path);
}

void quarantine(PyObject* path) {
    Ref ospath = os_path();
    Ref folder, name;
    split_folder(path, folder, name);
    refuse_folders(path, name);
    PyObject* const corrupted_name = CORE_ID(".corrupted");
    Ref corrupted = py::call_method(ospath, CORE_ID("join"), folder, corrupted_name);
    make_folder(corrupted);

    Ref timed = py::call(mod::FileTimedFilename.get(), name);
    // A name already taken in the quarantine (the same file put aside twice
    // within one second) is kept: this one gets a numbered name beside it.
    Ref stem, extension;
    unpack_pair(py::call_method(ospath, CORE_ID("splitext"), timed), stem, extension);
    Ref candidate = timed;
    for (int k = 1;; ++k) {
        Ref destination = py::call_method(ospath, CORE_ID("join"), corrupted, candidate);
        try {
            move_without_replacing(path, destination);
            return;
        } catch (const py::Error&) {
            if (k >= 1000 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
        }
        candidate = py::check(PyUnicode_FromFormat("%S-%d%S", stem.get(), k, extension.get()));
    }
}

PyObject* File_move_corrupted(PyObject* const* a) {
    try {
        quarantine(a[0]);
    } catch (const py::Error&) {
        if (!log_caught_exception()) throw;
    }
    Py_RETURN_NONE;
}

}  // namespace

void files::move_aside(PyObject* path) {
    py::call(mod::FileMoveCorrupted.get(), path);
    if (!path_exists(path)) return;
    Ref args = py::check(PyList_New(1));
    PyList_SET_ITEM(args.get(), 0, Py_NewRef(path));
    Ref text = py::call(global(CORE_ID("_format")), py::str("The file {} could not be put aside and is kept"), args);
    py::raise_instance(py::call(reinterpret_cast<PyObject*>(PyExc_OSError), text));
}

namespace {

// ---------------------------------------------------------------------------

constexpr const char kReadDoc[] =
    "Load a JSON file from disk\n"
    "\n"
    "        Arguments:\n"
    "            path: The fully qualified file path\n"
    "\n"
    "        Returns:\n"
    "            The JSON data\n"
    "        ";
constexpr const char kWriteDoc[] =
    "Save a data as a JSON file\n"
    "\n"
    "        Arguments:\n"
    "            path: The fully qualified file path\n"
    "            data: The JSON data\n"
    "        ";
constexpr const char kTextReadDoc[] =
    "Read the file as a text data\n"
    "\n"
    "        Arguments:\n"
    "            path: The fully qualified file path\n"
    "\n"
    "        Returns:\n"
    "            The text data\n"
    "        ";

const ClassDecl kAccessQueue{"AccessQueue", nullptr, nullptr, {
    def("__init__", "json_path, write=False, access_timeout=30.0, life_duration_threshold=35.0", queue_init),
    def("__enter__", "", queue_enter),
    def("__exit__", "exc_type, exc_val, exc_tb", queue_exit),
    def("_assert_access", "", queue_assert_access),
    def("_is_free", "", queue_is_free),
    def("_is_next", "", queue_is_next),
    def("_release_access", "", queue_release_access),
    def("_get_editors_sequence", "", queue_get_editors_sequence),
    def("_delete_outdated", "path", queue_delete_outdated),
}};
const ClassDecl kJson{"Json", nullptr, nullptr, {
    static_def("read", "path", Json_read, kReadDoc),
    static_def("write", "path, data", Json_write, kWriteDoc),
    nested(kAccessQueue),
}};
const ClassDecl kText{"Text", nullptr, nullptr, {
    static_def("read", "path", Text_read, kTextReadDoc),
}};
const ClassDecl kFile{"_File", nullptr, nullptr, {
    nested(kJson),
    nested(kText),
    static_def("move_corrupted", "path", File_move_corrupted),
    static_def("timed_filename", "filename", File_timed_filename),
}};

}  // namespace

bool files::is_own_json_dumps(PyObject* dumps) { return dumps == g_own_dumps; }

void files::remember_json_dumps() {
    Ref dumps = py::getattr(global(CORE_ID("json")), CORE_ID("dumps"));
    Py_XSETREF(g_own_dumps, dumps.release());
}

void declare_File() { declare_class(kFile); }

}  // namespace core
