// The system's text type and its conversions, as member bodies call them.
#pragma once

#include "core/py.hpp"

namespace core {

// `_str(value)` as the module-level name resolves at call time.
py::Ref to_str(PyObject* value);

// True when `fn` is the module's own `_Str.decoded` and the interpreter is one
// on which it gives every value back unchanged: a caller may then skip the call.
bool decoded_is_identity(PyObject* fn);

}  // namespace core
