// Projects: the naming rules of a project record, the rule list, the pattern
// tree and the record. What the project classes share, and how other parts
// of the core read a record's rules and pattern from C++.
//
// Rules, lists and nodes keep their state in ordinary instance attributes, as
// host code may read, replace or subclass any of them. The readers below go
// through attribute lookup and hand out private snapshots, so a caller can
// walk a tree while Python code runs without holding borrowed pointers into
// lists that the host can change.
#pragma once

#include "core/runtime.hpp"

namespace core::project {

// The class statements, nested into `_Project.Settings` by project.cpp.
extern const ClassDecl kRule;      // with Range, List and Tree inside (rule.cpp)
extern const ClassDecl kRuleList;  // rule_list.cpp
extern const ClassDecl kTree;      // the node classes (tree.cpp)
extern const ClassDecl kRecord;    // with Export inside (record.cpp)

// The items of a list that Python code can reach, as a new tuple: a list is
// copied at once; anything else is iterated as `for item in items` does.
py::Ref snapshot(PyObject* items);

// `holder.name` when it is a list, to be changed in place; a TypeError naming
// `what` otherwise.
py::Ref list_attribute(PyObject* holder, PyObject* name, const char* what);

// `node.rule`, and `node.children` as a tuple snapshot.
py::Ref rule_of(PyObject* node);
py::Ref children_of(PyObject* node);

// `Constants.Plugin.Status.Success` or `Failure`.
py::Ref status(bool success);

// `Rule.List.get`, which loading a pattern tree stands in for while it is
// the list's own.
PyObject* List_get(PyObject* const* a);

// `Tree.Root.load`, which a record runs on its new pattern.
PyObject* Root_load(PyObject* const* a);

}  // namespace core::project
