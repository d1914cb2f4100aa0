#include "core/parameters/common.hpp"

#include <stdexcept>

#include "core/base/rules.hpp"
#include "core/paths.hpp"

namespace core::parameters {

void raise_bare(PyObject* type) {
    PyErr_SetNone(type);
    py::raise();
}

bool is_instance(PyObject* value, PyObject* cls) { return py::check(PyObject_IsInstance(value, cls)) != 0; }

namespace {

// The name that the constructor about to run was given by `clone()`: the
// name of an input that already passed the attribute-name rule.
PyObject* g_copied_name = nullptr;

// Names that passed the module's own rule. While every part of that rule is
// the module's own (`_Assert.Parameters.Input.attribute`, the two tests of
// `_Naming`, the `re.match` that those run and `_TYPE_STRING`), its answer
// depends on the name alone, so a copy whose name is listed need not run it
// again. While host code has replaced any part, the rule runs on every
// construction and the list is neither read nor filled.
struct PassedNames {
    Ref names;  // set of exact str, made on first use

    static constexpr Py_ssize_t kLimit = 4096;

    // True when every part of the rule is the module's own now.
    static bool usable(PyObject* rule) {
        if (!is_own_attribute_rule(rule)) return false;
        try {
            Ref attribute_test = mod::NamingIsAttribute.get();
            Ref private_test = mod::NamingIsPrivate.get();
            if (!is_own_naming_rules(attribute_test, private_test)) return false;
            Ref re = global(CORE_ID("re"));
            Ref match = py::getattr(re, CORE_ID("match"));
            if (!is_own_pattern_match(match)) return false;
            Ref text = global(CORE_ID("_TYPE_STRING"));
            return text.get() == reinterpret_cast<PyObject*>(&PyUnicode_Type);
        } catch (const py::Error&) {
            // A part that is missing: the rule runs and reports it.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            PyErr_Clear();
            return false;
        }
    }

    bool knows(PyObject* name) {
        if (!names) names = py::check(PySet_New(nullptr));
        return py::check(PySet_Contains(names, name)) != 0;
    }

    void add(PyObject* name) {
        if (PySet_GET_SIZE(names.get()) >= kLimit) py::check(PySet_Clear(names));
        py::check(PySet_Add(names, name));
    }
};

// Kept for the life of the process and never destroyed: its references
// must not be released after the interpreter has gone.
PassedNames& passed_names() {
    static PassedNames* names = new PassedNames();
    return *names;
}

}  // namespace

void check_attribute(PyObject* name) {
    Ref fn = mod::AssertParametersInputAttribute.get();
    if (name != g_copied_name || !PyUnicode_CheckExact(name)) {
        run_attribute_rule(fn, name);
        return;
    }
    g_copied_name = nullptr;
    if (!PassedNames::usable(fn)) {
        run_attribute_rule(fn, name);
        return;
    }
    PassedNames& passed = passed_names();
    if (passed.knows(name)) return;
    run_attribute_rule(fn, name);
    passed.add(name);
}

Ref construct(PyObject* cls, Impl init, PyObject** slots, Py_ssize_t nargs, PyObject* kwnames, Py_ssize_t nparams,
              PyObject* copied_name) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (PyObject* found = own_init(cls, init)) {
        Ref defaults;
        if (nparams > nargs) {
            // The arguments left out take the constructor's defaults.
            defaults = py::getattr(found, CORE_ID("__defaults__"));
            const Py_ssize_t nd = PyTuple_Check(defaults.get()) ? PyTuple_GET_SIZE(defaults.get()) : 0;
            if (nparams - nd > nargs) goto ordinary;
            for (Py_ssize_t i = nargs; i < nparams; ++i)
                slots[i + 1] = PyTuple_GET_ITEM(defaults.get(), nd - (nparams - i));
        }
        Ref self = new_plain_instance(cls);
        slots[0] = self.get();
        g_copied_name = copied_name;
        PyObject* none = nullptr;
        try {
            none = init(slots);
        } catch (const py::Error&) {
        }
        g_copied_name = nullptr;
        Ref result = py::check(none);
        return self;
    }
ordinary:
    return py::check(PyObject_Vectorcall(cls, slots + 1, (nargs - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

Ref clone_by_attributes(PyObject* self, const Path& cls, Impl init, PyObject* kwnames) {
    constexpr Py_ssize_t kMax = 15;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    if (nkw > kMax - 1) throw std::logic_error("clone_by_attributes: too many keywords");
    Ref values[kMax];
    PyObject* slots[kMax + 1] = {nullptr};
    values[0] = py::getattr(self, CORE_ID("attr"));
    for (Py_ssize_t i = 0; i < nkw; ++i) values[i + 1] = py::getattr(self, PyTuple_GET_ITEM(kwnames, i));
    for (Py_ssize_t i = 0; i <= nkw; ++i) slots[i + 1] = values[i].get();
    return construct(cls.get(), init, slots, nkw + 1, kwnames, -1, values[0]);
}

Ref clones(PyObject* items) {
    Ref copies = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(items));
    while (PyObject* next = PyIter_Next(it)) {
        Ref item = Ref::steal(next);
        py::check(PyList_Append(copies, py::call_method(item, CORE_ID("clone"))));
    }
    if (PyErr_Occurred()) py::raise();
    return copies;
}

namespace {

// operator.methodcaller("clone")
PyObject* make_clone_caller() {
    Ref op = py::check(PyImport_ImportModule("operator"));
    Ref methodcaller = py::getattr(op, "methodcaller");
    return py::call(methodcaller, CORE_ID("clone")).release();
}

}  // namespace

Ref lazy_clones(PyObject* items) {
    PyObject* const caller = CORE_CACHED(make_clone_caller());
    return py::call(reinterpret_cast<PyObject*>(&PyMap_Type), caller, items);
}

void raise_kept(PyObject* error) {
    if (PyExceptionInstance_Check(error)) {
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
        PyObject* tb = PyException_GetTraceback(error);  // new reference or NULL
        PyErr_Restore(Py_NewRef(type), Py_NewRef(error), tb);
    } else if (PyExceptionClass_Check(error)) {
        PyErr_SetNone(error);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    py::raise();
}

bool is_member_name(PyObject* self, PyObject* name, std::initializer_list<PyObject*> fields) {
    if (!PyUnicode_Check(name)) return false;
    if (_PyType_Lookup(Py_TYPE(self), name)) return true;
    for (PyObject* field : fields) {
        int eq = PyUnicode_Compare(name, field);
        if (eq == -1 && PyErr_Occurred()) py::raise();
        if (eq == 0) return true;
    }
    return false;
}

Ref dict1(PyObject* key, PyObject* value) {
    Ref d = py::check(PyDict_New());
    py::check(PyDict_SetItem(d, key, value));
    return d;
}

Ref array_of(PyObject* self) { return py::getattr(self, CORE_ID("_array")); }

void append_to_array(PyObject* self, PyObject* element) {
    Ref array = array_of(self);
    if (PyList_CheckExact(array.get())) {
        py::check(PyList_Append(array, element));
    } else {
        py::call_method(array, CORE_ID("append"), element);
    }
}

PyObject* List_iter(PyObject* const* a) { return PyObject_GetIter(array_of(a[0])); }

PyObject* List_data(PyObject* const* a) {
    Ref out = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(array_of(a[0])));
    while (PyObject* next = PyIter_Next(it)) {
        Ref element = Ref::steal(next);
        Ref data = py::getattr(element, CORE_ID("data"));
        py::check(PyList_Append(out, data));
    }
    if (PyErr_Occurred()) return nullptr;
    return out.release();
}

PyObject* List_pop(PyObject* const* a) {
    Ref array = array_of(a[0]);
    py::call_method(array, CORE_ID("pop"), a[1]);
    Py_RETURN_NONE;
}

}  // namespace core::parameters
