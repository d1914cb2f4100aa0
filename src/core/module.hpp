// State of the module object, shared by the runtime and the member bodies.
#pragma once

#include "core/py.hpp"

namespace core {

// The interpreter's built-ins, as the module namespace sees them.
PyObject* module_builtins();

}  // namespace core
