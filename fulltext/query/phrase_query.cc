/*
 * Finds docs holding the terms of a phrase at their relative offsets and counts the occurrences.
 * PhraseQuery::weight checks the field and prepares BM25; per segment, PhraseWeight opens one
 * postings list for each term and PhraseScorer walks them. The scorer first aligns its members on
 * a common doc, then phrase_match reads their positions and folds them, one member after another,
 * into left_. The count and the position lists describe the current doc until the next
 * phrase_match, and score and matched_positions depend on them.
 */
#include "fulltext/query/phrase_query.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "fulltext/query/query_debug.h"

namespace fendral::query {

namespace {

class PhraseWeight final : public Weight {
 public:
  PhraseWeight(PhraseQuery::Terms terms, std::optional<Bm25Weight> similarity, uint32_t slop)
      : terms_(std::move(terms)), similarity_(std::move(similarity)), slop_(slop) {}

  Result<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader, float boost) const override {
    auto parts = open_phrase_postings(reader, terms_, similarity_.has_value());
    if (!parts) return fail(parts.error());
    if (!*parts) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    auto s = build_phrase_scorer(std::move(**parts), terms_, similarity_, boost, slop_, reader.max_doc());
    if (!s) return fail(s.error());
    return std::unique_ptr<Scorer>(std::move(*s));
  }

  Result<Explanation> explain(const index::SegmentReader& reader, uint32_t doc) const override {
    return explain_phrase<PhraseScorer>(*this, reader, doc, "Phrase Scorer", similarity_,
                                        terms_.front().second.field());
  }

 private:
  PhraseQuery::Terms terms_;
  std::optional<Bm25Weight> similarity_;
  uint32_t slop_;
};

}  // namespace

Result<std::optional<Bm25Weight>> phrase_similarity(const ScoringMode& mode, const PhraseQuery::Terms& terms) {
  const auto& entry = mode.schema->get_field_entry(terms.front().second.field());
  const auto* indexing = entry.field_type.text_indexing();
  if (indexing == nullptr || indexing->record != schema::RecordOption::WithFreqsAndPositions) {
    return fail(FendralError::schema_error(
        fmt::format("Applied phrase query on field {:?}, which does not have positions indexed", entry.name)));
  }
  // The position check comes first, so a field without positions is refused even when no scores
  // are wanted.
  if (!mode.is_scoring_enabled()) return std::optional<Bm25Weight>();
  std::vector<schema::Term> plain;
  for (const auto& [o, t] : terms) plain.push_back(t);
  auto w = Bm25Weight::for_terms(*mode.stats, plain);
  if (!w) return fail(w.error());
  return std::optional<Bm25Weight>(std::move(*w));
}

Result<std::optional<PhrasePostings>> open_phrase_postings(const index::SegmentReader& reader,
                                                           const PhraseQuery::Terms& terms, bool scoring) {
  const schema::Field field = terms.front().second.field();
  PhrasePostings out{fieldnorm::FieldNormReader::constant(reader.max_doc(), 1), {}};
  if (scoring) {
    auto r = reader.fieldnorm_reader(field);
    if (!r) return fail(r.error());
    // PhraseScorer::fieldnorm_id bounds the doc by max_doc alone, so norms of another length are
    // not taken and the constant id 1 stays.
    if (r->has_value() && (*r)->num_docs() == reader.max_doc()) out.norms = std::move(**r);
  }
  auto inv = reader.inverted_index(field);
  if (!inv) return fail(inv.error());
  for (const auto& [offset, term] : terms) {
    auto info = (*inv)->terms().get(term.serialized_value_bytes());
    if (!info) return fail(info.error());
    if (!info->has_value()) return std::optional<PhrasePostings>();
    auto p = (*inv)->read_postings(**info, schema::RecordOption::WithFreqsAndPositions);
    if (!p) return fail(p.error());
    out.postings.push_back(std::move(*p));
  }
  return std::optional<PhrasePostings>(std::move(out));
}

Result<std::unique_ptr<PhraseScorer>> build_phrase_scorer(PhrasePostings parts, const PhraseQuery::Terms& terms,
                                                          const std::optional<Bm25Weight>& similarity, float boost,
                                                          uint32_t slop, uint32_t max_doc) {
  std::vector<PhraseScorer::Member> members;
  // Terms must come sorted by offset: the last one then has the largest, and the subtraction below
  // cannot wrap. Offsets 0, 1, 3 get shifts 3, 2, 0, so a phrase at positions 5, 6, 8 reads as 8
  // in all three lists.
  const uint32_t max_offset = terms.back().first;
  for (size_t i = 0; i < terms.size(); ++i) {
    members.push_back({std::move(parts.postings[i]), max_offset - terms[i].first});
  }
  std::optional<Bm25Weight> sim;
  if (similarity) sim = boost == 1.0f ? *similarity : similarity->boost_by(boost);
  auto s = std::make_unique<PhraseScorer>(std::move(members), std::move(sim), std::move(parts.norms), slop, max_doc);
  if (s->error()) return fail(*s->error());
  return s;
}

PhraseQuery::PhraseQuery(Terms terms, uint32_t slop) : terms_(std::move(terms)), slop_(slop) {
  std::stable_sort(terms_.begin(), terms_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::string PhraseQuery::debug() const {
  return fmt::format("PhraseQuery {{ field: {}, phrase_terms: {}, slop: {} }}", field_debug(terms_.front().second.field()),
                     offset_terms_debug(terms_), slop_);
}

void PhraseQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& [offset, term] : terms_) visitor(term, true);
}

Result<std::unique_ptr<Weight>> PhraseQuery::weight(const ScoringMode& mode) const {
  const schema::Field field = terms_.front().second.field();
  const auto& entry = mode.schema->get_field_entry(field);
  if (!entry.is_indexed()) {
    return fail(FendralError::schema_error(fmt::format("Field {:?} is not indexed.", entry.name)));
  }
  auto sim = phrase_similarity(mode, terms_);
  if (!sim) return fail(sim.error());
  return std::unique_ptr<Weight>(std::make_unique<PhraseWeight>(terms_, std::move(*sim), slop_));
}

PhraseScorer::PhraseScorer(std::vector<Member> members, std::optional<Bm25Weight> similarity,
                           fieldnorm::FieldNormReader norms, uint32_t slop, uint32_t max_doc)
    : members_(std::move(members)), similarity_(std::move(similarity)), norms_(std::move(norms)), slop_(slop),
      max_doc_(max_doc) {
  // The term with the smallest size hint comes first because it drives the alignment, and doc()
  // reads the front member, so the order must not change later. Positions still line up, as each
  // shift travels with its member.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.postings.size_hint() < b.postings.size_hint(); });
  uint32_t candidate = 0;
  for (const auto& m : members_) candidate = std::max(candidate, m.postings.doc());
  uint32_t d = align(candidate);
  if (d != TERMINATED && !phrase_match()) advance();
}

// Returns the first doc at or after candidate that the members share. A member that overshoots
// sets a new candidate and the round starts over: with docs {3, 9} and {5, 9} and candidate 5, the
// first jumps to 9, and the next round finds both there.
uint32_t PhraseScorer::align(uint32_t candidate) {
  for (;;) {
    bool stable = true;
    for (auto& m : members_) {
      uint32_t d = m.postings.seek(candidate);
      if (d > candidate) {
        candidate = d;
        stable = false;
        break;
      }
    }
    if (candidate == TERMINATED) {
      // doc() is the first member's: it must end too.
      return members_.front().postings.seek(TERMINATED);
    }
    if (stable) return candidate;
  }
}

uint32_t PhraseScorer::next_common(uint32_t target) {
  if (target >= TERMINATED) return members_.front().postings.seek(TERMINATED);
  return align(members_.front().postings.seek(target));
}

uint32_t PhraseScorer::advance() {
  for (;;) {
    uint32_t d = next_common(doc() + 1);
    if (d == TERMINATED || phrase_match()) return d;
  }
}

uint32_t PhraseScorer::seek(uint32_t target) {
  if (doc() >= target) return doc();
  uint32_t d = next_common(target);
  if (d == TERMINATED || phrase_match()) return d;
  return advance();
}

// Multiplies the members' doc shares as if the terms were independent, with a correction of 1.2,
// 1.1, then 1.0 for each further member. Of 1000 docs, hints of 100 and 200 give 100 * 0.2 * 1.2 =
// 24, which size_hint turns into 24 / 20 = 1.
uint32_t PhraseScorer::size_estimate() const {
  if (max_doc_ == 0) return 0;
  double e = members_[0].postings.size_hint();
  double smallest = e;
  double factor = 1.3;
  for (size_t i = 1; i < members_.size(); ++i) {
    factor = std::max(factor - 0.1, 1.0);
    double h = members_[i].postings.size_hint();
    smallest = std::min(smallest, h);
    e = e * (h / max_doc_) * factor;
  }
  // A phrase cannot match more docs than its rarest term. The clamp on the next line matters
  // because converting a double outside the range of uint32_t is undefined.
  double r = std::min(std::round(e), smallest);
  return static_cast<uint32_t>(std::min(std::max(r, 0.0), 4294967295.0));
}

uint32_t PhraseScorer::size_hint() const { return size_estimate() / (10 * static_cast<uint32_t>(members_.size())); }

uint8_t PhraseScorer::fieldnorm_id() const {
  uint32_t d = doc();
  return d < max_doc_ ? norms_.fieldnorm_id(d) : 1;
}

float PhraseScorer::score() {
  if (!similarity_) return 1.0f;
  return similarity_->score(fieldnorm_id(), phrase_count_);
}

Result<Explanation> phrase_explanation(const index::SegmentReader& reader, uint32_t doc, std::string name,
                                       float score, uint32_t phrase_count,
                                       const std::optional<Bm25Weight>& similarity, schema::Field field) {
  Explanation e(std::move(name), score);
  if (!similarity) return e;
  // The norms open_phrase_postings hands the scorer: none, or of another
  // length, read as 1 for every doc.
  auto r = reader.fieldnorm_reader(field);
  if (!r) return fail(r.error());
  const uint8_t id = r->has_value() && (*r)->num_docs() == reader.max_doc() ? (*r)->fieldnorm_id(doc) : uint8_t{1};
  e.add_detail(similarity->explain(id, phrase_count));
  return e;
}

void PhraseScorer::read_positions(size_t member, std::vector<uint32_t>& out) {
  out.clear();
  auto& m = members_[member];
  // phrase_match returns only a bool, so the first error is stored here and matching goes on.
  if (auto r = m.postings.positions_with_offset(m.offset, out); !r && !error_) error_ = r.error();
}

// Walks both lists once, pairing equal values: {3, 7, 9} and {7, 9, 12} give 2, and keep leaves p
// as {7, 9}. The write index does not run ahead of i, so no unread value of p is overwritten.
uint32_t intersection_count(std::vector<uint32_t>& p, const std::vector<uint32_t>& q, bool keep) {
  size_t i = 0, j = 0, out = 0;
  uint32_t count = 0;
  while (i < p.size() && j < q.size()) {
    if (p[i] < q[j]) {
      ++i;
    } else if (p[i] > q[j]) {
      ++j;
    } else {
      if (keep) p[out++] = p[i];
      ++count;
      ++i;
      ++j;
    }
  }
  if (keep) p.resize(out);
  return count;
}

namespace {

// Counts the matches of two terms within the slop, using each position at most once. With slop 2,
// {1, 2, 10} and {3, 11} give 2: 1 pairs with 3 and uses up 2 as well, then 10 pairs with 11.
uint32_t pair_count(const std::vector<uint32_t>& p, const std::vector<uint32_t>& q, uint32_t slop) {
  size_t i = 0, j = 0;
  uint32_t count = 0;
  while (i < p.size() && j < q.size()) {
    uint32_t a = p[i], b = q[j];
    if (a < b && b - a > slop) {
      ++i;
    } else if (a >= b && a - b > slop) {
      ++j;
    } else {
      ++i;
      while (i < p.size() && p[i] <= b) ++i;
      ++j;
      ++count;
    }
  }
  return count;
}

}  // namespace

// Merges right_ into the chain (left_, left_slops_): every left position
// within the slop of a right one, with the moves spent so far (32 bits).
uint32_t PhraseScorer::sloppy_merge(bool keep) {
  auto& p = left_;
  auto& q = right_;
  // A position without a recorded cost has spent no moves, as on the first merge for a doc.
  auto s = [&](size_t k) -> uint64_t { return k < left_slops_.size() ? left_slops_[k] : 0; };
  merged_.clear();
  merged_slops_.clear();
  auto emit = [&](uint32_t v, uint64_t e) {
    uint32_t e32 = static_cast<uint32_t>(std::min<uint64_t>(e, UINT32_MAX));
    // A value equal to the last one emitted is not repeated; the lower of the two costs stays.
    if (!merged_.empty() && merged_.back() == v) {
      merged_slops_.back() = std::min(merged_slops_.back(), e32);
    } else {
      merged_.push_back(v);
      merged_slops_.push_back(e32);
    }
  };
  if (p.empty() || q.empty()) {
    if (keep) {
      p.clear();
      left_slops_.clear();
    }
    return 0;
  }
  size_t i = 0, j = 0;
  uint32_t count = 0;
  while (i < p.size() && j < q.size()) {
    const uint32_t pv = p[i], qv = q[j];
    const uint64_t a = s(i);
    uint64_t e;
    bool low_in_p;
    if (pv < qv) {
      // The cost of a pair is its distance plus the moves already spent on the left position. With
      // slop 3, a left 4 that has spent 1 takes a right 6 (2 + 1 = 3) but not a right 7 (3 + 1 =
      // 4). The sum is 64-bit so that it cannot wrap.
      e = uint64_t{qv - pv} + a;
      if (e > slop_) {
        ++i;
        continue;
      }
      low_in_p = true;
    } else {
      e = uint64_t{pv - qv} + a;
      if (e > slop_) {
        ++j;
        continue;
      }
      low_in_p = false;
    }
    // Both ends of a pair stay in the chain, so the next term may be near either: left 4 and right
    // 6 with no moves spent before become {4, 6}, each at cost 2.
    if (keep) {
      const uint32_t low = low_in_p ? pv : qv;
      const uint32_t high = low_in_p ? qv : pv;
      emit(low, e);
      const auto& list = low_in_p ? p : q;
      for (size_t k = (low_in_p ? i : j) + 1; k < list.size() && list[k] <= high; ++k) {
        emit(list[k], uint64_t{high - list[k]} + a);
      }
      emit(high, merged_slops_.back());
    }
    ++count;
    ++i;
    ++j;
  }
  if (keep) {
    // One list has run out. What is left of the other is measured against the finished list's last
    // position and kept when within the slop, for the next term to use; the count does not change.
    if (i < p.size()) {
      for (size_t k = i; k < p.size(); ++k) {
        uint64_t e = uint64_t{p[k] > q.back() ? p[k] - q.back() : q.back() - p[k]} + s(k);
        if (e <= slop_) emit(p[k], e);
      }
    } else if (j < q.size()) {
      uint64_t last = left_slops_.empty() ? 0 : left_slops_.back();
      for (size_t k = j; k < q.size(); ++k) {
        uint64_t e = uint64_t{q[k] > p.back() ? q[k] - p.back() : p.back() - q[k]} + last;
        if (e <= slop_) emit(q[k], e);
      }
    }
    std::swap(p, merged_);
    std::swap(left_slops_, merged_slops_);
    merged_.clear();
    merged_slops_.clear();
  }
  return count;
}

void PhraseScorer::matched_positions(std::vector<uint32_t>& out) const {
  // phrase_match left the chain of all members but the last in left_ and
  // the last member's positions in right_.
  out.clear();
  // The last step of phrase_match only counts and leaves left_ unreduced, so the common values are
  // taken here.
  std::set_intersection(left_.begin(), left_.end(), right_.begin(), right_.end(), std::back_inserter(out));
}

// The members must already stand on one doc, which align sees to. An emptied chain ends the work
// before the positions of further members are read.
bool PhraseScorer::phrase_match() {
  const size_t n = members_.size();
  read_positions(0, left_);
  // Costs from the previous doc must not be charged to this one.
  if (slop_ > 0) left_slops_.clear();
  for (size_t i = 1; i + 1 < n; ++i) {
    read_positions(i, right_);
    if (slop_ == 0) {
      intersection_count(left_, right_, true);
    } else {
      sloppy_merge(true);
    }
    if (left_.empty()) {
      phrase_count_ = 0;
      return false;
    }
  }
  read_positions(n - 1, right_);
  uint32_t count;
  // With three or more terms the chain carries moves already spent, which sloppy_merge adds in;
  // with two there are none, so pair_count is enough.
  if (slop_ == 0) {
    count = intersection_count(left_, right_, false);
  } else if (n >= 3) {
    count = sloppy_merge(false);
  } else {
    count = pair_count(left_, right_, slop_);
  }
  phrase_count_ = count;
  return count != 0;
}

}  // namespace fendral::query
