// `Structure`: the namespace of `NamedBuffer`, the list with a name into which
// a check collects what it found.
#include "core/base/structure.hpp"

#include "core/declarations.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

namespace core {

using py::Ref;

namespace {

// __init__(self, name="", items=tuple())
PyObject* NamedBuffer_init(PyObject* const* a) {
    PyObject* self = a[0];
    if (!PyList_Check(self)) {
        PyErr_Format(PyExc_TypeError, "descriptor '__init__' requires a 'list' object but received a '%s'",
                     Py_TYPE(self)->tp_name);
        py::raise();
    }
    Ref no_args = py::check(PyTuple_New(0));
    py::check(PyList_Type.tp_init(self, no_args, nullptr));
    py::setattr(self, CORE_ID("name"), a[1]);
    Ref items = py::check(PySequence_List(a[2]));
    Method extend(self, CORE_ID("extend"));
    // Extending by nothing through the list's own `extend` changes nothing.
    if (PyList_GET_SIZE(items.get()) == 0 && extend.is_builtin(&PyList_Type)) Py_RETURN_NONE;
    extend(items.get());
    Py_RETURN_NONE;
}

// clear(): pops the last item until the buffer is empty, through the
// buffer's own `pop`.
PyObject* NamedBuffer_clear(PyObject* const* a) {
    PyObject* self = a[0];
    while (true) {
        Py_ssize_t n = PyObject_Size(self);
        if (n < 0) py::raise();
        if (n == 0) break;
        py::call_method(self, CORE_ID("pop"));
    }
    Py_RETURN_NONE;
}

PyObject* NamedBuffer_length(PyObject* const* a) {
    Py_ssize_t n = PyObject_Size(a[0]);
    if (n < 0) return nullptr;
    return PyLong_FromSsize_t(n);
}

PyObject* NamedBuffer_is_empty(PyObject* const* a) {
    Ref length = py::getattr(a[0], CORE_ID("length"));
    PyObject* const zero = CORE_CACHED(PyLong_FromLong(0));
    return py::boolean(py::check(PyObject_RichCompareBool(length, zero, Py_EQ))).release();
}

PyObject* NamedBuffer_has_issues(PyObject* const* a) {
    Ref empty = py::call_method(a[0], CORE_ID("is_empty"));
    return py::boolean(!py::truthy(empty)).release();
}

const ClassDecl kNamedBuffer{"NamedBuffer", "list", "(see check.pyi stub file)", {
    def("__init__", "name=\"\", items=tuple()", NamedBuffer_init),
    def("clear", "", NamedBuffer_clear),
    prop("length", NamedBuffer_length),
    def("is_empty", "", NamedBuffer_is_empty),
    def("has_issues", "", NamedBuffer_has_issues),
}};

const ClassDecl kStructure{"Structure", nullptr, nullptr, {
    nested(kNamedBuffer),
}};

}  // namespace

Ref new_named_buffer() {
    Ref cls = mod::StructureNamedBuffer.get();
    // `Structure.NamedBuffer()` made directly while it is the plain list
    // class with its own constructor: what the call would do, without the
    // interpreter's generic construction.
    if (Py_IS_TYPE(cls.get(), &PyType_Type)) {
        auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
        PyObject* init = _PyType_Lookup(type, CORE_ID("__init__"));
        if (type->tp_new == PyList_Type.tp_new && init && is_impl(init, NamedBuffer_init)) {
            PyObject* defaults = own_function_defaults(init);
            if (defaults && PyTuple_GET_SIZE(defaults) == 2) {
                PyObject* const no_args = CORE_CACHED(PyTuple_New(0));
                Ref self = py::check(type->tp_new(type, no_args, nullptr));
                Ref held = Ref::borrow(defaults);
                PyObject* args[] = {self.get(), PyTuple_GET_ITEM(defaults, 0), PyTuple_GET_ITEM(defaults, 1)};
                py::check(NamedBuffer_init(args));
                return self;
            }
        }
    }
    return py::call(cls);
}

void clear_buffer(PyObject* buffer) { call_own_method(buffer, CORE_ID("clear"), NamedBuffer_clear); }

void declare_Structure() { declare_class(kStructure); }

}  // namespace core
