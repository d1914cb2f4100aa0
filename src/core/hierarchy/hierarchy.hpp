// The classes nested in `_Hierarchy`, defined in their own files and gathered
// by the matcher's declaration, and what those files share.
#pragma once

#include "core/runtime.hpp"

#include <cstdint>

namespace core::hierarchy {

// state.cpp
extern const ClassDecl kState;
// anchor.cpp
extern const ClassDecl kAnchor;
// sorter.cpp
extern const ClassDecl kSorter;
// pattern.cpp
extern const ClassDecl kPattern;
// search.cpp
extern const ClassDecl kSearch;

// The stored hash of a capture state. Within one definition the captures
// are summed, so the order in which a set yields them does not matter; the
// definitions are combined in table order, so the table's order does.
inline uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

class TableHash {
public:
    void add(Py_hash_t key_hash, uint64_t sum, Py_ssize_t count) {
        h_ = mix(h_ ^ static_cast<uint64_t>(key_hash));
        h_ = mix(h_ + sum + static_cast<uint64_t>(count) * 0x9e3779b97f4a7c15ULL);
    }
    Py_hash_t value() const {
        const auto v = static_cast<Py_hash_t>(h_ >> 1);  // never -1
        return v;
    }

private:
    uint64_t h_ = 0x243f6a8885a308d3ULL;
};

// The sum of mix(hash(capture)) over the captures of one definition, and
// their number: an exact set is read with the hashes it stores, anything
// else is iterated and hashed.
uint64_t captures_sum(PyObject* captures, Py_ssize_t& count);

// The hash of a whole table (`expressions`, anything with `items()`).
Py_hash_t table_hash(PyObject* expressions);

// The own-member test of call_own_method without the call: `obj.name` is the
// module's own method `impl` bound to `obj`.
bool is_own_method(PyObject* obj, PyObject* name, Impl impl);

// Members the other files of the matcher name.
PyObject* Anchor_find(PyObject* const* a);
PyObject* Anchor_findall(PyObject* const* a);
PyObject* Anchor_has_definition(PyObject* const* a);
PyObject* Anchor_match(PyObject* const* a);
// The bounds of a rule's count range, as `range` takes them.
void rule_bounds(PyObject* rule, py::Ref& minimum, py::Ref& maximum);
// `count in rule.get_range()`, without building the set for the module's own
// get_range.
bool rule_admits(PyObject* rule, PyObject* count);
bool rule_range_is_own(PyObject* rule);
bool rule_is_optional(PyObject* rule);
// pattern.get() and pattern.get_ghost().
py::Ref pattern_get(PyObject* pattern);
py::Ref pattern_get_ghost(PyObject* pattern);
// The anchor's match runs its own steps (no class or instance replaced one).
bool anchor_is_own(PyObject* anchor);
PyObject* State_clone(PyObject* const* a);
PyObject* State_apply(PyObject* const* a);
PyObject* State_add(PyObject* const* a);
PyObject* State_set(PyObject* const* a);
PyObject* State_set_expressions(PyObject* const* a);
PyObject* State_make_hash(PyObject* const* a);
PyObject* State_get_hash(PyObject* const* a);

}  // namespace core::hierarchy
