// The threads that the interpreter ends at exit, for the destructors that run
// on them (py::may_touch).
#include "core/py.hpp"

namespace core::py::exit_state {

std::atomic<bool> begun{false};

namespace {

// The thread that ran the exit handlers: the one that finalizes.
std::atomic<unsigned long> g_finalizing{0};

void note_exit_on(unsigned long finalizing) {
    g_finalizing.store(finalizing, std::memory_order_relaxed);
    begun.store(true, std::memory_order_release);
}

PyObject* note_exit(PyObject*, PyObject*) {
    note_exit_on(PyThread_get_thread_ident());
    Py_RETURN_NONE;
}

PyMethodDef kNoteExit = {"_note_exit", note_exit, METH_NOARGS, nullptr};

}  // namespace

// The exit handlers run before the interpreter starts to finalize; until it
// does, every thread still takes its lock as usual. From then on, a thread
// other than the finalizing one runs only when the interpreter is ending it.
// The handler is registered with `threading` too, whose handlers run first
// at exit: a host that empties the handlers of `atexit` cannot drop it.
bool on_ending_thread() noexcept {
    return _Py_IsFinalizing() && PyThread_get_thread_ident() != g_finalizing.load(std::memory_order_relaxed);
}

// A first import made while the interpreter exits (on a worker thread that
// the exit waits for, or in an exit handler) finds `threading` refusing new
// handlers: it has begun to run its own, on the thread that finalizes, its
// main thread. The exit is noted at once with that thread: `atexit` may be
// running its handlers already (after they ran, or when an interrupt or a
// failing handler cut `threading`'s short), and it calls none registered
// during its run. When `atexit` runs later, the handler registered with it
// notes the exit again.
void watch() {
    Ref atexit = check(PyImport_ImportModule("atexit"));
    Ref handler = check(PyCFunction_New(&kNoteExit, nullptr));
    call_method(atexit, CORE_ID("register"), handler.get());
    Ref threading = check(PyImport_ImportModule("threading"));
    try {
        call_method(threading, CORE_ID("_register_atexit"), handler.get());
        return;
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw;
        PyErr_Clear();
    }
    Ref main = call_method(threading, CORE_ID("main_thread"));
    const unsigned long ident = PyLong_AsUnsignedLong(getattr(main, CORE_ID("ident")));
    if (PyErr_Occurred()) throw Error{};
    note_exit_on(ident);
}

}  // namespace core::py::exit_state
