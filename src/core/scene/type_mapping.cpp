// `TypeMapping`: the host's own type names translated to the unified types.
#include "core/base/text.hpp"
#include "core/declarations.hpp"
#include "core/items.hpp"
#include "core/runtime.hpp"

namespace core {

using py::Ref;

namespace {

// The mapping keeps its own table: later changes to `table` do not reach it.
PyObject* TypeMapping_init(PyObject* const* a) {
    PyObject* self = a[0];
    Ref table = py::check(PyDict_New());
    // Names and unified types both go through to_str, so two names that give the same text keep
    // only the later unified type.
    each_item(a[1], [&](const Ref& name, const Ref& unified) {
        Ref value = to_str(unified);
        Ref key = to_str(name);
        py::check(PyDict_SetItem(table, key, value));
    });
    // The set of unified types is taken from the table's values once, at construction, so exist
    // answers for unified types and not for host names.
    Ref values = py::check(PyDict_Values(table));
    Ref types = py::check(PySet_New(values));
    py::setattr(self, CORE_ID("_table"), table);
    py::setattr(self, CORE_ID("_types"), types);
    Py_RETURN_NONE;
}

PyObject* TypeMapping_get(PyObject* const* a) {
    Ref table = py::getattr(a[0], CORE_ID("_table"));
    // An exact dict is read directly; any other object stored as _table is asked through its own
    // get method.
    if (PyDict_CheckExact(table.get())) {
        PyObject* v = PyDict_GetItemWithError(table, a[1]);
        if (!v && PyErr_Occurred()) return nullptr;
        // A name with no entry gives None rather than raising.
        return Py_NewRef(v ? v : Py_None);
    }
    return py::call_method(table, CORE_ID("get"), a[1]).release();
}

PyObject* TypeMapping_exist(PyObject* const* a) {
    Ref types = py::getattr(a[0], CORE_ID("_types"));
    // A failed membership test raises instead of answering false.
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
