// `_Hierarchy.Pattern._Sorter`: reorders every level of a pattern so that
// the scopes whose expressions define an anchor come before the sibling
// scopes that use it, and scopes without anchors come last.
//
// Each scope is placed once, greedily, against those placed before it; the
// working order is built by insertion and reversed at the end.
#include "core/hierarchy/hierarchy.hpp"
#include "core/paths.hpp"

namespace core::hierarchy {

using py::Ref;

namespace {

// A private list of what `items` yields: Python code that runs while it is
// walked cannot pull elements from under the walk.
Ref snapshot(PyObject* items) { return py::check(PySequence_List(items)); }

// --- Order and Unit --------------------------------------------------------

PyObject* Unit_init(PyObject* const* a) {
    // A unit stands for the scope at `index` in its level, and `shuffle_scopes` reads that index
    // back to fetch the scope. Both lists start empty, so a scope without a rule gives a unit that
    // neither defines nor uses.
    py::setattr(a[0], CORE_ID("index"), a[1]);
    Ref definition = py::check(PyList_New(0));
    py::setattr(a[0], CORE_ID("definition"), definition);
    Ref usage = py::check(PyList_New(0));
    py::setattr(a[0], CORE_ID("usage"), usage);
    Py_RETURN_NONE;
}

// self.<list>.<method>(args...): units and orders keep their data in plain
// lists that Python code may replace.
template <class... A>
PyObject* on_list(PyObject* self, PyObject* list, PyObject* method, A... args) {
    // The list is looked up on every call, so if Python code has put another list in place of the
    // one `__init__` made, that list is the one changed. The list method's own result is dropped
    // and None is returned.
    Ref target = py::getattr(self, list);
    py::call_method(target, method, args...);
    Py_RETURN_NONE;
}

PyObject* Unit_add_definition(PyObject* const* a) {
    return on_list(a[0], CORE_ID("definition"), CORE_ID("append"), a[1]);
}

PyObject* Unit_add_usage(PyObject* const* a) { return on_list(a[0], CORE_ID("usage"), CORE_ID("append"), a[1]); }

const ClassDecl kUnit{"Unit", nullptr, nullptr, {
    def("__init__", "index", Unit_init),
    def("add_definition", "text", Unit_add_definition),
    def("add_usage", "text", Unit_add_usage),
}};

PyObject* Order_init(PyObject* const* a) {
    Ref array = py::check(PyList_New(0));
    py::setattr(a[0], CORE_ID("array"), array);
    Py_RETURN_NONE;
}

PyObject* Order_append(PyObject* const* a) { return on_list(a[0], CORE_ID("array"), CORE_ID("append"), a[1]); }

PyObject* Order_insert(PyObject* const* a) {
    return on_list(a[0], CORE_ID("array"), CORE_ID("insert"), a[1], a[2]);
}

PyObject* Order_reverse(PyObject* const* a) { return on_list(a[0], CORE_ID("array"), CORE_ID("reverse")); }

// Iteration goes over the current `array`; `snapshot` in `change_order` relies on this to copy the
// units out of an order.
PyObject* Order_iter(PyObject* const* a) {
    Ref array = py::getattr(a[0], CORE_ID("array"));
    return PyObject_GetIter(array);
}

const ClassDecl kOrder{"Order", nullptr, nullptr, {
    def("__init__", "", Order_init),
    def("append", "unit", Order_append),
    def("insert", "index, unit", Order_insert),
    def("reverse", "", Order_reverse),
    def("__iter__", "", Order_iter),
    nested(kUnit),
}};

// --- The sort --------------------------------------------------------------

bool has_any(PyObject* unit, PyObject* name) {
    // Only truthiness counts, so an empty list means the unit has none.
    Ref list = py::getattr(unit, name);
    return py::truthy(list);
}

PyObject* Sorter_sort_scopes(PyObject* const* a);
PyObject* Sorter_create_order(PyObject* const* a);
PyObject* Sorter_change_order(PyObject* const* a);
PyObject* Sorter_has_dependency(PyObject* const* a);
PyObject* Sorter_shuffle_scopes(PyObject* const* a);

PyObject* Sorter_sort(PyObject* const* a) {
    PyObject* level = a[0];
    // The level is reordered before its children are visited, so the snapshot below already holds
    // the scopes in their new order.
    call_own(mod::HierarchyPatternSorterSortScopes, Sorter_sort_scopes, level);
    // The guard covers the recursive calls into each scope's `children` below.
    py::RecursionGuard guard(" while sorting a hierarchy pattern");
    Ref scopes = snapshot(level);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scopes.get()); ++i) {
        Ref children = py::getattr(PyList_GET_ITEM(scopes.get(), i), CORE_ID("children"));
        call_own(mod::HierarchyPatternSorterSort, Sorter_sort, children);
    }
    Py_RETURN_NONE;
}

PyObject* Sorter_sort_scopes(PyObject* const* a) {
    // The steps run in this order: units are built from the scopes as they stand, then reordered,
    // and only then is the level rewritten. This keeps each unit's `index` pointing at its scope's
    // old position.
    Ref wrong = call_own(mod::HierarchyPatternSorterCreateOrder, Sorter_create_order, a[0]);
    Ref right = call_own(mod::HierarchyPatternSorterChangeOrder, Sorter_change_order, wrong);
    call_own(mod::HierarchyPatternSorterShuffleScopes, Sorter_shuffle_scopes, a[0], right);
    Py_RETURN_NONE;
}

// One unit per scope: the anchors of its rule's expression, sorted into
// definitions and usages. A scope without a rule has neither.
PyObject* Sorter_create_order(PyObject* const* a) {
    Ref order = py::call(mod::HierarchyPatternSorterOrder.get());
    Ref unit_class = mod::HierarchyPatternSorterOrderUnit.get();
    Ref findall = mod::HierarchyAnchorFindall.get();
    Ref has_definition = mod::HierarchyAnchorHasDefinition.get();
    Ref scopes = snapshot(a[0]);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scopes.get()); ++i) {
        Ref scope = Ref::borrow(PyList_GET_ITEM(scopes.get(), i));
        // This position in the snapshot is what `shuffle_scopes` later uses to look the scope up
        // in its own copy of the level.
        Ref index = py::check(PyLong_FromSsize_t(i));
        Ref unit = py::call(unit_class, index);
        // The unit is appended before the rule check, so every scope gets a unit, even one with no
        // rule.
        py::call_method(order, CORE_ID("append"), unit);
        Ref rule = py::getattr(scope, CORE_ID("rule"));
        if (rule.get() == Py_None) continue;
        Ref text = py::getattr(rule, CORE_ID("regex"));
        // Each name in the result is filed once per occurrence, as a definition or a usage
        // depending on `has_definition`.
        Ref variables = call_own(findall.get(), Anchor_findall, text, Py_True);
        Ref names = snapshot(variables);
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(names.get()); ++k) {
            Ref variable = Ref::borrow(PyList_GET_ITEM(names.get(), k));
            Ref defines = call_own(has_definition.get(), Anchor_has_definition, variable);
            py::call_method(unit, py::truthy(defines) ? CORE_ID("add_definition") : CORE_ID("add_usage"), variable);
        }
    }
    return order.release();
}

// Where `unit` goes in the working order `placed` (a snapshot of its units).
Py_ssize_t insertion_index(PyObject* unit, PyObject* placed) {
    // The working order runs front to back as neutral units, then usage-only units, then defining
    // units, and `change_order` reverses it. Example: scope 0 neutral, 1 usage-only, 2 defining
    // get indexes 0, 1 (past the neutral unit) and 2 (past both units without a definition). That
    // gives the working order [0,1,2] and the final order [2,1,0].
    const bool defines = has_any(unit, CORE_ID("definition"));
    const bool uses = has_any(unit, CORE_ID("usage"));
    Py_ssize_t index = 0;
    // Index 0 puts a neutral unit at the front; later neutral units go in front of it, so the
    // reversal restores their original relative order at the end.
    if (!defines && !uses) return index;
    const Py_ssize_t n = PyList_GET_SIZE(placed);
    if (!defines) {
        // A usage-only unit goes after the leading run of neutral units, ahead of everything
        // placed that has anchors.
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(placed, i);
            if (has_any(item, CORE_ID("definition")) || has_any(item, CORE_ID("usage"))) break;
            index = i + 1;
        }
        return index;
    }
    // A defining unit first goes past the leading run of units without a definition.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (has_any(PyList_GET_ITEM(placed, i), CORE_ID("definition"))) break;
        index = i + 1;
    }
    Ref definition = py::getattr(unit, CORE_ID("definition"));
    Ref dependency = mod::HierarchyPatternSorterHasDependency.get();
    // If some placed unit uses a text found within this unit's definitions, the index becomes just
    // after the last such unit, overriding the value above. After the reversal the definer comes
    // before those units.
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref usage = py::getattr(PyList_GET_ITEM(placed, i), CORE_ID("usage"));
        Ref depends = call_own(dependency.get(), Sorter_has_dependency, definition, usage);
        if (py::truthy(depends)) index = i + 1;
    }
    return index;
}

PyObject* Sorter_change_order(PyObject* const* a) {
    Ref right = py::call(mod::HierarchyPatternSorterOrder.get());
    Ref units = snapshot(a[0]);
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(units.get()); ++k) {
        Ref unit = Ref::borrow(PyList_GET_ITEM(units.get(), k));
        // The working order is copied afresh for each unit, since every insertion changes it.
        Ref placed = snapshot(right);
        Ref index = py::check(PyLong_FromSsize_t(insertion_index(unit, placed)));
        py::call_method(right, CORE_ID("insert"), index, unit);
    }
    // The insertions build the order back to front; the reversal turns it into the final one.
    py::call_method(right, CORE_ID("reverse"));
    return right.release();
}

// Some usage text occurs within some definition text.
PyObject* Sorter_has_dependency(PyObject* const* a) {
    // Containment is `in` on each definition, which for texts is a substring test. An empty list
    // on either side gives False.
    Ref usages = snapshot(a[1]);
    Ref definitions = snapshot(a[0]);
    for (Py_ssize_t u = 0; u < PyList_GET_SIZE(usages.get()); ++u) {
        for (Py_ssize_t d = 0; d < PyList_GET_SIZE(definitions.get()); ++d) {
            PyObject* key = PyList_GET_ITEM(usages.get(), u);
            PyObject* rule = PyList_GET_ITEM(definitions.get(), d);
            if (py::check(PySequence_Contains(rule, key))) Py_RETURN_TRUE;
        }
    }
    Py_RETURN_FALSE;
}

// The level takes its scopes in the new order, in place.
PyObject* Sorter_shuffle_scopes(PyObject* const* a) {
    PyObject* level = a[0];
    // Scopes are read from this copy, not from the level, because the writes below overwrite
    // positions that later units still read. Example: with unit indexes [2,1,0], position 0 is
    // written first, and the unit at position 2 later needs the old scope 0.
    Ref clone = snapshot(level);
    Ref units = snapshot(a[1]);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(units.get()); ++i) {
        Ref old_index = py::getattr(PyList_GET_ITEM(units.get(), i), CORE_ID("index"));
        Ref scope = py::check(PyObject_GetItem(clone, old_index));
        Ref position = py::check(PyLong_FromSsize_t(i));
        // Assigning by position keeps the level the same object, so anything holding it sees the
        // new order.
        py::check(PyObject_SetItem(level, position, scope));
    }
    Py_RETURN_NONE;
}

}  // namespace

const ClassDecl kSorter{"_Sorter", nullptr, "A sort algorithm for hierarchy pattern items for more effective search.", {
    static_def("sort", "pattern", Sorter_sort),
    static_def("sort_scopes", "pattern", Sorter_sort_scopes),
    static_def("create_order", "pattern", Sorter_create_order),
    static_def("change_order", "order", Sorter_change_order),
    static_def("has_dependency", "definition, usage", Sorter_has_dependency),
    static_def("shuffle_scopes", "pattern, order", Sorter_shuffle_scopes),
    nested(kOrder),
}};

}  // namespace core::hierarchy
