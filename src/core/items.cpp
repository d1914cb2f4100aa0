/*
 * Implements the readers declared in the header: unpacking a pair with the interpreter's own error
 * wording, `get` on mappings with a direct path for plain dicts, and deep copies of lists and
 * dicts.
 */
#include "core/items.hpp"

namespace core {

using py::Ref;

void unpack_pair(PyObject* pair, Ref& first, Ref& second) {
    // An exact two-item tuple, the usual shape from dict `items()`, is read without making an
    // iterator.
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(pair, 1));
        return;
    }
    Ref it = Ref::steal(PyObject_GetIter(pair));
    if (!it) {
        // The message is rewritten only when the object truly cannot be iterated. A TypeError
        // raised from inside a type's own iteration code passes through unchanged.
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
    // A third value is an error. A null here with an error set means the iterator itself failed.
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
        // A plain dict that lacks the key gives None, as `dict.get` does.
        return Ref::borrow(v ? v : Py_None);
    }
    return py::call_method(mapping, CORE_ID("get"), key);
}

Ref copy_containers(PyObject* value) {
    const bool is_list = PyList_CheckExact(value);
    // Only exact lists and dicts are copied; subclasses and every other value come back as the
    // same object.
    if (!is_list && !PyDict_CheckExact(value)) return Ref::borrow(value);
    py::RecursionGuard guard(" while copying a stored form");
    // The copy is made at the C level first (no Python code runs), then its
    // containers are replaced by copies of their own; the copy is private, so
    // nothing can change it meanwhile.
    if (is_list) {
        Ref copy = py::check(PyList_GetSlice(value, 0, PyList_GET_SIZE(value)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(copy.get(), i));
            Ref fresh = copy_containers(item);
            // Only a changed element is stored; PyList_SetItem takes over the new reference and
            // releases the shared one.
            if (fresh.get() != item.get()) py::check(PyList_SetItem(copy, i, fresh.release()));
        }
        return copy;
    }
    Ref copy = py::check(PyDict_Copy(value));
    // The items are taken as a list first, so replacing values does not disturb the walk. The keys
    // stay the same, so the dict's size never changes.
    Ref items = py::check(PyDict_Items(copy));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* item = PyTuple_GET_ITEM(pair, 1);
        Ref fresh = copy_containers(item);
        if (fresh.get() != item) py::check(PyDict_SetItem(copy, PyTuple_GET_ITEM(pair, 0), fresh));
    }
    return copy;
}

}  // namespace core
