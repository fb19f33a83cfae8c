// Random queries of every kind over random segments with deletions: for the
// hits of a search, the explanation's value is the collected score to the
// bit; a live document that is not a hit has no explanation.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <set>

#include "explain_fixture.h"
#include "fulltext/query/boolean_query.h"
#include "fulltext/query/fuzzy_term_query.h"
#include "fulltext/query/phrase_prefix_query.h"
#include "fulltext/query/range_query.h"
#include "fulltext/query/regex_query.h"
#include "fulltext/query/term_query.h"
#include "fulltext/query/term_set_query.h"
#include "tests/support/sanitized.h"

namespace fendral::query {
namespace {

using schema::Term;
using testing::ExplainCorpus;
using testing::ExplainRow;

// The total for one kind over all rounds. A round runs kQueriesPerKind / kRounds of them, so a
// total of 1000 means 250 per kind and round.
constexpr int kQueriesPerKind = zudizid::testing::sanitized_share(1000, 5);
constexpr int kRounds = 4;

// Count must stay last: it is the loop limit in the test and the modulus in leaf(). A new kind
// goes before it and needs a case in make(), which otherwise returns null for it.
enum class Kind { Term, Boolean, Boost, Phrase, PhrasePrefix, Range, Fuzzy, Regex, TermSet, All, Empty, Count };

// Draws queries that fit one corpus. `vocab` and `ids` must be the numbers the corpus was filled
// with, and neither may be zero, since both serve as moduli.
struct Gen {
  std::mt19937_64& rng;
  const ExplainCorpus& c;
  size_t vocab;
  uint64_t ids;

  std::string word() { return "w" + std::to_string(rng() % vocab); }
  Term term() { return c.word(word()); }
  // Runs from 1/997 to 4000/997, about 4.01, and is never zero. Except for the whole numbers 1 to
  // 4 the value is rounded, so a product taken in another order can show in the score's bits.
  float boost() { return static_cast<float>(1 + rng() % 4000) / 997.0f; }

  // Included, Excluded and unbounded are equally likely; a default TermBound is the unbounded one.
  // `limit` is exclusive and must not be zero.
  TermBound bound(schema::Field f, uint64_t limit) {
    switch (rng() % 3) {
      case 0: return {TermBound::Kind::Included, Term::from_field_u64(f, rng() % limit)};
      case 1: return {TermBound::Kind::Excluded, Term::from_field_u64(f, rng() % limit)};
      default: return {};
    }
  }

  // `depth` matters only to Boolean and Boost, which hand it to leaf() for their sub-queries; the
  // other kinds ignore it.
  std::shared_ptr<const Query> make(Kind k, int depth) {
    switch (k) {
      case Kind::Term: return std::make_shared<TermQuery>(term(), schema::RecordOption::WithFreqs);
      case Kind::Boolean: {
        std::vector<BooleanQuery::Clause> clauses;
        for (size_t i = 1 + rng() % 4; i > 0; --i) clauses.emplace_back(static_cast<Occur>(rng() % 3), leaf(depth));
        // The second argument is 0 to 3 whatever the number of clauses, so it can ask for more
        // than there are, such as 3 with a single clause.
        if (rng() % 4 == 0) {
          return std::make_shared<BooleanQuery>(std::move(clauses), static_cast<uint32_t>(rng() % 4));
        }
        return std::make_shared<BooleanQuery>(std::move(clauses));
      }
      case Kind::Boost: return std::make_shared<BoostQuery>(leaf(depth), boost());
      case Kind::Phrase: {
        PhraseQuery::Terms t;
        for (size_t i = 0, n = 2 + rng() % 2; i < n; ++i) t.emplace_back(static_cast<uint32_t>(i), term());
        // The slop is 0 in five of eight phrases: half the time outright, and in a quarter of the
        // remaining draws.
        return std::make_shared<PhraseQuery>(std::move(t), static_cast<uint32_t>(rng() % 2 ? 0 : rng() % 4));
      }
      case Kind::PhrasePrefix: {
        PhraseQuery::Terms t;
        size_t n = rng() % 3;
        for (size_t i = 0; i < n; ++i) t.emplace_back(static_cast<uint32_t>(i), term());
        const std::string w = word();
        // Cuts the word to at least one character: "w12" gives "w", "w1" or "w12". With n == 0
        // above, this prefix is the whole query.
        t.emplace_back(static_cast<uint32_t>(n), c.word(w.substr(0, 1 + rng() % w.size())));
        return std::make_shared<PhrasePrefixQuery>(std::move(t));
      }
      case Kind::Range: {
        const bool fast = rng() % 2;
        const schema::Field f = fast ? c.num : c.id;
        // The limit 50 matches the `num` values the test stores, 0 to 49. The two bounds are drawn
        // independently, so a range such as 30 to 10, which no value satisfies, is possible.
        TermBound lo = bound(f, fast ? 50 : ids), hi = bound(f, fast ? 50 : ids);
        // A bound names its field only through its term, so one side must have one. The redraw
        // with limit 1 can only give term 0 or unbounded again; the next step settles the latter
        // with Included 0.
        if (lo.kind == TermBound::Kind::Unbounded && hi.kind == TermBound::Kind::Unbounded) lo = bound(f, 1);
        if (lo.kind == TermBound::Kind::Unbounded && hi.kind == TermBound::Kind::Unbounded) {
          lo = {TermBound::Kind::Included, Term::from_field_u64(f, 0)};
        }
        return std::make_shared<RangeQuery>(std::move(lo), std::move(hi));
      }
      case Kind::Fuzzy:
        return std::make_shared<FuzzyTermQuery>(term(), static_cast<uint8_t>(rng() % 3), rng() % 2, rng() % 2);
      case Kind::Regex: {
        static const char* const kPatterns[] = {"w1.*", "w[0-3]", "w.", ".*5", "w(1|2)+"};
        auto q = RegexQuery::from_pattern(kPatterns[rng() % 5], c.body);
        EXPECT_TRUE(q);
        return std::make_shared<RegexQuery>(*q);
      }
      case Kind::TermSet: {
        std::vector<Term> terms;
        for (size_t i = 1 + rng() % 4; i > 0; --i) {
          // About one term in four is an id, so a single set can span two fields. Repeated terms
          // are possible too.
          terms.push_back(rng() % 4 ? term() : Term::from_field_u64(c.id, rng() % ids));
        }
        return std::make_shared<TermSetQuery>(std::move(terms));
      }
      case Kind::All: return std::make_shared<AllQuery>();
      case Kind::Empty: return std::make_shared<EmptyQuery>();
      case Kind::Count: break;
    }
    return nullptr;
  }

  // A sub-query of a boolean or boost query: mostly terms and phrases, and
  // now and then anything, nested up to `depth`.
  std::shared_ptr<const Query> leaf(int depth) {
    // Depth 0 always yields a term, which ends the recursion. From depth 2 the longest chain is
    // Boolean(2), Boolean(1), Boolean(0), then a term.
    const int pick = static_cast<int>(rng() % 10);
    if (pick < 4 || depth == 0) return make(Kind::Term, 0);
    if (pick < 6) return make(Kind::Phrase, 0);
    if (pick < 8) return make(rng() % 2 ? Kind::Boolean : Kind::Boost, depth - 1);
    return make(static_cast<Kind>(rng() % static_cast<int>(Kind::Count)), depth - 1);
  }
};

TEST(ExplainModel, ExplainedValueIsTheCollectedScore) {
  std::mt19937_64 rng(61);
  for (int round = 0; round < kRounds; ++round) {
    ExplainCorpus c = ExplainCorpus::create();
    // Six words make terms and phrases common; fifteen make them rarer and add "w10" to "w14",
    // which share the prefix "w1".
    const size_t vocab = round % 2 == 0 ? 6 : 15;
    std::vector<std::vector<ExplainRow>> segs(1 + rng() % 3);
    uint64_t ids = 0;
    for (auto& seg : segs) {
      // At least one row per segment keeps the `% segs[s].size()` below valid. `ids` counts
      // deleted rows as well.
      for (size_t i = 0, n = 1 + rng() % 150; i < n; ++i, ++ids) {
        ExplainRow r;
        for (size_t k = rng() % 25; k > 0; --k) r.words.push_back("w" + std::to_string(rng() % vocab));
        r.num = rng() % 50;
        r.deleted = rng() % 7 == 0;
        seg.push_back(std::move(r));
      }
    }
    c.open(segs);
    Gen gen{rng, c, vocab, ids};
    for (int k = 0; k < static_cast<int>(Kind::Count); ++k) {
      int explained = 0;
      for (int n = 0; n < kQueriesPerKind / kRounds; ++n) {
        auto q = gen.make(static_cast<Kind>(k), 2);
        // The limit exceeds the number of rows, so no hit is cut off. A truncated list would make
        // real hits look like misses in the check further down.
        auto hits = c.searcher->search(*q, ids + 1);
        ASSERT_TRUE(hits) << q->debug() << ": " << hits.error().display();
        std::set<core::DocAddress> hit_set;
        for (const auto& h : *hits) hit_set.insert(h.address);
        // A sample of the hits, spread over the list.
        const size_t step = 1 + hits->size() / 12;
        // With 100 hits the step is 9, which gives 11 or 12 samples from a random start. Up to 11
        // hits the step is 1 and all of them are checked.
        for (size_t i = rng() % step; i < hits->size(); i += step) {
          const auto& h = (*hits)[i];
          auto e = q->explain(*c.searcher, h.address);
          ASSERT_TRUE(e) << q->debug() << " at " << h.address.segment_ord << "/" << h.address.doc_id << ": "
                         << e.error().display();
          ASSERT_EQ(std::bit_cast<uint32_t>(e->value()), std::bit_cast<uint32_t>(h.score))
              << q->debug() << " at " << h.address.segment_ord << "/" << h.address.doc_id << ": " << e->value()
              << " explained, " << h.score << " collected";
          ++explained;
        }
        // Live docs that are no hit do not match.
        for (int t = 0; t < 3; ++t) {
          const uint32_t s = static_cast<uint32_t>(rng() % segs.size());
          const uint32_t d = static_cast<uint32_t>(rng() % segs[s].size());
          // Deleted docs are skipped because a search leaves them out while explain() can still
          // answer for them, so a missing hit says nothing there.
          if (segs[s][d].deleted || hit_set.contains({s, d})) continue;
          auto e = q->explain(*c.searcher, {s, d});
          ASSERT_FALSE(e) << q->debug() << " at " << s << "/" << d << " explains " << e->value();
          EXPECT_EQ(e.error().kind(), FendralError::Kind::InvalidArgument);
        }
      }
      // Every kind but the empty query explains something in every round.
      if (static_cast<Kind>(k) != Kind::Empty) {
        EXPECT_GT(explained, 0) << "kind " << k << " round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace fendral::query
