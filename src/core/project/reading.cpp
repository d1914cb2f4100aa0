// Reading the project files of a folder several at a time. Each file is read
// in a turn of its own access queue, and every turn waits a fixed pause after
// making its markers; the turns of different files are independent of one
// another (each has its own markers), so readers on threads of the
// interpreter take the files in turn and the pauses overlap instead of adding
// up. What each reader does with a file, and what other processes see of it,
// is what reading the files one by one does.
#include "core/base/support.hpp"
#include "core/project/project.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace core::project {

using py::Ref;

namespace {

// At most this many readers besides the caller, which reads too.
constexpr size_t kReaders = 32;

// The work that the readers share. It is touched only while the reader
// holds the interpreter lock, between calls into Python code.
struct Reading {
    std::vector<Ref> paths;
    std::vector<ReadFile> files;  // what was read of each file
    std::vector<Ref> errors;  // what reading a file raised past its own handling
    size_t next = 0;          // the next file to take
    bool stopped = false;     // no reader takes another file
};

constexpr char kCapsule[] = "core.project.Reading";

// Takes files until none is left or the work was stopped.
void read_files(Reading& reading) {
    while (!reading.stopped && reading.next < reading.paths.size()) {
        const size_t i = reading.next++;
        try {
            reading.files[i] = read_project_file(reading.paths[i]);
        } catch (const py::Error&) {
            reading.errors[i] = take_exception();
            reading.stopped = true;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            reading.errors[i] = take_exception();
            reading.stopped = true;
        }
    }
}

// The body of a reader thread; the capsule keeps the shared work alive for
// as long as a thread may still touch it.
PyObject* reader(PyObject* capsule, PyObject*) {
    void* held = PyCapsule_GetPointer(capsule, kCapsule);
    if (!held) return nullptr;
    std::shared_ptr<Reading> reading = *static_cast<std::shared_ptr<Reading>*>(held);
    read_files(*reading);
    Py_RETURN_NONE;
}

PyMethodDef kReader = {"read_project_files", reader, METH_NOARGS, nullptr};

void drop_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Reading>*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// A new reader thread, started; null when the interpreter cannot start one
// (the caller then reads the rest itself).
Ref start_reader(PyObject* thread_class, PyObject* target) {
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

// Waits for every thread to end. An error of the wait stops the readers from
// taking more files and is raised once the wait is over. An interruption
// (the user's Ctrl-C) does not end the wait: each reader finishes the file it
// holds a turn on, so none is left behind in the middle of a turn.
void join_all(Reading& reading, const std::vector<Ref>& threads) {
    Ref first;
    for (const Ref& thread : threads) {
        for (;;) {
            try {
                py::call_method(thread, CORE_ID("join"));
                break;
            } catch (const py::Error&) {
                reading.stopped = true;
                const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
                Ref error = take_exception();
                if (!first) first = error;
                if (!interrupted) break;
            }
        }
    }
    if (first) py::raise_instance(first);
}

}  // namespace

std::vector<ReadFile> read_project_files(const std::vector<Ref>& paths) {
    auto reading = std::make_shared<Reading>();
    reading->paths = paths;
    reading->files.resize(paths.size());
    reading->errors.resize(paths.size());

    std::vector<Ref> threads;
    const size_t wanted = std::min(kReaders, paths.size() > 0 ? paths.size() - 1 : 0);
    if (wanted > 0) {
        auto* held = new std::shared_ptr<Reading>(reading);
        Ref capsule = Ref::steal(PyCapsule_New(held, kCapsule, drop_capsule));
        if (!capsule) {
            delete held;
            py::raise();
        }
        Ref target = py::check(PyCFunction_New(&kReader, capsule));
        Ref thread_class = py::getattr(global(CORE_ID("threading")), CORE_ID("Thread"));
        while (threads.size() < wanted) {
            Ref thread = start_reader(thread_class, target);
            if (!thread) break;
            threads.push_back(thread);
        }
    }
    read_files(*reading);
    join_all(*reading, threads);
    for (const Ref& error : reading->errors)
        if (error) py::raise_instance(error);
    return reading->files;
}

}  // namespace core::project
