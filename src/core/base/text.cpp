// `_Str`, `_str` and `_format`.
#include "core/base/text.hpp"

#include "core/base/support.hpp"
#include "core/paths.hpp"

#include "core/declarations.hpp"
#include "core/runtime.hpp"

namespace core {

using py::Ref;

namespace {

// The interpreter's major version, read through the module's `sys` on each
// call, as the conversions of `_Str` require. The common case (the real
// module and its version record) is read without generic attribute lookup.
long major_version() {
    Ref sys = global(CORE_ID("sys"));
    Ref info;
    if (PyModule_CheckExact(sys.get())) {
        static DictCache cache;
        PyObject* v = cached_dict_get(cache, PyModule_GetDict(sys), CORE_ID("version_info"));
        info = v ? Ref::borrow(v) : py::getattr(sys, CORE_ID("version_info"));
    } else {
        info = py::getattr(sys, CORE_ID("version_info"));
    }
    static PyTypeObject* const version_type = [] {
        PyObject* real = PySys_GetObject("version_info");
        return real ? Py_TYPE(real) : nullptr;
    }();
    Ref major = Py_IS_TYPE(info.get(), version_type) ? Ref::borrow(PyStructSequence_GetItem(info, 0))
                                                      : py::getattr(info, CORE_ID("major"));
    long v = PyLong_AsLong(major);
    if (v == -1 && PyErr_Occurred()) py::raise();
    return v;
}

PyObject* Str_encoded(PyObject* const* a) {
    PyObject* value = a[0];
    if (major_version() < 3 && PyUnicode_Check(value))
        return py::call_method(value, CORE_ID("encode"), global(CORE_ID("_ENCODING"))).release();
    return Py_NewRef(value);
}

PyObject* Str_decoded(PyObject* const* a) {
    PyObject* value = a[0];
    if (major_version() < 3 && !PyUnicode_Check(value))
        return py::call_method(value, CORE_ID("decode"), global(CORE_ID("_ENCODING"))).release();
    return Py_NewRef(value);
}

// `_Str.encoded(value)`, looked up through the module when it runs.
Ref encoded(PyObject* value) { return call_own(mod::StrEncoded, Str_encoded, value); }

void require_str(PyObject* self, const char* method) {
    if (PyUnicode_Check(self)) return;
    PyErr_Format(PyExc_TypeError, "descriptor '%s' requires a 'str' object but received a '%s'", method,
                 Py_TYPE(self)->tp_name);
    py::raise();
}

PyObject* Str_new(PyObject* const* a) {
    PyObject* cls = a[0];
    // Worded as str.__new__ words it.
    if (!PyType_Check(cls)) {
        PyErr_Format(PyExc_TypeError, "str.__new__(X): X is not a type object (%s)", Py_TYPE(cls)->tp_name);
        py::raise();
    }
    if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &PyUnicode_Type)) {
        const char* name = reinterpret_cast<PyTypeObject*>(cls)->tp_name;
        PyErr_Format(PyExc_TypeError, "str.__new__(%s): %s is not a subtype of str", name, name);
        py::raise();
    }
    Ref args = py::tuple(encoded(a[1]));
    return PyUnicode_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), args, nullptr);
}

PyObject* Str_compare(PyObject* const* a, int op, const char* method) {
    require_str(a[0], method);
    Ref other = encoded(a[1]);
    return PyUnicode_Type.tp_richcompare(a[0], other, op);
}

PyObject* Str_eq(PyObject* const* a) { return Str_compare(a, Py_EQ, "__eq__"); }
PyObject* Str_ne(PyObject* const* a) { return Str_compare(a, Py_NE, "__ne__"); }

PyObject* Str_hash(PyObject* const* a) {
    require_str(a[0], "__hash__");
    Py_hash_t h = PyUnicode_Type.tp_hash(a[0]);
    if (h == -1) return nullptr;
    return PyLong_FromSsize_t(h);
}

PyObject* str_fn(PyObject* const* a) {
    PyObject* value = a[0];
    Ref text_type = global(CORE_ID("_TYPE_STRING"));
    if (is_text_of(text_type, value)) return py::call(global(CORE_ID("_Str")), value).release();
    return Py_NewRef(value);
}

PyObject* format_fn(PyObject* const* a) {
    PyObject* templ = a[0];
    PyObject* args = a[1];
    Ref items = py::check(PyList_New(0));
    if (PyList_CheckExact(args) || PyTuple_CheckExact(args)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(args); ++i) {
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(args, i));
            py::check(PyList_Append(items, to_str(item)));
        }
    } else {
        Ref it = py::check(PyObject_GetIter(args));
        while (PyObject* next = PyIter_Next(it)) {
            Ref item = Ref::steal(next);
            py::check(PyList_Append(items, to_str(item)));
        }
        if (PyErr_Occurred()) py::raise();
    }
    Ref text = to_str(templ);
    Ref format = py::getattr(text, CORE_ID("format"));
    Ref positional = py::check(PyList_AsTuple(items));
    return PyObject_Call(format, positional, nullptr);
}

const ClassDecl kStr{
    "_Str",
    "str",
    "Custom string type to handle unicode strings\n    with non-ASCII symbols and comparison operations.\n    ",
    {
        new_def("cls, value", Str_new),
        def("__eq__", "other", Str_eq),
        def("__ne__", "other", Str_ne),
        def("__hash__", "", Str_hash),
        static_def("encoded", "value", Str_encoded),
        static_def("decoded", "value", Str_decoded),
    },
};

}  // namespace

Ref to_str(PyObject* value) { return call_own(global(CORE_ID("_str")), str_fn, value); }

StrMaker::StrMaker() {
    if (!is_impl(global(CORE_ID("_str")), str_fn)) return;
    if (global(CORE_ID("_TYPE_STRING")).get() != reinterpret_cast<PyObject*>(&PyUnicode_Type)) return;
    Ref cls = global(CORE_ID("_Str"));
    // A plain class: a metaclass of its own may do more when it is called.
    if (!Py_IS_TYPE(cls.get(), &PyType_Type)) return;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
    if (!PyType_IsSubtype(type, &PyUnicode_Type) || type->tp_init != PyBaseObject_Type.tp_init) return;
    PyObject* made = _PyType_Lookup(type, CORE_ID("__new__"));
    if (!made || !Py_IS_TYPE(made, &PyStaticMethod_Type)) return;
    Ref fn = py::getattr(made, CORE_ID("__func__"));
    if (!is_impl(fn, Str_new)) return;
    if (!is_impl(py::getattr(cls, CORE_ID("encoded")), Str_encoded) || major_version() < 3) return;
    cls_ = cls;
}

Ref StrMaker::operator()(PyObject* value) const {
    // Anything but a real text (one may still claim to be text) goes the
    // whole way.
    if (!cls_ || !PyUnicode_Check(value)) return to_str(value);
    Ref args = py::tuple(value);
    return py::check(PyUnicode_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls_.get()), args, nullptr));
}

Ref StrMaker::shared(PyObject* value) const {
    if (cls_ && Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(cls_.get()))) return Ref::borrow(value);
    return (*this)(value);
}

bool decoded_is_identity(PyObject* fn) { return is_impl(fn, Str_decoded) && major_version() >= 3; }

// Slots of `_Str` itself that do what its own members do, without the
// interpreter's generic dispatch (look the member up, call it, convert the
// result). Construction keeps the generic slot: a C slot there would make
// the interpreter refuse `str.__new__(_Str, ...)`, which pickling uses. They serve only while `_Str` keeps those members: rebinding one
// makes the interpreter install its generic slot again, and subclasses get
// the generic slots from the start.
Py_hash_t Str_tp_hash(PyObject* self) { return PyUnicode_Type.tp_hash(self); }

PyObject* Str_tp_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) return PyUnicode_Type.tp_richcompare(self, other, op);
    try {
        Ref converted = encoded(other);
        return PyUnicode_Type.tp_richcompare(self, converted, op);
    } catch (const py::Error&) {
        return nullptr;
    }
}

void declare_Str() {
    declare_class(kStr);
    PyObject* cls = PyDict_GetItemString(globals(), "_Str");
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    type->tp_hash = Str_tp_hash;
    type->tp_richcompare = Str_tp_richcompare;
    PyType_Modified(type);
}
void declare_str() { declare_function("_str", "value", str_fn); }
void declare_format() { declare_function("_format", "template, args", format_fn); }

}  // namespace core
