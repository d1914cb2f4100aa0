// The `Check` namespace: the check interface and the registry of check
// classes.
#include "core/check/check.hpp"

#include "core/declarations.hpp"

namespace core {

namespace {

const ClassDecl kCheck{"Check", nullptr, nullptr, {
    nested(check::kBase),
    nested(check::kClasses),
}};

}  // namespace

void declare_Check() { declare_class(kCheck); }

}  // namespace core
