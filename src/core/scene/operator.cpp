// `Scene._QueryOp`, the read-only scene query, and `Scene.Operator`, the
// adapter that host plugins implement over their application's scene.
#include "core/scene/scene.hpp"

namespace core::scene {

using py::Ref;

namespace {

// Every operation a host plugin must supply raises the bare
// NotImplementedError until it is overridden.
PyObject* abstract(PyObject* const*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

PyObject* Operator_type_mapping(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_type_mapping")); }

// The table is read from the object, so one set on the instance before this
// runs takes the place of the class value.
PyObject* Operator_init(PyObject* const* a) {
    PyObject* self = a[0];
    Ref table = py::getattr(self, CORE_ID("TYPE_MAPPING"));
    Ref mapping = py::call(global(CORE_ID("TypeMapping")), table);
    py::setattr(self, CORE_ID("_type_mapping"), mapping);
    Py_RETURN_NONE;
}

PyObject* Operator_map_type(PyObject* const* a) {
    Ref mapping = py::getattr(a[0], CORE_ID("_type_mapping"));
    return py::call_method(mapping, CORE_ID("get"), a[1]).release();
}

// True when `replace` and `split` of the text are the interpreter's own, so
// the name can be cut out directly.
bool plain_text(PyObject* o) {
    if (PyUnicode_CheckExact(o)) return true;
    if (!PyUnicode_Check(o)) return false;
    static PyObject* const str_replace = PyDict_GetItemString(PyUnicode_Type.tp_dict, "replace");
    static PyObject* const str_split = PyDict_GetItemString(PyUnicode_Type.tp_dict, "split");
    return _PyType_Lookup(Py_TYPE(o), CORE_ID("replace")) == str_replace &&
           _PyType_Lookup(Py_TYPE(o), CORE_ID("split")) == str_split;
}

// The last part of a path whose parts are separated by "|" or "/".
PyObject* Operator_name_from_path(PyObject* const* a) {
    PyObject* path = a[0];
    if (plain_text(path)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(path);
        const Py_ssize_t bar = PyUnicode_FindChar(path, '|', 0, n, -1);
        if (bar == -2) return nullptr;
        const Py_ssize_t slash = PyUnicode_FindChar(path, '/', 0, n, -1);
        if (slash == -2) return nullptr;
        const Py_ssize_t cut = bar > slash ? bar : slash;
        return PyUnicode_Substring(path, cut + 1, n);
    }
    PyObject* const bar = CORE_ID("|");
    PyObject* const slash = CORE_ID("/");
    Ref joined = py::call_method(path, CORE_ID("replace"), bar, slash);
    Ref parts = py::call_method(joined, CORE_ID("split"), slash);
    Ref last = py::integer(-1);
    return PyObject_GetItem(parts, last);
}

}  // namespace

const ClassDecl kQueryOp{
    "_QueryOp",
    nullptr,
    "An abstract class to get hierarchy info from the scene.",
    {
        def("object_exists", "path", abstract),
        def("get_type", "path", abstract),
        def("get_parent", "path", abstract),
        def("get_children", "path", abstract),
    },
};

const ClassDecl kOperator{
    "Operator",
    "_QueryOp",
    "An abstract class to communicate with the scene.",
    {
        value("TYPE_MAPPING", "{}"),
        prop("type_mapping", Operator_type_mapping),
        def("__init__", "", Operator_init),
        def("map_type", "name", Operator_map_type),
        def("object_exists", "path", abstract),
        def("get_type", "path", abstract),
        def("get_parent", "path", abstract),
        def("get_children", "path", abstract),
        def("get_selection", "", abstract),
        def("get_selection_roots", "", abstract),
        def("select", "*paths", abstract),
        static_def("selection_manager", "", abstract),
        def("register_scene_opened_callback", "function", abstract),
        def("register_shutdown_callback", "function", abstract),
        def("delete_callbacks", "", abstract),
        def("export", "roots, file_path, type, args, automatic_uv=False, triangulate=False, reset_xforms=False",
            abstract),
        def("get_current_file", "", abstract),
        def("directory_dialog", "starting=\"~\", caption=\"\"", abstract),
        def("file_dialog", "starting=\"~\", caption=\"\", file_filter=\"\"", abstract),
        def("query_filedata", "", abstract),
        def("embed_filedata", "data", abstract),
        def("erase_filedata", "", abstract),
        def("postscript_scan_append", "joint", abstract),
        def("postscript_scan_remove", "joint", abstract),
        static_def("name_from_path", "path", Operator_name_from_path),
    },
};

}  // namespace core::scene
