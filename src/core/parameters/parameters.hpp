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

}  // namespace core::parameters
