// Small helpers shared by the core services: the text test of the module,
// the checks of what Python code hands back, the raising of the module's
// exception classes, clean-up after a failure and the report of a caught
// exception through `Logger`.
#pragma once

#include "core/py.hpp"

namespace core {

class Path;

// isinstance(value, _TYPE_STRING), with `_TYPE_STRING` looked up when it runs.
bool is_text(PyObject* value);

// The same test against a `_TYPE_STRING` that the caller looked up already.
inline bool is_text_of(PyObject* text_type, PyObject* value) {
    // A real text needs no further test; anything else may still claim to be
    // text through its `__class__`, as isinstance allows.
    if (text_type == reinterpret_cast<PyObject*>(&PyUnicode_Type) && PyUnicode_Check(value)) return true;
    return py::check(PyObject_IsInstance(value, text_type)) != 0;
}

// `value` when it is a text of the interpreter (str or a subclass), whose
// contents the C API may read directly; TypeError "{what} must be text, not
// {type}" otherwise. For values that came back from Python code, before any
// PyUnicode_* macro or `%U` format touches them.
PyObject* expect_str(PyObject* value, const char* what);

// Raises an instance of the exception class at `cls`, made without arguments
// (`raise cls()`).
[[noreturn]] void raise_new(const Path& cls);

// Raises cls(name=name).
[[noreturn]] void raise_named(const Path& cls, PyObject* name);

// The body of a member that a subclass or the host must supply: raises the
// bare NotImplementedError, as `raise NotImplementedError` does.
PyObject* not_implemented(PyObject* const* args);

// Takes the pending exception off the thread, normalised and carrying its
// traceback, as `except ... as error` binds it (null when none is set).
py::Ref take_exception();

// Sets `error` (an exception instance, or null for none) as the pending
// error, its traceback and context as they are.
void restore_exception(py::Ref error);

// Makes `first` the `__context__` of `second`, unless that would close a
// loop (`second` is `first` or already in its chain of contexts).
void chain_context(PyObject* second, PyObject* first);

// Runs `cleanup` while an error is set: the first error goes on unless the
// cleanup raises, in which case the cleanup's error goes on instead, with the
// first one as its `__context__` (as an exception raised in an `except`
// block). Use it for every clean-up that runs after a failure.
template <class F>
void while_failing(F&& cleanup) {
    py::Ref first = take_exception();
    try {
        cleanup();
    } catch (const py::Error&) {
        py::Ref second = take_exception();
        if (!second) {
            restore_exception(first);
            throw;
        }
        chain_context(second, first);
        restore_exception(second);
        throw;
    }
    restore_exception(first);
}

// Runs `step` for tidying up or an optional service: an error of `family`
// (by default the `Exception` family) that it raises is dropped and false
// returned; any other error (KeyboardInterrupt, SystemExit) goes on.
template <class F>
bool best_effort(F&& step, PyObject* family = PyExc_Exception) {
    try {
        step();
        return true;
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(family)) throw;
        PyErr_Clear();
        return false;
    }
}

// When the Python error that is set belongs to the `Exception` family: logs
// "{}: {}" with its class name and its text through `Logger.exception`,
// clears it and returns true. Any other error (KeyboardInterrupt, SystemExit)
// stays set and the function returns false. A failure of the logging itself
// never escapes: it is reported as unraisable and dropped.
bool log_caught_exception();

// While alive, `error` is the exception being handled, as inside an `except`
// block: an exception raised meanwhile takes it as its context.
class Handling {
public:
    explicit Handling(PyObject* error) : saved_(PyErr_GetHandledException()) { PyErr_SetHandledException(error); }
    ~Handling() {
        if (!py::may_touch()) return;
        PyErr_SetHandledException(saved_);
        Py_XDECREF(saved_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* saved_;
};

// `Logger.exception(error)` with the exception object itself, while `error`
// is the exception being handled. A failure of the logging goes on.
void log_exception_object(PyObject* error);

// The first `count` hexadecimal digits of a random UUID
// (`uuid.uuid4().hex[:count]`), through `_str`.
py::Ref random_hex(Py_ssize_t count);

// "{}: {}" of an exception's class name and its text form (the text part
// empty when the text form cannot be made for an error of the `Exception`
// family; an interrupt or exit request raised meanwhile goes on).
py::Ref exception_text(PyObject* error);

// Logs `_format(layout, [value])` as log_quietly does.
void log_filled(const Path& level, const char* layout, PyObject* value);

// Logs "{}: {}" with the class name and the text of the exception `error`
// through `Logger.exception`, as log_caught_exception does.
void log_exception(PyObject* error);

// The exception that is set, taken off the thread and normalised, without
// its traceback being stored on it: an exception object that foreign code
// keeps and raises again does not collect the frames of every catch.
py::Ref take_plain();

// As log_caught_exception, for an error of any family but a keyboard
// interrupt, which stays set (false): foreign code that raises SystemExit
// or another BaseException is logged and the work goes on, while the user's
// interrupt still reaches the host. The error's traceback is not kept on it.
bool log_caught_unless_interrupt();

// The stored file whose content the calling thread is reading, for the
// warnings about stored values that had to be replaced: set for the time of
// one reading, nested readings restoring the outer one when they end.
class ReadingFile {
public:
    explicit ReadingFile(PyObject* path);
    ~ReadingFile();
    ReadingFile(const ReadingFile&) = delete;
    ReadingFile& operator=(const ReadingFile&) = delete;

    // The path of the innermost reading of this thread, or null.
    static PyObject* current();

private:
    py::Ref path_;
    ReadingFile* outer_;
};

// Logger.<level>(message) for the Logger member at `level`
// (`mod::LoggerWarning`...). A failure of the logging itself never escapes:
// it is reported as unraisable and dropped, as for log_caught_exception.
void log_quietly(const Path& level, PyObject* message);

}  // namespace core
