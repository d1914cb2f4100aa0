// The classes nested in the `Scene` namespace, defined in their own files
// and gathered by the namespace declaration.
#pragma once

#include "core/runtime.hpp"

namespace core::scene {

// operator.cpp
extern const ClassDecl kQueryOp;
extern const ClassDecl kOperator;
// virtual.cpp
extern const ClassDecl kVirtual;

}  // namespace core::scene
