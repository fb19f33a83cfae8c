/*
 * Encodes and checks the small checksummed mark about the stored lists, and moves it and the edge
 * tally between the store and a write set. Reads go straight to the engine's default tree, while
 * the stage and remove functions only add to the caller's write set. The tally's bytes pass
 * through unread.
 */
#include "storage/lists_mark.h"

#include "common/crc32c.h"
#include "common/le_bytes.h"
#include "storage/engine_access.h"
#include "storage/storage.h"
#include "storage/storage_keys.h"
#include "storage/write_set.h"

namespace zudizid::storage {

namespace {
// The version byte and the log position; with the 4 checksum bytes a mark is 13 bytes long.
constexpr std::size_t kBodySize = 1 + 8;
}  // namespace

std::vector<std::uint8_t> encode_lists_mark(const ListsMark& mark) {
  std::vector<std::uint8_t> out;
  out.reserve(kBodySize + 4);
  common::append_le<std::uint8_t>(out, kListsMarkVersion);
  common::append_le<std::uint64_t>(out, mark.log_position);
  common::append_le<std::uint32_t>(out, common::crc32c(0, out.data(), out.size()));
  return out;
}

std::expected<ListsMark, std::string> decode_lists_mark(std::span<const std::uint8_t> bytes) {
  // The checksum covers every byte before it, so that a mark of another
  // version (another length) is told from a damaged one.
  if (bytes.size() < 5) return std::unexpected("it is cut");
  // At least 5 bytes are here, so the body holds at least the version byte read below.
  const std::size_t body = bytes.size() - 4;
  if (common::load_le<std::uint32_t>(bytes.data() + body) != common::crc32c(0, bytes.data(), body)) {
    return std::unexpected("it does not match its checksum");
  }
  if (bytes[0] != kListsMarkVersion) return std::unexpected("it is of another version");
  // Reached only when checksum and version both match, so the length alone is wrong; the load
  // below needs all 9 body bytes.
  if (body != kBodySize) return std::unexpected("it is cut");
  return ListsMark{common::load_le<std::uint64_t>(bytes.data() + 1)};
}

// Three outcomes are kept apart: a failed read is the outer error, no mark is an empty optional,
// and a mark that does not decode is an inner error with its reason.
DbResult<std::optional<std::expected<ListsMark, std::string>>> read_lists_mark(const Storage& storage) {
  auto value = engine_of(storage).default_tree().get(keys::kListsCurrent);
  if (!value) return std::unexpected(DbError(value.error()));
  if (!*value) return std::nullopt;
  return decode_lists_mark((*value)->bytes());
}

DbResult<void> stage_lists_mark(WriteSet& w, const ListsMark& mark) {
  return w.put("", keys::kListsCurrent, encode_lists_mark(mark));
}

DbResult<void> remove_lists_mark(WriteSet& w) { return w.remove("", keys::kListsCurrent); }

DbResult<std::optional<StoredValue>> read_edge_tally(const Storage& storage) {
  auto value = engine_of(storage).default_tree().get(keys::kEdgeTally);
  if (!value) return std::unexpected(DbError(value.error()));
  return std::move(*value);
}

DbResult<void> stage_edge_tally(WriteSet& w, std::vector<std::uint8_t> bytes) {
  return w.put("", keys::kEdgeTally, std::move(bytes));
}

DbResult<void> remove_edge_tally(WriteSet& w) { return w.remove("", keys::kEdgeTally); }

}  // namespace zudizid::storage
