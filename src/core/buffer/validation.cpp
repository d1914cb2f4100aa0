// The tests of `Scene._Buffer` against the scene: whether the loaded
// hierarchies still fit the project's pattern (through the matcher, which
// reads only the snapshot, so the roots are uploaded into it first) and the
// scene's shape (asked of the operator directly).
#include "core/buffer/buffer.hpp"

#include "core/project/project.hpp"

namespace core::buffer {

using py::Ref;

namespace {

Ref incompatibles_of(PyObject* self) {
    return project::list_attribute(self, CORE_ID("_incompatibles"), "the incompatible paths");
}

Ref operator_of(PyObject* self) { return py::getattr(self, CORE_ID("_operator")); }

Py_ssize_t length(PyObject* o) {
    const Py_ssize_t n = PyObject_Length(o);
    if (n < 0) py::raise();
    return n;
}

// The top-most ancestor of `path` as the operator knows it.
Ref scene_root(PyObject* op, PyObject* path) {
    Ref current = Ref::borrow(path);
    ParentChain chain(path);
    while (true) {
        Ref parent = py::call_method(op, CORE_ID("get_parent"), current);
        if (!py::truthy(parent)) return current;
        chain.add(parent);
        current = parent;
    }
}

}  // namespace

ParentChain::ParentChain(PyObject* start)
    : start_(start), seen_(py::check(PySet_New(nullptr))), limit_(static_cast<size_t>(Py_GetRecursionLimit())) {}

void ParentChain::add(PyObject* parent) {
    if (py::check(PySet_Contains(seen_, parent))) {
        PyErr_Format(PyExc_ValueError, "the parents of %R in the scene lead back to %R", start_, parent);
        py::raise();
    }
    if (static_cast<size_t>(PySet_GET_SIZE(seen_.get())) >= limit_) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded while walking up the parents of %R",
                     start_);
        py::raise();
    }
    py::check(PySet_Add(seen_, parent));
}

Ref clear_incompatibles(PyObject* buffer) {
    Ref incompatibles = incompatibles_of(buffer);
    while (const Py_ssize_t n = PyList_GET_SIZE(incompatibles.get()))
        py::check(PyList_SetSlice(incompatibles, n - 1, n, nullptr));
    return incompatibles;
}

PyObject* Buffer_validate(PyObject* const* a) {
    PyObject* self = a[0];
    Ref incompatibles = clear_incompatibles(self);
    Ref groups = call_own_method(self, CORE_ID("get_path_groups"), Buffer_get_path_groups);
    Ref scene_roots = py::check(PyList_New(0));
    Ref listed = py::check(PySequence_List(groups));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
        Items paths(PyList_GET_ITEM(listed.get(), i));
        while (Ref path = paths.next()) py::check(PyList_Append(scene_roots, path));
    }
    py::call_method(py::getattr(self, CORE_ID("_virtual")), CORE_ID("upload"), scene_roots);
    Ref hierarchy = py::getattr(self, CORE_ID("_hierarchy"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
        Ref group = Ref::borrow(PyList_GET_ITEM(listed.get(), i));
        if (py::truthy(py::call_method(hierarchy, CORE_ID("is_valid"), group))) continue;
        Items paths(group);
        while (Ref path = paths.next()) py::check(PyList_Append(incompatibles, path));
    }
    Py_RETURN_NONE;
}

PyObject* Buffer_incompatibles(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_incompatibles")); }

PyObject* Buffer_is_valid(PyObject* const* a) {
    PyObject* self = a[0];
    if (!py::truthy(py::call_method(self, CORE_ID("exists")))) Py_RETURN_FALSE;
    if (!py::truthy(call_own_method(self, CORE_ID("ghosts_match"), Buffer_ghosts_match))) Py_RETURN_FALSE;
    if (!py::truthy(call_own_method_bare(self, CORE_ID("is_match"), Buffer_is_match, Py_None))) Py_RETURN_FALSE;
    Ref incompatibles = py::getattr(self, CORE_ID("incompatibles"));
    return py::boolean(length(incompatibles) == 0).release();
}

PyObject* Buffer_ghosts_match(PyObject* const* a) {
    PyObject* self = a[0];
    Ref buckets = call_own_method(self, CORE_ID("get"), Buffer_get);
    Items items(buckets);
    while (Ref bucket = items.next())
        if (!py::truthy(call_own_method(self, CORE_ID("ghost_match"), Buffer_ghost_match, bucket))) Py_RETURN_FALSE;
    Py_RETURN_TRUE;
}

// An ordinary bucket always matches. For a ghost bucket the scene around
// its existing roots (from their top-most ancestors down) is uploaded, and
// the matcher judges whether the ghost rule still takes their container.
PyObject* Buffer_ghost_match(PyObject* const* a) {
    PyObject* self = a[0];
    Ref joint = py::getattr(a[1], CORE_ID("joint"));
    if (!is_ghost(joint)) Py_RETURN_TRUE;
    Ref get_roots = py::getattr(self, CORE_ID("get_roots"));
    Ref roots = call_own(get_roots.get(), Buffer_get_roots, joint);
    Ref op = operator_of(self);
    Ref scene_roots = py::check(PyList_New(0));
    Items paths(roots);
    while (Ref path = paths.next())
        if (py::truthy(py::call_method(op, CORE_ID("object_exists"), path)))
            py::check(PyList_Append(scene_roots, scene_root(op, path)));
    py::call_method(py::getattr(self, CORE_ID("_virtual")), CORE_ID("upload"), scene_roots);
    Ref hierarchy = py::getattr(self, CORE_ID("_hierarchy"));
    return py::call_method(hierarchy, CORE_ID("ghost_scope_match"), roots).release();
}

namespace {

// One joint of `is_match`: false when its object is gone or its number of
// children differs from the scene's. A ghost joint is not looked up.
bool joint_fits(PyObject* op, PyObject* joint) {
    Ref path = py::getattr(joint, CORE_ID("path"));
    if (!py::truthy(py::call_method(op, CORE_ID("object_exists"), path))) return false;
    Ref scene_children = py::call_method(op, CORE_ID("get_children"), path);
    const Py_ssize_t in_scene = py::truthy(scene_children) ? length(scene_children) : 0;
    return in_scene == length(py::getattr(joint, CORE_ID("children")));
}

}  // namespace

// is_match(_array=None): every joint below the given ones (the buckets' root
// joints by default) still exists with as many children as it holds.
PyObject* Buffer_is_match(PyObject* const* a) {
    PyObject* self = a[0];
    Ref array = a[1] == Py_None ? root_joints(self) : Ref::borrow(a[1]);
    Ref op = operator_of(self);
    Ref method = py::getattr(self, CORE_ID("is_match"));
    if (!is_own_method(method, self, Buffer_is_match)) {
        PyObject* names = CORE_NAMES("_array");
        Items joints(array);
        while (Ref joint = joints.next()) {
            if (!is_ghost(joint) && !joint_fits(op, joint)) Py_RETURN_FALSE;
            PyObject* args[] = {nullptr, py::getattr(joint, CORE_ID("children")).release()};
            Ref children = Ref::steal(args[1]);
            Ref below = py::check(PyObject_Vectorcall(method, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names));
            if (!py::truthy(below)) Py_RETURN_FALSE;
        }
        Py_RETURN_TRUE;
    }
    WalkStack<Items> stack;
    stack.push(Items(array));
    while (!stack.empty()) {
        Ref joint = stack.top().next();
        if (!joint) {
            stack.pop();
            continue;
        }
        if (!is_ghost(joint) && !joint_fits(op, joint)) Py_RETURN_FALSE;
        stack.push(Items(py::getattr(joint, CORE_ID("children"))));
    }
    Py_RETURN_TRUE;
}

}  // namespace core::buffer
