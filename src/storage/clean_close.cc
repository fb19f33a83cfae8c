/*
 * Reads, stages and removes the records that a clean close leaves for the next open. Reads go
 * directly to the store's default tree, while changes are only collected in the caller's WriteSet,
 * so a staged value is not what a read here looks at. Larger data is split into a manifest and
 * numbered pieces, each under its own key, and the bytes pass through without being interpreted.
 * The adjacency pieces are read in one range pass instead of one lookup per piece.
 */
#include "storage/clean_close.h"

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "storage/engine_access.h"
#include "storage/storage.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"
#include "storage/write_set.h"

namespace zudizid::storage {

namespace {

// Keeps two outcomes apart: a failed read is the error, while an absent key is a successful result
// holding an empty optional.
DbResult<std::optional<StoredValue>> read_default(const Storage& storage, std::string_view key) {
  auto value = engine_of(storage).default_tree().get(key);
  if (!value) return std::unexpected(DbError(value.error()));
  return std::move(*value);
}

}  // namespace

DbResult<std::optional<uint64_t>> read_clean_close_marker(const Storage& storage) {
  return Storage::get_counter(engine_of(storage), keys::kCleanClose);
}

// The two flags become one number: labels without adjacency stores 2, both together store 4. They
// must match what the close really stored, since the next open decides by them which lists to
// read.
DbResult<void> stage_clean_close_marker(WriteSet& w, bool labels, bool adjacency) {
  return w.put("", keys::kCleanClose, records::encode_counter(keys::clean_close_marker(labels, adjacency)));
}

DbResult<std::optional<StoredValue>> read_mapped_lists_record(const Storage& storage) {
  return read_default(storage, keys::kMappedLists);
}

DbResult<void> stage_mapped_lists_record(WriteSet& w, std::vector<uint8_t> bytes) {
  return w.put("", keys::kMappedLists, std::move(bytes));
}

DbResult<void> remove_mapped_lists_record(WriteSet& w) { return w.remove("", keys::kMappedLists); }

DbResult<std::optional<StoredValue>> read_label_lists_manifest(const Storage& storage) {
  return read_default(storage, keys::kLabelLists);
}

DbResult<void> stage_label_lists_manifest(WriteSet& w, std::vector<uint8_t> manifest) {
  return w.put("", keys::kLabelLists, std::move(manifest));
}

// Stages the removal of the manifest key alone. The pieces have keys of their own and each needs
// its own remove_label_list_piece call.
DbResult<void> remove_label_lists_manifest(WriteSet& w) { return w.remove("", keys::kLabelLists); }

// Opens no ReadOnce scope itself, unlike read_adjacency_pieces, so a caller looping over many
// pieces holds one around the loop.
DbResult<std::optional<StoredValue>> read_label_list_piece(const Storage& storage, uint32_t label, uint32_t piece) {
  return read_default(storage, keys::label_list_piece(label, piece));
}

DbResult<void> stage_label_list_piece(WriteSet& w, uint32_t label, uint32_t piece, std::vector<uint8_t> bytes) {
  return w.put("", keys::label_list_piece(label, piece), std::move(bytes));
}

DbResult<void> remove_label_list_piece(WriteSet& w, uint32_t label, uint32_t piece) {
  return w.remove("", keys::label_list_piece(label, piece));
}

DbResult<std::optional<StoredValue>> read_schema_tally(const Storage& storage) {
  return read_default(storage, keys::kSchemaTally);
}

DbResult<void> stage_schema_tally(WriteSet& w, std::vector<uint8_t> bytes) {
  return w.put("", keys::kSchemaTally, std::move(bytes));
}

DbResult<void> remove_schema_tally(WriteSet& w) { return w.remove("", keys::kSchemaTally); }

DbResult<std::optional<StoredValue>> read_hash_lists_manifest(const Storage& storage) {
  return read_default(storage, keys::kHashLists);
}

DbResult<void> stage_hash_lists_manifest(WriteSet& w, std::vector<uint8_t> manifest) {
  return w.put("", keys::kHashLists, std::move(manifest));
}

// As with the label lists, the pieces stay until they are removed one by one by index and piece
// number.
DbResult<void> remove_hash_lists_manifest(WriteSet& w) { return w.remove("", keys::kHashLists); }

DbResult<std::optional<StoredValue>> read_hash_list_piece(const Storage& storage, uint32_t index, uint32_t piece) {
  return read_default(storage, keys::hash_list_piece(index, piece));
}

DbResult<void> stage_hash_list_piece(WriteSet& w, uint32_t index, uint32_t piece, std::vector<uint8_t> bytes) {
  return w.put("", keys::hash_list_piece(index, piece), std::move(bytes));
}

DbResult<void> remove_hash_list_piece(WriteSet& w, uint32_t index, uint32_t piece) {
  return w.remove("", keys::hash_list_piece(index, piece));
}

DbResult<std::optional<StoredValue>> read_adjacency_manifest(const Storage& storage) {
  return read_default(storage, keys::kAdjacencyLists);
}

DbResult<void> stage_adjacency_manifest(WriteSet& w, std::vector<uint8_t> manifest) {
  return w.put("", keys::kAdjacencyLists, std::move(manifest));
}

// The side is part of the key, so piece 0 of the outgoing side and piece 0 of the incoming side
// are separate records.
DbResult<void> stage_adjacency_piece(WriteSet& w, bool outgoing, uint32_t piece, std::vector<uint8_t> bytes) {
  return w.put("", keys::adjacency_piece(outgoing, piece), std::move(bytes));
}

DbResult<void> remove_adjacency_piece(WriteSet& w, bool outgoing, uint32_t piece) {
  return w.remove("", keys::adjacency_piece(outgoing, piece));
}

DbResult<void> read_adjacency_pieces(const Storage& storage, bool outgoing, uint32_t count,
                                     const std::function<void(uint32_t piece, StoredValue&& value)>& visit) {
  // For a count of 0, count - 1 below would wrap to the largest uint32_t and the range would cover
  // every piece number.
  if (count == 0) return {};
  // Declared before the iterator, so it is destroyed after it and the scope covers the whole pass.
  ReadOnce once(storage);
  const std::string lo = keys::adjacency_piece(outgoing, 0);
  const std::string hi = keys::adjacency_piece(outgoing, count - 1);
  // A piece key ends in eight hex digits; cutting them off leaves the part that all pieces of the
  // side share. The fixed width makes byte order equal number order: piece 10 (0000000a) comes
  // before piece 16 (00000010).
  const std::string_view prefix = std::string_view(lo).substr(0, lo.size() - 8);
  kelm::Iter it(engine_of(storage).default_tree(), kelm::Bound::included(kelm::IVec::from_slice(kelm::Tree::as_bytes(lo))),
                kelm::Bound::included(kelm::IVec::from_slice(kelm::Tree::as_bytes(hi))));
  while (auto next = it.next()) {
    if (!*next) return std::unexpected(DbError(next->error()));
    // The keys between lo and hi are the side's pieces, "{prefix}{8 hex digits}".
    const kelm::Bytes key = (*next)->first.bytes();
    const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
    uint32_t p = 0;
    // A key of another length or prefix, or whose number does not parse or reaches count, is
    // skipped and does not fail the pass.
    if (text.size() != lo.size() || !text.starts_with(prefix) ||
        std::from_chars(text.data() + prefix.size(), text.data() + text.size(), p, 16).ec != std::errc{} ||
        p >= count) {
      continue;
    }
    // The value is handed over to the visitor at once, so pieces visited before a later read error
    // have already been delivered.
    visit(p, std::move((*next)->second));
  }
  return {};
}

ReadOnce::ReadOnce(const Storage& storage)
    : scope_(std::make_unique<kelm::ReadOnce>(engine_of(storage).default_tree())) {}

// Defined here because the header only declares kelm::ReadOnce, and destroying the unique_ptr
// needs the complete type.
ReadOnce::~ReadOnce() = default;

// The order matters: collecting first frees the retired pages, so that the second call can return
// their memory to the system as well.
void free_released_pages() {
  kelm::collect_retired();
  kelm::release_free_memory();
}

}  // namespace zudizid::storage
