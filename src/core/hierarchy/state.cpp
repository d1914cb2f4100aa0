// `_Hierarchy.Anchor._State`: what the anchors of a pattern have captured,
// per anchor definition a set of (captured text, path) pairs, with a stored
// hash that only `make_hash` recomputes.
#include "core/hierarchy/hierarchy.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"

namespace core::hierarchy {

using py::Ref;

// The hashes are summed after `mix`, so the result does not depend on the order the captures come
// out in. `count` is reset and then counts the captures. For sets, the hashes stored in the set
// are reused instead of hashing each capture again.
uint64_t captures_sum(PyObject* captures, Py_ssize_t& count) {
    uint64_t sum = 0;
    count = 0;
    if (PySet_Check(captures)) {
        Py_ssize_t pos = 0;
        PyObject* key;
        Py_hash_t hash;
        while (_PySet_NextEntry(captures, &pos, &key, &hash)) {
            sum += mix(static_cast<uint64_t>(hash));
            ++count;
        }
        return sum;
    }
    // Any other iterable is walked and each capture is hashed here; an unhashable capture raises.
    Ref it = py::check(PyObject_GetIter(captures));
    while (PyObject* next = PyIter_Next(it)) {
        Ref capture = Ref::steal(next);
        const Py_hash_t hash = PyObject_Hash(capture);
        if (hash == -1) py::raise();
        sum += mix(static_cast<uint64_t>(hash));
        ++count;
    }
    // PyIter_Next returns null both at the end and on error, so the error state tells the two
    // apart.
    if (PyErr_Occurred()) py::raise();
    return sum;
}

Py_hash_t table_hash(PyObject* expressions) {
    TableHash hash;
    each_item(expressions, [&](const Ref& key, const Ref& captures) {
        // Every key's hash goes into the table hash together with its captures' sum and count; a
        // key that cannot be hashed raises.
        const Py_hash_t key_hash = PyObject_Hash(key);
        if (key_hash == -1) py::raise();
        Py_ssize_t count = 0;
        const uint64_t sum = captures_sum(captures, count);
        hash.add(key_hash, sum, count);
    });
    return hash.value();
}

bool is_own_method(PyObject* obj, PyObject* name, Impl impl) {
    // This is true only for a bound method whose self is `obj` itself and whose function is
    // `impl`. A plain function, a method bound to another object or an overriding method all give
    // False.
    Ref found = py::getattr(obj, name);
    return PyMethod_Check(found.get()) && PyMethod_GET_SELF(found.get()) == obj &&
           is_impl(PyMethod_GET_FUNCTION(found.get()), impl);
}

namespace {

Ref new_state() { return py::call(mod::HierarchyAnchorState.get()); }

// A new table with the keys of `structure` in their order, each value
// copied into a new set.
Ref copy_table(PyObject* structure) {
    Ref table = py::check(PyDict_New());
    each_item(structure, [&](const Ref& key, const Ref& captures) {
        // PySet_New copies any iterable of captures into a new set, so the state shares no set
        // with `structure`. The new dict keeps the keys in the order `items()` yields them.
        Ref copy = py::check(PySet_New(captures));
        py::check(PyDict_SetItem(table, key, copy));
    });
    return table;
}

void add_all(PyObject* set, PyObject* captures) {
    Ref it = py::check(PyObject_GetIter(captures));
    while (PyObject* next = PyIter_Next(it)) {
        Ref capture = Ref::steal(next);
        py::check(PySet_Add(set, capture));
    }
    if (PyErr_Occurred()) py::raise();
}

PyObject* State_init(PyObject* const* a) {
    Ref table = py::check(PyDict_New());
    py::setattr(a[0], CORE_ID("expressions"), table);
    Ref zero = py::integer(0);
    // The stored hash starts at 0 and stays there until `make_hash` runs; `__hash__` and
    // `get_hash` only read this stored value.
    py::setattr(a[0], CORE_ID("_hash"), zero);
    Py_RETURN_NONE;
}

PyObject* State_hash(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_hash")).release(); }

PyObject* State_eq(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* other = a[1];
    Ref cls = mod::HierarchyAnchorState.get();
    // Equality compares only the stored hashes, not the tables. An object that is not a state
    // instance is unequal.
    if (!py::check(PyObject_IsInstance(other, cls))) Py_RETURN_FALSE;
    Ref own = call_own_method(self, CORE_ID("get_hash"), State_get_hash);
    Ref theirs = call_own_method(other, CORE_ID("get_hash"), State_get_hash);
    return py::boolean(py::check(PyObject_RichCompareBool(own, theirs, Py_EQ)) != 0).release();
}

}  // namespace

PyObject* State_get_hash(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_hash")).release(); }

// self + other: a new state with, per definition of either operand (the left
// one's first), the union of both operands' captures.
PyObject* State_add(PyObject* const* a) {
    Ref sum = new_state();
    Ref table = py::check(PyDict_New());
    for (PyObject* operand : {a[0], a[1]}) {
        Ref expressions = py::getattr(operand, CORE_ID("expressions"));
        each_item(expressions, [&](const Ref& key, const Ref& captures) {
            // The set the left operand already stored for this key, if any, also collects the
            // right operand's captures.
            Ref set = Ref::borrow(PyDict_GetItemWithError(table, key));
            if (!set) {
                if (PyErr_Occurred()) py::raise();
                set = py::check(PySet_New(nullptr));
            }
            // The set is stored before it is filled, so a new set ends up in the table; an
            // existing set is simply stored again.
            py::check(PyDict_SetItem(table, key, set));
            add_all(set, captures);
        });
    }
    py::setattr(sum, CORE_ID("expressions"), table);
    // The hash is recomputed once, after both operands are merged.
    call_own_method(sum, CORE_ID("make_hash"), State_make_hash);
    return sum.release();
}

PyObject* State_apply(PyObject* const* a) {
    Ref expressions = py::getattr(a[1], CORE_ID("expressions"));
    // The receiver takes a copy of the other state's table and rehashes; the other state is not
    // changed.
    call_own_method(a[0], CORE_ID("set"), State_set, expressions);
    Py_RETURN_NONE;
}

PyObject* State_clone(PyObject* const* a) {
    Ref copy = new_state();
    Ref expressions = py::getattr(a[0], CORE_ID("expressions"));
    call_own_method(copy, CORE_ID("set"), State_set, expressions);
    return copy.release();
}

PyObject* State_set(PyObject* const* a) {
    // The table is replaced first, so `make_hash` hashes the new one; `set_expressions` alone
    // leaves `_hash` describing the old table.
    call_own_method(a[0], CORE_ID("set_expressions"), State_set_expressions, a[1]);
    call_own_method(a[0], CORE_ID("make_hash"), State_make_hash);
    Py_RETURN_NONE;
}

PyObject* State_set_expressions(PyObject* const* a) {
    // The given table is copied, not kept, so later changes to it do not reach this state.
    Ref table = copy_table(a[1]);
    py::setattr(a[0], CORE_ID("expressions"), table);
    Py_RETURN_NONE;
}

PyObject* State_make_hash(PyObject* const* a) {
    Ref expressions = py::getattr(a[0], CORE_ID("expressions"));
    Ref hash = py::check(PyLong_FromSsize_t(table_hash(expressions)));
    py::setattr(a[0], CORE_ID("_hash"), hash);
    Py_RETURN_NONE;
}

const ClassDecl kState{"_State", nullptr, nullptr, {
    def("__init__", "", State_init),
    def("__hash__", "", State_hash),
    def("__eq__", "other", State_eq),
    def("get_hash", "", State_get_hash),
    def("__add__", "other", State_add),
    def("apply", "clone", State_apply),
    def("clone", "", State_clone),
    def("set", "expressions", State_set),
    def("set_expressions", "structure", State_set_expressions),
    def("make_hash", "", State_make_hash),
}};

}  // namespace core::hierarchy
