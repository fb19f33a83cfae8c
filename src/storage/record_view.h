// Reading a stored node or edge record above storage. The records' bytes
// are storage's format: the layers above hand a record's bytes here and get
// back what they asked for, never a decoder of their own.
//
//   auto node = storage::node_record(bytes);                  // the whole node
//   storage::visit_edge_record(bytes, id, source, target, type,
//                              [&](std::string_view name, PropertyValue&& v) { ... });
//   storage::node_record_fields(bytes, {"age", "city"}, fields);  // only these
//
// Every reader walks the whole record, so a truncated or damaged record
// fails with the same error (DbError::msgpack_decode, the decoder's text)
// whichever reader meets it; a record that fails only in the decoding of a
// property value that node_record_fields skips reads there. None of them
// keeps a pointer into `record` beyond the call, except the views that
// NodeFields::texts and the visited names hold.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/node.h"
#include "storage/node_fields.h"

namespace zudizid::storage {

// Called once per stored property, in stored order; `name` views the
// record's bytes, and a name stored twice is visited twice.
using PropertyVisitor = std::function<void(std::string_view name, PropertyValue&& value)>;

// The whole record.
DbResult<Node> node_record(std::span<const uint8_t> record);
DbResult<Edge> edge_record(std::span<const uint8_t> record);

// The node's id alone. A record in the layout the encoder writes (an array
// of four whose first field is a 16-byte binary) is read in place, the rest
// unchecked; any other is decoded in full.
DbResult<Uuid> node_record_id(std::span<const uint8_t> record);

// The fixed fields into the out-parameters and each property to `visit`,
// without building a property map.
DbResult<void> visit_node_record(std::span<const uint8_t> record, Uuid& id, std::string& label,
                                 const PropertyVisitor& visit);
DbResult<void> visit_node_record(std::span<const uint8_t> record, Uuid& id, std::string& label, NodeKind& kind,
                                 const PropertyVisitor& visit);
DbResult<void> visit_edge_record(std::span<const uint8_t> record, Uuid& id, Uuid& source, Uuid& target,
                                 std::string& edge_type, const PropertyVisitor& visit);

// The id, label, kind and the values of `properties` into `out`, reused
// from record to record; the other values are skipped undecoded. `later`
// as for node_fields_from_msgpack (storage/node_fields.h).
DbResult<void> node_record_fields(std::span<const uint8_t> record, const std::vector<std::string>& properties,
                                  NodeFields& out, std::span<const uint8_t> later = {});

}  // namespace zudizid::storage
