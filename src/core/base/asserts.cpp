// `_Assert`: the tests that the core applies to names, objects and data that
// come from outside.
#include "core/base/rules.hpp"
#include "core/base/support.hpp"
#include "core/base/text.hpp"
#include "core/check/check.hpp"
#include "core/declarations.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

#include <vector>

namespace core {

using py::Ref;

namespace {

// ---------------------------------------------------------------------------
// _Assert.Parameters.Input.attribute(name)

PyObject* Input_attribute(PyObject* const* a) {
    PyObject* name = a[0];
    if (!is_text(name)) py::raise(PyExc_TypeError, "Wrong Type for Attribute Name");
    Py_ssize_t length = PyUnicode_Check(name) ? PyUnicode_GET_LENGTH(name) : PyObject_Length(name);
    if (length < 0) py::raise();
    if (length == 0) py::raise(PyExc_ValueError, "Empty Attribute Name");

    if (!py::truthy(naming_is_attribute(name))) raise_named(mod::ErrorWrongAttributeName, name);
    if (py::truthy(naming_is_private(name))) raise_named(mod::ErrorPrivateAttributeName, name);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// _Assert.Environment.is_valid(instance)

// The guard around every access to the probed object: a new reference, or
// NULL after an exception of the `Exception` family was logged. Any other
// error goes on.
Ref guarded(PyObject* result) {
    if (result) return Ref::steal(result);
    if (!log_caught_exception()) py::raise();
    return Ref();
}

// One probe: present, fetched, callable, called (with `argument` when given),
// answering text.
bool probe(PyObject* instance, PyObject* name, PyObject* argument) {
    // Presence: a lookup that fails for any ordinary reason counts as absent
    // and is not logged.
    PyObject* present = PyObject_GetAttr(instance, name);
    if (!present) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) py::raise();
        PyErr_Clear();
        return false;
    }
    Py_DECREF(present);

    Ref member = guarded(PyObject_GetAttr(instance, name));
    if (!member || !PyCallable_Check(member)) return false;
    Ref answer = guarded(argument ? PyObject_CallOneArg(member, argument) : PyObject_CallNoArgs(member));
    return answer && is_text(answer);
}

PyObject* Environment_is_valid(PyObject* const* a) {
    PyObject* instance = a[0];
    static PyObject* const getters[] = {
        CORE_ID("get_settings_file"),
        CORE_ID("get_settings_directory"),
        CORE_ID("get_projects_directory"),
        CORE_ID("get_statistics_file"),
    };
    for (PyObject* name : getters)
        if (!probe(instance, name, nullptr)) Py_RETURN_FALSE;
    PyObject* const home = CORE_ID("~");
    if (!probe(instance, CORE_ID("decode_user"), home)) Py_RETURN_FALSE;
    if (!probe(instance, CORE_ID("encode_user"), home)) Py_RETURN_FALSE;
    Py_RETURN_TRUE;
}

// ---------------------------------------------------------------------------
// _Assert.Json.clean(data)

PyObject* Json_clean(PyObject* const* a);

// What one top-level call resolves once: the names it would otherwise look
// up for every value of the tree.
//
// The walk keeps its own stack of open containers instead of recursing on
// the native stack, so that the depth it can reach is bounded by the
// interpreter's recursion limit alone, as for the same code in Python. Each
// open container counts as one level of that limit.
struct Cleaner {
    Ref clean;      // `_Assert.Json.clean` as the module holds it now
    bool direct;    // it is still this function: nested containers are walked here
    Ref text_type;  // `_TYPE_STRING`
    Ref decoded;    // `_Str.decoded`
    bool keep_text; // it gives text back unchanged: no call needed

    enum class Kind { ExactDict, OtherDict, ExactList, OtherList };

    // A container being cleaned, with where its walk stands.
    struct Frame {
        Ref data;
        Kind kind;
        Py_ssize_t pos = 0;   // PyDict_Next position, or the list index
        Py_ssize_t size = 0;  // the dictionary's size, or the list's length taken once
        Ref items;            // iterator over items() of a dictionary subclass
        Ref key;              // key (or index object) whose value is being cleaned below
        bool leaf_depth = false;  // one more level was found free for its leaves
    };

    // The open containers; every one of them holds one level of the
    // interpreter's recursion depth, given back when it leaves the stack.
    struct Stack {
        std::vector<Frame> frames;
        ~Stack() {
            if (!py::may_touch()) return;
            for (size_t i = 0; i < frames.size(); ++i) Py_LeaveRecursiveCall();
        }
    };

    bool is_container(PyObject* value) const { return PyDict_Check(value) || PyList_Check(value); }
    Ref leaf(Frame& f, PyObject* value);
    void skip_plain_leaves(Frame& f);
    void open(Stack& stack, PyObject* data);
    void store(Frame& parent, PyObject* original, PyObject* cleaned);
    Ref run(PyObject* data);
};

// A value that is not walked here: text, a scalar, or (when the name was
// rebound) anything, which then goes through the module's name.
Ref Cleaner::leaf(Frame& f, PyObject* value) {
    if (!direct) return py::call(clean, value);
    // The recursive form spends one level on every value, a leaf too. The
    // depth is the same for every leaf of one container: checked once.
    if (!f.leaf_depth) {
        if (Py_EnterRecursiveCall(" while cleaning JSON data")) py::raise();
        Py_LeaveRecursiveCall();
        f.leaf_depth = true;
    }
    if (!keep_text && is_text_of(text_type, value)) return py::call(decoded, value);
    return Ref::borrow(value);
}

// Passes over the entries of a plain dictionary or list that stay as they
// are (values that are neither containers nor text that changes) without
// any other work; stops before the next entry that needs some.
void Cleaner::skip_plain_leaves(Frame& f) {
    // The text test may run Python code (a `__class__` property, a replaced
    // `_TYPE_STRING`) that changes the container: the value is held meanwhile.
    auto plain = [&](PyObject* borrowed) {
        Ref v = Ref::borrow(borrowed);
        return !is_container(v) && (keep_text || !is_text_of(text_type, v));
    };
    auto depth = [&] {
        if (f.leaf_depth) return;
        if (Py_EnterRecursiveCall(" while cleaning JSON data")) py::raise();
        Py_LeaveRecursiveCall();
        f.leaf_depth = true;
    };
    if (f.kind == Kind::ExactDict) {
        PyObject *k, *v;
        for (;;) {
            Py_ssize_t at = f.pos;
            if (!PyDict_Next(f.data, &at, &k, &v) || !plain(v)) return;
            depth();
            f.pos = at;
        }
    }
    if (f.kind == Kind::ExactList) {
        while (f.pos < f.size && f.pos < PyList_GET_SIZE(f.data.get()) && plain(PyList_GET_ITEM(f.data.get(), f.pos))) {
            depth();
            ++f.pos;
        }
    }
}

void Cleaner::open(Stack& stack, PyObject* data) {
    if (Py_EnterRecursiveCall(" while cleaning JSON data")) py::raise();
    Frame f;
    f.data = Ref::borrow(data);
    try {
        if (PyDict_Check(data)) {
            if (PyDict_CheckExact(data)) {
                f.kind = Kind::ExactDict;
                f.size = PyDict_GET_SIZE(data);
            } else {
                f.kind = Kind::OtherDict;
                Ref items = py::call_method(data, CORE_ID("items"));
                f.items = py::check(PyObject_GetIter(items));
            }
        } else {
            f.kind = PyList_CheckExact(data) ? Kind::ExactList : Kind::OtherList;
            f.size = f.kind == Kind::ExactList ? PyList_GET_SIZE(data) : PyObject_Length(data);
            if (f.size < 0) py::raise();
        }
        stack.frames.push_back(std::move(f));
    } catch (const py::Error&) {
        Py_LeaveRecursiveCall();
        throw;
    }
}

// Puts the cleaned value of the entry that `parent` is at back into it and
// moves `parent` on to its next entry. A plain dictionary or list is left
// alone where the value is the one it holds already.
void Cleaner::store(Frame& parent, PyObject* original, PyObject* cleaned) {
    PyObject* data = parent.data;
    switch (parent.kind) {
    case Kind::ExactDict: {
        if (PyDict_GET_SIZE(data) != parent.size) py::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        if (original != cleaned) py::check(PyDict_SetItem(data, parent.key, cleaned));
        break;
    }
    case Kind::OtherDict:
    case Kind::OtherList:
        py::check(PyObject_SetItem(data, parent.key, cleaned));
        break;
    case Kind::ExactList: {
        const Py_ssize_t i = parent.pos;
        (void)original;
        if (i >= PyList_GET_SIZE(data) || PyList_GET_ITEM(data, i) != cleaned) {
            Py_INCREF(cleaned);
            py::check(PyList_SetItem(data, i, cleaned));
        }
        break;
    }
    }
    parent.key = Ref();
    if (parent.kind == Kind::ExactList || parent.kind == Kind::OtherList) ++parent.pos;
}

Ref Cleaner::run(PyObject* data) {
    if (!is_container(data)) {
        if (is_text_of(text_type, data)) return keep_text ? Ref::borrow(data) : py::call(decoded, data);
        return Ref::borrow(data);
    }
    Stack stack;
    open(stack, data);
    for (;;) {
        Frame& f = stack.frames.back();
        if (direct) skip_plain_leaves(f);
        Ref value;  // the next entry's value, or null when the container is done
        switch (f.kind) {
        case Kind::ExactDict: {
            PyObject *k, *v;
            if (PyDict_Next(f.data, &f.pos, &k, &v)) {
                f.key = Ref::borrow(k);
                value = Ref::borrow(v);
            }
            break;
        }
        case Kind::OtherDict: {
            PyObject* next = PyIter_Next(f.items);
            if (!next) {
                if (PyErr_Occurred()) py::raise();
                break;
            }
            Ref pair = Ref::steal(next);
            Ref seq = py::check(PySequence_Tuple(pair));
            if (PyTuple_GET_SIZE(seq.get()) != 2) py::raise(PyExc_ValueError, "dictionary item is not a pair");
            f.key = Ref::borrow(PyTuple_GET_ITEM(seq.get(), 0));
            value = Ref::borrow(PyTuple_GET_ITEM(seq.get(), 1));
            break;
        }
        case Kind::ExactList:
            if (f.pos < f.size) {
                PyObject* item = PyList_GetItem(f.data, f.pos);
                if (!item) py::raise();
                value = Ref::borrow(item);
            }
            break;
        case Kind::OtherList:
            if (f.pos < f.size) {
                f.key = py::check(PyLong_FromSsize_t(f.pos));
                value = py::check(PyObject_GetItem(f.data, f.key));
            }
            break;
        }

        if (!value) {
            // This container is clean: it is its own result, stored into the
            // one that holds it.
            Ref done = std::move(f.data);
            stack.frames.pop_back();
            Py_LeaveRecursiveCall();
            if (stack.frames.empty()) return done;
            store(stack.frames.back(), done, done);
            continue;
        }
        if (direct && is_container(value)) {
            open(stack, value);  // may move the frames: `f` is not used after this
            continue;
        }
        Ref cleaned = leaf(f, value);
        store(f, value, cleaned);
    }
}

PyObject* Json_clean(PyObject* const* a) {
    Cleaner c;
    c.clean = mod::AssertJsonClean.get();
    c.direct = is_impl(c.clean, Json_clean);
    c.text_type = global(CORE_ID("_TYPE_STRING"));
    c.decoded = mod::StrDecoded.get();
    c.keep_text = decoded_is_identity(c.decoded);
    return c.run(a[0]).release();
}

// ---------------------------------------------------------------------------

const ClassDecl kInput{"Input", nullptr, nullptr, {
    static_def("attribute", "name", Input_attribute),
}};
const ClassDecl kParameters{"Parameters", nullptr, nullptr, {
    nested(kInput),
}};
const ClassDecl kEnvironment{"Environment", nullptr, nullptr, {
    static_def("is_valid", "instance", Environment_is_valid),
}};
const ClassDecl kJson{"Json", nullptr, nullptr, {
    static_def("clean", "data", Json_clean),
}};
const ClassDecl kAssert{"_Assert", nullptr, nullptr, {
    nested(check::kAssertCheck),
    nested(kParameters),
    nested(kEnvironment),
    nested(kJson),
}};

}  // namespace

void declare_Assert() { declare_class(kAssert); }

bool is_own_attribute_rule(PyObject* fn) { return is_impl(fn, Input_attribute); }

void run_attribute_rule(PyObject* fn, PyObject* name) { call_own(fn, Input_attribute, name); }

}  // namespace core
