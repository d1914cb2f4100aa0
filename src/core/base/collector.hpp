// The interpreter's cyclic collector paused around long runs of the core
// (a validation, a scan), which make many objects that live on.
#pragma once

#include "core/py.hpp"

namespace core {

// Keeps the collector's passes paused while alive, when it was running
// before. A run that makes objects which outlive it (a validation's tasks and
// results, a scan's joints) would otherwise have full collections walk that
// growing heap again and again and free nothing. The young generation is
// still collected once ten times the host's own threshold of new objects has
// piled up (`young_pass`, at the run's natural steps), so cyclic garbage that
// host code leaves is freed as the run goes and memory stays bounded however
// long the run; what lives on is walked there once. The collector resumes as
// the host had it when the pause ends.
class CollectorPause {
public:
    CollectorPause();
    ~CollectorPause();
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

    // The young pass of the pause that holds the collector now, if any
    // (nothing when the host had the collector off, set its young threshold
    // to 0, or someone switched it back on).
    static void young_pass();

private:
    void collect_young_when_due();

    py::Ref gc_;
    Py_ssize_t young_limit_ = 0;
    py::Ref get_count_;
    bool was_running_ = false;
    CollectorPause* outer_ = nullptr;
};

}  // namespace core
