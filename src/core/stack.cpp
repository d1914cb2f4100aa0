// The native stack of the running thread: how far down it may still grow
// before a level of native recursion is refused.
//
// The interpreter keeps calls from Python code to Python code off the native
// stack, so its recursion limit, which a host may raise at will, says nothing
// about how deep native code may recurse. Each level therefore also tests how
// much of the thread's own stack is left below it. The bounds come from the
// platform once per thread, and a reserve at the far end stays free for what
// runs after a refusal (unwinding, the host's handler and its logging).
// Where the platform cannot tell, a fixed stretch below the thread's first
// level is allowed instead. Stacks grow downwards on every platform built for.
#include "core/base/platform.hpp"
#include "core/py.hpp"

#include <algorithm>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace core::py::native_stack {

constinit thread_local Bounds bounds;

namespace {

constexpr size_t kSmallestReserve = 64 * 1024;
constexpr size_t kLargestReserve = 1024 * 1024;
constexpr size_t kStretchWithoutBounds = 256 * 1024;

// The thread's stack as the platform gives it: [low, high).
bool platform_bounds(uintptr_t& low, uintptr_t& high) {
#if defined(_WIN32)
    ULONG_PTR first = 0, last = 0;
    GetCurrentThreadStackLimits(&first, &last);
    low = first;
    high = last;
    return high > low;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    high = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(self));
    const size_t size = pthread_get_stacksize_np(self);
    if (size == 0 || high <= size) return false;
    low = high - size;
    return true;
#elif defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* start = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &start, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !start || size == 0) return false;
    low = reinterpret_cast<uintptr_t>(start);
    high = low + size;
    return true;
#else
    (void)low;
    (void)high;
    return false;
#endif
}

// A quarter of the stack is kept free, within 64 KiB and 1 MiB, and never
// more than half of it: a thread made with a small stack can still recurse.
size_t reserve_for(size_t size) {
    return std::min({std::max(size / 4, kSmallestReserve), kLargestReserve, size / 2});
}

void probe(Bounds& b, uintptr_t frame) {
    b.probed = true;
    uintptr_t low = 0, high = 0;
    if (!platform_bounds(low, high) || frame < low || frame > high) {
        high = frame;
        low = frame > kStretchWithoutBounds ? frame - kStretchWithoutBounds : 0;
    }
    b.low = low;
    b.high = high;
    b.floor = low + reserve_for(high - low);
}

}  // namespace

bool room_for_level(uintptr_t frame, const char* where) {
    Bounds& b = bounds;
    if (!b.probed) probe(b, frame);
    // A frame outside the bounds runs on a stack of another kind (a fiber):
    // only the interpreter's limit applies there.
    if (frame >= b.floor || frame < b.low) return true;
    if (where)
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s (the thread's stack is nearly full)",
                     where);
    return false;
}

}  // namespace core::py::native_stack

namespace core::py {

// The interpreter counts the depth of a thread as its limit less what
// remains; a limit raised or lowered meanwhile moves both alike, so the cut
// is given back as it was taken.
StackBoundedCall::StackBoundedCall(size_t bytes_per_level) : tstate_(PyThreadState_Get()) {
    using native_stack::bounds;
    const uintptr_t frame = native_stack::frame_address();
    if (!bounds.probed) native_stack::probe(bounds, frame);
    if (frame > bounds.high || frame < bounds.low) return;
    const uintptr_t room = frame > bounds.floor ? frame - bounds.floor : 0;
    const uintptr_t levels = room / bytes_per_level;
    const int remaining = tstate_->recursion_remaining;
    if (remaining <= 0 || levels >= static_cast<uintptr_t>(remaining)) return;
    cut_ = remaining - static_cast<int>(levels);
    tstate_->recursion_remaining = static_cast<int>(levels);
}

StackBoundedCall::~StackBoundedCall() {
    // At exit, a thread ended by the interpreter finds its state freed.
    if (cut_ && may_touch()) tstate_->recursion_remaining += cut_;
}

namespace {

// The stack of the interpreter's main thread above its reserve, in bytes:
// noted on that thread, when the module is imported there or when it next
// reads a depth there; 0 while unknown.
uintptr_t g_main_span = 0;

}  // namespace

void note_main_thread_stack() {
    if (!_PyOS_IsMainThread()) return;
    using native_stack::bounds;
    const uintptr_t frame = native_stack::frame_address();
    if (!bounds.probed) native_stack::probe(bounds, frame);
    if (frame > bounds.high || frame < bounds.low) return;
    g_main_span = bounds.high - bounds.floor;
}

int main_thread_depth(size_t bytes_per_level) {
    note_main_thread_stack();
    const int limit = Py_GetRecursionLimit();
    if (g_main_span == 0) return limit;
    const uintptr_t levels = g_main_span / bytes_per_level;
    return levels < static_cast<uintptr_t>(limit) ? static_cast<int>(levels) : limit;
}

}  // namespace core::py
