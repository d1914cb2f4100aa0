// The `Scene` namespace: the classes through which the core reaches the scene
// that is open in the host application.
#include "core/scene/scene.hpp"

#include "core/buffer/buffer.hpp"
#include "core/declarations.hpp"

namespace core {

namespace {

const ClassDecl kScene{
    "Scene",
    nullptr,
    "The namespace contains classes to communicate\n    with the opened scene in dcc application.\n    ",
    {
        nested(buffer::kBuffer),
        nested(buffer::kScanner),
        nested(scene::kQueryOp),
        nested(scene::kOperator),
        nested(scene::kVirtual),
    },
};

}  // namespace

void declare_Scene() { declare_class(kScene); }

}  // namespace core
