// Helpers shared by the check-parameter classes.
#pragma once

#include "core/base/support.hpp"
#include "core/items.hpp"
#include "core/runtime.hpp"

#include <initializer_list>

namespace core::parameters {

using py::Ref;

// Raises `type` without a message (as `raise TypeError` does).
[[noreturn]] void raise_bare(PyObject* type);

// isinstance(value, cls)
bool is_instance(PyObject* value, PyObject* cls);

// `_Assert.Parameters.Input.attribute(name)`, resolved at call time. A name
// handed over by `clone()` that already passed the rule is not tested again
// while every part of the rule is the module's own; a rule that host code
// replaced in any part runs every time.
void check_attribute(PyObject* name);

// cls(*slots[1 : 1 + npositional], **dict(zip(kwnames, rest))), where `slots`
// holds the `nargs` arguments behind a free slot 0, in parameter order. When
// `cls` is still a plain class of this module whose `__init__` is `init` and
// whose instances are made by `object.__new__`, the instance is made directly
// and `init` runs without binding the arguments again (parameters past
// `nargs`, up to `nparams`, take the constructor's defaults; `slots` must have
// room for them); otherwise the class is called the ordinary way.
// `copied_name`, given by `clone()`, is the name of the copied input, which
// passed the attribute-name rule when that input was built: the constructor
// may skip the rule for it while the rule is the module's own.
Ref construct(PyObject* cls, Impl init, PyObject** slots, Py_ssize_t nargs, PyObject* kwnames,
              Py_ssize_t nparams = -1, PyObject* copied_name = nullptr);

// cls(self.attr, **{name: getattr(self, name) for name in kwnames}) through
// `construct`: the copy of an input whose constructor keywords are its own
// attributes of the same names.
Ref clone_by_attributes(PyObject* self, const Path& cls, Impl init, PyObject* kwnames);

// [item.clone() for item in items]
Ref clones(PyObject* items);

// map(methodcaller("clone"), items): the lazily made copies of the elements.
Ref lazy_clones(PyObject* items);

// Raises a kept exception object again, as `raise error` does.
[[noreturn]] void raise_kept(PyObject* error);

// True when `name` is a member that instances of type(self) already have:
// anything the class or its bases define, or one of the instance fields.
bool is_member_name(PyObject* self, PyObject* name, std::initializer_list<PyObject*> fields);

// A new dict {key: value}.
Ref dict1(PyObject* key, PyObject* value);

// --- the list inputs (IntSliceList, TextInputList, TextMatchList, ComboBox) ---

// self._array, the list that holds the elements of a list input.
Ref array_of(PyObject* self);

// self._array.append(element): whatever `_array` has become, its own append
// is called (an exact list is appended to directly).
void append_to_array(PyObject* self, PyObject* element);

// __iter__(): iter(self._array)
PyObject* List_iter(PyObject* const* a);

// data: [element.data for element in self._array]
PyObject* List_data(PyObject* const* a);

// pop(index): self._array.pop(index), giving None back.
PyObject* List_pop(PyObject* const* a);

// --- the base input, for the constructors and text forms of derived inputs ---

// Parameters._Input.__init__(self, attr_name, label, help_text), resolved at
// call time: a replaced base constructor is the one that runs.
void init_input(PyObject* self, PyObject* attr_name, PyObject* label, PyObject* help_text);

// Parameters._Input.__str__(self), resolved at call time like init_input.
Ref input_text(PyObject* self);

}  // namespace core::parameters
