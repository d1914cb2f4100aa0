// The base input and the four scalar inputs: IntRange, FloatRange, RegEx and
// Switch.
#include "core/parameters/parameters.hpp"

#include "core/paths.hpp"

namespace core::parameters {

namespace {

// --- Parameters._Input ---

// slots: self, attr_name, label, help_text
PyObject* Input_init(PyObject* const* a) {
    // Slot 0 is the instance and slots 1 to 3 hold attr_name, label and help_text, already bound
    // by the caller or taken from the declared defaults.
    PyObject* self = a[0];
    // The name rule runs before anything is stored, so a refused name leaves the instance without
    // `_attr`. For a copy built through construct() by clone(), the rule may be skipped for this
    // name.
    check_attribute(a[1]);
    py::setattr(self, CORE_ID("_attr"), a[1]);
    // `_TYPE_STRING` is read from the module globals on every call, so a replaced text type
    // applies to the next construction.
    Ref text_type = global(CORE_ID("_TYPE_STRING"));
    // A wrong type raises a bare TypeError with no message; by then `_attr` is already set, but
    // `_label` and `_help_text` are not.
    if (!is_text_of(text_type, a[2])) raise_bare(PyExc_TypeError);
    if (!is_text_of(text_type, a[3])) raise_bare(PyExc_TypeError);
    py::setattr(self, CORE_ID("_label"), a[2]);
    py::setattr(self, CORE_ID("_help_text"), a[3]);
    Py_RETURN_NONE;
}

PyObject* Input_str(PyObject* const* a) {
    Ref attr = py::getattr(a[0], CORE_ID("_attr"));
    Ref label = py::getattr(a[0], CORE_ID("_label"));
    Ref help = py::getattr(a[0], CORE_ID("_help_text"));
    // The three values are placed as they stand: attr x, label A and empty help give `attr="x"
    // label="A" help=""`.
    return py::call_method(CORE_ID("attr=\"{}\" label=\"{}\" help=\"{}\""), CORE_ID("format"), attr, label, help)
        .release();
}

}  // namespace

void init_input(PyObject* self, PyObject* attr_name, PyObject* label, PyObject* help_text) {
    // Every derived constructor calls this first, so the name rule and the label checks run before
    // any of its own arguments are checked.
    call_own(mod::ParametersInputInit, Input_init, self, attr_name, label, help_text);
}

Ref input_text(PyObject* self) { return call_own(mod::ParametersInputStr, Input_str, self); }

namespace {

// These read-only properties raise AttributeError on an instance whose constructor failed before
// the field was set.
PyObject* Input_attr(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_attr")); }
PyObject* Input_label(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_label")); }
PyObject* Input_help_text(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_help_text")); }

// --- shared by the range inputs ---

PyObject* Range_prefix(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_prefix")); }
PyObject* Range_units(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_units")); }
// The stored form `{"value": self.value}` is shared by both ranges, and it uses the same key that
// their load reads back.
PyObject* Value_data(PyObject* const* a) {
    Ref value = py::getattr(a[0], CORE_ID("value"));
    return dict1(CORE_ID("value"), value).release();
}

// The value an input was declared with, kept as `_default`: what `load`
// takes for a key that the stored form leaves out. `constant` stands in for
// an input whose constructor did not keep one.
Ref declared(PyObject* self, PyObject* constant) {
    PyObject* v = PyObject_GetAttr(self, CORE_ID("_default"));
    if (v) return Ref::steal(v);
    // Only a missing attribute falls back to `constant`; any other error from the lookup
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise();
    PyErr_Clear();
    // The fallback is borrowed, so the caller keeps its own reference.
    return Ref::borrow(constant);
}

bool is_number(PyObject* o) { return PyLong_Check(o) || PyFloat_Check(o); }

// The declared value of a range, brought inside its bounds when it lies
// outside them (a range declared with its bounds alone keeps the class's
// value, which they need not hold). Bounds that are not numbers, or that
// are not in order, leave it as it is.
Ref declared_in_bounds(PyObject* self, PyObject* constant) {
    Ref value = declared(self, constant);
    // A range without bounds keeps the value; a lookup that fails otherwise
    // goes on.
    PyObject* lo = nullptr;
    // The lookup gives -1 on error and 0 with a null result when the attribute is absent. A
    // missing `minimum` or `maximum` returns the value unchanged.
    if (_PyObject_LookupAttr(self, CORE_ID("minimum"), &lo) < 0) py::raise();
    if (!lo) return value;
    Ref minimum = Ref::steal(lo);
    PyObject* hi = nullptr;
    if (_PyObject_LookupAttr(self, CORE_ID("maximum"), &hi) < 0) py::raise();
    if (!hi) return value;
    Ref maximum = Ref::steal(hi);
    // Only int and float values take part, and bool counts as int. With minimum 60 and maximum
    // 100, a value of 50 gives 60, 150 gives 100 and 70 stays 70.
    if (!is_number(value) || !is_number(minimum) || !is_number(maximum)) return value;
    // Bounds out of order, such as minimum 100 and maximum 0, leave the value as it is.
    if (!py::check(PyObject_RichCompareBool(minimum, maximum, Py_LE))) return value;
    // The bound object itself is returned, so the loaded value is the very object held in
    // `minimum` or `maximum`.
    if (py::check(PyObject_RichCompareBool(value, minimum, Py_LT))) return minimum;
    if (py::check(PyObject_RichCompareBool(value, maximum, Py_GT))) return maximum;
    return value;
}

// The copy stands for the same declaration as its source.
Ref keep_declared(Ref copy, PyObject* source) {
    PyObject* v = PyObject_GetAttr(source, CORE_ID("_default"));
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise();
        PyErr_Clear();
        return copy;
    }
    Ref value = Ref::steal(v);
    // The copy's constructor set `_default` to the source's current `value`, which clone passed
    // in. This puts back the source's declared value, so load on the copy falls back as the source
    // would.
    py::setattr(copy, CORE_ID("_default"), value);
    return copy;
}

// --- Parameters.IntRange ---

// slots: self, attr_name, minimum, maximum, step, value, prefix, units, label, help_text
PyObject* IntRange_init(PyObject* const* a) {
    PyObject* self = a[0];
    // The base constructor takes attr_name, label and help_text from slots 1, 8 and 9, ahead of
    // the range's own checks.
    init_input(self, a[1], a[8], a[9]);
    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    // Slots 2 to 5 hold minimum, maximum, step and value, and each must be an int; True passes as
    // a subclass of int.
    for (int i = 2; i <= 5; ++i)
        if (!is_instance(a[i], int_type)) raise_bare(PyExc_TypeError);
    Ref text_type = global(CORE_ID("_TYPE_STRING"));
    if (!is_text_of(text_type, a[6])) raise_bare(PyExc_TypeError);
    if (!is_text_of(text_type, a[7])) raise_bare(PyExc_TypeError);
    // The fields are written only after every check passes, so a refused argument leaves no range
    // field set.
    py::setattr(self, CORE_ID("minimum"), a[2]);
    py::setattr(self, CORE_ID("maximum"), a[3]);
    py::setattr(self, CORE_ID("step"), a[4]);
    py::setattr(self, CORE_ID("value"), a[5]);
    py::setattr(self, CORE_ID("_prefix"), a[6]);
    py::setattr(self, CORE_ID("_units"), a[7]);
    // `_default` keeps the declared value apart from `value`, which load and host code may change.
    py::setattr(self, CORE_ID("_default"), a[5]);
    Py_RETURN_NONE;
}

PyObject* IntRange_load(PyObject* const* a) {
    // 50 is the declared default of `value`. It is made on the first call and held for the life of
    // the process.
    static PyObject* const constant = PyLong_FromLong(50);
    // When `data` has no "value" key, the fallback is the declared value brought inside the
    // current bounds. A value that is present is stored as given, with no type or bound check.
    Ref value = get_key_or(a[1], CORE_ID("value"), [&] { return declared_in_bounds(a[0], constant); });
    py::setattr(a[0], CORE_ID("value"), value);
    Py_RETURN_NONE;
}

PyObject* IntRange_clone(PyObject* const* a) {
    // The keywords follow constructor order. clone_by_attributes reads each one from self, so
    // `prefix` and `units` come through their properties and `value` is the current value.
    PyObject* const kw =
        CORE_NAMES("minimum", "maximum", "step", "value", "prefix", "units", "label", "help_text");
    return keep_declared(clone_by_attributes(a[0], mod::ParametersIntRange, IntRange_init, kw), a[0]).release();
}

// --- Parameters.FloatRange ---

// slots: self, attr_name, minimum, maximum, step, precision, value, prefix, units, label, help_text
PyObject* FloatRange_init(PyObject* const* a) {
    PyObject* self = a[0];
    init_input(self, a[1], a[9], a[10]);
    PyObject* float_type = reinterpret_cast<PyObject*>(&PyFloat_Type);
    // Slots 2, 3, 4 and 6 hold minimum, maximum, step and value, and each must be a float. An int
    // is refused, so value=1 raises TypeError, while precision in slot 5 must be an int.
    const int floats[] = {2, 3, 4, 6};
    for (int i : floats)
        if (!is_instance(a[i], float_type)) raise_bare(PyExc_TypeError);
    if (!is_instance(a[5], reinterpret_cast<PyObject*>(&PyLong_Type))) raise_bare(PyExc_TypeError);
    Ref text_type = global(CORE_ID("_TYPE_STRING"));
    if (!is_text_of(text_type, a[7])) raise_bare(PyExc_TypeError);
    if (!is_text_of(text_type, a[8])) raise_bare(PyExc_TypeError);
    py::setattr(self, CORE_ID("minimum"), a[2]);
    py::setattr(self, CORE_ID("maximum"), a[3]);
    py::setattr(self, CORE_ID("step"), a[4]);
    py::setattr(self, CORE_ID("precision"), a[5]);
    py::setattr(self, CORE_ID("value"), a[6]);
    py::setattr(self, CORE_ID("_prefix"), a[7]);
    py::setattr(self, CORE_ID("_units"), a[8]);
    py::setattr(self, CORE_ID("_default"), a[6]);
    Py_RETURN_NONE;
}

PyObject* FloatRange_load(PyObject* const* a) {
    // 0.5 is the declared default of `value`, made once on the first call.
    static PyObject* const constant = PyFloat_FromDouble(0.5);
    Ref value = get_key_or(a[1], CORE_ID("value"), [&] { return declared_in_bounds(a[0], constant); });
    py::setattr(a[0], CORE_ID("value"), value);
    Py_RETURN_NONE;
}

PyObject* FloatRange_clone(PyObject* const* a) {
    PyObject* const kw =
        CORE_NAMES("minimum", "maximum", "step", "precision", "value", "prefix", "units", "label", "help_text");
    return keep_declared(clone_by_attributes(a[0], mod::ParametersFloatRange, FloatRange_init, kw), a[0])
        .release();
}

// --- Parameters.RegEx ---

// slots: self, attr_name, text, label, help_text
PyObject* RegEx_init(PyObject* const* a) {
    init_input(a[0], a[1], a[3], a[4]);
    // The pattern is checked with is_text rather than against `_TYPE_STRING`, and it is stored
    // without being compiled.
    if (!is_text(a[2])) raise_bare(PyExc_TypeError);
    py::setattr(a[0], CORE_ID("text"), a[2]);
    py::setattr(a[0], CORE_ID("_default"), a[2]);
    Py_RETURN_NONE;
}

PyObject* RegEx_eq(PyObject* const* a) {
    PyObject* other = a[1];
    Ref text = py::getattr(a[0], CORE_ID("text"));
    Ref cls = mod::ParametersRegEx.get();
    // Another RegEx compares by text, plain text compares directly with the pattern, and anything
    // else gives False rather than NotImplemented, so the other operand's __eq__ is not tried.
    if (is_instance(other, cls)) {
        Ref other_text = py::getattr(other, CORE_ID("text"));
        return PyObject_RichCompare(other_text, text, Py_EQ);
    }
    if (is_text(other)) return PyObject_RichCompare(other, text, Py_EQ);
    Py_RETURN_FALSE;
}

PyObject* RegEx_data(PyObject* const* a) {
    Ref text = py::getattr(a[0], CORE_ID("text"));
    return dict1(CORE_ID("text"), text).release();
}

PyObject* RegEx_load(PyObject* const* a) {
    // ".+" is the declared default of `text`.
    Ref value = get_key_or(a[1], CORE_ID("text"), [&] { return declared(a[0], CORE_ID(".+")); });
    py::setattr(a[0], CORE_ID("text"), value);
    Py_RETURN_NONE;
}

PyObject* RegEx_clone(PyObject* const* a) {
    PyObject* const kw = CORE_NAMES("text", "label", "help_text");
    return keep_declared(clone_by_attributes(a[0], mod::ParametersRegEx, RegEx_init, kw), a[0]).release();
}

// --- Parameters.Switch ---

// slots: self, attr_name, enabled, label, help_text
PyObject* Switch_init(PyObject* const* a) {
    init_input(a[0], a[1], a[3], a[4]);
    // Only True or False pass, since bool cannot be subclassed; 1 or None raises TypeError.
    if (!is_instance(a[2], reinterpret_cast<PyObject*>(&PyBool_Type))) raise_bare(PyExc_TypeError);
    py::setattr(a[0], CORE_ID("enabled"), a[2]);
    py::setattr(a[0], CORE_ID("_default"), a[2]);
    Py_RETURN_NONE;
}

PyObject* Switch_data(PyObject* const* a) {
    Ref enabled = py::getattr(a[0], CORE_ID("enabled"));
    return dict1(CORE_ID("enabled"), enabled).release();
}

PyObject* Switch_load(PyObject* const* a) {
    // False is the declared default of `enabled`.
    Ref value = get_key_or(a[1], CORE_ID("enabled"), [&] { return declared(a[0], Py_False); });
    py::setattr(a[0], CORE_ID("enabled"), value);
    Py_RETURN_NONE;
}

PyObject* Switch_clone(PyObject* const* a) {
    PyObject* const kw = CORE_NAMES("enabled", "label", "help_text");
    return keep_declared(clone_by_attributes(a[0], mod::ParametersSwitch, Switch_init, kw), a[0]).release();
}

}  // namespace

constexpr const char kStub[] = "(see check.pyi stub file)";

// The base declares data, load and clone as not_implemented, and each of the four classes below
// replaces all three.
const ClassDecl kInput{"_Input", nullptr, nullptr, {
    def("__init__", "attr_name, label=\"\", help_text=\"\"", Input_init),
    def("__str__", "", Input_str),
    prop("data", not_implemented),
    def("load", "data", not_implemented),
    def("clone", "", not_implemented),
    prop("attr", Input_attr),
    prop("label", Input_label),
    prop("help_text", Input_help_text),
}};

// The parameter text gives the defaults that construct() reads through `__defaults__` for
// arguments left out, and IntRange_load repeats value=50 from it.
const ClassDecl kIntRange{"IntRange", "_Input", kStub, {
    def("__init__",
        "attr_name, minimum=0, maximum=100, step=1, value=50, prefix=\"\", units=\"\", label=\"\", help_text=\"\"",
        IntRange_init),
    prop("prefix", Range_prefix),
    prop("units", Range_units),
    prop("data", Value_data),
    def("load", "data", IntRange_load),
    def("clone", "", IntRange_clone),
}};

const ClassDecl kFloatRange{"FloatRange", "_Input", kStub, {
    def("__init__",
        "attr_name, minimum=0.0, maximum=1.0, step=0.05, precision=2, value=0.5, prefix=\"\", units=\"\", "
        "label=\"\", help_text=\"\"",
        FloatRange_init),
    prop("prefix", Range_prefix),
    prop("units", Range_units),
    prop("data", Value_data),
    def("load", "data", FloatRange_load),
    def("clone", "", FloatRange_clone),
}};

const ClassDecl kRegEx{"RegEx", "_Input", kStub, {
    def("__init__", "attr_name, text=\".+\", label=\"\", help_text=\"\"", RegEx_init),
    def("__eq__", "other", RegEx_eq),
    prop("data", RegEx_data),
    def("load", "data", RegEx_load),
    def("clone", "", RegEx_clone),
}};

const ClassDecl kSwitch{"Switch", "_Input", kStub, {
    def("__init__", "attr_name, enabled=False, label=\"\", help_text=\"\"", Switch_init),
    prop("data", Switch_data),
    def("load", "data", Switch_load),
    def("clone", "", Switch_clone),
}};

}  // namespace core::parameters
