// The system's text type and its conversions, as member bodies call them.
#pragma once

#include "core/py.hpp"

namespace core {

// `_str(value)` as the module-level name resolves at call time.
py::Ref to_str(PyObject* value);

// `_format(template, args)` as the module-level name resolves at call time.
py::Ref format_text(PyObject* templ, PyObject* args);

}  // namespace core
