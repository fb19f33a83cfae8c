// What a clean close leaves in the store for the next open: the marker
// ("meta:clean_close", written last and removed by the first write after
// it), and, when the marker says so, the label lists and the whole adjacency
// stored beside it. Their formats are in label_lists.h,
// adjacency_lists.h and hash_list_pieces.h; this file holds their keys: a
// manifest each and numbered pieces.
//
//   auto marker = storage::read_clean_close_marker(storage);   // none: no clean close
//   if (*marker && storage::keys::marker_has_labels(**marker)) ...read_label_list_piece(...)
//
// Reads return the stored bytes shared with the store's cache (StoredValue),
// none when the key is absent; staging goes into a WriteSet like every other
// write of the close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "storage/db_error.h"
#include "storage/stored_value.h"

namespace kelm {
class ReadOnce;
}

namespace zudizid::storage {

class Storage;
class WriteSet;

namespace keys {

// Values of the marker. A close that stores no label lists (an older one
// included) writes 1, so lists it left behind are never read; one that
// stores no whole adjacency writes 1 or 2, so pieces of an earlier close are
// never read either.
inline constexpr uint64_t kCleanCloseAlone = 1;
inline constexpr uint64_t kCleanCloseWithLabels = 2;
inline constexpr uint64_t kCleanCloseWithAdjacency = 3;
inline constexpr uint64_t kCleanCloseWithLabelsAndAdjacency = 4;
inline constexpr uint64_t clean_close_marker(bool labels, bool adjacency) {
  return adjacency ? (labels ? kCleanCloseWithLabelsAndAdjacency : kCleanCloseWithAdjacency)
                   : (labels ? kCleanCloseWithLabels : kCleanCloseAlone);
}
inline constexpr bool marker_has_labels(uint64_t m) {
  return m == kCleanCloseWithLabels || m == kCleanCloseWithLabelsAndAdjacency;
}
inline constexpr bool marker_has_adjacency(uint64_t m) {
  return m == kCleanCloseWithAdjacency || m == kCleanCloseWithLabelsAndAdjacency;
}

}  // namespace keys

// The marker as stored (a counter value), none when there is none.
DbResult<std::optional<uint64_t>> read_clean_close_marker(const Storage& storage);
// Stages clean_close_marker(labels, adjacency).
DbResult<void> stage_clean_close_marker(WriteSet& w, bool labels, bool adjacency);

// ---- the record naming the mapped lists file: "meta:mapped_lists"
// (storage/mapped_lists.h)
DbResult<std::optional<StoredValue>> read_mapped_lists_record(const Storage& storage);
DbResult<void> stage_mapped_lists_record(WriteSet& w, std::vector<uint8_t> bytes);
DbResult<void> remove_mapped_lists_record(WriteSet& w);

// ---- the label lists: "meta:label_lists" and "lbl:{l}:{p}"
DbResult<std::optional<StoredValue>> read_label_lists_manifest(const Storage& storage);
DbResult<void> stage_label_lists_manifest(WriteSet& w, std::vector<uint8_t> manifest);
DbResult<void> remove_label_lists_manifest(WriteSet& w);
// Piece `piece` of label number `label`.
DbResult<std::optional<StoredValue>> read_label_list_piece(const Storage& storage, uint32_t label, uint32_t piece);
DbResult<void> stage_label_list_piece(WriteSet& w, uint32_t label, uint32_t piece, std::vector<uint8_t> bytes);
DbResult<void> remove_label_list_piece(WriteSet& w, uint32_t label, uint32_t piece);

// ---- the hash indexes' lists: "meta:hash_lists" and "hix:{i}:{p}"
DbResult<std::optional<StoredValue>> read_hash_lists_manifest(const Storage& storage);
DbResult<void> stage_hash_lists_manifest(WriteSet& w, std::vector<uint8_t> manifest);
DbResult<void> remove_hash_lists_manifest(WriteSet& w);
// Piece `piece` of hash index number `index`.
DbResult<std::optional<StoredValue>> read_hash_list_piece(const Storage& storage, uint32_t index, uint32_t piece);
DbResult<void> stage_hash_list_piece(WriteSet& w, uint32_t index, uint32_t piece, std::vector<uint8_t> bytes);
DbResult<void> remove_hash_list_piece(WriteSet& w, uint32_t index, uint32_t piece);

// ---- the schema summary's counts: "meta:schema_tally" (stored_tallies.h reads it)
DbResult<std::optional<StoredValue>> read_schema_tally(const Storage& storage);
DbResult<void> stage_schema_tally(WriteSet& w, std::vector<uint8_t> bytes);
DbResult<void> remove_schema_tally(WriteSet& w);

// ---- the whole adjacency: "meta:adjacency_lists" and "adj:out:{p}", "adj:in:{p}"
DbResult<std::optional<StoredValue>> read_adjacency_manifest(const Storage& storage);
DbResult<void> stage_adjacency_manifest(WriteSet& w, std::vector<uint8_t> manifest);
DbResult<void> stage_adjacency_piece(WriteSet& w, bool outgoing, uint32_t piece, std::vector<uint8_t> bytes);
DbResult<void> remove_adjacency_piece(WriteSet& w, bool outgoing, uint32_t piece);
// Pieces 0 to count - 1 of one side, read in one ordered pass over their key
// range: visit(p, value) for each piece stored, in piece order (a missing
// piece is not visited; other keys in the range are skipped). A failed read
// ends the pass and is the result.
DbResult<void> read_adjacency_pieces(const Storage& storage, bool outgoing, uint32_t count,
                                     const std::function<void(uint32_t piece, StoredValue&& value)>& visit);

// While it lives, the stored pieces the calling thread reads leave the
// store's cache again soon after instead of staying cached: an open reads
// them once. read_adjacency_pieces does this itself; a loop of piece reads
// holds one around the loop. Made and dropped on one thread.
class ReadOnce {
 public:
  explicit ReadOnce(const Storage& storage);
  ~ReadOnce();
  ReadOnce(const ReadOnce&) = delete;
  ReadOnce& operator=(const ReadOnce&) = delete;

 private:
  std::unique_ptr<kelm::ReadOnce> scope_;
};

// Frees the cached pages that ReadOnce scopes put out of the cache and that
// no thread can still read (those of ended threads included), and returns
// the free memory the store's allocator keeps for reuse (the buffers of the
// values read and dropped) to the system: for the end of an open, once its
// reader threads are gone.
void free_released_pages();

}  // namespace zudizid::storage
