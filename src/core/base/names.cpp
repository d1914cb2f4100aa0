// `_NamesControl`: the names in use within one list of named items, and the
// free numbered name proposed for a new item.
#include "core/base/text.hpp"
#include "core/declarations.hpp"
#include "core/runtime.hpp"

namespace core {

using py::Ref;

namespace {

// The register: a set, of any class. A frozenset cannot take the changes
// that the operations make and is refused like any other kind.
Ref names_of(PyObject* self) {
    Ref names = py::getattr(self, CORE_ID("_names"));
    if (!PySet_Check(names.get())) {
        PyErr_SetString(PyExc_TypeError, "the name register must be a set");
        py::raise();
    }
    return names;
}

PyObject* Names_init(PyObject* const* a) {
    Ref names = py::check(PySet_New(nullptr));
    py::setattr(a[0], CORE_ID("_names"), names);
    Py_RETURN_NONE;
}

PyObject* Names_clear(PyObject* const* a) {
    py::check(PySet_Clear(names_of(a[0])));
    Py_RETURN_NONE;
}

PyObject* Names_exists(PyObject* const* a) {
    Ref key = to_str(a[1]);
    return py::boolean(py::check(PySet_Contains(names_of(a[0]), key))).release();
}

PyObject* Names_append(PyObject* const* a) {
    Ref key = to_str(a[1]);
    py::check(PySet_Add(names_of(a[0]), key));
    Py_RETURN_NONE;
}

PyObject* Names_remove(PyObject* const* a) {
    Ref key = to_str(a[1]);
    py::check(PySet_Discard(names_of(a[0]), key));
    Py_RETURN_NONE;
}

// rename(remove, append): the parameters carry the names; the operations are
// the instance's own.
PyObject* Names_rename(PyObject* const* a) {
    py::call_method(a[0], CORE_ID("remove"), a[1]);
    py::call_method(a[0], CORE_ID("append"), a[2]);
    Py_RETURN_NONE;
}

PyObject* Names_get_init(PyObject* const* a) {
    Ref exists = py::call_method(a[0], CORE_ID("exists"), a[1]);
    if (!py::truthy(exists)) return to_str(a[1]).release();
    return py::call_method(a[0], CORE_ID("_get_next"), a[1]).release();
}

// _get_alike(name): the registered names that contain `name`, in set order.
PyObject* Names_get_alike(PyObject* const* a) {
    PyObject* name = a[1];
    Ref it = py::check(PyObject_GetIter(names_of(a[0])));
    Ref alike = py::check(PyList_New(0));
    while (PyObject* next = PyIter_Next(it)) {
        Ref registered = Ref::steal(next);
        if (py::check(PySequence_Contains(registered, name))) py::check(PyList_Append(alike, registered));
    }
    if (PyErr_Occurred()) py::raise();
    return alike.release();
}

// The text after the last occurrence of `name` in `registered`, the
// occurrences found from left to right without overlap (the last piece of
// `registered.split(name)`). For an empty `name` the whole registered name
// counts as its suffix: the empty name stands before every text.
Ref suffix_after(PyObject* registered, PyObject* name) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(registered);
    const Py_ssize_t step = PyUnicode_GET_LENGTH(name);
    if (step == 0) return Ref::borrow(registered);
    Py_ssize_t start = 0;
    while (true) {
        Py_ssize_t found = PyUnicode_Find(registered, name, start, size, 1);
        if (found == -2) py::raise();
        if (found == -1) break;
        start = found + step;
    }
    return py::check(PyUnicode_Substring(registered, start, size));
}

// True for a non-empty text of decimal digits only: what the interpreter's
// int() always reads as a decimal number.
bool is_decimal(PyObject* text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0) return false;
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// The number suffix of `registered` for `name`, or an empty Ref when it has
// none. Texts go the fast way; anything else through its own `split`.
Ref number_suffix(PyObject* registered, PyObject* name) {
    Ref suffix;
    if (PyUnicode_Check(registered) && PyUnicode_Check(name)) {
        suffix = suffix_after(registered, name);
    } else {
        Ref pieces = py::call_method(registered, CORE_ID("split"), name);
        suffix = py::check(PySequence_GetItem(pieces, -1));
        if (!PyUnicode_Check(suffix.get())) return Ref();
    }
    if (!is_decimal(suffix)) return Ref();
    return py::check(PyLong_FromUnicodeObject(suffix, 10));
}

// _get_next(name): `name` followed by one more than the largest number that
// follows the last occurrence of `name` in a registered name, or by 0.
PyObject* Names_get_next(PyObject* const* a) {
    PyObject* name = a[1];
    Ref alike = py::call_method(a[0], CORE_ID("_get_alike"), name);
    Ref it = py::check(PyObject_GetIter(alike));
    Ref number = py::integer(0);
    Ref one = py::integer(1);
    while (PyObject* next = PyIter_Next(it)) {
        Ref registered = Ref::steal(next);
        Ref value = number_suffix(registered, name);
        if (!value) continue;
        Ref candidate = py::check(PyNumber_Add(value, one));
        if (py::check(PyObject_RichCompareBool(candidate, number, Py_GT))) number = candidate;
    }
    if (PyErr_Occurred()) py::raise();
    Ref digits = py::check(PyObject_Str(number));
    Ref joined = py::check(PyNumber_Add(name, digits));
    return to_str(joined).release();
}

const ClassDecl kNamesControl{"_NamesControl", nullptr, nullptr, {
    def("__init__", "", Names_init),
    def("clear", "", Names_clear),
    def("exists", "name", Names_exists),
    def("rename", "remove, append", Names_rename),
    def("append", "name", Names_append),
    def("remove", "name", Names_remove),
    def("get_init", "name", Names_get_init),
    def("_get_next", "name", Names_get_next),
    def("_get_alike", "name", Names_get_alike),
}};

}  // namespace

void declare_NamesControl() { declare_class(kNamesControl); }

}  // namespace core
