// The walk of a keyed table in the order of its keys, in the manner of a
// generator: nothing happens until the first step, which sorts the keys once.
// A walk over a table that its owner guards with a lock takes the lock for
// that first step only: it sorts the keys and reads the value under each one
// into a list of its own, gives the lock back and then yields from that list,
// so the caller's loop body never runs while the lock is held and may use
// the owner freely. A walk without a lock yields, at each step, the value
// stored under the next key, read from the table as it is at that step.
#include "core/base/context.hpp"
#include "core/base/files.hpp"
#include "core/project/project.hpp"

namespace core::project {

using py::Ref;

namespace {

struct Iteration {
    PyObject_HEAD
    PyObject* owner;
    PyObject* table_name;
    PyObject* lock_name;  // null: no lock
    PyObject* keys;       // the sorted keys once started
    PyObject* values;     // under a lock: the values of the keys, read at the start
    Py_ssize_t next;
    bool descending;
    bool started;
    bool finished;
    bool running;
};

PyTypeObject IterationType;

Iteration* as_iteration(PyObject* self) { return reinterpret_cast<Iteration*>(self); }

void finish(Iteration* it) {
    it->finished = true;
    Py_CLEAR(it->keys);
    Py_CLEAR(it->values);
}

Ref sorted_keys(Iteration* it, PyObject* table) {
    Ref keys = py::check(PySequence_List(table));
    Ref sort = py::getattr(keys, CORE_ID("sort"));
    PyObject* argv[] = {nullptr, it->descending ? Py_True : Py_False};
    py::check(PyObject_Vectorcall(sort, argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, CORE_NAMES("reverse")));
    return keys;
}

void start(Iteration* it) {
    it->started = true;
    if (!it->lock_name) {
        it->keys = sorted_keys(it, py::getattr(it->owner, it->table_name)).release();
        return;
    }
    Ref lock = py::getattr(it->owner, it->lock_name);
    Ref keys, values;
    with_context(lock, [&](PyObject*) {
        Ref table = py::getattr(it->owner, it->table_name);
        keys = sorted_keys(it, table);
        values = py::check(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i)
            py::check(PyList_Append(values, py::check(PyObject_GetItem(table, PyList_GET_ITEM(keys.get(), i)))));
    });
    it->keys = keys.release();
    it->values = values.release();
}

Ref step(Iteration* it) {
    if (!it->started) start(it);
    if (it->next >= PyList_GET_SIZE(it->keys)) return Ref();
    const Py_ssize_t i = it->next++;
    if (it->values) return Ref::borrow(PyList_GET_ITEM(it->values, i));
    Ref key = Ref::borrow(PyList_GET_ITEM(it->keys, i));
    Ref table = py::getattr(it->owner, it->table_name);
    return py::check(PyObject_GetItem(table, key));
}

bool refuse_when_running(Iteration* it) {
    if (!it->running) return false;
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return true;
}

PyObject* iteration_next(PyObject* self) {
    Iteration* it = as_iteration(self);
    if (it->finished || refuse_when_running(it)) return nullptr;
    it->running = true;
    PyObject* result = nullptr;
    try {
        Ref value = step(it);
        if (value) {
            result = value.release();
        } else {
            finish(it);
        }
    } catch (const py::Error&) {
        try {
            finish(it);
        } catch (const py::Error&) {
        }
    }
    it->running = false;
    return result;
}

PyObject* iteration_close(PyObject* self, PyObject*) {
    Iteration* it = as_iteration(self);
    if (refuse_when_running(it)) return nullptr;
    try {
        finish(it);
    } catch (const py::Error&) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

int iteration_traverse(PyObject* self, visitproc visit, void* arg) {
    Iteration* it = as_iteration(self);
    Py_VISIT(it->owner);
    Py_VISIT(it->table_name);
    Py_VISIT(it->lock_name);
    Py_VISIT(it->keys);
    Py_VISIT(it->values);
    return 0;
}

int iteration_clear(PyObject* self) {
    Iteration* it = as_iteration(self);
    Py_CLEAR(it->owner);
    Py_CLEAR(it->table_name);
    Py_CLEAR(it->lock_name);
    Py_CLEAR(it->keys);
    Py_CLEAR(it->values);
    return 0;
}

void iteration_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    iteration_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef kIterationMethods[] = {
    {"close", iteration_close, METH_NOARGS, "Ends the walk and gives back what it holds."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* iteration_type() {
    if (!(IterationType.tp_flags & Py_TPFLAGS_READY)) {
        IterationType.tp_name = "core.SortedIteration";
        IterationType.tp_basicsize = sizeof(Iteration);
        IterationType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        IterationType.tp_doc = "A walk over a table in the order of its keys.";
        IterationType.tp_traverse = iteration_traverse;
        IterationType.tp_clear = iteration_clear;
        IterationType.tp_dealloc = iteration_dealloc;
        IterationType.tp_iter = PyObject_SelfIter;
        IterationType.tp_iternext = iteration_next;
        IterationType.tp_methods = kIterationMethods;
        py::check(PyType_Ready(&IterationType));
    }
    return &IterationType;
}

}  // namespace

Ref sorted_walk(PyObject* owner, PyObject* table_name, bool descending, PyObject* lock_name) {
    auto* it = PyObject_GC_New(Iteration, iteration_type());
    if (!it) py::raise();
    it->owner = Py_NewRef(owner);
    it->table_name = Py_NewRef(table_name);
    it->lock_name = Py_XNewRef(lock_name);
    it->keys = nullptr;
    it->values = nullptr;
    it->next = 0;
    it->descending = descending;
    it->started = false;
    it->finished = false;
    it->running = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(it));
    return Ref::steal(reinterpret_cast<PyObject*>(it));
}

}  // namespace core::project
