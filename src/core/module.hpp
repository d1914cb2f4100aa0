// State of the module object, shared by the runtime and the member bodies.
#pragma once

#include "core/py.hpp"

namespace core {

// The namespace of the module that is being, or has been, initialised.
PyObject* module_globals();
// The interpreter's built-ins, as the module namespace sees them.
PyObject* module_builtins();

}  // namespace core
