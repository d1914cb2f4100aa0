// `Check._List`: a checklist, one control per check class with its live
// parameter block and its enabled and opened flags, grouped into categories
// for the host's interface. Loading a check configuration binds every control
// to the configuration's record of its class (adding the records it lacks and
// leaving those of other classes alone); saving writes the controls back into
// those very records. Each checklist carries a preset editor.
#include "core/check/check.hpp"

#include "core/base/listing.hpp"
#include "core/paths.hpp"

namespace core::check {

using py::Ref;

namespace {

PyObject* List_iterator(PyObject* const* a);
PyObject* List_load(PyObject* const* a);
PyObject* List_build_categories(PyObject* const* a);
PyObject* Control_load(PyObject* const* a);
PyObject* Control_save(PyObject* const* a);
PyObject* Control_clear(PyObject* const* a);

// A generator over `items` as `(item for item in items)` makes it; with
// `enabled`, over the items whose `enabled` is true at the moment the
// iteration reaches them.
Ref generator(PyObject* items, bool enabled) {
    PyObject* every = CORE_CACHED(evaluate("lambda items: (item for item in items)", nullptr).release());
    PyObject* on = CORE_CACHED(evaluate("lambda items: (item for item in items if item.enabled)", nullptr).release());
    return py::call(enabled ? on : every, items);
}

Ref controls_of(PyObject* self) { return py::getattr(self, CORE_ID("_controls")); }

// for control in self.iterator(enabled=enabled): body(control), which
// answers whether to go on.
template <class Body>
void each_control(PyObject* self, PyObject* enabled, Body&& body) {
    Ref controls = call_own_method(self, CORE_ID("iterator"), List_iterator, enabled);
    Ref it = py::check(PyObject_GetIter(controls));
    while (PyObject* next = PyIter_Next(it)) {
        Ref control = Ref::steal(next);
        if (!body(control.get())) return;
    }
    if (PyErr_Occurred()) py::raise();
}

// Calls `name` of every control, in order.
void call_each(PyObject* self, PyObject* name, Impl impl) {
    Ref it = py::check(PyObject_GetIter(controls_of(self)));
    while (PyObject* next = PyIter_Next(it)) {
        Ref control = Ref::steal(next);
        call_own_method(control, name, impl);
    }
    if (PyErr_Occurred()) py::raise();
}

// ---------------------------------------------------------------------------
// Check._List

PyObject* List_categories(PyObject* const* a) {
    return generator(py::getattr(a[0], CORE_ID("_categories")), false).release();
}

PyObject* List_config(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_config")); }

PyObject* List_preset(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_preset_editor")); }

// __init__(classes, presets=None, config=None)
PyObject* List_init(PyObject* const* a) {
    PyObject* self = a[0];
    Ref control_class = py::getattr(self, CORE_ID("Control"));
    Ref controls = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(a[1]));
    while (PyObject* next = PyIter_Next(it)) {
        Ref cls = Ref::steal(next);
        py::check(PyList_Append(controls, py::call(control_class, cls.get())));
    }
    if (PyErr_Occurred()) py::raise();
    py::setattr(self, CORE_ID("_controls"), controls);
    py::setattr(self, CORE_ID("_categories"), call_own_method(self, CORE_ID("_build_categories"), List_build_categories));
    py::setattr(self, CORE_ID("_config"), Py_None);
    call_own_method(self, CORE_ID("load"), List_load, a[3]);

    Ref presets = Ref::borrow(a[2]);
    Ref presets_class = mod::SettingsCheckPresets.get();
    if (!py::check(PyObject_IsInstance(presets, presets_class))) presets = py::call(presets_class);
    Ref editor = py::call(mod::SettingsCheckPresetsEditor.get(), self, presets.get());
    py::setattr(self, CORE_ID("_preset_editor"), editor);
    Py_RETURN_NONE;
}

PyObject* List_iter(PyObject* const* a) { return call_own_method(a[0], CORE_ID("iterator"), List_iterator, Py_False).release(); }

// iterator(enabled=False)
PyObject* List_iterator(PyObject* const* a) { return generator(controls_of(a[0]), py::truthy(a[1])).release(); }

PyObject* List_is_empty(PyObject* const* a) {
    bool empty = true;
    each_control(a[0], Py_True, [&](PyObject*) { return empty = false; });
    return py::boolean(empty).release();
}

// get(enabled=True, scene_oriented=False)
PyObject* List_get(PyObject* const* a) {
    Ref out = py::check(PyList_New(0));
    each_control(a[0], a[1], [&](PyObject* control) {
        Ref cls = py::getattr(control, CORE_ID("check"));
        Ref oriented = py::getattr(cls, CORE_ID("scene_oriented"));
        if (py::truthy(py::check(PyObject_RichCompare(oriented, a[2], Py_EQ))))
            py::check(PyList_Append(out, control));
        return true;
    });
    return out.release();
}

// load(config): binds every control to the record of its class. Records of
// other class ids stay as they are, unbound: their checks may be missing for
// a while (a folder that is not mounted at this start), and they apply again
// once their classes are found.
PyObject* List_load(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* config = a[1];
    if (!py::check(PyObject_IsInstance(config, mod::SettingsCheckConfig.get()))) Py_RETURN_NONE;
    py::setattr(self, CORE_ID("_config"), config);
    Ref get = py::getattr(config, CORE_ID("get"));
    Ref it = py::check(PyObject_GetIter(controls_of(self)));
    while (PyObject* next = PyIter_Next(it)) {
        Ref control = Ref::steal(next);
        Ref class_id = py::getattr(py::getattr(control, CORE_ID("check")), CORE_ID("class_id"));
        Ref state = py::call(get, class_id.get(), Py_True);
        call_own_method(control, CORE_ID("load"), Control_load, state.get());
    }
    if (PyErr_Occurred()) py::raise();
    Py_RETURN_NONE;
}

PyObject* List_save(PyObject* const* a) {
    call_each(a[0], CORE_ID("save"), Control_save);
    Py_RETURN_NONE;
}

PyObject* List_clear(PyObject* const* a) {
    call_each(a[0], CORE_ID("clear"), Control_clear);
    Py_RETURN_NONE;
}

// The categories in the order of their first control; the category of a
// control is its class's category in lower case.
PyObject* List_build_categories(PyObject* const* a) {
    PyObject* self = a[0];
    Ref category_class = py::getattr(self, CORE_ID("Category"));
    Ref categories = py::check(PyList_New(0));
    Ref by_name = py::check(PyDict_New());
    Ref it = py::check(PyObject_GetIter(controls_of(self)));
    while (PyObject* next = PyIter_Next(it)) {
        Ref control = Ref::steal(next);
        Ref category = py::getattr(py::getattr(control, CORE_ID("check")), CORE_ID("category"));
        Ref name = py::call_method(category, CORE_ID("lower"));
        Ref group = Ref::borrow(PyDict_GetItemWithError(by_name, name));
        if (!group) {
            if (PyErr_Occurred()) py::raise();
            group = py::call(category_class, name.get());
            py::check(PyDict_SetItem(by_name, name, group));
            py::check(PyList_Append(categories, group));
        }
        py::call_method(group, CORE_ID("add"), control.get());
    }
    if (PyErr_Occurred()) py::raise();
    return categories.release();
}

// ---------------------------------------------------------------------------
// Check._List.Control

PyObject* Control_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* cls = a[1];
    py::setattr(self, CORE_ID("name"), py::getattr(cls, CORE_ID("short_name")));
    py::setattr(self, CORE_ID("check"), cls);
    py::setattr(self, CORE_ID("parameters"), py::call_method(cls, CORE_ID("parameters")));
    py::setattr(self, CORE_ID("enabled"), Py_False);
    py::setattr(self, CORE_ID("opened"), Py_False);
    py::setattr(self, CORE_ID("_state"), Py_None);
    Py_RETURN_NONE;
}

PyObject* Control_description(PyObject* const* a) {
    return py::getattr(py::getattr(a[0], CORE_ID("check")), CORE_ID("description")).release();
}

// load(state): the flags and parameter tasks of the record, which the
// control then keeps.
PyObject* Control_load(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* state = a[1];
    py::setattr(self, CORE_ID("opened"), py::getattr(state, CORE_ID("opened")));
    py::setattr(self, CORE_ID("enabled"), py::getattr(state, CORE_ID("enabled")));
    Ref parameters = py::getattr(state, CORE_ID("parameters"));
    py::call_method(py::getattr(self, CORE_ID("parameters")), CORE_ID("load"), parameters.get());
    py::setattr(self, CORE_ID("_state"), state);
    Py_RETURN_NONE;
}

// save(): writes the control into its record. A disabled check keeps
// neither its opened flag nor its parameter edits: its record gets a copy of
// the block's defaults, whose state is the block's own and must not be
// changed through the record.
PyObject* Control_save(PyObject* const* a) {
    PyObject* self = a[0];
    Ref state = py::getattr(self, CORE_ID("_state"));
    if (state.get() == Py_None) Py_RETURN_NONE;
    Ref enabled = py::getattr(self, CORE_ID("enabled"));
    py::setattr(state, CORE_ID("enabled"), enabled);
    Ref block = py::getattr(self, CORE_ID("parameters"));
    if (py::truthy(enabled)) {
        py::setattr(state, CORE_ID("opened"), py::getattr(self, CORE_ID("opened")));
        py::setattr(state, CORE_ID("parameters"), py::getattr(block, CORE_ID("data")));
    } else {
        py::setattr(state, CORE_ID("opened"), Py_False);
        Ref defaults = py::getattr(block, CORE_ID("defaults"));
        py::setattr(state, CORE_ID("parameters"), py::call_method(global(CORE_ID("copy")), CORE_ID("deepcopy"), defaults.get()));
    }
    Py_RETURN_NONE;
}

PyObject* Control_clear(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_state"), Py_None);
    py::call_method(py::getattr(self, CORE_ID("parameters")), CORE_ID("reset"));
    py::setattr(self, CORE_ID("enabled"), Py_False);
    py::setattr(self, CORE_ID("opened"), Py_False);
    Py_RETURN_NONE;
}

const ClassDecl kControl{"Control", nullptr, nullptr, {
    def("__init__", "_class", Control_init),
    prop("description", Control_description),
    def("load", "state", Control_load),
    def("save", "", Control_save),
    def("clear", "", Control_clear),
}};

// ---------------------------------------------------------------------------
// Check._List.Category

struct Members {
    static PyObject* name() { return CORE_ID("_array"); }
    static constexpr const char* what = "controls of a category";
};

PyObject* Category_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("name"), a[1]);
    return listing::init<Members>(a);
}

const ClassDecl kCategory{"Category", nullptr, nullptr, {
    def("__init__", "name", Category_init),
    def("__iter__", "", listing::iter<Members>),
    def("add", "control", listing::add<Members>),
}};

}  // namespace

const ClassDecl kList{"_List", nullptr, nullptr, {
    prop("categories", List_categories),
    prop("config", List_config),
    prop("preset", List_preset),
    def("__init__", "classes, presets=None, config=None", List_init),
    def("__iter__", "", List_iter),
    def("iterator", "enabled=False", List_iterator),
    def("is_empty", "", List_is_empty),
    def("get", "enabled=True, scene_oriented=False", List_get),
    def("load", "config", List_load),
    def("save", "", List_save),
    def("clear", "", List_clear),
    nested(kControl),
    nested(kCategory),
    def("_build_categories", "", List_build_categories),
}};

}  // namespace core::check
