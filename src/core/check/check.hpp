// The classes of the check machinery, defined across this folder and gathered
// by the `Check` namespace (and, for the contract test, by `_Assert`).
#pragma once

#include "core/runtime.hpp"

namespace core::check {

// base.cpp
extern const ClassDecl kBase;
extern const ClassDecl kAssertCheck;
// classes.cpp
extern const ClassDecl kClasses;
// checklist.cpp
extern const ClassDecl kList;
// queue.cpp
extern const ClassDecl kQueue;
// result.cpp
extern const ClassDecl kResult;

// Check._Queue.Task.Result(path, check_class, parameter_task, statistics,
// operator, single=single), made directly while `cls` is the module's own
// plain class; empty when it is not (the caller then calls `cls`).
py::Ref new_own_result(PyObject* cls, PyObject* path, PyObject* check_class, PyObject* task, PyObject* statistics,
                       PyObject* op, PyObject* single);

// results.add(result) on a task's result list.
void add_result(PyObject* results, PyObject* result);

// `_Assert.Check.is_valid(_class)`, for callers that run it directly while
// the module still holds it.
PyObject* Assert_is_valid(PyObject* const* args);

}  // namespace core::check
