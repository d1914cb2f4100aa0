// `Logger`: the logging facade of the core and of host plugins. Every call is
// handed to a thread of its own, which calls the interpreter's root logger;
// the caller never waits for a handler.
#include "core/declarations.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

namespace core {

using py::Ref;

namespace {

// _call(function, args, kwargs): start a thread that runs function(*args,
// **kwargs). The thread is neither named, made a daemon, joined nor kept.
PyObject* Logger_call(PyObject* const* a) {
    Ref threading = global(CORE_ID("threading"));
    Ref thread_type = py::getattr(threading, CORE_ID("Thread"));
    // Thread(target=function, args=args, kwargs=kwargs)
    PyObject* const kwnames = CORE_NAMES("target", "args", "kwargs");
    PyObject* argv[] = {nullptr, a[0], a[1], a[2]};
    Ref thread = py::check(PyObject_Vectorcall(thread_type, argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    py::call_method(thread, CORE_ID("start"));
    Py_RETURN_NONE;
}

// Logger._call(function, (message,), kwargs), both names looked up on the
// module's `Logger` when the call runs.
void dispatch(PyObject* logger, PyObject* function, PyObject* message, PyObject* kwargs) {
    Ref args = py::tuple(message);
    call_own(py::getattr(logger, CORE_ID("_call")), Logger_call, function, args, kwargs);
}

// One level operation: the root logger's method `level`, fed `message` alone.
PyObject* level_call(PyObject* message, PyObject* kwargs, PyObject* level) {
    Ref logger = global(CORE_ID("Logger"));
    Ref root = py::getattr(logger, CORE_ID("_root"));
    Ref function = py::getattr(root, level);
    dispatch(logger, function, message, kwargs);
    Py_RETURN_NONE;
}

PyObject* Logger_debug(PyObject* const* a) { return level_call(a[0], a[1], CORE_ID("debug")); }
PyObject* Logger_info(PyObject* const* a) { return level_call(a[0], a[1], CORE_ID("info")); }
PyObject* Logger_warning(PyObject* const* a) { return level_call(a[0], a[1], CORE_ID("warning")); }

// error never carries exception information, whatever the caller asked for.
PyObject* Logger_error(PyObject* const* a) {
    py::check(PyDict_SetItem(a[1], CORE_ID("exc_info"), Py_False));
    return level_call(a[0], a[1], CORE_ID("error"));
}

// The message with the line feeds at both of its ends removed, when it has a
// `strip`; otherwise, or when the lookup or the call fails, the message
// itself. Only the interpreter's own interruptions get through.
Ref stripped_message(PyObject* message) {
    PyObject* strip = nullptr;
    if (_PyObject_LookupAttr(message, CORE_ID("strip"), &strip) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) py::raise();
        PyErr_Clear();
        return Ref::borrow(message);
    }
    if (!strip) return Ref::borrow(message);
    Ref method = Ref::steal(strip);
    PyObject* const line_feed = CORE_ID("\n");
    // Only the lookup is forgiving: what the call raises reaches the caller.
    return py::check(PyObject_CallOneArg(method, line_feed));
}

// exception logs at error level through `Logger.error`, without a traceback.
PyObject* Logger_exception(PyObject* const* a) {
    Ref message = stripped_message(a[0]);
    call_own_kw(mod::LoggerError, Logger_error, a[1], message);
    Py_RETURN_NONE;
}

const ClassDecl kLogger{"Logger", nullptr, nullptr, {
    value("_root", "logging.getLogger()"),
    static_def("debug", "message, **kwargs", Logger_debug),
    static_def("info", "message, **kwargs", Logger_info),
    static_def("warning", "message, **kwargs", Logger_warning),
    static_def("error", "message, **kwargs", Logger_error),
    static_def("exception", "message, **kwargs", Logger_exception),
    static_def("_call", "function, args, kwargs", Logger_call),
}};

}  // namespace

void declare_Logger() { declare_class(kLogger); }

}  // namespace core
