// `_Hierarchy.Search`: matches one layer of scene objects against one level
// of the pattern. Scopes are served in order; each takes, greedily and
// without backtracking, the locations that pass its types, the leaf rule and
// its expression with anchors, up to its maximum. The layer is wrong when a
// count leaves its range or, in exact mode, a location is left over; a
// wrong layer gives back every capture it made.
//
// Each scope keeps its own list of taken locations, also when two sibling
// scopes carry equal rules.
//
// When the search and its anchor run their own steps, a layer runs natively
// (layer.hpp) and leaves the working fields as the steps would; otherwise
// each step is called through the instance.
#include "core/hierarchy/layer.hpp"
#include "core/paths.hpp"

#include <climits>

namespace core::hierarchy {

using py::Ref;

namespace {

// Reads a Python int as a long long and saturates instead of failing: a bound above LLONG_MAX
// becomes LLONG_MAX and one below LLONG_MIN becomes LLONG_MIN. A maximum of 10**30 therefore acts
// as no limit in the native count checks, while a value that is no int still raises.
long long clamped(PyObject* value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is also an ordinary result, so it means failure only when an error is set.
    if (v == -1 && PyErr_Occurred()) py::raise();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

// Copies any iterable into a new list, so the loops below index a snapshot that changes to the
// source cannot shift.
Ref list_of(PyObject* items) { return py::check(PySequence_List(items)); }

// Whether location `loc` passes scope `s`, checked in order: the type must be in the rule's types
// unless they are empty; a leaf scope refuses a location with children; then the expression is
// tried through the engine. Only the last check can leave captures, so the cheap refusals come
// first.
bool accepts(Engine& engine, Loc& loc, const ScopeInfo& s) {
    if (!s.any_type && !py::check(PySequence_Contains(s.types, loc.type))) return false;
    // A leaf scope refuses an object with children before its expression is
    // tried: a refused object leaves no captures behind.
    if (s.leaf && loc.has_children) return false;
    // The path text is rebuilt only when it was made for another path object, so each scope tried
    // against the same location reuses it.
    if (loc.path_text.object() != loc.path.get()) loc.path_text = PathText(loc.path);
    return engine.match(s.regex, loc.name, loc.path_text);
}

// Whether a scope accepts `count` taken locations. A scope without a rule accepts only zero. A
// rule with its own range compares against the clamped bounds, e.g. minimum 1 and maximum 3 reject
// 0 and 4 and accept 2. Any other rule is asked through `rule_admits` with a Python int.
bool admits(const ScopeInfo& s, size_t count) {
    if (!s.rule) return count == 0;
    if (s.own_range) {
        const auto n = static_cast<long long>(count);
        return s.minimum <= n && n <= s.maximum;
    }
    Ref number = py::check(PyLong_FromSize_t(count));
    return rule_admits(s.rule, number);
}

}  // namespace

// Declared ahead because `search_is_own` names these steps before their definitions below.
PyObject* Search_layer(PyObject* const* a);
PyObject* Search_load_variables(PyObject* const* a);
PyObject* Search_backup_state(PyObject* const* a);
PyObject* Search_reset_state(PyObject* const* a);
PyObject* Search_make_guess(PyObject* const* a);
PyObject* Search_scope_match(PyObject* const* a);
PyObject* Search_wrong_guess(PyObject* const* a);
PyObject* Search_create_response(PyObject* const* a);

// --- The native layer ------------------------------------------------------

void load_locations(Layer& layer, PyObject* locations) {
    // Reads each location's name, path, type and children once into a `Loc`, so scopes tried later
    // do not fetch the attributes again; `has_children` keeps the truthiness of the children.
    Ref records = list_of(locations);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
        Loc loc;
        loc.obj = Ref::borrow(PyList_GET_ITEM(records.get(), i));
        loc.name = py::getattr(loc.obj, CORE_ID("name"));
        loc.path = py::getattr(loc.obj, CORE_ID("path"));
        loc.type = py::getattr(loc.obj, CORE_ID("type"));
        loc.children = py::getattr(loc.obj, CORE_ID("children"));
        loc.has_children = py::truthy(loc.children);
        layer.locs.push_back(std::move(loc));
    }
}

// Builds one `ScopeInfo` per scope of the level, in order. A scope whose rule is None keeps an
// empty `rule` and none of the fields below; a leaf scope is one with falsy children.
void load_scopes(std::vector<ScopeInfo>& infos, PyObject* scopes) {
    Ref level = list_of(scopes);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(level.get()); ++i) {
        ScopeInfo info;
        info.scope = Ref::borrow(PyList_GET_ITEM(level.get(), i));
        info.children = py::getattr(info.scope, CORE_ID("children"));
        info.leaf = !py::truthy(info.children);
        Ref rule = py::getattr(info.scope, CORE_ID("rule"));
        if (rule.get() != Py_None) {
            info.rule = rule;
            Ref regex = py::getattr(rule, CORE_ID("regex"));
            info.regex = text_of(regex, "a rule expression");
            info.types = py::getattr(rule, CORE_ID("types"));
            // A negative length is an error raised by the types object.
            const Py_ssize_t n = PyObject_Length(info.types);
            if (n < 0) py::raise();
            info.any_type = n == 0;
            Ref minimum, maximum;
            rule_bounds(rule, minimum, maximum);
            info.minimum = clamped(minimum);
            info.maximum = clamped(maximum);
            info.own_range = rule_range_is_own(rule);
        }
        infos.push_back(std::move(info));
    }
}

// Keeps the given scopes and exact objects so `store_fields` can write back the very same objects.
void load_layer(Layer& layer, PyObject* locations, PyObject* scopes, PyObject* exact) {
    layer.scopes = Ref::borrow(scopes);
    layer.exact = Ref::borrow(exact);
    layer.exact_flag = py::truthy(exact);
    load_locations(layer, locations);
    load_scopes(layer.infos, scopes);
}

// The pool starts as every location index, in the order `get_locations` returned them; scopes take
// from it in that order.
bool guess_layer(Engine& engine, Layer& layer) {
    layer.pool.clear();
    for (uint32_t i = 0; i < layer.locs.size(); ++i) layer.pool.push_back(i);
    return guess_pool(engine, layer);
}

// Greedy pass over the scopes in order: each takes from what earlier scopes left, and
// `layer.start` marks the engine so a failure can drop every capture of the layer. `last` carries
// over between scopes, so each scope starts from where the previous one left the engine.
bool guess_pool(Engine& engine, Layer& layer) {
    layer.start = engine.mark();
    const size_t scopes = layer.infos.size();
    layer.taken.assign(scopes, {});
    layer.entered.assign(scopes, false);
    size_t last = layer.start;  // the captures up to the last location taken
    for (size_t s = 0; s < scopes; ++s) {
        const ScopeInfo& info = layer.infos[s];
        std::vector<uint32_t> mine;
        long long count = 0;
        if (info.rule) {
            for (uint32_t index : layer.pool) {
                if (!accepts(engine, layer.locs[index], info)) continue;
                // The maximum is checked only after `accepts`, so the first location past the
                // maximum is still matched; its captures are dropped by `put_in_place(last)`
                // below.
                if (count >= info.maximum) break;
                ++count;
                mine.push_back(index);
                last = engine.mark();
            }
        }
        // A scope short of its minimum ends the whole layer: all captures since `start` are
        // dropped and later scopes stay not entered, with empty taken lists.
        if (count < info.minimum) {
            engine.put_in_place(layer.start);
            return false;
        }
        // Drops captures of locations tried after the last one taken, e.g. with pool [0,1,2] and
        // maximum 1, location 0 is taken, and whatever trying 1 and 2 left behind goes.
        engine.put_in_place(last);
        if (!mine.empty()) {
            // What no scope took yet, in order (`mine` is in pool order).
            size_t k = 0;
            // Removes the taken indices in one pass: `mine` is a subsequence of the pool, so a
            // pool [0,1,2,3] with mine [1,3] becomes [0,2].
            size_t kept = 0;
            for (uint32_t index : layer.pool) {
                if (k < mine.size() && mine[k] == index) {
                    ++k;
                    continue;
                }
                layer.pool[kept++] = index;
            }
            layer.pool.resize(kept);
        }
        layer.taken[s] = std::move(mine);
        layer.entered[s] = true;
    }
    return true;
}

// True when the layer is wrong: a scope's count outside what it admits, a scope not entered
// counting as zero, or in exact mode any location left in the pool. A wrong layer puts the engine
// back to `start`, dropping its captures.
bool judge_layer(Engine& engine, Layer& layer) {
    bool wrong = false;
    for (size_t s = 0; s < layer.infos.size() && !wrong; ++s)
        wrong = !admits(layer.infos[s], layer.entered[s] ? layer.taken[s].size() : 0);
    if (!wrong && layer.exact_flag && !layer.pool.empty()) wrong = true;
    if (wrong) engine.put_in_place(layer.start);
    return wrong;
}

// The result of `guess_layer` is not kept: `judge_layer` decides from the counts, with scopes not
// entered counted as zero.
void run_layer(Engine& engine, PyObject* query_operator, PyObject* roots, PyObject* scopes, PyObject* exact,
               Layer& layer) {
    Ref locations = py::call_method(query_operator, CORE_ID("get_locations"), roots);
    load_layer(layer, locations, scopes, exact);
    guess_layer(engine, layer);
    layer.wrong = judge_layer(engine, layer);
}

namespace {

// Builds a Python list of the location objects for `indices`, in that order.
Ref location_list(const Layer& layer, const std::vector<uint32_t>& indices) {
    Ref list = py::check(PyList_New(0));
    for (uint32_t index : indices) py::check(PyList_Append(list, layer.locs[index].obj));
    return list;
}

// Maps each entered scope to the list it took, leaving out scopes after a failing one, as
// `make_guess` through the steps leaves `_guess`.
Ref guess_table(const Layer& layer) {
    Ref guess = py::check(PyDict_New());
    for (size_t s = 0; s < layer.infos.size(); ++s) {
        if (!layer.entered[s]) continue;
        Ref taken = location_list(layer, layer.taken[s]);
        py::check(PyDict_SetItem(guess, layer.infos[s].scope, taken));
    }
    return guess;
}

}  // namespace

// Writes the working fields as the steps would leave them: `_state` is a new anchor state holding
// the expression table as of `layer.start`, so a later `reset_state` puts back the state from
// before the layer, and `_hash` gets the hash `table_at` reports for that table.
void store_fields(PyObject* search, Engine& engine, const Layer& layer) {
    Ref pool = location_list(layer, layer.pool);
    Ref guess = guess_table(layer);
    Py_hash_t hash = 0;
    Ref table = engine.table_at(layer.start, hash);
    Ref backup = py::call(mod::HierarchyAnchorState.get());
    py::setattr(backup, CORE_ID("expressions"), table);
    Ref stored = py::check(PyLong_FromSsize_t(hash));
    py::setattr(backup, CORE_ID("_hash"), stored);
    py::setattr(search, CORE_ID("_state"), backup);
    py::setattr(search, CORE_ID("_locations"), pool);
    py::setattr(search, CORE_ID("_scopes"), layer.scopes);
    py::setattr(search, CORE_ID("_exact"), layer.exact);
    py::setattr(search, CORE_ID("_guess"), guess);
}

// Records the engine's current hash on the anchor's state, only when the engine's work was applied
// and a state exists.
void store_state_hash(Engine& engine) {
    if (!engine.applied() || !engine.state()) return;
    Ref hash = py::check(PyLong_FromSsize_t(engine.hash()));
    py::setattr(engine.state(), CORE_ID("_hash"), hash);
}

namespace {

// Pairs a method name with the native function it must resolve to for the native path.
struct Step {
    PyObject* name;
    Impl impl;
};

// True only when each listed method of `obj` is the native implementation given with it.
bool all_own(PyObject* obj, std::initializer_list<Step> steps) {
    for (const Step& step : steps)
        if (!is_own_method(obj, step.name, step.impl)) return false;
    return true;
}

}  // namespace

// The native layer is used only when all eight search steps and the anchor are the native ones,
// the anchor's `state` is the very object in `_state`, and that state's six methods are native
// too. Any overridden piece sends work through the Python-visible steps.
bool search_is_own(PyObject* search, PyObject* logic) {
    if (!all_own(search, {{CORE_ID("layer"), Search_layer},
                          {CORE_ID("load_variables"), Search_load_variables},
                          {CORE_ID("backup_state"), Search_backup_state},
                          {CORE_ID("reset_state"), Search_reset_state},
                          {CORE_ID("make_guess"), Search_make_guess},
                          {CORE_ID("scope_match"), Search_scope_match},
                          {CORE_ID("wrong_guess"), Search_wrong_guess},
                          {CORE_ID("create_response"), Search_create_response}}))
        return false;
    if (!anchor_is_own(logic)) return false;
    // The native layer copies and restores the state the anchor's match
    // writes to; the steps work on the one the anchor shows as `state`.
    Ref state = py::getattr(logic, CORE_ID("_state"));
    Ref shown = py::getattr(logic, CORE_ID("state"));
    if (shown.get() != state.get()) return false;
    return all_own(state, {{CORE_ID("clone"), State_clone},
                           {CORE_ID("apply"), State_apply},
                           {CORE_ID("__add__"), State_add},
                           {CORE_ID("set"), State_set},
                           {CORE_ID("set_expressions"), State_set_expressions},
                           {CORE_ID("make_hash"), State_make_hash}});
}

// --- Members ---------------------------------------------------------------

namespace {

// An empty Result for a wrong layer; otherwise one Response per taken location, scopes in order
// and each scope's locations in pool order, the same order `create_response` gives from `_guess`.
Ref make_result(const Layer& layer) {
    Ref result_class = mod::HierarchySearchResult.get();
    if (layer.wrong) return py::call(result_class);
    Ref response_class = mod::HierarchySearchResponse.get();
    Ref responses = py::check(PyList_New(0));
    for (size_t s = 0; s < layer.infos.size(); ++s) {
        for (uint32_t index : layer.taken[s]) {
            Ref response = py::call(response_class, layer.locs[index].obj, layer.infos[s].scope);
            py::check(PyList_Append(responses, response));
        }
    }
    return py::call(result_class, responses);
}

// Read on every call, since the anchor's `state` can be another object between calls.
Ref live_state(PyObject* search) {
    Ref logic = py::getattr(search, CORE_ID("logic"));
    return py::getattr(logic, CORE_ID("state"));
}

// Arguments are self and the query operator. The backup in `_state` starts as a clone of the new
// anchor's state, and the fields start empty with exact mode on, so steps called before
// `load_variables` find every field.
PyObject* Search_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_operator"), a[1]);
    Ref logic = py::call(mod::HierarchyAnchor.get());
    py::setattr(self, CORE_ID("logic"), logic);
    Ref state = py::getattr(logic, CORE_ID("state"));
    Ref backup = call_own_method(state, CORE_ID("clone"), State_clone);
    py::setattr(self, CORE_ID("_state"), backup);
    Ref locations = py::check(PyList_New(0));
    py::setattr(self, CORE_ID("_locations"), locations);
    Ref scopes = py::check(PyList_New(0));
    py::setattr(self, CORE_ID("_scopes"), scopes);
    py::setattr(self, CORE_ID("_exact"), Py_True);
    Ref guess = py::check(PyDict_New());
    py::setattr(self, CORE_ID("_guess"), guess);
    Py_RETURN_NONE;
}

// make_guess over the working fields through the instance's own steps.
void guess_by_steps(PyObject* self) {
    // `shared` starts as a clone of the live state and gets a fresh clone added after each taken
    // location; applying it at the end of the scope writes the sum to the live state.
    Ref live = live_state(self);
    Ref shared = call_own_method(live, CORE_ID("clone"), State_clone);
    Ref guess = py::getattr(self, CORE_ID("_guess"));
    Ref pool = py::getattr(self, CORE_ID("_locations"));
    Ref scopes = list_of(py::getattr(self, CORE_ID("_scopes")));
    Ref one = py::integer(1);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scopes.get()); ++i) {
        Ref scope = Ref::borrow(PyList_GET_ITEM(scopes.get(), i));
        Ref rule = py::getattr(scope, CORE_ID("rule"));
        Ref taken = py::check(PyList_New(0));
        if (rule.get() != Py_None) {
            Ref range = py::getattr(rule, CORE_ID("range"));
            Ref minimum = py::getattr(range, CORE_ID("minimum"));
            Ref maximum = py::getattr(range, CORE_ID("maximum"));
            Ref count = py::integer(0);
            Ref candidates = list_of(pool);
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(candidates.get()); ++k) {
                Ref location = Ref::borrow(PyList_GET_ITEM(candidates.get(), k));
                Ref fits = call_own_method(self, CORE_ID("scope_match"), Search_scope_match, location, scope);
                if (!py::truthy(fits)) continue;
                Ref next = py::check(PyNumber_Add(count, one));
                // The maximum is compared as a Python int, so any bound size works here without
                // clamping.
                if (py::check(PyObject_RichCompareBool(next, maximum, Py_GT))) break;
                count = next;
                py::check(PyList_Append(taken, location));
                Ref copy = call_own_method(live, CORE_ID("clone"), State_clone);
                shared = py::check(PyNumber_Add(shared, copy));
            }
            // A short scope restores the backup and stops: `_guess` keeps the entries of earlier
            // scopes, and the pool keeps this scope's candidates.
            if (py::check(PyObject_RichCompareBool(count, minimum, Py_LT))) {
                call_own_method(self, CORE_ID("reset_state"), Search_reset_state);
                return;
            }
        }
        // A scope without a rule also gets an entry, an empty list, as the native guess gives.
        py::check(PyObject_SetItem(guess, scope, taken));
        call_own_method(live, CORE_ID("apply"), State_apply, shared);
        // The list is in the guess already, where Python code may change it
        // while the pool compares: each location is held while it leaves.
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(taken.get()); ++k) {
            // Each location is removed from the pool by equality, one `remove` per taken location.
            Ref location = Ref::borrow(PyList_GET_ITEM(taken.get(), k));
            py::call_method(pool, CORE_ID("remove"), location);
        }
    }
}

}  // namespace

// Arguments are self, roots, scopes and exact. Natively the layer runs inside a session on the
// anchor and the fields are written afterwards. Otherwise the steps run in their order: the backup
// is taken before the guess so that `reset_state` after a wrong guess restores the state from
// before the layer.
PyObject* Search_layer(PyObject* const* a) {
    PyObject* self = a[0];
    Ref logic = py::getattr(self, CORE_ID("logic"));
    if (search_is_own(self, logic)) {
        Session session(logic);
        Engine& engine = session.engine();
        Ref op = py::getattr(self, CORE_ID("_operator"));
        Layer layer;
        run_layer(engine, op, a[1], a[2], a[3], layer);
        store_fields(self, engine, layer);
        store_state_hash(engine);
        return make_result(layer).release();
    }
    call_own_method(self, CORE_ID("load_variables"), Search_load_variables, a[1], a[2], a[3]);
    call_own_method(self, CORE_ID("backup_state"), Search_backup_state);
    call_own_method(self, CORE_ID("make_guess"), Search_make_guess);
    Ref wrong = call_own_method(self, CORE_ID("wrong_guess"), Search_wrong_guess);
    if (py::truthy(wrong)) {
        call_own_method(self, CORE_ID("reset_state"), Search_reset_state);
        return call_own_method(self, CORE_ID("create_response"), Search_create_response, Py_True).release();
    }
    return call_own_method(self, CORE_ID("create_response"), Search_create_response, Py_False).release();
}

// Replaces `_guess` with a new dict, so entries of an earlier layer never count toward this one.
PyObject* Search_load_variables(PyObject* const* a) {
    PyObject* self = a[0];
    Ref op = py::getattr(self, CORE_ID("_operator"));
    Ref locations = py::call_method(op, CORE_ID("get_locations"), a[1]);
    py::setattr(self, CORE_ID("_locations"), locations);
    py::setattr(self, CORE_ID("_scopes"), a[2]);
    py::setattr(self, CORE_ID("_exact"), a[3]);
    Ref guess = py::check(PyDict_New());
    py::setattr(self, CORE_ID("_guess"), guess);
    Py_RETURN_NONE;
}

// The backup is a clone, so later changes to the live state leave it as it is.
PyObject* Search_backup_state(PyObject* const* a) {
    Ref live = live_state(a[0]);
    Ref backup = call_own_method(live, CORE_ID("clone"), State_clone);
    py::setattr(a[0], CORE_ID("_state"), backup);
    Py_RETURN_NONE;
}

// Puts the backup onto the live state through its `apply`; the backup object itself stays in
// `_state` and can be applied again.
PyObject* Search_reset_state(PyObject* const* a) {
    Ref live = live_state(a[0]);
    Ref backup = py::getattr(a[0], CORE_ID("_state"));
    call_own_method(live, CORE_ID("apply"), State_apply, backup);
    Py_RETURN_NONE;
}

PyObject* Search_make_guess(PyObject* const* a) {
    PyObject* self = a[0];
    Ref logic = py::getattr(self, CORE_ID("logic"));
    Ref pool = py::getattr(self, CORE_ID("_locations"));
    // The native guess needs the pool to be a real list, since it rewrites the pool in place by
    // slice assignment.
    if (!PyList_Check(pool.get()) || !search_is_own(self, logic)) {
        guess_by_steps(self);
        Py_RETURN_NONE;
    }
    Session session(logic);
    Engine& engine = session.engine();
    Layer layer;
    Ref scopes = py::getattr(self, CORE_ID("_scopes"));
    Ref exact = py::getattr(self, CORE_ID("_exact"));
    // The working pool, not fresh locations from the operator, is what this guess takes from.
    load_layer(layer, pool, scopes, exact);
    const bool complete = guess_layer(engine, layer);
    Ref guess = py::getattr(self, CORE_ID("_guess"));
    // Entries go into the existing `_guess` object, so code holding it sees the new lists.
    for (size_t s = 0; s < layer.infos.size(); ++s) {
        if (!layer.entered[s]) continue;
        Ref taken = location_list(layer, layer.taken[s]);
        py::check(PyObject_SetItem(guess, layer.infos[s].scope, taken));
    }
    Ref rest = location_list(layer, layer.pool);
    // Replaces the pool's contents in place, so the `_locations` object keeps its identity and
    // holds only what no scope took.
    py::check(PyList_SetSlice(pool, 0, PY_SSIZE_T_MAX, rest));
    if (complete) {
        store_state_hash(engine);
    } else {
        // The state put back is the search's own copy, whenever it was taken.
        call_own_method(self, CORE_ID("reset_state"), Search_reset_state);
    }
    Py_RETURN_NONE;
}

// The same checks as `accepts`, in the same order, through attributes and the anchor's `match`
// step; a scope without a rule never fits.
PyObject* Search_scope_match(PyObject* const* a) {
    PyObject* location = a[1];
    PyObject* scope = a[2];
    Ref rule = py::getattr(scope, CORE_ID("rule"));
    if (rule.get() == Py_None) Py_RETURN_FALSE;
    Ref types = py::getattr(rule, CORE_ID("types"));
    const Py_ssize_t n = PyObject_Length(types);
    if (n < 0) py::raise();
    // An empty types collection admits any type.
    if (n > 0) {
        Ref type = py::getattr(location, CORE_ID("type"));
        if (!py::check(PySequence_Contains(types, type))) Py_RETURN_FALSE;
    }
    Ref scope_children = py::getattr(scope, CORE_ID("children"));
    if (!py::truthy(scope_children)) {
        Ref children = py::getattr(location, CORE_ID("children"));
        if (py::truthy(children)) Py_RETURN_FALSE;
    }
    Ref logic = py::getattr(a[0], CORE_ID("logic"));
    Ref regex = py::getattr(rule, CORE_ID("regex"));
    Ref name = py::getattr(location, CORE_ID("name"));
    Ref path = py::getattr(location, CORE_ID("path"));
    Ref matched = call_own_method(logic, CORE_ID("match"), Anchor_match, regex, name, path);
    return py::boolean(py::truthy(matched)).release();
}

// True at the first scope whose count does not fit; a scope missing from `_guess` counts as zero,
// and a scope without a rule fits only zero. In exact mode any location left in `_locations` makes
// the guess wrong.
PyObject* Search_wrong_guess(PyObject* const* a) {
    PyObject* self = a[0];
    Ref guess = py::getattr(self, CORE_ID("_guess"));
    Ref scopes = list_of(py::getattr(self, CORE_ID("_scopes")));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scopes.get()); ++i) {
        Ref scope = Ref::borrow(PyList_GET_ITEM(scopes.get(), i));
        Ref entry = py::call_method(guess, CORE_ID("get"), scope);
        Py_ssize_t count = 0;
        if (entry.get() != Py_None) {
            count = PyObject_Length(entry);
            if (count < 0) py::raise();
        }
        Ref rule = py::getattr(scope, CORE_ID("rule"));
        Ref number = py::check(PyLong_FromSsize_t(count));
        const bool fits = rule.get() == Py_None ? count == 0 : rule_admits(rule, number);
        if (!fits) Py_RETURN_TRUE;
    }
    Ref exact = py::getattr(self, CORE_ID("_exact"));
    if (!py::truthy(exact)) Py_RETURN_FALSE;
    Ref pool = py::getattr(self, CORE_ID("_locations"));
    const Py_ssize_t left = PyObject_Length(pool);
    if (left < 0) py::raise();
    return py::boolean(left > 0).release();
}

PyObject* Search_create_response(PyObject* const* a) {
    PyObject* self = a[0];
    Ref result_class = mod::HierarchySearchResult.get();
    // Compared by identity, so only True itself asks for the empty result; another truthy value
    // builds the responses.
    if (a[1] == Py_True) return py::call(result_class).release();
    Ref response_class = mod::HierarchySearchResponse.get();
    Ref guess = py::getattr(self, CORE_ID("_guess"));
    Ref scopes = list_of(py::getattr(self, CORE_ID("_scopes")));
    Ref responses = py::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scopes.get()); ++i) {
        Ref scope = Ref::borrow(PyList_GET_ITEM(scopes.get(), i));
        Ref entry = py::call_method(guess, CORE_ID("get"), scope);
        // Scopes missing from `_guess`, such as those after a failing scope, give no responses.
        if (entry.get() == Py_None) continue;
        Ref taken = list_of(entry);
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(taken.get()); ++k) {
            Ref response = py::call(response_class, PyList_GET_ITEM(taken.get(), k), scope.get());
            py::check(PyList_Append(responses, response));
        }
    }
    return py::call(result_class, responses).release();
}

namespace {

// --- Result and Response ---------------------------------------------------

PyObject* Result_init(PyObject* const* a) {
    // Any falsy argument, None or an empty sequence, is replaced by a new empty list, so a Result
    // never keeps None; a truthy one is stored as it is.
    if (py::truthy(a[1])) {
        py::setattr(a[0], CORE_ID("_array"), a[1]);
    } else {
        Ref empty = py::check(PyList_New(0));
        py::setattr(a[0], CORE_ID("_array"), empty);
    }
    Py_RETURN_NONE;
}

// Empty when `_array` has length zero; a length error raises.
PyObject* Result_is_empty(PyObject* const* a) {
    Ref array = py::getattr(a[0], CORE_ID("_array"));
    const Py_ssize_t n = PyObject_Length(array);
    if (n < 0) py::raise();
    return py::boolean(n == 0).release();
}

// Iterates the stored array; an error from `PyObject_GetIter` is returned as a null result.
PyObject* Result_iter(PyObject* const* a) {
    Ref array = py::getattr(a[0], CORE_ID("_array"));
    return PyObject_GetIter(array);
}

// Declares Result with its three methods; each string is the parameter list of the method.
const ClassDecl kResult{"Result", nullptr, nullptr, {
    def("__init__", "array=None", Result_init),
    def("is_empty", "", Result_is_empty),
    def("__iter__", "", Result_iter),
}};

// Stores the location and the scope that took it, as given.
PyObject* Response_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("location"), a[1]);
    py::setattr(a[0], CORE_ID("scope"), a[2]);
    Py_RETURN_NONE;
}

const ClassDecl kResponse{"Response", nullptr, nullptr, {
    def("__init__", "location, scope", Response_init),
}};

}  // namespace

// Binds each step name to its native function; `search_is_own` compares the instance's methods
// against these same functions, with Result and Response declared within Search.
const ClassDecl kSearch{"Search", nullptr, "Compare algorithm of a single hierarchy layer with the pattern layer.", {
    def("__init__", "query_operator", Search_init),
    def("layer", "roots, scopes, exact=True", Search_layer),
    def("load_variables", "roots, scopes, exact", Search_load_variables),
    def("backup_state", "", Search_backup_state),
    def("reset_state", "", Search_reset_state),
    def("make_guess", "", Search_make_guess),
    def("scope_match", "location, scope", Search_scope_match),
    def("wrong_guess", "", Search_wrong_guess),
    def("create_response", "empty=False", Search_create_response),
    nested(kResult),
    nested(kResponse),
}};

}  // namespace core::hierarchy
