// `_File`: JSON and text files and the quarantine of damaged files.
//
// A JSON file is replaced as a whole: its text is made and encoded first, then
// written to a temporary file beside it, flushed to the disk and renamed over
// the old file. A process that dies at any moment leaves either the old or
// the new file, never a cut-off one, and a value that has no JSON form fails
// before the disk is touched.
#include "core/base/files.hpp"

#include "core/base/support.hpp"
#include "core/declarations.hpp"
#include "core/runtime.hpp"

#include <atomic>
#include <chrono>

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

Ref os_open(PyObject* path, long flags) {
    Ref f = py::integer(flags);
    Ref mode = py::integer(0666);
    return py::call_method(os_module(), CORE_ID("open"), path, f, mode);
}

void os_close(PyObject* fd) { py::call_method(os_module(), CORE_ID("close"), fd); }

bool path_exists(PyObject* path) { return py::truthy(py::call_method(os_path(), CORE_ID("exists"), path)); }

void sleep_for(double seconds) {
    Ref s = py::check(PyFloat_FromDouble(seconds));
    py::call_method(global(CORE_ID("time")), CORE_ID("sleep"), s);
}

}  // namespace files

using namespace files;

namespace {

// Calls `close()` on `stream` after `body`, whether the body failed or not;
// a failure of the body goes on in preference to one of the close.
template <class F>
Ref closing(PyObject* stream, F&& body) {
    Ref result;
    try {
        result = body();
    } catch (const py::Error&) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* done = PyObject_CallMethodNoArgs(stream, CORE_ID("close"));
        if (done) Py_DECREF(done);
        else PyErr_Clear();
        PyErr_Restore(t, v, tb);
        throw;
    }
    py::call_method(stream, CORE_ID("close"));
    return result;
}

// ---------------------------------------------------------------------------
// _File.Json.read(path)

PyObject* Json_read(PyObject* const* a) {
    PyObject* path = a[0];
    static PyObject* mode = PyUnicode_InternFromString("r");
    if (!mode) py::raise();
    Ref stream = py::call_method(global(CORE_ID("codecs")), CORE_ID("open"), path, mode, global(CORE_ID("_ENCODING")));
    return closing(stream, [&] { return py::call_method(global(CORE_ID("json")), CORE_ID("load"), stream); })
        .release();
}

// ---------------------------------------------------------------------------
// _File.Json.write(path, data)

// json.dumps(data, indent=2, ensure_ascii=False): the same text that dumping
// into the file would give.
Ref json_text(PyObject* data) {
    Ref dumps = py::getattr(global(CORE_ID("json")), CORE_ID("dumps"));
    static PyObject* kwnames = PyTuple_Pack(2, CORE_ID("indent"), CORE_ID("ensure_ascii"));
    if (!kwnames) py::raise();
    Ref two = py::integer(2);
    PyObject* argv[] = {nullptr, data, two, Py_False};
    return py::check(PyObject_Vectorcall(dumps, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

std::atomic<unsigned long long> g_temp_counter{0};

// A name for the temporary file, unique within the process: it starts with a
// dot and the target's name and ends in ".tmp", so it neither ends in
// ".json" nor reads as a marker of the access queue.
Ref temp_name(PyObject* name) {
    unsigned long long n = ++g_temp_counter;
    unsigned long long t =
        static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) & 0xffffff;
    Ref pid = py::call_method(os_module(), CORE_ID("getpid"));
    return py::check(PyUnicode_FromFormat(".%U.%S-%llu-%llu.tmp", name, pid.get(), n, t));
}

// Writes all of `raw` to the file descriptor `fd`.
void write_all(PyObject* fd, PyObject* raw) {
    Ref view = py::check(PyMemoryView_FromObject(raw));
    const Py_ssize_t total = PyBytes_GET_SIZE(raw);
    Py_ssize_t done = 0;
    while (done < total) {
        Ref chunk = done == 0 ? view : py::check(PySequence_GetSlice(view, done, total));
        Ref n = py::call_method(os_module(), CORE_ID("write"), fd, chunk);
        Py_ssize_t wrote = PyLong_AsSsize_t(n);
        if (wrote < 0) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_OSError, "write returned a negative count");
            py::raise();
        }
        if (wrote == 0) py::raise(PyExc_OSError, "no progress while writing the file");
        done += wrote;
    }
}

void remove_quietly(PyObject* path) {
    PyObject* r = PyObject_CallMethodOneArg(os_module(), CORE_ID("remove"), path);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

// Makes the folder entry of a rename durable where the platform allows it.
void sync_folder(PyObject* folder) {
#ifndef _WIN32
    PyObject* r = nullptr;
    try {
        Ref where = PyUnicode_GET_LENGTH(folder) ? Ref::borrow(folder) : py::str(".");
        Ref fd = os_open(where, os_flag(CORE_ID("O_RDONLY")));
        r = PyObject_CallMethodOneArg(os_module(), CORE_ID("fsync"), fd);
        Py_XDECREF(r);
        if (!r) PyErr_Clear();  // some file systems cannot sync a folder
        os_close(fd);
    } catch (const py::Error&) {
        PyErr_Clear();
    }
#else
    (void)folder;
#endif
}

// Replaces the file at `path` with the bytes `raw` in one step.
void replace_file(PyObject* given, PyObject* raw) {
    Ref os = os_module();
    Ref ospath = os_path();
    Ref path = py::call_method(os, CORE_ID("fsdecode"), given);
    // A link stays a link: the file it points to is the one replaced.
    Ref target = py::truthy(py::call_method(ospath, CORE_ID("islink"), path))
                     ? py::call_method(ospath, CORE_ID("realpath"), path)
                     : Ref::borrow(path);
    Ref parts = py::call_method(ospath, CORE_ID("split"), target);
    PyObject* folder = PyTuple_GET_ITEM(parts.get(), 0);
    PyObject* name = PyTuple_GET_ITEM(parts.get(), 1);
    if (!PyUnicode_Check(folder) || !PyUnicode_Check(name)) py::raise(PyExc_TypeError, "path must be text");

    const long binary = os_flag(CORE_ID("O_BINARY"));
    Ref mode;
    if (path_exists(target)) {
        // A file that cannot be opened for writing (read-only, a folder)
        // refuses the write as writing in place would.
        Ref fd = os_open(target, os_flag(CORE_ID("O_WRONLY")) | binary);
        os_close(fd);
        Ref st = py::call_method(os, CORE_ID("stat"), target);
        mode = py::getattr(st, CORE_ID("st_mode"));
    }

    const long flags = os_flag(CORE_ID("O_WRONLY")) | os_flag(CORE_ID("O_CREAT")) | os_flag(CORE_ID("O_EXCL")) | binary;
    Ref temp, fd;
    for (int attempt = 0;; ++attempt) {
        Ref candidate = py::call_method(ospath, CORE_ID("join"), folder, temp_name(name));
        try {
            fd = os_open(candidate, flags);
            temp = candidate;
            break;
        } catch (const py::Error&) {
            if (attempt >= 100 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) throw;
            PyErr_Clear();
        }
    }
    try {
        try {
            write_all(fd, raw);
            py::call_method(os, CORE_ID("fsync"), fd);
        } catch (const py::Error&) {
            while_failing([&] { os_close(fd); });
            throw;
        }
        os_close(fd);
#ifndef _WIN32
        if (mode) {
            // The new file keeps the permissions of the one it replaces.
            Ref bits = py::check(PyNumber_And(mode, py::integer(07777)));
            PyObject* r = PyObject_CallMethodObjArgs(os, CORE_ID("chmod"), temp.get(), bits.get(), nullptr);
            if (r) Py_DECREF(r);
            else PyErr_Clear();
        }
#endif
        py::call_method(os, CORE_ID("replace"), temp, target);
    } catch (const py::Error&) {
        while_failing([&] { remove_quietly(temp); });
        throw;
    }
    sync_folder(folder);
}

PyObject* Json_write(PyObject* const* a) {
    PyObject* path = a[0];
    PyObject* data = a[1];
    static const Path clean("_Assert.Json.clean");
    py::call(clean.get(), data);
    Ref text = json_text(data);
    Ref raw = py::call_method(text, CORE_ID("encode"), global(CORE_ID("_ENCODING")));
    if (!PyBytes_Check(raw.get())) py::raise(PyExc_TypeError, "the encoded JSON text is not bytes");
    replace_file(path, raw);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// _File.Text.read(path)

PyObject* Text_read(PyObject* const* a) {
    static PyObject* mode = PyUnicode_InternFromString("r");
    if (!mode) py::raise();
    Ref stream = py::call(global(CORE_ID("open")), a[0], mode);
    return closing(stream, [&] { return py::call_method(stream, CORE_ID("read")); }).release();
}

// ---------------------------------------------------------------------------
// _File.timed_filename(filename)

PyObject* File_timed_filename(PyObject* const* a) {
    Ref parts = py::call_method(os_path(), CORE_ID("splitext"), a[0]);
    Ref now = py::call_method(global(CORE_ID("time")), CORE_ID("time"));
    static PyObject* layout = PyUnicode_InternFromString("{}-{:.0f}{}");
    if (!layout) py::raise();
    return py::call_method(layout, CORE_ID("format"), PyTuple_GET_ITEM(parts.get(), 0), now,
                           PyTuple_GET_ITEM(parts.get(), 1))
        .release();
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
        static PyObject* kwnames = PyTuple_Pack(1, CORE_ID("follow_symlinks"));
        if (!kwnames) py::raise();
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

void quarantine(PyObject* path) {
    Ref ospath = os_path();
    Ref parts = py::call_method(ospath, CORE_ID("split"), path);
    PyObject* folder = PyTuple_GET_ITEM(parts.get(), 0);
    PyObject* name = PyTuple_GET_ITEM(parts.get(), 1);
    static PyObject* corrupted_name = PyUnicode_InternFromString(".corrupted");
    if (!corrupted_name) py::raise();
    Ref corrupted = py::call_method(ospath, CORE_ID("join"), folder, corrupted_name);
    if (!path_exists(corrupted)) py::call_method(os_module(), CORE_ID("mkdir"), corrupted);

    static const Path timed_filename("_File.timed_filename");
    Ref timed = py::call(timed_filename.get(), name);
    // A name already taken in the quarantine (the same file put aside twice
    // within one second) is kept: this one gets a numbered name beside it.
    Ref split = py::call_method(ospath, CORE_ID("splitext"), timed);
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
        candidate = py::check(PyUnicode_FromFormat("%S-%d%S", PyTuple_GET_ITEM(split.get(), 0), k,
                                                   PyTuple_GET_ITEM(split.get(), 1)));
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

void declare_File() { declare_class(kFile); }

}  // namespace core
