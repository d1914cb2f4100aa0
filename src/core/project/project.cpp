// The `_Project` namespace: one project file (`_Project.Settings`) with its
// records and naming rules; and the readers that other parts of the core use
// on a record's rule list and pattern tree.
#include "core/project/project.hpp"

#include "core/declarations.hpp"
#include "core/paths.hpp"

namespace core::project {

using py::Ref;

Ref snapshot(PyObject* items) {
    if (PyList_CheckExact(items)) return py::check(PyList_AsTuple(items));
    return py::check(PySequence_Tuple(items));
}

Ref list_attribute(PyObject* holder, PyObject* name, const char* what) {
    Ref value = py::getattr(holder, name);
    if (!PyList_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "%s must be a list, not %.200s", what, Py_TYPE(value.get())->tp_name);
        py::raise();
    }
    return value;
}

Ref rule_of(PyObject* node) { return py::getattr(node, CORE_ID("rule")); }

Ref children_of(PyObject* node) { return snapshot(py::getattr(node, CORE_ID("children"))); }

Ref status(bool success) {
    return success ? mod::ConstantsPluginStatusSuccess.get() : mod::ConstantsPluginStatusFailure.get();
}

namespace {

// A project compares by its content and has no hash.
const ClassDecl kSettings{"Settings", nullptr, nullptr, {
    value("__hash__", "None"),
    nested(kRecord),
    nested(kRule),
}};

const ClassDecl kProject{"_Project", nullptr, nullptr, {
    nested(kSettings),
}};

}  // namespace

}  // namespace core::project

namespace core {

void declare_Project() { declare_class(project::kProject); }

}  // namespace core
