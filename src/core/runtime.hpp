// The class-building runtime: one function type for every member written in
// C++, and the declaration form from which the module body makes its classes
// with the interpreter's own `type(name, bases, namespace)`.
#pragma once

#include "core/py.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace core {

// A member body. `args` holds the bound parameters in declaration order
// (`self` or `cls` first where the member has one); a variadic `*name`
// parameter arrives as a tuple and a `**name` parameter as a dict, in the
// slots after the named ones. Returns a new reference, or NULL with an
// error set; it may also throw py::Error.
using Impl = PyObject* (*)(PyObject* const* args);

enum class Kind : unsigned char {
    Method,        // plain function, bound on access
    Static,        // staticmethod(function)
    ClassMethod,   // classmethod(function)
    New,           // __new__, stored as a staticmethod
    Property,      // property(getter)
    Setter,        // property(getter).setter(setter)
    Value,         // class value: an expression evaluated in the class body
    Class,         // nested class
};

struct ClassDecl;

struct Member {
    Kind kind;
    const char* name;
    const char* params = "";        // "a, b=1, *rest, **options" (without self/cls for methods: see below)
    Impl impl = nullptr;
    const char* doc = nullptr;
    const char* setter_params = "";  // Setter only
    Impl setter = nullptr;           // Setter only
    const char* expr = nullptr;      // Value only
    const ClassDecl* cls = nullptr;  // Class only
};

// One class statement. `base` is an expression evaluated like a base in a
// class statement (the enclosing class body first, then the module, then the
// built-ins); nullptr for `object`.
struct ClassDecl {
    const char* name;
    const char* base;
    const char* doc;
    std::vector<Member> members;
};

// Declaration helpers. `params` lists the parameters the way the declaration
// tables do: without the leading `self` of methods and properties and the
// leading `cls` of class methods (both are added here); `__new__` and static
// methods list every parameter. Defaults are expressions evaluated once, at
// import, in the class body: literals ("~", 30.0, ()) or computed values
// (Constants.Name.Filter.EN_RU, tuple()).
inline Member def(const char* name, const char* params, Impl impl, const char* doc = nullptr) {
    return Member{Kind::Method, name, params, impl, doc};
}
inline Member static_def(const char* name, const char* params, Impl impl, const char* doc = nullptr) {
    return Member{Kind::Static, name, params, impl, doc};
}
inline Member class_def(const char* name, const char* params, Impl impl, const char* doc = nullptr) {
    return Member{Kind::ClassMethod, name, params, impl, doc};
}
inline Member new_def(const char* params, Impl impl) { return Member{Kind::New, "__new__", params, impl}; }
inline Member prop(const char* name, Impl getter, const char* doc = nullptr) {
    return Member{Kind::Property, name, "", getter, doc};
}
inline Member prop_set(const char* name, Impl getter, const char* setter_params, Impl setter) {
    Member m{Kind::Setter, name, "", getter};
    m.setter_params = setter_params;
    m.setter = setter;
    return m;
}
inline Member value(const char* name, const char* expr) {
    Member m{Kind::Value, name};
    m.expr = expr;
    return m;
}
inline Member nested(const ClassDecl& cls) {
    Member m{Kind::Class, cls.name};
    m.cls = &cls;
    return m;
}

// ---------------------------------------------------------------------------
// The module namespace.

// The namespace of the module being (or having been) initialised; borrowed.
// It outlives a failed initialisation, so that classes and functions made
// before the failure still find names (or fail to) when host code keeps them.
PyObject* globals();

// The interpreter's built-ins, as the module namespace sees them; borrowed.
PyObject* module_builtins();

// Set by the module entry when an initialisation starts (new references are
// taken; the built-ins are kept from the first call on).
void set_module_namespace(PyObject* globals, PyObject* builtins);

// A module-level name looked up at call time: the module namespace, then the
// built-ins; NameError when bound in neither.
py::Ref global(PyObject* name);

// One remembered lookup of a key in a dictionary: the answer holds while the
// dictionary keeps the version tag it had then (every change of its entries
// gives it a new one). Kept by the caller, one per place of lookup.
struct DictCache {
    PyObject* dict = nullptr;   // not owned: compared only
    PyObject* value = nullptr;  // borrowed from `dict`
    uint64_t version = 0;       // 0: nothing remembered
};

// dict[key] for an exact dict, borrowed, or NULL when absent; raises on a
// failed lookup. Remembered in `cache` while the key is an exact text.
PyObject* cached_dict_get(DictCache& cache, PyObject* dict, PyObject* key);

// A dotted path from a module-level name, resolved at call time so that
// rebinding at module or class level is seen (e.g. "_File.Json"). Constructing
// one touches no Python object, so paths are plain constants at namespace
// scope: the names are interned on the first `get()`. A path that two files
// need is declared once, in core/paths.hpp.
class Path {
public:
    explicit constexpr Path(const char* dotted) noexcept : dotted_(dotted) {}
    py::Ref get() const;
    const char* dotted() const noexcept { return dotted_; }

private:
    static constexpr int kRemembered = 6;
    py::Ref resolve(py::Ref first) const;

    const char* dotted_;
    mutable PyObject* parts_ = nullptr;  // tuple of interned names, made once
    // The last answer, kept while every class it went through keeps its
    // attributes: `held_[0]` the first part's object, `held_[i]` the object
    // the i-th step gave (the last one the answer), `tags_[i]` the version
    // tag of the class `held_[i]` when its attribute was read; strong
    // references. `steps_` is 0 while nothing is remembered. With
    // `last_static_` the last one is the static method the class holds, and
    // the answer is what it gives at each read, as attribute lookup gives it.
    mutable PyObject* held_[kRemembered] = {};
    mutable unsigned int tags_[kRemembered] = {};
    mutable int steps_ = 0;
    mutable bool last_static_ = false;
};

// ---------------------------------------------------------------------------
// Calling the module's own members.
//
// C++ code reaches a member of the module through attribute lookup, as Python
// code would, so that host code can replace it. While the looked-up object is
// still the module's own, its body runs directly, which skips binding the
// arguments again; the helpers below are the one place where that is decided.

// True when `o` is a function of this module's type whose body is `impl`.
// For a decision taken once for a run of work (a walk that stays in C++ only
// while a member is the module's own); a single call takes call_own.
bool is_impl(PyObject* o, Impl impl);

// True when `found` (what `self.name` gave) is the module's own method with
// the body `impl`, bound to `self`.
bool is_own_method(PyObject* found, PyObject* self, Impl impl);

// The `__init__` that calling `cls` runs, when the call can be made directly:
// `cls` is a plain class (made by `type`, its instances made by
// `object.__new__`, not abstract) whose `__init__` is the module's own
// function with the body `init`. NULL otherwise; borrowed.
PyObject* own_init(PyObject* cls, Impl init);

// fn(args...) for a member looked up at call time: while `fn` is still the
// module's own function with the body `impl`, the body runs directly (no
// argument binding, so every parameter must be passed); once host code has
// replaced the member, the replacement is called with the same arguments.
template <class... A>
py::Ref call_own(PyObject* fn, Impl impl, A&&... args) {
    if (is_impl(fn, impl)) {
        PyObject* argv[sizeof...(A) + 1] = {static_cast<PyObject*>(args)..., nullptr};
        return py::check(impl(argv));
    }
    return py::call(fn, std::forward<A>(args)...);
}

// Calls the member at `path` as `call_own` does.
template <class... A>
py::Ref call_own(const Path& path, Impl impl, A&&... args) {
    py::Ref fn = path.get();
    return call_own(fn.get(), impl, std::forward<A>(args)...);
}

// fn(*args, **kwargs) for a member whose last parameter is `**name`, as
// call_own does. `kwargs` is a dict with text keys; the body gets a copy of
// it, as every call of such a member gets a dict of its own.
template <class... A>
py::Ref call_own_kw(PyObject* fn, Impl impl, PyObject* kwargs, A&&... args) {
    if (is_impl(fn, impl)) {
        py::Ref own = py::check(PyDict_Copy(kwargs));
        PyObject* argv[sizeof...(A) + 2] = {static_cast<PyObject*>(args)..., own.get(), nullptr};
        return py::check(impl(argv));
    }
    py::Ref positional = py::tuple(std::forward<A>(args)...);
    return py::check(PyObject_Call(fn, positional, PyDict_GET_SIZE(kwargs) ? kwargs : nullptr));
}

// Calls the member at `path` as `call_own_kw` does.
template <class... A>
py::Ref call_own_kw(const Path& path, Impl impl, PyObject* kwargs, A&&... args) {
    py::Ref fn = path.get();
    return call_own_kw(fn.get(), impl, kwargs, std::forward<A>(args)...);
}

// `self.name` as a method call looks it up (the interpreter's own lookup
// for `self.name(...)`): a function found on the class, not yet bound, when
// nothing on the instance hides it, else what the attribute gave. Calling
// it calls what `self.name` would give; no bound method is made.
class Method {
public:
    Method(PyObject* self, PyObject* name) : self_(self), name_(name) {
        PyObject* found = nullptr;
        unbound_ = _PyObject_GetMethod(self, name, &found) == 1;
        fn_ = py::check(found);
    }
    // True when it is the module's own method with the body `impl`.
    bool is(Impl impl) const { return unbound_ && is_impl(fn_, impl); }
    // True when it is the method of that name that the built-in `type`
    // defines itself.
    bool is_builtin(PyTypeObject* type) const;

    template <class... A>
    py::Ref operator()(A&&... args) const {
        PyObject* argv[sizeof...(A) + 2] = {nullptr, self_, static_cast<PyObject*>(args)...};
        if (unbound_)
            return py::check(PyObject_Vectorcall(fn_, argv + 1, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 nullptr));
        return py::check(PyObject_Vectorcall(fn_, argv + 2, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

private:
    PyObject* self_;
    PyObject* name_;
    py::Ref fn_;
    bool unbound_;
};

// self.name(args...) through ordinary attribute lookup; while the attribute
// is the module's own method `impl` (for `self`), the body runs directly
// with `self` first.
template <class... A>
py::Ref call_own_method(PyObject* self, PyObject* name, Impl impl, A&&... args) {
    Method found(self, name);
    if (found.is(impl)) {
        PyObject* argv[sizeof...(A) + 2] = {self, static_cast<PyObject*>(args)..., nullptr};
        return py::check(impl(argv));
    }
    return found(std::forward<A>(args)...);
}

// A decision about a class, remembered at one place in the code while the
// class keeps its version tag: the interpreter gives a class a new tag
// whenever an attribute of it or of one of its bases is set or deleted, or
// its bases change, and never gives a tag twice. `decide` may read only
// the class's attributes (as `_PyType_Lookup` finds them: which objects they
// are) and its slots; not what those objects hold or their classes' slots
// (a property's getter, whether an object is a descriptor), which change
// without a new tag for the class.
class ClassMemo {
public:
    template <class Decide>
    bool operator()(PyTypeObject* type, Decide&& decide) {
        if (type == type_ && tag_ != 0 && steady(type) && type->tp_version_tag == tag_) return answer_;
        const bool answer = decide();
        tag_ = 0;
        if (steady(type)) {
            type_ = type;
            answer_ = answer;
            tag_ = type->tp_version_tag;
        }
        return answer;
    }

private:
    static bool steady(PyTypeObject* type) {
        return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
    }
    PyTypeObject* type_ = nullptr;  // compared only
    unsigned int tag_ = 0;          // 0: nothing remembered
    bool answer_ = false;
};

// True when `type.name` is a property whose getter is the module's own
// function `getter`.
bool is_own_property(PyTypeObject* type, PyObject* name, Impl getter);

// self.name where the class's `name` is a property whose getter is the
// module's own function `getter`, read the ordinary way: the getter's body
// runs directly; otherwise the ordinary attribute read.
py::Ref own_property(PyObject* self, PyObject* name, Impl getter);

// The default values of a function of the module's own type (a tuple, or
// NULL when it has none); borrowed.
PyObject* own_function_defaults(PyObject* fn);

// A new instance of a class that `own_init` accepted, made as
// `object.__new__(cls)` makes it: with the class's shared-key attribute
// storage, not a dictionary of its own.
py::Ref new_plain_instance(PyObject* cls);

// Makes the class of `decl` and binds it in the module namespace.
void declare_class(const ClassDecl& decl);

// Makes a module-level function and binds it in the module namespace.
void declare_function(const char* name, const char* params, Impl impl, const char* doc = nullptr);

// Evaluates an expression as a class body would: `locals` first (may be
// NULL), then the module namespace, then the built-ins.
py::Ref evaluate(const char* expr, PyObject* locals);

// ---------------------------------------------------------------------------
// The function type.

// Module-exec helpers.
int ready_function_type();

}  // namespace core
