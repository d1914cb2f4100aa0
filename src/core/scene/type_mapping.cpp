// `TypeMapping`: the host's own type names translated to the unified types.
#include "core/base/text.hpp"
#include "core/declarations.hpp"
#include "core/runtime.hpp"

namespace core {

using py::Ref;

namespace {

// `name, value = pair`, with the interpreter's wording when the pair does not
// hold exactly two values.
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

// The mapping keeps its own table: later changes to `table` do not reach it.
PyObject* TypeMapping_init(PyObject* const* a) {
    PyObject* self = a[0];
    Ref items = py::call_method(a[1], CORE_ID("items"));
    Ref table = py::check(PyDict_New());
    Ref it = py::check(PyObject_GetIter(items));
    while (PyObject* next = PyIter_Next(it)) {
        Ref pair = Ref::steal(next);
        Ref name, unified;
        unpack_pair(pair, name, unified);
        Ref value = to_str(unified);
        Ref key = to_str(name);
        py::check(PyDict_SetItem(table, key, value));
    }
    if (PyErr_Occurred()) py::raise();
    Ref values = py::check(PyDict_Values(table));
    Ref types = py::check(PySet_New(values));
    py::setattr(self, CORE_ID("_table"), table);
    py::setattr(self, CORE_ID("_types"), types);
    Py_RETURN_NONE;
}

PyObject* TypeMapping_get(PyObject* const* a) {
    Ref table = py::getattr(a[0], CORE_ID("_table"));
    if (PyDict_CheckExact(table.get())) {
        PyObject* v = PyDict_GetItemWithError(table, a[1]);
        if (!v && PyErr_Occurred()) return nullptr;
        return Py_NewRef(v ? v : Py_None);
    }
    return py::call_method(table, CORE_ID("get"), a[1]).release();
}

PyObject* TypeMapping_exist(PyObject* const* a) {
    Ref types = py::getattr(a[0], CORE_ID("_types"));
    return py::boolean(py::check(PySequence_Contains(types, a[1])) != 0).release();
}

const ClassDecl kTypeMapping{
    "TypeMapping",
    nullptr,
    "Class wrapper to translate from dcc specific\n    to unified types in the scene.\n    ",
    {
        def("__init__", "table", TypeMapping_init),
        def("get", "name", TypeMapping_get),
        def("exist", "type", TypeMapping_exist),
    },
};

}  // namespace

void declare_TypeMapping() { declare_class(kTypeMapping); }

}  // namespace core
