/*
 * Helpers shared by the core services: the module's text test, the raising of its exception
 * classes, the taking, restoring and chaining of the pending error, and reports through `Logger`
 * whose own failures are written as unraisable and dropped. The only shared state is the
 * thread-local `g_reading`. It holds the innermost `ReadingFile` of each thread, and each object
 * links to the one before it.
 */
#include "core/base/support.hpp"

#include "core/base/text.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

namespace core {

using py::Ref;

bool is_text(PyObject* value) {
    Ref text_type = global(CORE_ID("_TYPE_STRING"));
    return is_text_of(text_type, value);
}

PyObject* expect_str(PyObject* value, const char* what) {
    if (PyUnicode_Check(value)) return value;
    PyErr_Format(PyExc_TypeError, "%s must be text, not %.200s", what, Py_TYPE(value)->tp_name);
    py::raise();
}

void raise_new(const Path& cls) {
    Ref type = cls.get();
    Ref error = py::call(type);
    py::raise_instance(error);
}

void raise_named(const Path& cls, PyObject* name) {
    Ref type = cls.get();
    PyObject* argv[] = {nullptr, name};
    // The name goes in as the keyword `name` with no positional arguments. `argv[0]` stays free so
    // the offset flag lets the callee reuse that slot.
    Ref error = py::check(
        PyObject_Vectorcall(type, argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, CORE_NAMES("name")));
    py::raise_instance(error);
}

PyObject* not_implemented(PyObject* const*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

Ref take_exception() {
    PyObject* type;
    PyObject* value;
    PyObject* tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Storing the traceback on the value lets `restore_exception` read it back later from the
    // exception alone.
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}

void restore_exception(Ref error) {
    if (!error) return;
    PyObject* value = error.release();
    // PyErr_Restore steals all three references: a new one for the type, the one released from
    // `error`, and the new one PyException_GetTraceback returns.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
}

void chain_context(PyObject* second, PyObject* first) {
    if (!first || second == first) return;
    // A chain that already loops on itself is followed a bounded number of
    // steps.
    Ref link = Ref::borrow(first);
    // If `second` already lies in the context chain of `first`, linking them would close a loop.
    // For example, when `first.__context__` is `second`, the walk meets it on the second step and
    // returns.
    for (int depth = 0; link && depth < 10000; ++depth) {
        if (link.get() == second) return;
        link = Ref::steal(PyException_GetContext(link));
    }
    // PyException_SetContext steals its argument, hence the extra reference.
    PyException_SetContext(second, Py_NewRef(first));
}

Ref random_hex(Py_ssize_t count) {
    Ref drawn = py::call_method(global(CORE_ID("uuid")), CORE_ID("uuid4"));
    Ref hex = py::getattr(drawn, CORE_ID("hex"));
    // Slicing clamps the range, so a `count` above 32 yields all 32 digits of the UUID's hex form.
    return to_str(py::check(PySequence_GetSlice(hex, 0, count)));
}

// A text form that cannot be made leaves the text part empty rather than
// losing the record; an interrupt or exit request met on the way goes on.
Ref exception_text(PyObject* exc) {
    Ref name = py::check(PyType_GetName(Py_TYPE(exc)));
    PyObject* text = PyObject_Str(exc);
    if (!text) {
        // KeyboardInterrupt, SystemExit and other errors outside `Exception` go on rather than
        // being swallowed as an empty text.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) py::raise();
        PyErr_Clear();
        text = PyUnicode_FromString("");
        if (!text) py::raise();
    }
    Ref text_ref = Ref::steal(text);
    if (!PyUnicode_Check(text_ref.get())) text_ref = py::str("");
    return py::check(PyUnicode_FromFormat("%U: %U", name.get(), text_ref.get()));
}

bool log_caught_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    log_exception(v ? v.get() : t.get());
    return true;
}

Ref take_plain() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}

bool log_caught_unless_interrupt() {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return false;
    // The error is taken without its traceback, so it collects no frames from here.
    Ref error = take_plain();
    log_exception(error);
    return true;
}

void log_exception(PyObject* error) {
    try {
        Ref line = exception_text(error);
        py::call(mod::LoggerException.get(), line);
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_WriteUnraisable(nullptr);
    }
}

namespace {
// Readings must end in the reverse order of their start, because each destructor restores its
// `outer_` rather than unlinking itself.
thread_local ReadingFile* g_reading = nullptr;
}  // namespace

ReadingFile::ReadingFile(PyObject* path) : path_(Ref::borrow(path)), outer_(g_reading) { g_reading = this; }

ReadingFile::~ReadingFile() { g_reading = outer_; }

PyObject* ReadingFile::current() { return g_reading ? g_reading->path_.get() : nullptr; }

void log_filled(const Path& level, const char* layout, PyObject* value) {
    try {
        Ref args = py::check(PyList_New(1));
        PyList_SET_ITEM(args.get(), 0, Py_NewRef(value));
        // `_format` takes its arguments as an iterable, so the single value is wrapped in a
        // one-item list.
        Ref message = py::call(global(CORE_ID("_format")), py::str(layout), args);
        py::call(level.get(), message);
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_WriteUnraisable(nullptr);
    }
}

void log_exception_object(PyObject* error) {
    // `Handling` puts back the previously handled exception when it leaves scope, even when the
    // logger raises.
    Handling handling(error);
    py::call(mod::LoggerException.get(), error);
}

void log_quietly(const Path& level, PyObject* message) {
    try {
        py::call(level.get(), message);
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_WriteUnraisable(nullptr);
    }
}

}  // namespace core
