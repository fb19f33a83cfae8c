// The mark that the stored adjacency lists ("idx:out:{id}", "idx:in:{id}")
// are current: "meta:lists_current". Storage owns its bytes; when it may be
// written and what an open does with it is graph/lists_current.h's.
//
//   auto mark = storage::read_lists_mark(storage);   // none: no mark; else the mark or why not
//   if (*mark && **mark && (**mark)->log_position <= wal.position()) ...load the stored lists
//
// Bytes: a version byte (kListsMarkVersion), the log position as 8 bytes
// low byte first, and a CRC-32C of every byte before it (4 bytes, low byte
// first).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/db_error.h"
#include "storage/stored_value.h"

namespace zudizid::storage {

class Storage;
class WriteSet;

inline constexpr std::uint8_t kListsMarkVersion = 1;

struct ListsMark {
  // The write-ahead log's length ("zovov.wal", bytes) when the mark was
  // written: a log shorter than this is not the one the mark went with.
  std::uint64_t log_position = 0;
  bool operator==(const ListsMark&) const = default;
};

std::vector<std::uint8_t> encode_lists_mark(const ListsMark& mark);
// The mark, or why the bytes are not one ("it is cut", "it does not match
// its checksum", "it is of another version").
std::expected<ListsMark, std::string> decode_lists_mark(std::span<const std::uint8_t> bytes);

// The stored mark decoded; none when there is none.
DbResult<std::optional<std::expected<ListsMark, std::string>>> read_lists_mark(const Storage& storage);
DbResult<void> stage_lists_mark(WriteSet& w, const ListsMark& mark);
DbResult<void> remove_lists_mark(WriteSet& w);

// "meta:edge_tally": the counts of the stored edge records, kept in step
// with them by every batch that moves them (commit/edge_tally.h); the bytes
// are storage/stored_tallies.h's, which reads them (stored_edge_tally).
DbResult<std::optional<StoredValue>> read_edge_tally(const Storage& storage);
DbResult<void> stage_edge_tally(WriteSet& w, std::vector<std::uint8_t> bytes);
DbResult<void> remove_edge_tally(WriteSet& w);

}  // namespace zudizid::storage
