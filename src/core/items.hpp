// Reading stored forms: iteration over `mapping.items()` as `for key, value
// in mapping.items():` does it (with the interpreter's wording for pairs that
// do not hold two values), `mapping.get`, and copies of stored forms that
// share no container with their source.
#pragma once

#include "core/py.hpp"

namespace core {

// `first, second = pair`
void unpack_pair(PyObject* pair, py::Ref& first, py::Ref& second);

// mapping.get(key, fallback()), with the lookup done directly for plain
// dicts and the fallback made only when a plain dict lacks the key.
template <class Fallback>
py::Ref get_key_or(PyObject* mapping, PyObject* key, Fallback fallback) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v) return py::Ref::borrow(v);
        if (PyErr_Occurred()) py::raise();
        return fallback();
    }
    return py::call_method(mapping, CORE_ID("get"), key, fallback());
}

// mapping.get(key, fallback), as get_key_or does.
py::Ref get_key(PyObject* mapping, PyObject* key, PyObject* fallback);

// mapping.get(key), the one-argument call, likewise.
py::Ref get_key(PyObject* mapping, PyObject* key);

// for key, value in mapping.items(): body(key, value)
template <class Body>
void each_item(PyObject* mapping, Body&& body) {
    if (PyDict_CheckExact(mapping) && PyDict_GET_SIZE(mapping) == 0) return;  // nothing to walk
    py::Ref items = py::call_method(mapping, CORE_ID("items"));
    py::Ref it = py::check(PyObject_GetIter(items));
    while (PyObject* next = PyIter_Next(it)) {
        py::Ref pair = py::Ref::steal(next);
        py::Ref key, value;
        unpack_pair(pair, key, value);
        body(key, value);
    }
    if (PyErr_Occurred()) py::raise();
}

// A copy of a stored form in which every dict and list is new, at every
// depth; every other value (texts, numbers, foreign objects) is the same
// object. Whoever changes a list or dict of the copy in place leaves the
// source as it was. A form that holds itself ends in RecursionError.
py::Ref copy_containers(PyObject* value);

}  // namespace core
