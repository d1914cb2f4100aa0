// `_Hierarchy`: decides whether groups of scene roots fit the pattern of the
// current project, level by level, reading the scene only through the
// snapshot it was given.
//
// A level whose scopes are all optional fits only when it has no objects at
// all: objects that the exact search placed nowhere make it fail.
#include "core/base/text.hpp"
#include "core/declarations.hpp"
#include "core/hierarchy/layer.hpp"
#include "core/paths.hpp"

namespace core {

namespace hierarchy {

using py::Ref;

namespace {

PyObject* Hier_match(PyObject* const* a);
PyObject* Hier_find_anchors(PyObject* const* a);
PyObject* Hier_is_ghost_root(PyObject* const* a);
PyObject* Hier_is_optional(PyObject* const* a);
PyObject* Hier_is_deadlock(PyObject* const* a);
PyObject* Hier_mask(PyObject* const* a);
PyObject* Hier_is_valid(PyObject* const* a);

// Maps the outcome of a match onto the module's plugin status constants, success for true and
// failure for false.
Ref status(bool success) {
    return success ? mod::ConstantsPluginStatusSuccess.get() : mod::ConstantsPluginStatusFailure.get();
}

// Copies any iterable into a new list, so the loops below can index it with PyList_GET_ITEM while
// the source changes; a failing iteration raises.
Ref list_of(PyObject* items) { return py::check(PySequence_List(items)); }

// Calls `function(scope.rule)` for every scope below `level`, each before the
// scopes below it, siblings in order.
template <class Visit>
void walk_rules(PyObject* level, Visit&& visit) {
    // One level being walked: its scopes as a list, and the index of the next scope to visit.
    struct Frame {
        Ref scopes;
        Py_ssize_t next;
    };
    // An explicit stack stands in for recursion, so deep patterns cost heap frames rather than C
    // stack.
    std::vector<Frame> stack;
    stack.push_back(Frame{list_of(level), 0});
    const auto limit = static_cast<size_t>(Py_GetRecursionLimit());
    while (!stack.empty()) {
        Frame& top = stack.back();
        // A level with no scopes left is done, and the walk resumes in the level above at its next
        // sibling.
        if (top.next >= PyList_GET_SIZE(top.scopes.get())) {
            stack.pop_back();
            continue;
        }
        // The index moves on before descending, so the parent frame later continues with the
        // following sibling.
        Ref scope = Ref::borrow(PyList_GET_ITEM(top.scopes.get(), top.next++));
        Ref rule = py::getattr(scope, CORE_ID("rule"));
        // The rule may be None; the visitor decides what to do with it.
        visit(rule);
        Ref children = py::getattr(scope, CORE_ID("children"));
        // Depth is counted in frames and capped at the interpreter's recursion limit: with a limit
        // of 1000, a pattern nested that deep raises RecursionError instead of growing the stack
        // without bound.
        if (stack.size() >= limit)
            py::raise(PyExc_RecursionError, "maximum recursion depth exceeded while walking a hierarchy pattern");
        stack.push_back(Frame{list_of(children), 0});
    }
}

// --- The match -------------------------------------------------------------

// One native walk of the pattern below some roots.
struct Walk {
    // One engine serves every layer of the walk, so the captures of all levels build up in the
    // same live state.
    Engine& engine;
    PyObject* query_operator;
    Layer last;          // the layer that ran last, for the search's fields
    // Each call of match_natively takes the next number, so a call can tell whether another layer
    // ran after it.
    uint64_t runs = 0;
};

// Runs one layer in exact mode and then, for each location a scope took, matches the location's
// children against the scope's children, depth first.
bool match_natively(Walk& walk, PyObject* roots, PyObject* scopes) {
    py::RecursionGuard guard(" while matching a hierarchy");
    Layer layer;
    run_layer(walk.engine, walk.query_operator, roots, scopes, Py_True, layer);
    // Example: the root layer is run 1 and its two child layers are runs 2 and 3; run 2 stores
    // itself on return, run 3 overwrites it, and run 1 finds runs at 3 and stores nothing, so last
    // is the layer that started most recently.
    const uint64_t mine = ++walk.runs;
    bool empty = true;
    // A wrong layer counts as empty whatever its taken lists hold.
    if (!layer.wrong)
        for (const auto& taken : layer.taken) empty = empty && taken.empty();
    bool fits = true;
    if (empty) {
        // An empty layer fits only when every scope is optional and there was nothing to place; a
        // wrong layer with locations therefore fails.
        fits = all_optional(layer) && layer.locs.empty();
    } else {
        // The walk stops at the first location whose subtree fails.
        for (size_t s = 0; s < layer.infos.size() && fits; ++s) {
            const ScopeInfo& info = layer.infos[s];
            for (uint32_t index : layer.taken[s]) {
                const Loc& loc = layer.locs[index];
                // With no children on either side there is nothing below to compare; a location
                // with children under a leaf scope still recurses, with no scopes, and then fails
                // because its children are left unplaced.
                if (!loc.has_children && info.leaf) continue;
                if (!match_natively(walk, loc.children, info.children)) {
                    fits = false;
                    break;
                }
            }
        }
    }
    if (walk.runs == mine) walk.last = std::move(layer);
    return fits;
}

// The match method and both static helpers must be the module's own implementations before the
// native walk can replace them.
bool matcher_is_own(PyObject* self) {
    if (!is_own_method(self, CORE_ID("match"), Hier_match)) return false;
    Ref optional = py::getattr(self, CORE_ID("_is_optional"));
    Ref deadlock = py::getattr(self, CORE_ID("_is_deadlock"));
    return is_impl(optional, Hier_is_optional) && is_impl(deadlock, Hier_is_deadlock);
}

// The same rules as match_natively, but asked through the search's layer method and the matcher's
// overridable members.
bool match_by_steps(PyObject* self, PyObject* roots, PyObject* pattern) {
    Ref search = py::getattr(self, CORE_ID("_search"));
    Ref result = py::call_method(search, CORE_ID("layer"), roots, pattern);
    Ref empty = py::call_method(result, CORE_ID("is_empty"));
    if (py::truthy(empty)) {
        Ref optional_fn = py::getattr(self, CORE_ID("_is_optional"));
        Ref optional = call_own(optional_fn.get(), Hier_is_optional, pattern);
        if (!py::truthy(optional)) return false;
        Ref op = py::getattr(self, CORE_ID("_query_op"));
        Ref locations = py::call_method(op, CORE_ID("get_locations"), roots);
        // PyObject_Length returns -1 with an error set when the locations have no length.
        const Py_ssize_t n = PyObject_Length(locations);
        if (n < 0) py::raise();
        return n == 0;
    }
    Ref responses = list_of(result);
    Ref deadlock_fn = py::getattr(self, CORE_ID("_is_deadlock"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(responses.get()); ++i) {
        Ref response = Ref::borrow(PyList_GET_ITEM(responses.get(), i));
        Ref dead = call_own(deadlock_fn.get(), Hier_is_deadlock, response);
        // A deadlock response, with no children on the location or on the scope, has nothing below
        // it to check.
        if (py::truthy(dead)) continue;
        Ref location = py::getattr(response, CORE_ID("location"));
        Ref scope = py::getattr(response, CORE_ID("scope"));
        Ref children = py::getattr(location, CORE_ID("children"));
        Ref below = py::getattr(scope, CORE_ID("children"));
        Ref fits = call_own_method(self, CORE_ID("match"), Hier_match, children, below);
        if (!py::truthy(fits)) return false;
    }
    return true;
}

// Takes roots in a[1] and a list of scopes in a[2].
PyObject* Hier_match(PyObject* const* a) {
    PyObject* self = a[0];
    py::RecursionGuard guard(" while matching a hierarchy");
    Ref search = py::getattr(self, CORE_ID("_search"));
    Ref logic = py::getattr(search, CORE_ID("logic"));
    // If anything on the matcher or the search was replaced, the step-by-step route is taken, so
    // the replacements are still called.
    if (!matcher_is_own(self) || !search_is_own(search, logic))
        return status(match_by_steps(self, a[1], a[2])).release();
    Session session(logic);
    Engine& engine = session.engine();
    Ref op = py::getattr(search, CORE_ID("_operator"));
    Walk walk{engine, op.get(), {}, 0};
    const bool fits = match_natively(walk, a[1], a[2]);
    // The search's fields are written from the layer that ran last, then the state's stored hash
    // is refreshed.
    store_fields(search, engine, walk.last);
    store_state_hash(engine);
    return status(fits).release();
}

// A static helper: a[0] is a list of scopes. A scope without a rule counts as optional, and an
// empty list is optional.
PyObject* Hier_is_optional(PyObject* const* a) {
    Ref scopes = list_of(a[0]);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scopes.get()); ++i) {
        Ref rule = py::getattr(PyList_GET_ITEM(scopes.get(), i), CORE_ID("rule"));
        if (rule.get() != Py_None && !rule_is_optional(rule)) Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

// A static helper over a search response: true only when neither the location nor the scope has
// children.
PyObject* Hier_is_deadlock(PyObject* const* a) {
    Ref location = py::getattr(a[0], CORE_ID("location"));
    Ref children = py::getattr(location, CORE_ID("children"));
    if (py::truthy(children)) Py_RETURN_FALSE;
    Ref scope = py::getattr(a[0], CORE_ID("scope"));
    Ref below = py::getattr(scope, CORE_ID("children"));
    return py::boolean(!py::truthy(below)).release();
}

}  // namespace

// The native counterpart of _is_optional, over the scopes already loaded into the layer.
bool all_optional(const Layer& layer) {
    for (const ScopeInfo& info : layer.infos)
        if (info.rule && !rule_is_optional(info.rule)) return false;
    return true;
}

bool matcher_runs_own_steps(PyObject* hierarchy) {
    return matcher_is_own(hierarchy) && is_own_method(hierarchy, CORE_ID("mask"), Hier_mask) &&
           is_own_method(hierarchy, CORE_ID("is_valid"), Hier_is_valid) &&
           is_own_method(hierarchy, CORE_ID("find_anchors"), Hier_find_anchors);
}

namespace {

// --- Anchors ---------------------------------------------------------------

// A fresh anchor state: one empty set per definition of the effective
// pattern, in the order of a walk that visits each rule before those below.
PyObject* Hier_find_anchors(PyObject* const* a) {
    PyObject* self = a[0];
    Ref pattern = py::getattr(self, CORE_ID("_pattern"));
    Ref level = pattern_get(pattern);
    Ref search = py::getattr(self, CORE_ID("_search"));
    Ref logic = py::getattr(search, CORE_ID("logic"));
    Ref find = py::getattr(logic, CORE_ID("find"));
    Ref table = py::check(PyDict_New());
    walk_rules(level, [&](const Ref& rule) {
        if (rule.get() == Py_None) return;
        Ref regex = py::getattr(rule, CORE_ID("regex"));
        Ref found = list_of(call_own(find.get(), Anchor_find, regex));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
            Ref empty = py::check(PySet_New(nullptr));
            py::check(PyObject_SetItem(table, PyList_GET_ITEM(found.get(), i), empty));
        }
    });
    Ref state = py::getattr(logic, CORE_ID("state"));
    // The state's hash combines the definitions in table order, so the order of this walk fixes
    // the hash. A definition found twice gets a fresh empty set but keeps its first place.
    call_own_method(state, CORE_ID("set_expressions"), State_set_expressions, table);
    Py_RETURN_NONE;
}

// Calls the function on every rule of a[2], None rules included; whatever the function returns is
// dropped.
PyObject* Hier_hierarchy_runner(PyObject* const* a) {
    PyObject* function = a[1];
    walk_rules(a[2], [&](const Ref& rule) { py::call(function, rule); });
    Py_RETURN_NONE;
}

// --- Questions of the scanner and the buffer -------------------------------

PyObject* Hier_mask(PyObject* const* a) {
    PyObject* self = a[0];
    // find_anchors runs first so the paths are collected against a fresh anchor state.
    call_own_method(self, CORE_ID("find_anchors"), Hier_find_anchors);
    Ref pattern = py::getattr(self, CORE_ID("_pattern"));
    Ref level = pattern_get(pattern);
    Ref search = py::getattr(self, CORE_ID("_search"));
    Ref logic = py::getattr(search, CORE_ID("logic"));
    Ref paths = py::check(PyList_New(0));
    if (!search_is_own(search, logic)) {
        // The fallback asks the search for a non-exact layer and keeps the path of each response,
        // in the order given.
        Ref result = py::call_method(search, CORE_ID("layer"), a[1], level.get(), Py_False);
        Ref responses = list_of(result);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(responses.get()); ++i) {
            Ref location = py::getattr(PyList_GET_ITEM(responses.get(), i), CORE_ID("location"));
            py::check(PyList_Append(paths, py::getattr(location, CORE_ID("path"))));
        }
        return paths.release();
    }
    Session session(logic);
    Engine& engine = session.engine();
    Ref op = py::getattr(search, CORE_ID("_operator"));
    Layer layer;
    // Non-exact: locations that no scope takes do not make the layer wrong.
    run_layer(engine, op, a[1], level, Py_False, layer);
    store_fields(search, engine, layer);
    store_state_hash(engine);
    // Paths come scope by scope, each in the order taken; a wrong layer yields an empty list.
    if (!layer.wrong)
        for (const auto& taken : layer.taken)
            for (uint32_t index : taken) py::check(PyList_Append(paths, layer.locs[index].path));
    return paths.release();
}

PyObject* Hier_is_valid(PyObject* const* a) {
    PyObject* self = a[0];
    // Anchors are reset first; the roots are then matched against the effective pattern, the
    // ghost's children when there is a ghost.
    call_own_method(self, CORE_ID("find_anchors"), Hier_find_anchors);
    Ref pattern = py::getattr(self, CORE_ID("_pattern"));
    Ref level = pattern_get(pattern);
    return call_own_method(self, CORE_ID("match"), Hier_match, a[1], level).release();
}

bool ghost_root(PyObject* self, PyObject* ghost, PyObject* path) {
    Ref found = call_own_method(self, CORE_ID("is_ghost_root"), Hier_is_ghost_root, ghost, path);
    return py::truthy(found);
}

// Without a ghost, all roots form one group. With one, only the roots the ghost admits are kept,
// grouped by parent in the order the parents are first seen; the dict's values view is returned,
// not a list.
PyObject* Hier_root_scopes(PyObject* const* a) {
    PyObject* self = a[0];
    Ref pattern = py::getattr(self, CORE_ID("_pattern"));
    Ref ghost = pattern_get_ghost(pattern);
    Ref roots = list_of(a[1]);
    if (ghost.get() == Py_None) return py::check(Py_BuildValue("[O]", roots.get())).release();
    Ref op = py::getattr(self, CORE_ID("_query_op"));
    Ref groups = py::check(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(roots.get()); ++i) {
        Ref path = Ref::borrow(PyList_GET_ITEM(roots.get(), i));
        if (!ghost_root(self, ghost, path)) continue;
        Ref parent = py::call_method(op, CORE_ID("get_parent"), path);
        // PyDict_GetItemWithError returns null both for a missing key and on error, so
        // PyErr_Occurred tells them apart.
        Ref group = Ref::borrow(PyDict_GetItemWithError(groups, parent));
        if (!group) {
            if (PyErr_Occurred()) py::raise();
            group = py::check(PyList_New(0));
            py::check(PyDict_SetItem(groups, parent, group));
        }
        py::check(PyList_Append(group, path));
    }
    return PyDict_Values(groups);
}

// True when there is no ghost or every root fits it; an empty list of roots is true.
PyObject* Hier_ghost_scope_match(PyObject* const* a) {
    PyObject* self = a[0];
    Ref pattern = py::getattr(self, CORE_ID("_pattern"));
    Ref ghost = pattern_get_ghost(pattern);
    if (ghost.get() == Py_None) Py_RETURN_TRUE;
    Ref roots = list_of(a[1]);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(roots.get()); ++i)
        if (!ghost_root(self, ghost, PyList_GET_ITEM(roots.get(), i))) Py_RETURN_FALSE;
    Py_RETURN_TRUE;
}

// Whether `path` may be a root below the container that the ghost stands for.
PyObject* Hier_is_ghost_root(PyObject* const* a) {
    // a[1] is the ghost scope and a[2] the path; a root with a falsy parent is top level.
    PyObject* self = a[0];
    Ref rule = py::getattr(a[1], CORE_ID("rule"));
    Ref op = py::getattr(self, CORE_ID("_query_op"));
    Ref parent = py::call_method(op, CORE_ID("get_parent"), a[2]);
    const bool top = !py::truthy(parent);
    Ref types = py::getattr(rule, CORE_ID("types"));
    const Py_ssize_t n = PyObject_Length(types);
    if (n < 0) py::raise();
    // A ghost without types, or one listing the scene root type, admits top-level roots only.
    if (n == 0) return py::boolean(top).release();
    Ref scene_root = mod::ConstantsSceneTypeSceneRoot.get();
    if (py::check(PySequence_Contains(types, scene_root))) return py::boolean(top).release();
    if (top) Py_RETURN_FALSE;
    // Below the top, the parent's name must match the rule's regex from its start (re.match), and
    // the parent's type, as text, must be among the types.
    Ref name = py::call(mod::SceneOperatorNameFromPath.get(), parent);
    Ref regex = py::getattr(rule, CORE_ID("regex"));
    Ref re = global(CORE_ID("re"));
    Ref found = py::call_method(re, CORE_ID("match"), regex, name);
    if (found.get() == Py_None) Py_RETURN_FALSE;
    Ref type = to_str(py::call_method(op, CORE_ID("get_type"), parent));
    return py::boolean(py::check(PySequence_Contains(types, type)) != 0).release();
}

// --- Construction ----------------------------------------------------------

PyObject* Hier_pattern(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_pattern")).release(); }

PyObject* Hier_search(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_search")).release(); }

// a[1] is the query operator, which the search also receives; a[2] is the check classes, given to
// the pattern, which holds no rules until set is called.
PyObject* Hier_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_query_op"), a[1]);
    Ref pattern = py::call(mod::HierarchyPattern.get(), a[2]);
    py::setattr(self, CORE_ID("_pattern"), pattern);
    Ref search = py::call(mod::HierarchySearch.get(), a[1]);
    py::setattr(self, CORE_ID("_search"), search);
    Py_RETURN_NONE;
}

// _is_optional and _is_deadlock are static so that match_by_steps can call them without a matcher
// instance.
const ClassDecl kHierarchy{"_Hierarchy", nullptr, "Compare algorithm of a single hierarchy with the specific pattern.", {
    prop("pattern", Hier_pattern),
    prop("search", Hier_search),
    def("__init__", "query_operator, check_classes", Hier_init),
    def("root_scopes", "roots", Hier_root_scopes),
    def("ghost_scope_match", "roots", Hier_ghost_scope_match),
    def("is_ghost_root", "ghost, path", Hier_is_ghost_root),
    def("mask", "roots", Hier_mask),
    def("is_valid", "roots", Hier_is_valid),
    def("find_anchors", "", Hier_find_anchors),
    def("_hierarchy_runner", "function, pattern", Hier_hierarchy_runner),
    def("match", "roots, pattern", Hier_match),
    static_def("_is_optional", "pattern", Hier_is_optional),
    static_def("_is_deadlock", "response", Hier_is_deadlock),
    nested(kPattern),
    nested(kAnchor),
    nested(kSearch),
}};

}  // namespace

}  // namespace hierarchy

void declare_Hierarchy() { declare_class(hierarchy::kHierarchy); }

}  // namespace core
