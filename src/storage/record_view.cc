/*
 * Decodes stored node and edge records from MessagePack, either whole or field by field into the
 * caller's out-parameters. Each member starts its own Reader at the first byte, so calls on one
 * view do not affect each other and may come in any order. Decoder failures pass through two small
 * helpers that turn them into DbError::msgpack_decode.
 */
#include "storage/record_view.h"

#include <algorithm>

#include "common/msgpack.h"
#include "storage/node_fields.h"

namespace zudizid::storage {

namespace {

// Takes the result as an rvalue so that the decoded value is moved out, not copied.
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

DbResult<Node> NodeRecord::node() const {
  common::msgpack::Reader reader(bytes_);
  return decoded(Node::from_msgpack(reader));
}

DbResult<Uuid> NodeRecord::id() const {
  // fixarray of 4, then bin 8 of length 16.
  if (bytes_.size() >= 19 && bytes_[0] == 0x94 && bytes_[1] == 0xc4 && bytes_[2] == 0x10) {
    // The 19 bytes tested above are 3 of header and 16 of id, so the copy from offset 3 ends at
    // offset 18, inside the span.
    Uuid::Bytes bytes;
    std::copy_n(bytes_.begin() + 3, 16, bytes.begin());
    return Uuid(bytes);
  }
  // Any other layout costs a full decode, and damage anywhere in the record then fails the call.
  auto whole = node();
  if (!whole) return std::unexpected(std::move(whole.error()));
  return whole->id;
}

DbResult<void> NodeRecord::visit(Uuid& id, std::string& label, const PropertyVisitor& visit) const {
  common::msgpack::Reader reader(bytes_);
  return walked(visit_node_msgpack(reader, id, label, visit));
}

DbResult<void> NodeRecord::visit(Uuid& id, std::string& label, NodeKind& kind, const PropertyVisitor& visit) const {
  common::msgpack::Reader reader(bytes_);
  return walked(visit_node_msgpack(reader, id, label, kind, visit));
}

DbResult<void> NodeRecord::fields(const std::vector<std::string>& properties, NodeFields& out,
                                  std::span<const uint8_t> later) const {
  common::msgpack::Reader reader(bytes_);
  return walked(node_fields_from_msgpack(reader, properties, out, later));
}

DbResult<Edge> EdgeRecord::edge() const {
  common::msgpack::Reader reader(bytes_);
  return decoded(Edge::from_msgpack(reader));
}

DbResult<void> EdgeRecord::visit(Uuid& id, Uuid& source, Uuid& target, std::string& edge_type,
                                 const PropertyVisitor& visit) const {
  common::msgpack::Reader reader(bytes_);
  return walked(visit_edge_msgpack(reader, id, source, target, edge_type, visit));
}

}  // namespace zudizid::storage
