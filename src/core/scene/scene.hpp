// The classes nested in the `Scene` namespace, defined in their own files
// and gathered by the namespace declaration.
#pragma once

#include "core/runtime.hpp"

#include <memory>

namespace core::scene {

// operator.cpp
extern const ClassDecl kQueryOp;
extern const ClassDecl kOperator;
// virtual.cpp
extern const ClassDecl kVirtual;

// Reads a snapshot's records for the matcher's native walks, as its own
// `get_locations` makes them, without making the record objects.
class SnapshotReader {
public:
    // Null unless `snapshot` is a `Scene._Virtual` whose `get_locations` and
    // `object_exists` are its own.
    static std::unique_ptr<SnapshotReader> of(PyObject* snapshot);

    // The record of `path`: false when the snapshot does not confirm the
    // object or does not hold all its answers (an upload is still asking).
    bool read(PyObject* path, py::Ref& name, py::Ref& type, py::Ref& children) const;

private:
    explicit SnapshotReader(py::Ref tables) : tables_(std::move(tables)) {}
    py::Ref tables_;
};

}  // namespace core::scene
