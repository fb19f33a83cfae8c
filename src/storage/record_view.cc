#include "storage/record_view.h"

#include <algorithm>

#include "common/msgpack.h"

namespace zudizid::storage {

namespace {

template <class T>
DbResult<T> decoded(common::msgpack::Result<T>&& r) {
  if (!r) return std::unexpected(DbError::msgpack_decode(r.error().message));
  return std::move(*r);
}

DbResult<void> walked(common::msgpack::Result<void>&& r) {
  if (!r) return std::unexpected(DbError::msgpack_decode(r.error().message));
  return {};
}

}  // namespace

DbResult<Node> node_record(std::span<const uint8_t> record) {
  common::msgpack::Reader reader(record);
  return decoded(Node::from_msgpack(reader));
}

DbResult<Edge> edge_record(std::span<const uint8_t> record) {
  common::msgpack::Reader reader(record);
  return decoded(Edge::from_msgpack(reader));
}

DbResult<Uuid> node_record_id(std::span<const uint8_t> record) {
  // fixarray of 4, then bin 8 of length 16.
  if (record.size() >= 19 && record[0] == 0x94 && record[1] == 0xc4 && record[2] == 0x10) {
    Uuid::Bytes bytes;
    std::copy_n(record.begin() + 3, 16, bytes.begin());
    return Uuid(bytes);
  }
  auto node = node_record(record);
  if (!node) return std::unexpected(std::move(node.error()));
  return node->id;
}

DbResult<void> visit_node_record(std::span<const uint8_t> record, Uuid& id, std::string& label,
                                 const PropertyVisitor& visit) {
  common::msgpack::Reader reader(record);
  return walked(visit_node_msgpack(reader, id, label, visit));
}

DbResult<void> visit_node_record(std::span<const uint8_t> record, Uuid& id, std::string& label, NodeKind& kind,
                                 const PropertyVisitor& visit) {
  common::msgpack::Reader reader(record);
  return walked(visit_node_msgpack(reader, id, label, kind, visit));
}

DbResult<void> visit_edge_record(std::span<const uint8_t> record, Uuid& id, Uuid& source, Uuid& target,
                                 std::string& edge_type, const PropertyVisitor& visit) {
  common::msgpack::Reader reader(record);
  return walked(visit_edge_msgpack(reader, id, source, target, edge_type, visit));
}

DbResult<void> node_record_fields(std::span<const uint8_t> record, const std::vector<std::string>& properties,
                                  NodeFields& out, std::span<const uint8_t> later) {
  common::msgpack::Reader reader(record);
  return walked(node_fields_from_msgpack(reader, properties, out, later));
}

}  // namespace zudizid::storage
