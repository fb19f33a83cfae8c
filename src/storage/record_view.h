// A stored node or edge record as storage hands it out to the layers above:
// a typed view of the record's bytes, read only through its members. The
// bytes are storage's format; no layer above decodes them.
//
//   scan_node_records(storage, [&](size_t r, storage::NodeRecord record) {
//     auto node = record.node();                          // the whole node
//     record.fields({"age", "city"}, fields);             // only these
//   });
//   edge.visit(id, source, target, type, [&](std::string_view name, PropertyValue&& v) { ... });
//
// A view copies nothing and lives as long as the read that handed it out
// says (most: the call). Every reader walks the whole record, so a
// truncated or damaged record fails with the same error
// (DbError::msgpack_decode, the decoder's text) whichever reader meets it;
// a record that fails only in the decoding of a property value that
// fields() skips reads there. None of them keeps a pointer into the record
// beyond the call, except the views that NodeFields::texts and the visited
// names hold.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/node.h"

namespace zudizid {
struct NodeFields;  // storage/node_fields.h
}

namespace zudizid::storage {

// Called once per stored property, in stored order; `name` views the
// record's bytes, and a name stored twice is visited twice.
using PropertyVisitor = std::function<void(std::string_view name, PropertyValue&& value)>;

class NodeRecord {
 public:
  // Made by storage's reads over the bytes they read.
  explicit NodeRecord(std::span<const uint8_t> stored) : bytes_(stored) {}

  // The whole record.
  DbResult<Node> node() const;
  // The node's id alone. A record in the layout the encoder writes (an
  // array of four whose first field is a 16-byte binary) is read in place,
  // the rest unchecked; any other is decoded in full.
  DbResult<Uuid> id() const;
  // The fixed fields into the out-parameters and each property to `visit`,
  // without building a property map.
  DbResult<void> visit(Uuid& id, std::string& label, const PropertyVisitor& visit) const;
  DbResult<void> visit(Uuid& id, std::string& label, NodeKind& kind, const PropertyVisitor& visit) const;
  // The id, label, kind and the values of `properties` into `out`, reused
  // from record to record; the other values are skipped undecoded. `later`
  // (one flag per property) as for node_fields_from_msgpack
  // (storage/node_fields.h).
  DbResult<void> fields(const std::vector<std::string>& properties, NodeFields& out,
                        std::span<const uint8_t> later = {}) const;

 private:
  std::span<const uint8_t> bytes_;
};

class EdgeRecord {
 public:
  explicit EdgeRecord(std::span<const uint8_t> stored) : bytes_(stored) {}

  DbResult<Edge> edge() const;
  // The fixed fields into the out-parameters and each property to `visit`.
  DbResult<void> visit(Uuid& id, Uuid& source, Uuid& target, std::string& edge_type,
                       const PropertyVisitor& visit) const;

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace zudizid::storage
