// The scan and the loader in one native walk, while the matcher, its search
// and anchor, and the scanner's own steps are the module's own.
//
// The steps of a scan match the same hierarchy three times (the mask of the
// first level, the whole match, the load) and read every remaining root of
// a root scope again on each pass. Here the pattern's levels are read once,
// the roots of a root scope are read from the snapshot once, each pass asks
// only the roots still left, and the whole match records the tree that the
// load would build: when a layer fits, the load of it gives the very same
// responses, so its joints are made from that record.
//
// What the steps leave behind is left as well: the live capture state and
// the search's working fields are those of the last step (the last mask of
// a scan, the last layer of a load). The host hears of each joint in the
// order of the steps, after the layer's walk; the matcher is not in use
// while its hooks run.
#include "core/buffer/buffer.hpp"

#include "core/base/collector.hpp"

#include "core/hierarchy/layer.hpp"
#include "core/paths.hpp"
#include "core/scene/scene.hpp"

#include <memory>
#include <unordered_map>

namespace core::buffer {

using hierarchy::Engine;
using hierarchy::Layer;
using hierarchy::Loc;
using hierarchy::ScopeInfo;
using hierarchy::Session;
using py::Ref;
using scene::SnapshotReader;

namespace {

// The parts a native walk stands in for.
struct Parts {
    Ref hierarchy;
    Ref search;
    Ref logic;
    Ref snapshot;
    Ref op;
    std::unique_ptr<SnapshotReader> reader;  // null: the records are asked for
};

bool own_parts(PyObject* scanner, Parts& p) {
    if (!is_own_method(py::getattr(scanner, CORE_ID("_load")), scanner, Scanner__load)) return false;
    p.hierarchy = py::getattr(scanner, CORE_ID("_hierarchy"));
    // The loader reads the matcher's `pattern` and `search`, the matcher's
    // own questions its `_pattern` and `_search`: they must be the same.
    p.search = py::getattr(p.hierarchy, CORE_ID("_search"));
    if (py::getattr(p.hierarchy, CORE_ID("search")).get() != p.search.get()) return false;
    if (py::getattr(p.hierarchy, CORE_ID("pattern")).get() != py::getattr(p.hierarchy, CORE_ID("_pattern")).get())
        return false;
    p.logic = py::getattr(p.search, CORE_ID("logic"));
    if (!hierarchy::search_is_own(p.search, p.logic)) return false;
    p.snapshot = py::getattr(p.search, CORE_ID("_operator"));
    p.reader = SnapshotReader::of(p.snapshot);
    p.op = py::getattr(scanner, CORE_ID("_op"));
    return true;
}

// One level of the pattern as the search reads it, and what a joint takes
// of each of its rules.
struct Level {
    Ref list;
    std::vector<ScopeInfo> infos;
    struct Fields {
        Ref stamp, name, icon, color;
        bool texts = false;  // stamp and name passed through `_str`
    };
    std::vector<Fields> fields;
};

// The levels of the pattern met so far, by the identity of their list.
class Levels {
public:
    Level& of(PyObject* scopes) {
        auto found = index_.find(scopes);
        if (found != index_.end()) return *found->second;
        auto level = std::make_unique<Level>();
        level->list = Ref::borrow(scopes);
        hierarchy::load_scopes(level->infos, scopes);
        for (const ScopeInfo& info : level->infos) {
            Level::Fields f;
            if (info.rule) {
                f.stamp = py::getattr(info.rule, CORE_ID("stamp"));
                f.name = py::getattr(info.rule, CORE_ID("name"));
                f.icon = py::getattr(info.rule, CORE_ID("icon"));
                f.color = py::getattr(info.rule, CORE_ID("color"));
            }
            level->fields.push_back(std::move(f));
        }
        Level& made = *level;
        index_.emplace(scopes, level.get());
        levels_.push_back(std::move(level));
        return made;
    }

private:
    std::vector<std::unique_ptr<Level>> levels_;
    std::unordered_map<PyObject*, Level*> index_;
};

// The records of the objects at `paths`, in order, as the snapshot's
// `get_locations` gives them.
void read_locations(Layer& layer, PyObject* snapshot, const SnapshotReader* reader, PyObject* paths) {
    if (!reader) {
        Ref locations = py::call_method(snapshot, CORE_ID("get_locations"), paths);
        hierarchy::load_locations(layer, locations);
        return;
    }
    Ref it = py::check(PyObject_GetIter(paths));
    while (PyObject* next = PyIter_Next(it)) {
        Loc loc;
        loc.path = Ref::steal(next);
        if (!reader->read(loc.path, loc.name, loc.type, loc.children)) continue;
        loc.has_children = py::truthy(loc.children);
        layer.locs.push_back(std::move(loc));
    }
    if (PyErr_Occurred()) py::raise();
}

// A matched object and what was matched below it.
struct Node {
    Loc loc;
    Level* level;
    size_t scope;
    std::vector<Node> children;
};

// The layer search of the objects at `paths` against one level, and the
// levels below, with the answers the steps would give. `strict` is the
// whole match (false at the first level that does not fit); otherwise the
// load, which takes what fits and never fails. The layers of one depth are
// run in one reused layer.
class Walker {
public:
    Walker(const Parts& parts, Levels& levels, bool strict)
        : snapshot_(parts.snapshot), reader_(parts.reader.get()), levels_(levels), strict_(strict) {}

    bool walk(Engine& engine, PyObject* paths, PyObject* scopes, std::vector<Node>& out) {
        engine_ = &engine;
        return run(0, paths, nullptr, scopes, out);
    }

    // The same for the records of the first layer, read already.
    bool walk(Engine& engine, std::vector<Loc>& locs, PyObject* scopes, std::vector<Node>& out) {
        engine_ = &engine;
        return run(0, nullptr, &locs, scopes, out);
    }

    // The layer that ran last, its records as `get_locations` makes them.
    const Layer& last() {
        Layer& layer = *layers_.at(last_);
        Ref location;
        for (Loc& loc : layer.locs) {
            if (loc.obj) continue;
            if (!location) location = mod::SceneVirtualLocation.get();
            loc.obj = py::call(location, loc.name, loc.path, loc.type, loc.children);
        }
        return layer;
    }

private:
    Layer& layer_at(size_t depth, const Level& level) {
        while (layers_.size() <= depth) layers_.push_back(std::make_unique<Layer>());
        Layer& layer = *layers_[depth];
        if (layer.scopes.get() != level.list.get()) {
            layer.scopes = level.list;
            layer.infos = level.infos;
        }
        layer.exact = Ref::borrow(Py_True);
        layer.exact_flag = true;
        layer.locs.clear();
        layer.wrong = false;
        return layer;
    }

    bool run(size_t depth, PyObject* paths, std::vector<Loc>* locs, PyObject* scopes, std::vector<Node>& out) {
        py::RecursionGuard guard(" while loading a hierarchy");
        Level& level = levels_.of(scopes);
        Layer& layer = layer_at(depth, level);
        if (locs) {
            layer.locs.swap(*locs);
        } else if (paths) {
            read_locations(layer, snapshot_, reader_, paths);
        }
        hierarchy::guess_layer(*engine_, layer);
        layer.wrong = hierarchy::judge_layer(*engine_, layer);
        last_ = depth;
        return respond(depth, layer, level, out);
    }

    bool respond(size_t depth, Layer& layer, Level& level, std::vector<Node>& out) {
        bool empty = true;
        if (!layer.wrong)
            for (const auto& taken : layer.taken) empty = empty && taken.empty();
        if (empty) return !strict_ || (hierarchy::all_optional(layer) && layer.locs.empty());
        for (size_t s = 0; s < layer.infos.size(); ++s) {
            const ScopeInfo& info = layer.infos[s];
            for (uint32_t index : layer.taken[s]) {
                // The load keeps the layer's records for the search's fields.
                Loc& loc = layer.locs[index];
                Node node{strict_ ? std::move(loc) : loc, &level, s, {}};
                if (node.loc.has_children || !info.leaf) {
                    if (!run(depth + 1, node.loc.children, nullptr, info.children, node.children)) return false;
                } else if (!strict_) {
                    // The load asks the search about the empty level below.
                    run(depth + 1, nullptr, nullptr, info.children, node.children);
                }
                out.push_back(std::move(node));
            }
        }
        return true;
    }

    Engine* engine_ = nullptr;  // of the session the walk runs in
    PyObject* snapshot_;
    const SnapshotReader* reader_;
    Levels& levels_;
    bool strict_;
    std::vector<std::unique_ptr<Layer>> layers_;
    size_t last_ = 0;
};

// The joints of `nodes`, each made after the joints below it and announced
// to the host as it is made. The texts that a rule gives its joints are made
// once.
Ref make_joints(PyObject* op, const JointMaker& make, std::vector<Node>& nodes) {
    py::RecursionGuard guard(" while loading a hierarchy");
    Ref joints = py::check(PyList_New(0));
    for (Node& node : nodes) {
        Ref children = make_joints(op, make, node.children);
        Level::Fields& f = node.level->fields[node.scope];
        if (!f.texts) {
            f.stamp = make.text(f.stamp);
            f.name = make.text(f.name);
            f.texts = true;
        }
        Ref joint = make(f.stamp, node.loc.name, node.loc.path, f.name, children, f.icon, f.color);
        py::check(PyList_Append(joints, joint));
        announce(op, joint);
    }
    return joints;
}

// The joints of a load: under the ghost joint when the pattern has a ghost.
Ref loaded(PyObject* scanner, PyObject* op, bool ghost, const JointMaker& make, std::vector<Node>& nodes) {
    Ref joints = make_joints(op, make, nodes);
    if (!ghost) return joints;
    Ref wrapped = py::check(PyList_New(0));
    if (PyList_GET_SIZE(joints.get()) == 0) return wrapped;
    Ref joint = ghost_joint(scanner, joints);
    py::check(PyList_Append(wrapped, joint));
    announce(op, joint);
    return wrapped;
}

// --- The scan ----------------------------------------------------------------

// One path of a root scope, and its record in the snapshot.
struct Entry {
    Ref path;
    int64_t loc = -1;  // index in the scope's records; -1 when the snapshot does not hold it
    bool left = true;  // still in the scope
};

// A root scope read once: its paths still left, and the records of those
// the snapshot holds, which each pass offers to the first level.
//
// A pass costs what the level examines, not what the scope holds: the mask
// is first tried on the records of the first few paths left, and that answer
// stands when every scope of the level took as many as its maximum there
// (what follows could not change what it takes); otherwise the window grows
// until it does, or holds every path left. Paths taken out are marked, and
// the list of paths is compacted once the marked ones are many.
class RootScope {
public:
    RootScope(const Parts& parts, PyObject* paths) {
        Items items(paths);
        while (Ref path = items.next()) {
            Entry entry{path, -1, true};
            Ref single = py::check(PyList_New(1));
            PyList_SET_ITEM(single.get(), 0, Py_NewRef(path.get()));
            const size_t before = records_.locs.size();
            read_locations(records_, parts.snapshot, parts.reader.get(), single);
            if (records_.locs.size() > before) entry.loc = static_cast<int64_t>(before);
            while (records_.locs.size() > before + 1) records_.locs.pop_back();
            order_.push_back(entries_.size());
            entries_.push_back(std::move(entry));
        }
    }

    // The mask of the first level over what is left: the records the level
    // takes, in the order of its responses; none when it takes nothing.
    std::vector<uint32_t> mask(Engine& engine, const Level& level) {
        Layer& layer = records_;
        if (layer.scopes.get() != level.list.get()) {
            layer.scopes = level.list;
            layer.infos = level.infos;
        }
        layer.exact = Ref::borrow(Py_False);
        layer.exact_flag = false;
        for (size_t want = kFirstWindow;; want *= 4) {
            const bool whole = window(layer.pool, want);
            const bool guessed = hierarchy::guess_pool(engine, layer);
            if (whole || settled(layer, guessed)) break;
            engine.rollback(layer.start);
        }
        std::vector<uint32_t> taken;
        if (hierarchy::judge_layer(engine, layer)) return taken;
        for (const auto& indices : layer.taken) taken.insert(taken.end(), indices.begin(), indices.end());
        return taken;
    }

    const Loc& record(uint32_t index) const { return records_.locs[index]; }

    // Takes the first path equal to `path` out of what is left.
    void remove(PyObject* path) {
        for (size_t i = head_; i < order_.size(); ++i) {
            Entry& entry = entries_[order_[i]];
            if (!entry.left) continue;
            PyObject* held = entry.path.get();
            if (held != path && !py::check(PyObject_RichCompareBool(held, path, Py_EQ))) continue;
            entry.left = false;
            ++taken_out_;
            while (head_ < order_.size() && !entries_[order_[head_]].left) {
                ++head_;
                --taken_out_;
            }
            if (taken_out_ > (order_.size() - head_) / 2) compact();
            return;
        }
        Ref error = py::call(PyExc_ValueError, py::str("list.remove(x): x not in list"));
        py::raise_instance(error);
    }

    // What is left, as a list.
    Ref left() const {
        Ref paths = py::check(PyList_New(0));
        for (size_t i = head_; i < order_.size(); ++i) {
            const Entry& entry = entries_[order_[i]];
            if (entry.left) py::check(PyList_Append(paths, entry.path));
        }
        return paths;
    }

private:
    static constexpr size_t kFirstWindow = 8;

    // The records of the first `want` paths left that the snapshot holds, in
    // order; true when they are all there are.
    bool window(std::vector<uint32_t>& pool, size_t want) const {
        pool.clear();
        for (size_t i = head_; i < order_.size(); ++i) {
            const Entry& entry = entries_[order_[i]];
            if (!entry.left || entry.loc < 0) continue;
            if (pool.size() == want) return false;
            pool.push_back(static_cast<uint32_t>(entry.loc));
        }
        return true;
    }

    // Every scope of the level took its maximum: the locations after the
    // window could change nothing of the guess.
    static bool settled(const Layer& layer, bool guessed) {
        if (!guessed) return false;
        for (size_t s = 0; s < layer.infos.size(); ++s) {
            const ScopeInfo& info = layer.infos[s];
            if (info.rule && static_cast<long long>(layer.taken[s].size()) < info.maximum) return false;
        }
        return true;
    }

    void compact() {
        std::vector<size_t> kept;
        kept.reserve(order_.size() - head_ - taken_out_);
        for (size_t i = head_; i < order_.size(); ++i)
            if (entries_[order_[i]].left) kept.push_back(order_[i]);
        order_.swap(kept);
        head_ = 0;
        taken_out_ = 0;
    }

    std::vector<Entry> entries_;
    std::vector<size_t> order_;  // the entries in order; those before `head_` are all taken out
    size_t head_ = 0;
    size_t taken_out_ = 0;  // entries taken out at or after `head_`
    Layer records_;
};

}  // namespace

Ref scan_natively(PyObject* scanner, PyObject* roots) {
    Parts p;
    if (!own_parts(scanner, p) || !hierarchy::matcher_runs_own_steps(p.hierarchy)) return {};
    Ref scopes = py::check(PySequence_List(py::call_method(p.hierarchy, CORE_ID("root_scopes"), roots)));
    Ref result = py::check(PyList_New(0));
    if (PyList_GET_SIZE(scopes.get()) > 0) {
        Ref pattern = py::getattr(p.hierarchy, CORE_ID("_pattern"));
        Ref top = hierarchy::pattern_get(pattern);
        const bool ghost = py::truthy(py::call_method(pattern, CORE_ID("has_ghost")));
        Levels levels;
        const BucketMaker make_bucket;
        const JointMaker make_joint;
        Walker walker(p, levels, true);
        py::call_method(p.hierarchy, CORE_ID("find_anchors"));
        Ref left;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scopes.get()); ++i) {
            RootScope scope(p, PyList_GET_ITEM(scopes.get(), i));
            bool stale = false;
            while (true) {
                if (stale) py::call_method(p.hierarchy, CORE_ID("find_anchors"));
                std::vector<Node> nodes;
                bool fits = false;
                {
                    Session session(p.logic);
                    Engine& engine = session.engine();
                    // Each pass starts from no captures, as find_anchors
                    // leaves them; Python code run by the host's hooks may
                    // have left some.
                    stale = !stale && !engine.empty();
                    if (stale) continue;
                    Level& level = levels.of(top);
                    std::vector<uint32_t> taken = scope.mask(engine, level);
                    engine.rollback(0);
                    if (taken.empty()) break;
                    std::vector<Loc> locs;
                    for (uint32_t index : taken) locs.push_back(scope.record(index));
                    for (const Loc& loc : locs) scope.remove(loc.path);
                    fits = walker.walk(engine, locs, top, nodes);
                    engine.rollback(0);
                }
                if (fits) {
                    Ref joints = loaded(scanner, p.op, ghost, make_joint, nodes);
                    Items each(joints);
                    while (Ref joint = each.next()) py::check(PyList_Append(result, make_bucket(joint)));
                }
                CollectorPause::young_pass();
            }
            left = scope.left();
        }
        // The last step of the scan, the mask of what the last root scope
        // left, leaves the captures and the search's fields.
        py::call_method(p.hierarchy, CORE_ID("mask"), left);
    }
    return call_own_method(scanner, CORE_ID("_filter"), Scanner__filter, result);
}

Ref load_natively(PyObject* scanner, PyObject* roots) {
    Parts p;
    if (!own_parts(scanner, p)) return {};
    py::call_method(p.hierarchy, CORE_ID("find_anchors"));
    Ref pattern = py::getattr(p.hierarchy, CORE_ID("pattern"));
    Ref top = py::call_method(pattern, CORE_ID("get"));
    const bool ghost = py::truthy(py::call_method(pattern, CORE_ID("has_ghost")));
    Levels levels;
    std::vector<Node> nodes;
    {
        Session session(p.logic);
        Engine& engine = session.engine();
        Walker walker(p, levels, false);
        walker.walk(engine, roots, top, nodes);
        hierarchy::store_fields(p.search, engine, walker.last());
        hierarchy::store_state_hash(engine);
    }
    return loaded(scanner, p.op, ghost, JointMaker(), nodes);
}

}  // namespace core::buffer
