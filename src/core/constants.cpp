// The public enumerations of `Constants`: values only.
#include "core/declarations.hpp"
#include "core/runtime.hpp"

namespace core {

namespace {

// Shared doc text for the enumerations below that carry no doc of their own.
constexpr const char kStub[] = "(see constants.pyi stub file)";

// Each declaration reads as name, an unset second field, doc text, and members. Each `value` gives
// a member name and the expression text that becomes its value. Modes use integer literals, while
// categories, results and the like use `_str` calls on lowercase tags.
const ClassDecl kCheckMode{"Mode", nullptr, "Enum to switch check logic.", {
    value("Selection", "0"),
    value("Project", "1"),
}};
const ClassDecl kCheckCategory{"Category", nullptr, kStub, {
    value("Scene", "_str(\"scene\")"),
    value("Object", "_str(\"object\")"),
    value("Mesh", "_str(\"mesh\")"),
    value("MeshNonManifold", "_str(\"mesh non-manifold\")"),
    value("Mapping", "_str(\"mapping\")"),
    value("Material", "_str(\"material\")"),
    value("Lod", "_str(\"lod\")"),
    value("Project", "_str(\"project\")"),
}};
const ClassDecl kCheckResult{"Result", nullptr, kStub, {
    value("Pass", "_str(\"pass\")"),
    value("Info", "_str(\"info\")"),
    value("Fail", "_str(\"fail\")"),
    value("Error", "_str(\"error\")"),
}};
// Groups the check enumerations. `kCheckMode` and `kExportMode` are both named "Mode" but do not
// collide, because each is nested under a different parent.
const ClassDecl kCheck{"Check", nullptr, nullptr, {
    nested(kCheckMode),
    nested(kCheckCategory),
    nested(kCheckResult),
}};

const ClassDecl kExportFormat{"Format", nullptr, kStub, {
    value("FBX", "_str(\"fbx\")"),
}};
const ClassDecl kExportMode{"Mode", nullptr, "Enum to switch export logic.", {
    value("Choose", "0"),
    value("Project", "1"),
    value("Local", "2"),
}};
const ClassDecl kExport{"Export", nullptr, nullptr, {
    nested(kExportFormat),
    nested(kExportMode),
}};

const ClassDecl kSceneType{"Type", nullptr, kStub, {
    value("Ghost", "_str(\"ghost\")"),
    value("SceneRoot", "_str(\"sceneRoot\")"),
    value("Transform", "_str(\"transform\")"),
    value("Mesh", "_str(\"mesh\")"),
    value("Locator", "_str(\"locator\")"),
    value("LodGroup", "_str(\"lodGroup\")"),
}};
const ClassDecl kScene{"Scene", nullptr, nullptr, {
    nested(kSceneType),
}};

// The values are the literals True and False, so `Success` compares equal to True and is not a
// separate tag.
const ClassDecl kPluginStatus{"Status", nullptr, "Aliases of bool values.", {
    value("Success", "True"),
    value("Failure", "False"),
}};
const ClassDecl kPluginTarget{"Target", nullptr, kStub, {
    value("DCC_Maya", "_str(\"maya\")"),
    value("DCC_3dsMax", "_str(\"3dsmax\")"),
    value("DCC_Blender", "_str(\"blender\")"),
    value("Standalone", "_str(\"standalone\")"),
}};
const ClassDecl kPlugin{"Plugin", nullptr, nullptr, {
    nested(kPluginStatus),
    nested(kPluginTarget),
}};

const ClassDecl kNameFilter{"Filter", nullptr, kStub, {
    value("LATIN", "_str(\"LATIN\")"),
    value("EN_RU", "_str(\"EN_RU\")"),
    value("EMPTY", "_str(\"EMPTY\")"),
    value("SPACE", "_str(\"SPACE\")"),
    value("GHOST", "_str(\"GHOST\")"),
}};
const ClassDecl kName{"Name", nullptr, nullptr, {
    nested(kNameFilter),
}};

// The root of the tree. Its five groups are declared in the order listed here.
const ClassDecl kConstants{"Constants", nullptr, nullptr, {
    nested(kCheck),
    nested(kExport),
    nested(kScene),
    nested(kPlugin),
    nested(kName),
}};

}  // namespace

// A single call declares the whole nested tree of classes and values rooted at `kConstants`.
void declare_Constants() { declare_class(kConstants); }

}  // namespace core
