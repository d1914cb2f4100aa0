// The `Parameters` namespace: the typed inputs of checks and export formats.
#include "core/parameters/parameters.hpp"

#include "core/declarations.hpp"

namespace core {

namespace {

using namespace parameters;

const ClassDecl kParameters{"Parameters", nullptr, nullptr, {
    nested(kBlock),
    nested(kInput),
    nested(kIntRange),
    nested(kFloatRange),
    nested(kRegEx),
    nested(kTextInputList),
    nested(kTextInput),
    nested(kTextMatchList),
    nested(kTextMatch),
    nested(kSwitch),
    nested(kComboBox),
    nested(kIntSlice),
    nested(kIntSliceList),
    nested(kGroup),
    nested(kOptions),
}};

}  // namespace

void declare_Parameters() { declare_class(kParameters); }

}  // namespace core
