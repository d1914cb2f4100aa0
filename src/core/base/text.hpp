// The system's text type and its conversions, as member bodies call them.
#pragma once

#include "core/py.hpp"

namespace core {

// `_str(value)` as the module-level name resolves at call time.
py::Ref to_str(PyObject* value);

// `_str(value)` for a run of work, decided once: while `_str`, `_Str` (with
// its `__new__` and `encoded`) and `_TYPE_STRING` are the module's own on this
// interpreter, a text becomes a new `_Str` directly, without looking any of
// them up again; otherwise each value goes through `_str` as the module
// names it.
class StrMaker {
public:
    StrMaker();
    py::Ref operator()(PyObject* value) const;
    // The same, except that a value that is a `_Str` already is handed back
    // itself while the shortcut holds: one text can serve many holders.
    py::Ref shared(PyObject* value) const;

private:
    py::Ref cls_;  // `_Str`, while the shortcut holds
};

// True when `fn` is the module's own `_Str.decoded` and the interpreter is one
// on which it gives every value back unchanged: a caller may then skip the call.
bool decoded_is_identity(PyObject* fn);

}  // namespace core
