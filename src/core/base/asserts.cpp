// `_Assert`: the tests that the core applies to names, objects and data that
// come from outside.
#include "core/base/rules.hpp"
#include "core/base/support.hpp"
#include "core/base/text.hpp"
#include "core/declarations.hpp"
#include "core/runtime.hpp"

namespace core {

using py::Ref;

namespace {

// Raises cls(name=name).
[[noreturn]] void raise_named(const char* dotted_class, PyObject* name) {
    Ref cls = Path(dotted_class).get();
    static PyObject* kwnames = PyTuple_Pack(1, CORE_ID("name"));
    if (!kwnames) py::raise();
    PyObject* argv[] = {nullptr, name};
    Ref exc = py::check(PyObject_Vectorcall(cls, argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc);
    py::raise();
}

// ---------------------------------------------------------------------------
// _Assert.Parameters.Input.attribute(name)

PyObject* Input_attribute(PyObject* const* a) {
    PyObject* name = a[0];
    if (!is_text(name)) py::raise(PyExc_TypeError, "Wrong Type for Attribute Name");
    Py_ssize_t length = PyUnicode_Check(name) ? PyUnicode_GET_LENGTH(name) : PyObject_Length(name);
    if (length < 0) py::raise();
    if (length == 0) py::raise(PyExc_ValueError, "Empty Attribute Name");

    static const Path is_attribute("_Naming.is_attribute");
    if (!py::truthy(py::call(is_attribute.get(), name))) raise_named("Error.WrongAttributeName", name);
    static const Path is_private("_Naming.is_private");
    if (py::truthy(py::call(is_private.get(), name))) raise_named("Error.PrivateAttributeName", name);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// _Assert.Environment.is_valid(instance)

// The guard around every access to the probed object: a new reference, or
// NULL after an exception of the `Exception` family was logged. Any other
// error goes on.
Ref guarded(PyObject* result) {
    if (result) return Ref::steal(result);
    if (!log_caught_exception()) py::raise();
    return Ref();
}

// One probe: present, fetched, callable, called (with `argument` when given),
// answering text.
bool probe(PyObject* instance, PyObject* name, PyObject* argument) {
    // Presence: a lookup that fails for any ordinary reason counts as absent
    // and is not logged.
    PyObject* present = PyObject_GetAttr(instance, name);
    if (!present) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) py::raise();
        PyErr_Clear();
        return false;
    }
    Py_DECREF(present);

    Ref member = guarded(PyObject_GetAttr(instance, name));
    if (!member || !PyCallable_Check(member)) return false;
    Ref answer = guarded(argument ? PyObject_CallOneArg(member, argument) : PyObject_CallNoArgs(member));
    return answer && is_text(answer);
}

PyObject* Environment_is_valid(PyObject* const* a) {
    PyObject* instance = a[0];
    static PyObject* const getters[] = {
        CORE_ID("get_settings_file"),
        CORE_ID("get_settings_directory"),
        CORE_ID("get_projects_directory"),
        CORE_ID("get_statistics_file"),
    };
    for (PyObject* name : getters)
        if (!probe(instance, name, nullptr)) Py_RETURN_FALSE;
    static PyObject* home = PyUnicode_InternFromString("~");
    if (!home) py::raise();
    if (!probe(instance, CORE_ID("decode_user"), home)) Py_RETURN_FALSE;
    if (!probe(instance, CORE_ID("encode_user"), home)) Py_RETURN_FALSE;
    Py_RETURN_TRUE;
}

// ---------------------------------------------------------------------------
// _Assert.Json.clean(data)

PyObject* Json_clean(PyObject* const* a);

// What one top-level call resolves once: the names it would otherwise look
// up for every value of the tree.
struct Cleaner {
    Ref clean;      // `_Assert.Json.clean` as the module holds it now
    bool direct;    // it is still this function: recurse without a call
    Ref text_type;  // `_TYPE_STRING`
    Ref decoded;    // `_Str.decoded`
    bool keep_text; // it gives text back unchanged: no call needed

    Ref nested(PyObject* value);
    Ref run(PyObject* data);
};

// A nested value goes through `_Assert.Json.clean` again: straight into the
// recursion while that is still this function, else through the rebound one.
Ref Cleaner::nested(PyObject* value) {
    if (direct) {
        // Scalars need no call at all; nor does text when it comes back as it is.
        if (!PyDict_Check(value) && !PyList_Check(value) && (keep_text || !is_text_of(text_type, value)))
            return Ref::borrow(value);
        return run(value);
    }
    return py::call(clean, value);
}

struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while cleaning JSON data")) py::raise();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

Ref Cleaner::run(PyObject* data) {
    if (is_text_of(text_type, data)) return keep_text ? Ref::borrow(data) : py::call(decoded, data);

    if (PyDict_Check(data)) {
        RecursionGuard depth;
        if (PyDict_CheckExact(data)) {
            Py_ssize_t pos = 0, size = PyDict_GET_SIZE(data);
            PyObject *k, *v;
            while (PyDict_Next(data, &pos, &k, &v)) {
                Ref key = Ref::borrow(k), value = Ref::borrow(v);
                Ref cleaned = nested(value);
                if (PyDict_GET_SIZE(data) != size) py::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
                if (cleaned.get() != value.get()) py::check(PyDict_SetItem(data, key, cleaned));
            }
        } else {
            Ref items = py::call_method(data, CORE_ID("items"));
            Ref it = py::check(PyObject_GetIter(items));
            while (PyObject* next = PyIter_Next(it)) {
                Ref pair = Ref::steal(next);
                Ref seq = py::check(PySequence_Tuple(pair));
                if (PyTuple_GET_SIZE(seq.get()) != 2) py::raise(PyExc_ValueError, "dictionary item is not a pair");
                PyObject* key = PyTuple_GET_ITEM(seq.get(), 0);
                Ref cleaned = nested(PyTuple_GET_ITEM(seq.get(), 1));
                py::check(PyObject_SetItem(data, key, cleaned));
            }
            if (PyErr_Occurred()) py::raise();
        }
        return Ref::borrow(data);
    }

    if (PyList_Check(data)) {
        RecursionGuard depth;
        const bool exact = PyList_CheckExact(data);
        const Py_ssize_t length = exact ? PyList_GET_SIZE(data) : PyObject_Length(data);
        if (length < 0) py::raise();
        for (Py_ssize_t i = 0; i < length; ++i) {
            if (exact) {
                Ref item = Ref::borrow(PyList_GetItem(data, i));
                if (!item) py::raise();
                Ref cleaned = nested(item);
                if (cleaned.get() != item.get()) py::check(PyList_SetItem(data, i, cleaned.release()));
            } else {
                Ref index = py::check(PyLong_FromSsize_t(i));
                Ref item = py::check(PyObject_GetItem(data, index));
                Ref cleaned = nested(item);
                py::check(PyObject_SetItem(data, index, cleaned));
            }
        }
        return Ref::borrow(data);
    }

    return Ref::borrow(data);
}

PyObject* Json_clean(PyObject* const* a) {
    static const Path self("_Assert.Json.clean");
    static const Path decoded("_Str.decoded");
    Cleaner c;
    c.clean = self.get();
    c.direct = is_impl(c.clean, Json_clean);
    c.text_type = global(CORE_ID("_TYPE_STRING"));
    c.decoded = decoded.get();
    c.keep_text = decoded_is_identity(c.decoded);
    return c.run(a[0]).release();
}

// ---------------------------------------------------------------------------

const ClassDecl kInput{"Input", nullptr, nullptr, {
    static_def("attribute", "name", Input_attribute),
}};
const ClassDecl kParameters{"Parameters", nullptr, nullptr, {
    nested(kInput),
}};
const ClassDecl kEnvironment{"Environment", nullptr, nullptr, {
    static_def("is_valid", "instance", Environment_is_valid),
}};
const ClassDecl kJson{"Json", nullptr, nullptr, {
    static_def("clean", "data", Json_clean),
}};
const ClassDecl kAssert{"_Assert", nullptr, nullptr, {
    nested(kParameters),
    nested(kEnvironment),
    nested(kJson),
}};

}  // namespace

void declare_Assert() { declare_class(kAssert); }

bool is_own_attribute_rule(PyObject* fn) { return is_impl(fn, Input_attribute); }

}  // namespace core
