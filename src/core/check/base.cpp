// `Check.Base`, the class every check derives from, and `_Assert.Check`, the
// contract test that admits a check class: it answers true or false and never
// raises for what the tested class does.
#include "core/check/check.hpp"

#include "core/base/support.hpp"
#include "core/paths.hpp"

namespace core::check {

using py::Ref;

namespace {

// ---------------------------------------------------------------------------
// Check.Base

PyObject* Base_parameters(PyObject* const*) { return py::call(mod::ParametersBlock.get()).release(); }

PyObject* Base_nothing(PyObject* const*) { Py_RETURN_NONE; }

PyObject* Base_result_message(PyObject* const*) { return PyUnicode_FromString(""); }

// ---------------------------------------------------------------------------
// The probes of the contract test. A probe that fails with an exception of
// the `Exception` family answers "nothing"; any other exception goes on.

// A new reference, or null after the failure was logged as "{}: {}".
Ref logged(PyObject* result) {
    if (result) return Ref::steal(result);
    if (!log_caught_exception()) py::raise();
    return Ref();
}

// Whether reading the attribute succeeds; a failed reading is not logged.
bool has_attribute(PyObject* o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o, name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) py::raise();
    PyErr_Clear();
    return false;
}

// The attribute's value, or null after a logged failure.
Ref read_attribute(PyObject* o, PyObject* name) { return logged(PyObject_GetAttr(o, name)); }

// What `fn()` answers, or null after a logged failure.
Ref call_logged(PyObject* fn) { return logged(PyObject_CallNoArgs(fn)); }

// Present, readable and passing `test`.
template <class Test>
bool attribute_is(PyObject* o, PyObject* name, Test&& test) {
    if (!has_attribute(o, name)) return false;
    Ref value = read_attribute(o, name);
    return value && test(value.get());
}

bool contract_holds(PyObject* cls) {
    PyObject* const parameters = CORE_ID("parameters");
    if (!has_attribute(cls, parameters)) return false;
    Ref declare = read_attribute(cls, parameters);
    if (!declare || !PyCallable_Check(declare)) return false;
    Ref block = call_logged(declare);
    if (!block) return false;
    if (!py::check(PyObject_IsInstance(block, mod::ParametersBlock.get()))) return false;

    Ref text_type = global(CORE_ID("_TYPE_STRING"));
    auto is_text = [&](PyObject* v) { return is_text_of(text_type, v); };
    for (PyObject* name : {CORE_ID("class_id"), CORE_ID("short_name"), CORE_ID("long_name"), CORE_ID("description"),
                           CORE_ID("category")})
        if (!attribute_is(cls, name, is_text)) return false;
    if (!attribute_is(cls, CORE_ID("sort_index"), [](PyObject* v) { return PyLong_Check(v) != 0; })) return false;
    for (PyObject* name : {CORE_ID("scene_oriented"), CORE_ID("could_be_fixed"), CORE_ID("could_be_selected")})
        if (!attribute_is(cls, name, [](PyObject* v) { return PyBool_Check(v) != 0; })) return false;

    Ref instance = call_logged(cls);
    if (!instance) return false;
    if (!py::check(PyObject_IsInstance(instance, mod::CheckBase.get()))) return false;
    for (PyObject* name : {CORE_ID("check"), CORE_ID("fix_result"), CORE_ID("select_result"), CORE_ID("result_message")})
        if (!attribute_is(instance, name, [](PyObject* v) { return PyCallable_Check(v) != 0; })) return false;
    return true;
}

}  // namespace

// _Assert.Check.is_valid(_class). What the tests themselves raise (an
// instance test answered by a foreign metaclass) is logged like a failed
// probe and answers false.
PyObject* Assert_is_valid(PyObject* const* a) {
    try {
        return py::boolean(contract_holds(a[0])).release();
    } catch (const py::Error&) {
        if (!log_caught_exception()) throw;
    }
    Py_RETURN_FALSE;
}

const ClassDecl kBase{"Base", nullptr, "(see check.pyi stub file)", {
    value("class_id", "\"\""),
    value("long_name", "\"\""),
    value("short_name", "\"\""),
    value("description", "\"\""),
    value("category", "\"\""),
    value("sort_index", "0"),
    value("scene_oriented", "False"),
    value("could_be_fixed", "False"),
    value("could_be_selected", "False"),
    value("result", "Structure.NamedBuffer()"),
    static_def("parameters", "", Base_parameters),
    def("check", "path, parameters", not_implemented),
    def("fix_result", "path, parameters", Base_nothing),
    def("select_result", "", Base_nothing),
    def("result_message", "", Base_result_message),
}};

const ClassDecl kAssertCheck{"Check", nullptr, nullptr, {
    static_def("is_valid", "_class", Assert_is_valid),
}};

}  // namespace core::check
