// `_Project.Settings.Rule.List`: the naming rules of one project record in
// their order, with the names in use kept in a `_NamesControl`. Adding a rule
// gives it a free name and refuses a second ghost rule; a stored list is
// loaded as it was stored. Rules are told apart by identity, or by stamp
// where the stored form and the editor's reordering name them.
#include "core/base/support.hpp"
#include "core/paths.hpp"
#include "core/project/project.hpp"

#include <algorithm>
#include <vector>

namespace core::project {

using py::Ref;

namespace {

Ref array_of(PyObject* self) { return list_attribute(self, CORE_ID("_array"), "the rules of a rule list"); }

Ref control_of(PyObject* self) { return py::getattr(self, CORE_ID("_control")); }

Ref name_of(PyObject* rule) { return py::getattr(rule, CORE_ID("name")); }

Ref stamp_of(PyObject* rule) { return py::getattr(rule, CORE_ID("stamp")); }

PyObject* List_sync_names(PyObject* const* a) {
    Ref control = control_of(a[0]);
    py::call_method(control, CORE_ID("clear"));
    Ref rules = snapshot(array_of(a[0]));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rules.get()); ++i)
        py::call_method(control, CORE_ID("append"), name_of(PyTuple_GET_ITEM(rules.get(), i)));
    Py_RETURN_NONE;
}

// __init__(array): a rule from each stored rule, then the names in use.
PyObject* List_init(PyObject* const* a) {
    PyObject* self = a[0];
    Ref rule_class = mod::ProjectSettingsRule.get();
    Ref rules = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(a[1]));
    while (PyObject* next = PyIter_Next(it)) {
        Ref stored = Ref::steal(next);
        py::check(PyList_Append(rules, py::call(rule_class, stored)));
    }
    if (PyErr_Occurred()) py::raise();
    py::setattr(self, CORE_ID("_array"), rules);
    py::setattr(self, CORE_ID("_control"), py::call(mod::NamesControl.get()));
    call_own_method(self, CORE_ID("sync_names"), List_sync_names);
    Py_RETURN_NONE;
}

// A stored rule of the predefined list.
Ref stored_rule(PyObject* name, PyObject* regex, PyObject* types, long minimum, long maximum, const char* color,
                const char* icon) {
    Ref rule = py::check(PyDict_New());
    py::check(PyDict_SetItem(rule, CORE_ID("name"), name));
    py::check(PyDict_SetItem(rule, CORE_ID("regex"), regex));
    if (types) py::check(PyDict_SetItem(rule, CORE_ID("types"), types));
    py::check(PyDict_SetItem(rule, CORE_ID("range"), py::check(Py_BuildValue("[ll]", minimum, maximum))));
    py::check(PyDict_SetItemString(rule, "color", py::str(color)));
    py::check(PyDict_SetItemString(rule, "icon", py::str(icon)));
    return rule;
}

// predefined(): a new list of the three rules every project starts from.
PyObject* List_predefined(PyObject* const*) {
    Ref any = py::str(".+");
    Ref mesh = py::check(PyList_New(0));
    py::check(PyList_Append(mesh, mod::ConstantsSceneTypeMesh.get()));
    Ref stored = py::check(PyList_New(0));
    py::check(PyList_Append(stored, stored_rule(CORE_ID("empty"), any, nullptr, 1, 1, "#000000", "Something")));
    py::check(PyList_Append(stored, stored_rule(CORE_ID("render"), any, mesh, 1, 1, "#4390ea", "Render")));
    py::check(PyList_Append(stored, stored_rule(mod::ConstantsSceneTypeGhost.get(), CORE_ID(""), nullptr, 0, 99,
                                                "#262626", "Ghost")));
    return py::call(mod::ProjectSettingsRuleList.get(), stored).release();
}

PyObject* List_data(PyObject* const* a) {
    Ref rules = snapshot(array_of(a[0]));
    const Py_ssize_t n = PyTuple_GET_SIZE(rules.get());
    Ref out = py::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(out.get(), i, py::getattr(PyTuple_GET_ITEM(rules.get(), i), CORE_ID("data")).release());
    return out.release();
}

// names: the rules' names, sorted by character code, duplicates kept.
PyObject* List_names(PyObject* const* a) {
    Ref rules = snapshot(array_of(a[0]));
    const Py_ssize_t n = PyTuple_GET_SIZE(rules.get());
    Ref out = py::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.get(), i, name_of(PyTuple_GET_ITEM(rules.get(), i)).release());
    py::check(PyList_Sort(out));
    return out.release();
}

PyObject* List_is_empty(PyObject* const* a) {
    return py::boolean(PyList_GET_SIZE(array_of(a[0]).get()) == 0).release();
}

// has_unique_name(rule): no other rule object of the list bears its name.
PyObject* List_has_unique_name(PyObject* const* a) {
    PyObject* rule = a[1];
    Ref rules = snapshot(array_of(a[0]));
    Ref name = name_of(rule);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rules.get()); ++i) {
        PyObject* other = PyTuple_GET_ITEM(rules.get(), i);
        if (other == rule) continue;
        if (py::check(PyObject_RichCompareBool(name_of(other), name, Py_EQ))) Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

// rename(rule, name): the names in use and the rule's name change together.
// A name that is not text is one the rule would refuse, so nothing changes.
PyObject* List_rename(PyObject* const* a) {
    PyObject* rule = a[1];
    PyObject* name = a[2];
    if (!is_text(name)) Py_RETURN_NONE;
    py::call_method(control_of(a[0]), CORE_ID("rename"), name_of(rule), name);
    py::setattr(rule, CORE_ID("name"), name);
    Py_RETURN_NONE;
}

PyObject* List_iter(PyObject* const* a) { return py::check(PyObject_GetIter(array_of(a[0]))).release(); }

// reorder(*rules): the named rules first, in the order given, each taking
// the place of the list's rule with its stamp; then the rules not named, in
// the reverse of their previous order. Every stamp is read before the list
// changes, so a failing read leaves the list as it was.
PyObject* List_reorder(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* given = a[1];
    Ref rule_class = mod::ProjectSettingsRule.get();
    std::vector<Ref> named;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(given); ++i) {
        PyObject* item = PyTuple_GET_ITEM(given, i);
        if (py::check(PyObject_IsInstance(item, rule_class))) named.push_back(Ref::borrow(item));
    }
    if (named.empty()) Py_RETURN_NONE;

    Ref array = array_of(self);
    Ref rules = snapshot(array);
    const Py_ssize_t n = PyTuple_GET_SIZE(rules.get());
    // The list is taken from its end: take k is the rule at n - 1 - k, and a
    // later take of a stamp replaces an earlier one.
    Ref takes = py::check(PyDict_New());
    for (Py_ssize_t k = 0; k < n; ++k)
        py::check(PyDict_SetItem(takes, stamp_of(PyTuple_GET_ITEM(rules.get(), n - 1 - k)), py::integer(k)));

    Ref reordered = py::check(PyList_New(0));
    Ref used = py::check(PySet_New(nullptr));
    for (const Ref& rule : named) {
        Ref stamp = stamp_of(rule);
        if (!py::check(PyDict_Contains(takes, stamp))) continue;
        py::check(PyList_Append(reordered, rule));
        py::check(PySet_Add(used, stamp));
    }
    std::vector<Py_ssize_t> left;
    PyObject *stamp, *take;
    Py_ssize_t pos = 0;
    while (PyDict_Next(takes, &pos, &stamp, &take)) {
        if (py::check(PySet_Contains(used, stamp))) continue;
        left.push_back(PyLong_AsSsize_t(take));
    }
    std::sort(left.begin(), left.end());
    for (Py_ssize_t k : left) py::check(PyList_Append(reordered, PyTuple_GET_ITEM(rules.get(), n - 1 - k)));
    py::check(PyList_SetSlice(array, 0, PY_SSIZE_T_MAX, reordered));
    Py_RETURN_NONE;
}

PyObject* List_has_ghost(PyObject* const* a) {
    Ref rules = snapshot(array_of(a[0]));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rules.get()); ++i)
        if (py::truthy(py::call_method(PyTuple_GET_ITEM(rules.get(), i), CORE_ID("is_ghost")))) Py_RETURN_TRUE;
    Py_RETURN_FALSE;
}

// append(rule): refuses a second ghost; otherwise the rule gets a free name
// and joins the end of the list.
PyObject* List_append(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* rule = a[1];
    if (py::truthy(py::call_method(rule, CORE_ID("is_ghost"))) &&
        py::truthy(call_own_method(self, CORE_ID("has_ghost"), List_has_ghost)))
        return status(false).release();
    Ref control = control_of(self);
    py::setattr(rule, CORE_ID("name"), py::call_method(control, CORE_ID("get_init"), name_of(rule)));
    py::check(PyList_Append(array_of(self), rule));
    py::call_method(control, CORE_ID("append"), name_of(rule));
    return status(true).release();
}

// remove(rule): takes out the first occurrence of that very rule object.
PyObject* List_remove(PyObject* const* a) {
    PyObject* rule = a[1];
    Ref array = array_of(a[0]);
    Py_ssize_t found = -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(array.get()); ++i) {
        if (PyList_GET_ITEM(array.get(), i) == rule) {
            found = i;
            break;
        }
    }
    if (found < 0) return status(false).release();
    py::check(PyList_SetSlice(array, found, found + 1, nullptr));
    py::call_method(control_of(a[0]), CORE_ID("remove"), name_of(rule));
    return status(true).release();
}

}  // namespace

// get(stamp): the first rule with that stamp, or None.
PyObject* List_get(PyObject* const* a) {
    Ref rules = snapshot(array_of(a[0]));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rules.get()); ++i) {
        PyObject* rule = PyTuple_GET_ITEM(rules.get(), i);
        if (py::check(PyObject_RichCompareBool(stamp_of(rule), a[1], Py_EQ))) return Py_NewRef(rule);
    }
    Py_RETURN_NONE;
}

const ClassDecl kRuleList{"List", nullptr, nullptr, {
    static_def("predefined", "", List_predefined),
    prop("data", List_data),
    prop("names", List_names),
    def("__init__", "array", List_init),
    def("is_empty", "", List_is_empty),
    def("sync_names", "", List_sync_names),
    def("has_unique_name", "rule", List_has_unique_name),
    def("rename", "rule, name", List_rename),
    def("__iter__", "", List_iter),
    def("reorder", "*rules", List_reorder),
    def("get", "stamp", List_get),
    def("append", "rule", List_append),
    def("has_ghost", "", List_has_ghost),
    def("remove", "rule", List_remove),
}};

}  // namespace core::project
