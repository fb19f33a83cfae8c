/*
 * Supplies the default ways of running a weight over one segment: each builds a fresh scorer with
 * boost 1.0, passes on a failure to build it, and drains it from its current document. Query's
 * count and explain hand over to the searcher.
 */
#include "fulltext/query/weight.h"

#include <array>

#include "fulltext/core/searcher.h"
#include "fulltext/query/term_query.h"

namespace fendral::query {

Result<uint32_t> Weight::count(const index::SegmentReader& reader) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if (const auto* alive = reader.alive_bitset()) return (*s)->count(*alive);
  return (*s)->count_including_deleted();
}

Result<void> Weight::for_each(const index::SegmentReader& reader,
                              const std::function<void(uint32_t, float)>& callback) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  for (uint32_t d = (*s)->doc(); d != TERMINATED; d = (*s)->advance()) callback(d, (*s)->score());
  return {};
}

Result<void> Weight::for_each_no_score(const index::SegmentReader& reader,
                                       const std::function<void(std::span<const uint32_t>)>& callback) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  std::array<uint32_t, 64> buffer;
  for (;;) {
    size_t n = (*s)->fill_buffer(buffer);
    callback(std::span<const uint32_t>(buffer.data(), n));
    // A short buffer is the only end signal, so 128 matches give callbacks of 64, 64 and 0
    // documents.
    if (n < buffer.size()) return {};
  }
}

bool lands_on(Scorer& scorer, uint32_t doc, uint32_t max_doc) {
  // The order matters: seek() moves forward only, so a scorer already past doc is turned away
  // before it is moved.
  return doc < max_doc && scorer.doc() <= doc && scorer.seek(doc) == doc;
}

Result<void> for_each_scored_above(Scorer& scorer, float threshold, const PruningCallback& callback) {
  for (uint32_t d = scorer.doc(); d != TERMINATED; d = scorer.advance()) {
    float s = scorer.score();
    // A score equal to the threshold is passed over; the callback's return value governs the
    // documents after it.
    if (s > threshold) threshold = callback(d, s);
  }
  // advance() returns just a document id, so a term scorer's failure looks like the end of the run
  // until it is asked for here.
  if (auto* t = dynamic_cast<TermScorer*>(&scorer); t && t->error()) return fail(*t->error());
  return {};
}

Result<void> Weight::for_each_pruning(float threshold, const index::SegmentReader& reader,
                                      const PruningCallback& callback) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  return for_each_scored_above(**s, threshold, callback);
}

Result<Explanation> Query::explain(const core::Searcher& searcher, const core::DocAddress& address) const {
  return searcher.explain(*this, address);
}

Result<uint64_t> Query::count(const core::Searcher& searcher) const { return searcher.count(*this); }

}  // namespace fendral::query
