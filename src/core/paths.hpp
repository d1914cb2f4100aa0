// The module's classes and members that C++ code names, one constant per
// dotted path. Each is resolved when it is used (`mod::ParametersIntRange.get()`),
// so host code that rebinds a class or member at module or class level is
// seen. Every path named from C++ is declared here, once; the constant's name
// is the path's parts in CamelCase without their underscores.
#pragma once

#include "core/runtime.hpp"

namespace core::mod {

inline const Path StrDecoded{"_Str.decoded"};
inline const Path StrEncoded{"_Str.encoded"};

inline const Path ConstantsCheckResult{"Constants.Check.Result"};
inline const Path ConstantsPluginTargetStandalone{"Constants.Plugin.Target.Standalone"};
inline const Path ConstantsSceneType{"Constants.Scene.Type"};
inline const Path ConstantsSceneTypeGhost{"Constants.Scene.Type.Ghost"};
inline const Path ConstantsSceneTypeSceneRoot{"Constants.Scene.Type.SceneRoot"};
inline const Path ConstantsPluginStatusSuccess{"Constants.Plugin.Status.Success"};
inline const Path ConstantsPluginStatusFailure{"Constants.Plugin.Status.Failure"};

inline const Path MaskItem{"Mask.Item"};
inline const Path MaskSet{"Mask._Set"};

inline const Path EnvironmentUserHome{"Environment.user_home"};

inline const Path SceneOperatorNameFromPath{"Scene.Operator.name_from_path"};
inline const Path SceneVirtualLocation{"Scene._Virtual._Location"};

inline const Path CallBacksList{"_CallBacks.List"};

inline const Path AssertJsonClean{"_Assert.Json.clean"};
inline const Path AssertParametersInputAttribute{"_Assert.Parameters.Input.attribute"};

inline const Path ErrorAccessQueueTimeout{"Error.AccessQueueTimeout"};
inline const Path ErrorAttributeNameRepeat{"Error.AttributeNameRepeat"};
inline const Path ErrorParameterInputType{"Error.ParameterInputType"};
inline const Path ErrorPrivateAttributeName{"Error.PrivateAttributeName"};
inline const Path ErrorWrongAttributeName{"Error.WrongAttributeName"};

inline const Path FileJsonRead{"_File.Json.read"};
inline const Path FileJsonWrite{"_File.Json.write"};
inline const Path FileTimedFilename{"_File.timed_filename"};

inline const Path LoggerException{"Logger.exception"};

inline const Path NamingIsAttribute{"_Naming.is_attribute"};
inline const Path NamingIsPrivate{"_Naming.is_private"};

inline const Path ParametersBlock{"Parameters.Block"};
inline const Path ParametersBlockTask{"Parameters.Block.Task"};
inline const Path ParametersComboBox{"Parameters.ComboBox"};
inline const Path ParametersComboBoxItem{"Parameters.ComboBox.Item"};
inline const Path ParametersFloatRange{"Parameters.FloatRange"};
inline const Path ParametersGroup{"Parameters.Group"};
inline const Path ParametersIntRange{"Parameters.IntRange"};
inline const Path ParametersIntSlice{"Parameters.IntSlice"};
inline const Path ParametersIntSliceList{"Parameters.IntSliceList"};
inline const Path ParametersOptions{"Parameters.Options"};
inline const Path ParametersRegEx{"Parameters.RegEx"};
inline const Path ParametersSwitch{"Parameters.Switch"};
inline const Path ParametersTextInput{"Parameters.TextInput"};
inline const Path ParametersTextInputList{"Parameters.TextInputList"};
inline const Path ParametersTextMatch{"Parameters.TextMatch"};
inline const Path ParametersTextMatchList{"Parameters.TextMatchList"};
inline const Path ParametersInput{"Parameters._Input"};
inline const Path ParametersInputInit{"Parameters._Input.__init__"};
inline const Path ParametersInputStr{"Parameters._Input.__str__"};

// Hierarchy patterns.
inline const Path HierarchyPattern{"_Hierarchy.Pattern"};
inline const Path HierarchyPatternRule{"_Hierarchy.Pattern.Rule"};
inline const Path HierarchyPatternScope{"_Hierarchy.Pattern.Scope"};
inline const Path HierarchyPatternSorterSort{"_Hierarchy.Pattern._Sorter.sort"};
inline const Path HierarchyPatternSorterSortScopes{"_Hierarchy.Pattern._Sorter.sort_scopes"};
inline const Path HierarchyPatternSorterCreateOrder{"_Hierarchy.Pattern._Sorter.create_order"};
inline const Path HierarchyPatternSorterChangeOrder{"_Hierarchy.Pattern._Sorter.change_order"};
inline const Path HierarchyPatternSorterHasDependency{"_Hierarchy.Pattern._Sorter.has_dependency"};
inline const Path HierarchyPatternSorterShuffleScopes{"_Hierarchy.Pattern._Sorter.shuffle_scopes"};
inline const Path HierarchyPatternSorterOrder{"_Hierarchy.Pattern._Sorter.Order"};
inline const Path HierarchyPatternSorterOrderUnit{"_Hierarchy.Pattern._Sorter.Order.Unit"};
inline const Path HierarchyAnchor{"_Hierarchy.Anchor"};
inline const Path HierarchyAnchorFindall{"_Hierarchy.Anchor.findall"};
inline const Path HierarchyAnchorHasDefinition{"_Hierarchy.Anchor.has_definition"};
inline const Path HierarchyAnchorState{"_Hierarchy.Anchor._State"};
inline const Path HierarchySearch{"_Hierarchy.Search"};
inline const Path HierarchySearchResult{"_Hierarchy.Search.Result"};
inline const Path HierarchySearchResponse{"_Hierarchy.Search.Response"};

}  // namespace core::mod
