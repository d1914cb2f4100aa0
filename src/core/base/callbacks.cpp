// `_CallBacks`: the named callback lists through which the core tells the
// host plugin about events. A fired list stops at the first callable that
// returns normally; what a callable raises is logged, never passed on.
#include "core/base/support.hpp"
#include "core/declarations.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

#include <array>

namespace core {

using py::Ref;

namespace {

constexpr const char* kEvents[] = {
    "empty_scan_selection",   "used_scan_selection",      "empty_scan_result", "lost_export_directory",
    "empty_export_selection", "export_skipped",           "export_success",    "projects_synchronized",
    "projects_response_closed", "projects_saved",         "buffer_loaded",     "http_no_response",
};
constexpr size_t kEventCount = sizeof(kEvents) / sizeof(kEvents[0]);

// The event names as interned texts, made once.
const std::array<PyObject*, kEventCount>& event_names() {
    static const std::array<PyObject*, kEventCount> names = [] {
        std::array<PyObject*, kEventCount> out{};
        for (size_t i = 0; i < kEventCount; ++i) out[i] = PyUnicode_InternFromString(kEvents[i]);
        return out;
    }();
    for (PyObject* n : names)
        if (!n) py::raise();
    return names;
}

// The registered callables of a list (the list object itself).
Ref array_of(PyObject* self) {
    Ref array = py::getattr(self, CORE_ID("_array"));
    if (!PyList_Check(array.get())) {
        PyErr_SetString(PyExc_TypeError, "callback list storage must be a list");
        py::raise();
    }
    return array;
}

PyObject* List_init(PyObject* const* a) {
    Ref array = py::check(PyList_New(0));
    py::setattr(a[0], CORE_ID("_array"), array);
    Py_RETURN_NONE;
}

// Logs what a callable raised through `Logger.exception`, with the exception
// marked as the one being handled while the logger runs.
void log_failure() {
    Ref error = take_exception();
    if (error) log_exception_object(error);
}

// __call__(*args, **kwargs): calls the callables in registration order until
// one of them returns normally, and returns what it returned.
PyObject* List_call(PyObject* const* a) {
    Ref array = array_of(a[0]);
    PyObject* args = a[1];
    PyObject* kwargs = a[2];
    // Walks the live list, so that changes made by a callable are seen.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(array.get()); ++i) {
        Ref function = Ref::borrow(PyList_GET_ITEM(array.get(), i));
        Ref fresh;
        if (PyDict_GET_SIZE(kwargs)) fresh = py::check(PyDict_Copy(kwargs));
        PyObject* result = PyObject_Call(function, args, fresh.get());
        if (result) return result;
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        log_failure();
    }
    Py_RETURN_NONE;
}

PyObject* List_register(PyObject* const* a) {
    PyObject* function = a[1];
    if (!PyCallable_Check(function)) Py_RETURN_NONE;
    Ref array = array_of(a[0]);
    if (py::check(PySequence_Contains(array, function))) Py_RETURN_NONE;
    py::check(PyList_Append(array, function));
    Py_RETURN_NONE;
}

PyObject* List_delete(PyObject* const* a) {
    PyObject* function = a[1];
    Ref array = array_of(a[0]);
    Py_ssize_t n = PyList_GET_SIZE(array.get());
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(array.get()); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(array.get(), i));
        if (py::check(PyObject_RichCompareBool(item, function, Py_EQ))) {
            py::check(PyList_SetSlice(array, i, i + 1, nullptr));
            break;
        }
    }
    Py_RETURN_NONE;
}

// clear(): removes the entries one at a time, from the last to the first.
PyObject* List_clear(PyObject* const* a) {
    Ref array = array_of(a[0]);
    while (Py_ssize_t n = PyList_GET_SIZE(array.get()))
        py::check(PyList_SetSlice(array, n - 1, n, nullptr));
    Py_RETURN_NONE;
}

// __init__(): one new, empty list per event, in declaration order.
PyObject* CallBacks_init(PyObject* const* a) {
    for (PyObject* name : event_names()) {
        Ref list = py::call(mod::CallBacksList.get());
        py::setattr(a[0], name, list);
    }
    Py_RETURN_NONE;
}

PyObject* CallBacks_clear(PyObject* const* a) {
    for (PyObject* name : event_names()) {
        Ref list = py::getattr(a[0], name);
        py::call_method(list, CORE_ID("clear"));
    }
    Py_RETURN_NONE;
}

const ClassDecl kList{"List", nullptr, nullptr, {
    def("__init__", "", List_init),
    def("__call__", "*args, **kwargs", List_call),
    def("register", "function", List_register),
    def("delete", "function", List_delete),
    def("clear", "", List_clear),
}};

const ClassDecl kCallBacks{"_CallBacks", nullptr, nullptr, {
    value("__slots__",
          "(\"empty_scan_selection\", \"used_scan_selection\", \"empty_scan_result\", \"lost_export_directory\", "
          "\"empty_export_selection\", \"export_skipped\", \"export_success\", \"projects_synchronized\", "
          "\"projects_response_closed\", \"projects_saved\", \"buffer_loaded\", \"http_no_response\")"),
    def("__init__", "", CallBacks_init),
    def("clear", "", CallBacks_clear),
    nested(kList),
}};

}  // namespace

void declare_CallBacks() { declare_class(kCallBacks); }

}  // namespace core
