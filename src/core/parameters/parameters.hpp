// The class statements nested in `Parameters`, defined across this folder.
#pragma once

#include "core/parameters/common.hpp"

namespace core::parameters {

extern const ClassDecl kBlock;
extern const ClassDecl kInput;
extern const ClassDecl kIntRange;
extern const ClassDecl kFloatRange;
extern const ClassDecl kRegEx;
extern const ClassDecl kTextInputList;
extern const ClassDecl kTextInput;
extern const ClassDecl kTextMatchList;
extern const ClassDecl kTextMatch;
extern const ClassDecl kSwitch;
extern const ClassDecl kComboBox;
extern const ClassDecl kIntSlice;
extern const ClassDecl kIntSliceList;
extern const ClassDecl kGroup;
extern const ClassDecl kOptions;

// task.clone() and task.assert_no_errors() of a parameter task, through the
// task's own members while they are the module's.
Ref clone_task(PyObject* task);
void assert_task_has_no_errors(PyObject* task);

}  // namespace core::parameters
