// The working side of one anchor: an index of its live state's captures by
// where they are visible from, and its rule expressions compiled once each.
//
// The live state (`anchor._state`, a `_Hierarchy.Anchor._State`) stays the
// truth that Python code sees: every capture added or taken back here is
// added to or taken out of the state's own sets at the same time. Before
// each use from Python (`sync`) the index is checked against the state,
// cheaply (the table and set objects, their sizes and a sum of the hashes
// their sets store), and rebuilt when Python code changed the state.
#pragma once

#include "core/hierarchy/anchor_text.hpp"
#include "core/hierarchy/hierarchy.hpp"
#include "core/hierarchy/regex.hpp"

#include <set>
#include <unordered_map>
#include <vector>

namespace core::hierarchy {

// A path as the engine reads it: the object, and its code points once they
// were asked for (a path that is no text raises where they are needed).
class PathText {
public:
    PathText() = default;
    explicit PathText(PyObject* path) : path_(py::Ref::borrow(path)) {}
    PyObject* object() const { return path_.get(); }
    const Text& text() {
        if (!read_) {
            text_ = text_of(path_, "a path");
            read_ = true;
        }
        return text_;
    }

private:
    py::Ref path_;
    Text text_;
    bool read_ = false;
};

class Engine {
public:

    // The anchor's match of `expression` against `name` and `path`; adds the
    // captures on success.
    bool match(View expression, PyObject* name, PyObject* path) {
        PathText text(path);
        return match(expression, name, text);
    }
    // The same for a caller that matches one path many times.
    bool match(View expression, PyObject* name, PathText& path);

    // The steps of a match, one by one.
    Text replace(View expression, PyObject* path);
    Text replace(View expression, const Text& path_text);
    Text apply(View expression) const { return apply_anchors(expression, registered_); }
    void extract(View expression, PyObject* name, PyObject* path);
    bool has_anchor(View expression) const;
    bool has_sub_anchor(View expression) const;

    // The captures added since `sync` form a log; a mark is a position in it.
    size_t mark() const { return log_.size(); }
    // Takes back every capture added after `mark`, from the index and from
    // the state's sets.
    void rollback(size_t mark);
    // The same as the state's `apply` of a copy taken at `mark`: the captures
    // after it are taken back and the state's stored hash is due.
    void put_in_place(size_t mark) {
        rollback(mark);
        applied_ = true;
    }
    bool applied() const { return applied_; }
    // The hash that `make_hash` stores for the live state as it stands.
    Py_hash_t hash() const;
    // A new table (and its hash) holding the live state as it was at `mark`:
    // the copy a layer keeps of the state it started from.
    py::Ref table_at(size_t mark, Py_hash_t& hash) const;

    PyObject* state() const { return state_.get(); }
    // The live state holds no capture at all.
    bool empty() const {
        for (const Definition& d : defs_)
            if (d.count) return false;
        return true;
    }

    int traverse(visitproc visit, void* arg) const;
    void clear();

private:
    friend class Session;

    // Makes the index match the live state of `anchor` and starts a new log.
    void sync(PyObject* anchor);

    struct Capture {
        uint32_t def = 0;
        py::Ref tuple;
        py::Ref text;
        Text path;
        size_t name_at = 0;  // where the object's own name starts in `path`
        Text group;          // the parent parts, joined by "/"
        size_t depth = 0;    // how many parent parts
        Text escaped;
        bool has_escaped = false;
        bool indexed = false;
        uint64_t mixed = 0;  // mix(hash(tuple))
    };

    // Orders capture ids by the name part of their path, then by id, and
    // finds names by a text as well.
    struct NameLess {
        using is_transparent = void;
        const std::vector<Capture>* caps;
        View name(uint32_t id) const { return View((*caps)[id].path).substr((*caps)[id].name_at); }
        bool operator()(uint32_t a, uint32_t b) const {
            const int c = name(a).compare(name(b));
            return c < 0 || (c == 0 && a < b);
        }
        bool operator()(uint32_t a, View b) const { return name(a) < b; }
        bool operator()(View a, uint32_t b) const { return a < name(b); }
    };

    // Captures on paths that share their text up to the last separator.
    struct SubGroup {
        Text prefix;
        std::set<uint32_t, NameLess> names;
    };
    // Captures on paths with the same parent parts.
    struct Group {
        std::vector<SubGroup> subs;
    };

    struct TextHash {
        using is_transparent = void;
        size_t operator()(View v) const { return std::hash<View>{}(v); }
    };
    struct TextEqual {
        using is_transparent = void;
        bool operator()(View a, View b) const { return a == b; }
    };

    struct Definition {
        py::Ref key;
        py::Ref set;
        Py_hash_t key_hash = 0;
        uint64_t sum = 0;
        Py_ssize_t count = 0;
        std::unordered_map<Text, Group, TextHash, TextEqual> groups;
        // Indexed captures by their number of parent parts: the depths a
        // lookup can skip.
        std::vector<size_t> at_depth;
        bool any_at(size_t depth) const { return depth < at_depth.size() && at_depth[depth] > 0; }
    };

    struct Extract {
        Regex start;  // the prefix pattern, when there is a prefix
        Regex end;    // the suffix pattern, when there is a suffix
    };
    // One expression with its usages resolved.
    struct Compiled {
        Regex regex;                 // made on the first match
        bool listed = false;
        std::vector<uint32_t> defs;  // the definitions it holds, in order
        std::vector<Extract> extracts;
    };
    struct Plan {
        bool any_usage = false;
        Compiled* direct = nullptr;
    };

    // A path under test with the keys of its groups: its parent parts
    // joined by "/", the key of the first k parts being the first ends[k]
    // code points of `joined`.
    struct PathKeys {
        std::vector<View> parts;
        Text joined;
        std::vector<size_t> ends;
        size_t depth() const { return ends.size() - 1; }
        View key(size_t depth) const { return View(joined).substr(0, ends[depth]); }
    };
    static void read_keys(View path, PathKeys& keys);

    bool intact(PyObject* state, PyObject* table) const;
    void rebuild(PyObject* state, PyObject* table);
    uint32_t new_capture();
    void index(uint32_t id);
    void unindex(uint32_t id);
    bool add_capture(uint32_t def, PyObject* text, PyObject* path, const Text& path_text);
    const Text& escaped(uint32_t id);
    int64_t best_visible(const Definition& d, View path, const PathKeys& keys) const;
    std::vector<uint32_t> visible_in_order(const Definition& d, View path, const PathKeys& keys) const;
    Plan& plan(View expression);
    void forget_compiled();
    void follow_re();
    Compiled& compiled(View known);
    Regex& regex_of(Compiled& c, View known);
    Extract build_extract(View known, uint32_t def);
    void list_definitions(Compiled& c, View known) const;
    void extract_with(Compiled& c, View known, PyObject* name, PyObject* path, const Text& path_text);

    py::Ref state_;
    py::Ref table_;
    std::vector<Definition> defs_;
    std::vector<Registered> registered_;
    std::vector<Capture> caps_;
    std::vector<uint32_t> free_;
    std::vector<uint32_t> log_;
    bool applied_ = false;
    bool busy_ = false;
    std::unordered_map<Text, Plan, TextHash, TextEqual> plans_;
    // The plan asked for last and its key in `plans_` (a scope tries one
    // expression on many objects in a row).
    const Text* last_expression_ = nullptr;
    Plan* last_plan_ = nullptr;
    PathKeys keys_;  // storage kept between replaces
    size_t answers_kept_ = 0;  // answers the compiled patterns keep, at most
    std::unordered_map<Text, Compiled, TextHash, TextEqual> compiled_;
    // The `re` that compiled the expressions kept and escaped the captures.
    py::Ref re_;
};

// One use of an anchor's engine from Python: the engine kept on `anchor`
// (made when it has none), alive and in step with the live state while the
// session lasts. Python code that a match runs (a host's paths compared in
// a set, a replaced `re`) cannot start another session on the same anchor:
// the nested one raises RuntimeError instead of changing the index under
// the running one.
class Session {
public:
    explicit Session(PyObject* anchor);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Engine& engine() const { return engine_; }

private:
    py::Ref ref_;
    Engine& engine_;
};

}  // namespace core::hierarchy
