// Queries and weights. A Query is the caller's description; weight() turns
// it into a Weight for one scoring mode (statistics read once, from the
// searcher); a Weight builds one Scorer per segment.
//
//   auto w = query.weight(ScoringMode::enabled(searcher));
//   auto s = w->scorer(segment, 1.0f);
//   for (uint32_t d = s->doc(); d != TERMINATED; d = s->advance()) use(d, s->score());
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "fulltext/error/error.h"
#include "fulltext/index/segment_reader.h"
#include "fulltext/query/bm25.h"
#include "fulltext/query/doc_set.h"
#include "fulltext/query/explanation.h"

namespace fendral::core {
class Searcher;
struct DocAddress;
}  // namespace fendral::core

namespace fendral::query {

// Enabled: statistics from `stats`. Disabled: weights read no statistics and
// every document scores 1.0.
struct ScoringMode {
  const schema::Schema* schema = nullptr;
  const Bm25StatisticsProvider* stats = nullptr;

  static ScoringMode enabled(const schema::Schema& s, const Bm25StatisticsProvider& p) { return {&s, &p}; }
  static ScoringMode disabled(const schema::Schema& s) { return {&s, nullptr}; }
  bool is_scoring_enabled() const { return stats != nullptr; }
};

// Top-k collection: gets (doc, score) of a doc whose score is strictly above
// the threshold in force and returns the new threshold (which only rises).
using PruningCallback = std::function<float(uint32_t, float)>;

class Weight {
 public:
  virtual ~Weight() = default;
  virtual Result<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader, float boost) const = 0;
  // How the doc's score (with boost 1.0) comes about; InvalidArgument when
  // the doc does not match ("Document #({}) does not match" for most kinds).
  virtual Result<Explanation> explain(const index::SegmentReader& reader, uint32_t doc) const = 0;

  // Alive matching docs (all matching docs when the segment has no deletes).
  virtual Result<uint32_t> count(const index::SegmentReader& reader) const;
  // callback(doc, score) for every matching doc, deleted ones included.
  virtual Result<void> for_each(const index::SegmentReader& reader,
                                const std::function<void(uint32_t, float)>& callback) const;
  // Buffers of at most 64 increasing doc ids; a last buffer of fewer (possibly
  // none) ends the run. Deleted docs are included.
  virtual Result<void> for_each_no_score(const index::SegmentReader& reader,
                                         const std::function<void(std::span<const uint32_t>)>& callback) const;
  // callback(doc, score), in increasing doc order, for matching docs (deleted
  // ones included) whose score is strictly above the threshold in force. A
  // weight may pass over docs that its bounds show cannot beat it.
  virtual Result<void> for_each_pruning(float threshold, const index::SegmentReader& reader,
                                        const PruningCallback& callback) const;
};

// Moves a scorer that stands at or before `doc` onto it, for explain:
// whether the scorer holds doc (never for doc >= max_doc).
bool lands_on(Scorer& scorer, uint32_t doc, uint32_t max_doc);

// The pruning loop without bounds: every doc of the scorer is scored.
Result<void> for_each_scored_above(Scorer& scorer, float threshold, const PruningCallback& callback);

// The concrete kind of a query; query_cast takes a query back as that kind.
enum class QueryKind : uint8_t {
  All, Empty, Boost, Boolean, Term, FuzzyTerm, Phrase, PhrasePrefix, Range, TermSet, Regex,
};

// Called once per term a query matches literally, with whether the query
// needs the term's positions.
using TermVisitor = std::function<void(const schema::Term& term, bool needs_positions)>;

class Query {
 public:
  virtual ~Query() = default;
  // A deep copy: sub-queries are cloned too.
  virtual std::unique_ptr<Query> clone() const = 0;
  virtual QueryKind kind() const = 0;
  // The query's structure, e.g. "TermQuery(Term(field=0, type=Str, \"cat\"))".
  virtual std::string debug() const = 0;
  virtual Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const = 0;
  // Reports the terms matched literally (term and phrase queries, term sets,
  // and those of sub-queries); the other kinds report nothing.
  virtual void query_terms(const TermVisitor& visitor) const { (void)visitor; }

  // The weight built with scoring enabled from the searcher, explaining the
  // doc of its segment. Contract: the address comes from this searcher
  // (an ordinal out of range gives InvalidArgument).
  Result<Explanation> explain(const core::Searcher& searcher, const core::DocAddress& address) const;
  // Live docs of the searcher that match (scoring disabled).
  Result<uint64_t> count(const core::Searcher& searcher) const;
};

// The query as its concrete kind T (named by T::kKind), or null.
template <class T>
const T* query_cast(const Query& q) {
  return q.kind() == T::kKind ? static_cast<const T*>(&q) : nullptr;
}
template <class T>
T* query_cast(Query& q) {
  return q.kind() == T::kKind ? static_cast<T*>(&q) : nullptr;
}
template <class T>
std::shared_ptr<const T> query_cast(const std::shared_ptr<const Query>& q) {
  return q && q->kind() == T::kKind ? std::static_pointer_cast<const T>(q) : nullptr;
}
// Takes ownership out of `q` only when it is of kind T.
template <class T>
std::unique_ptr<T> query_cast(std::unique_ptr<Query>& q) {
  if (!q || q->kind() != T::kKind) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(q.release()));
}

}  // namespace fendral::query
