// `Scene._Virtual`: a snapshot of the operator's answers for the hierarchies
// below given roots, so that the matcher never has to call the host.
//
// The answers live in one native table keyed by path (hashed and compared the
// way a dictionary does it), one entry per path holding the five answers as
// the host gave them. The upload walks the hierarchy with an explicit stack,
// so depth costs heap, not C stack, and it refuses a hierarchy whose children
// lead back to one of their own ancestors instead of walking it forever.
//
// Every host call may run arbitrary Python code, including code that uploads
// or empties this very snapshot. No pointer or index into the table is kept
// across such a call without checking the table's epoch afterwards.
#include "core/scene/scene.hpp"

#include "core/paths.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace core::scene {

using py::Ref;

namespace {

struct Entry {
    Ref key;
    Py_hash_t hash;
    Ref exists;
    Ref name;
    Ref type;
    Ref parent;
    Ref children;
    // A false children answer is kept as an empty list, made on the first
    // read: most objects are leaves, and this spares the upload a container
    // per leaf (and the collector the work of tracking them).
    bool leaf;
    // All four answers after the existence answer come from one pass of the
    // upload: false from the moment an upload starts asking them again until
    // it has stored the children. Records are made of complete entries only.
    bool complete;
};

// A slot of the open-addressing index: 0 when free, else a tag taken from
// the key's hash in the high half and the entry index plus one in the low
// half, so probing rarely has to touch the entries themselves.
using Slot = uint64_t;

inline uint32_t tag_of(Py_hash_t hash) {
    const auto h = static_cast<uint64_t>(hash);
    return static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
}
inline Slot make_slot(Py_hash_t hash, int32_t index) {
    return (static_cast<uint64_t>(tag_of(hash)) << 32) | static_cast<uint32_t>(index + 1);
}
inline int32_t slot_index(Slot slot) { return static_cast<int32_t>(static_cast<uint32_t>(slot)) - 1; }
inline uint32_t slot_tag(Slot slot) { return static_cast<uint32_t>(slot >> 32); }

struct Store {
    std::vector<Entry> entries;
    std::vector<Slot> slots;  // empty or a power of two in size
    uint64_t version = 0;     // changes when an entry is added or the store is emptied
    uint64_t epoch = 0;       // changes when the store is emptied: entry indices go stale
};

struct Tables {
    PyObject_HEAD
    Store store;
};

PyTypeObject TablesType;

constexpr size_t kMinSlots = 8;
constexpr int kPerturbShift = 5;

void place(Store& s, Py_hash_t hash, int32_t index) {
    const size_t mask = s.slots.size() - 1;
    size_t perturb = static_cast<size_t>(hash);
    size_t i = static_cast<size_t>(hash) & mask;
    while (s.slots[i] != 0) {
        perturb >>= kPerturbShift;
        i = (i * 5 + perturb + 1) & mask;
    }
    s.slots[i] = make_slot(hash, index);
}

void grow(Store& s) {
    size_t size = s.slots.empty() ? kMinSlots : s.slots.size();
    while ((s.entries.size() + 1) * 3 > size * 2) size *= 2;
    s.slots.assign(size, 0);
    for (size_t i = 0; i < s.entries.size(); ++i) place(s, s.entries[i].hash, static_cast<int32_t>(i));
}

// The index of the entry whose key equals `key`, or -1; then `*free`, when
// given, is the free slot that ended the search. Comparisons may run Python
// code; when that changes the store the search starts over.
Py_ssize_t find(Tables* t, PyObject* key, Py_hash_t hash, size_t* free = nullptr) {
    Store& s = t->store;
    for (;;) {
        if (s.slots.empty()) return -1;
        const size_t mask = s.slots.size() - 1;
        const uint32_t tag = tag_of(hash);
        size_t perturb = static_cast<size_t>(hash);
        size_t i = static_cast<size_t>(hash) & mask;
        bool restart = false;
        for (;;) {
            const Slot slot = s.slots[i];
            if (slot == 0) {
                if (free) *free = i;
                return -1;
            }
            if (slot_tag(slot) == tag) {
                const int32_t index = slot_index(slot);
                const Entry& e = s.entries[index];
                if (e.key.get() == key) return index;
                if (e.hash == hash) {
                    Ref stored = e.key;
                    const uint64_t version = s.version;
                    const int eq = PyObject_RichCompareBool(stored, key, Py_EQ);
                    if (eq < 0) py::raise();
                    if (s.version != version) {
                        restart = true;
                        break;
                    }
                    if (eq) return index;
                }
            }
            perturb >>= kPerturbShift;
            i = (i * 5 + perturb + 1) & mask;
        }
        if (!restart) return -1;
    }
}

// The hash of a key; a text's kept hash is read without a call.
inline Py_hash_t hash_of(PyObject* key) {
    if (PyUnicode_CheckExact(key)) {
        const Py_hash_t kept = reinterpret_cast<PyASCIIObject*>(key)->hash;
        if (kept != -1) return kept;
    }
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) py::raise();
    return hash;
}

Py_ssize_t find_or_add(Tables* t, PyObject* key) {
    const Py_hash_t hash = hash_of(key);
    size_t free = 0;
    const Py_ssize_t found = find(t, key, hash, &free);
    if (found >= 0) return found;
    Store& s = t->store;
    if (s.entries.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        PyErr_NoMemory();
        py::raise();
    }
    const bool full = (s.entries.size() + 1) * 3 > s.slots.size() * 2;
    if (full) grow(s);
    const auto index = static_cast<int32_t>(s.entries.size());
    s.entries.push_back(Entry{Ref::borrow(key), hash, {}, {}, {}, {}, {}, false, false});
    // After a growth the key is placed anew; otherwise the free slot that
    // ended the search is where it goes.
    if (full) {
        place(s, hash, index);
    } else {
        s.slots[free] = make_slot(hash, index);
    }
    ++s.version;
    return index;
}

// Empties the store. The answers are released only once the store is
// consistent again, since releasing them may run Python code.
void clear(Tables* t) {
    Store& s = t->store;
    std::vector<Entry> released;
    released.swap(s.entries);
    if (!s.slots.empty()) s.slots.assign(s.slots.size(), 0);
    ++s.version;
    ++s.epoch;
}

int tables_traverse(PyObject* self, visitproc visit, void* arg) {
    for (const Entry& e : reinterpret_cast<Tables*>(self)->store.entries) {
        Py_VISIT(e.key.get());
        Py_VISIT(e.exists.get());
        Py_VISIT(e.name.get());
        Py_VISIT(e.type.get());
        Py_VISIT(e.parent.get());
        Py_VISIT(e.children.get());
    }
    return 0;
}

int tables_clear(PyObject* self) {
    clear(reinterpret_cast<Tables*>(self));
    return 0;
}

void tables_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* t = reinterpret_cast<Tables*>(self);
    clear(t);
    t->store.~Store();
    PyObject_GC_Del(self);
}

void ready_tables() {
    if (TablesType.tp_flags & Py_TPFLAGS_READY) return;
    TablesType.tp_name = "core.SnapshotTables";
    TablesType.tp_basicsize = sizeof(Tables);
    TablesType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    TablesType.tp_doc = "The answers kept by a scene snapshot.";
    TablesType.tp_traverse = tables_traverse;
    TablesType.tp_clear = tables_clear;
    TablesType.tp_dealloc = tables_dealloc;
    py::check(PyType_Ready(&TablesType));
}

Ref new_tables() {
    ready_tables();
    auto* t = PyObject_GC_New(Tables, &TablesType);
    if (!t) py::raise();
    new (&t->store) Store();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(t));
    return Ref::steal(reinterpret_cast<PyObject*>(t));
}

Ref tables_of(PyObject* self) {
    Ref t = py::getattr(self, CORE_ID("_tables"));
    if (!Py_IS_TYPE(t.get(), &TablesType)) py::raise(PyExc_TypeError, "the snapshot has no tables of its own");
    return t;
}

Tables* as_tables(const Ref& t) { return reinterpret_cast<Tables*>(t.get()); }

// ---------------------------------------------------------------------------
// The upload.

// One level of the walk: the paths still to visit and whose children they are.
struct Frame {
    Ref items;           // an exact list, read by position, or an iterator
    Py_ssize_t pos;      // next position in the list; -1 for an iterator
    Ref owner;           // the path whose children these are; null for the roots
    Py_ssize_t owner_index;
};

Frame open_frame(PyObject* items, PyObject* owner, Py_ssize_t owner_index) {
    if (PyList_CheckExact(items)) return Frame{Ref::borrow(items), 0, Ref::borrow(owner), owner_index};
    return Frame{py::check(PyObject_GetIter(items)), -1, Ref::borrow(owner), owner_index};
}

// Starts loading the index slot that `path` will be looked up in, when its
// hash is known without running any code: the lookup then finds it in cache.
inline void prefetch(const Store& s, PyObject* path) {
    if (s.slots.empty() || !PyUnicode_CheckExact(path)) return;
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(path)->hash;
    if (hash == -1) return;
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(&s.slots[static_cast<size_t>(hash) & (s.slots.size() - 1)]);
#endif
}

// The next path of the frame. For a list the path after it is prefetched,
// a whole object's host calls ahead of its lookup.
Ref next_item(Frame& f, const Store& s) {
    if (f.pos >= 0) {
        const Py_ssize_t size = PyList_GET_SIZE(f.items.get());
        if (f.pos >= size) return {};
        PyObject* item = PyList_GET_ITEM(f.items.get(), f.pos);
        if (++f.pos < size) prefetch(s, PyList_GET_ITEM(f.items.get(), f.pos));
        return Ref::borrow(item);
    }
    PyObject* v = PyIter_Next(f.items);
    if (!v && PyErr_Occurred()) py::raise();
    return Ref::steal(v);
}

// The truth of a host answer; the common answers are told apart without a
// call.
inline bool truth(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    if (PyList_CheckExact(o)) return PyList_GET_SIZE(o) != 0;
    return py::truthy(o);
}

class Upload {
public:
    Upload(Tables* tables, PyObject* op) : t_(tables), op_(op), epoch_(tables->store.epoch) {}

    // Depth first, each subtree complete before its next sibling; per
    // existing path the host is asked object_exists, name_from_path,
    // get_type, get_parent and get_children, in this order.
    void run(PyObject* roots) {
        frames_.push_back(open_frame(roots, nullptr, -1));
        while (!frames_.empty()) {
            Ref path = next_item(frames_.back(), t_->store);
            if (!path) {
                close_frame();
                continue;
            }
            // The host is asked first: a path it cannot take fails there,
            // before the snapshot hashes it.
            Ref exists = py::call_method(op_, CORE_ID("object_exists"), path);
            Py_ssize_t index = find_or_add(t_, path);
            resync(path, index);
            if (on_chain(index)) {
                PyErr_Format(PyExc_ValueError, "the scene hierarchy leads back to %R below itself", path.get());
                py::raise();
            }
            store(path, index, &Entry::exists, exists);
            if (!truth(exists)) continue;
            begin_answers(path, index);

            store(path, index, &Entry::name, py::call_method(op_, CORE_ID("name_from_path"), path));
            store(path, index, &Entry::type, py::call_method(op_, CORE_ID("get_type"), path));
            store(path, index, &Entry::parent, py::call_method(op_, CORE_ID("get_parent"), path));
            Ref children = py::call_method(op_, CORE_ID("get_children"), path);
            if (!truth(children)) {
                store_leaf(path, index);
                continue;
            }
            store(path, index, &Entry::children, children);

            Frame frame = open_frame(children, path, index);
            if (frame.pos == 0 && PyList_GET_SIZE(frame.items.get()) > 0)
                prefetch(t_->store, PyList_GET_ITEM(frame.items.get(), 0));
            resync(path, index);
            frame.owner_index = index;
            mark(index, true);
            frames_.push_back(std::move(frame));
        }
    }

private:
    bool on_chain(Py_ssize_t index) const {
        return static_cast<size_t>(index) < chain_.size() && chain_[index];
    }

    void mark(Py_ssize_t index, bool value) {
        const auto i = static_cast<size_t>(index);
        if (i >= chain_.size()) chain_.resize(i + 1 > chain_.size() * 2 ? i + 1 : chain_.size() * 2, 0);
        chain_[i] = value;
    }

    void close_frame() {
        Frame done = std::move(frames_.back());
        frames_.pop_back();
        if (done.owner && t_->store.epoch == epoch_) mark(done.owner_index, false);
    }

    // Called after anything that may have run Python code: when the store
    // was emptied meanwhile, the ancestors and the current path are found
    // (or entered) again under their new indices.
    void resync(const Ref& path, Py_ssize_t& index) {
        if (t_->store.epoch != epoch_) [[unlikely]]
            reenter(path, index);
    }

    void reenter(const Ref& path, Py_ssize_t& index) {
        while (t_->store.epoch != epoch_) {
            epoch_ = t_->store.epoch;
            chain_.assign(chain_.size(), 0);
            for (Frame& f : frames_) {
                if (!f.owner) continue;
                f.owner_index = find_or_add(t_, f.owner);
                mark(f.owner_index, true);
            }
            index = find_or_add(t_, path);
        }
    }

    // The previous answer is released only after the new one is in place:
    // releasing it may run Python code.
    void store(const Ref& path, Py_ssize_t& index, Ref Entry::*field, Ref value) {
        resync(path, index);
        Entry& e = t_->store.entries[index];
        std::swap(e.*field, value);
        if (field == &Entry::children) {
            e.leaf = false;
            e.complete = true;
        }
    }

    void store_leaf(const Ref& path, Py_ssize_t& index) {
        resync(path, index);
        Entry& e = t_->store.entries[index];
        Ref previous = std::move(e.children);
        e.leaf = true;
        e.complete = true;
    }

    void begin_answers(const Ref& path, Py_ssize_t& index) {
        resync(path, index);
        t_->store.entries[index].complete = false;
    }

    Tables* t_;
    PyObject* op_;
    uint64_t epoch_;
    std::vector<Frame> frames_;
    std::vector<uint8_t> chain_;  // by entry index: an ancestor of the path being visited
};

// ---------------------------------------------------------------------------
// Members.

PyObject* Virtual_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_tables"), new_tables());
    py::setattr(a[0], CORE_ID("_operator"), a[1]);
    Py_RETURN_NONE;
}

PyObject* Virtual_offload(PyObject* const* a) {
    Ref t = tables_of(a[0]);
    clear(as_tables(t));
    Py_RETURN_NONE;
}

PyObject* Virtual_upload(PyObject* const* a) {
    PyObject* self = a[0];
    if (py::truthy(a[2])) py::call_method(self, CORE_ID("offload"));
    Ref t = tables_of(self);
    Ref op = py::getattr(self, CORE_ID("_operator"));
    Upload(as_tables(t), op).run(a[1]);
    Py_RETURN_NONE;
}

// The stored answer for `path`, or null when there is none.
Ref stored(PyObject* self, PyObject* path, Ref Entry::*field) {
    Ref t = tables_of(self);
    const Py_ssize_t index = find(as_tables(t), path, hash_of(path));
    if (index < 0) return {};
    return as_tables(t)->store.entries[index].*field;
}

PyObject* Virtual_object_exists(PyObject* const* a) {
    Ref v = stored(a[0], a[1], &Entry::exists);
    return v ? v.release() : Py_NewRef(Py_False);
}

PyObject* Virtual_get_type(PyObject* const* a) {
    Ref v = stored(a[0], a[1], &Entry::type);
    return v ? v.release() : PyUnicode_New(0, 0);
}

PyObject* Virtual_get_parent(PyObject* const* a) {
    Ref v = stored(a[0], a[1], &Entry::parent);
    return v ? v.release() : Py_NewRef(Py_None);
}

// The stored children of the entry at `index` for `path`; the empty list of
// a leaf is made now and kept. Null when there is no children entry.
Ref children_of(Tables* t, PyObject* path, Py_ssize_t index) {
    if (index < 0) return {};
    const Entry& e = t->store.entries[index];
    if (e.children || !e.leaf) return e.children;
    // Making the list may start a collection, and finalizers may change the
    // store: look the path up again before keeping the list.
    Ref made = py::check(PyList_New(0));
    const Py_ssize_t again = find(t, path, hash_of(path));
    if (again < 0) return {};
    Entry& entry = t->store.entries[again];
    if (entry.children || !entry.leaf) return entry.children;
    entry.children = made;
    entry.leaf = false;
    return made;
}

PyObject* Virtual_get_children(PyObject* const* a) {
    Ref t = tables_of(a[0]);
    Ref v = children_of(as_tables(t), a[1], find(as_tables(t), a[1], hash_of(a[1])));
    return v ? v.release() : PyList_New(0);
}

// The name, type and children of the entry at `index` for `path`, when the
// entry is complete; false for a path the snapshot does not hold and for one
// whose answers an upload is still asking for (or broke off asking).
bool complete_answers(Tables* tables, PyObject* path, Py_ssize_t index, Ref& name, Ref& type, Ref& children) {
    if (index < 0) return false;
    const Entry& e = tables->store.entries[index];
    if (!e.complete || !e.name || !e.type) return false;
    name = e.name;
    type = e.type;
    children = children_of(tables, path, index);
    return static_cast<bool>(children);
}

// The answers for `path` when this snapshot's own object_exists confirms it
// and they are complete.
bool own_answers(Tables* tables, PyObject* path, Ref& name, Ref& type, Ref& children) {
    Py_ssize_t index = find(tables, path, hash_of(path));
    const uint64_t epoch = tables->store.epoch;
    PyObject* v = index >= 0 ? tables->store.entries[index].exists.get() : nullptr;
    Ref exists = Ref::borrow(v ? v : Py_False);
    if (!py::truthy(exists)) return false;
    // The truth test may run host code that empties the store.
    if (tables->store.epoch != epoch) index = find(tables, path, hash_of(path));
    return complete_answers(tables, path, index, name, type, children);
}

// One record per path of `roots` that this snapshot's own object_exists
// confirms, in the order of `roots`. A path whose answers are not complete (an
// upload is asking for them, or one failed before it had them all) is skipped
// like a path the snapshot does not hold.
PyObject* Virtual_get_locations(PyObject* const* a) {
    PyObject* self = a[0];
    Ref t = tables_of(self);
    Tables* tables = as_tables(t);
    Ref location = mod::SceneVirtualLocation.get();
    Ref exists_method = py::getattr(self, CORE_ID("object_exists"));
    const bool own_exists = is_own_method(exists_method, self, Virtual_object_exists);
    Ref result = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(a[1]));
    while (PyObject* next = PyIter_Next(it)) {
        Ref path = Ref::steal(next);
        Ref name, type, children;
        if (own_exists) {
            if (!own_answers(tables, path, name, type, children)) continue;
        } else {
            if (!py::truthy(py::call(exists_method, path))) continue;
            const Py_ssize_t index = find(tables, path, hash_of(path));
            if (!complete_answers(tables, path, index, name, type, children)) continue;
        }
        Ref record = py::call(location, name, path, type, children);
        py::check(PyList_Append(result, record));
    }
    if (PyErr_Occurred()) py::raise();
    return result.release();
}

// ---------------------------------------------------------------------------
// `_Location`.

PyObject* Location_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("name"), a[1]);
    py::setattr(self, CORE_ID("path"), a[2]);
    py::setattr(self, CORE_ID("type"), a[3]);
    if (py::truthy(a[4])) {
        py::setattr(self, CORE_ID("children"), a[4]);
    } else {
        Ref empty = py::check(PyList_New(0));
        py::setattr(self, CORE_ID("children"), empty);
    }
    Py_RETURN_NONE;
}

PyObject* Location_hash(PyObject* const* a) {
    Ref path = py::getattr(a[0], CORE_ID("path"));
    return PyLong_FromSsize_t(hash_of(path));
}

// Equal to any record of this class or a derived one with an equal path;
// never to anything else, a plain path text included.
PyObject* Location_eq(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* other = a[1];
    Ref cls = mod::SceneVirtualLocation.get();
    if (!py::check(PyObject_IsInstance(other, cls))) Py_RETURN_FALSE;
    Ref other_path = py::getattr(other, CORE_ID("path"));
    Ref own_path = py::getattr(self, CORE_ID("path"));
    Ref differ = py::check(PyObject_RichCompare(other_path, own_path, Py_NE));
    return py::boolean(!py::truthy(differ)).release();
}

const ClassDecl kLocation{
    "_Location",
    nullptr,
    "A short description of the scene object.",
    {
        def("__init__", "name, path, type, children", Location_init),
        def("__hash__", "", Location_hash),
        def("__eq__", "other", Location_eq),
    },
};

}  // namespace

std::unique_ptr<SnapshotReader> SnapshotReader::of(PyObject* snapshot) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(snapshot, CORE_ID("_tables"), &found) < 0) py::raise();
    Ref tables = Ref::steal(found);
    if (!tables || !Py_IS_TYPE(tables.get(), &TablesType)) return nullptr;
    Ref locations = py::getattr(snapshot, CORE_ID("get_locations"));
    Ref exists = py::getattr(snapshot, CORE_ID("object_exists"));
    if (!is_own_method(locations, snapshot, Virtual_get_locations) ||
        !is_own_method(exists, snapshot, Virtual_object_exists))
        return nullptr;
    return std::unique_ptr<SnapshotReader>(new SnapshotReader(std::move(tables)));
}

// One step of `get_locations` with the snapshot's own `object_exists`.
bool SnapshotReader::read(PyObject* path, Ref& name, Ref& type, Ref& children) const {
    return own_answers(as_tables(tables_), path, name, type, children);
}

const ClassDecl kVirtual{
    "_Virtual",
    "_QueryOp",
    "A thread safe implementation of the scene query\n    that does not depend on a specific dcc api.\n    ",
    {
        def("__init__", "operator", Virtual_init),
        def("offload", "", Virtual_offload),
        def("upload", "roots, clear=True", Virtual_upload),
        def("object_exists", "path", Virtual_object_exists),
        def("get_type", "path", Virtual_get_type),
        def("get_parent", "path", Virtual_get_parent),
        def("get_children", "path", Virtual_get_children),
        def("get_locations", "roots", Virtual_get_locations),
        nested(kLocation),
    },
};

}  // namespace core::scene
