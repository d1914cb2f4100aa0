// The `Check` namespace: the check interface, the registry of check
// classes, the checklist and the validation queue.
#include "core/check/check.hpp"

#include "core/declarations.hpp"

namespace core {

namespace {

const ClassDecl kCheck{"Check", nullptr, nullptr, {
    nested(check::kBase),
    nested(check::kClasses),
    nested(check::kList),
    nested(check::kQueue),
}};

}  // namespace

void declare_Check() { declare_class(kCheck); }

}  // namespace core
