// The system's own exceptions, nested in the namespace class `Error`.
#include "core/declarations.hpp"
#include "core/runtime.hpp"

namespace core {

using py::Ref;

namespace {

// __init__(self, name=""): the fixed message, followed by ' - "name"' when
// the name is true.
PyObject* named_init(PyObject* self, PyObject* name, const char* message) {
    // The fixed message alone is the whole text unless the name is truthy, so the default "" adds
    // no suffix.
    Ref text = py::str(message);
    if (py::truthy(name)) {
        // The name goes through format() with an empty spec, so a non-text name also works; for
        // example, "_x" gives 'Used Private Name for Attribute - "_x"'.
        Ref shown = py::check(PyObject_Format(name, nullptr));
        Ref suffix = py::check(PyUnicode_FromFormat(" - \"%U\"", shown.get()));
        text = py::check(PyUnicode_Concat(text, suffix));
    }
    // The message is built once, at construction, and kept under _text for named_str to return
    // later.
    py::setattr(self, CORE_ID("_text"), text);
    Py_RETURN_NONE;
}

PyObject* WrongAttributeName_init(PyObject* const* a) { return named_init(a[0], a[1], "Wrong Name for Attribute"); }
PyObject* PrivateAttributeName_init(PyObject* const* a) {
    return named_init(a[0], a[1], "Used Private Name for Attribute");
}
// The text is read back as stored; if __init__ never set _text, the attribute lookup fails and its
// error propagates.
PyObject* named_str(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_text")); }

// The message is a template argument, so each class gets its own argument-free __str__ function.
template <const char* Message>
PyObject* fixed_str(PyObject* const*) {
    return PyUnicode_FromString(Message);
}

// These are named arrays with static storage because only such constants can serve as template
// arguments for fixed_str.
constexpr const char kRepeat[] = "Attribute Name Repeat";
constexpr const char kInputType[] = "Used Wrong Class Type in Parameter Block";
constexpr const char kTimeout[] = "Await Time for File Access is Out";
constexpr const char kFeedback[] = "Lost Email to Send Feedback Message";
constexpr const char kValidation[] = "Check Task Found Issue";

const ClassDecl kWrongAttributeName{"WrongAttributeName", "Exception", nullptr, {
    def("__init__", "name=\"\"", WrongAttributeName_init),
    def("__str__", "", named_str),
}};
const ClassDecl kPrivateAttributeName{"PrivateAttributeName", "Exception", nullptr, {
    def("__init__", "name=\"\"", PrivateAttributeName_init),
    def("__str__", "", named_str),
}};
const ClassDecl kAttributeNameRepeat{"AttributeNameRepeat", "Exception", nullptr, {
    def("__str__", "", fixed_str<kRepeat>),
}};
const ClassDecl kParameterInputType{"ParameterInputType", "Exception", nullptr, {
    def("__str__", "", fixed_str<kInputType>),
}};
const ClassDecl kAccessQueueTimeout{"AccessQueueTimeout", "Exception", nullptr, {
    def("__str__", "", fixed_str<kTimeout>),
}};
const ClassDecl kNoFeedbackEmail{"NoFeedbackEmail", "Exception", nullptr, {
    def("__str__", "", fixed_str<kFeedback>),
}};
// This is the only declaration here that passes a docstring in its third field.
const ClassDecl kValidationError{"ValidationError", "Exception", "Issue found while validation process.", {
    def("__str__", "", fixed_str<kValidation>),
}};

// Error has no base and no methods of its own, so each exception is reached as Error.<Name>.
const ClassDecl kError{"Error", nullptr, nullptr, {
    nested(kWrongAttributeName),
    nested(kPrivateAttributeName),
    nested(kAttributeNameRepeat),
    nested(kParameterInputType),
    nested(kAccessQueueTimeout),
    nested(kNoFeedbackEmail),
    nested(kValidationError),
}};

}  // namespace

// Declaring Error also declares all seven nested exception classes listed in it.
void declare_Error() { declare_class(kError); }

}  // namespace core
