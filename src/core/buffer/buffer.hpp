// The hierarchy buffer and the scanner: the loaded hierarchies of the open
// scene (buckets of joints), their scene-file form, the buffer that keeps
// them in the scene file, its tests against the scene, and the scanner that
// finds them in the selection. What the files of the buffer share.
//
// Joints and buckets keep their values in plain instance attributes, which
// the host reads and writes directly. The walks over joint trees below go
// through attribute lookup and hold a reference to every list they walk, so
// host code run on the way (a property of a host's subclass, a hook) can
// change a tree without leaving a dangling pointer behind. A tree deeper than
// the interpreter's recursion limit, or one that leads back into itself, ends
// in RecursionError.
#pragma once

#include "core/base/text.hpp"
#include "core/runtime.hpp"

#include <vector>

namespace core::buffer {

// The class statements, nested into `Scene` by scene.cpp.
extern const ClassDecl kBuffer;      // buffer.cpp, with the data classes inside
extern const ClassDecl kDataBucket;  // data.cpp
extern const ClassDecl kDataJoint;   // data.cpp
extern const ClassDecl kScanner;     // scanner.cpp

// The members of `Scene._Buffer` defined beside the data classes (data.cpp)
// and the buffer's tests against the scene (validation.cpp), for the table
// in buffer.cpp.
PyObject* Buffer_get_path_groups(PyObject* const* a);
PyObject* Buffer_get_roots(PyObject* const* a);
PyObject* Buffer_get_checked(PyObject* const* a);
PyObject* Buffer_encode(PyObject* const* a);
PyObject* Buffer_decode(PyObject* const* a);
PyObject* Buffer__decode(PyObject* const* a);
PyObject* Buffer_validate(PyObject* const* a);
PyObject* Buffer_incompatibles(PyObject* const* a);
PyObject* Buffer_is_valid(PyObject* const* a);
PyObject* Buffer_ghosts_match(PyObject* const* a);
PyObject* Buffer_ghost_match(PyObject* const* a);
PyObject* Buffer_is_match(PyObject* const* a);
// Members the scanner runs directly while they are the buffer's own.
PyObject* Buffer_get(PyObject* const* a);
PyObject* Buffer_erase(PyObject* const* a);
PyObject* Buffer_add(PyObject* const* a);
PyObject* Buffer_remove(PyObject* const* a);
PyObject* Buffer_sort(PyObject* const* a);
PyObject* Buffer_update(PyObject* const* a);
PyObject* Joint_init(PyObject* const* a);
PyObject* Joint_is_ghost(PyObject* const* a);
PyObject* Bucket_get_joints(PyObject* const* a);
PyObject* Scanner__load(PyObject* const* a);
PyObject* Scanner__filter(PyObject* const* a);

// The items of a sequence that Python code can reach, taken one at a time:
// an exact list is read in place, checked and with a reference taken on each
// item, as `for item in items` reads it; anything else is copied first.
class Items {
public:
    explicit Items(PyObject* items);
    // The next item, or null at the end.
    py::Ref next();

private:
    py::Ref list_;
    Py_ssize_t at_ = 0;
};

// The stack of a native walk over a tree: raises RecursionError when it
// grows past the interpreter's recursion limit.
template <class Frame>
class WalkStack {
public:
    WalkStack() : limit_(static_cast<size_t>(Py_GetRecursionLimit())) {}
    void push(Frame frame) {
        if (frames_.size() >= limit_)
            py::raise(PyExc_RecursionError, "maximum recursion depth exceeded while walking a loaded hierarchy");
        frames_.push_back(std::move(frame));
    }
    void pop() { frames_.pop_back(); }
    Frame& top() { return frames_.back(); }
    bool empty() const { return frames_.empty(); }
    size_t size() const { return frames_.size(); }

private:
    std::vector<Frame> frames_;
    size_t limit_;
};

// The parents met on a walk up from one path through the host's answers. A
// parent met twice (a chain that leads back into itself) is a ValueError,
// and a chain longer than the interpreter's recursion limit (a host that
// answers a new parent every time) a RecursionError, so that no walk goes on
// forever.
class ParentChain {
public:
    explicit ParentChain(PyObject* start);
    void add(PyObject* parent);

private:
    PyObject* start_;
    py::Ref seen_;
    size_t limit_;
};

// self.name() for a member whose one parameter has a default: while it is
// the module's own method the body runs with `fallback` in its place; a
// host's replacement is called without an argument, as the call is written.
py::Ref call_own_method_bare(PyObject* self, PyObject* name, Impl impl, PyObject* fallback);

// buffer.erase(), the module's own or the host's. `stored_erased` becomes
// true once the stored copy may be gone: for the own erase when the
// operator's `erase_filedata` is called (a hook that raises may have erased
// first); a host's erase cannot tell how far it got, so its copy counts as
// gone once it is called.
void erase_buffer(PyObject* buffer, bool& stored_erased);

// buffer.update(), the module's own or the host's. `stored_erased` becomes
// true once the stored copy may be gone, as for `erase_buffer`: for the own
// update when the operator's `erase_filedata` is called, for a host's once
// it is called.
void update_buffer(PyObject* buffer, bool& stored_erased);

// Puts `buckets` into the buffer's list right after `bucket` (that very
// object), in their order; at the end when the list no longer holds it.
void insert_after(PyObject* buffer, PyObject* bucket, PyObject* buckets);

// Empties the buffer's list of incompatible paths, last path first, and
// answers that list (validation.cpp).
py::Ref clear_incompatibles(PyObject* buffer);

// The root joint of each bucket of `buffer.get()`, in order.
py::Ref root_joints(PyObject* buffer);

// `joint.is_ghost()`, tested for truth.
bool is_ghost(PyObject* joint);

// Makes `Scene._Buffer.DataJoint`s (the class as the module names it when
// the maker is made) from their seven fields, as the class called with them
// by keyword makes them. While the class and its constructor are the
// module's own, the object is set up directly, and a field that is a `_Str`
// already serves as it is.
class JointMaker {
public:
    JointMaker();
    py::Ref operator()(PyObject* stamp, PyObject* name, PyObject* path, PyObject* type, PyObject* children,
                       PyObject* icon, PyObject* color) const;
    // `_str(value)` as the constructor applies it, for a field that many
    // joints share.
    py::Ref text(PyObject* value) const { return str_.shared(value); }

private:
    py::Ref cls_;
    bool own_ = false;
    StrMaker str_;
};

// Makes `Scene._Buffer.DataBucket(joint)`s, directly while the class, its
// constructor and its name property are the module's own.
class BucketMaker {
public:
    BucketMaker();
    py::Ref operator()(PyObject* joint) const;

private:
    py::Ref cls_;
    bool own_ = false;
    StrMaker str_;
};

// op.postscript_scan_append(joint): the host is told of a new joint. A
// scan under way over `op` on this thread keeps the joint among those it
// told the host of, once the hook is called, whether it answers or raises
// (scanner.cpp).
void announce(PyObject* op, PyObject* joint);

// op.postscript_scan_remove(joint): the host is told a joint is gone. Every
// scan under way over `op` on this thread notes the call, and whether the
// hook raised (scanner.cpp).
void announce_gone(PyObject* op, PyObject* joint);

// Every scan under way over `op` on this thread notes that the scene file's
// stored copy is about to be erased or written: once asked, it may have
// changed whatever the hook answers (scanner.cpp).
void note_stored_asked(PyObject* op);

// Every scan under way over `op` on this thread notes that the buffer's own
// `_clear` takes `bucket` out: it tells the host of the bucket's joints
// itself (scanner.cpp).
void note_taking_out(PyObject* op, PyObject* bucket);

// The ghost joint over the joints of the real roots (scanner.cpp).
py::Ref ghost_joint(PyObject* scanner, PyObject* data);

// The scanner's `_scan(roots)` and top call of `_load(roots)` in one native
// walk (native.cpp); null, with nothing done, when a part it stands in for
// is not the module's own.
py::Ref scan_natively(PyObject* scanner, PyObject* roots);
py::Ref load_natively(PyObject* scanner, PyObject* roots);

// Calls `visit(joint)` for `joint` and every joint below it, children before
// their parent, siblings in order.
template <class Visit>
void each_joint_children_first(PyObject* joint, Visit&& visit) {
    struct Frame {
        py::Ref joint;
        Items children;
    };
    WalkStack<Frame> stack;
    stack.push(Frame{py::Ref::borrow(joint), Items(py::getattr(joint, CORE_ID("children")))});
    while (!stack.empty()) {
        py::Ref child = stack.top().children.next();
        if (child) {
            py::Ref below = py::getattr(child, CORE_ID("children"));
            stack.push(Frame{child, Items(below)});
            continue;
        }
        py::Ref done = std::move(stack.top().joint);
        stack.pop();
        visit(done);
    }
}

// Calls `visit(joint)` for every joint below `top`, each before those below
// it, siblings in order; the walk goes below a joint only when `visit`
// answers true for it.
template <class Visit>
void each_joint_below(PyObject* top, Visit&& visit) {
    WalkStack<Items> stack;
    stack.push(Items(py::getattr(top, CORE_ID("children"))));
    while (!stack.empty()) {
        py::Ref joint = stack.top().next();
        if (!joint) {
            stack.pop();
            continue;
        }
        if (visit(joint)) stack.push(Items(py::getattr(joint, CORE_ID("children"))));
    }
}

}  // namespace core::buffer
