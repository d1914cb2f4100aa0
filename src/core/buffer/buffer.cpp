// `Scene._Buffer`: the loaded hierarchies of the open scene, an ordered list
// of buckets, and their copy in the scene file, kept through the operator.
//
// Memory and the stored copy are apart: only `update` writes the copy and
// only `erase` deletes it. Every joint of a bucket that leaves through
// `set`, `clear` or `erase` is announced to the operator's
// `postscript_scan_remove`, root first, after the bucket is out of the list.
#include "core/buffer/buffer.hpp"

#include "core/base/support.hpp"
#include "core/base/text.hpp"
#include "core/paths.hpp"
#include "core/project/project.hpp"

namespace core::buffer {

using py::Ref;

namespace {

Ref data_of(PyObject* self) { return project::list_attribute(self, CORE_ID("_data"), "the buckets of a buffer"); }

Ref operator_of(PyObject* self) { return py::getattr(self, CORE_ID("_operator")); }

PyObject* Buffer_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_data"), py::check(PyList_New(0)));
    py::setattr(self, CORE_ID("_operator"), a[1]);
    py::setattr(self, CORE_ID("_incompatibles"), py::check(PyList_New(0)));
    py::setattr(self, CORE_ID("_virtual"), a[2]);
    py::setattr(self, CORE_ID("_hierarchy"), a[3]);
    Py_RETURN_NONE;
}

// The membership test asks a set of all buckets, made anew at each call.
PyObject* Buffer_contains(PyObject* const* a) {
    Ref all = py::check(PySet_New(py::getattr(a[0], CORE_ID("_data"))));
    return py::boolean(py::check(PySet_Contains(all, a[1]))).release();
}

}  // namespace

PyObject* Buffer_get(PyObject* const* a) { return PySequence_List(py::getattr(a[0], CORE_ID("_data"))); }

namespace {

PyObject* Buffer__clear(PyObject* const* a);

PyObject* Buffer_set(PyObject* const* a) {
    PyObject* self = a[0];
    Ref held = py::check(PySequence_List(data_of(self)));
    call_own_method(self, CORE_ID("_clear"), Buffer__clear, held);
    py::call_method(data_of(self), CORE_ID("extend"), a[1]);
    Py_RETURN_NONE;
}

}  // namespace

PyObject* Buffer_add(PyObject* const* a) {
    py::call_method(data_of(a[0]), CORE_ID("extend"), a[1]);
    Py_RETURN_NONE;
}

void insert_after(PyObject* buffer, PyObject* bucket, PyObject* buckets) {
    Ref data = data_of(buffer);
    Py_ssize_t at = PyList_GET_SIZE(data.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.get()); ++i)
        if (PyList_GET_ITEM(data.get(), i) == bucket) {
            at = i + 1;
            break;
        }
    Items each(buckets);
    while (Ref item = each.next()) py::check(PyList_Insert(data, at++, item));
}

PyObject* Buffer_remove(PyObject* const* a) {
    py::call_method(data_of(a[0]), CORE_ID("remove"), a[1]);
    Py_RETURN_NONE;
}

namespace {

// `data` takes the place of the buckets held, and the incompatible paths
// found for those go with them. When `set` stops half-way (a removal hook
// that fails, an interrupt while one runs), the buckets it left go too,
// without their hooks, before the error goes on.
void replace_buckets(PyObject* self, PyObject* data) {
    try {
        call_own_method(self, CORE_ID("set"), Buffer_set, data);
    } catch (const py::Error&) {
        while_failing([&] {
            Ref held = data_of(self);
            py::check(PyList_SetSlice(held, 0, PyList_GET_SIZE(held.get()), nullptr));
            clear_incompatibles(self);
        });
        throw;
    }
    clear_incompatibles(self);
}

// The buckets decoded from the operator's answer. Stored data that cannot
// be decoded is left in the scene file as it is and gives no buckets, with
// a warning; an answer that is no sequence at all is the operator's fault
// and goes on as an error.
Ref decode_stored(PyObject* self, PyObject* raw) {
    try {
        return call_own_method(self, CORE_ID("decode"), Buffer_decode, raw);
    } catch (const py::Error&) {
        // What iter() takes: a class with __iter__, or a sequence.
        const bool iterable = Py_TYPE(raw)->tp_iter || PySequence_Check(raw);
        if (!iterable || !PyErr_ExceptionMatches(PyExc_Exception)) throw;
        Ref error = take_plain();
        log_filled(mod::LoggerWarning, "Hierarchy Data Of The Scene File Not Loaded - {}", exception_text(error));
        return py::check(PyList_New(0));
    }
}

// load(): the buckets stored in the open scene's file take the place of
// those held. When they cannot be loaded, none of those held stays either:
// the buffer must never write one scene's hierarchies into another's file.
PyObject* Buffer_load(PyObject* const* a) {
    PyObject* self = a[0];
    Ref data;
    try {
        Ref raw = py::call_method(operator_of(self), CORE_ID("query_filedata"));
        data = decode_stored(self, raw);
    } catch (const py::Error&) {
        while_failing([&] { replace_buckets(self, py::check(PyList_New(0))); });
        throw;
    }
    replace_buckets(self, data);
    Py_RETURN_NONE;
}

// `text.replace(source, target)` when `source` occurs in `text`, else null.
Ref replaced(PyObject* text, PyObject* source, PyObject* target) {
    if (!py::check(PySequence_Contains(text, source))) return {};
    return py::call_method(text, CORE_ID("replace"), source, target);
}

// rename and repath: `source` replaced by `target` (both through `_str`) in
// the `field` of every object that `each(bucket, edit)` hands to `edit`,
// bucket by bucket of `get()`.
template <class Each>
void replace_in(PyObject* const* a, PyObject* field, Each&& each) {
    Ref source = to_str(a[1]);
    Ref target = to_str(a[2]);
    Ref buckets = call_own_method(a[0], CORE_ID("get"), Buffer_get);
    Items items(buckets);
    while (Ref bucket = items.next()) {
        each(bucket.get(), [&](PyObject* holder) {
            Ref text = py::getattr(holder, field);
            if (Ref changed = replaced(text, source, target)) py::setattr(holder, field, changed);
        });
    }
}

PyObject* Buffer_rename(PyObject* const* a) {
    replace_in(a, CORE_ID("name"), [](PyObject* bucket, auto&& edit) { edit(bucket); });
    Py_RETURN_NONE;
}

PyObject* Buffer_repath(PyObject* const* a) {
    replace_in(a, CORE_ID("path"), [](PyObject* bucket, auto&& edit) {
        Ref joints = call_own_method_bare(bucket, CORE_ID("get_joints"), Bucket_get_joints, Py_None);
        Items each(joints);
        while (Ref joint = each.next()) edit(joint.get());
    });
    Py_RETURN_NONE;
}

PyObject* Buffer_clear(PyObject* const* a) {
    PyObject* self = a[0];
    if (!py::truthy(a[1])) {
        call_own_method(self, CORE_ID("erase"), Buffer_erase);
        Py_RETURN_NONE;
    }
    Ref checked = call_own_method(self, CORE_ID("get_checked"), Buffer_get_checked);
    call_own_method(self, CORE_ID("_clear"), Buffer__clear, checked);
    call_own_method(self, CORE_ID("update"), Buffer_update);
    Py_RETURN_NONE;
}

// Takes each bucket out, then announces each of its joints as gone, root
// first, before the next bucket.
PyObject* Buffer__clear(PyObject* const* a) {
    PyObject* self = a[0];
    Ref op = operator_of(self);
    Items buckets(a[1]);
    while (Ref bucket = buckets.next()) {
        note_taking_out(op, bucket);
        call_own_method(self, CORE_ID("remove"), Buffer_remove, bucket);
        Ref joints = call_own_method_bare(bucket, CORE_ID("get_joints"), Bucket_get_joints, Py_None);
        Items each(joints);
        while (Ref joint = each.next()) announce_gone(op, joint);
    }
    Py_RETURN_NONE;
}

}  // namespace

namespace {

// The stored copy counts as gone once `erase_filedata` is called: a hook
// that raises may have erased it first.
void erase_own(PyObject* self, bool& stored_erased) {
    Ref op = operator_of(self);
    stored_erased = true;
    note_stored_asked(op);
    py::call_method(op, CORE_ID("erase_filedata"));
    Ref snapshot = py::getattr(self, CORE_ID("_virtual"));
    py::call_method(snapshot, CORE_ID("offload"));
    Ref held = py::check(PySequence_List(data_of(self)));
    call_own_method(self, CORE_ID("_clear"), Buffer__clear, held);
    clear_incompatibles(self);
}

}  // namespace

PyObject* Buffer_erase(PyObject* const* a) {
    bool stored_erased = false;
    erase_own(a[0], stored_erased);
    Py_RETURN_NONE;
}

void erase_buffer(PyObject* buffer, bool& stored_erased) {
    Ref method = py::getattr(buffer, CORE_ID("erase"));
    if (is_own_method(method, buffer, Buffer_erase)) return erase_own(buffer, stored_erased);
    stored_erased = true;
    Ref done = py::check(PyObject_CallNoArgs(method));
}

namespace {

void update_own(PyObject* self, bool& stored_erased) {
    Ref encode = py::getattr(self, CORE_ID("encode"));
    Ref raw = call_own(encode.get(), Buffer_encode, data_of(self));
    Ref op = operator_of(self);
    stored_erased = true;
    note_stored_asked(op);
    py::call_method(op, CORE_ID("erase_filedata"));
    py::call_method(op, CORE_ID("embed_filedata"), raw);
}

}  // namespace

PyObject* Buffer_update(PyObject* const* a) {
    bool stored_erased = false;
    update_own(a[0], stored_erased);
    Py_RETURN_NONE;
}

void update_buffer(PyObject* buffer, bool& stored_erased) {
    Ref method = py::getattr(buffer, CORE_ID("update"));
    if (is_own_method(method, buffer, Buffer_update)) return update_own(buffer, stored_erased);
    stored_erased = true;
    Ref done = py::check(PyObject_CallNoArgs(method));
}

namespace {

// list.sort(key=operator.attrgetter("name")): stable, by code point. An
// empty list has nothing to sort and no key to ask.
void sort_by_name(PyObject* joints) {
    if (PyList_CheckExact(joints) && PyList_GET_SIZE(joints) == 0) return;
    PyObject* key = CORE_CACHED([]() -> PyObject* {
        PyObject* module = PyImport_ImportModule("operator");
        if (!module) return nullptr;
        PyObject* getter = PyObject_CallMethod(module, "attrgetter", "s", "name");
        Py_DECREF(module);
        return getter;
    }());
    PyObject* args[] = {joints, key};
    Ref done = py::check(
        PyObject_VectorcallMethod(CORE_ID("sort"), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, CORE_NAMES("key")));
}

}  // namespace

Ref call_own_method_bare(PyObject* self, PyObject* name, Impl impl, PyObject* fallback) {
    Ref found = py::getattr(self, name);
    if (is_own_method(found, self, impl)) {
        PyObject* argv[] = {self, fallback, nullptr};
        return py::check(impl(argv));
    }
    return py::check(PyObject_CallNoArgs(found));
}

Ref root_joints(PyObject* self) {
    Ref buckets = call_own_method(self, CORE_ID("get"), Buffer_get);
    Ref joints = py::check(PyList_New(0));
    Items items(buckets);
    while (Ref bucket = items.next()) py::check(PyList_Append(joints, py::getattr(bucket, CORE_ID("joint"))));
    return joints;
}

// sort(root=None): every children list below `root` in name order, each
// before the list that holds its joint; `root` last.
PyObject* Buffer_sort(PyObject* const* a) {
    PyObject* self = a[0];
    Ref root = a[1] == Py_None ? root_joints(self) : Ref::borrow(a[1]);
    Ref method = py::getattr(self, CORE_ID("sort"));
    if (!is_own_method(method, self, Buffer_sort)) {
        Items joints(root);
        while (Ref joint = joints.next()) py::call(method, py::getattr(joint, CORE_ID("children")));
        sort_by_name(root);
        Py_RETURN_NONE;
    }
    struct Frame {
        Ref list;
        Items joints;
    };
    WalkStack<Frame> stack;
    stack.push(Frame{root, Items(root)});
    while (!stack.empty()) {
        Ref joint = stack.top().joints.next();
        if (joint) {
            Ref children = py::getattr(joint, CORE_ID("children"));
            stack.push(Frame{children, Items(children)});
            continue;
        }
        Ref done = std::move(stack.top().list);
        stack.pop();
        sort_by_name(done);
    }
    Py_RETURN_NONE;
}

namespace {

PyObject* Buffer_exists(PyObject* const* a) {
    const Py_ssize_t n = PyObject_Length(py::getattr(a[0], CORE_ID("_data")));
    if (n < 0) return nullptr;
    return py::boolean(n > 0).release();
}

}  // namespace

const ClassDecl kBuffer{
    "_Buffer",
    nullptr,
    "An interface class to operate with hierarchies\n"
    "    that are loaded as data classes and embedded in the scene file.\n    ",
    {
        def("__init__", "operator, virtual, hierarchy", Buffer_init),
        def("__contains__", "bucket", Buffer_contains),
        def("get", "", Buffer_get),
        def("set", "data", Buffer_set),
        def("add", "data", Buffer_add),
        def("remove", "item", Buffer_remove),
        def("load", "", Buffer_load),
        def("rename", "source, target", Buffer_rename),
        def("repath", "source, target", Buffer_repath),
        def("clear", "selected=False", Buffer_clear),
        def("_clear", "array", Buffer__clear),
        def("erase", "", Buffer_erase),
        def("update", "", Buffer_update),
        def("sort", "root=None", Buffer_sort),
        def("exists", "", Buffer_exists),
        def("validate", "", Buffer_validate),
        prop("incompatibles", Buffer_incompatibles),
        def("is_valid", "", Buffer_is_valid),
        def("ghosts_match", "", Buffer_ghosts_match),
        def("ghost_match", "bucket", Buffer_ghost_match),
        def("is_match", "_array=None", Buffer_is_match),
        def("get_path_groups", "", Buffer_get_path_groups),
        static_def("get_roots", "joint", Buffer_get_roots),
        def("get_checked", "", Buffer_get_checked),
        static_def("encode", "data", Buffer_encode),
        def("decode", "data", Buffer_decode),
        def("_decode", "data", Buffer__decode),
        nested(kDataBucket),
        nested(kDataJoint),
    },
};

}  // namespace core::buffer
