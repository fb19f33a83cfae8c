/*
 * Matches documents in which a phrase is followed by a term that begins with a given prefix. The
 * query splits its last term off as the prefix; if nothing else remains the weight is a plain term
 * range, otherwise a PhrasePrefixWeight. For each segment that weight opens the postings of the
 * phrase and of the dictionary terms under the prefix. PhrasePrefixScorer lets the phrase part
 * choose the candidate docs and keeps those where matches_prefix finds a completion at the
 * expected position.
 */
#include "fulltext/query/phrase_prefix_query.h"

#include <fmt/format.h>

#include <algorithm>

#include "fulltext/query/automaton_weight.h"
#include "fulltext/query/query_debug.h"
#include "fulltext/query/range_query.h"

namespace fendral::query {

namespace {

class PhrasePrefixWeight final : public Weight {
 public:
  PhrasePrefixWeight(PhraseQuery::Terms phrase_terms, std::pair<uint32_t, schema::Term> prefix,
                     std::optional<Bm25Weight> similarity, uint32_t max_expansions)
      : phrase_terms_(std::move(phrase_terms)), prefix_(std::move(prefix)), similarity_(std::move(similarity)),
        max_expansions_(max_expansions) {}

  Result<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader, float boost) const override {
    auto empty = [] { return Result<std::unique_ptr<Scorer>>(std::make_unique<EmptyScorer>()); };
    auto parts = open_phrase_postings(reader, phrase_terms_, similarity_.has_value());
    if (!parts) return fail(parts.error());
    if (!*parts) return empty();
    auto prefix_inv = reader.inverted_index(prefix_.second.field());
    if (!prefix_inv) return fail(prefix_inv.error());
    const auto key = prefix_.second.serialized_value_bytes();
    fst::StreamBuilder<> builder(&(*prefix_inv)->terms().fst());
    builder.ge(key);
    // The walk covers keys from the prefix itself, included, up to the end key, excluded. Without
    // an end key it runs to the end of the dictionary.
    auto end = prefix_end(key);
    if (end) builder.lt(*end);
    auto stream = builder.into_stream();
    if (!stream) return fail(IoError(IoErrorKind::Other, stream.error().display()));
    std::vector<postings::SegmentPostings> suffixes;
    // The cap counts dictionary terms, not matching docs, and starts anew in each segment, so two
    // segments may expand to different terms. A cap of 0 leaves the segment without matches.
    while (suffixes.size() < max_expansions_) {
      auto item = (*stream)->next();
      if (!item) return fail(dictionary_walk_error(item.error()));
      if (!*item) break;
      auto info = (*prefix_inv)->terms().term_info_from_ord((*item)->second);
      if (!info) return fail(info.error());
      auto p = (*prefix_inv)->read_postings(*info, schema::RecordOption::WithFreqsAndPositions);
      if (!p) return fail(p.error());
      suffixes.push_back(std::move(*p));
    }
    if (suffixes.empty()) return empty();
    std::unique_ptr<PhrasePrefixScorer> s;
    if (phrase_terms_.size() == 1) {
      // Offsets are sorted, so the prefix's is the largest.
      const uint32_t gap = prefix_.first - phrase_terms_.front().first;
      s = std::make_unique<PhrasePrefixScorer>(
          PhrasePrefixScorer::Single{std::move((*parts)->postings.front()), gap}, std::move(suffixes));
    } else {
      // Slop is fixed at 0 because matches_prefix relies on matched_positions, which holds only
      // for exact phrases.
      auto inner = build_phrase_scorer(std::move(**parts), phrase_terms_, similarity_, boost, 0, reader.max_doc());
      if (!inner) return fail(inner.error());
      s = std::make_unique<PhrasePrefixScorer>(std::move(*inner), std::move(suffixes));
    }
    // The constructor has already read positions to find its first match, so an error may be
    // recorded by now.
    if (s->error()) return fail(*s->error());
    return std::unique_ptr<Scorer>(std::move(s));
  }

  // The BM25 detail counts the prefix coincidences, which the value, from
  // the phrase's own count, need not follow.
  Result<Explanation> explain(const index::SegmentReader& reader, uint32_t doc) const override {
    return explain_phrase<PhrasePrefixScorer>(*this, reader, doc, "Phrase Prefix Scorer", similarity_,
                                              phrase_terms_.front().second.field());
  }

 private:
  // Holds at least one term: weight() answers a lone prefix with a term range, and front() is
  // called on this list without a check.
  PhraseQuery::Terms phrase_terms_;
  std::pair<uint32_t, schema::Term> prefix_;
  std::optional<Bm25Weight> similarity_;
  uint32_t max_expansions_;
};

}  // namespace

PhrasePrefixQuery::PhrasePrefixQuery(PhraseQuery::Terms terms, uint32_t max_expansions)
    : max_expansions_(max_expansions) {
  if (terms.empty()) contract_violation("A phrase prefix query is required to have at least one term.");
  // The sort puts the largest offset last, whatever the order given: {2, wo}, {0, big}, {1, bad}
  // leaves wo as the prefix and big, bad as the phrase. If two terms share the largest offset, the
  // one given later becomes the prefix.
  std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  prefix_ = std::move(terms.back());
  terms.pop_back();
  phrase_terms_ = std::move(terms);
}

std::string PhrasePrefixQuery::debug() const {
  return fmt::format("PhrasePrefixQuery {{ field: {}, phrase_terms: {}, prefix: {}, max_expansions: {} }}",
                     field_debug(prefix_.second.field()), offset_terms_debug(phrase_terms_),
                     offset_term_debug(prefix_), max_expansions_);
}

void PhrasePrefixQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& [offset, term] : phrase_terms_) visitor(term, true);
}

Result<std::unique_ptr<Weight>> PhrasePrefixQuery::weight(const ScoringMode& mode) const {
  const schema::Term& prefix = prefix_.second;
  if (phrase_terms_.empty()) {
    const auto key = prefix.serialized_value_bytes();
    auto end = prefix_end(key);
    return std::unique_ptr<Weight>(std::make_unique<TermRangeWeight>(
        prefix.field(), fst::Bound::included(key), end ? fst::Bound::excluded(*end) : fst::Bound::unbounded(),
        max_expansions_));
  }
  // Built from the phrase terms alone, so the completions add no idf to the score.
  auto sim = phrase_similarity(mode, phrase_terms_);
  if (!sim) return fail(sim.error());
  return std::unique_ptr<Weight>(
      std::make_unique<PhrasePrefixWeight>(phrase_terms_, prefix_, std::move(*sim), max_expansions_));
}

PhrasePrefixScorer::PhrasePrefixScorer(std::variant<Single, std::unique_ptr<PhraseScorer>> phrase,
                                       std::vector<postings::SegmentPostings> suffixes)
    : phrase_(std::move(phrase)), suffixes_(std::move(suffixes)) {
  if (doc() != TERMINATED && !matches_prefix()) advance();
}

uint32_t PhrasePrefixScorer::doc() const {
  if (const auto* s = std::get_if<Single>(&phrase_)) return s->postings.doc();
  return std::get<1>(phrase_)->doc();
}

uint32_t PhrasePrefixScorer::size_hint() const {
  if (const auto* s = std::get_if<Single>(&phrase_)) return s->postings.size_hint();
  return std::get<1>(phrase_)->size_hint();
}

uint32_t PhrasePrefixScorer::move_phrase(uint32_t target) {
  if (auto* s = std::get_if<Single>(&phrase_)) return s->postings.seek(target);
  return std::get<1>(phrase_)->seek(target);
}

uint32_t PhrasePrefixScorer::advance() {
  for (;;) {
    const uint32_t d = doc();
    if (d == TERMINATED) return d;
    // The end is tested first, so positions are not read on a phrase part that has run out.
    if (move_phrase(d + 1) == TERMINATED || matches_prefix()) return doc();
  }
}

uint32_t PhrasePrefixScorer::seek(uint32_t target) {
  if (doc() >= target) return doc();
  if (move_phrase(target) == TERMINATED || matches_prefix()) return doc();
  return advance();
}

float PhrasePrefixScorer::score() {
  if (std::holds_alternative<Single>(phrase_)) return 1.0f;
  return std::get<1>(phrase_)->score();
}

void PhrasePrefixScorer::note(const Result<void>& r) {
  if (!r && !error_) error_ = r.error();
}

// Collects the positions where a completion must stand, then counts the hits in each suffix list.
// With one phrase term at 4 and a gap of 2, a completion must stand at 6; with a longer phrase
// whose last term is at 8, it must stand at 9.
bool PhrasePrefixScorer::matches_prefix() {
  const uint32_t d = doc();
  if (auto* s = std::get_if<Single>(&phrase_)) {
    phrase_positions_.clear();
    note(s->postings.positions_with_offset(s->position_offset, phrase_positions_));
  } else {
    // Each occurrence as the position right after its last term.
    std::get<1>(phrase_)->matched_positions(phrase_positions_);
    for (auto& p : phrase_positions_) p += 1;
  }
  uint32_t sum = 0;
  for (auto& suffix : suffixes_) {
    // Docs are tried in ascending order, so a suffix already past d cannot hold it and is left in
    // place for a later doc.
    if (suffix.doc() > d || suffix.seek(d) != d) continue;
    suffix_positions_.clear();
    note(suffix.positions(suffix_positions_));
    // phrase_positions_ must stay whole for the next suffix, hence no reduction. Hits of different
    // completions add up: one of wolf and one of woman give 2.
    sum += intersection_count(phrase_positions_, suffix_positions_, false);
  }
  phrase_count_ = sum;
  return sum != 0;
}

}  // namespace fendral::query
