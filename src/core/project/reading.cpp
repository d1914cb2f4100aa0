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

// The threads of the workers: made by the caller, started by a launcher of
// their own, which `launching` tells is still at it; the first `started` of
// them were started. Touched only while holding the interpreter lock.
struct Workers {
    std::shared_ptr<Work> work;
    std::vector<Ref> threads;
    size_t started = 0;
    bool launching = false;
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

// A new worker thread, not started yet; null when the interpreter cannot
// make one (the others, and the caller, then do the rest).
Ref make_thread(PyObject* thread_class, PyObject* target) {
    try {
        PyObject* argv[] = {nullptr, target};
        return py::check(PyObject_Vectorcall(thread_class, argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             CORE_NAMES("target")));
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return Ref();
    }
}

// Makes up to `wanted` worker threads of the interpreter's `threading`.
// Nothing is started yet, so an error here (an interruption) leaves no
// thread behind.
void make_threads(Workers& workers, size_t wanted) {
    auto* held = new std::shared_ptr<Work>(workers.work);
    Ref capsule = Ref::steal(PyCapsule_New(held, kCapsule, drop_capsule));
    if (!capsule) {
        delete held;
        py::raise();
    }
    Ref target = py::check(PyCFunction_New(&kWorker, capsule));
    Ref thread_class = py::getattr(global(CORE_ID("threading")), CORE_ID("Thread"));
    while (workers.threads.size() < wanted) {
        Ref thread = make_thread(thread_class, target);
        if (!thread) break;
        workers.threads.push_back(thread);
    }
}

// Starts the threads one after another until all run or the work stops; a
// thread that cannot start leaves the rest of the work to those that run.
void start_threads(Workers& workers) {
    for (const Ref& thread : workers.threads) {
        if (workers.work->stopped) break;
        try {
            py::call_method(thread, CORE_ID("start"));
        } catch (const py::Error&) {
            PyErr_Clear();
            break;
        }
        ++workers.started;
    }
}

// The launcher: a thread of its own, outside the interpreter's `threading`,
// on which no signal handler runs. A thread's `start` returns only once the
// thread runs, and an interruption (the user's Ctrl-C) raised in the middle
// of it would leave the caller unable to tell whether the thread runs; here
// every start ends, and the caller learns which threads run. The caller sees
// `launching` cleared only once the launcher has given the interpreter lock
// back for good, its work done.
void launch(void* arg) {
    std::unique_ptr<std::shared_ptr<Workers>> held(static_cast<std::shared_ptr<Workers>*>(arg));
    const PyGILState_STATE gil = PyGILState_Ensure();
    {
        std::shared_ptr<Workers> workers = std::move(*held);
        start_threads(*workers);
        workers->launching = false;
    }
    PyGILState_Release(gil);
}

// Hands the threads to the launcher; when no launcher can run, no thread
// starts and the caller does the work alone.
void start_launcher(const std::shared_ptr<Workers>& workers) {
    if (workers->threads.empty()) return;
    auto* held = new std::shared_ptr<Workers>(workers);
    workers->launching = true;
    if (PyThread_start_new_thread(launch, held) == PYTHREAD_INVALID_THREAD_ID) {
        workers->launching = false;
        delete held;
    }
}

// Runs `wait` with the interpreter lock given back.
template <class Wait>
void released(Wait&& wait) {
    Py_BEGIN_ALLOW_THREADS
    wait();
    Py_END_ALLOW_THREADS
}

// Keeps the first error of the waits in `first`; a wait that fails stops the
// workers from taking more tasks.
void note_failure(Work& work, Ref& first) {
    work.stopped = true;
    Ref error = take_exception();
    if (!first) first = error;
}

// Waits for the launcher to be done. The signals that come meanwhile are
// handled here: an interruption stops the work.
void wait_for_launcher(Workers& workers, Ref& first) {
    while (workers.launching) {
        released([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        if (PyErr_CheckSignals() < 0) note_failure(*workers.work, first);
    }
}

// Waits for every thread that was started to end. An interruption (the
// user's Ctrl-C) does not end the wait: each worker finishes the task it
// holds a turn on, so none is left behind in the middle of a turn. Another
// error of a wait moves on to the next thread.
void join_started(Workers& workers, Ref& first) {
    for (size_t i = 0; i < workers.started; ++i) {
        for (;;) {
            try {
                py::call_method(workers.threads[i], CORE_ID("join"));
                break;
            } catch (const py::Error&) {
                const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
                note_failure(*workers.work, first);
                if (!interrupted) break;
            }
        }
    }
}

// Waits, the interpreter lock given back, until no task is under way: the
// tasks use what their caller holds, which must outlive them.
void wait_for_running(Work& work) {
    while (work.running > 0) released([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
}

}  // namespace

std::vector<Ref> side_by_side(size_t count, std::function<void(size_t)> task) {
    auto work = std::make_shared<Work>();
    work->task = std::move(task);
    work->count = count;
    work->errors.resize(count);

    auto workers = std::make_shared<Workers>();
    workers->work = work;
    const size_t wanted = std::min(kWorkers, count > 0 ? count - 1 : 0);
    if (wanted > 0) make_threads(*workers, wanted);
    start_launcher(workers);
    work_through(*work);
    Ref first;
    wait_for_launcher(*workers, first);
    join_started(*workers, first);
    // Whatever the waits met, no task is under way once this returns, and a
    // thread that a failed wait left behind takes no further task.
    work->stopped = true;
    wait_for_running(*work);
    if (first) py::raise_instance(first);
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
