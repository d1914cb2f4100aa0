// `_Hierarchy.Pattern`: the matcher's working form of a project record, its
// rules by stamp and a tree of scopes in the shape of the record's pattern
// tree, with the ghost scope that stands for the container of the roots.
#include "core/base/text.hpp"
#include "core/hierarchy/hierarchy.hpp"
#include "core/paths.hpp"

namespace core::hierarchy {

using py::Ref;

// --- Rule ------------------------------------------------------------------

// The count range of a rule as the interpreter's `range` reads its bounds.
void rule_bounds(PyObject* rule, Ref& minimum, Ref& maximum) {
    // Both bounds are read from rule.range and converted through __index__, so a non-integer bound
    // raises TypeError; both bounds are inclusive.
    Ref range = py::getattr(rule, CORE_ID("range"));
    Ref low = py::getattr(range, CORE_ID("minimum"));
    Ref high = py::getattr(range, CORE_ID("maximum"));
    minimum = py::check(PyNumber_Index(low));
    maximum = py::check(PyNumber_Index(high));
}

namespace {

PyObject* Rule_get_range(PyObject* const* a);

// Copies seven fields from the project rule config; the checklist is passed in separately.
PyObject* Rule_init(PyObject* const* a) {
    for (PyObject* field : {CORE_ID("stamp"), CORE_ID("name"), CORE_ID("icon"), CORE_ID("color"), CORE_ID("regex"),
                            CORE_ID("types"), CORE_ID("range")}) {
        Ref value = py::getattr(a[1], field);
        py::setattr(a[0], field, value);
    }
    py::setattr(a[0], CORE_ID("checklist"), a[2]);
    Py_RETURN_NONE;
}

// The hash covers stamp, name and regex only. Equality also compares types and range, so equal
// rules still hash the same.
PyObject* Rule_hash(PyObject* const* a) {
    Ref stamp = py::getattr(a[0], CORE_ID("stamp"));
    Ref name = py::getattr(a[0], CORE_ID("name"));
    Ref regex = py::getattr(a[0], CORE_ID("regex"));
    Ref key = py::tuple(stamp, name, regex);
    const Py_hash_t hash = PyObject_Hash(key);
    // PyObject_Hash returns -1 on error.
    if (hash == -1) py::raise();
    return PyLong_FromSsize_t(hash);
}

// An object that is not a Rule compares unequal, without NotImplemented; icon, color and checklist
// are not compared.
PyObject* Rule_eq(PyObject* const* a) {
    Ref cls = mod::HierarchyPatternRule.get();
    if (!py::check(PyObject_IsInstance(a[1], cls))) Py_RETURN_FALSE;
    for (PyObject* field : {CORE_ID("stamp"), CORE_ID("name"), CORE_ID("regex"), CORE_ID("types"), CORE_ID("range")}) {
        Ref own = py::getattr(a[0], field);
        Ref theirs = py::getattr(a[1], field);
        Ref differ = py::check(PyObject_RichCompare(own, theirs, Py_NE));
        if (py::truthy(differ)) Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

// Example: minimum 1 and maximum 3 give range(1, 4), so {1, 2, 3}; a minimum above the maximum
// gives an empty set.
PyObject* Rule_get_range(PyObject* const* a) {
    Ref minimum, maximum;
    rule_bounds(a[0], minimum, maximum);
    Ref one = py::integer(1);
    Ref stop = py::check(PyNumber_Add(maximum, one));
    Ref counts = py::call(reinterpret_cast<PyObject*>(&PyRange_Type), minimum, stop);
    return PySet_New(counts);
}

// Optional means a count of zero is allowed, as with a range of 0 to 2.
PyObject* Rule_is_optional(PyObject* const* a) {
    Ref zero = py::integer(0);
    return py::boolean(rule_admits(a[0], zero)).release();
}

}  // namespace

bool rule_range_is_own(PyObject* rule) { return is_own_method(rule, CORE_ID("get_range"), Rule_get_range); }

// With a replaced get_range, membership is asked of whatever it returns. Otherwise two comparisons
// decide: minimum 1 and maximum 3 admit 2 but not 0.
bool rule_admits(PyObject* rule, PyObject* count) {
    if (!rule_range_is_own(rule)) {
        Ref counts = py::call_method(rule, CORE_ID("get_range"));
        return py::check(PySequence_Contains(counts, count)) != 0;
    }
    // The set of the allowed counts holds exactly the integers between the
    // bounds: no need to build it.
    Ref minimum, maximum;
    rule_bounds(rule, minimum, maximum);
    return py::check(PyObject_RichCompareBool(minimum, count, Py_LE)) &&
           py::check(PyObject_RichCompareBool(count, maximum, Py_LE));
}

bool rule_is_optional(PyObject* rule) {
    // Goes through is_optional, so a replacement on the rule or its class is respected.
    Ref optional = call_own_method(rule, CORE_ID("is_optional"), Rule_is_optional);
    return py::truthy(optional);
}

namespace {

const ClassDecl kRule{"Rule", nullptr, "A class to describe an item of the hierarchy pattern.", {
    def("__init__", "config, checklist", Rule_init),
    def("__hash__", "", Rule_hash),
    def("__eq__", "other", Rule_eq),
    def("get_range", "", Rule_get_range),
    def("is_optional", "", Rule_is_optional),
}};

// --- Scope -----------------------------------------------------------------

PyObject* Scope_init(PyObject* const* a) {
    // The rule may be None when the pattern named a stamp with no stored rule.
    py::setattr(a[0], CORE_ID("rule"), a[1]);
    py::setattr(a[0], CORE_ID("children"), a[2]);
    Py_RETURN_NONE;
}

const ClassDecl kScope{"Scope", nullptr, "Connection between a pattern item and its children.", {
    def("__init__", "rule, children", Scope_init),
}};

// --- Pattern ---------------------------------------------------------------

PyObject* Pattern_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("check_classes"), a[1]);
    Ref rules = py::check(PyDict_New());
    py::setattr(a[0], CORE_ID("_rules"), rules);
    Ref hierarchy = py::check(PyList_New(0));
    py::setattr(a[0], CORE_ID("_hierarchy"), hierarchy);
    Py_RETURN_NONE;
}

// One pattern rule per project rule, each with a checklist of its own
// loaded from the rule's check configuration; a later rule with a stamp
// already stored replaces the earlier one. The new table takes the old one's
// place once every rule is made: rules that fail part-way leave the pattern
// with the rules it held.
PyObject* Pattern_set_rules(PyObject* const* a) {
    PyObject* self = a[0];
    Ref table = py::check(PyDict_New());
    Ref classes = py::getattr(self, CORE_ID("check_classes"));
    Ref checklist_class = mod::CheckList.get();
    Ref rule_class = mod::HierarchyPatternRule.get();
    Ref it = py::check(PyObject_GetIter(a[1]));
    // PyIter_Next returns null both at the end and on error; the check after the loop tells them
    // apart.
    while (PyObject* next = PyIter_Next(it)) {
        Ref config = Ref::steal(next);
        Ref checklist = py::call(checklist_class, classes);
        // The result of load is discarded.
        py::call_method(checklist, CORE_ID("load"), py::getattr(config, CORE_ID("check_config")));
        Ref rule = py::call(rule_class, config, checklist);
        // Rules are keyed by stamp, so a later config with the same stamp replaces the earlier
        // rule.
        py::check(PyObject_SetItem(table, py::getattr(config, CORE_ID("stamp")), rule));
    }
    if (PyErr_Occurred()) py::raise();
    py::setattr(self, CORE_ID("_rules"), table);
    Py_RETURN_NONE;
}

PyObject* Pattern_set_hierarchy(PyObject* const* a);

// set(project_settings_record): the rules and the tree of a project record,
// the effective pattern sorted.
PyObject* Pattern_set(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* record = a[1];
    // Rules go first because _set_hierarchy looks each node's rule up by stamp; a None root makes
    // it rebuild _hierarchy from empty.
    call_own_method(self, CORE_ID("_set_rules"), Pattern_set_rules, py::getattr(record, CORE_ID("rules")));
    call_own_method(self, CORE_ID("_set_hierarchy"), Pattern_set_hierarchy, py::getattr(record, CORE_ID("pattern")),
                    Py_None);
    Ref effective = pattern_get(self);
    // The effective pattern, the ghost's children when there is a ghost, is passed to the sorter's
    // sort.
    py::call(mod::HierarchyPatternSorterSort.get(), effective);
    Py_RETURN_NONE;
}

// The rule stored under `stamp`, or None.
Ref stored_rule(PyObject* pattern, PyObject* stamp) {
    // dict.get returns None for an unknown stamp.
    Ref rules = py::getattr(pattern, CORE_ID("_rules"));
    return py::call_method(rules, CORE_ID("get"), stamp);
}

PyObject* Pattern_set_hierarchy(PyObject* const* a) {
    PyObject* self = a[0];
    Ref root = Ref::borrow(a[2]);
    // Without a root, the existing _hierarchy list is emptied in place, so anyone already holding
    // it sees the new tree.
    if (root.get() == Py_None) {
        root = py::getattr(self, CORE_ID("_hierarchy"));
        py::check(PySequence_DelSlice(root, 0, PY_SSIZE_T_MAX));
    }
    py::RecursionGuard guard(" while building a hierarchy pattern");
    Ref nodes = py::check(PySequence_List(py::getattr(a[1], CORE_ID("children"))));
    Ref scope_class = mod::HierarchyPatternScope.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes.get()); ++i) {
        Ref node = Ref::borrow(PyList_GET_ITEM(nodes.get(), i));
        Ref children = py::check(PyList_New(0));
        // Children are built first and depth first, so each scope is made with its finished
        // subtree.
        call_own_method(self, CORE_ID("_set_hierarchy"), Pattern_set_hierarchy, node, children);
        Ref node_rule = py::getattr(node, CORE_ID("rule"));
        Ref stamp = py::getattr(node_rule, CORE_ID("stamp"));
        Ref rule = stored_rule(self, stamp);
        Ref scope = py::call(scope_class, rule, children);
        py::call_method(root, CORE_ID("append"), scope);
    }
    Py_RETURN_NONE;
}

// The first top-level scope whose rule is named "ghost", or null. A scope
// without a rule is no ghost.
Ref find_ghost(PyObject* pattern) {
    // Only the top level is searched; the rule's name is converted to text before comparing it
    // with the ghost constant.
    Ref top = py::check(PySequence_List(py::getattr(pattern, CORE_ID("_hierarchy"))));
    Ref ghost = mod::ConstantsSceneTypeGhost.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(top.get()); ++i) {
        Ref scope = Ref::borrow(PyList_GET_ITEM(top.get(), i));
        Ref rule = py::getattr(scope, CORE_ID("rule"));
        if (rule.get() == Py_None) continue;
        Ref name = to_str(py::getattr(rule, CORE_ID("name")));
        if (py::check(PyObject_RichCompareBool(name, ghost, Py_EQ))) return scope;
    }
    return {};
}

// With a ghost, only its children make up the effective pattern, and any other top-level scopes
// are left out.
PyObject* Pattern_get(PyObject* const* a) {
    Ref ghost = find_ghost(a[0]);
    if (ghost) return py::getattr(ghost, CORE_ID("children")).release();
    return py::getattr(a[0], CORE_ID("_hierarchy")).release();
}

// None when no rule is stored under the stamp.
PyObject* Pattern_get_checklist(PyObject* const* a) {
    Ref rule = stored_rule(a[0], a[1]);
    if (rule.get() == Py_None) Py_RETURN_NONE;
    return py::getattr(rule, CORE_ID("checklist")).release();
}

PyObject* Pattern_get_ghost(PyObject* const* a) {
    Ref ghost = find_ghost(a[0]);
    return ghost ? ghost.release() : Py_NewRef(Py_None);
}

PyObject* Pattern_has_ghost(PyObject* const* a) {
    // Goes through get_ghost, so a replacement of it is respected.
    Ref ghost = call_own_method(a[0], CORE_ID("get_ghost"), Pattern_get_ghost);
    return py::boolean(ghost.get() != Py_None).release();
}

// A stamp is verifiable when it has a stored rule and that rule's checklist is not empty.
PyObject* Pattern_is_verifiable(PyObject* const* a) {
    Ref checklist = call_own_method(a[0], CORE_ID("get_checklist"), Pattern_get_checklist, a[1]);
    if (checklist.get() == Py_None) Py_RETURN_FALSE;
    Ref empty = py::call_method(checklist, CORE_ID("is_empty"));
    return py::boolean(!py::truthy(empty)).release();
}

}  // namespace

// Both helpers call the pattern's own method unless it was replaced on the instance or its class.
Ref pattern_get(PyObject* pattern) { return call_own_method(pattern, CORE_ID("get"), Pattern_get); }

Ref pattern_get_ghost(PyObject* pattern) { return call_own_method(pattern, CORE_ID("get_ghost"), Pattern_get_ghost); }

const ClassDecl kPattern{"Pattern", nullptr, "A class to describe hierarchy pattern.", {
    def("__init__", "check_classes", Pattern_init),
    def("set", "project_settings_record", Pattern_set),
    def("_set_rules", "rules", Pattern_set_rules),
    def("_set_hierarchy", "pattern, root=None", Pattern_set_hierarchy),
    def("get", "", Pattern_get),
    def("get_checklist", "stamp", Pattern_get_checklist),
    def("get_ghost", "", Pattern_get_ghost),
    def("has_ghost", "", Pattern_has_ghost),
    def("is_verifiable", "stamp", Pattern_is_verifiable),
    nested(kRule),
    nested(kScope),
    nested(kSorter),
}};

}  // namespace core::hierarchy
