// Work on project files several files at a time: work the files of a
// folder, and the writes and deletions of a merge. Each file is read, written
// or deleted in a turn of its own access queue, and every turn waits a fixed
// pause after making its markers; the turns of different files are
// independent of one another (each has its own markers), so workers on
// threads of the interpreter take the files in turn and the pauses overlap
// instead of adding up. What each worker does with a file, and what other
// processes see of it, is what working on the files one by one does.
#include "core/base/support.hpp"
#include "core/project/project.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace core::project {

using py::Ref;

namespace {

// At most this many workers besides the caller, which works too.
constexpr size_t kWorkers = 32;

// The work that the workers share. It is touched only while the worker
// holds the interpreter lock, between calls into Python code.
struct Work {
    std::function<void(size_t)> task;
    size_t count = 0;
    std::vector<Ref> errors;  // what a task raised past its own handling
    size_t next = 0;          // the next task to take
    size_t running = 0;       // tasks under way
    bool stopped = false;     // no worker takes another task
};

constexpr char kCapsule[] = "core.project.Work";

// Takes tasks until none is left or the work was stopped.
void work_through(Work& work) {
    while (!work.stopped && work.next < work.count) {
        const size_t i = work.next++;
        ++work.running;
        struct Done {
            Work& work;
            ~Done() { --work.running; }
        } done{work};
        try {
            work.task(i);
        } catch (const py::Error&) {
            work.errors[i] = take_exception();
            work.stopped = true;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            work.errors[i] = take_exception();
            work.stopped = true;
        }
    }
}

// The body of a worker thread; the capsule keeps the shared work alive for
// as long as a thread may still touch it.
PyObject* worker(PyObject* capsule, PyObject*) {
    void* held = PyCapsule_GetPointer(capsule, kCapsule);
    if (!held) return nullptr;
    std::shared_ptr<Work> work = *static_cast<std::shared_ptr<Work>*>(held);
    work_through(*work);
    Py_RETURN_NONE;
}

PyMethodDef kWorker = {"side_by_side", worker, METH_NOARGS, nullptr};

void drop_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Work>*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// A new worker thread, started; null when the interpreter cannot start one
// (the caller then does the rest itself).
Ref start_worker(PyObject* thread_class, PyObject* target) {
    try {
        PyObject* argv[] = {nullptr, target};
        Ref thread = py::check(PyObject_Vectorcall(thread_class, argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                   CORE_NAMES("target")));
        py::call_method(thread, CORE_ID("start"));
        return thread;
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return Ref();
    }
}

// Waits for every thread to end. An error of the wait stops the workers from
// taking more tasks and is raised once the wait is over. An interruption
// (the user's Ctrl-C) does not end the wait: each worker finishes the task it
// holds a turn on, so none is left behind in the middle of a turn.
void join_all(Work& work, const std::vector<Ref>& threads) {
    Ref first;
    for (const Ref& thread : threads) {
        for (;;) {
            try {
                py::call_method(thread, CORE_ID("join"));
                break;
            } catch (const py::Error&) {
                work.stopped = true;
                const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
                Ref error = take_exception();
                if (!first) first = error;
                if (!interrupted) break;
            }
        }
    }
    if (first) py::raise_instance(first);
}

// Waits, the interpreter lock given back, until no task is under way: the
// tasks use what their caller holds, which must outlive them.
void wait_for_running(Work& work) {
    while (work.running > 0) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
}

}  // namespace

std::vector<Ref> side_by_side(size_t count, std::function<void(size_t)> task) {
    auto work = std::make_shared<Work>();
    work->task = std::move(task);
    work->count = count;
    work->errors.resize(count);

    std::vector<Ref> threads;
    const size_t wanted = std::min(kWorkers, count > 0 ? count - 1 : 0);
    if (wanted > 0) {
        auto* held = new std::shared_ptr<Work>(work);
        Ref capsule = Ref::steal(PyCapsule_New(held, kCapsule, drop_capsule));
        if (!capsule) {
            delete held;
            py::raise();
        }
        Ref target = py::check(PyCFunction_New(&kWorker, capsule));
        Ref thread_class = py::getattr(global(CORE_ID("threading")), CORE_ID("Thread"));
        while (threads.size() < wanted) {
            Ref thread = start_worker(thread_class, target);
            if (!thread) break;
            threads.push_back(thread);
        }
    }
    work_through(*work);
    try {
        join_all(*work, threads);
    } catch (const py::Error&) {
        // A wait that failed left threads behind, which take no further
        // task (the work was stopped) but may be in the middle of one.
        while_failing([&] { wait_for_running(*work); });
        throw;
    }
    return work->errors;
}

std::vector<ReadFile> read_project_files(const std::vector<Ref>& paths) {
    std::vector<ReadFile> files(paths.size());
    std::vector<Ref> errors = side_by_side(paths.size(), [&](size_t i) { files[i] = read_project_file(paths[i]); });
    for (const Ref& error : errors)
        if (error) py::raise_instance(error);
    return files;
}

}  // namespace core::project
