// One layer of the search in native form: the locations of a layer, the
// scopes of a pattern level, and the greedy guess that pairs them, with the
// captures kept in the anchor engine's log instead of copies of the state.
#pragma once

#include "core/hierarchy/engine.hpp"

#include <vector>

namespace core::hierarchy {

struct Loc {
    py::Ref obj;
    py::Ref name;
    py::Ref path;
    py::Ref type;
    py::Ref children;
    bool has_children = false;
    PathText path_text;  // `path` with its code points, once read
};

struct ScopeInfo {
    py::Ref scope;
    py::Ref rule;       // null for a scope without a rule: it takes nothing
    Text regex;
    py::Ref types;
    bool any_type = true;
    long long minimum = 0;
    long long maximum = 0;
    bool own_range = true;  // the rule's get_range is the module's own
    py::Ref children;
    bool leaf = true;
};

struct Layer {
    py::Ref scopes;  // the level as given
    py::Ref exact;   // the flag as given
    bool exact_flag = true;
    std::vector<Loc> locs;
    std::vector<ScopeInfo> infos;
    std::vector<std::vector<uint32_t>> taken;  // per scope, location indices in the order taken
    std::vector<bool> entered;                 // per scope: the guess reached it
    std::vector<uint32_t> pool;                // locations no scope took, in order
    size_t start = 0;                          // the engine's mark when the guess began
    bool wrong = false;
};

// Reads the location records (any iterable) and the scopes of a level.
void load_layer(Layer& layer, PyObject* locations, PyObject* scopes, PyObject* exact);
// Its two halves: the records, and the scopes of a level (any iterable).
void load_locations(Layer& layer, PyObject* locations);
void load_scopes(std::vector<ScopeInfo>& infos, PyObject* scopes);

// Lets each scope take, in order, the locations it accepts up to its
// maximum; the captures of the taken locations stay in the live state.
// False when a scope took fewer than its minimum: the guess stopped there
// and the state of its start was put back.
bool guess_layer(Engine& engine, Layer& layer);
// The same over the locations of `layer.pool` only, in its order.
bool guess_pool(Engine& engine, Layer& layer);

// True (and the state of the layer's start put back) when a count is out of
// its range or, in exact mode, a location was left.
bool judge_layer(Engine& engine, Layer& layer);

// load, guess and judge the locations of `roots` against `scopes`.
void run_layer(Engine& engine, PyObject* query_operator, PyObject* roots, PyObject* scopes, PyObject* exact,
               Layer& layer);

// The search's working fields as the steps would have left them.
void store_fields(PyObject* search, Engine& engine, const Layer& layer);

// After a native run: the live state's stored hash, when a state was put
// in place on the way.
void store_state_hash(Engine& engine);

// Every scope of the layer is optional (a scope without a rule counts as one).
bool all_optional(const Layer& layer);

// The matcher's questions (mask, is_valid, find_anchors, match and its
// steps) are its own: a native walk may stand in for them.
bool matcher_runs_own_steps(PyObject* hierarchy);

// The search and its anchor run their own steps: the native layer may stand
// in for them.
bool search_is_own(PyObject* search, PyObject* logic);

}  // namespace core::hierarchy
