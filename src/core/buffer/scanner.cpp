// `Scene._Scanner`: finds, in the host's selection, the hierarchies that fit
// the current project's pattern and loads them into the buffer; and the
// reload, which rebuilds every loaded hierarchy from the scene.
//
// A scan reads the selection once, fills the snapshot below the selection
// roots, and then lets the matcher take the roots layer by layer: a layer
// whose hierarchies fit the whole pattern becomes buckets of joints (one
// under a ghost joint when the pattern has a ghost). A failure of the host
// or the matcher while scanning, up to the final write, is logged and
// answers `Failure`: the scan then tells the host that the joints it
// announced are gone and puts back what the buffer and the scene file held.
#include "core/buffer/buffer.hpp"

#include "core/base/collector.hpp"
#include "core/base/support.hpp"
#include "core/paths.hpp"
#include "core/project/project.hpp"

#include <unordered_map>
#include <unordered_set>

namespace core::buffer {

using py::Ref;

namespace {

PyObject* Scanner__scan(PyObject* const* a);
PyObject* Scanner__find_scope_roots(PyObject* const* a);
PyObject* Scanner__find_scope_root(PyObject* const* a);
PyObject* Scanner__choose_name(PyObject* const* a);
PyObject* Scanner__reload_bucket(PyObject* const* a);

Ref op_of(PyObject* self) { return py::getattr(self, CORE_ID("_op")); }
Ref buffer_of(PyObject* self) { return py::getattr(self, CORE_ID("_buffer")); }
Ref hierarchy_of(PyObject* self) { return py::getattr(self, CORE_ID("_hierarchy")); }

// Fires the callback list `name` of the scanner's callbacks.
void fire(PyObject* self, PyObject* name) {
    Ref callbacks = py::getattr(self, CORE_ID("_callbacks"));
    py::call_method(callbacks, name);
}

// op.select(*paths)
void select(PyObject* op, PyObject* paths) {
    Ref method = py::getattr(op, CORE_ID("select"));
    Ref args = py::check(PySequence_Tuple(paths));
    Ref done = py::check(PyObject_Call(method, args, nullptr));
}

Ref flattened(PyObject* groups) {
    Ref paths = py::check(PyList_New(0));
    Items each(groups);
    while (Ref group = each.next()) {
        Items inner(group);
        while (Ref path = inner.next()) py::check(PyList_Append(paths, path));
    }
    return paths;
}

// `held`: the set of the loaded root paths.
bool shares_a_path(PyObject* selection, PyObject* held) {
    Ref selected = py::check(PySet_New(selection));
    Ref common = py::check(PyNumber_And(selected, held));
    return PySet_GET_SIZE(common.get()) > 0;
}

// A new list of the items of `items`, each once (by hash and equality), the
// first of each kept, in their order.
Ref first_of_each(PyObject* items) {
    Ref seen = py::check(PySet_New(nullptr));
    Ref kept = py::check(PyList_New(0));
    Items each(items);
    while (Ref item = each.next()) {
        const Py_ssize_t before = PySet_GET_SIZE(seen.get());
        py::check(PySet_Add(seen, item));
        if (PySet_GET_SIZE(seen.get()) > before) py::check(PyList_Append(kept, item));
    }
    return kept;
}

// Each path of `roots` once, in the order first met: a hierarchy with
// several of its objects selected is reached once per object. A list that
// holds no path twice is passed on itself; any other iterable has been read
// by now, so what it held is.
Ref once_each(Ref roots) {
    Ref kept = first_of_each(roots);
    const bool same = PyList_CheckExact(roots.get()) && PyList_GET_SIZE(kept.get()) == PyList_GET_SIZE(roots.get());
    return same ? roots : kept;
}

// The paths of `roots` that are not among the loaded root paths `held`.
Ref not_loaded(Ref roots, PyObject* held) {
    if (PySet_GET_SIZE(held) == 0) return roots;
    Ref kept = py::check(PyList_New(0));
    Items paths(roots);
    while (Ref path = paths.next())
        if (!py::check(PySet_Contains(held, path))) py::check(PyList_Append(kept, path));
    return kept;
}

// The buckets of `result` none of whose roots is among the loaded root paths
// `held`: a hierarchy that is loaded already is not loaded a second time,
// whatever the user changed of its bucket since.
Ref without_loaded(Ref result, PyObject* held) {
    if (PySet_GET_SIZE(held) == 0) return result;
    Ref get_roots = mod::SceneBufferGetRoots.get();
    Ref kept = py::check(PyList_New(0));
    Items buckets(result);
    while (Ref bucket = buckets.next()) {
        Ref roots = call_own(get_roots.get(), Buffer_get_roots, py::getattr(bucket, CORE_ID("joint")));
        bool loaded = false;
        Items paths(roots);
        while (Ref path = paths.next())
            if ((loaded = py::check(PySet_Contains(held, path)) != 0)) break;
        if (!loaded) py::check(PyList_Append(kept, bucket));
    }
    return kept;
}

// --- What the host was told of ------------------------------------------------

// The joints that one scan told the host of (its `postscript_scan_append`
// was called for them), in the order told, and those of them that it has
// told the host are gone again. A scan or a reload under way keeps one on
// the thread's stack; a loader run inside it over the same operator (the
// scan's own, or one that a hook starts) records there.
//
// Each one also notes, for every joint that either hook was called with
// over that operator while it is under way (by it, by the buffer, or by a
// scan that a hook started), which call came last, and whether the scene
// file's stored copy was asked to be erased or written. A hook that raises
// may have done its work or not: a call is counted as made.
class Told {
public:
    // The last hook call made with a joint.
    enum class Last { None, Appended, Removed, RemoveRaised };

    explicit Told(PyObject* op)
        : op_(op), joints_(py::check(PyList_New(0))), noted_(py::check(PyList_New(0))) {
        stack().push_back(this);
    }
    ~Told() { stack().pop_back(); }
    Told(const Told&) = delete;
    Told& operator=(const Told&) = delete;

    // The innermost one over `op` on this thread, or null.
    static Told* over(PyObject* op) {
        auto& all = stack();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if ((*it)->op_ == op) return *it;
        return nullptr;
    }

    // Notes on every one over `op` on this thread that a hook was called
    // with `joint`, or that the stored copy was asked to change.
    static void note(PyObject* op, PyObject* joint, Last last) {
        for (Told* told : stack())
            if (told->op_ == op) {
                told->note(joint, last);
                if (last == Last::Removed) ++told->removals_;
            }
    }
    static void note_stored(PyObject* op) {
        for (Told* told : stack())
            if (told->op_ == op) told->stored_ = true;
    }
    // The module's own `_clear` takes `bucket` out and tells of its joints
    // itself, so their calls are noted.
    static void note_taking_out(PyObject* op, PyObject* bucket) {
        for (Told* told : stack())
            if (told->op_ == op && told->taken_out_.insert(bucket).second) {
                try {
                    py::check(PyList_Append(told->noted_, bucket));
                } catch (const py::Error&) {
                    told->taken_out_.erase(bucket);
                    throw;
                }
            }
    }

    void add(PyObject* joint) { py::check(PyList_Append(joints_, joint)); }

    // The hook told of `joint` (one added before) raised.
    void add_raised(PyObject* joint) { append_raised_.insert(joint); }

    Last last(PyObject* joint) const {
        auto found = last_.find(joint);
        return found == last_.end() ? Last::None : found->second;
    }

    // Whether the stored copy was asked to be erased or written.
    bool stored() const { return stored_; }

    // How many removals were noted so far.
    std::size_t removals() const { return removals_; }

    // Whether the module's own `_clear` took `bucket` out.
    bool taken_out(PyObject* bucket) const { return taken_out_.count(bucket) != 0; }

    // Tells the host that every joint told of and not yet told gone is gone,
    // but those of `kept` (the joints of the scan's result), as a bucket
    // that leaves the buffer is announced: a joint first, then those below
    // it, tree by tree in the order told.
    void tell_gone(const std::unordered_set<PyObject*>* kept) {
        std::unordered_set<PyObject*> pending;
        const Py_ssize_t n = PyList_GET_SIZE(joints_.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* joint = PyList_GET_ITEM(joints_.get(), i);
            if (!gone_.count(joint) && !(kept && kept->count(joint))) pending.insert(joint);
        }
        if (pending.empty()) return;
        std::unordered_set<PyObject*> below;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref joint = Ref::borrow(PyList_GET_ITEM(joints_.get(), i));
            if (!pending.count(joint.get())) continue;
            Items children(py::getattr(joint, CORE_ID("children")));
            while (Ref child = children.next())
                if (pending.count(child.get())) below.insert(child.get());
        }
        // The list only grows while a scan runs and holds every joint in it,
        // so the addresses above stay those of the same joints.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(joints_.get()); ++i) {
            Ref joint = Ref::borrow(PyList_GET_ITEM(joints_.get(), i));
            if (pending.count(joint.get()) && !below.count(joint.get())) tell_tree(joint, pending);
        }
        // What a hook moved out of its tree meanwhile.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(joints_.get()); ++i) {
            Ref joint = Ref::borrow(PyList_GET_ITEM(joints_.get(), i));
            if (pending.count(joint.get()) && !gone_.count(joint.get())) tell_one(joint);
        }
    }

private:
    static std::vector<Told*>& stack() {
        thread_local std::vector<Told*> all;
        return all;
    }

    // `noted_` holds every joint noted, so that its address stays its own.
    // A joint told of without a removal before stands as one never noted,
    // so the scan's own joints cost no entry; a removal that raised was
    // noted when it was called (nothing is made while its error is set).
    void note(PyObject* joint, Last last) {
        auto found = last_.find(joint);
        if (found == last_.end()) {
            if (last != Last::Removed) return;
            py::check(PyList_Append(noted_, joint));
            last_.emplace(joint, last);
        } else {
            found->second = last;
        }
    }

    // A removal whose hook raised counts as made; the joint is told gone
    // again should the telling go on. A joint whose hook raised, either
    // telling it of or telling it gone, may have no row: a host may refuse
    // to remove it, and an ordinary error of that removal is dropped.
    void tell_one(const Ref& joint) {
        if (append_raised_.count(joint.get()) || last(joint.get()) == Last::RemoveRaised)
            best_effort([&] { announce_gone(op_, joint); });
        else
            announce_gone(op_, joint);
        gone_.insert(joint.get());
    }

    // `top` and the pending joints below it that are not told gone yet.
    void tell_tree(const Ref& top, const std::unordered_set<PyObject*>& pending) {
        if (gone_.count(top.get())) return;
        tell_one(top);
        each_joint_below(top, [&](const Ref& joint) {
            if (!pending.count(joint.get()) || gone_.count(joint.get())) return false;
            tell_one(joint);
            return true;
        });
    }

    PyObject* op_;  // held by the scan
    Ref joints_;
    std::unordered_set<PyObject*> append_raised_;  // of `joints_`
    std::unordered_set<PyObject*> gone_;
    Ref noted_;
    std::unordered_map<PyObject*, Last> last_;
    std::unordered_set<PyObject*> taken_out_;  // of `noted_`
    std::size_t removals_ = 0;
    bool stored_ = false;
};

// The joints of the buckets of `result`, each tree whole.
std::unordered_set<PyObject*> joints_of(PyObject* result) {
    std::unordered_set<PyObject*> joints;
    Items buckets(result);
    while (Ref bucket = buckets.next()) {
        Ref root = py::getattr(bucket, CORE_ID("joint"));
        joints.insert(root.get());
        each_joint_below(root, [&](const Ref& joint) {
            joints.insert(joint.get());
            return true;
        });
    }
    return joints;
}

}  // namespace

// The joint counts as told of once the hook is called, whether it then
// answers or raises: a hook may raise after its view took the joint in.
void announce(PyObject* op, PyObject* joint) {
    Told* told = Told::over(op);
    if (told) told->add(joint);
    Told::note(op, joint, Told::Last::Appended);
    try {
        py::call_method(op, CORE_ID("postscript_scan_append"), joint);
    } catch (const py::Error&) {
        if (told) told->add_raised(joint);
        throw;
    }
}

void announce_gone(PyObject* op, PyObject* joint) {
    Told::note(op, joint, Told::Last::Removed);
    try {
        py::call_method(op, CORE_ID("postscript_scan_remove"), joint);
    } catch (const py::Error&) {
        Told::note(op, joint, Told::Last::RemoveRaised);
        throw;
    }
}

void note_stored_asked(PyObject* op) { Told::note_stored(op); }

void note_taking_out(PyObject* op, PyObject* bucket) { Told::note_taking_out(op, bucket); }

namespace {

// --- The scan --------------------------------------------------------------

PyObject* Scanner_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_api"), a[1]);
    py::setattr(self, CORE_ID("_op"), a[2]);
    py::setattr(self, CORE_ID("_virtual"), a[3]);
    py::setattr(self, CORE_ID("_hierarchy"), a[4]);
    py::setattr(self, CORE_ID("_buffer"), a[5]);
    py::setattr(self, CORE_ID("_callbacks"), a[6]);
    Py_RETURN_NONE;
}

// The guarded part of a scan: erase (when replacing), fill the snapshot
// below the selection roots, find the roots to start from (each once) and
// scan them; an appending scan (`held`: the set of the loaded root paths) leaves out
// what is loaded already. It starts from none of the loaded roots, so the
// layers form of the new roots alone and the host hears only of joints the
// buffer keeps; what a scan of the host's own still finds of them is left
// out of its result, and the host is told it is gone. `stored_erased` tells whether the erase took the stored
// copy away.
Ref scan_selection(PyObject* self, PyObject* op, PyObject* buffer, PyObject* held, bool& stored_erased) {
    if (!held) erase_buffer(buffer, stored_erased);
    Ref scene_roots = py::call_method(op, CORE_ID("get_selection_roots"));
    py::call_method(py::getattr(self, CORE_ID("_virtual")), CORE_ID("upload"), scene_roots);
    Ref roots = once_each(
        call_own_method(self, CORE_ID("_find_scope_roots"), Scanner__find_scope_roots, scene_roots));
    if (held) roots = not_loaded(std::move(roots), held);
    Ref result = call_own_method(self, CORE_ID("_scan"), Scanner__scan, roots);
    return held ? without_loaded(std::move(result), held) : result;
}

// Runs one step of putting back: an error of the `Exception` family is
// logged and answers false, so that the next step still runs; anything else
// goes on.
template <class F>
bool logged_step(F&& step) {
    try {
        step();
        return true;
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        log_exception_object(take_exception());
        return false;
    }
}

// The buffer's list made what it was before a scan (`previous`), but for
// any buckets it holds now that it did not hold then and that are not of the
// scan's `result`, which follow; answers the buckets of `previous` that it
// no longer held, and sets `now` to the list as it is made. Nothing is
// changed when the list is so already.
Ref put_back(PyObject* buffer, PyObject* previous, PyObject* result, Ref& now) {
    Ref before = py::check(PySequence_List(previous));
    Ref held = py::check(PySequence_List(call_own_method(buffer, CORE_ID("get"), Buffer_get)));
    Ref added = result ? py::check(PySequence_List(result)) : py::check(PyList_New(0));
    std::unordered_set<PyObject*> was;
    std::unordered_set<PyObject*> still;
    std::unordered_set<PyObject*> found;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(before.get()); ++i) was.insert(PyList_GET_ITEM(before.get(), i));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.get()); ++i) still.insert(PyList_GET_ITEM(held.get(), i));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(added.get()); ++i) found.insert(PyList_GET_ITEM(added.get(), i));
    Ref missing = py::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(before.get()); ++i) {
        PyObject* bucket = PyList_GET_ITEM(before.get(), i);
        if (!still.count(bucket)) py::check(PyList_Append(missing, bucket));
    }
    Ref order = py::check(PySequence_List(before));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.get()); ++i) {
        PyObject* bucket = PyList_GET_ITEM(held.get(), i);
        if (!was.count(bucket) && !found.count(bucket)) py::check(PyList_Append(order, bucket));
    }
    bool same = PyList_GET_SIZE(order.get()) == PyList_GET_SIZE(held.get());
    for (Py_ssize_t i = 0; same && i < PyList_GET_SIZE(held.get()); ++i)
        same = PyList_GET_ITEM(order.get(), i) == PyList_GET_ITEM(held.get(), i);
    if (!same) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.get()); ++i)
            call_own_method(buffer, CORE_ID("remove"), Buffer_remove, PyList_GET_ITEM(held.get(), i));
        call_own_method(buffer, CORE_ID("add"), Buffer_add, order);
    }
    now = same ? held : order;
    return missing;
}

// Puts back what a failed scan changed, and only that: the buckets that left
// the buffer (the erase of a replacing scan, or a hook that cleared it) come
// back, those the scan added leave, and the stored copy is written again
// when the scan asked for it to be erased or written (its own erase or
// write, or a hook's clear, whatever the hook answered) or when buckets came
// back; then each joint of the buffer that the host was told is gone during
// the scan, and not told of again since, is announced again, children
// first. A joint whose removal hook raised may still have its row: it is
// told gone once more before it is announced, and an ordinary error of that
// removal (a host that had no row left to remove) is dropped. A bucket that
// left through a host's own erase or `_clear`, or on another thread, had its
// joints told gone unseen: those that no hook call was noted for are taken
// as told gone and announced again. A hook that takes buckets out meanwhile
// (a user's clear) ends the announcing of their joints. A step that fails is
// logged and the next one still runs, but nothing is announced unless the
// buckets are back; a failing hook ends the announcing.
void restore(Told& told, PyObject* op, PyObject* buffer, PyObject* previous, PyObject* result, bool stored_erased) {
    Ref missing;
    Ref held;
    const bool back = logged_step([&] { missing = put_back(buffer, previous, result, held); });
    const bool returned = back && PyList_GET_SIZE(missing.get()) > 0;
    if (stored_erased || told.stored() || returned)
        logged_step([&] { call_own_method(buffer, CORE_ID("update"), Buffer_update); });
    if (!back) return;
    logged_step([&] {
        std::unordered_set<PyObject*> left;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(missing.get()); ++i)
            left.insert(PyList_GET_ITEM(missing.get(), i));
        // The buffer's buckets, read again once a hook told of a removal.
        std::size_t seen = told.removals();
        Ref now;
        std::unordered_set<PyObject*> still;
        Items buckets(held);
        while (Ref bucket = buckets.next()) {
            const bool unseen = left.count(bucket.get()) && !told.taken_out(bucket.get());
            Ref joint = py::getattr(bucket, CORE_ID("joint"));
            each_joint_children_first(joint, [&](const Ref& j) {
                if (told.removals() != seen) {
                    now = py::check(PySequence_List(call_own_method(buffer, CORE_ID("get"), Buffer_get)));
                    still.clear();
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(now.get()); ++i)
                        still.insert(PyList_GET_ITEM(now.get(), i));
                    seen = told.removals();
                }
                if (now && !still.count(bucket.get())) return;
                Told::Last last = told.last(j.get());
                if (unseen && last == Told::Last::None) last = Told::Last::Removed;
                if (last != Told::Last::Removed && last != Told::Last::RemoveRaised) return;
                if (last == Told::Last::RemoveRaised) {
                    best_effort([&] { announce_gone(op, j); });
                    if (told.removals() == seen + 1) seen = told.removals();  // its own
                }
                announce(op, j);
            });
        }
    });
}

// Undoes a failed scan: the host is told that the joints the scan announced
// are gone, then what the scan changed is put back. A failing hook ends the
// telling and is logged; an interrupt in it goes on once the buffer and the
// stored copy are put back.
void undo(Told& told, PyObject* op, PyObject* buffer, PyObject* previous, PyObject* result, bool stored_erased) {
    try {
        logged_step([&] { told.tell_gone(nullptr); });
    } catch (const py::Error&) {
        while_failing([&] { restore(told, op, buffer, previous, result, stored_erased); });
        throw;
    }
    restore(told, op, buffer, previous, result, stored_erased);
}

// The scan keeps the collector paused (see CollectorPause): the joints it
// makes live on in the buffer.
//
// Everything from the erase of a replacing scan to the final write answers
// for the scan: when a step fails, the host is told that the joints the scan
// announced are gone, and the buffer and the stored copy get back what they
// held before. Of a scan that succeeds, the host keeps exactly the joints of
// the new buckets.
PyObject* Scanner_upload_buffer(PyObject* const* a) {
    PyObject* self = a[0];
    CollectorPause pause;
    const bool append = py::truthy(a[1]);
    Ref op = op_of(self);
    Ref buffer = buffer_of(self);
    Ref selection = py::call_method(op, CORE_ID("get_selection"));
    Ref groups = call_own_method(buffer, CORE_ID("get_path_groups"), Buffer_get_path_groups);
    Ref loaded = flattened(groups);
    Ref held = append ? py::check(PySet_New(loaded)) : Ref();
    if (append && shares_a_path(selection, held)) {
        fire(self, CORE_ID("used_scan_selection"));
        return project::status(false).release();
    }
    const bool empty = !py::truthy(selection);
    if (!append && empty) select(op, loaded);
    if (empty) {
        fire(self, CORE_ID("empty_scan_selection"));
        return project::status(false).release();
    }
    Ref previous = call_own_method(buffer, CORE_ID("get"), Buffer_get);
    bool stored_erased = false;
    Told told(op);
    Ref found;  // the buckets of the result, in a list
    bool any = false;  // the result, tested for truth once: None of a host's `_scan` found nothing
    try {
        Ref result = scan_selection(self, op, buffer, held.get(), stored_erased);
        any = py::truthy(result);
        if (!any)
            found = py::check(PyList_New(0));
        else
            found = PyList_CheckExact(result.get()) ? result : py::check(PySequence_List(result));
        const std::unordered_set<PyObject*> kept = joints_of(found);
        told.tell_gone(&kept);
        select(op, selection);
        if (any) {
            call_own_method(buffer, CORE_ID("add"), Buffer_add, found);
            call_own_method_bare(buffer, CORE_ID("sort"), Buffer_sort, Py_None);
            update_buffer(buffer, stored_erased);
        }
    } catch (const py::Error&) {
        // What the scan changed is put back whatever ended it; an interrupt
        // or an exit request then goes on to the host.
        const bool ordinary = PyErr_ExceptionMatches(PyExc_Exception);
        Ref error = take_exception();
        {
            Handling handling(error);
            undo(told, op, buffer, previous, found.get(), stored_erased);
        }
        if (!ordinary) {
            PyObject* trace = PyException_GetTraceback(error);
            PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error.get())));
            PyErr_Restore(type, error.release(), trace);
            throw;
        }
        log_exception_object(error);
        return project::status(false).release();
    }
    if (!any) {
        fire(self, CORE_ID("empty_scan_result"));
        return project::status(false).release();
    }
    return project::status(true).release();
}

// The roots the scan starts from: the selection roots themselves, unless
// the pattern's ghost asks for a container of another type; then, for each
// selected object, the object below a selection root that it lies in.
PyObject* Scanner__find_scope_roots(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* scene_roots = a[1];
    Ref hierarchy = hierarchy_of(self);
    Ref pattern = py::getattr(hierarchy, CORE_ID("pattern"));
    Ref ghost = py::call_method(pattern, CORE_ID("get_ghost"));
    if (ghost.get() == Py_None) return Py_NewRef(scene_roots);
    Ref types = py::getattr(py::getattr(ghost, CORE_ID("rule")), CORE_ID("types"));
    if (!py::truthy(types) || py::check(PySequence_Contains(types, mod::ConstantsSceneTypeSceneRoot.get())))
        return Py_NewRef(scene_roots);
    Ref result = py::check(PyList_New(0));
    Ref selection = py::call_method(op_of(self), CORE_ID("get_selection"));
    Ref it = py::check(PyObject_GetIter(selection));
    while (PyObject* next = PyIter_Next(it)) {
        Ref path = Ref::steal(next);
        Ref found = call_own_method(self, CORE_ID("_find_scope_root"), Scanner__find_scope_root, path, ghost,
                                    scene_roots);
        if (py::truthy(found)) py::check(PyList_Append(result, found));
    }
    if (PyErr_Occurred()) py::raise();
    return result.release();
}

// Walks up from `path` through the live operator to the object right below
// a selection root, when the ghost's rule takes that root as the container.
PyObject* Scanner__find_scope_root(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* ghost = a[2];
    PyObject* scene_roots = a[3];
    Ref op = op_of(self);
    Ref path = Ref::borrow(a[1]);
    ParentChain chain(a[1]);
    while (true) {
        Ref parent = py::call_method(op, CORE_ID("get_parent"), path);
        if (!py::truthy(parent)) Py_RETURN_NONE;
        if (py::check(PySequence_Contains(scene_roots, parent))) {
            Ref accepted = py::call_method(hierarchy_of(self), CORE_ID("is_ghost_root"), ghost, path);
            return py::truthy(accepted) ? path.release() : Py_NewRef(Py_None);
        }
        chain.add(parent);
        path = parent;
    }
}

// self._load(roots): a top call of the loader.
Ref load_top(PyObject* self, PyObject* roots) {
    Ref found = py::getattr(self, CORE_ID("_load"));
    if (is_own_method(found, self, Scanner__load)) {
        PyObject* argv[] = {self, roots, Py_None, nullptr};
        return py::check(Scanner__load(argv));
    }
    return py::call(found, roots);
}

// self._load(roots, pattern=pattern): the loader on a level below.
Ref load_below(PyObject* self, PyObject* roots, PyObject* pattern) {
    Ref found = py::getattr(self, CORE_ID("_load"));
    if (is_own_method(found, self, Scanner__load)) {
        PyObject* argv[] = {self, roots, pattern, nullptr};
        return py::check(Scanner__load(argv));
    }
    PyObject* args[] = {nullptr, roots, pattern};
    return py::check(PyObject_Vectorcall(found, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, CORE_NAMES("pattern")));
}

// The paths of a layer that the matcher's mask answered, as a list: the
// list itself, or a new list of what another iterable gives.
Ref layer_paths(Ref layer) {
    if (PyList_CheckExact(layer.get())) return layer;
    return py::check(PySequence_List(layer));
}

// Takes, root scope by root scope, the layers that the pattern's first level
// accepts; a layer whose hierarchies fit the whole pattern is loaded.
PyObject* Scanner__scan(PyObject* const* a) {
    PyObject* self = a[0];
    if (Ref done = scan_natively(self, a[1])) return done.release();
    Ref hierarchy = hierarchy_of(self);
    Ref result = py::check(PyList_New(0));
    Ref scopes = py::call_method(hierarchy, CORE_ID("root_scopes"), a[1]);
    const BucketMaker make_bucket;
    Items each(scopes);
    while (Ref scope = each.next()) {
        // The paths of each layer are read once; a layer that holds none ends
        // the root scope, so that a pass always takes at least one path out.
        Ref layer = layer_paths(py::call_method(hierarchy, CORE_ID("mask"), scope));
        while (PyList_GET_SIZE(layer.get()) > 0) {
            Items taken(layer);
            while (Ref path = taken.next()) py::call_method(scope, CORE_ID("remove"), path);
            if (py::truthy(py::call_method(hierarchy, CORE_ID("is_valid"), layer))) {
                Ref joints = load_top(self, layer);
                Items loaded(joints);
                while (Ref joint = loaded.next()) py::check(PyList_Append(result, make_bucket(joint)));
            }
            CollectorPause::young_pass();
            layer = layer_paths(py::call_method(hierarchy, CORE_ID("mask"), scope));
        }
    }
    return call_own_method(self, CORE_ID("_filter"), Scanner__filter, result).release();
}

}  // namespace

// Each bucket is hashed once: the set grows only for a bucket it did not
// hold yet.
PyObject* Scanner__filter(PyObject* const* a) { return first_of_each(a[1]).release(); }

// The ghost joint over the joints of the real roots.
Ref ghost_joint(PyObject* self, PyObject* data) {
    Ref choose = py::getattr(self, CORE_ID("_choose_name"));
    Ref name = call_own(choose.get(), Scanner__choose_name, data);
    Ref cls = mod::SceneBufferDataJoint.get();
    Ref type = mod::ConstantsSceneTypeGhost.get();
    PyObject* args[] = {nullptr, name.get(), type.get(), data, CORE_ID("Ghost")};
    PyObject* names = CORE_NAMES("name", "type", "children", "icon");
    return py::check(PyObject_Vectorcall(cls, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

namespace {

// The joint of one response of the search: the object's name and path, the
// matched rule's stamp, name, icon and colour.
Ref response_joint(const JointMaker& make, PyObject* location, PyObject* scope, PyObject* children) {
    Ref rule = py::getattr(scope, CORE_ID("rule"));
    Ref stamp = py::getattr(rule, CORE_ID("stamp"));
    Ref name = py::getattr(location, CORE_ID("name"));
    Ref path = py::getattr(location, CORE_ID("path"));
    Ref type = py::getattr(rule, CORE_ID("name"));
    Ref icon = py::getattr(rule, CORE_ID("icon"));
    Ref color = py::getattr(rule, CORE_ID("color"));
    return make(stamp, name, path, type, children, icon, color);
}

}  // namespace

// _load(roots, pattern=None): the joints of the objects at `roots` matched
// against `pattern`, each announced after the joints below it. The top call
// starts the captures afresh and wraps the roots in the ghost joint.
PyObject* Scanner__load(PyObject* const* a) {
    PyObject* self = a[0];
    py::RecursionGuard guard(" while loading a hierarchy");
    Ref hierarchy = hierarchy_of(self);
    Ref op = op_of(self);
    Ref scan_data = py::check(PyList_New(0));
    Ref pattern = Ref::borrow(a[2]);
    if (pattern.get() == Py_None) {
        if (Ref done = load_natively(self, a[1])) return done.release();
        py::call_method(hierarchy, CORE_ID("find_anchors"));
        Ref whole = py::getattr(hierarchy, CORE_ID("pattern"));
        pattern = py::call_method(whole, CORE_ID("get"));
        if (py::truthy(py::call_method(whole, CORE_ID("has_ghost")))) {
            Ref data = load_below(self, a[1], pattern);
            if (!py::truthy(data)) return scan_data.release();
            Ref ghost = ghost_joint(self, data);
            py::check(PyList_Append(scan_data, ghost));
            announce(op, ghost);
            return scan_data.release();
        }
    }
    Ref search = py::getattr(hierarchy, CORE_ID("search"));
    Ref responses = py::call_method(search, CORE_ID("layer"), a[1], pattern);
    const JointMaker make;
    Ref it = py::check(PyObject_GetIter(responses));
    while (PyObject* next = PyIter_Next(it)) {
        Ref response = Ref::steal(next);
        Ref location = py::getattr(response, CORE_ID("location"));
        Ref scope = py::getattr(response, CORE_ID("scope"));
        Ref below = py::getattr(location, CORE_ID("children"));
        Ref scopes = py::getattr(scope, CORE_ID("children"));
        Ref data = load_below(self, below, scopes);
        Ref joint = response_joint(make, location, scope, data);
        py::check(PyList_Append(scan_data, joint));
        announce(op, joint);
    }
    if (PyErr_Occurred()) py::raise();
    return scan_data.release();
}

namespace {

PyObject* Scanner__choose_name(PyObject* const* a) {
    if (!py::truthy(a[0])) return PyUnicode_New(0, 0);
    Ref first = py::check(PySequence_GetItem(a[0], 0));
    return PyObject_GetAttr(first, CORE_ID("name"));
}

// --- The reload --------------------------------------------------------------

// The joints a reload announces are its own, not those of a scan whose hook
// may have started it.
PyObject* Scanner_reload_buffer(PyObject* const* a) {
    PyObject* self = a[0];
    CollectorPause pause;
    Ref buffer = buffer_of(self);
    Ref op = op_of(self);
    Told told(op);
    Ref buckets = call_own_method(buffer, CORE_ID("get"), Buffer_get);
    Items each(buckets);
    while (Ref bucket = each.next()) {
        call_own_method(self, CORE_ID("_reload_bucket"), Scanner__reload_bucket, bucket);
        CollectorPause::young_pass();
    }
    call_own_method_bare(buffer, CORE_ID("sort"), Buffer_sort, Py_None);
    call_own_method(buffer, CORE_ID("update"), Buffer_update);
    Py_RETURN_NONE;
}

// Rebuilds one bucket from the scene against the current pattern, or drops
// it. Its existing roots are uploaded into the snapshot first, so that the
// loader reads this scene's answers.
PyObject* Scanner__reload_bucket(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* bucket = a[1];
    Ref buffer = buffer_of(self);
    if (!py::truthy(call_own_method(buffer, CORE_ID("ghost_match"), Buffer_ghost_match, bucket))) {
        call_own_method(buffer, CORE_ID("remove"), Buffer_remove, bucket);
        Py_RETURN_NONE;
    }
    Ref joint = py::getattr(bucket, CORE_ID("joint"));
    Ref candidates = call_own(mod::SceneBufferGetRoots, Buffer_get_roots, joint);
    Ref op = op_of(self);
    Ref roots = py::check(PyList_New(0));
    Items paths(candidates);
    while (Ref path = paths.next())
        if (py::truthy(py::call_method(op, CORE_ID("object_exists"), path))) py::check(PyList_Append(roots, path));
    py::call_method(py::getattr(self, CORE_ID("_virtual")), CORE_ID("upload"), roots);
    Ref result = load_top(self, roots);
    Ref joints = py::truthy(result) ? py::check(PySequence_List(result)) : Ref();
    if (!joints || PyList_GET_SIZE(joints.get()) == 0) {
        call_own_method(buffer, CORE_ID("remove"), Buffer_remove, bucket);
        Py_RETURN_NONE;
    }
    // The first root takes the bucket's place; each further one (the roots
    // of a ghost hierarchy, once the pattern has no ghost) becomes a bucket
    // of its own right after it, with the same flags.
    py::setattr(bucket, CORE_ID("joint"), PyList_GET_ITEM(joints.get(), 0));
    if (PyList_GET_SIZE(joints.get()) < 2) Py_RETURN_NONE;
    Ref cls = mod::SceneBufferDataBucket.get();
    Ref checked = py::getattr(bucket, CORE_ID("checked"));
    Ref opened = py::getattr(bucket, CORE_ID("opened"));
    Ref further = py::check(PyList_New(0));
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(joints.get()); ++i) {
        PyObject* args[] = {nullptr, PyList_GET_ITEM(joints.get(), i), checked.get(), opened.get()};
        Ref made = py::check(PyObject_Vectorcall(cls, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 CORE_NAMES("checked", "opened")));
        py::check(PyList_Append(further, made));
    }
    insert_after(buffer, bucket, further);
    Py_RETURN_NONE;
}

}  // namespace

const ClassDecl kScanner{
    "_Scanner",
    nullptr,
    "A search & load interface for hierarchies\n"
    "    that match the hierarchy pattern of the loaded project.\n    ",
    {
        def("__init__", "api, operator, virtual, hierarchy, buffer, callbacks", Scanner_init),
        def("reload_buffer", "", Scanner_reload_buffer),
        def("_reload_bucket", "bucket", Scanner__reload_bucket),
        def("upload_buffer", "append=False", Scanner_upload_buffer),
        def("_find_scope_roots", "scene_roots", Scanner__find_scope_roots),
        def("_find_scope_root", "path, ghost, scene_roots", Scanner__find_scope_root),
        def("_scan", "roots", Scanner__scan),
        def("_filter", "buckets", Scanner__filter),
        def("_load", "roots, pattern=None", Scanner__load),
        static_def("_choose_name", "data", Scanner__choose_name),
    },
};

}  // namespace core::buffer
