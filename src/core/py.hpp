// Small RAII layer over the CPython C API.
//
// `Ref` owns one strong reference. C++ code that finds a Python error set
// throws `Error`; the call trampolines of the function type turn it back into
// a NULL return, so member bodies read like straight-line code.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace core::py {

// Thrown when a Python exception is set and the current call must unwind.
struct Error {};

// Whether the running thread may touch Python objects or the interpreter's
// state from a destructor or a clean-up: false only on a thread that the
// interpreter is ending at exit. Once it finalizes, the interpreter ends
// every other thread that comes back for its lock (a daemon thread of the
// host inside the module) by unwinding that thread's stack, and the frames
// of this module run their destructors there without the lock while the
// finalizing thread tears the interpreter down: what such a thread holds is
// left to the end of the process. Every destructor and clean-up that
// touches Python asks this first. Until the exit handlers run, one load of
// a flag (exit.cpp).
namespace exit_state {
extern std::atomic<bool> begun;  // the exit handlers have run
bool on_ending_thread() noexcept;
// Registers the exit handler that notes the finalizing thread; at import.
void watch();
}  // namespace exit_state

inline bool may_touch() noexcept {
    return !exit_state::begun.load(std::memory_order_acquire) || !exit_state::on_ending_thread();
}

// Put before a `catch (...)`: the unwinding of a thread that is being ended
// (the interpreter ends its threads at exit with pthread_exit) goes on, as
// it must, instead of being taken for an error.
#if defined(__GLIBCXX__)
#define CORE_LET_THREAD_END_THROUGH \
    catch (abi::__forced_unwind&) { \
        throw;                      \
    }
#else
#define CORE_LET_THREAD_END_THROUGH
#endif

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~Ref() {
        if (p_ && may_touch()) Py_DECREF(p_);
    }

    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    // Takes over a new reference (may be NULL).
    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference to a borrowed pointer (may be NULL).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    operator PyObject*() const noexcept { return p_; }

private:
    PyObject* p_ = nullptr;
};

[[noreturn]] inline void raise() { throw Error{}; }

// A new reference from an API call that returns NULL on error.
inline Ref check(PyObject* p) {
    if (!p) raise();
    return Ref::steal(p);
}
inline int check(int rc) {
    if (rc < 0) raise();
    return rc;
}

[[noreturn]] inline void raise(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw Error{};
}

// Raises the exception instance `error` as `raise error` does.
[[noreturn]] inline void raise_instance(PyObject* error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    throw Error{};
}

inline Ref str(const char* s) { return check(PyUnicode_FromString(s)); }
inline Ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
inline Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

template <class... A>
Ref tuple(A&&... items) {
    PyObject* t = PyTuple_Pack(sizeof...(A), static_cast<PyObject*>(items)...);
    return check(t);
}

inline Ref getattr(PyObject* o, PyObject* name) { return check(PyObject_GetAttr(o, name)); }
inline Ref getattr(PyObject* o, const char* name) { return check(PyObject_GetAttrString(o, name)); }
inline void setattr(PyObject* o, PyObject* name, PyObject* v) { check(PyObject_SetAttr(o, name, v)); }

// o(args...) with positional arguments only.
template <class... A>
Ref call(PyObject* callable, A&&... args) {
    PyObject* argv[sizeof...(A) + 1] = {nullptr, static_cast<PyObject*>(args)...};
    return check(PyObject_Vectorcall(callable, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// o.name(args...) through ordinary attribute lookup on the object, so that
// overrides in subclasses and on instances are honoured.
template <class... A>
Ref call_method(PyObject* self, PyObject* name, A&&... args) {
    PyObject* argv[sizeof...(A) + 1] = {self, static_cast<PyObject*>(args)...};
    return check(PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The running thread's native stack (stack.cpp). The interpreter keeps
// calls between Python functions off it, so its recursion limit, which a
// host may raise at will, does not bound native recursion: each native level
// also tests the room left below the caller's frame.
namespace native_stack {
// The stack as far as it is known: no new level starts below `floor`; a
// frame outside [low, high] runs on a stack of another kind.
struct Bounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
    uintptr_t floor = 0;
    bool probed = false;
};
extern constinit thread_local Bounds bounds;
// The test beyond the common case: probes the bounds on a thread's first
// level; false when there is no room, with RecursionError set unless
// `where` is null.
bool room_for_level(uintptr_t frame, const char* where);

inline uintptr_t frame_address() {
#if defined(__GNUC__) || defined(__clang__)
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#else
    return reinterpret_cast<uintptr_t>(_AddressOfReturnAddress());
#endif
}
}  // namespace native_stack

// True while the caller's frame leaves room for another level of native
// recursion. Without room: false, with RecursionError naming `where` set
// when it is given (a walk that can stop in another way gives none).
inline bool stack_has_room(const char* where = nullptr) {
    const native_stack::Bounds& b = native_stack::bounds;
    const uintptr_t frame = native_stack::frame_address();
    if (b.probed && frame >= b.floor && frame <= b.high) return true;
    return native_stack::room_for_level(frame, where);
}

// Enters one level of native recursion: false, with RecursionError naming
// `where` (" while ...") set, beyond the interpreter's recursion limit or
// when the thread's stack is nearly full, whatever that limit is. Each level
// entered is left once.
inline bool enter_recursion(const char* where) {
    return stack_has_room(where) && Py_EnterRecursiveCall(where) == 0;
}

inline void leave_recursion() { Py_LeaveRecursiveCall(); }

// One level of native recursion for the scope of a block.
struct RecursionGuard {
    explicit RecursionGuard(const char* where) {
        if (!enter_recursion(where)) raise();
    }
    ~RecursionGuard() {
        if (may_touch()) leave_recursion();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// A call into code that recurses on the native stack without looking at it
// (the json module's encoders, or what a host put in their place), for the
// scope of a block: the interpreter's recursion limit is lowered, for this
// thread alone, to the levels that the stack left above its reserve holds
// at `bytes_per_level` each. Deeper data then ends in RecursionError instead
// of overflowing the stack. A lower limit already in force stays; on a
// stack of another kind (a fiber) nothing is lowered.
class StackBoundedCall {
public:
    explicit StackBoundedCall(size_t bytes_per_level);
    ~StackBoundedCall();
    StackBoundedCall(const StackBoundedCall&) = delete;
    StackBoundedCall& operator=(const StackBoundedCall&) = delete;

private:
    PyThreadState* tstate_;
    int cut_ = 0;  // levels taken off the thread's remaining depth
};

// The depth that a StackBoundedCall of `bytes_per_level` allows on the
// interpreter's main thread to a caller at the top of its stack, at most the
// recursion limit: what the tool's ordinary reading, on that thread, can
// take; answered on any thread. The main thread's stack is noted when the
// module is imported there (note_main_thread_stack), or at a call there;
// while it is unknown, the recursion limit alone.
int main_thread_depth(size_t bytes_per_level);
void note_main_thread_stack();

inline bool truthy(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }

// An interned text made once per call site, kept for the life of the process.
#define CORE_ID(text)                                                  \
    ([]() -> PyObject* {                                               \
        static PyObject* interned_ = PyUnicode_InternFromString(text); \
        return interned_;                                              \
    }())

// A process-wide object made on first use (`expr` gives a new reference or
// throws). It is guarded by the interpreter lock, not by a C++ static guard:
// making it may run Python code (a garbage collection, an import) that lets
// another thread in, and that thread would then wait forever on a C++ guard
// held by a thread that waits for the lock. A thread that comes in meanwhile
// makes its own; the first one stored is kept.
#define CORE_CACHED(expr)                      \
    ([&]() -> PyObject* {                      \
        static PyObject* cached_ = nullptr;    \
        if (!cached_) {                        \
            PyObject* made_ = (expr);          \
            if (!made_) ::core::py::raise();   \
            if (!cached_) {                    \
                cached_ = made_;               \
            } else {                           \
                Py_DECREF(made_);              \
            }                                  \
        }                                      \
        return cached_;                        \
    }())

// A new tuple of the interned texts `items`, or NULL with an error set.
inline PyObject* name_tuple(std::initializer_list<const char*> items) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!t) return nullptr;
    Py_ssize_t i = 0;
    for (const char* item : items) {
        PyObject* s = PyUnicode_InternFromString(item);
        if (!s) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;
}

// A tuple of interned names made once per call site, kept for the life of
// the process: the keyword names of a vectorcall.
#define CORE_NAMES(...) CORE_CACHED(::core::py::name_tuple({__VA_ARGS__}))

}  // namespace core::py
