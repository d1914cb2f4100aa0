// `_Project.Settings.Rule`: one naming rule of a project record (the name
// expression and object types of the scene objects it stands for, how many
// of them may stand at its place, the checks that run on them, and its colour
// and icon), identified by its stamp; and `Rule.Range`, its count range.
#include "core/base/support.hpp"
#include "core/base/text.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"
#include "core/project/project.hpp"

namespace core::project {

using py::Ref;

namespace {

// A new stamp: the first 16 hexadecimal digits of a random UUID.
Ref new_stamp() { return random_hex(16); }

// The fields behind the properties.
PyObject* stamp_field() { return CORE_ID("_stamp"); }
PyObject* name_field() { return CORE_ID("_name"); }
PyObject* regex_field() { return CORE_ID("_regex"); }
PyObject* types_field() { return CORE_ID("_types"); }
PyObject* range_field() { return CORE_ID("_range"); }

template <PyObject* (*Field)()>
PyObject* Rule_get(PyObject* const* a) {
    return py::getattr(a[0], Field()).release();
}

// The text setters keep text only, as `_Str`; anything else is ignored.
template <PyObject* (*Field)()>
PyObject* Rule_set_text(PyObject* const* a) {
    if (is_text(a[1])) py::setattr(a[0], Field(), to_str(a[1]));
    Py_RETURN_NONE;
}

// types: the given object itself (text through `_str`); None is ignored.
PyObject* Rule_set_types(PyObject* const* a) {
    if (a[1] != Py_None) py::setattr(a[0], types_field(), to_str(a[1]));
    Py_RETURN_NONE;
}

// __init__(data): a fresh stamp and the defaults first, then the stored
// values through the setters, the range, the check configuration, the colour
// and the icon.
PyObject* Rule_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* data = a[1];
    py::setattr(self, stamp_field(), new_stamp());
    py::setattr(self, name_field(), to_str(CORE_ID("name")));
    py::setattr(self, regex_field(), to_str(CORE_ID("")));
    py::setattr(self, types_field(), py::check(PyList_New(0)));
    for (PyObject* key : {CORE_ID("stamp"), CORE_ID("name"), CORE_ID("regex"), CORE_ID("types")})
        py::setattr(self, key, get_key(data, key));

    Ref one = py::integer(1);
    Ref pair = get_key(data, CORE_ID("range"), py::tuple(one, one));
    Ref minimum, maximum;
    unpack_pair(pair, minimum, maximum);
    py::setattr(self, range_field(), py::call(mod::ProjectSettingsRuleRange.get(), minimum, maximum));

    Ref checklist = get_key(data, CORE_ID("checklist"), py::check(PyDict_New()));
    py::setattr(self, CORE_ID("check_config"), py::call(mod::SettingsCheckConfig.get(), checklist));
    py::setattr(self, CORE_ID("color"), get_key(data, CORE_ID("color"), CORE_ID("#000000")));
    py::setattr(self, CORE_ID("icon"), get_key(data, CORE_ID("icon"), CORE_ID("")));
    Py_RETURN_NONE;
}

PyObject* Rule_is_ghost(PyObject* const* a) {
    Ref name = py::getattr(a[0], CORE_ID("name"));
    Ref ghost = mod::ConstantsSceneTypeGhost.get();
    return py::boolean(py::check(PyObject_RichCompareBool(name, ghost, Py_EQ))).release();
}

// data: the stored form, keys in their fixed order.
PyObject* Rule_data(PyObject* const* a) {
    PyObject* self = a[0];
    Ref out = py::check(PyDict_New());
    auto put = [&](PyObject* key, const Ref& value) { py::check(PyDict_SetItem(out, key, value)); };
    auto field = [&](PyObject* name) { return py::getattr(self, name); };
    auto data_of = [&](PyObject* name) { return py::getattr(field(name), CORE_ID("data")); };
    put(CORE_ID("stamp"), field(CORE_ID("stamp")));
    put(CORE_ID("name"), field(CORE_ID("name")));
    put(CORE_ID("regex"), field(CORE_ID("regex")));
    put(CORE_ID("types"), field(CORE_ID("types")));
    put(CORE_ID("checklist"), data_of(CORE_ID("check_config")));
    put(CORE_ID("range"), data_of(CORE_ID("range")));
    put(CORE_ID("color"), field(CORE_ID("color")));
    put(CORE_ID("icon"), field(CORE_ID("icon")));
    return out.release();
}

PyObject* Range_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("minimum"), a[1]);
    py::setattr(a[0], CORE_ID("maximum"), a[2]);
    Py_RETURN_NONE;
}

// other.bound != self.bound
bool bound_differs(PyObject* self, PyObject* other, PyObject* bound) {
    Ref mine = py::getattr(self, bound);
    Ref theirs = py::getattr(other, bound);
    return py::check(PyObject_RichCompareBool(theirs, mine, Py_NE)) != 0;
}

// ==: another range with the same bounds; anything else is unequal.
PyObject* Range_eq(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* other = a[1];
    Ref cls = mod::ProjectSettingsRuleRange.get();
    if (!py::check(PyObject_IsInstance(other, cls))) Py_RETURN_FALSE;
    if (bound_differs(self, other, CORE_ID("minimum"))) Py_RETURN_FALSE;
    if (bound_differs(self, other, CORE_ID("maximum"))) Py_RETURN_FALSE;
    Py_RETURN_TRUE;
}

PyObject* Range_data(PyObject* const* a) {
    Ref minimum = py::getattr(a[0], CORE_ID("minimum"));
    Ref maximum = py::getattr(a[0], CORE_ID("maximum"));
    Ref out = py::check(PyList_New(2));
    PyList_SET_ITEM(out.get(), 0, minimum.release());
    PyList_SET_ITEM(out.get(), 1, maximum.release());
    return out.release();
}

const ClassDecl kRange{"Range", nullptr, nullptr, {
    def("__init__", "minimum, maximum", Range_init),
    def("__eq__", "other", Range_eq),
    prop("data", Range_data),
}};

}  // namespace

const ClassDecl kRule{"Rule", nullptr, nullptr, {
    prop("data", Rule_data),
    prop_set("name", Rule_get<name_field>, "text", Rule_set_text<name_field>),
    prop_set("stamp", Rule_get<stamp_field>, "text", Rule_set_text<stamp_field>),
    prop_set("regex", Rule_get<regex_field>, "text", Rule_set_text<regex_field>),
    prop_set("types", Rule_get<types_field>, "types", Rule_set_types),
    prop("range", Rule_get<range_field>),
    def("__init__", "data", Rule_init),
    def("is_ghost", "", Rule_is_ghost),
    nested(kRange),
    nested(kRuleList),
    nested(kTree),
}};

}  // namespace core::project
