/*
 * Implements a function type backed by C++ code, builds classes and module-level functions from
 * declarations whose parameter lists are given as text, and looks up module globals and dotted
 * paths while remembering earlier answers. make_function parses the parameter text, interns the
 * names into a tuple and evaluates default expressions in the namespace being built; add_member
 * wraps each function as the member kind asks, and build_class hands the finished namespace to the
 * base's metaclass. A call goes from fn_vectorcall through bind_and_invoke, which is skipped when
 * the positional count matches exactly, to invoke, which turns C++ exceptions into Python errors.
 * global, cached_dict_get and Path::get reuse answers only while dictionary or class version tags
 * are unchanged. ready_function_type has to run before any function is made, and
 * set_module_namespace before any lookup or evaluation.
 */
#include "core/runtime.hpp"

#include <structmember.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core {

using py::Ref;

// ---------------------------------------------------------------------------
// Function objects.

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Called with the bound slot array: the npos positional values, then the *name tuple, then the
    // **name dict, in the order bind_and_invoke lays them out.
    Impl impl;
    // Counts a leading self or cls added by make_function's lead as well.
    Py_ssize_t npos;      // positional-or-keyword parameters
    bool varargs;         // has *name
    bool varkw;           // has **name
    PyObject* names;      // tuple: the npos names, then the *name and **name names
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* defaults;   // tuple or NULL
    PyObject* kwdefaults; // dict or NULL: kept for introspection (no keyword-only parameters)
    PyObject* code;       // made on first request
    PyObject* annotations;
    // Instance attribute dictionary, reached through tp_dictoffset and created on demand by the
    // generic getter.
    PyObject* dict;
    // Weak reference list, reached through tp_weaklistoffset; fn_dealloc clears it before any
    // field is released.
    PyObject* weakrefs;
};

// Zero-filled until ready_function_type fills in its slots and readies it.
static PyTypeObject FunctionType;

// The type check is exact, so an object whose type is not FunctionType never matches, whatever it
// holds at that offset.
bool is_impl(PyObject* o, Impl impl) {
    return Py_IS_TYPE(o, &FunctionType) && reinterpret_cast<Function*>(o)->impl == impl;
}

// True only for a bound method whose self is this very object and whose function is one of ours
// with this impl, so an override in a subclass or an attribute that replaces the method makes it
// false.
bool is_own_method(PyObject* found, PyObject* self, Impl impl) {
    return PyMethod_Check(found) && PyMethod_GET_SELF(found) == self && is_impl(PyMethod_GET_FUNCTION(found), impl);
}

PyObject* own_init(PyObject* cls, Impl init) {
    // A metaclass of its own, or a `__new__` other than object's, could do
    // anything with the call: only the plainest classes qualify.
    if (!Py_IS_TYPE(cls, &PyType_Type)) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_new != PyBaseObject_Type.tp_new || (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) return nullptr;
    // Searches the whole method resolution order; the result is borrowed from the dictionary of
    // the class that defines it.
    PyObject* found = _PyType_Lookup(type, CORE_ID("__init__"));
    return found && is_impl(found, init) ? found : nullptr;
}

// Looks only in the type's own dictionary, not its bases, and compares by identity with the
// function this method holds; a lookup error is raised rather than taken as absence.
bool Method::is_builtin(PyTypeObject* type) const {
    if (!unbound_) return false;
    PyObject* own = PyDict_GetItemWithError(type->tp_dict, name_);
    if (!own && PyErr_Occurred()) py::raise();
    return own == fn_.get();
}

namespace {

// The getter of the property `prop` (exactly a property), read from the
// member the property keeps it in, as `prop.fget` reads it; borrowed, NULL
// when it has none.
PyObject* property_getter(PyObject* prop) {
    // Found once, on first use, by scanning the property type's member table for an object-typed
    // "fget"; if none exists the offset stays -1 and every later call returns NULL.
    static const Py_ssize_t offset = [] {
        for (const PyMemberDef* member = PyProperty_Type.tp_members; member && member->name; ++member)
            if (std::strcmp(member->name, "fget") == 0 && member->type == T_OBJECT) return member->offset;
        return Py_ssize_t{-1};
    }();
    if (offset < 0) return nullptr;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(prop) + offset);
}

}  // namespace

// True when the attribute found along the type's method resolution order is exactly a property
// whose getter is one of ours with this impl; a subclass of property does not qualify.
bool is_own_property(PyTypeObject* type, PyObject* name, Impl getter) {
    PyObject* found = _PyType_Lookup(type, name);
    if (!found || !Py_IS_TYPE(found, &PyProperty_Type)) return false;
    PyObject* fget = property_getter(found);
    return fget && is_impl(fget, getter);
}

// Calls the getter directly when attribute access is the generic one; a property is a data
// descriptor, so under generic lookup it wins over the instance dictionary and the direct call
// gives the same answer as getattr. Any other case takes the full getattr path.
py::Ref own_property(PyObject* self, PyObject* name, Impl getter) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr || !is_own_property(type, name, getter))
        return py::getattr(self, name);
    // The getter was made with only the self parameter, so its slot array needs just the one
    // entry.
    PyObject* args[] = {self, nullptr};
    return py::check(getter(args));
}

// Borrowed; NULL both for objects that are not our functions and for our functions that have no
// defaults.
PyObject* own_function_defaults(PyObject* fn) {
    if (!Py_IS_TYPE(fn, &FunctionType)) return nullptr;
    return reinterpret_cast<Function*>(fn)->defaults;
}

// Makes the object with the type's tp_new and an empty tuple, without calling __init__; cls has to
// be a type, as the cast is not checked.
py::Ref new_plain_instance(PyObject* cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* const no_args = CORE_CACHED(PyTuple_New(0));
    return py::check(type->tp_new(type, no_args, nullptr));
}

namespace {

// Slot arrays up to this size live on the C stack in bind_and_invoke; larger ones go to a vector.
constexpr Py_ssize_t kStackSlots = 16;

// Every path passes through leave_recursion once enter_recursion succeeded. A py::Error already
// carries a Python error; memory exhaustion becomes MemoryError, any other std::exception a
// SystemError with its message, and a NULL result without an error becomes a SystemError as well.
PyObject* invoke(Function* f, PyObject* const* args) {
    if (!py::enter_recursion(" while calling a Python object")) return nullptr;
    PyObject* result = nullptr;
    try {
        result = f->impl(args);
    } catch (const py::Error&) {
        result = nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        result = nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        result = nullptr;
    }
    py::leave_recursion();
    if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    return result;
}

// Argument errors worded as the interpreter words them for its own functions.
void too_many_positional(Function* f, Py_ssize_t given, Py_ssize_t ndefaults) {
    Ref sig;
    bool plural;
    if (ndefaults > 0) {
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", f->npos - ndefaults, f->npos));
        plural = true;
    } else {
        sig = Ref::steal(PyUnicode_FromFormat("%zd", f->npos));
        plural = f->npos != 1;
    }
    if (!sig) return;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->qualname, sig.get(),
                 plural ? "s" : "", given, given == 1 ? "was" : "were");
}

// Lists, in parameter order, each required slot still empty. Three missing names a, b, c come out
// as "'a', 'b', and 'c'", two as "'a' and 'b'"; any failure on the way leaves that failure's error
// set.
void missing_positional(Function* f, PyObject* const* slots, Py_ssize_t required) {
    Ref missing = Ref::steal(PyList_New(0));
    if (!missing) return;
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (slots[i]) continue;
        Ref r = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(f->names, i)));
        if (!r || PyList_Append(missing, r) < 0) return;
    }
    Py_ssize_t n = PyList_GET_SIZE(missing.get());
    Ref text;
    if (n == 1) {
        text = Ref::borrow(PyList_GET_ITEM(missing.get(), 0));
    } else {
        // 'a' and 'b' / 'a', 'b', and 'c'
        Ref last = Ref::borrow(PyList_GET_ITEM(missing.get(), n - 1));
        // The last name is taken out so the rest can be joined with commas and the last added with
        // "and".
        if (PyList_SetSlice(missing, n - 1, n, nullptr) < 0) return;
        Ref sep = Ref::steal(PyUnicode_FromString(", "));
        if (!sep) return;
        Ref head = Ref::steal(PyUnicode_Join(sep, missing));
        if (!head) return;
        text = Ref::steal(PyUnicode_FromFormat(n == 2 ? "%U and %U" : "%U, and %U", head.get(), last.get()));
        if (!text) return;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname, n,
                 n == 1 ? "" : "s", text.get());
}

// Searches only the npos positional names, so a keyword matching the *name or **name name falls to
// **name or to the unexpected-keyword error. The identity pass hits for interned keys without
// running any comparison; the equality pass catches equal but distinct strings. Returns -1 when
// absent, -2 when a comparison raised.
Py_ssize_t find_name(Function* f, PyObject* key) {
    PyObject* const* names = &PyTuple_GET_ITEM(f->names, 0);
    for (Py_ssize_t i = 0; i < f->npos; ++i)
        if (names[i] == key) return i;
    for (Py_ssize_t i = 0; i < f->npos; ++i) {
        int eq = PyObject_RichCompareBool(names[i], key, Py_EQ);
        if (eq > 0) return i;
        if (eq < 0) return -2;
    }
    return -1;
}

// Every slot holds a borrowed reference: from args, from the defaults tuple, or from the local
// varargs and varkw, which stay alive until invoke returns. Example: parameters (self, x=5) called
// as f(obj): slot 0 gets obj, slot 1 stays empty, required is 1, so slot 1 takes defaults[0].
PyObject* bind_and_invoke(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t nslots = f->npos + f->varargs + f->varkw;
    PyObject* stack[kStackSlots];
    std::vector<PyObject*> heap;
    PyObject** slots = stack;
    if (nslots > kStackSlots) {
        heap.resize(nslots);
        slots = heap.data();
    }
    // An empty slot means the argument was not given yet; the duplicate and missing checks below
    // rely on it.
    for (Py_ssize_t i = 0; i < nslots; ++i) slots[i] = nullptr;

    Ref varargs, varkw;
    const Py_ssize_t ncopy = nargs < f->npos ? nargs : f->npos;
    for (Py_ssize_t i = 0; i < ncopy; ++i) slots[i] = args[i];
    if (f->varargs) {
        const Py_ssize_t nextra = nargs > f->npos ? nargs - f->npos : 0;
        varargs = Ref::steal(PyTuple_New(nextra));
        if (!varargs) return nullptr;
        // Positional values past npos go into the tuple with new references of their own.
        for (Py_ssize_t i = 0; i < nextra; ++i) PyTuple_SET_ITEM(varargs.get(), i, Py_NewRef(args[f->npos + i]));
        slots[f->npos] = varargs;
    }
    if (f->varkw) {
        varkw = Ref::steal(PyDict_New());
        if (!varkw) return nullptr;
        slots[f->npos + f->varargs] = varkw;
    }
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            // In the vectorcall layout the keyword values follow the nargs positional ones, in
            // kwnames order.
            PyObject* val = args[nargs + j];
            Py_ssize_t idx = find_name(f, key);
            if (idx == -2) return nullptr;
            if (idx < 0) {
                if (!f->varkw) {
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
                    return nullptr;
                }
                if (PyDict_SetItem(varkw, key, val) < 0) return nullptr;
            } else if (slots[idx]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
                return nullptr;
            } else {
                slots[idx] = val;
            }
        }
    }
    // Read at each call, so setting __defaults__ changes the later calls.
    Ref defaults = Ref::borrow(f->defaults);
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    // Checked only after the keywords, so an unknown or duplicate keyword is reported before a
    // surplus of positionals.
    if (nargs > f->npos && !f->varargs) {
        too_many_positional(f, nargs, ndefaults);
        return nullptr;
    }
    // Defaults cover the trailing positionals: npos 3 with 1 default gives required 2, and an
    // empty slot 2 takes defaults[0].
    const Py_ssize_t required = f->npos - ndefaults;
    bool missing = false;
    for (Py_ssize_t i = 0; i < f->npos; ++i) {
        if (slots[i]) continue;
        if (i >= required) {
            slots[i] = PyTuple_GET_ITEM(defaults.get(), i - required);
        } else {
            missing = true;
        }
    }
    if (missing) {
        missing_positional(f, slots, required);
        return nullptr;
    }
    return invoke(f, slots);
}

// With an exact positional count, no keywords and no variadics, the caller's array already is the
// slot array and defaults cannot apply, so binding is skipped.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<Function*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs == f->npos && !f->varargs && !f->varkw) return invoke(f, args);
    return bind_and_invoke(f, args, nargs, kwnames);
}

// Access through the class (no instance) or with None returns the function itself; access through
// an instance gives a bound method.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Visits every field fn_clear releases; names and code are left out of the walk.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<Function*>(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

// Breaks reference cycles as the interpreter does for its own functions: the
// names become empty texts, so error messages and repr still work.
int fn_clear(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    // If making the empty text fails, the old names stay as they were.
    PyObject* empty = PyUnicode_New(0, 0);
    if (empty) {
        Py_XSETREF(f->name, Py_NewRef(empty));
        // The qualname takes over the new reference from PyUnicode_New, while the name gets one of
        // its own.
        Py_XSETREF(f->qualname, empty);
    }
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}

// Untracked first so the collector never walks a half-released object; weak references are cleared
// while the object is still whole, then fn_clear and the fields it leaves are released.
void fn_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->names);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    PyObject_GC_Del(self);
}

PyObject* fn_repr(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Deleting the attribute (v NULL) is refused with the same TypeError as a non-string value.
int set_text(PyObject** slot, PyObject* v, const char* what) {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(v));
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) {
    return set_text(&reinterpret_cast<Function*>(self)->name, v, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_text(&reinterpret_cast<Function*>(self)->qualname, v, "__qualname__");
}

// A function without defaults reports None; setting None removes them, and any other value has to
// be a tuple.
PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}
int set_defaults(PyObject* self, PyObject* v, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    if (v == Py_None) v = nullptr;
    if (v && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(f->defaults, Py_XNewRef(v));
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->kwdefaults, Py_XNewRef(v));
    return 0;
}

// Created empty on first read and kept, so later reads return the same dictionary.
PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* v, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->annotations, Py_XNewRef(v));
    return 0;
}

// A real code object carrying the parameter names, their count and the
// variadic marks, so that introspection (inspect.signature) reads the
// function like one written in Python. Made on first request.
PyObject* get_code(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    if (f->code) return Py_NewRef(f->code);
    try {
        Ref name_bytes = py::check(PyUnicode_AsUTF8String(f->name));
        Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<core>", PyBytes_AS_STRING(name_bytes.get()), 1)));
        if (!empty) py::raise();
        int flags = CO_OPTIMIZED | CO_NEWLOCALS;
        if (f->varargs) flags |= CO_VARARGS;
        if (f->varkw) flags |= CO_VARKEYWORDS;
        Ref replace = py::getattr(empty, "replace");
        Ref kw = py::check(PyDict_New());
        Ref argcount = py::integer(f->npos);
        // The local count covers every name, including the *name and **name ones.
        Ref nlocals = py::integer(PyTuple_GET_SIZE(f->names));
        Ref cflags = py::integer(flags);
        py::check(PyDict_SetItemString(kw, "co_argcount", argcount));
        py::check(PyDict_SetItemString(kw, "co_nlocals", nlocals));
        py::check(PyDict_SetItemString(kw, "co_varnames", f->names));
        py::check(PyDict_SetItemString(kw, "co_flags", cflags));
        py::check(PyDict_SetItemString(kw, "co_name", f->name));
        py::check(PyDict_SetItemString(kw, "co_qualname", f->qualname));
        Ref noargs = py::check(PyTuple_New(0));
        Ref code = py::check(PyObject_Call(replace, noargs, kw));
        // Making it may have let another thread make and store one first.
        if (!f->code) f->code = code.release();
        // Returns the stored object, which is the one made here unless another was stored first.
        return Py_NewRef(f->code);
    } catch (const py::Error&) {
        return nullptr;
    }
}

// Returning a string tells pickle to save the function as a global name, looked up in __module__
// on load.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    // Pickled by reference, like functions written in Python.
    return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

// __code__ has no setter and is read-only; __dict__ uses the generic accessors through
// tp_dictoffset.
PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __module__ and __doc__ can be set and deleted; __globals__ is read-only. A NULL field reads as
// None.
PyMemberDef fn_members[] = {
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Parameter lists.

struct ParamSpec {
    // The order matches the slot order bind_and_invoke uses and the names tuple of Function.
    std::vector<std::string> names;  // positional, then *name, then **name
    // Kept as source text; make_function evaluates them once, in order.
    std::vector<std::string> defaults;  // default expressions of the trailing positionals
    // Counts the lead and every plain parameter, with or without a default.
    Py_ssize_t npos = 0;
    bool varargs = false;
    bool varkw = false;
};

// Strips spaces and tabs only, not newlines.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits "a, b=(1, 2), *c" at the commas that stand outside brackets and quotes.
std::vector<std::string_view> split_params(std::string_view text) {
    std::vector<std::string_view> out;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            // Inside quotes a backslash skips the next character, so an escaped quote does not end
            // the string.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The text after the last comma, or all of it when there is none.
    auto last = trim(text.substr(start));
    if (!last.empty()) out.push_back(last);
    return out;
}

// With lead "self" and text "x, y=0, *rest": names self, x, y, rest, defaults "0", npos 3, varargs
// true. Plain parameters after *name or **name, *name after **name, and a plain parameter without
// default after one with a default all throw logic_error.
ParamSpec parse_params(const char* lead, const char* text) {
    ParamSpec spec;
    std::vector<std::string_view> items;
    // The lead goes through the same rules as the listed parameters, ahead of them.
    if (lead) items.push_back(lead);
    for (auto item : split_params(text ? text : "")) items.push_back(item);
    for (auto item : items) {
        if (item.substr(0, 2) == "**") {
            spec.varkw = true;
            spec.names.emplace_back(trim(item.substr(2)));
        } else if (item.substr(0, 1) == "*") {
            if (spec.varkw) throw std::logic_error("*args after **kwargs");
            spec.varargs = true;
            spec.names.emplace_back(trim(item.substr(1)));
        } else {
            if (spec.varargs || spec.varkw) throw std::logic_error("keyword-only parameters are not supported");
            auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                // A non-empty defaults list means an earlier positional had a default.
                if (!spec.defaults.empty()) throw std::logic_error("non-default parameter follows default parameter");
                spec.names.emplace_back(trim(item));
            } else {
                spec.names.emplace_back(trim(item.substr(0, eq)));
                spec.defaults.emplace_back(trim(item.substr(eq + 1)));
            }
            ++spec.npos;
        }
    }
    return spec;
}

// Set by ready_function_type; used as __module__ of every function and class made here.
PyObject* g_module_name = nullptr;  // "core"

// A parameter list that fails to parse becomes a SystemError naming the function. Any failure is
// raised as py::Error, and the partly made function is released with its Ref.
Ref make_function(const char* name, PyObject* qualname, const char* lead, const char* params, Impl impl,
                  const char* doc, PyObject* locals) {
    ParamSpec spec;
    try {
        spec = parse_params(lead, params);
    } catch (const std::logic_error& e) {
        PyErr_Format(PyExc_SystemError, "bad parameter list for %s: %s", name, e.what());
        py::raise();
    }
    Ref names = py::check(PyTuple_New(static_cast<Py_ssize_t>(spec.names.size())));
    for (size_t i = 0; i < spec.names.size(); ++i) {
        PyObject* s = PyUnicode_InternFromString(spec.names[i].c_str());
        if (!s) py::raise();
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), s);
    }

    // Every field is set before the object is tracked, so the collector never sees uninitialised
    // pointers.
    auto* f = PyObject_GC_New(Function, &FunctionType);
    if (!f) py::raise();
    f->vectorcall = fn_vectorcall;
    f->impl = impl;
    f->npos = spec.npos;
    f->varargs = spec.varargs;
    f->varkw = spec.varkw;
    f->names = names.release();
    f->name = PyUnicode_InternFromString(name);
    f->qualname = Py_NewRef(qualname);
    f->module = Py_NewRef(g_module_name);
    f->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    f->globals = Py_NewRef(globals());
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->code = nullptr;
    f->annotations = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    // From here fn owns the object; a raise below releases it, and fn_dealloc copes with NULL
    // fields.
    Ref fn = Ref::steal(reinterpret_cast<PyObject*>(f));
    // Failures to make the name or doc are checked only now, after the object has an owner.
    if (!f->name || !f->doc) py::raise();

    // Defaults are evaluated once, right after the function is made, in the
    // context of the class body.
    if (!spec.defaults.empty()) {
        // Each default is evaluated with the given locals (the class namespace being built, or
        // globals for module functions), so earlier members are visible; if one fails, the partly
        // filled tuple is dropped.
        Ref defaults = py::check(PyTuple_New(static_cast<Py_ssize_t>(spec.defaults.size())));
        for (size_t i = 0; i < spec.defaults.size(); ++i)
            PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i),
                             evaluate(spec.defaults[i].c_str(), locals).release());
        f->defaults = defaults.release();
    }
    return fn;
}

// Outer "A" and name "f" give "A.f"; without outer the name alone.
Ref join_qualname(PyObject* outer, const char* name) {
    if (!outer) return py::check(PyUnicode_FromString(name));
    return py::check(PyUnicode_FromFormat("%U.%s", outer, name));
}

Ref build_class(const ClassDecl& d, PyObject* enclosing, PyObject* outer_qualname);

// Method, Property and Setter functions take a self lead, ClassMethod a cls lead, Static and New
// none; Static and ClassMethod are wrapped by calling the decorator type, New with
// PyStaticMethod_New. The result is stored in the namespace under the member's name, so later
// members can refer to it.
void add_member(PyObject* ns, PyObject* cls_qualname, const Member& m) {
    Ref qualname = join_qualname(cls_qualname, m.name);
    Ref obj;
    switch (m.kind) {
    case Kind::Method:
        obj = make_function(m.name, qualname, "self", m.params, m.impl, m.doc, ns);
        break;
    case Kind::Static:
        obj = py::call(reinterpret_cast<PyObject*>(&PyStaticMethod_Type),
                       make_function(m.name, qualname, nullptr, m.params, m.impl, m.doc, ns));
        break;
    case Kind::New:
        obj = py::check(PyStaticMethod_New(make_function(m.name, qualname, nullptr, m.params, m.impl, m.doc, ns)));
        break;
    case Kind::ClassMethod:
        obj = py::call(reinterpret_cast<PyObject*>(&PyClassMethod_Type),
                       make_function(m.name, qualname, "cls", m.params, m.impl, m.doc, ns));
        break;
    case Kind::Property:
        obj = py::call(reinterpret_cast<PyObject*>(&PyProperty_Type),
                       make_function(m.name, qualname, "self", "", m.impl, m.doc, ns));
        break;
    case Kind::Setter: {
        // The getter property is stored first so that `name.setter` can be read back from the
        // namespace; the final store below replaces it with the property that has both.
        Ref getter = py::call(reinterpret_cast<PyObject*>(&PyProperty_Type),
                              make_function(m.name, qualname, "self", "", m.impl, m.doc, ns));
        py::check(PyDict_SetItemString(ns, m.name, getter));
        // The setter decorator is read back from the class body before the
        // setter function is made.
        Ref current = evaluate(m.name, ns);
        Ref decorate = py::getattr(current, "setter");
        obj = py::call(decorate, make_function(m.name, qualname, "self", m.setter_params, m.setter, nullptr, ns));
        break;
    }
    case Kind::Value:
        // Evaluated with the class namespace as locals, so it sees the members defined before it.
        obj = evaluate(m.expr, ns);
        break;
    case Kind::Class:
        // The nested class evaluates its base in this namespace and gets a qualname under this
        // class.
        obj = build_class(*m.cls, ns, cls_qualname);
        break;
    }
    py::check(PyDict_SetItemString(ns, m.name, obj));
}

// Follows a class statement with a single base: the metaclass is the base's type, the namespace
// comes from __prepare__ unless that type is exactly type, it is seeded with __module__,
// __qualname__ and an optional __doc__, filled with the members in order, and passed to the
// metaclass with the name and bases.
Ref build_class(const ClassDecl& d, PyObject* enclosing, PyObject* outer_qualname) {
    Ref qualname = join_qualname(outer_qualname, d.name);
    Ref name = py::check(PyUnicode_InternFromString(d.name));
    // The base expression is evaluated in the enclosing namespace; without one, evaluate falls
    // back to the module globals.
    Ref base = d.base ? evaluate(d.base, enclosing) : Ref::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (!PyType_Check(base.get())) {
        PyErr_Format(PyExc_TypeError, "base of %U is not a class", qualname.get());
        py::raise();
    }
    Ref bases = py::tuple(base);
    PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(base.get()));
    Ref ns;
    // For plain type a new dictionary stands in for __prepare__.
    if (meta == reinterpret_cast<PyObject*>(&PyType_Type)) {
        ns = py::check(PyDict_New());
    } else {
        ns = py::call_method(meta, CORE_ID("__prepare__"), name, bases);
    }
    py::check(PyObject_SetItem(ns, CORE_ID("__module__"), g_module_name));
    py::check(PyObject_SetItem(ns, CORE_ID("__qualname__"), qualname));
    if (d.doc) {
        Ref doc = py::str(d.doc);
        py::check(PyObject_SetItem(ns, CORE_ID("__doc__"), doc));
    }
    for (const Member& m : d.members) add_member(ns, qualname, m);
    return py::call(meta, name, bases, ns);
}

}  // namespace

// ---------------------------------------------------------------------------
// Module namespace access.

namespace {
// Both hold strong references, held until replaced.
PyObject* g_globals = nullptr;   // strong
PyObject* g_builtins = nullptr;  // strong
}  // namespace

PyObject* globals() { return g_globals; }
PyObject* module_builtins() { return g_builtins; }

// Globals can be replaced by later calls; the builtins are taken only on the first call and kept.
void set_module_namespace(PyObject* ns, PyObject* builtins) {
    Py_XSETREF(g_globals, Py_NewRef(ns));
    if (!g_builtins) g_builtins = Py_NewRef(builtins);
}

namespace {

// The version tag of a dictionary: a new one, never held by any dictionary
// before, with every change of its entries.
inline uint64_t version_of(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

// The recent answers of global(), by the name's address. An answer holds
// while the module namespace keeps the version it had then (and, for a name
// found among the built-ins, the built-ins keep theirs): the value is still
// the one bound, and the dictionary still holds it.
struct GlobalSlot {
    PyObject* name = nullptr;  // strong
    PyObject* value = nullptr; // borrowed from the dictionary that holds it
    // The module namespace version at the time of the answer.
    uint64_t globals_version = 0;
    uint64_t builtins_version = 0;  // 0: found in the module namespace
};

// A power of two, so the hash below can mask instead of dividing.
constexpr size_t kGlobalSlots = 64;
GlobalSlot g_global_slots[kGlobalSlots];

GlobalSlot& global_slot(PyObject* name) {
    // Drops the low four address bits and keeps the next six: an address 0x1230 gives 0x123 & 63 =
    // 35. Two names may share a slot; the later answer replaces the earlier.
    return g_global_slots[(reinterpret_cast<uintptr_t>(name) >> 4) & (kGlobalSlots - 1)];
}

}  // namespace

// Module namespace first, then builtins, as name lookup does. Dictionaries that are not exactly
// dict never use or fill the memory, and the Ref returned borrows the value found.
Ref global(PyObject* name) {
    PyObject* const g = globals();
    PyObject* const b = module_builtins();
    const bool plain = PyDict_CheckExact(g) && PyDict_CheckExact(b);
    GlobalSlot& slot = global_slot(name);
    // A name found in the module namespace needs no builtins check; one found among builtins turns
    // into a miss as soon as the module namespace changes, for example by gaining that name.
    if (plain && slot.name == name && slot.globals_version == version_of(g) &&
        (slot.builtins_version == 0 || slot.builtins_version == version_of(b)))
        return Ref::borrow(slot.value);
    // The versions before the lookup: a key with an equality of its own
    // could run code while it is compared.
    const uint64_t globals_version = plain ? version_of(g) : 0;
    const uint64_t builtins_version = plain ? version_of(b) : 0;
    bool builtin = false;
    PyObject* v = PyDict_GetItemWithError(g, name);
    // The builtins are searched only when the module namespace has no entry and raised no error.
    if (!v && !PyErr_Occurred()) {
        v = PyDict_GetItemWithError(b, name);
        builtin = true;
    }
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        py::raise();
    }
    Ref found = Ref::borrow(v);
    // Remembered only when neither dictionary changed during the lookup.
    if (plain && PyUnicode_CheckExact(name) && version_of(g) == globals_version &&
        version_of(b) == builtins_version) {
        // The old name is released only after the slot holds the new answer, so code run by that
        // release sees the slot whole.
        PyObject* old = slot.name;
        slot.name = Py_NewRef(name);
        slot.value = v;
        slot.globals_version = globals_version;
        slot.builtins_version = builtin ? builtins_version : 0;
        Py_XDECREF(old);
    }
    return found;
}

// A hit needs the same dictionary with the same non-zero version; the key is not compared, so each
// DictCache serves a single key. Returns a borrowed value or NULL when the key is absent; lookup
// errors are raised.
PyObject* cached_dict_get(DictCache& cache, PyObject* dict, PyObject* key) {
    const uint64_t version = version_of(dict);
    if (cache.version != 0 && cache.dict == dict && cache.version == version) return cache.value;
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v) {
        if (PyErr_Occurred()) py::raise();
        // An absent key is not remembered; each such call looks it up again.
        return nullptr;
    }
    // Remembered only when the dictionary did not change during the lookup.
    const bool kept = PyUnicode_CheckExact(key) && version_of(dict) == version;
    cache.dict = dict;
    cache.value = v;
    // Version 0 marks the memory empty, so the next call looks up again.
    cache.version = kept ? version : 0;
    return v;
}

namespace {

// The interned parts of "a.b.c" as a tuple.
PyObject* split_path(const char* dotted) {
    std::vector<std::string> parts;
    std::string_view rest(dotted);
    while (true) {
        auto dot = rest.find('.');
        parts.emplace_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(parts.size()));
    if (!t) return nullptr;
    for (size_t i = 0; i < parts.size(); ++i) {
        PyObject* s = PyUnicode_InternFromString(parts[i].c_str());
        if (!s) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), s);
    }
    return t;
}

}  // namespace

Ref Path::get() const {
    if (!parts_) {
        // Made whole before it is published: making it may let another
        // thread in, which then makes its own; the first one stored is kept.
        PyObject* made = split_path(dotted_);
        if (!made) py::raise();
        if (!parts_) {
            parts_ = made;
        } else {
            Py_DECREF(made);
        }
    }
    // The first part always goes through global, which keeps its own memory of the answer.
    Ref first = global(PyTuple_GET_ITEM(parts_, 0));
    // The remembered answer holds while the first part is the same object,
    // every class on the way keeps its version tag (the interpreter gives a
    // class a new tag whenever an attribute of it or of a base is set or
    // deleted, or its bases change) and the answer is still no descriptor:
    // its class, which no tag of the holder follows, may have been given a
    // `__get__` since (a static method's class is the interpreter's own,
    // which no code can change).
    const int steps = steps_;
    // steps_ is 0 when nothing is remembered; otherwise held_[0] is the first object,
    // held_[1..steps-1] the classes passed through and held_[steps] the answer or the static
    // method that gives it.
    if (steps > 0 && held_[0] == first.get() && (last_static_ || !Py_TYPE(held_[steps])->tp_descr_get)) {
        bool same = true;
        // Each class on the way, starting with the first part, must still carry a valid tag equal
        // to the one stored.
        for (int i = 0; i < steps && same; ++i) {
            auto* type = reinterpret_cast<PyTypeObject*>(held_[i]);
            same = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == tags_[i];
        }
        if (same) {
            if (!last_static_) return Ref::borrow(held_[steps]);
            PyObject* holder = held_[steps - 1];
            // The static method is asked again for its function, bound to the class that holds it.
            return py::check(PyStaticMethod_Type.tp_descr_get(held_[steps], nullptr, holder));
        }
    }
    return resolve(std::move(first));
}

namespace {

// True when `holder.name` gave `value` from the class's own attributes and
// will give it again while `holder` keeps its version tag: `holder` is a
// plain class (its metaclass `type`, which has no attribute of that name),
// and `value` is no descriptor, so nothing ran to make it.
bool steady_step(PyObject* holder, PyObject* name, PyObject* value) {
    if (!Py_IS_TYPE(holder, &PyType_Type) || !PyUnicode_CheckExact(name)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(holder);
    // A name that type itself defines, such as __name__ or __doc__, may be answered by the
    // metaclass instead, which no tag of the holder follows.
    if (_PyType_Lookup(&PyType_Type, name)) return false;
    PyObject* found = _PyType_Lookup(type, name);
    // A tag of 0 or an invalid one would never match later, so such classes are not remembered.
    return found == value && Py_TYPE(found)->tp_descr_get == nullptr &&
           PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
}

// The static method of a plain class that gave `value` as `holder.name`, or
// null. Its function is read again at every use (the method object can be
// set up anew with another one), so only the method itself is remembered.
PyObject* static_step(PyObject* holder, PyObject* name, PyObject* value) {
    if (!Py_IS_TYPE(holder, &PyType_Type) || !PyUnicode_CheckExact(name)) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(holder);
    if (_PyType_Lookup(&PyType_Type, name)) return nullptr;
    PyObject* found = _PyType_Lookup(type, name);
    if (!found || !Py_IS_TYPE(found, &PyStaticMethod_Type)) return nullptr;
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag == 0) return nullptr;
    Ref gives = py::check(PyStaticMethod_Type.tp_descr_get(found, nullptr, holder));
    return gives.get() == value ? found : nullptr;
}

}  // namespace

// Walks the parts with getattr; the walk stays steady while each class gives a plain value from
// its own attributes, with a static method allowed only at the last step. tags[i-1] is the tag of
// the class that gave part i.
Ref Path::resolve(Ref first) const {
    const Py_ssize_t n = PyTuple_GET_SIZE(parts_);
    unsigned int tags[kRemembered] = {};
    // The chain needs one entry per part, so only paths of at most kRemembered parts can be
    // remembered.
    bool steady = n - 1 < kRemembered;
    Ref o = std::move(first);
    Ref chain[kRemembered];
    bool last_static = false;
    if (steady) chain[0] = o;
    for (Py_ssize_t i = 1; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(parts_, i);
        Ref next = py::getattr(o, name);
        PyObject* method = nullptr;
        if (steady && steady_step(o, name, next)) {
            tags[i - 1] = reinterpret_cast<PyTypeObject*>(o.get())->tp_version_tag;
            chain[i] = next;
        } else if (steady && i == n - 1 && (method = static_step(o, name, next))) {
            tags[i - 1] = reinterpret_cast<PyTypeObject*>(o.get())->tp_version_tag;
            chain[i] = Ref::borrow(method);
            last_static = true;
        } else {
            steady = false;
        }
        o = std::move(next);
    }
    // Remembered only when every step was a steady one (a one-part path is
    // served by `global`'s own memory).
    if (steady && n > 1) {
        PyObject* old[kRemembered];
        const int old_steps = steps_;
        // The old references are kept aside and released only after the new chain is stored, since
        // a release can run code that calls get again.
        for (int i = 0; i <= old_steps; ++i) old[i] = held_[i];
        // With steps_ at 0 during the store, a call to get meanwhile finds nothing remembered.
        steps_ = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            held_[i] = chain[i].release();
            tags_[i] = tags[i];
        }
        last_static_ = last_static;
        steps_ = static_cast<int>(n - 1);
        // steps_ 0 means nothing was held, so there is nothing to release.
        if (old_steps > 0)
            for (int i = 0; i <= old_steps; ++i) Py_XDECREF(old[i]);
    }
    return o;
}

// Evaluates one expression with the module namespace as globals and locals as given, falling back
// to the globals.
Ref evaluate(const char* expr, PyObject* locals) {
    PyObject* g = globals();
    return py::check(PyRun_StringFlags(expr, Py_eval_input, g, locals ? locals : g, nullptr));
}

// A top-level class: its qualname is its name, and it is bound in the module namespace.
void declare_class(const ClassDecl& decl) {
    Ref cls = build_class(decl, nullptr, nullptr);
    py::check(PyDict_SetItemString(globals(), decl.name, cls));
}

// No lead parameter; defaults are evaluated in the module namespace.
void declare_function(const char* name, const char* params, Impl impl, const char* doc) {
    Ref qualname = py::str(name);
    Ref fn = make_function(name, qualname, nullptr, params, impl, doc, nullptr);
    py::check(PyDict_SetItemString(globals(), name, fn));
}

// Can be called more than once: the module name is made once and an already readied type is
// returned as is.
int ready_function_type() {
    if (!g_module_name) {
        g_module_name = PyUnicode_InternFromString("core");
        if (!g_module_name) return -1;
    }
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return 0;
    FunctionType.tp_name = "core.function";
    FunctionType.tp_basicsize = sizeof(Function);
    // The method-descriptor flag lets the interpreter call the function with self prepended
    // instead of making a bound method on every method call.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                            Py_TPFLAGS_HAVE_VECTORCALL;
    FunctionType.tp_vectorcall_offset = offsetof(Function, vectorcall);
    // Ordinary calls go through the vectorcall pointer stored in each object.
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = fn_descr_get;
    FunctionType.tp_traverse = fn_traverse;
    FunctionType.tp_clear = fn_clear;
    FunctionType.tp_dealloc = fn_dealloc;
    FunctionType.tp_repr = fn_repr;
    FunctionType.tp_getset = fn_getset;
    FunctionType.tp_members = fn_members;
    FunctionType.tp_methods = fn_methods;
    FunctionType.tp_dictoffset = offsetof(Function, dict);
    FunctionType.tp_weaklistoffset = offsetof(Function, weakrefs);
    FunctionType.tp_doc = "A function of the core module, implemented in C++.";
    return PyType_Ready(&FunctionType);
}

}  // namespace core
