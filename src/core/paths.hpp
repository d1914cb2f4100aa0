// The module's classes and members that C++ code names, one constant per
// dotted path. Each is resolved when it is used (`mod::ParametersIntRange.get()`),
// so host code that rebinds a class or member at module or class level is
// seen. Every path named from C++ is declared here, once; the constant's name
// is the path's parts in CamelCase without their underscores.
#pragma once

#include "core/runtime.hpp"

namespace core::mod {

// Names follow the rule above: "_Str.decoded" drops the leading underscore and capitalizes each
// part, giving StrDecoded.
inline const Path StrDecoded{"_Str.decoded"};
inline const Path StrEncoded{"_Str.encoded"};

// Each dot is one attribute step, so "Constants.Check.Category" names Category inside Check inside
// Constants.
inline const Path ConstantsCheckCategory{"Constants.Check.Category"};
inline const Path ConstantsCheckModeSelection{"Constants.Check.Mode.Selection"};
inline const Path ConstantsCheckResult{"Constants.Check.Result"};
inline const Path ConstantsExportModeChoose{"Constants.Export.Mode.Choose"};
inline const Path ConstantsNameFilter{"Constants.Name.Filter"};
inline const Path ConstantsPluginStatusFailure{"Constants.Plugin.Status.Failure"};
inline const Path ConstantsPluginStatusSuccess{"Constants.Plugin.Status.Success"};
inline const Path ConstantsPluginTargetStandalone{"Constants.Plugin.Target.Standalone"};
inline const Path ConstantsSceneType{"Constants.Scene.Type"};
// A path may name a class and also members inside it, as Constants.Scene.Type and
// Constants.Scene.Type.Ghost both do here.
inline const Path ConstantsSceneTypeGhost{"Constants.Scene.Type.Ghost"};
inline const Path ConstantsSceneTypeMesh{"Constants.Scene.Type.Mesh"};
inline const Path ConstantsSceneTypeSceneRoot{"Constants.Scene.Type.SceneRoot"};

inline const Path MaskItem{"Mask.Item"};
// "Mask._Set" and a path "Mask.Set" would both map to MaskSet, so only one such path can be
// declared.
inline const Path MaskSet{"Mask._Set"};

// Paths name plain members as well as classes; user_home here is a member of Environment.
inline const Path EnvironmentUserHome{"Environment.user_home"};

inline const Path StructureNamedBuffer{"Structure.NamedBuffer"};

inline const Path SceneOperatorNameFromPath{"Scene.Operator.name_from_path"};
// Private parts nest: "Scene._Virtual._Location" loses both underscores to become
// SceneVirtualLocation.
inline const Path SceneVirtualLocation{"Scene._Virtual._Location"};

inline const Path CallBacksList{"_CallBacks.List"};

inline const Path AssertJsonClean{"_Assert.Json.clean"};
// Four parts deep; the name joins all four, so _Assert.Parameters.Input.attribute becomes
// AssertParametersInputAttribute.
inline const Path AssertParametersInputAttribute{"_Assert.Parameters.Input.attribute"};

inline const Path ErrorAccessQueueTimeout{"Error.AccessQueueTimeout"};
inline const Path ErrorAttributeNameRepeat{"Error.AttributeNameRepeat"};
// Each Error path is resolved at use, so host code that rebinds one of these members is seen by
// the next lookup.
inline const Path ErrorParameterInputType{"Error.ParameterInputType"};
inline const Path ErrorPrivateAttributeName{"Error.PrivateAttributeName"};
inline const Path ErrorValidationError{"Error.ValidationError"};
inline const Path ErrorWrongAttributeName{"Error.WrongAttributeName"};

// Casing inside a part is kept: AccessQueue stays as it is, while snake-case members such as
// move_corrupted become MoveCorrupted.
inline const Path FileJsonAccessQueue{"_File.Json.AccessQueue"};
inline const Path FileJsonRead{"_File.Json.read"};
inline const Path FileJsonWrite{"_File.Json.write"};
inline const Path FileMoveCorrupted{"_File.move_corrupted"};
inline const Path FileTimedFilename{"_File.timed_filename"};

// Logger.info is declared further down with the Api group rather than here.
inline const Path LoggerDebug{"Logger.debug"};
inline const Path LoggerError{"Logger.error"};
inline const Path LoggerException{"Logger.exception"};
inline const Path LoggerWarning{"Logger.warning"};

// A single part names a top-level member of the module.
inline const Path NamesControl{"_NamesControl"};

inline const Path NamingIsAttribute{"_Naming.is_attribute"};
inline const Path NamingIsPrivate{"_Naming.is_private"};
// "_Naming._char_filter" drops both leading underscores and the inner one, giving
// NamingCharFilter.
inline const Path NamingCharFilter{"_Naming._char_filter"};
inline const Path NamingStrip{"_Naming.strip"};
// Each snake-case word is capitalized, so en_ru_filter gives EnRuFilter.
inline const Path NamingEnRuFilter{"_Naming.en_ru_filter"};
inline const Path NamingGhostFilter{"_Naming.ghost_filter"};
inline const Path NamingLatinFilter{"_Naming.latin_filter"};
inline const Path NamingSpaceFilter{"_Naming.space_filter"};
inline const Path NamingForceAscii{"_Naming.force_ascii"};

inline const Path ParametersBlock{"Parameters.Block"};
inline const Path ParametersBlockTask{"Parameters.Block.Task"};
inline const Path ParametersComboBox{"Parameters.ComboBox"};
inline const Path ParametersComboBoxItem{"Parameters.ComboBox.Item"};
inline const Path ParametersFloatRange{"Parameters.FloatRange"};
inline const Path ParametersGroup{"Parameters.Group"};
inline const Path ParametersIntRange{"Parameters.IntRange"};
// Used by the IntSlice checks in IntSliceList init and _build, and by make_slice and new_slice to
// build slices.
inline const Path ParametersIntSlice{"Parameters.IntSlice"};
inline const Path ParametersIntSliceList{"Parameters.IntSliceList"};
inline const Path ParametersOptions{"Parameters.Options"};
inline const Path ParametersRegEx{"Parameters.RegEx"};
inline const Path ParametersSwitch{"Parameters.Switch"};
// TextInput and TextMatch are the line classes that build_lines checks list items against.
inline const Path ParametersTextInput{"Parameters.TextInput"};
inline const Path ParametersTextInputList{"Parameters.TextInputList"};
inline const Path ParametersTextMatch{"Parameters.TextMatch"};
inline const Path ParametersTextMatchList{"Parameters.TextMatchList"};
// "Parameters._Input" is the base that IntSliceList, TextInputList and TextMatchList are declared
// with as "_Input".
inline const Path ParametersInput{"Parameters._Input"};
// Dunder parts lose their underscores too: "__init__" becomes Init, giving ParametersInputInit.
inline const Path ParametersInputInit{"Parameters._Input.__init__"};
inline const Path ParametersInputStr{"Parameters._Input.__str__"};

// The settings store and the check machinery.
inline const Path SettingsApprovedName{"_Settings.approved_name"};
inline const Path SettingsVersion{"_Settings.version"};
inline const Path SettingsWorkspace{"_Settings.Workspace"};
inline const Path SettingsExport{"_Settings.Export"};
inline const Path SettingsServer{"_Settings.Server"};
// Capitals inside a part are kept: "URLs" stays URLs rather than becoming Urls.
inline const Path SettingsURLs{"_Settings.URLs"};
inline const Path SettingsURLsPath{"_Settings.URLs.Path"};
inline const Path SettingsCheck{"_Settings.Check"};
inline const Path SettingsCheckState{"_Settings.Check.State"};
inline const Path SettingsCheckConfig{"_Settings.Check.Config"};
inline const Path SettingsCheckDirectory{"_Settings.Check.Directory"};
// Five parts deep; the constant's name is every part in order.
inline const Path SettingsCheckDirectoryList{"_Settings.Check.Directory.List"};
inline const Path SettingsCheckPresets{"_Settings.Check.Presets"};
inline const Path SettingsCheckPresetsSet{"_Settings.Check.Presets.Set"};
inline const Path SettingsCheckPresetsEditor{"_Settings.Check.Presets.Editor"};

inline const Path CheckBase{"Check.Base"};
inline const Path CheckList{"Check._List"};
// "Check._Queue.Task.Result.List" becomes CheckQueueTaskResultList; CheckQueueTaskResult further
// down names its parent.
inline const Path CheckQueueTaskResultList{"Check._Queue.Task.Result.List"};
inline const Path AssertCheckIsValid{"_Assert.Check.is_valid"};
// Statistics store and export data.
inline const Path StatisticsHttpRequest{"_Statistics.HttpRequest"};
inline const Path StatisticsHttpResponse{"_Statistics.HttpResponse"};
inline const Path StatisticsTypeChecks{"_Statistics.Type.Checks"};
inline const Path StatisticsTypeExported{"_Statistics.Type.Exported"};
inline const Path StatisticsTypeFeedbackSent{"_Statistics.Type.FeedbackSent"};
inline const Path StatisticsTypeValidate{"_Statistics.Type.Validate"};
inline const Path ExportFlags{"_Export.Flags"};
inline const Path ExportOptions{"_Export.Options"};

// Projects: the naming rules, the pattern tree and the project records.
inline const Path ProjectHeader{"_Project.Header"};
// Both _Statistics and _Project.Collection have HttpRequest and HttpResponse members; the leading
// parts keep their constant names apart.
inline const Path ProjectCollectionHttpRequest{"_Project.Collection.HttpRequest"};
inline const Path ProjectCollectionHttpResponse{"_Project.Collection.HttpResponse"};
inline const Path ProjectSettings{"_Project.Settings"};
inline const Path ProjectSettingsVersion{"_Project.Settings.version"};
inline const Path ProjectSettingsRecordHistory{"_Project.Settings.Record.History"};
// Each of the six parts appears in order in the name, ending in EditToggle.
inline const Path ProjectSettingsRecordHistoryEditToggle{"_Project.Settings.Record.History.EditToggle"};
inline const Path ProjectSettingsRecord{"_Project.Settings.Record"};
inline const Path ProjectSettingsRecordExport{"_Project.Settings.Record.Export"};
inline const Path ProjectSettingsRule{"_Project.Settings.Rule"};
inline const Path ProjectSettingsRuleList{"_Project.Settings.Rule.List"};
inline const Path ProjectSettingsRuleRange{"_Project.Settings.Rule.Range"};
inline const Path ProjectSettingsRuleTreeNode{"_Project.Settings.Rule.Tree.Node"};
inline const Path ProjectSettingsRuleTreeRoot{"_Project.Settings.Rule.Tree.Root"};
// The base node's constructor (`Tree._Node.__init__`), which `Node` runs first.
inline const Path ProjectSettingsRuleTreeBaseNodeInit{"_Project.Settings.Rule.Tree._Node.__init__"};
// Hierarchy patterns.
inline const Path HierarchyPattern{"_Hierarchy.Pattern"};
inline const Path HierarchyPatternRule{"_Hierarchy.Pattern.Rule"};
inline const Path HierarchyPatternScope{"_Hierarchy.Pattern.Scope"};
// Paths may end in a function member of a nested private class, such as sort on
// _Hierarchy.Pattern._Sorter.
inline const Path HierarchyPatternSorterSort{"_Hierarchy.Pattern._Sorter.sort"};
inline const Path HierarchyPatternSorterSortScopes{"_Hierarchy.Pattern._Sorter.sort_scopes"};
inline const Path HierarchyPatternSorterCreateOrder{"_Hierarchy.Pattern._Sorter.create_order"};
inline const Path HierarchyPatternSorterChangeOrder{"_Hierarchy.Pattern._Sorter.change_order"};
inline const Path HierarchyPatternSorterHasDependency{"_Hierarchy.Pattern._Sorter.has_dependency"};
inline const Path HierarchyPatternSorterShuffleScopes{"_Hierarchy.Pattern._Sorter.shuffle_scopes"};
// Order and Order.Unit are a class and one nested in it, each with its own path.
inline const Path HierarchyPatternSorterOrder{"_Hierarchy.Pattern._Sorter.Order"};
inline const Path HierarchyPatternSorterOrderUnit{"_Hierarchy.Pattern._Sorter.Order.Unit"};
inline const Path HierarchyAnchor{"_Hierarchy.Anchor"};
inline const Path HierarchyAnchorFindall{"_Hierarchy.Anchor.findall"};
inline const Path HierarchyAnchorHasDefinition{"_Hierarchy.Anchor.has_definition"};
inline const Path HierarchyAnchorState{"_Hierarchy.Anchor._State"};
inline const Path HierarchySearch{"_Hierarchy.Search"};
inline const Path HierarchySearchResult{"_Hierarchy.Search.Result"};
inline const Path HierarchySearchResponse{"_Hierarchy.Search.Response"};
// The hierarchy buffer and the scanner.
inline const Path SceneBufferDataBucket{"Scene._Buffer.DataBucket"};
inline const Path SceneBufferDataJoint{"Scene._Buffer.DataJoint"};
// get_roots is a member of the private Scene._Buffer, so its name keeps Scene and Buffer without
// the underscore.
inline const Path SceneBufferGetRoots{"Scene._Buffer.get_roots"};

// The Api facade, its components and what they build.
inline const Path ApiValidator{"Api._Validator"};
inline const Path ApiValidatorCheckList{"Api._Validator._CheckList"};
inline const Path ApiExport{"Api._Export"};
inline const Path ApiProject{"Api._Project"};
inline const Path ApiProjectLoadPointer{"Api._Project._LoadPointer"};
inline const Path ApiScene{"Api._Scene"};
inline const Path ApiHttp{"Api._Http"};
inline const Path AssertEnvironmentIsValid{"_Assert.Environment.is_valid"};
inline const Path CallBacks{"_CallBacks"};
inline const Path CheckClasses{"Check._Classes"};
inline const Path CheckQueue{"Check._Queue"};
inline const Path CheckQueueTask{"Check._Queue.Task"};
inline const Path CheckQueueTaskResult{"Check._Queue.Task.Result"};
// Declared here, apart from ConstantsCheckModeSelection above; since each path is declared once,
// the whole header must be searched before adding one.
inline const Path ConstantsCheckModeProject{"Constants.Check.Mode.Project"};
inline const Path ConstantsExportModeLocal{"Constants.Export.Mode.Local"};
inline const Path ConstantsExportModeProject{"Constants.Export.Mode.Project"};
inline const Path ExportQueue{"_Export.Queue"};
inline const Path ExportQueueTask{"_Export.Queue.Task"};
inline const Path Hierarchy{"_Hierarchy"};
inline const Path LocalEnv{"_LocalEnv"};
// Logger.info sits here rather than with the other Logger paths; each constant is looked up by its
// own path, so placement in the header does not change resolution.
inline const Path LoggerInfo{"Logger.info"};
inline const Path Mask{"Mask"};
inline const Path ProjectCollection{"_Project.Collection"};
inline const Path SceneBuffer{"Scene._Buffer"};
inline const Path SceneScanner{"Scene._Scanner"};
inline const Path SceneVirtual{"Scene._Virtual"};
inline const Path Settings{"_Settings"};
// "_Statistics" and "_Settings" name the top-level members whose nested paths are declared above.
inline const Path Statistics{"_Statistics"};

}  // namespace core::mod
