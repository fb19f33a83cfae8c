// PreparedNodePuts: what staging a group of node puts computes before it
// reads the store (each node's record key and encoded record, the
// property-index key of each of its properties, and the order to read them
// in), made once so that a sender can do it ahead of the write applier.
//
//   storage::PreparedNodePuts prepared(nodes);    // any thread, no store access
//   ...under the writer's turn, with `w` a fresh set of `storage`:
//   if (auto r = prepared.preload(w); !r) return r;
//   for (size_t i = 0; i < nodes.size(); ++i) {
//     prepared.put_record(storage, w, nodes[i], i);
//     prepared.add_to_property_index(storage, w, nodes[i], i);
//   }
//
// Staging with it stores what Storage::put_node and add_to_property_index
// store for each node: the same keys, the same record bytes, the same
// errors (a node whose record does not encode is encoded again when it is
// staged, and fails there). The keys and records stay inside storage; an
// includer sees only this handle.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "storage/db_error.h"
#include "storage/node.h"

namespace zudizid::storage {

class Storage;
class WriteSet;

class PreparedNodePuts {
 public:
  explicit PreparedNodePuts(std::span<const Node> nodes);
  PreparedNodePuts(PreparedNodePuts&&) noexcept;
  PreparedNodePuts& operator=(PreparedNodePuts&&) noexcept;
  ~PreparedNodePuts();

  // Whether this describes `nodes` (one entry per node).
  bool fits(std::span<const Node> nodes) const;

  // Makes room in `w` for the group (each node's record, its two adjacency
  // lists and a list per indexed value), then reads ahead every record key
  // and property-index key in ascending key order (WriteSet::preload).
  DbResult<void> preload(WriteSet& w) const;

  // Stages `node`, the group's node `at`, as Storage::put_node does, with
  // the record encoded here when it encoded.
  DbResult<void> put_record(const Storage& storage, WriteSet& w, const Node& node, size_t at) const;

  // Adds `node`, the group's node `at`, to the property-index list of each
  // of its indexed values, in property order, as
  // Storage::add_to_property_index does for each.
  // A value `old` (the record `node` replaces) holds alike is skipped: its
  // entry stays in place.
  DbResult<void> add_to_property_index(const Storage& storage, WriteSet& w, const Node& node, size_t at,
                                       const Node* old = nullptr) const;

  // Whether `old` holds `name` with the same kind and value, so that the
  // replacement leaves its property-index entry as it is.
  static bool held_alike(const Node* old, const std::string& name, const PropertyValue& value);

 private:
  struct Layout;
  std::unique_ptr<const Layout> layout_;
};

}  // namespace zudizid::storage
