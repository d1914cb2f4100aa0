// The `with` statement for C++ code: a context manager entered and left the
// way the interpreter does it, so that an exception of the body reaches
// `__exit__` and one of `__exit__` carries the body's as its context.
#pragma once

#include "core/base/support.hpp"
#include "core/py.hpp"

#include <utility>

namespace core {

// `type(manager).name`, with the interpreter's wording when it is missing.
inline py::Ref context_member(PyObject* manager, PyObject* name) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(reinterpret_cast<PyObject*>(Py_TYPE(manager)), name, &found) < 0) py::raise();
    if (!found) {
        PyErr_Format(PyExc_TypeError, "'%s' object does not support the context manager protocol",
                     Py_TYPE(manager)->tp_name);
        py::raise();
    }
    return py::Ref::steal(found);
}

// Leaves `manager` after a body that raised: `__exit__` gets the pending
// exception, which goes on unless `__exit__` answers true. An exception of
// `__exit__` itself goes on instead, with the body's as its context.
inline bool exit_after_failure(PyObject* manager, PyObject* exit) {
    py::Ref error = take_exception();
    if (!error) return false;
    py::Ref type = py::Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.get())));
    py::Ref traceback = py::Ref::steal(PyException_GetTraceback(error));
    PyObject* tb = traceback ? traceback.get() : Py_None;
    py::Ref answer = py::Ref::steal(PyObject_CallFunctionObjArgs(exit, manager, type.get(), error.get(), tb, nullptr));
    const int swallow = answer ? PyObject_IsTrue(answer) : -1;
    if (swallow < 0) {
        py::Ref second = take_exception();
        if (second) chain_context(second, error);
        restore_exception(second ? second : error);
        py::raise();
    }
    if (swallow) return true;
    restore_exception(error);
    return false;
}

// with manager as value: body(value)
// `enter(manager)` takes the place of `type(manager).__enter__(manager)`.
template <class Enter, class Body>
void with_entered(PyObject* manager, Enter&& enter, Body&& body) {
    py::Ref exit = context_member(manager, CORE_ID("__exit__"));
    py::Ref value = enter(manager);
    try {
        body(value.get());
    } catch (const py::Error&) {
        if (exit_after_failure(manager, exit)) return;
        throw;
    }
    py::Ref done = py::check(PyObject_CallFunctionObjArgs(exit, manager, Py_None, Py_None, Py_None, nullptr));
}

template <class Body>
void with_context(PyObject* manager, Body&& body) {
    py::Ref enter = context_member(manager, CORE_ID("__enter__"));
    with_entered(
        manager, [&](PyObject* m) { return py::call(enter, m); }, std::forward<Body>(body));
}

}  // namespace core
