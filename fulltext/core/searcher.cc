/*
 * Presents a fixed list of segment readers as one searchable snapshot. create opens one document
 * store per reader in the same order, so a segment ordinal selects both. Queries are turned into a
 * weight once and that weight is applied segment by segment; statistics are sums over the
 * segments. An address made of segment ordinal and doc id leads back to a single document in
 * explain and doc. Where a segment can fail, its error fails the whole call instead of giving a
 * partial result.
 */
#include "fulltext/core/searcher.h"

#include <fmt/format.h>

namespace fendral::core {

Result<std::shared_ptr<const Searcher>> Searcher::create(schema::Schema schema,
                                                         std::vector<std::shared_ptr<const index::SegmentReader>> readers,
                                                         uint64_t opstamp) {
  // Without a generation the segment check is skipped; 100 matches the default cache size in
  // IndexReaderOptions.
  return create(std::move(schema), std::move(readers), opstamp, nullptr, 100);
}

Result<std::shared_ptr<const Searcher>> Searcher::create(schema::Schema schema,
                                                         std::vector<std::shared_ptr<const index::SegmentReader>> readers,
                                                         uint64_t opstamp,
                                                         std::shared_ptr<const SearcherGeneration> generation,
                                                         size_t doc_store_cache_num_blocks) {
  if (generation) {
    std::map<index::SegmentId, std::optional<uint64_t>> segments;
    for (const auto& r : readers) segments[r->segment_id()] = r->meta().delete_opstamp();
    // Compares delete opstamps as well as segment ids, and has to run before readers is moved into
    // the searcher below.
    if (segments != generation->segments) {
      contract_violation("Set of segments referenced by this Searcher and its SearcherGeneration must match");
    }
  }
  std::shared_ptr<Searcher> s(new Searcher(std::move(schema), std::move(readers), opstamp));
  s->generation_ = std::move(generation);
  for (const auto& r : s->readers_) {
    auto store = r->open_store(doc_store_cache_num_blocks);
    if (!store) return fail(store.error());
    // Appended in readers_ order, which doc relies on when it uses one ordinal for both lists.
    s->stores_.push_back(std::make_unique<store::StoreReader>(std::move(*store)));
  }
  return std::shared_ptr<const Searcher>(std::move(s));
}

uint64_t Searcher::num_docs() const {
  uint64_t n = 0;
  for (const auto& r : readers_) n += r->num_docs();
  return n;
}

Result<uint64_t> Searcher::total_num_tokens(schema::Field field) const {
  uint64_t n = 0;
  for (const auto& r : readers_) {
    auto inv = r->inverted_index(field);
    if (!inv) return fail(inv.error());
    n += (*inv)->total_num_tokens();
  }
  return n;
}

Result<uint64_t> Searcher::total_num_docs() const {
  uint64_t n = 0;
  // max_doc is the bound that doc checks ids against, not the num_docs count, so this sum can
  // differ from num_docs().
  for (const auto& r : readers_) n += r->max_doc();
  return n;
}

Result<uint64_t> Searcher::doc_freq(const schema::Term& term) const {
  uint64_t n = 0;
  for (const auto& r : readers_) {
    auto inv = r->inverted_index(term.field());
    if (!inv) return fail(inv.error());
    auto info = (*inv)->terms().get(term.serialized_value_bytes());
    if (!info) return fail(info.error());
    // Two layers: a failed lookup was returned above, while an empty optional means that this
    // segment lacks the term and adds nothing. Frequencies 3, absent and 4 give 7.
    if (info->has_value()) n += (*info)->doc_freq;
  }
  return n;
}

Result<std::vector<ScoredDoc>> Searcher::search(const query::Query& query, size_t k) const {
  // Scoring receives the whole searcher, not one segment, so statistics such as doc_freq can be
  // taken across all segments.
  auto weight = query.weight(query::ScoringMode::enabled(schema_, *this));
  if (!weight) return fail(weight.error());
  // Tested after the weight is built, so a query that cannot be turned into a weight reports its
  // error even for k = 0, and TopDocs is not created with a zero limit.
  if (k == 0) return std::vector<ScoredDoc>{};
  TopDocs top(k);
  std::vector<uint32_t> ordinals(readers_.size());
  for (uint32_t ord = 0; ord < ordinals.size(); ++ord) ordinals[ord] = ord;
  // map returns the lists in segment order whichever executor is used; merge_results then combines
  // them into the final hits.
  auto per_segment = executor_.map<std::vector<ScoredDoc>>(
      [&](uint32_t ord) { return top.collect_segment(**weight, ord, *readers_[ord]); },
      std::span<const uint32_t>(ordinals));
  if (!per_segment) return fail(per_segment.error());
  return top.merge_results(std::move(*per_segment));
}

Result<uint64_t> Searcher::count(const query::Query& query) const {
  // Counting needs no scores, so the weight is built without the searcher's statistics.
  auto weight = query.weight(query::ScoringMode::disabled(schema_));
  if (!weight) return fail(weight.error());
  uint64_t n = 0;
  for (const auto& r : readers_) {
    auto c = (*weight)->count(*r);
    if (!c) return fail(c.error());
    n += *c;
  }
  return n;
}

Result<query::Explanation> Searcher::explain(const query::Query& query, DocAddress address) const {
  // Checked before any work, because the ordinal indexes readers_ directly below.
  if (address.segment_ord >= readers_.size()) {
    return fail(FendralError::invalid_argument(
        fmt::format("No segment {} in a searcher of {} segments", address.segment_ord, readers_.size())));
  }
  auto weight = query.weight(query::ScoringMode::enabled(schema_, *this));
  if (!weight) return fail(weight.error());
  return (*weight)->explain(*readers_[address.segment_ord], address.doc_id);
}

Result<schema::CompactDoc> Searcher::doc(DocAddress address) const {
  // The ordinal is tested first, so readers_ is indexed only when it is in range; both lists have
  // the same length. With max_doc 10, ids 0 to 9 pass and 10 is refused.
  if (address.segment_ord >= stores_.size() || address.doc_id >= readers_[address.segment_ord]->max_doc()) {
    return fail(FendralError::invalid_argument(
        fmt::format("No document at segment {} doc {}", address.segment_ord, address.doc_id)));
  }
  const auto& store = *stores_[address.segment_ord];
  auto bytes = store.document_bytes(address.doc_id);
  if (!bytes) return fail(bytes.error());
  // The format version is taken from the store that held the bytes, not from a setting of the
  // whole searcher.
  auto doc = schema::deserialize_doc(std::span<const uint8_t>(bytes->data(), bytes->len()), store.doc_store_version());
  if (!doc) return fail(doc.error());
  return std::move(*doc);
}

}  // namespace fendral::core
