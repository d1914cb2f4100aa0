#include "core/items.hpp"

namespace core {

using py::Ref;

void unpack_pair(PyObject* pair, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(pair, 1));
        return;
    }
    Ref it = Ref::steal(PyObject_GetIter(pair));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair)->tp_iter == nullptr && !PySequence_Check(pair)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair)->tp_name);
        }
        py::raise();
    }
    Ref* slots[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) py::raise();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            py::raise();
        }
        *slots[i] = Ref::steal(v);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        py::raise();
    }
    if (PyErr_Occurred()) py::raise();
}

Ref get_key(PyObject* mapping, PyObject* key, PyObject* fallback) {
    return get_key_or(mapping, key, [fallback] { return Ref::borrow(fallback); });
}

Ref get_key(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (!v && PyErr_Occurred()) py::raise();
        return Ref::borrow(v ? v : Py_None);
    }
    return py::call_method(mapping, CORE_ID("get"), key);
}

}  // namespace core
