// The class and function statements of the module body. Each subsystem
// defines its own; the module body runs them in its fixed order.
#pragma once

namespace core {

// base/text.cpp
void declare_Str();
void declare_str();
void declare_format();
// constants.cpp
void declare_Constants();
// scene/mask.cpp
void declare_Mask();
// scene/type_mapping.cpp
void declare_TypeMapping();
// base/environment.cpp
void declare_Environment();
void declare_LocalEnv();
// api/api.cpp
void declare_Api();
// scene/scene.cpp
void declare_Scene();
// hierarchy/matcher.cpp
void declare_Hierarchy();
// base/buffer.cpp
void declare_Structure();
// check/namespace.cpp
void declare_Check();
// check/export.cpp
void declare_Export();
// parameters/parameters.cpp
void declare_Parameters();
// settings/store.cpp
void declare_Settings();
// project/project.cpp
void declare_Project();
// settings/statistics.cpp
void declare_Statistics();
// base/callbacks.cpp
void declare_CallBacks();
// base/asserts.cpp
void declare_Assert();
// base/errors.cpp
void declare_Error();
// base/files.cpp
void declare_File();
// base/logger.cpp
void declare_Logger();
// api/update.cpp
void declare_UpdateTracker();
// base/names.cpp
void declare_NamesControl();
// base/naming.cpp
void declare_Naming();

}  // namespace core
