// `Mask`: the groups of choices that the host's user interface offers for
// assigning and filtering, reduced to the types the host provides.
#include "core/base/text.hpp"
#include "core/declarations.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

#include <initializer_list>

namespace core {

using py::Ref;

namespace {

// Removes `item` itself from `set`, not the first element that equals it:
// an item that is always offered may hold the same types as one that the
// host does not provide. An item that is gone already needs no removal.
void remove_identical(PyObject* set, PyObject* item) {
    if (!PyList_Check(set)) {
        PyErr_Format(PyExc_TypeError, "a mask set must be a list, not %.200s", Py_TYPE(set)->tp_name);
        py::raise();
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(set); ++i) {
        if (PyList_GET_ITEM(set, i) == item) {
            py::check(PySequence_DelItem(set, i));
            return;
        }
    }
}

// Builds one set from every direct subclass of `Mask._Set` that exists now
// (host-defined ones included) and drops each mapped item one of whose types
// the mapping does not provide.
PyObject* Mask_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* mapping = a[1];
    py::setattr(self, CORE_ID("_mapping"), mapping);
    Ref kinds = py::call_method(mod::MaskSet.get(), CORE_ID("__subclasses__"));
    Ref kinds_it = py::check(PyObject_GetIter(kinds));
    while (PyObject* next_kind = PyIter_Next(kinds_it)) {
        Ref kind = Ref::steal(next_kind);
        Ref set = py::call(kind);
        Ref dropped = py::check(PyList_New(0));
        Ref items = py::check(PyObject_GetIter(set));
        while (PyObject* next_item = PyIter_Next(items)) {
            Ref item = Ref::steal(next_item);
            Ref mapped = py::getattr(item, CORE_ID("mapped"));
            if (!py::truthy(mapped)) continue;
            Ref elements = py::check(PyObject_GetIter(item));
            while (PyObject* next_element = PyIter_Next(elements)) {
                Ref element = Ref::steal(next_element);
                Ref provided = py::call_method(mapping, CORE_ID("exist"), element);
                if (!py::truthy(provided)) {
                    py::check(PyList_Append(dropped, item));
                    break;
                }
            }
            if (PyErr_Occurred()) py::raise();
        }
        if (PyErr_Occurred()) py::raise();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dropped.get()); ++i)
            remove_identical(set, PyList_GET_ITEM(dropped.get(), i));
        Ref name = py::getattr(kind, CORE_ID("__name__"));
        py::setattr(self, name, set);
    }
    if (PyErr_Occurred()) py::raise();
    Py_RETURN_NONE;
}

// Items with a key are also attributes of the set; the attributes are set
// before the items are appended and stay when an item is removed later.
PyObject* Set_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* items = a[1];
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items, i);
        Ref attr = py::getattr(item, CORE_ID("attr"));
        if (py::truthy(attr)) py::setattr(self, attr, item);
    }
    for (Py_ssize_t i = 0; i < n; ++i) py::call_method(self, CORE_ID("append"), PyTuple_GET_ITEM(items, i));
    Py_RETURN_NONE;
}

PyObject* Set_getattribute(PyObject* const* a) { return PyObject_GenericGetAttr(a[0], a[1]); }

// A keyword argument, or `fallback` when it was not given.
Ref keyword(PyObject* kwargs, PyObject* name, PyObject* fallback) {
    PyObject* v = PyDict_GetItemWithError(kwargs, name);
    if (!v && PyErr_Occurred()) py::raise();
    return Ref::borrow(v ? v : fallback);
}

// Other keyword arguments are accepted and ignored.
PyObject* Item_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* variables = a[1];
    PyObject* kwargs = a[2];
    PyObject* const empty = CORE_ID("");
    py::setattr(self, CORE_ID("_name"), to_str(keyword(kwargs, CORE_ID("name"), empty)));
    py::setattr(self, CORE_ID("_attr"), to_str(keyword(kwargs, CORE_ID("attr"), empty)));
    py::setattr(self, CORE_ID("_mapped"), keyword(kwargs, CORE_ID("mapped"), Py_False));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(variables); ++i)
        py::call_method(self, CORE_ID("append"), PyTuple_GET_ITEM(variables, i));
    Py_RETURN_NONE;
}

PyObject* Item_name(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_name")); }
PyObject* Item_attr(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_attr")); }
PyObject* Item_mapped(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_mapped")); }

// One row of a fixed set: the members of the enumeration it stands for, its
// display name and key, and whether the host must provide its types.
struct ItemSpec {
    std::initializer_list<const char*> values;
    const char* name;
    const char* attr;
    bool mapped;
};

// Builds the items of `rows` over the enumeration at `values` and hands them
// to the `Mask._Set` constructor.
PyObject* build_set(PyObject* self, const Path& values, std::initializer_list<ItemSpec> rows) {
    Ref item_cls = mod::MaskItem.get();
    Ref enumeration = values.get();
    std::vector<Ref> items;
    items.reserve(rows.size());
    for (const ItemSpec& row : rows) {
        std::vector<Ref> args;
        for (const char* member : row.values) args.push_back(py::getattr(enumeration, member));
        args.push_back(py::str(row.name));
        args.push_back(py::str(row.attr));
        if (row.mapped) args.push_back(py::boolean(true));
        PyObject* const kwnames =
            row.mapped ? CORE_NAMES("name", "attr", "mapped") : CORE_NAMES("name", "attr");
        std::vector<PyObject*> argv;
        for (const Ref& r : args) argv.push_back(r.get());
        items.push_back(py::check(PyObject_Vectorcall(item_cls, argv.data(), row.values.size(), kwnames)));
    }
    Ref init = py::getattr(mod::MaskSet.get(), CORE_ID("__init__"));
    std::vector<PyObject*> argv{self};
    for (const Ref& r : items) argv.push_back(r.get());
    return PyObject_Vectorcall(init, argv.data(), argv.size(), nullptr);
}

PyObject* Ghost_init(PyObject* const* a) {
    return build_set(a[0], mod::ConstantsSceneType,
                     {
                         {{"SceneRoot"}, "scene root", "SceneRoot", true},
                         {{"Transform"}, "group", "Transform", true},
                         {{"Locator"}, "locator", "Locator", true},
                         {{"Locator", "Transform"}, "group or locator", "TransformLocator", true},
                     });
}

PyObject* Type_init(PyObject* const* a) {
    return build_set(a[0], mod::ConstantsSceneType,
                     {
                         {{"Locator", "Transform"}, "Loc. or Group", "TransformLocator", true},
                         {{"Locator"}, "Locator", "Locator", true},
                         {{"Transform"}, "Group", "Transform", true},
                         {{"LodGroup"}, "LOD Group", "LodGroup", true},
                         {{"Mesh"}, "Mesh", "Mesh", true},
                         {{}, "Any", "Any", false},
                     });
}

PyObject* Result_init(PyObject* const* a) {
    return build_set(a[0], mod::ConstantsCheckResult,
                     {
                         {{"Fail"}, "Fail", "Fail", false},
                         {{"Fail", "Info"}, "Fail & Info", "FailInfo", false},
                     });
}

const ClassDecl kSet{"_Set", "list", nullptr, {
    def("__init__", "*items", Set_init),
    def("__getattribute__", "name", Set_getattribute),
}};
const ClassDecl kItem{"Item", "list", nullptr, {
    def("__init__", "*variables, **kwargs", Item_init),
    prop("name", Item_name),
    prop("attr", Item_attr),
    prop("mapped", Item_mapped),
}};
const ClassDecl kGhost{"Ghost", "_Set", nullptr, {def("__init__", "", Ghost_init)}};
const ClassDecl kType{"Type", "_Set", nullptr, {def("__init__", "", Type_init)}};
const ClassDecl kResult{"Result", "_Set", nullptr, {def("__init__", "", Result_init)}};

const ClassDecl kMask{
    "Mask",
    nullptr,
    "Groups of constants for assign or filter purpose in user interface.",
    {
        def("__init__", "type_mapping", Mask_init),
        nested(kSet),
        nested(kItem),
        nested(kGhost),
        nested(kType),
        nested(kResult),
    },
};

}  // namespace

void declare_Mask() { declare_class(kMask); }

}  // namespace core
