// `Scene._QueryOp`, the read-only scene query, and `Scene.Operator`, the
// adapter that host plugins implement over their application's scene.
#include "core/scene/scene.hpp"

#include "core/base/support.hpp"

namespace core::scene {

using py::Ref;

namespace {

// Reads the mapping that `__init__` stored; before `__init__` has run, this read fails like any
// missing attribute.
PyObject* Operator_type_mapping(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_type_mapping")); }

// The table is read from the object, so one set on the instance before this
// runs takes the place of the class value.
PyObject* Operator_init(PyObject* const* a) {
    PyObject* self = a[0];
    // The table is looked up on each call, so a subclass's own `TYPE_MAPPING` overrides the empty
    // dict declared below.
    Ref table = py::getattr(self, CORE_ID("TYPE_MAPPING"));
    // `TypeMapping` is resolved in the module namespace at call time, so a rebinding by host code
    // is used.
    Ref mapping = py::call(global(CORE_ID("TypeMapping")), table);
    py::setattr(self, CORE_ID("_type_mapping"), mapping);
    Py_RETURN_NONE;
}

PyObject* Operator_map_type(PyObject* const* a) {
    // The mapping is read from the instance at each call, so one replaced after `__init__` is
    // used.
    Ref mapping = py::getattr(a[0], CORE_ID("_type_mapping"));
    return py::call_method(mapping, CORE_ID("get"), a[1]).release();
}

// True when `replace` and `split` of the text are the interpreter's own, so
// the name can be cut out directly.
bool plain_text(PyObject* o) {
    if (PyUnicode_CheckExact(o)) return true;
    if (!PyUnicode_Check(o)) return false;
    // Both built-in methods are fetched once from `str`'s own dict and then compared by identity.
    // A `str` subclass that overrides either method takes the general path below.
    static PyObject* const str_replace = PyDict_GetItemString(PyUnicode_Type.tp_dict, "replace");
    static PyObject* const str_split = PyDict_GetItemString(PyUnicode_Type.tp_dict, "split");
    return _PyType_Lookup(Py_TYPE(o), CORE_ID("replace")) == str_replace &&
           _PyType_Lookup(Py_TYPE(o), CORE_ID("split")) == str_split;
}

// The last part of a path whose parts are separated by "|" or "/".
PyObject* Operator_name_from_path(PyObject* const* a) {
    PyObject* path = a[0];
    // Fast path example: for "a|b/c", bar is 1 and slash is 3, so cut is 3 and the result is "c".
    // With neither separator, both are -1, cut is -1, and the whole text comes back.
    if (plain_text(path)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(path);
        const Py_ssize_t bar = PyUnicode_FindChar(path, '|', 0, n, -1);
        // `PyUnicode_FindChar` gives -1 when the character is absent and -2 with an error set.
        if (bar == -2) return nullptr;
        const Py_ssize_t slash = PyUnicode_FindChar(path, '/', 0, n, -1);
        if (slash == -2) return nullptr;
        // Whichever separator comes later marks where the name starts.
        const Py_ssize_t cut = bar > slash ? bar : slash;
        return PyUnicode_Substring(path, cut + 1, n);
    }
    PyObject* const bar = CORE_ID("|");
    PyObject* const slash = CORE_ID("/");
    // General path, using the object's own `replace` and `split`: "a|b/c" becomes "a/b/c", which
    // splits into ['a', 'b', 'c'], and item -1 is 'c'.
    Ref joined = py::call_method(path, CORE_ID("replace"), bar, slash);
    Ref parts = py::call_method(joined, CORE_ID("split"), slash);
    Ref last = py::integer(-1);
    return PyObject_GetItem(parts, last);
}

}  // namespace

// All four members are bound to `not_implemented`; a concrete scene adapter supplies its own.
const ClassDecl kQueryOp{
    "_QueryOp",
    nullptr,
    "An abstract class to get hierarchy info from the scene.",
    {
        def("object_exists", "path", not_implemented),
        def("get_type", "path", not_implemented),
        def("get_parent", "path", not_implemented),
        def("get_children", "path", not_implemented),
    },
};

// `name_from_path` is declared static, so its body takes the path as `a[0]` with no `self`.
// `TYPE_MAPPING`'s default `{}` is evaluated once, in the class body at import.
const ClassDecl kOperator{
    "Operator",
    "_QueryOp",
    "An abstract class to communicate with the scene.",
    {
        value("TYPE_MAPPING", "{}"),
        prop("type_mapping", Operator_type_mapping),
        def("__init__", "", Operator_init),
        def("map_type", "name", Operator_map_type),
        def("object_exists", "path", not_implemented),
        def("get_type", "path", not_implemented),
        def("get_parent", "path", not_implemented),
        def("get_children", "path", not_implemented),
        def("get_selection", "", not_implemented),
        def("get_selection_roots", "", not_implemented),
        def("select", "*paths", not_implemented),
        static_def("selection_manager", "", not_implemented),
        def("register_scene_opened_callback", "function", not_implemented),
        def("register_shutdown_callback", "function", not_implemented),
        def("delete_callbacks", "", not_implemented),
        def("export", "roots, file_path, type, args, automatic_uv=False, triangulate=False, reset_xforms=False",
            not_implemented),
        def("get_current_file", "", not_implemented),
        def("directory_dialog", "starting=\"~\", caption=\"\"", not_implemented),
        def("file_dialog", "starting=\"~\", caption=\"\", file_filter=\"\"", not_implemented),
        def("query_filedata", "", not_implemented),
        def("embed_filedata", "data", not_implemented),
        def("erase_filedata", "", not_implemented),
        def("postscript_scan_append", "joint", not_implemented),
        def("postscript_scan_remove", "joint", not_implemented),
        static_def("name_from_path", "path", Operator_name_from_path),
    },
};

}  // namespace core::scene
