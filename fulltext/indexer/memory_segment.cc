/*
 * Builds a searchable segment in memory from a few documents, and hides matching documents of an
 * open segment without touching its files. memory_segment runs the usual SegmentWriter against a
 * RamDirectory with the schema and settings of a given index. hide_matches collects matches in an
 * AliveBitSet and returns a view sharing the reader's files.
 */
#include "fulltext/indexer/memory_segment.h"

#include <algorithm>

#include "fulltext/directory/ram_directory.h"
#include "fulltext/indexer/segment_entry.h"
#include "fulltext/indexer/segment_writer.h"

namespace fendral::indexer {

Result<std::shared_ptr<const index::SegmentReader>> memory_segment(const index::FendralIndex& like,
                                                                   std::vector<schema::CompactDoc> docs) {
  // No documents is a success with a null reader, which callers must check for.
  if (docs.empty()) return std::shared_ptr<const index::SegmentReader>();
  auto dir = ManagedDirectory::wrap(std::make_unique<RamDirectory>());
  if (!dir) return fail(dir.error());
  auto ram = index::FendralIndex::create(*dir, like.schema(), like.settings());
  if (!ram) return fail(ram.error());
  // The term table is sized from the budget and grows as needed: sized for
  // a large segment it would cost more to clear than a few documents cost
  // to index.
  const size_t budget = std::clamp<size_t>(docs.size() * 4096, size_t{1} << 20, size_t{64} << 20);
  // 10 documents get the 1 MiB minimum, 1,000 get 4,096,000 bytes, and 20,000 hit the 64 MiB cap.
  auto writer = SegmentWriter::create(budget, *ram, ram->new_segment_meta());
  if (!writer) return fail(writer.error());
  for (size_t i = 0; i < docs.size(); ++i) {
    if (auto ok = (*writer)->add_document(AddOperation{i, std::move(docs[i])}); !ok) return fail(ok.error());
  }
  auto meta = (*writer)->segment().with_max_doc((*writer)->max_doc());
  if (auto done = SegmentWriter::finalize(std::move(*writer)); !done) return fail(done.error());
  return index::SegmentReader::open(*ram, meta);
}

Result<std::shared_ptr<const index::SegmentReader>> hide_matches(const std::shared_ptr<const index::SegmentReader>& reader,
                                                                 const query::Weight& weight) {
  std::optional<AliveBitSet> alive;
  const uint32_t max_doc = reader->max_doc();
  auto ok = weight.for_each_no_score(*reader, [&](std::span<const uint32_t> docs) {
    for (uint32_t d : docs) {
      // Documents already dead are skipped before the set is created, so a weight matching only
      // those returns the same reader.
      if (d >= max_doc || !reader->is_alive(d)) continue;
      if (!alive) {
        alive.emplace(max_doc);
        // The new set replaces the old one in the view, so earlier deletes are copied in first.
        if (const auto* old = reader->alive_bitset()) {
          for (uint32_t k = 0; k < max_doc; ++k) {
            if (!old->contains(k)) alive->remove(k);
          }
        }
      }
      alive->remove(d);
    }
  });
  if (!ok) return fail(ok.error());
  if (!alive) return reader;
  // The round trip through bytes turns the writable set into the read-only form with_alive takes.
  auto set = index::read_alive_bitset(OwnedBytes::from_vector(alive->serialize()), max_doc);
  if (!set) return fail(set.error());
  return reader->with_alive(std::move(*set));
}

}  // namespace fendral::indexer
