// `Check._Queue`: the plan and outcome of the latest validation run, one
// task per target (the whole scene, a selected object, a hierarchy joint),
// each with the checklist controls to run on it and the results of the run.
// A task's status is the worst of its results; the queue can tell whether
// anything can be fixed and fix everything that can.
#include "core/check/check.hpp"

#include "core/base/listing.hpp"
#include "core/base/support.hpp"
#include "core/paths.hpp"

namespace core::check {

using py::Ref;

namespace {

struct Tasks {
    static PyObject* name() { return CORE_ID("_tasks"); }
    static constexpr const char* what = "validation tasks";
};

Ref tasks_of(PyObject* self) { return listing::items_of<Tasks>(self); }

// Whether `result` can be fixed now. A flag that cannot be read or tested
// counts as false after its failure is logged: what a check keeps there
// never stops the walk over the queue (a keyboard interrupt alone does).
bool can_fix(PyObject* result) {
    try {
        return py::truthy(py::getattr(result, CORE_ID("could_be_fixed")));
    } catch (const py::Error&) {
        if (!log_caught_unless_interrupt()) throw;
    }
    return false;
}

// for task in self: for result in task.results: if the result can be fixed:
// body(result), which answers whether to go on.
template <class Body>
void each_fixable(PyObject* self, Body&& body) {
    Ref tasks = py::check(PyObject_GetIter(tasks_of(self)));
    while (PyObject* next_task = PyIter_Next(tasks)) {
        Ref task = Ref::steal(next_task);
        Ref results = py::check(PyObject_GetIter(py::getattr(task, CORE_ID("results"))));
        while (PyObject* next = PyIter_Next(results)) {
            Ref result = Ref::steal(next);
            if (can_fix(result) && !body(result.get())) return;
        }
        if (PyErr_Occurred()) py::raise();
    }
    if (PyErr_Occurred()) py::raise();
}

// ---------------------------------------------------------------------------
// Check._Queue

// clear(): the tasks go, the last first; the list stays the same object.
PyObject* Queue_clear(PyObject* const* a) {
    Ref tasks = tasks_of(a[0]);
    for (Py_ssize_t n; (n = PyList_GET_SIZE(tasks.get())) > 0;) py::check(PyList_SetSlice(tasks, n - 1, n, nullptr));
    Py_RETURN_NONE;
}

// fix_all(): each result's flag is read at its turn, so what earlier fixes
// and their new runs left behind counts.
PyObject* Queue_fix_all(PyObject* const* a) {
    each_fixable(a[0], [](PyObject* result) {
        py::call_method(result, CORE_ID("fix_result"));
        return true;
    });
    Py_RETURN_NONE;
}

PyObject* Queue_fix_exists(PyObject* const* a) {
    bool found = false;
    each_fixable(a[0], [&](PyObject*) { return !(found = true); });
    return py::boolean(found).release();
}

// ---------------------------------------------------------------------------
// Check._Queue.Task

// The four grades in rising severity.
Ref level_order() {
    Ref grades = mod::ConstantsCheckResult.get();
    PyObject* const names[] = {CORE_ID("Pass"), CORE_ID("Info"), CORE_ID("Fail"), CORE_ID("Error")};
    Ref order = py::check(PyTuple_New(4));
    for (Py_ssize_t i = 0; i < 4; ++i) PyTuple_SET_ITEM(order.get(), i, py::getattr(grades, names[i]).release());
    return order;
}

// __init__(path, check_controls, name=None, icon=None)
PyObject* Task_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("name"), py::truthy(a[3]) ? a[3] : a[1]);
    py::setattr(self, CORE_ID("path"), a[1]);
    py::setattr(self, CORE_ID("icon"), a[4]);
    py::setattr(self, CORE_ID("check_controls"), a[2]);
    py::setattr(self, CORE_ID("results"), py::call(mod::CheckQueueTaskResultList.get()));
    Ref order = level_order();
    Ref indices = py::check(PyDict_New());
    for (Py_ssize_t i = 0; i < 4; ++i) py::check(PyDict_SetItem(indices, PyTuple_GET_ITEM(order.get(), i), py::integer(i)));
    py::setattr(self, CORE_ID("_level_order"), order);
    py::setattr(self, CORE_ID("_order_indices"), indices);
    Py_RETURN_NONE;
}

PyObject* Task_empty(PyObject* const* a) {
    const Py_ssize_t n = PyObject_Length(py::getattr(a[0], CORE_ID("results")));
    if (n < 0) return nullptr;
    return py::boolean(n == 0).release();
}

// The rank of `status`: 0 for a status the table does not hold, one that
// cannot even be looked up included.
Ref rank_of(PyObject* indices, PyObject* status, PyObject* zero) {
    PyObject* found = nullptr;
    if (PyDict_CheckExact(indices)) {
        found = PyDict_GetItemWithError(indices, status);
        if (found) return Ref::borrow(found);
    } else {
        found = PyObject_GetItem(indices, status);
        if (found) return Ref::steal(found);
    }
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) py::raise();
        PyErr_Clear();
    }
    return Ref::borrow(zero);
}

// status: the worst grade among the results, "pass" without results.
PyObject* Task_status(PyObject* const* a) {
    PyObject* self = a[0];
    Ref indices = py::getattr(self, CORE_ID("_order_indices"));
    Ref zero = py::integer(0);
    Ref rank = zero;
    Ref it = py::check(PyObject_GetIter(py::getattr(self, CORE_ID("results"))));
    while (PyObject* next = PyIter_Next(it)) {
        Ref result = Ref::steal(next);
        Ref status = py::getattr(result, CORE_ID("status"));
        Ref found = rank_of(indices, status, zero);
        if (py::check(PyObject_RichCompareBool(found, rank, Py_GT))) rank = found;
    }
    if (PyErr_Occurred()) return nullptr;
    return PyObject_GetItem(py::getattr(self, CORE_ID("_level_order")), rank);
}

const ClassDecl kTask{"Task", nullptr, nullptr, {
    def("__init__", "path, check_controls, name=None, icon=None", Task_init),
    prop("empty", Task_empty),
    prop("status", Task_status),
    nested(kResult),
}};

}  // namespace

const ClassDecl kQueue{"_Queue", nullptr, nullptr, {
    def("__init__", "", listing::init<Tasks>),
    def("__iter__", "", listing::iter<Tasks>),
    def("__len__", "", listing::length<Tasks>),
    def("add", "task", listing::add<Tasks>),
    def("clear", "", Queue_clear),
    def("is_empty", "", listing::is_empty<Tasks>),
    def("fix_all", "", Queue_fix_all),
    def("fix_exists", "", Queue_fix_exists),
    nested(kTask),
}};

}  // namespace core::check
