/*
 * Turns a tree of queries into weights, and those weights into one scorer per segment, choosing
 * the scorer's shape from what each clause yields there. BooleanQuery::weight builds the clause
 * weights once; BooleanWeight::combine then asks them for scorers and joins these. Its result is
 * either a set of separate term scorers, which for_each_pruning can hand to block-WAND, or one
 * finished scorer; scorer() reduces both to one. Boosts travel down as an argument and are
 * multiplied inside the innermost scorers.
 */
#include "fulltext/query/boolean_query.h"

#include <fmt/format.h>

#include "common/float_text.h"
#include "fulltext/query/block_wand.h"
#include "fulltext/query/intersection.h"
#include "fulltext/query/term_query.h"
#include "fulltext/query/union_scorer.h"

namespace fendral::query {

namespace {

uint32_t default_minimum(const std::vector<BooleanQuery::Clause>& clauses) {
  for (const auto& [occur, q] : clauses) {
    if (occur != Occur::Should) return 0;
  }
  return 1;
}

using Scorers = std::vector<std::unique_ptr<Scorer>>;

struct Trivial {
  size_t all = 0;
  size_t empty = 0;
};

// Takes AllScorers and EmptyScorers out of the list, counting them.
Trivial remove_trivial(Scorers& list) {
  Trivial t;
  Scorers kept;
  for (auto& s : list) {
    // A BoostedAllScorer is another type and stays in the list, so its boost still reaches the
    // score.
    if (dynamic_cast<const AllScorer*>(s.get())) {
      ++t.all;
    } else if (dynamic_cast<const EmptyScorer*>(s.get())) {
      ++t.empty;
    } else {
      kept.push_back(std::move(s));
    }
  }
  list = std::move(kept);
  return t;
}

using Combined = BooleanWeight::Combined;

std::unique_ptr<Scorer> into_box(Combined c, ScoreCombiner u, uint32_t num_docs) {
  if (c.term_union.empty()) return std::move(c.boxed);
  Scorers members;
  for (auto& t : c.term_union) members.push_back(std::move(t));
  return std::make_unique<BufferedUnionScorer>(std::move(members), u, num_docs);
}

// Several term scorers that all read their frequencies stay apart, for
// block-WAND; any other list becomes one scorer.
Combined union_of(Scorers list, ScoreCombiner u, uint32_t num_docs) {
  // A single scorer needs no union. The list must not be empty, or the result would have neither
  // form set; combine() calls this only with at least one scorer.
  if (list.size() == 1) return {{}, std::move(list.front())};
  bool terms = true;
  for (const auto& s : list) {
    auto* t = dynamic_cast<const TermScorer*>(s.get());
    terms = terms && t && t->decodes_term_freqs();
  }
  if (!terms) return {{}, std::make_unique<BufferedUnionScorer>(std::move(list), u, num_docs)};
  Combined c;
  for (auto& s : list) c.term_union.emplace_back(static_cast<TermScorer*>(s.release()));
  return c;
}

// Multiplies its factor into the boost handed down, so nested boosts meet in the innermost scorer:
// factor 2 around factor 3, asked with 1.0, asks the inner weight for 6.0.
class BoostWeight final : public Weight {
 public:
  BoostWeight(std::unique_ptr<Weight> inner, float boost) : inner_(std::move(inner)), boost_(boost) {}
  Result<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader, float boost) const override {
    return inner_->scorer(reader, boost * boost_);
  }

  // "Boost x{boost} of ..." over the inner explanation. Its value is the
  // boosted scorer's score of the doc: the boost multiplies inside the inner
  // scorer (a BM25 weight, say), so boost times the inner value can differ
  // from the searched score in the last bit.
  Result<Explanation> explain(const index::SegmentReader& reader, uint32_t doc) const override {
    auto inner = inner_->explain(reader, doc);
    if (!inner) return fail(inner.error());
    float value = boost_ * inner->value();
    auto s = inner_->scorer(reader, boost_);
    if (!s) return fail(s.error());
    if (lands_on(**s, doc, reader.max_doc())) value = (*s)->score();
    Explanation e("Boost x" + zudizid::common::float32_display(boost_) + " of ...", value);
    e.add_detail(std::move(*inner));
    return e;
  }

 private:
  std::unique_ptr<Weight> inner_;
  float boost_;
};

// for_each and for_each_pruning score 1.0 (they ask for boost 1.0); only a
// scorer asked for with another boost scores that boost.
class AllWeight final : public Weight {
 public:
  Result<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader, float boost) const override {
    // remove_trivial recognises only the plain AllScorer, so that type is used just when its fixed
    // score of 1.0 is the right one.
    if (boost == 1.0f) return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(reader.max_doc()));
    return std::unique_ptr<Scorer>(std::make_unique<BoostedAllScorer>(reader.max_doc(), boost));
  }
  Result<Explanation> explain(const index::SegmentReader& reader, uint32_t doc) const override {
    if (doc >= reader.max_doc()) return fail(does_not_match(doc));
    return Explanation("AllQuery", 1.0f);
  }
};

class EmptyWeight final : public Weight {
 public:
  Result<std::unique_ptr<Scorer>> scorer(const index::SegmentReader&, float) const override {
    return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  }
  Result<Explanation> explain(const index::SegmentReader&, uint32_t doc) const override {
    return fail(does_not_match(doc));
  }
};

const char* occur_name(Occur o) {
  switch (o) {
    case Occur::Should: return "Should";
    case Occur::Must: return "Must";
    case Occur::MustNot: return "MustNot";
  }
  return "";
}

}  // namespace

// The minimum is computed from the member clauses_, as the parameter has been moved from by then;
// this relies on clauses_ being declared first in the class.
BooleanQuery::BooleanQuery(std::vector<Clause> clauses)
    : clauses_(std::move(clauses)), minimum_number_should_match_(default_minimum(clauses_)) {}

std::unique_ptr<Query> BooleanQuery::clone() const {
  std::vector<Clause> copies;
  copies.reserve(clauses_.size());
  for (const auto& [occur, q] : clauses_) copies.emplace_back(occur, q->clone());
  // Passes the minimum along, as the one-argument constructor would replace a caller's own value
  // with the default.
  return std::make_unique<BooleanQuery>(std::move(copies), minimum_number_should_match_);
}

std::string BooleanQuery::debug() const {
  std::string out = "BooleanQuery { subqueries: [";
  for (size_t i = 0; i < clauses_.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", occur_name(clauses_[i].first), clauses_[i].second->debug());
  }
  return out + fmt::format("], minimum_number_should_match: {} }}", minimum_number_should_match_);
}

void BooleanQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& [occur, q] : clauses_) q->query_terms(visitor);
}

Result<std::unique_ptr<Weight>> BooleanQuery::weight(const ScoringMode& mode) const {
  std::vector<BooleanWeight::Clause> weights;
  weights.reserve(clauses_.size());
  for (const auto& [occur, q] : clauses_) {
    auto w = q->weight(mode);
    if (!w) return fail(w.error());
    weights.emplace_back(occur, std::move(*w));
  }
  return std::unique_ptr<Weight>(
      std::make_unique<BooleanWeight>(std::move(weights), minimum_number_should_match_, mode.is_scoring_enabled()));
}

Result<std::unique_ptr<Scorer>> BooleanWeight::scorer(const index::SegmentReader& reader, float boost) const {
  if (clauses_.empty()) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  if (clauses_.size() == 1) {
    // A lone exclusion has nothing to exclude from, so it matches no document.
    if (clauses_.front().first == Occur::MustNot) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    return clauses_.front().second->scorer(reader, boost);
  }
  const ScoreCombiner u = scoring_enabled_ ? combiner_ : ScoreCombiner::Unit;
  auto c = combine(reader, boost, u);
  if (!c) return fail(c.error());
  return into_box(std::move(*c), u, reader.num_docs());
}

Result<Explanation> BooleanWeight::explain(const index::SegmentReader& reader, uint32_t doc) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if (!lands_on(**s, doc, reader.max_doc())) return fail(does_not_match(doc));
  if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation e("BooleanClause. sum of ...", (*s)->score());
  for (const auto& [occur, w] : clauses_) {
    if (occur == Occur::MustNot) continue;
    // A clause that does not hold the doc adds nothing to its score.
    if (auto child = w->explain(reader, doc)) e.add_detail(std::move(*child));
  }
  return e;
}

Result<void> BooleanWeight::for_each_pruning(float threshold, const index::SegmentReader& reader,
                                             const PruningCallback& callback) const {
  // One clause scores as that clause alone (as in scorer()); its own pruning
  // gives the same docs and scores.
  if (clauses_.size() == 1 && clauses_.front().first != Occur::MustNot) {
    return clauses_.front().second->for_each_pruning(threshold, reader, callback);
  }
  const ScoreCombiner u = scoring_enabled_ ? combiner_ : ScoreCombiner::Unit;
  auto c = combine(reader, 1.0f, u);
  if (!c) return fail(c.error());
  bool bounded = !c->term_union.empty();
  // Pruning needs max_score to be an upper bound, which a negative weight is not: with weight -2
  // and a term-frequency factor of 0.5 the score is -1, above the supposed maximum.
  for (const auto& t : c->term_union) bounded = bounded && t->max_score() >= 0.0f;
  if (bounded) {
    block_wand(c->term_union, threshold, callback);
    // A term scorer keeps its error to itself, so it is picked up after the run; the callback may
    // have received documents by then.
    for (const auto& t : c->term_union) {
      if (t->error()) return fail(*t->error());
    }
    return {};
  }
  auto s = into_box(std::move(*c), u, reader.num_docs());
  return for_each_scored_above(*s, threshold, callback);
}

// Sorts the clause scorers by occur, takes out the trivial ones, works out how many Should clauses
// must still match (k) among those left (n), and picks a shape from k, n and the Must clauses.
// Exclusions go around the result last.
Result<BooleanWeight::Combined> BooleanWeight::combine(const index::SegmentReader& reader, float boost,
                                                       ScoreCombiner u) const {
  Scorers must, should, must_not;
  for (const auto& [occur, w] : clauses_) {
    auto s = w->scorer(reader, boost);
    if (!s) return fail(s.error());
    (occur == Occur::Must ? must : occur == Occur::Should ? should : must_not).push_back(std::move(*s));
  }
  const uint32_t num_docs = reader.num_docs();
  auto empty = [] { return Result<Combined>(Combined{{}, std::make_unique<EmptyScorer>()}); };
  Trivial tm = remove_trivial(must);
  // One Must that matches nothing empties the whole intersection. Empty Should and MustNot scorers
  // simply vanish, as they neither add nor remove documents.
  if (tm.empty > 0) return empty();
  Trivial ts = remove_trivial(should);
  Trivial tn = remove_trivial(must_not);
  if (tn.all > 0) return empty();

  const size_t a_should = ts.all;
  // A match-all Should counts as one match for every document: a minimum of 3 with one such clause
  // leaves k = 2. The test keeps the unsigned subtraction from wrapping when there are more of
  // them than the minimum.
  const size_t k = minimum_number_should_match_ > a_should ? minimum_number_should_match_ - a_should : 0;
  const size_t n = should.size();
  if (n < k) return empty();

  // Null means that nothing is required, neither a scorer nor a match-all clause; each caller
  // handles that itself.
  auto required = [&](Scorers list, size_t all_count) -> std::unique_ptr<Scorer> {
    if (!list.empty()) return intersect_scorers(std::move(list), num_docs);
    if (all_count > 0) return std::make_unique<AllScorer>(reader.max_doc());
    return nullptr;
  };

  Combined positive;
  // The Should scorers are optional here: the minimum is 0, or match-all clauses already meet it.
  if (k == 0 && n > 0) {
    auto s = union_of(std::move(should), u, num_docs);
    auto r = required(std::move(must), tm.all);
    if (!r) {
      if (a_should == 0) {
        positive = std::move(s);
      } else if (scoring_enabled_) {
        // Every document matches through the match-all clause, so the AllScorer brings in those
        // that no other Should clause holds, while the others add their scores.
        Scorers both;
        both.push_back(into_box(std::move(s), u, num_docs));
        both.push_back(std::make_unique<AllScorer>(reader.max_doc()));
        positive.boxed = std::make_unique<BufferedUnionScorer>(std::move(both), u, num_docs);
      } else {
        positive.boxed = std::make_unique<AllScorer>(reader.max_doc());
      }
    } else if (scoring_enabled_) {
      positive.boxed =
          std::make_unique<RequiredOptionalScorer>(std::move(r), into_box(std::move(s), u, num_docs), combiner_);
    } else {
      // Optional clauses change only scores, so without scoring they are dropped.
      positive.boxed = std::move(r);
    }
  } else if (k == 0 || (k == n && k >= 2)) {
    for (auto& s : should) must.push_back(std::move(s));
    positive.boxed = required(std::move(must), tm.all + a_should);
    // Nothing positive is left, for example with MustNot clauses alone, so there are no documents
    // to exclude from.
    if (!positive.boxed) return empty();
  } else {
    // What remains is k from 1 to n - 1, or k = n = 1. A minimum of 2 over three clauses needs the
    // k-of-n union; k = 1 is a plain union, which may keep its terms apart.
    Combined s = k == 1 ? union_of(std::move(should), u, num_docs)
                        : Combined{{}, std::make_unique<HeapUnionScorer>(std::move(should), k, u)};
    auto r = required(std::move(must), tm.all);
    if (r) {
      Scorers both;
      both.push_back(std::move(r));
      both.push_back(into_box(std::move(s), u, num_docs));
      positive.boxed = intersect_scorers(std::move(both), num_docs);
    } else {
      positive = std::move(s);
    }
  }
  if (must_not.empty()) return positive;
  // Exclude takes one scorer, so a query with exclusions gives up the separate term scorers and
  // with them block-WAND.
  return Combined{{}, std::make_unique<Exclude>(into_box(std::move(positive), u, num_docs), std::move(must_not))};
}

std::unique_ptr<Query> BoostQuery::clone() const { return std::make_unique<BoostQuery>(inner_->clone(), boost_); }

std::string BoostQuery::debug() const {
  return "Boost(query=" + inner_->debug() + ", boost=" + zudizid::common::float32_display(boost_) + ")";
}

Result<std::unique_ptr<Weight>> BoostQuery::weight(const ScoringMode& mode) const {
  auto w = inner_->weight(mode);
  if (!w) return fail(w.error());
  // A factor has no effect when nothing is scored, so the inner weight is returned unwrapped.
  if (!mode.is_scoring_enabled()) return w;
  return std::unique_ptr<Weight>(std::make_unique<BoostWeight>(std::move(*w), boost_));
}

Result<std::unique_ptr<Weight>> AllQuery::weight(const ScoringMode&) const {
  return std::unique_ptr<Weight>(std::make_unique<AllWeight>());
}

Result<std::unique_ptr<Weight>> EmptyQuery::weight(const ScoringMode&) const {
  return std::unique_ptr<Weight>(std::make_unique<EmptyWeight>());
}

}  // namespace fendral::query
