// The threads that the interpreter ends at exit, for the destructors that run
// on them (py::may_touch).
#include "core/py.hpp"

namespace core::py::exit_state {

std::atomic<bool> begun{false};

namespace {

// The thread that ran the exit handlers: the one that finalizes.
std::atomic<unsigned long> g_finalizing{0};

PyObject* note_exit(PyObject*, PyObject*) {
    g_finalizing.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    begun.store(true, std::memory_order_release);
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

void watch() {
    Ref atexit = check(PyImport_ImportModule("atexit"));
    Ref handler = check(PyCFunction_New(&kNoteExit, nullptr));
    call_method(atexit, CORE_ID("register"), handler.get());
    Ref threading = check(PyImport_ImportModule("threading"));
    call_method(threading, CORE_ID("_register_atexit"), handler.get());
}

}  // namespace core::py::exit_state
