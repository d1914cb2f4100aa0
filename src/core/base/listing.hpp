// Member bodies of the classes that keep their items in one private list (a
// queue of tasks, the results of a task, the controls of a category): the
// constructor makes the list, and iteration, length, adding and the
// emptiness test go to it. `Field` names the list's attribute and says what
// the items are: a type with `static PyObject* name()` and
// `static constexpr const char* what`.
#pragma once

#include "core/py.hpp"

namespace core::listing {

// The list, which must still be one.
template <class Field>
py::Ref items_of(PyObject* self) {
    py::Ref items = py::getattr(self, Field::name());
    if (!PyList_Check(items.get())) {
        PyErr_Format(PyExc_TypeError, "the %s must be a list, not '%s'", Field::what, Py_TYPE(items.get())->tp_name);
        py::raise();
    }
    return items;
}

template <class Field>
PyObject* init(PyObject* const* a) {
    py::setattr(a[0], Field::name(), py::check(PyList_New(0)));
    Py_RETURN_NONE;
}

template <class Field>
PyObject* iter(PyObject* const* a) {
    return PyObject_GetIter(items_of<Field>(a[0]));
}

template <class Field>
PyObject* length(PyObject* const* a) {
    return PyLong_FromSsize_t(PyList_GET_SIZE(items_of<Field>(a[0]).get()));
}

template <class Field>
PyObject* add(PyObject* const* a) {
    py::check(PyList_Append(items_of<Field>(a[0]), a[1]));
    Py_RETURN_NONE;
}

template <class Field>
PyObject* is_empty(PyObject* const* a) {
    return py::boolean(PyList_GET_SIZE(items_of<Field>(a[0]).get()) == 0).release();
}

}  // namespace core::listing
