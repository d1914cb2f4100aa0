// `Structure.NamedBuffer` as the other subsystems make and empty it.
#pragma once

#include "core/py.hpp"

namespace core {

// Structure.NamedBuffer(), as the module names it at call time.
py::Ref new_named_buffer();

// buffer.clear(), through the buffer's own member when it is the module's.
void clear_buffer(PyObject* buffer);

}  // namespace core
