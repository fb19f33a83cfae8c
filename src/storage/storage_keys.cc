/*
 * Turns ids, versions, numbers and property values into key strings and touches no store itself.
 * Keys with an id in them are put together by one helper that sizes the string ahead, with the id
 * between a fixed prefix and a suffix; numbered keys are formatted directly. Two builders can
 * decline: path_reference returns an error for parts it cannot join, and property_index returns
 * nothing when value_text has no text for the value.
 */
#include "storage/storage_keys.h"

#include <fmt/format.h>

#include "common/float_text.h"

namespace zudizid::storage::keys {

namespace {
std::string with_id(std::string_view prefix, const common::Uuid& id, std::string_view suffix = {}) {
  std::string out;
  out.reserve(prefix.size() + 36 + suffix.size());
  out.append(prefix);
  id.append_to(out);
  out.append(suffix);
  return out;
}
}  // namespace

std::string node(const common::Uuid& id) { return with_id("node:", id); }
// The number is not padded, so in byte order ":v10" comes before ":v2": a scan over these keys
// does not meet versions in numeric order.
std::string node_version(const common::Uuid& id, uint64_t version) {
  return with_id("node:", id, fmt::format(":v{}", version));
}
std::string node_current(const common::Uuid& id) { return with_id("node:", id, ":current"); }
std::string node_versions(const common::Uuid& id) { return with_id("node:", id, ":versions"); }
std::string timestamp(uint64_t t) { return fmt::format("ts:{}", t); }
// Eight hex digits hold any uint32_t, so the byte order of the keys is the numeric order of label,
// then piece. Label 1, piece 10 gives "lbl:00000001:0000000a".
std::string label_list_piece(uint32_t label, uint32_t piece) { return fmt::format("lbl:{:08x}:{:08x}", label, piece); }
std::string hash_list_piece(uint32_t index, uint32_t piece) { return fmt::format("hix:{:08x}:{:08x}", index, piece); }
std::string adjacency_piece(bool outgoing, uint32_t piece) {
  return fmt::format("{}{:08x}", outgoing ? "adj:out:" : "adj:in:", piece);
}
std::string in_adjacency(const common::Uuid& id) { return with_id("idx:in:", id); }
std::string out_adjacency(const common::Uuid& id) { return with_id("idx:out:", id); }

std::string edge(const common::Uuid& id) { return id.to_string(); }
std::string edge_version(const common::Uuid& id, uint64_t version) {
  // Twenty digits hold the largest uint64_t, so one edge's versions sort by number.
  return with_id("", id, fmt::format(":v{:020}", version));
}
std::string node_embedding(const common::Uuid& id, std::string_view model) {
  std::string out = with_id("", id, ":");
  out.append(model);
  return out;
}
std::string edge_embedding(const common::Uuid& id, std::string_view model) {
  // An id has no ':' as its second character, so "e:" keeps edge keys apart from node keys in the
  // same tree.
  std::string out = with_id("e:", id, ":");
  out.append(model);
  return out;
}

DbResult<std::string> path_reference(std::string_view name, std::string_view node_model,
                                     std::string_view edge_model) {
  for (std::string_view part : {name, node_model, edge_model}) {
    // Name "a NUL b" with model "c" and name "a" with model "b NUL c" would otherwise join to the
    // same bytes.
    if (part.find('\0') != std::string_view::npos) {
      return std::unexpected(DbError::message(
          "Path reference names must not contain NUL bytes (name, node_model and edge_model are joined by NUL)"));
    }
  }
  std::string out;
  out.reserve(name.size() + node_model.size() + edge_model.size() + 2);
  out.append(name);
  out.push_back('\0');
  out.append(node_model);
  out.push_back('\0');
  out.append(edge_model);
  return out;
}

std::optional<std::string> value_text(const PropertyValue& value) {
  using K = PropertyValue::Kind;
  switch (value.kind()) {
    case K::Null:
      return "null";
    case K::Bool:
      return value.as_bool() ? "true" : "false";
    case K::Int:
      return fmt::format("{}", value.as_int());
    case K::Float:
      return common::float_display(value.as_float());
    case K::String:
      return value.as_string();
    case K::Bytes:
    case K::Object:
    case K::List:
      return std::nullopt;
  }
  // A kind not listed above ends here, without a text and so without an index key.
  return std::nullopt;
}

std::optional<std::string> property_index(std::string_view name, const PropertyValue& value) {
  constexpr std::string_view kPrefix = "idx:prop:";
  auto key = [&](std::string_view text) {
    std::string out;
    out.reserve(kPrefix.size() + name.size() + 1 + text.size());
    out.append(kPrefix).append(name).push_back(':');
    out.append(text);
    return out;
  };
  // A string is its own text: not copied once more on the way to the key.
  if (value.kind() == PropertyValue::Kind::String) return key(value.as_string());
  auto text = value_text(value);
  // No text means no key, so the caller has no index entry to write or look up for this value.
  if (!text) return std::nullopt;
  return key(*text);
}

}  // namespace zudizid::storage::keys
