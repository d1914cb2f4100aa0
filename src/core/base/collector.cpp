// The collector pause of long runs: full passes held back, young passes at
// the run's steps.
#include "core/base/collector.hpp"

#include "core/runtime.hpp"

namespace core {

using py::Ref;

namespace {

// The pause that switched the collector off; the interpreter lock guards it.
CollectorPause* g_holding = nullptr;

// The first of `figures`, as a count.
Py_ssize_t first_figure(PyObject* figures) {
    Ref first = py::check(PySequence_GetItem(figures, 0));
    const Py_ssize_t value = PyLong_AsSsize_t(first);
    if (value == -1 && PyErr_Occurred()) py::raise();
    return value;
}

// Ten times the host's threshold of the young generation; 0 (no young
// passes) when the host set that threshold to 0, which stops collection.
Py_ssize_t young_limit(PyObject* gc) {
    const Py_ssize_t threshold = first_figure(py::call_method(gc, CORE_ID("get_threshold")));
    if (threshold <= 0) return 0;
    return threshold > PY_SSIZE_T_MAX / 10 ? PY_SSIZE_T_MAX : threshold * 10;
}

}  // namespace

CollectorPause::CollectorPause()
    : gc_(py::check(PyImport_ImportModule("gc"))),
      young_limit_(young_limit(gc_)),
      get_count_(py::getattr(gc_, CORE_ID("get_count"))) {
    was_running_ = PyGC_Disable() == 1;
    if (was_running_) {
        outer_ = g_holding;
        g_holding = this;
    }
}

CollectorPause::~CollectorPause() {
    if (!was_running_ || !py::may_touch()) return;
    // Pauses of other threads may have begun and ended meanwhile: this one
    // leaves the chain wherever it stands in it.
    for (CollectorPause** link = &g_holding; *link; link = &(*link)->outer_) {
        if (*link == this) {
            *link = outer_;
            break;
        }
    }
    PyGC_Enable();
}

void CollectorPause::young_pass() {
    if (g_holding) g_holding->collect_young_when_due();
}

void CollectorPause::collect_young_when_due() {
    if (young_limit_ <= 0 || PyGC_IsEnabled()) return;
    if (first_figure(py::call(get_count_)) < young_limit_) return;
    py::call_method(gc_, CORE_ID("collect"), py::integer(0).get());
}

}  // namespace core
