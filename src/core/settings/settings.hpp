// The classes nested in `_Settings`, defined across this folder and gathered
// by the store's own declaration (store.cpp).
#pragma once

#include "core/runtime.hpp"

namespace core::settings {

// sections.cpp
extern const ClassDecl kWorkspace;
extern const ClassDecl kExport;
extern const ClassDecl kServer;
extern const ClassDecl kState;
// urls.cpp
extern const ClassDecl kURLs;
// config.cpp: `_Settings.Check`, the check record and the check section's namespace
extern const ClassDecl kCheck;
// directories.cpp
extern const ClassDecl kDirectory;
// presets.cpp
extern const ClassDecl kPresets;
// editor.cpp
extern const ClassDecl kEditor;

// statistics.cpp: `store.add(_Statistics.Type.Checks(timestamp, speed, name,
// result))`. While the record class and the store's `add` are the module's
// own, the record's data goes into the store without the record object.
void add_checks_record(PyObject* store, PyObject* timestamp, PyObject* speed, PyObject* name, PyObject* result);

// statistics.cpp: one of the store's uploads numbered up to `horizon` (the
// newest built when negative) gets no answer (it was refused, or none came):
// the records it carried stay for the next upload.
void request_unanswered(PyObject* store, Py_ssize_t horizon);

// statistics.cpp: the number of uploads the store built, which numbers them;
// -1 when it keeps none.
Py_ssize_t uploads_built(PyObject* store);

// A section or sub-record of the settings file built from its stored value:
// `cls(value)`. When the value has the wrong shape (not an object where
// `object` is true, or refused by the constructor with an exception of the
// `Exception` family), the warning "Incompatible Settings Section - {}" with
// `key`, then `cls` of the entries of the stored list or object that build
// it on their own, or `cls(fallback())` when nothing of the value fits.
py::Ref build_section(const Path& cls, PyObject* value, PyObject* key, bool object, py::Ref (*fallback)());

// `other == self` for the classes whose objects are equal when `attribute`
// of both is: false for an `other` that is not an instance of `cls`.
PyObject* equal_by(PyObject* self, PyObject* other, const Path& cls, PyObject* attribute);

// `{}`-formats `layout` with `args` as the interpreter's `str.format` does.
template <class... A>
py::Ref fill(PyObject* layout, A&&... args) {
    return py::call_method(layout, CORE_ID("format"), std::forward<A>(args)...);
}

// mapping.get(key, fallback), through the mapping's own `get`.
inline py::Ref get_or(PyObject* mapping, PyObject* key, PyObject* fallback) {
    return py::call_method(mapping, CORE_ID("get"), key, fallback);
}

}  // namespace core::settings
