// The anchor engine (see engine.hpp).
//
// Which capture a usage takes: of the captures visible from the path under
// test, the one whose path shares the longest beginning with it. Visible
// captures are those made on paths whose parent parts begin the parent parts
// of the path under test, so they are found by looking up each beginning of
// those parts; within one such group the paths that share their text up to
// the name are kept sorted by name, and the longest shared beginning is at
// one of the two names next to the rest of the path under test.
#include "core/hierarchy/engine.hpp"

#include "core/base/rules.hpp"
#include "core/runtime.hpp"

#include <algorithm>
#include <new>

namespace core::hierarchy {

using py::Ref;

namespace {

// More compiled expressions than this and the cache starts over: a pattern
// whose usages take many different texts must not hold them all forever.
constexpr size_t kMaxCompiled = 16384;
// The same for the answers their patterns keep, all together.
constexpr size_t kMaxAnswersKept = 65536;

Text join_parts(const std::vector<View>& parts, size_t count) {
    Text key;
    for (size_t i = 0; i < count; ++i) {
        if (i) key.push_back(U'/');
        key.append(parts[i]);
    }
    return key;
}

bool starts_with(View text, View prefix) { return text.substr(0, prefix.size()) == prefix; }

Ref re_module() { return global(CORE_ID("re")); }

}  // namespace

// ---------------------------------------------------------------------------
// Keeping the index in step with the live state.

bool Engine::intact(PyObject* state, PyObject* table) const {
    if (state != state_.get() || table != table_.get()) return false;
    if (PyDict_GET_SIZE(table) != static_cast<Py_ssize_t>(defs_.size())) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    size_t i = 0;
    while (PyDict_Next(table, &pos, &key, &value)) {
        const Definition& d = defs_[i++];
        if (key != d.key.get() || value != d.set.get()) return false;
        if (PySet_GET_SIZE(value) != d.count) return false;
        Py_ssize_t count = 0;
        if (captures_sum(value, count) != d.sum) return false;
    }
    return true;
}

void Engine::sync(PyObject* anchor) {
    Ref state = py::getattr(anchor, CORE_ID("_state"));
    Ref table = py::getattr(state, CORE_ID("expressions"));
    if (!PyDict_Check(table.get())) {
        PyErr_Format(PyExc_TypeError, "the captures of an anchor state must be a dict, not %.100s",
                     Py_TYPE(table.get())->tp_name);
        py::raise();
    }
    log_.clear();
    applied_ = false;
    if (!intact(state, table)) rebuild(state, table);
}

void Engine::rebuild(PyObject* state, PyObject* table) {
    // The new definitions first: nothing of the old index is dropped before
    // the state has been read through without an error.
    std::vector<Definition> defs;
    std::vector<Registered> registered;
    {
        // Hashing a key may run Python code: the table is walked over a
        // private list of its items.
        Ref items = py::check(PyDict_Items(table));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            PyObject* key = PyTuple_GET_ITEM(item, 0);
            PyObject* value = PyTuple_GET_ITEM(item, 1);
            Text definition = text_of(key, "an anchor definition");
            if (!PySet_Check(value)) {
                PyErr_Format(PyExc_TypeError, "the captures of anchor definition %R must be a set, not %.100s", key,
                             Py_TYPE(value)->tp_name);
                py::raise();
            }
            auto [usage, regex] = unpack_anchor(definition);
            Definition d;
            d.key = Ref::borrow(key);
            d.set = Ref::borrow(value);
            d.key_hash = PyObject_Hash(key);
            if (d.key_hash == -1) py::raise();
            defs.push_back(std::move(d));
            registered.push_back(Registered{std::move(definition), std::move(usage), std::move(regex)});
        }
    }
    // Every capture must be a pair of texts before anything is replaced.
    for (const Definition& d : defs) {
        Py_ssize_t pos = 0;
        PyObject* capture;
        Py_hash_t hash;
        while (_PySet_NextEntry(d.set, &pos, &capture, &hash)) {
            if (!PyTuple_Check(capture) || PyTuple_GET_SIZE(capture) != 2 ||
                !PyUnicode_Check(PyTuple_GET_ITEM(capture, 0)) || !PyUnicode_Check(PyTuple_GET_ITEM(capture, 1))) {
                PyErr_Format(PyExc_TypeError, "an anchor capture must be a pair of texts (captured text, path), not %R",
                             capture);
                py::raise();
            }
        }
    }

    bool same_registry = registered.size() == registered_.size();
    for (size_t i = 0; same_registry && i < registered.size(); ++i)
        same_registry = registered[i].definition == registered_[i].definition;

    std::vector<Definition> old_defs;
    old_defs.swap(defs_);
    std::vector<Capture> old_caps;
    old_caps.swap(caps_);
    free_.clear();
    log_.clear();
    defs_ = std::move(defs);
    registered_ = std::move(registered);
    if (!same_registry) forget_compiled();
    state_ = Ref::borrow(state);
    table_ = Ref::borrow(table);

    for (uint32_t i = 0; i < defs_.size(); ++i) {
        Definition& d = defs_[i];
        Py_ssize_t pos = 0;
        PyObject* capture;
        Py_hash_t hash;
        while (_PySet_NextEntry(d.set, &pos, &capture, &hash)) {
            const uint32_t id = new_capture();
            Capture& c = caps_[id];
            c.def = i;
            c.tuple = Ref::borrow(capture);
            c.text = Ref::borrow(PyTuple_GET_ITEM(capture, 0));
            c.path = text_of(PyTuple_GET_ITEM(capture, 1), "a capture path");
            c.mixed = mix(static_cast<uint64_t>(hash));
            d.sum += c.mixed;
            ++d.count;
            if (PyUnicode_GET_LENGTH(c.text.get()) > 0) index(id);
        }
    }
}

uint32_t Engine::new_capture() {
    if (!free_.empty()) {
        const uint32_t id = free_.back();
        free_.pop_back();
        return id;
    }
    if (caps_.size() >= UINT32_MAX) throw std::bad_alloc();
    caps_.emplace_back();
    return static_cast<uint32_t>(caps_.size() - 1);
}

void Engine::index(uint32_t id) {
    Capture& c = caps_[id];
    const std::vector<View> parts = parent_parts(c.path);
    c.group = join_parts(parts, parts.size());
    c.depth = parts.size();
    c.name_at = name_start(c.path);
    Definition& d = defs_[c.def];
    if (d.at_depth.size() <= c.depth) d.at_depth.resize(c.depth + 1, 0);
    ++d.at_depth[c.depth];
    Group& group = d.groups[c.group];
    const View prefix = View(c.path).substr(0, c.name_at);
    SubGroup* sub = nullptr;
    for (SubGroup& s : group.subs)
        if (s.prefix == prefix) sub = &s;
    if (!sub) {
        group.subs.push_back(SubGroup{Text(prefix), std::set<uint32_t, NameLess>(NameLess{&caps_})});
        sub = &group.subs.back();
    }
    sub->names.insert(id);
    c.indexed = true;
}

void Engine::unindex(uint32_t id) {
    Capture& c = caps_[id];
    if (!c.indexed) return;
    c.indexed = false;
    Definition& d = defs_[c.def];
    --d.at_depth[c.depth];
    auto found = d.groups.find(View(c.group));
    if (found == d.groups.end()) return;
    std::vector<SubGroup>& subs = found->second.subs;
    const View prefix = View(c.path).substr(0, c.name_at);
    for (size_t i = 0; i < subs.size(); ++i) {
        if (subs[i].prefix != prefix) continue;
        subs[i].names.erase(id);
        if (subs[i].names.empty()) subs.erase(subs.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    if (subs.empty()) d.groups.erase(found);
}

bool Engine::add_capture(uint32_t def, PyObject* text, PyObject* path, const Text& path_text) {
    Definition& d = defs_[def];
    Ref tuple = py::tuple(text, path);
    const Py_ssize_t before = PySet_GET_SIZE(d.set.get());
    py::check(PySet_Add(d.set, tuple));
    if (PySet_GET_SIZE(d.set.get()) == before) return false;
    const Py_hash_t hash = PyObject_Hash(tuple);
    if (hash == -1) py::raise();
    const uint32_t id = new_capture();
    Capture& c = caps_[id];
    c = Capture{};
    c.def = def;
    c.tuple = tuple;
    c.text = Ref::borrow(text);
    c.path = path_text;
    c.mixed = mix(static_cast<uint64_t>(hash));
    d.sum += c.mixed;
    ++d.count;
    log_.push_back(id);
    index(id);
    return true;
}

void Engine::rollback(size_t mark) {
    while (log_.size() > mark) {
        const uint32_t id = log_.back();
        log_.pop_back();
        Capture& c = caps_[id];
        Definition& d = defs_[c.def];
        const int removed = PySet_Discard(d.set, c.tuple);
        if (removed < 0) PyErr_Clear();  // a pair of texts always hashes
        if (removed > 0) {
            d.sum -= c.mixed;
            --d.count;
        }
        unindex(id);
        Capture released = std::move(c);
        c = Capture{};
        free_.push_back(id);
    }
}

Py_hash_t Engine::hash() const {
    TableHash hash;
    for (const Definition& d : defs_) hash.add(d.key_hash, d.sum, d.count);
    return hash.value();
}

Ref Engine::table_at(size_t mark, Py_hash_t& hash) const {
    Ref table = py::check(PyDict_New());
    std::vector<Ref> sets;
    std::vector<uint64_t> sums;
    std::vector<Py_ssize_t> counts;
    for (const Definition& d : defs_) {
        Ref copy = py::check(PySet_New(d.set));
        py::check(PyDict_SetItem(table, d.key, copy));
        sets.push_back(copy);
        sums.push_back(d.sum);
        counts.push_back(d.count);
    }
    for (size_t i = mark; i < log_.size(); ++i) {
        const Capture& c = caps_[log_[i]];
        if (py::check(PySet_Discard(sets[c.def], c.tuple)) > 0) {
            sums[c.def] -= c.mixed;
            --counts[c.def];
        }
    }
    TableHash h;
    for (size_t i = 0; i < defs_.size(); ++i) h.add(defs_[i].key_hash, sums[i], counts[i]);
    hash = h.value();
    return table;
}

// ---------------------------------------------------------------------------
// Usages.

// A captured text as plain text of an expression: `re.escape` for the regular
// expression, and "<" and ">" escaped as well (the same characters to `re`),
// so that a name holding anchor syntax is no usage or definition once it is
// in the expression.
const Text& Engine::escaped(uint32_t id) {
    Capture& c = caps_[id];
    if (!c.has_escaped) {
        Ref re = re_module();
        Ref escape = py::getattr(re, CORE_ID("escape"));
        Text text;
        if (PyUnicode_CheckExact(c.text.get()) && is_own_pattern_escape(escape)) {
            // The pattern module's own escape, written directly.
            const Text plain = text_of(c.text, "a captured text");
            text.reserve(plain.size() + 4);
            for (char32_t ch : plain) {
                if (ch == U'<' || ch == U'>' || escaped_by_pattern_module(ch)) text.push_back(U'\\');
                text.push_back(ch);
            }
        } else {
            Ref escaped = py::call(escape, c.text.get());
            const Text plain = text_of(escaped, "an escaped capture");
            text.reserve(plain.size());
            for (char32_t ch : plain) {
                if (ch == U'<' || ch == U'>') text.push_back(U'\\');
                text.push_back(ch);
            }
        }
        Capture& again = caps_[id];
        again.escaped = std::move(text);
        again.has_escaped = true;
        return again.escaped;
    }
    return c.escaped;
}

namespace {

// Whether a capture path names `path` itself or one of its ancestors, given
// the length of the beginning they share.
bool on_the_way(View capture_path, View path, size_t shared) {
    return shared == capture_path.size() && (shared == path.size() || is_path_separator(path[shared]));
}

}  // namespace

// The visible capture whose path shares the longest beginning with `path`
// (-1 when none is visible). Of equal ones a capture made on the object or
// on one of its ancestors wins, then the nearer group.
int64_t Engine::best_visible(const Definition& d, View path, const PathKeys& keys) const {
    if (d.groups.empty()) return -1;
    int64_t best = -1;
    size_t best_length = 0;
    bool best_on_the_way = false;
    auto consider = [&](uint32_t id, size_t length) {
        const bool on_way = on_the_way(caps_[id].path, path, length);
        if (best < 0 || length > best_length || (length == best_length && on_way && !best_on_the_way)) {
            best = id;
            best_length = length;
            best_on_the_way = on_way;
        }
    };
    for (size_t depth = keys.depth() + 1; depth-- > 0;) {
        if (!d.any_at(depth)) continue;
        auto found = d.groups.find(keys.key(depth));
        if (found == d.groups.end()) continue;
        for (const SubGroup& sub : found->second.subs) {
            if (!starts_with(path, sub.prefix)) {
                consider(*sub.names.begin(), shared_prefix(sub.prefix, path));
                continue;
            }
            // Sorted by name, the longest shared beginning is next to where
            // the rest of the path would stand; the name of the next part of
            // the path is looked up by itself.
            const View rest = path.substr(sub.prefix.size());
            const NameLess& less = sub.names.key_comp();
            auto candidate = [&](uint32_t id) {
                consider(id, sub.prefix.size() + shared_prefix(less.name(id), rest));
            };
            auto next = sub.names.lower_bound(rest);
            if (next != sub.names.end()) candidate(*next);
            if (next != sub.names.begin()) candidate(*std::prev(next));
            size_t part = 0;
            while (part < rest.size() && !is_path_separator(rest[part])) ++part;
            auto own = sub.names.lower_bound(rest.substr(0, part));
            if (own != sub.names.end() && less.name(*own) == rest.substr(0, part)) candidate(*own);
        }
    }
    return best;
}

// Every visible capture in the order usages try them: longest shared
// beginning first, captures made on the way to the path before others.
std::vector<uint32_t> Engine::visible_in_order(const Definition& d, View path, const PathKeys& keys) const {
    struct Found {
        size_t length;
        bool on_way;
        uint32_t id;
    };
    std::vector<Found> found;
    for (size_t depth = keys.depth() + 1; depth-- > 0;) {
        if (!d.any_at(depth)) continue;
        auto group = d.groups.find(keys.key(depth));
        if (group == d.groups.end()) continue;
        for (const SubGroup& sub : group->second.subs) {
            for (uint32_t id : sub.names) {
                const size_t length = shared_prefix(caps_[id].path, path);
                found.push_back(Found{length, on_the_way(caps_[id].path, path, length), id});
            }
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.length != b.length ? a.length > b.length : a.on_way && !b.on_way;
    });
    std::vector<uint32_t> ids;
    for (const Found& f : found) ids.push_back(f.id);
    return ids;
}

// The expression with every usage of a registered definition replaced by the
// capture it takes from `path`, escaped, or deleted when none is visible.
Text Engine::replace(View expression, PyObject* path) {
    follow_re();
    for (const Registered& r : registered_)
        if (contains(expression, r.usage)) return replace(expression, text_of(path, "a path"));
    return Text(expression);
}

void Engine::read_keys(View path, PathKeys& keys) {
    parent_parts_into(path, keys.parts);
    keys.joined.clear();
    keys.ends.assign(1, 0);
    for (size_t i = 0; i < keys.parts.size(); ++i) {
        if (i) keys.joined.push_back(U'/');
        keys.joined.append(keys.parts[i]);
        keys.ends.push_back(keys.joined.size());
    }
}

Text Engine::replace(View expression, const Text& path_text) {
    Text expr(expression);
    bool have_keys = false;
    // Kept between calls for their storage; moved out while in use, so that
    // nothing run meanwhile (the escape below may run Python code) reaches
    // the storage in use.
    PathKeys keys = std::move(keys_);
    struct GiveBack {
        PathKeys& from;
        PathKeys& to;
        ~GiveBack() { to = std::move(from); }
    } give_back{keys, keys_};
    for (size_t i = 0; i < defs_.size(); ++i) {
        const Text& usage = registered_[i].usage;
        if (!contains(expr, usage)) continue;
        if (!have_keys) {
            read_keys(path_text, keys);
            have_keys = true;
        }
        const int64_t best = best_visible(defs_[i], path_text, keys);
        if (best >= 0) {
            const Text& with = escaped(static_cast<uint32_t>(best));
            if (!contains(with, usage)) {
                expr = replace_all(expr, usage, with);
            } else {
                // The captured text holds the usage itself: each further
                // visible capture replaces what the one before put in.
                for (uint32_t id : visible_in_order(defs_[i], path_text, keys)) {
                    if (!contains(expr, usage)) break;
                    Text text = escaped(id);
                    expr = replace_all(expr, usage, text);
                }
            }
        }
        if (contains(expr, usage)) expr = replace_all(expr, usage, U"");
    }
    return expr;
}

bool Engine::has_anchor(View expression) const {
    for (const Registered& r : registered_)
        if (contains(expression, r.definition)) return true;
    return false;
}

bool Engine::has_sub_anchor(View expression) const {
    for (const Registered& r : registered_)
        if (contains(expression, r.usage)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Compiled expressions and the captures of a match.

Engine::Plan& Engine::plan(View expression) {
    if (last_plan_ && View(*last_expression_) == expression) return *last_plan_;
    auto found = plans_.find(expression);
    if (found == plans_.end()) {
        Plan p;
        p.any_usage = has_sub_anchor(expression);
        found = plans_.emplace(Text(expression), p).first;
    }
    last_expression_ = &found->first;
    last_plan_ = &found->second;
    return found->second;
}

void Engine::forget_compiled() {
    answers_kept_ = 0;
    last_expression_ = nullptr;
    last_plan_ = nullptr;
    plans_.clear();
    compiled_.clear();
}

// What the engine keeps was made by the module's `re` in place then: the
// compiled expressions and the escaped captures. Once host code has put
// another `re` in its place, they are made anew by that one. Called as a
// match, an extract or a replace begins, before anything kept is reached.
void Engine::follow_re() {
    Ref re = re_module();
    if (re.get() == re_.get()) return;
    forget_compiled();
    for (Capture& c : caps_) {
        c.has_escaped = false;
        c.escaped.clear();
    }
    re_ = std::move(re);
}

Engine::Compiled& Engine::compiled(View known) {
    auto found = compiled_.find(known);
    if (found != compiled_.end()) return found->second;
    return compiled_.emplace(Text(known), Compiled{}).first->second;
}

Regex& Engine::regex_of(Compiled& c, View known) {
    if (!c.regex.made()) {
        Regex regex(apply(known), Regex::Use::Match);
        regex.prepare();
        c.regex = std::move(regex);
    }
    return c.regex;
}

Engine::Extract Engine::build_extract(View known, uint32_t def) {
    auto [start, end] = split_two(known, registered_[def].definition);
    Extract e;
    if (!start.empty()) {
        Text pattern = apply(start);
        if (pattern.empty() || pattern.front() != U'^') pattern.insert(pattern.begin(), U'^');
        e.start = Regex(std::move(pattern), Regex::Use::Prefix);
        e.start.prepare();
    }
    if (!end.empty()) {
        Text pattern = apply(end);
        if (pattern.empty() || pattern.back() != U'$') pattern.push_back(U'$');
        e.end = Regex(std::move(pattern), Regex::Use::Suffix);
        e.end.prepare();
    }
    return e;
}

void Engine::list_definitions(Compiled& c, View known) const {
    if (c.listed) return;
    for (uint32_t i = 0; i < registered_.size(); ++i)
        if (contains(known, registered_[i].definition)) c.defs.push_back(i);
    c.listed = true;
}

void Engine::extract_with(Compiled& c, View known, PyObject* name, PyObject* path, const Text& path_text) {
    list_definitions(c, known);
    if (c.defs.empty()) return;
    for (size_t k = 0; k < c.defs.size(); ++k) {
        // Built on first use, one after the other: a definition that cannot
        // be cut raises after the captures of those before it were added.
        if (k == c.extracts.size()) c.extracts.push_back(build_extract(known, c.defs[k]));
        Extract& e = c.extracts[k];
        Ref captured = Ref::borrow(name);
        if (e.start.made()) captured = e.start.cut(captured);
        if (e.end.made()) captured = e.end.cut(captured);
        if (!PyUnicode_Check(captured.get())) py::raise(PyExc_TypeError, "a captured name must be a text");
        if (PyUnicode_GET_LENGTH(captured.get()) > 0) add_capture(c.defs[k], captured, path, path_text);
    }
}

void Engine::extract(View expression, PyObject* name, PyObject* path) {
    if (!has_anchor(expression)) return;
    follow_re();
    const Text path_text = text_of(path, "a path");
    extract_with(compiled(expression), expression, name, path, path_text);
}

bool Engine::match(View expression, PyObject* name, PathText& path) {
    follow_re();
    if (compiled_.size() >= kMaxCompiled || answers_kept_ >= kMaxAnswersKept) forget_compiled();
    Plan& p = plan(expression);
    Text known;
    Compiled* c;
    if (!p.any_usage) {
        if (!p.direct) p.direct = &compiled(expression);
        c = p.direct;
    } else {
        known = replace(expression, path.text());
        // Usages filled in with captures differ from object to object: a
        // text that holds no anchor and stands for plain text is tested as
        // it is, with nothing kept for it.
        bool matched = false;
        if (!has_anchor(known) && !has_sub_anchor(known) && Regex::match_plain(known, name, matched)) return matched;
        c = &compiled(known);
    }
    const View text = p.any_usage ? View(known) : expression;
    Regex& regex = regex_of(*c, text);
    const size_t kept = regex.answers();
    const bool matched = regex.match(name);
    if (regex.answers() > kept) answers_kept_ += regex.answers() - kept;
    if (!matched) return false;
    list_definitions(*c, text);
    if (!c->defs.empty()) extract_with(*c, text, name, path.object(), path.text());
    return true;
}

// ---------------------------------------------------------------------------
// Life as a Python object.

int Engine::traverse(visitproc visit, void* arg) const {
    Py_VISIT(state_.get());
    Py_VISIT(re_.get());
    Py_VISIT(table_.get());
    for (const Definition& d : defs_) {
        Py_VISIT(d.key.get());
        Py_VISIT(d.set.get());
    }
    for (const Capture& c : caps_) {
        Py_VISIT(c.tuple.get());
        Py_VISIT(c.text.get());
    }
    for (const auto& entry : compiled_) {
        Py_VISIT(entry.second.regex.compiled());
        for (const Extract& e : entry.second.extracts) {
            Py_VISIT(e.start.compiled());
            Py_VISIT(e.end.compiled());
        }
    }
    return 0;
}

void Engine::clear() {
    // Moved out first: releasing the references may run Python code.
    Ref state = std::move(state_);
    Ref table = std::move(table_);
    std::vector<Definition> defs;
    defs.swap(defs_);
    std::vector<Capture> caps;
    caps.swap(caps_);
    auto compiled = std::move(compiled_);
    Ref re = std::move(re_);
    forget_compiled();
    registered_.clear();
    free_.clear();
    log_.clear();
}

namespace {

struct EngineObject {
    PyObject_HEAD
    Engine engine;
};

PyTypeObject EngineType;

int engine_traverse(PyObject* self, visitproc visit, void* arg) {
    return reinterpret_cast<EngineObject*>(self)->engine.traverse(visit, arg);
}

int engine_clear(PyObject* self) {
    reinterpret_cast<EngineObject*>(self)->engine.clear();
    return 0;
}

void engine_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* e = reinterpret_cast<EngineObject*>(self);
    e->engine.clear();
    e->engine.~Engine();
    PyObject_GC_Del(self);
}

Ref new_engine() {
    if (!(EngineType.tp_flags & Py_TPFLAGS_READY)) {
        EngineType.tp_name = "core.AnchorEngine";
        EngineType.tp_basicsize = sizeof(EngineObject);
        EngineType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        EngineType.tp_doc = "The capture index and compiled expressions of an anchor.";
        EngineType.tp_traverse = engine_traverse;
        EngineType.tp_clear = engine_clear;
        EngineType.tp_dealloc = engine_dealloc;
        py::check(PyType_Ready(&EngineType));
    }
    auto* e = PyObject_GC_New(EngineObject, &EngineType);
    if (!e) py::raise();
    new (&e->engine) Engine();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(e));
    return Ref::steal(reinterpret_cast<PyObject*>(e));
}

Ref engine_ref(PyObject* anchor) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(anchor, CORE_ID("_engine"), &found) < 0) py::raise();
    Ref engine = Ref::steal(found);
    if (engine && Py_IS_TYPE(engine.get(), &EngineType)) return engine;
    engine = new_engine();
    py::setattr(anchor, CORE_ID("_engine"), engine);
    return engine;
}

}  // namespace

Session::Session(PyObject* anchor)
    : ref_(engine_ref(anchor)), engine_(reinterpret_cast<EngineObject*>(ref_.get())->engine) {
    if (engine_.busy_)
        py::raise(PyExc_RuntimeError, "the anchor is matching already: it cannot be used from within its own match");
    engine_.sync(anchor);
    engine_.busy_ = true;
}

Session::~Session() { engine_.busy_ = false; }

}  // namespace core::hierarchy
