// The `Api` facade and its components, defined across this folder and
// gathered by `Api` (api.cpp).
#pragma once

#include "core/base/files.hpp"
#include "core/runtime.hpp"

namespace core::api {

// validator.cpp
extern const ClassDecl kValidator;
// export.cpp
extern const ClassDecl kExport;
// project.cpp
extern const ClassDecl kProject;
// scene.cpp
extern const ClassDecl kScene;
// http.cpp
extern const ClassDecl kHttp;

// fn(positional..., name=value...): the arguments in order, the last
// `PyTuple_GET_SIZE(kwnames)` of them passed by the names in `kwnames` (a
// tuple made with CORE_NAMES).
template <class... A>
py::Ref call_kw(PyObject* fn, PyObject* kwnames, A&&... args) {
    PyObject* argv[sizeof...(A) + 1] = {nullptr, static_cast<PyObject*>(args)...};
    const size_t positional = sizeof...(A) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
    return py::check(PyObject_Vectorcall(fn, argv + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// self.name(positional..., name=value...) through attribute lookup.
template <class... A>
py::Ref call_method_kw(PyObject* self, PyObject* name, PyObject* kwnames, A&&... args) {
    py::Ref method = py::getattr(self, name);
    return call_kw(method, kwnames, std::forward<A>(args)...);
}

// self.first.second: a member of a member (`api.settings`, then `.check`).
inline py::Ref member(PyObject* self, PyObject* first, PyObject* second) {
    py::Ref holder = py::getattr(self, first);
    return py::getattr(holder, second);
}

// for item in iterable: body(item)
template <class Body>
void each(PyObject* iterable, Body&& body) {
    py::Ref it = py::check(PyObject_GetIter(iterable));
    while (PyObject* next = PyIter_Next(it)) {
        py::Ref item = py::Ref::steal(next);
        body(item.get());
    }
    if (PyErr_Occurred()) py::raise();
}

// `left == right` as the interpreter answers it, taken as a truth value.
inline bool equals(PyObject* left, PyObject* right) {
    return py::truthy(py::check(PyObject_RichCompare(left, right, Py_EQ)));
}

// The current time of the system clock, `time.time()` of the module's `time`.
py::Ref now();

// `os.path.<name>(args...)` of the module's `os`.
template <class... A>
py::Ref os_path_call(PyObject* name, A&&... args) {
    return py::call_method(files::os_path(), name, std::forward<A>(args)...);
}

// The callback list `event` of `api.callbacks`, fired with `args`.
template <class... A>
void fire(PyObject* api, PyObject* event, A&&... args) {
    py::Ref callbacks = py::getattr(api, CORE_ID("callbacks"));
    py::Ref list = py::getattr(callbacks, event);
    py::call(list, std::forward<A>(args)...);
}

}  // namespace core::api
