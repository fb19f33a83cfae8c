/*
 * Writes log records as JSON, reads them back and checks beforehand that they can be logged. The
 * variant's index ties the parts together: on writing it picks the key from kNames, and on reading
 * the parsed name gives the index that selects both the entry in kShapes and the case in
 * read_body. from_json handles the outer object and hands the fields to read_body; to_json does
 * the same on the way out with BodyWriter. Errors travel as return values, and the first one ends
 * the read. Neither to_json overload runs validate_for_log, so a caller has to do that first.
 */
#include "wal/wal_record.h"

#include <fmt/format.h>

#include <array>

#include "storage/assign_field.h"
#include "storage/json_fields.h"

namespace zudizid::wal {
namespace {

using namespace records_internal;

// The order must be that of WalRecord::Variant: name() indexes this table with v_.index(), and
// variant_from_name returns a position in it.
constexpr std::array<std::string_view, 9> kNames = {"Begin",      "InsertNode", "UpdateNode",
                                                     "DeleteNode", "InsertEdge", "DeleteEdge",
                                                     "Commit",     "Abort",      "Checkpoint"};

// Spelled out by hand, so it has to change together with kNames. Both unknown-variant errors in
// from_json end with it.
constexpr std::string_view kUnknownVariant =
    "expected one of `Begin`, `InsertNode`, `UpdateNode`, `DeleteNode`, `InsertEdge`, `DeleteEdge`, `Commit`, "
    "`Abort`, `Checkpoint`";

// A field's position in its list is the `k` that read_body's callbacks receive. In
// kUpdateNodeFields `old_node` is at 2, which is `case 2` there, so reordering a list without its
// callback would put values into the wrong members.
constexpr std::string_view kBeginFields[] = {"tx_id", "timestamp"};
constexpr std::string_view kInsertNodeFields[] = {"tx_id", "node"};
constexpr std::string_view kUpdateNodeFields[] = {"tx_id", "node_id", "old_node", "new_node"};
constexpr std::string_view kDeleteNodeFields[] = {"tx_id", "node_id", "node"};
constexpr std::string_view kInsertEdgeFields[] = {"tx_id", "edge"};
constexpr std::string_view kDeleteEdgeFields[] = {"tx_id", "edge_id", "edge"};
constexpr std::string_view kCommitFields[] = {"tx_id", "timestamp"};
constexpr std::string_view kAbortFields[] = {"tx_id"};
constexpr std::string_view kCheckpointFields[] = {"timestamp", "active_transactions"};

// Indexed by variant, in the order of kNames. The element counts inside the texts are literals and
// must follow the length of the field lists.
const JsonStructShape kShapes[] = {
    {"struct variant WalRecord::Begin", "struct variant WalRecord::Begin with 2 elements", kBeginFields},
    {"struct variant WalRecord::InsertNode", "struct variant WalRecord::InsertNode with 2 elements", kInsertNodeFields},
    {"struct variant WalRecord::UpdateNode", "struct variant WalRecord::UpdateNode with 4 elements", kUpdateNodeFields},
    {"struct variant WalRecord::DeleteNode", "struct variant WalRecord::DeleteNode with 3 elements", kDeleteNodeFields},
    {"struct variant WalRecord::InsertEdge", "struct variant WalRecord::InsertEdge with 2 elements", kInsertEdgeFields},
    {"struct variant WalRecord::DeleteEdge", "struct variant WalRecord::DeleteEdge with 3 elements", kDeleteEdgeFields},
    {"struct variant WalRecord::Commit", "struct variant WalRecord::Commit with 2 elements", kCommitFields},
    {"struct variant WalRecord::Abort", "struct variant WalRecord::Abort with 1 element", kAbortFields},
    {"struct variant WalRecord::Checkpoint", "struct variant WalRecord::Checkpoint with 2 elements", kCheckpointFields},
};

// Reads the body of variant `index` (the reader at its '{' or '[').
js::Result<WalRecord> read_body(js::Reader& r, size_t index) {
  const JsonStructShape& shape = kShapes[index];
  // Takes an empty record by value, lets `field` fill it in place one field at a time, and moves
  // it into the result only when the whole body was read. On an error the half-filled record is
  // dropped.
  auto read = [&](auto record, auto field) -> js::Result<WalRecord> {
    auto res = read_json_struct_body(r, shape, [&](size_t k, js::Reader& rd) { return field(record, k, rd); });
    if (!res) return std::unexpected(res.error());
    return WalRecord(std::move(record));
  };
  switch (index) {
    case 0:
      return read(Begin{}, [](Begin& b, size_t k, js::Reader& rd) {
        // With two fields, every `k` but 0 means the second one. A third field in the list would
        // land in `timestamp` too unless it gets its own case.
        return k == 0 ? assign(b.tx_id, read_json_u64(rd)) : assign(b.timestamp, read_json_u64(rd));
      });
    case 1:
      return read(InsertNode{}, [](InsertNode& b, size_t k, js::Reader& rd) {
        return k == 0 ? assign(b.tx_id, read_json_u64(rd)) : assign(b.node, Node::from_json(rd));
      });
    case 2:
      return read(UpdateNode{}, [](UpdateNode& b, size_t k, js::Reader& rd) {
        switch (k) {
          case 0: return assign(b.tx_id, read_json_u64(rd));
          case 1: return assign(b.node_id, read_json_uuid(rd));
          case 2: return assign(b.old_node, Node::from_json(rd));
          default: return assign(b.new_node, Node::from_json(rd));
        }
      });
    case 3:
      return read(DeleteNode{}, [](DeleteNode& b, size_t k, js::Reader& rd) {
        switch (k) {
          case 0: return assign(b.tx_id, read_json_u64(rd));
          case 1: return assign(b.node_id, read_json_uuid(rd));
          default: return assign(b.node, Node::from_json(rd));
        }
      });
    case 4:
      return read(InsertEdge{}, [](InsertEdge& b, size_t k, js::Reader& rd) {
        return k == 0 ? assign(b.tx_id, read_json_u64(rd)) : assign(b.edge, Edge::from_json(rd));
      });
    case 5:
      return read(DeleteEdge{}, [](DeleteEdge& b, size_t k, js::Reader& rd) {
        switch (k) {
          case 0: return assign(b.tx_id, read_json_u64(rd));
          case 1: return assign(b.edge_id, read_json_uuid(rd));
          default: return assign(b.edge, Edge::from_json(rd));
        }
      });
    case 6:
      return read(Commit{}, [](Commit& b, size_t k, js::Reader& rd) {
        return k == 0 ? assign(b.tx_id, read_json_u64(rd)) : assign(b.timestamp, read_json_u64(rd));
      });
    case 7:
      // The index is ignored because kAbortFields has a single entry.
      return read(Abort{}, [](Abort& b, size_t, js::Reader& rd) { return assign(b.tx_id, read_json_u64(rd)); });
    // Stands for index 8. A variant added after Checkpoint needs its own case, or its body would
    // be read as a Checkpoint.
    default:
      return read(Checkpoint{}, [](Checkpoint& b, size_t k, js::Reader& rd) {
        return k == 0 ? assign(b.timestamp, read_json_u64(rd)) : assign(b.active_transactions, read_json_u64_list(rd));
      });
  }
}

void write_id(js::Writer& w, std::string_view key, const Uuid& id) {
  w.key(key);
  std::string text;
  id.append_to(text);
  w.string(text);
}

// Writes only the keys and values; the braces around them come from WalRecord::to_json. There must
// be an overload for every alternative of the variant, or std::visit does not compile. The keys
// repeat the names in the field lists above and keep their order.
struct BodyWriter {
  js::Writer& w;
  void operator()(const Begin& b) const {
    w.key("tx_id");
    w.uint64(b.tx_id);
    w.key("timestamp");
    w.uint64(b.timestamp);
  }
  void operator()(const InsertNode& b) const {
    w.key("tx_id");
    w.uint64(b.tx_id);
    Node::to_json(w, "node", b.node);
  }
  void operator()(const UpdateNode& b) const {
    w.key("tx_id");
    w.uint64(b.tx_id);
    write_id(w, "node_id", b.node_id);
    // The key is an argument of Node::to_json, so one function serves `node`, `old_node` and
    // `new_node`.
    Node::to_json(w, "old_node", b.old_node);
    Node::to_json(w, "new_node", b.new_node);
  }
  void operator()(const DeleteNode& b) const {
    w.key("tx_id");
    w.uint64(b.tx_id);
    write_id(w, "node_id", b.node_id);
    Node::to_json(w, "node", b.node);
  }
  void operator()(const InsertEdge& b) const {
    w.key("tx_id");
    w.uint64(b.tx_id);
    Edge::to_json(w, b.edge);
  }
  void operator()(const DeleteEdge& b) const {
    w.key("tx_id");
    w.uint64(b.tx_id);
    write_id(w, "edge_id", b.edge_id);
    Edge::to_json(w, b.edge);
  }
  void operator()(const Commit& b) const {
    w.key("tx_id");
    w.uint64(b.tx_id);
    w.key("timestamp");
    w.uint64(b.timestamp);
  }
  void operator()(const Abort& b) const {
    w.key("tx_id");
    w.uint64(b.tx_id);
  }
  void operator()(const Checkpoint& b) const {
    w.key("timestamp");
    w.uint64(b.timestamp);
    w.key("active_transactions");
    w.begin_array();
    for (uint64_t tx : b.active_transactions) w.uint64(tx);
    w.end_array();
  }
};

}  // namespace

std::string_view WalRecord::name() const { return kNames[v_.index()]; }

// The branch is chosen at compile time by whether the record type has a `tx_id` member. Checkpoint
// is the one type without it, and a new type that has the member is covered with no change here.
std::optional<uint64_t> WalRecord::tx_id() const {
  return std::visit(
      [](const auto& r) -> std::optional<uint64_t> {
        if constexpr (requires { r.tx_id; })
          return r.tx_id;
        else
          return std::nullopt;
      },
      v_);
}

// The position in kNames is the variant index, so `Commit` gives 6. A name outside the table, the
// empty one included, gives nullopt.
std::optional<size_t> WalRecord::variant_from_name(std::string_view name) {
  for (size_t k = 0; k < kNames.size(); ++k)
    if (kNames[k] == name) return k;
  return std::nullopt;
}

// The outer object holds the one variant key and the inner one the fields: an Abort of transaction
// 7 becomes {"Abort":{"tx_id":7}}. BodyWriter holds a reference to `w`, so both levels go through
// the same writer.
void WalRecord::to_json(std::string& out) const {
  js::Writer w(out);
  w.begin_object();
  w.key(name());
  w.begin_object();
  std::visit(BodyWriter{w}, v_);
  w.end_object();
  w.end_object();
}

// The label counts with its raw length, without the extra bytes that JSON escapes would take, so
// the result is a size to reserve and not a strict limit.
std::size_t json_size_hint(const Node& node) {
  return kRecordJsonRoom + node.label.size() + record_size_hint(node.properties, PropertyValue::kJsonCosts);
}

std::size_t json_size_hint(const Edge& edge) {
  return kRecordJsonRoom + edge.edge_type.size() + record_size_hint(edge.properties, PropertyValue::kJsonCosts);
}

std::size_t WalRecord::json_size_hint() const {
  return std::visit(
      [](const auto& r) -> std::size_t {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, InsertNode> || std::is_same_v<T, DeleteNode>) {
          // The `wal::` is needed: inside the class the member json_size_hint hides the free
          // functions of that name.
          return wal::json_size_hint(r.node);
        } else if constexpr (std::is_same_v<T, UpdateNode>) {
          // Both images are written in full, so both count; the fixed room is thereby included
          // twice, 512 bytes in all.
          return wal::json_size_hint(r.old_node) + wal::json_size_hint(r.new_node);
        } else if constexpr (std::is_same_v<T, InsertEdge> || std::is_same_v<T, DeleteEdge>) {
          return wal::json_size_hint(r.edge);
        } else if constexpr (std::is_same_v<T, Checkpoint>) {
          // The largest uint64 has 20 digits, and a comma makes 21. Three active transactions give
          // 256 + 3 * 21 = 319.
          return kRecordJsonRoom + 21 * r.active_transactions.size();
        } else {
          return kRecordJsonRoom;
        }
      },
      v_);
}

std::string WalRecord::to_json() const {
  std::string out;
  to_json(out);
  return out;
}

// Looks only at property maps, since the other fields of a record are not floats or nested values
// that this check is about. The first map that fails decides the error.
DbResult<void> WalRecord::validate_for_log() const {
  auto check = [](const PropertyMap& props) -> DbResult<void> {
    if (auto ok = validate_properties_for_wal(props); !ok)
      return std::unexpected(DbError::serialization("JSON serialize error: " + ok.error()));
    return {};
  };
  return std::visit(
      [&](const auto& r) -> DbResult<void> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, InsertNode> || std::is_same_v<T, DeleteNode>) {
          return check(r.node.properties);
        } else if constexpr (std::is_same_v<T, UpdateNode>) {
          // The old node is written to the log as well, so it must pass the same check as the new
          // one.
          if (auto ok = check(r.old_node.properties); !ok) return ok;
          return check(r.new_node.properties);
        } else if constexpr (std::is_same_v<T, InsertEdge> || std::is_same_v<T, DeleteEdge>) {
          return check(r.edge.properties);
        } else {
          return {};
        }
      },
      v_);
}

// Reads strictly from left to right: the opening brace, the variant name, the colon, the body, the
// closing brace, the end of the payload. The name has to come before the body because it decides
// how the body is read.
js::Result<WalRecord> WalRecord::from_json(std::string_view payload) {
  js::Reader r(payload);
  int c = r.peek_token();
  if (c == js::Reader::kEof) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (c == '"') {
    // A bare variant name: no record is a unit variant.
    auto name = r.parse_string();
    if (!name) return std::unexpected(name.error());
    // A known name standing alone is still an error, only a different one: "Commit" gets the unit
    // variant message, "Foo" the unknown variant one.
    if (!variant_from_name(*name))
      return std::unexpected(r.error_here(fmt::format("unknown variant `{}`, {}", *name, kUnknownVariant)));
    return std::unexpected(js::Error{"invalid type: unit variant, expected struct variant"});
  }
  if (c != '{') return std::unexpected(r.error_next("expected value"));
  r.bump();
  // Paired with the leave() after the closing brace. The error returns in between skip leave(),
  // which does no harm as the reader is local to this call.
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  size_t index = 0;
  if (r.peek_token() == '"') {
    auto name = r.parse_string();
    if (!name) return std::unexpected(name.error());
    auto found = variant_from_name(*name);
    if (!found) return std::unexpected(r.error_here(fmt::format("unknown variant `{}`, {}", *name, kUnknownVariant)));
    index = *found;
  } else {
    // The key is not a string. The value is parsed whole so that the error can say what was found;
    // if it does not parse, as with `{}`, the parse error is returned instead.
    auto v = r.parse_value();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(json_invalid_type(r, *v, "variant identifier"));
  }
  c = r.peek_token();
  if (c == js::Reader::kEof) return std::unexpected(r.error_here("EOF while parsing an object"));
  if (c != ':') return std::unexpected(r.error_next("expected `:`"));
  r.bump();
  c = r.peek_token();
  // Both brackets go on to read_body, as the fields may come as an object or as an array. Anything
  // else is parsed only to describe it in the error, next to the text of the variant already
  // chosen.
  if (c != '{' && c != '[') {
    auto v = r.parse_value();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(json_invalid_type(r, *v, kShapes[index].expecting));
  }
  auto record = read_body(r, index);
  if (!record) return record;
  c = r.peek_token();
  if (c == js::Reader::kEof) return std::unexpected(r.error_here("EOF while parsing an object"));
  // A comma is refused here too, so an object with a second variant after the first is an error
  // and not a choice between them.
  if (c != '}') return std::unexpected(r.error_next("expected value"));
  r.bump();
  r.leave();
  // The record is returned only if the reader also accepts what remains of the payload after the
  // closing brace.
  if (auto e = r.finish(); !e) return std::unexpected(e.error());
  return record;
}

}  // namespace zudizid::wal
