/*
 * Turns changed nodes into engine documents and lays them over a committed searcher. The recent
 * entries are split into ids to hide and documents to add, the committed segments are filtered by
 * those ids, and the new documents join as the last segment. An engine error at one of these steps
 * is returned at once and no searcher is built.
 */
#include "index/fulltext_recent.h"

#include <algorithm>

namespace zudizid::index {

fendral::Result<fendral::schema::CompactDoc> fulltext_document(const Uuid& node_id, const std::string& text,
                                                                fendral::schema::Field node_id_field,
                                                                fendral::schema::Field content_field) {
  const Uuid::Bytes& id = node_id.bytes();
  // Two length prefixes of at most ten bytes each, the id and the text.
  fendral::schema::CompactDoc doc(20 + id.size() + text.size());
  // The id is stored as an IP value, byte for byte; searcher_with_recent builds its keys by the
  // same copy, so the two must stay alike to match.
  fendral::schema::IpValue stored;
  std::copy(id.begin(), id.end(), stored.begin());
  if (auto r = doc.add_field_value(node_id_field, fendral::schema::OwnedValue(stored)); !r) return fendral::fail(r.error());
  if (auto r = doc.add_text(content_field, text); !r) return fendral::fail(r.error());
  return doc;
}

fendral::Result<std::shared_ptr<const fendral::core::Searcher>> searcher_with_recent(
    const fendral::index::FendralIndex& index, const fendral::core::Searcher& committed, const RecentView& recent,
    fendral::schema::Field node_id_field, fendral::schema::Field content_field) {
  std::vector<fendral::schema::Ipv6> keys;
  std::vector<fendral::schema::CompactDoc> docs;
  keys.reserve(recent.size());
  for (const auto& [id, text] : recent) {
    fendral::schema::Ipv6 key;
    std::copy(id.bytes().begin(), id.bytes().end(), key.begin());
    keys.push_back(key);
    // The id is already in keys, so a node without text still has its committed document hidden.
    // With A = "big cat" and B = none, keys holds A and B, docs only A's.
    if (!text->has_value()) continue;
    auto doc = fulltext_document(id, **text, node_id_field, content_field);
    if (!doc) return fendral::fail(doc.error());
    docs.push_back(std::move(*doc));
  }
  std::vector<std::shared_ptr<const fendral::index::SegmentReader>> readers;
  readers.reserve(committed.segment_readers().size() + 1);
  const fendral::query::IpSetWeight changed(index.schema().get_field_entry(node_id_field).name, std::move(keys));
  for (const auto& reader : committed.segment_readers()) {
    auto kept = fendral::indexer::hide_matches(reader, changed);
    if (!kept) return fendral::fail(kept.error());
    readers.push_back(std::move(*kept));
  }
  // Added after the filtering: these documents carry ids from the changed set and would be hidden
  // too.
  auto fresh = fendral::indexer::memory_segment(index, std::move(docs));
  if (!fresh) return fendral::fail(fresh.error());
  // A null segment is skipped, so readers never gets a null entry from here.
  if (*fresh) readers.push_back(std::move(*fresh));
  return fendral::core::Searcher::create(index.schema(), std::move(readers), committed.opstamp());
}

}  // namespace zudizid::index
