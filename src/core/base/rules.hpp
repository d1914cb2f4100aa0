// Whether the parts of the attribute-name rule are still the module's own:
// lets a caller that remembers the rule's answers keep them only while no
// host code has replaced a part of it.
#pragma once

#include "core/py.hpp"

namespace core {

// `fn` is this module's `_Assert.Parameters.Input.attribute`.
bool is_own_attribute_rule(PyObject* fn);

// fn(name) for `fn`, what `_Assert.Parameters.Input.attribute` gave; the
// rule's body runs directly while `fn` is the module's own.
void run_attribute_rule(PyObject* fn, PyObject* name);

// `_Naming.is_attribute(name)` and `_Naming.is_private(name)`, looked up when
// they run.
py::Ref naming_is_attribute(PyObject* name);
py::Ref naming_is_private(PyObject* name);

// `is_attribute` and `is_private` are this module's `_Naming.is_attribute`
// and `_Naming.is_private`.
bool is_own_naming_rules(PyObject* is_attribute, PyObject* is_private);

// `match` is the `re.match` that the module's `re` held when the naming rules
// were declared: the function their pattern tests are meant to run.
bool is_own_pattern_match(PyObject* match);

// `escape` is the `re.escape` that the module's `re` held at the import, and
// what it reads when it runs (its code, the table of escapes, `isinstance`
// and `str`) is what it was then, the table unchanged: for an exact `str` it
// then puts a backslash before each character for which
// `escaped_by_pattern_module` holds, and changes nothing else.
bool is_own_pattern_escape(PyObject* escape);
// `o` is a compiled pattern of the interpreter's own kind (one that the
// pattern module's own `re.compile` makes): its `match` and `sub` are the
// pattern engine's, and give the same answer for the same text every time.
bool is_pattern_object(PyObject* o);
// `o` is such a pattern, compiled with no flag but those every text pattern
// has.
bool is_text_pattern_as_written(PyObject* o);
bool escaped_by_pattern_module(Py_UCS4 c);

}  // namespace core
