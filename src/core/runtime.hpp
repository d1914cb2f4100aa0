// The class-building runtime: one function type for every member written in
// C++, and the declaration form from which the module body makes its classes
// with the interpreter's own `type(name, bases, namespace)`.
#pragma once

#include "core/py.hpp"

#include <initializer_list>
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
PyObject* globals();

// A module-level name looked up at call time: the module namespace, then the
// built-ins; NameError when bound in neither.
py::Ref global(PyObject* name);

// A dotted path from a module-level name, resolved at call time so that
// rebinding at module or class level is seen (e.g. "_File.Json").
class Path {
public:
    explicit Path(const char* dotted);
    py::Ref get() const;

private:
    std::vector<PyObject*> parts_;
};

// Makes the class of `decl` and binds it in the module namespace.
void declare_class(const ClassDecl& decl);

// Makes a module-level function and binds it in the module namespace.
void declare_function(const char* name, const char* params, Impl impl, const char* doc = nullptr);

// Evaluates an expression as a class body would: `locals` first (may be
// NULL), then the module namespace, then the built-ins.
py::Ref evaluate(const char* expr, PyObject* locals);

// ---------------------------------------------------------------------------
// The function type.

// True when `o` is a function of this module's type whose body is `impl`:
// lets a caller skip a call it would make through attribute lookup when the
// looked-up object is still the module's own member.
bool is_impl(PyObject* o, Impl impl);

// Module-exec helpers.
int ready_function_type();

}  // namespace core
