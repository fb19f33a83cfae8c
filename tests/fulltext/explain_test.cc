// Score explanations of every query kind (their texts and tree shapes),
// BM25 explanations against a direct computation, the all-documents query
// under a boost, and the query interfaces: clone, kind, debug text and the
// terms each kind reports.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>

#include "explain_fixture.h"
#include "fulltext/fieldnorm/fieldnorm_code.h"
#include "fulltext/query/boolean_query.h"
#include "fulltext/query/fuzzy_term_query.h"
#include "fulltext/query/phrase_prefix_query.h"
#include "fulltext/query/range_query.h"
#include "fulltext/query/regex_query.h"
#include "fulltext/query/term_query.h"
#include "fulltext/query/term_set_query.h"

namespace fendral::query {
namespace {

using schema::Term;
using testing::ExplainCorpus;
using testing::ExplainRow;
using testing::shape;

// These constants use the notation of shape(): a node's text, then its children in braces, parted
// by "; ". The order of the children is part of the expectation, and the BM25 test below indexes
// into the same order.
const std::string kTf =
    "freq / (freq + k1 * (1 - b + b * dl / avgdl)) {freq, occurrences of term within document; "
    "k1, term saturation parameter; b, length normalization parameter; dl, length of field; "
    "avgdl, average length of field}";
// The idf of a single term, which keeps its two inputs n and N as children.
const std::string kIdfOne =
    "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5)) {n, number of docs containing this term; "
    "N, total number of docs}";
// A BM25 node without the bracketed term that term_shape() adds. It is what a phrase prefix query
// with one complete word shows, where the idf still belongs to a single term.
const std::string kBm25One = "TermQuery, product of... {(K1+1); " + kIdfOne + "; " + kTf + "}";
// With several terms the idf is a sum, shown as a bare node without n and N, since no single
// document count belongs to it.
const std::string kBm25Sum = "TermQuery, product of... {(K1+1); idf; " + kTf + "}";

// Same tree as kBm25One with the term's debug text in brackets between the node's text and its
// children. Field 0 and type Str are fixed here, so it only fits words of the body field.
std::string term_shape(const char* word) {
  return std::string("TermQuery, product of... [Term=Term(field=0, type=Str, \"") + word + "\")] {(K1+1); " + kIdfOne +
         "; " + kTf + "}";
}

std::shared_ptr<const Query> term(const ExplainCorpus& c, const char* w) {
  return std::make_shared<TermQuery>(c.word(w), schema::RecordOption::WithFreqs);
}

// Gives the words positions 0, 1, 2 and so on. Passed to a phrase prefix query, the last word
// becomes the prefix.
PhraseQuery::Terms words(const ExplainCorpus& c, std::vector<const char*> ws) {
  PhraseQuery::Terms out;
  for (size_t i = 0; i < ws.size(); ++i) out.emplace_back(static_cast<uint32_t>(i), c.word(ws[i]));
  return out;
}

TermBound inc(Term t) { return {TermBound::Kind::Included, std::move(t)}; }

// One segment with docs 0 to 3 in row order, each given as its words and its `num`. The
// expectations below lean on these rows: "cat" occurs only in doc 0, and num >= 5 holds for docs 0
// to 2 but not for doc 3, whose value is 1.
ExplainCorpus small_corpus() {
  ExplainCorpus c = ExplainCorpus::create();
  c.open({{
      {{"cat", "dog", "cat"}, 5},
      {{"dog", "bird"}, 9},
      {{"big", "bad", "wolf"}, 7},
      {{"bird"}, 1},
  }});
  return c;
}

TEST(Explain, TextsOfEveryQueryKind) {
  ExplainCorpus c = small_corpus();
  auto regex = RegexQuery::from_pattern("c.t", c.body);
  ASSERT_TRUE(regex);
  using B = BooleanQuery;
  struct Case {
    const char* what;
    std::shared_ptr<const Query> query;
    uint32_t doc;
    std::string expected;  // the tree's shape, or the error's message
  };
  // Some results are less obvious. Doc 4 is one past the last doc. A phrase prefix leaves the
  // prefix out of the idf: "big bad wo" has two scored words and a summed idf, "bad wo" one word
  // and a plain idf. A lone prefix is explained as a range. Ranges differ by field: `id` answers
  // "RangeQuery", `num` answers "Const". A fuzzy miss has a message of its own.
  const Case cases[] = {
      {"all", std::make_shared<AllQuery>(), 3, "AllQuery"},
      {"all past max_doc", std::make_shared<AllQuery>(), 4, "Document #(4) does not match"},
      {"empty", std::make_shared<EmptyQuery>(), 0, "Document #(0) does not match"},
      {"term", term(c, "cat"), 0, term_shape("cat")},
      {"term, no match", term(c, "bird"), 0, "Document #(0) does not match"},
      {"term, absent from the segment", term(c, "zebra"), 0, "Document #(0) does not match"},
      {"boost 2", std::make_shared<BoostQuery>(term(c, "cat"), 2.0f), 0, "Boost x2 of ... {" + term_shape("cat") + "}"},
      {"boost 0.5", std::make_shared<BoostQuery>(std::make_shared<AllQuery>(), 0.5f), 1, "Boost x0.5 of ... {AllQuery}"},
      {"boolean, two clauses match",
       std::make_shared<B>(std::vector<B::Clause>{{Occur::Should, term(c, "cat")},
                                                  {Occur::Should, term(c, "dog")},
                                                  {Occur::MustNot, term(c, "wolf")}}),
       0, "BooleanClause. sum of ... {" + term_shape("cat") + "; " + term_shape("dog") + "}"},
      {"boolean, a clause that misses is left out",
       std::make_shared<B>(std::vector<B::Clause>{{Occur::Must, term(c, "dog")}, {Occur::Should, term(c, "cat")}}),
       1, "BooleanClause. sum of ... {" + term_shape("dog") + "}"},
      {"boolean, excluded doc",
       std::make_shared<B>(std::vector<B::Clause>{{Occur::Should, term(c, "dog")}, {Occur::MustNot, term(c, "bird")}}),
       1, "Document #(1) does not match"},
      {"phrase", std::make_shared<PhraseQuery>(words(c, {"cat", "dog"}), 0), 0, "Phrase Scorer {" + kBm25Sum + "}"},
      {"phrase, no match", std::make_shared<PhraseQuery>(words(c, {"dog", "cat"}), 0), 1,
       "Document #(1) does not match"},
      {"phrase prefix, two words", std::make_shared<PhrasePrefixQuery>(words(c, {"big", "bad", "wo"})), 2,
       "Phrase Prefix Scorer {" + kBm25Sum + "}"},
      {"phrase prefix, one word", std::make_shared<PhrasePrefixQuery>(words(c, {"bad", "wo"})), 2,
       "Phrase Prefix Scorer {" + kBm25One + "}"},
      {"phrase prefix, no match", std::make_shared<PhrasePrefixQuery>(words(c, {"bad", "do"})), 2,
       "Document #(2) does not match"},
      {"prefix alone", std::make_shared<PhrasePrefixQuery>(words(c, {"wo"})), 2, "RangeQuery"},
      {"term range", std::make_shared<RangeQuery>(inc(Term::from_field_u64(c.id, 0)), inc(Term::from_field_u64(c.id, 1))),
       1, "RangeQuery"},
      {"term range, no match",
       std::make_shared<RangeQuery>(inc(Term::from_field_u64(c.id, 0)), inc(Term::from_field_u64(c.id, 1))), 3,
       "Document #(3) does not match"},
      {"fast-field range", std::make_shared<RangeQuery>(inc(Term::from_field_u64(c.num, 5)), TermBound{}), 2, "Const"},
      {"fast-field range, no match", std::make_shared<RangeQuery>(inc(Term::from_field_u64(c.num, 5)), TermBound{}), 3,
       "Document #(3) does not match"},
      {"fuzzy", std::make_shared<FuzzyTermQuery>(c.word("cot"), 1, true, false), 0, "AutomatonScorer"},
      {"fuzzy, no match", std::make_shared<FuzzyTermQuery>(c.word("cot"), 1, true, false), 1,
       "Document does not exist"},
      {"regex", std::make_shared<RegexQuery>(*regex), 0, "AutomatonScorer"},
      {"term set", std::make_shared<TermSetQuery>(std::vector<Term>{c.word("cat"), c.word("wolf")}), 2,
       "BooleanQuery with no scoring"},
      {"term set, no match", std::make_shared<TermSetQuery>(std::vector<Term>{c.word("cat")}), 2,
       "Document #(2) does not match"},
  };
  // Each case is explained in segment 0, the only one in the corpus.
  for (const auto& k : cases) {
    auto e = k.query->explain(*c.searcher, {0, k.doc});
    // A case doesn't say whether it should succeed. An unexpected error still fails, because its
    // message is compared with a tree shape, and an unexpected tree fails against the message.
    if (!e) {
      EXPECT_EQ(e.error().kind(), FendralError::Kind::InvalidArgument) << k.what;
      EXPECT_EQ(e.error().text(), k.expected) << k.what;
      continue;
    }
    EXPECT_EQ(shape(*e), k.expected) << k.what;
  }

  // A term held by every doc, scoring disabled: the weight answers with all
  // documents.
  ExplainCorpus every = ExplainCorpus::create();
  // Both docs hold "a", so its document count equals the segment's size; "b" is only in the
  // second.
  every.open({{{{"a"}}, {{"a", "b"}}}});
  // The weight is built by hand here in order to pass a disabled scoring mode.
  auto w = TermQuery(every.word("a"), schema::RecordOption::WithFreqs)
               .weight(ScoringMode::disabled(every.searcher->schema()));
  ASSERT_TRUE(w);
  // At this level explain() takes a segment reader and a doc id within that segment, not an
  // address.
  auto e = (*w)->explain(*every.searcher->segment_readers()[0], 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(shape(*e), "AllQuery");
  // A constant 1, not a BM25 value: the term's frequency plays no part once scoring is disabled.
  EXPECT_EQ(e->value(), 1.0f);

  // An address outside the searcher is refused, not read.
  EXPECT_FALSE(AllQuery().explain(*c.searcher, {1, 0}));
}

// ---- BM25 against a direct computation --------------------------------------

float idf(uint64_t n, uint64_t total) {
  return std::log((static_cast<float>(total - n) + 0.5f) / (static_cast<float>(n) + 0.5f) + 1.0f);
}

// BM25 written out from the corpus' own counts (documents of at most 40
// tokens, so a fieldnorm is the length itself).
float bm25(float idf_sum, uint32_t tf, uint32_t dl, float avgdl) {
  // This is k1 * (1 - b + b * dl / avgdl) with k1 = 1.2 and b = 0.75. A doc of average length gets
  // a norm of 1.2, a longer one more, which lowers its score.
  const float norm = ((static_cast<float>(dl) * 0.75f) / avgdl + 0.25f) * 1.2f;
  const float t = static_cast<float>(tf);
  // The tests compare bits, so the grouping matters: the weight (k1 + 1) * idf is formed first and
  // then multiplied by the frequency part. With norm 1.2 and tf 2 the result is 2 / 3.2 * 2.2 =
  // 1.375 times the idf.
  return (t / (norm + t)) * (2.2f * idf_sum);
}

// Comparing bits allows no tolerance and, unlike ==, tells 0.0 from -0.0.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Rebuilds each score from the raw rows and compares it with the explanation's value, with the
// inputs listed in its tree and, for live docs, with the score a search collects. Words and
// phrases come from the doc being explained, so a match is certain.
TEST(Explain, Bm25EqualsDirectComputation) {
  std::mt19937_64 rng(5);
  ExplainCorpus c = ExplainCorpus::create();
  std::vector<std::vector<ExplainRow>> segs(2);
  std::vector<const ExplainRow*> all;
  for (auto& seg : segs) {
    for (size_t i = 0, n = 40 + rng() % 80; i < n; ++i) {
      ExplainRow r;
      // One to 30 words per row: never empty, so a word can always be drawn from it, and short
      // enough for the exact length that bm25() relies on.
      for (size_t k = 1 + rng() % 30; k > 0; --k) r.words.push_back("w" + std::to_string(rng() % 8));
      r.deleted = rng() % 6 == 0;
      seg.push_back(std::move(r));
    }
  }
  c.open(segs);
  uint64_t total_docs = 0, tokens = 0;
  // Deleted rows are counted as well, here and in doc_freq. The expected scores only come out
  // right because the statistics behind them ignore deletions.
  for (const auto& seg : c.segments) {
    for (const auto& r : seg) {
      ++total_docs;
      tokens += r.words.size();
    }
  }
  // One average over both segments. A separate average for each would give other scores as soon as
  // the segments differ.
  const float avgdl = static_cast<float>(tokens) / static_cast<float>(total_docs);
  // Counts the rows that hold the word at least once, in both segments; repeats within a row add
  // nothing.
  auto doc_freq = [&](const std::string& w) {
    uint64_t n = 0;
    for (const auto& seg : c.segments) {
      for (const auto& r : seg) n += std::find(r.words.begin(), r.words.end(), w) != r.words.end() ? 1 : 0;
    }
    return n;
  };
  int checked_terms = 0, checked_phrases = 0;
  for (uint32_t s = 0; s < c.segments.size(); ++s) {
    for (uint32_t d = 0; d < c.segments[s].size(); d += 3) {
      const ExplainRow& r = c.segments[s][d];
      const std::string& a = r.words[rng() % r.words.size()];
      // One term.
      TermQuery tq(c.word(a), schema::RecordOption::WithFreqs);
      // No check for deletion comes first: explain() has to answer for deleted docs too.
      auto e = tq.explain(*c.searcher, {s, d});
      ASSERT_TRUE(e) << e.error().display();
      const uint32_t tf = static_cast<uint32_t>(std::count(r.words.begin(), r.words.end(), a));
      const uint64_t n = doc_freq(a);
      const float want = bm25(idf(n, total_docs), tf, static_cast<uint32_t>(r.words.size()), avgdl);
      ASSERT_EQ(bits(e->value()), bits(want)) << a << " in " << s << "/" << d;
      // The children of a term's node are (K1+1), idf and the frequency part, in that order, as in
      // kBm25One.
      const auto& idf_e = (*e->details())[1];
      EXPECT_EQ(bits(idf_e.value()), bits(idf(n, total_docs)));
      // Plain equality is enough for counts this small, since a float holds them exactly.
      EXPECT_EQ((*idf_e.details())[0].value(), static_cast<float>(n));
      EXPECT_EQ((*idf_e.details())[1].value(), static_cast<float>(total_docs));
      // Entries 0, 3 and 4 are freq, dl and avgdl, following the order in kTf. The two constants
      // in between are not compared.
      const auto& tf_e = *(*e->details())[2].details();
      EXPECT_EQ(tf_e[0].value(), static_cast<float>(tf));
      EXPECT_EQ(tf_e[3].value(), static_cast<float>(r.words.size()));
      EXPECT_EQ(bits(tf_e[4].value()), bits(avgdl));
      ++checked_terms;
      if (!r.deleted) {
        // The limit covers the whole corpus, so a live doc that holds the word must be in the
        // list, whatever its rank.
        auto hits = c.searcher->search(tq, total_docs);
        ASSERT_TRUE(hits);
        auto hit = std::find_if(hits->begin(), hits->end(),
                                [&](const core::ScoredDoc& h) { return h.address == core::DocAddress{s, d}; });
        ASSERT_NE(hit, hits->end());
        EXPECT_EQ(bits(hit->score), bits(want));
      }
      // An exact phrase of two words taken from the doc: the count of its
      // occurrences is the frequency, the idfs are summed.
      if (r.words.size() < 2) continue;
      // `p` is at most size - 2, so p + 1 stays inside the row. Skipping one-word rows above keeps
      // the modulus from being zero.
      const size_t p = rng() % (r.words.size() - 1);
      const std::string x = r.words[p], y = r.words[p + 1];
      uint32_t occurrences = 0;
      // Counts overlapping occurrences: in "w1 w1 w1" the phrase "w1 w1" occurs twice.
      for (size_t i = 0; i + 1 < r.words.size(); ++i) occurrences += r.words[i] == x && r.words[i + 1] == y;
      PhraseQuery pq({{0, c.word(x)}, {1, c.word(y)}}, 0);
      auto pe = pq.explain(*c.searcher, {s, d});
      ASSERT_TRUE(pe) << pe.error().display();
      // Each position adds its idf, so a phrase of one word twice counts that idf twice.
      const float sum = idf(doc_freq(x), total_docs) + idf(doc_freq(y), total_docs);
      const float pwant = bm25(sum, occurrences, static_cast<uint32_t>(r.words.size()), avgdl);
      ASSERT_EQ(bits(pe->value()), bits(pwant)) << x << " " << y << " in " << s << "/" << d;
      // A phrase wraps the BM25 node in one of its own, so the idf sits one level deeper than for
      // a term. Both nodes carry the same value.
      const auto& detail = (*pe->details())[0];
      EXPECT_EQ(bits(detail.value()), bits(pwant));
      EXPECT_EQ(bits((*detail.details())[1].value()), bits(sum));
      ++checked_phrases;
    }
  }
  // Guards against a run that checks next to nothing. Two segments of at least 40 rows, taken in
  // steps of 3, give at least 28 terms; phrases can be fewer, as one-word rows are skipped.
  EXPECT_GT(checked_terms, 20);
  EXPECT_GT(checked_phrases, 20);
}

// ---- The all-documents query under a boost ---------------------------------

TEST(AllQuery, BoostedScoresTheBoost) {
  ExplainCorpus c = small_corpus();
  const auto& reader = *c.searcher->segment_readers()[0];
  // The weight is taken directly so that each scorer can be asked for with a boost of its own.
  auto w = AllQuery().weight(ScoringMode::enabled(c.searcher->schema(), *c.searcher));
  ASSERT_TRUE(w);
  auto plain = (*w)->scorer(reader, 1.0f);
  auto boosted = (*w)->scorer(reader, 2.5f);
  ASSERT_TRUE(plain && boosted);
  // The boost picks the scorer's type: 1.0 gives the plain AllScorer, 2.5 the one that carries a
  // boost.
  EXPECT_TRUE(dynamic_cast<AllScorer*>(plain->get()));
  EXPECT_TRUE(dynamic_cast<BoostedAllScorer*>(boosted->get()));
  std::vector<uint32_t> docs;
  // A new scorer already stands on its first doc, so the loop reads doc() before the first
  // advance(). Starting with advance() would lose doc 0.
  for (uint32_t d = (*boosted)->doc(); d != TERMINATED; d = (*boosted)->advance()) {
    docs.push_back(d);
    EXPECT_EQ((*boosted)->score(), 2.5f);
  }
  EXPECT_EQ(docs, (std::vector<uint32_t>{0, 1, 2, 3}));
  // for_each asks for boost 1.0.
  std::vector<float> scores;
  ASSERT_TRUE((*w)->for_each(reader, [&](uint32_t, float s) { scores.push_back(s); }));
  EXPECT_EQ(scores, std::vector<float>(4, 1.0f));

  // Searched: every doc scores the boost, and the explanation agrees.
  BoostQuery q(std::make_shared<AllQuery>(), 2.5f);
  auto hits = c.searcher->search(q, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 4u);
  for (const auto& h : *hits) EXPECT_EQ(h.score, 2.5f);
  auto e = q.explain(*c.searcher, {0, 3});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value(), 2.5f);

  // Inside a boolean query a boosted all-documents clause is no longer the
  // trivial "every doc" scorer: it adds its boost to the other clause.
  auto cat = std::make_shared<TermQuery>(c.word("cat"), schema::RecordOption::WithFreqs);
  // Only doc 0 holds "cat", so it scores 3.0 plus the term's score and comes first. The other
  // three docs match through the boosted clause alone and stay at exactly 3.0.
  BooleanQuery both({{Occur::Should, std::make_shared<BoostQuery>(std::make_shared<AllQuery>(), 3.0f)},
                     {Occur::Should, cat}});
  auto bh = c.searcher->search(both, 10);
  auto ch = c.searcher->search(*cat, 10);
  ASSERT_TRUE(bh && ch);
  ASSERT_EQ(bh->size(), 4u);
  ASSERT_EQ(ch->size(), 1u);
  EXPECT_EQ(bh->front().address, (core::DocAddress{0, 0}));
  EXPECT_EQ(bh->front().score, 3.0f + ch->front().score);
  for (size_t i = 1; i < bh->size(); ++i) EXPECT_EQ((*bh)[i].score, 3.0f);
  auto count = c.searcher->count(q);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 4u);
}

// ---- Clone, kind, debug text and query terms ---------------------------------

TEST(QueryInterface, CloneKindDebugAndTerms) {
  ExplainCorpus c = small_corpus();
  auto regex = RegexQuery::from_pattern("c.t", c.body);
  ASSERT_TRUE(regex);
  // The debug text of body terms, from which the expected query texts below are put together.
  const std::string cat = "Term(field=0, type=Str, \"cat\")";
  const std::string dog = "Term(field=0, type=Str, \"dog\")";
  const std::string wo = "Term(field=0, type=Str, \"wo\")";
  using B = BooleanQuery;
  struct Case {
    std::shared_ptr<const Query> query;
    QueryKind kind;
    std::string debug;
    std::vector<std::pair<std::string, bool>> terms;  // (term debug, needs positions)
  };
  // The terms show what each kind reports. A boolean query passes on those of all clauses, MustNot
  // included, and keeps repeats: "cat" comes once without and once with positions. A phrase lists
  // its terms by position, here dog at 0 before cat at 2 although given the other way round. A
  // phrase prefix reports its complete words but not the prefix. Range, fuzzy and regex report
  // nothing. A term set groups by field, sorts, and drops the second "dog".
  const Case cases[] = {
      {std::make_shared<AllQuery>(), QueryKind::All, "AllQuery", {}},
      {std::make_shared<EmptyQuery>(), QueryKind::Empty, "EmptyQuery", {}},
      {term(c, "cat"), QueryKind::Term, "TermQuery(" + cat + ")", {{cat, false}}},
      {std::make_shared<BoostQuery>(term(c, "cat"), 1.5f), QueryKind::Boost,
       "Boost(query=TermQuery(" + cat + "), boost=1.5)", {{cat, false}}},
      {std::make_shared<B>(std::vector<B::Clause>{{Occur::Must, term(c, "cat")},
                                                  {Occur::MustNot, std::make_shared<PhraseQuery>(words(c, {"dog", "cat"}), 1)}}),
       QueryKind::Boolean,
       "BooleanQuery { subqueries: [(Must, TermQuery(" + cat + ")), (MustNot, PhraseQuery { field: Field(0), "
       "phrase_terms: [(0, " + dog + "), (1, " + cat + ")], slop: 1 })], minimum_number_should_match: 0 }",
       {{cat, false}, {dog, true}, {cat, true}}},
      {std::make_shared<PhraseQuery>(PhraseQuery::Terms{{2, c.word("cat")}, {0, c.word("dog")}}, 0), QueryKind::Phrase,
       "PhraseQuery { field: Field(0), phrase_terms: [(0, " + dog + "), (2, " + cat + ")], slop: 0 }",
       {{dog, true}, {cat, true}}},
      {std::make_shared<PhrasePrefixQuery>(words(c, {"dog", "cat", "wo"})), QueryKind::PhrasePrefix,
       "PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, " + dog + "), (1, " + cat + ")], prefix: (2, " + wo +
           "), max_expansions: 50 }",
       {{dog, true}, {cat, true}}},
      {std::make_shared<RangeQuery>(inc(Term::from_field_u64(c.id, 3)), TermBound{TermBound::Kind::Excluded,
                                                                                     Term::from_field_u64(c.id, 9)}),
       QueryKind::Range,
       "RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(field=1, type=U64, 3)), "
       "upper_bound: Excluded(Term(field=1, type=U64, 9)) } }",
       {}},
      {std::make_shared<RangeQuery>(TermBound{}, inc(Term::from_field_u64(c.id, 9))), QueryKind::Range,
       "RangeQuery { bounds: BoundsRange { lower_bound: Unbounded, upper_bound: Included(Term(field=1, type=U64, 9)) } }",
       {}},
      {std::make_shared<FuzzyTermQuery>(c.word("cat"), 2, true, false), QueryKind::FuzzyTerm,
       "FuzzyTermQuery { term: " + cat + ", distance: 2, transposition_cost_one: true, prefix: false }", {}},
      {std::make_shared<RegexQuery>(*regex), QueryKind::Regex, "", {}},
      {std::make_shared<TermSetQuery>(std::vector<Term>{c.word("dog"), Term::from_field_u64(c.id, 4), c.word("cat"),
                                                        c.word("dog")}),
       QueryKind::TermSet,
       "TermSetQuery { terms_map: {Field(0): [" + cat + ", " + dog + "], Field(1): [Term(field=1, type=U64, 4)]} }",
       {{cat, false}, {dog, false}, {"Term(field=1, type=U64, 4)", false}}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.query->kind(), k.kind);
    const std::string debug = k.query->debug();
    // Only the head and tail of a regex query's text are pinned; what stands between them is left
    // open. That is why its case has an empty debug string.
    if (k.kind == QueryKind::Regex) {
      EXPECT_TRUE(debug.starts_with("RegexQuery { regex: Regex(\"c.t\"")) << debug;
      EXPECT_TRUE(debug.ends_with(", field: Field(0) }")) << debug;
    } else {
      EXPECT_EQ(debug, k.debug);
    }
    std::vector<std::pair<std::string, bool>> seen;
    // Collected into a vector, so the order of the visits and repeated terms are compared too.
    k.query->query_terms([&](const Term& t, bool positions) { seen.emplace_back(t.debug(), positions); });
    EXPECT_EQ(seen, k.terms) << debug;
    // The clone is a query of the same kind that searches the same.
    std::shared_ptr<const Query> copy = k.query->clone();
    EXPECT_EQ(copy->kind(), k.kind);
    EXPECT_EQ(copy->debug(), debug);
    auto a = c.searcher->search(*k.query, 10);
    auto b = c.searcher->search(*copy, 10);
    // The original and its clone must succeed or fail together; hits are compared only when there
    // are any to read.
    ASSERT_EQ(a.has_value(), b.has_value()) << debug;
    if (a) {
      EXPECT_EQ(*a, *b) << debug;
    }
  }

  // Taken back as the concrete kind: by reference, shared and owned.
  std::shared_ptr<const Query> q = term(c, "dog");
  // Given a reference, query_cast yields a pointer that is null for another kind. ASSERT stops the
  // test before the next line would dereference it.
  ASSERT_NE(query_cast<TermQuery>(*q), nullptr);
  EXPECT_EQ(query_cast<TermQuery>(*q)->term(), c.word("dog"));
  EXPECT_EQ(query_cast<PhraseQuery>(*q), nullptr);
  EXPECT_NE(query_cast<TermQuery>(q), nullptr);
  EXPECT_EQ(query_cast<BoostQuery>(q), nullptr);
  // The owned form works on the unique_ptr itself and moves the query out only when the kind fits,
  // so a caller can try one kind after another.
  std::unique_ptr<Query> owned = q->clone();
  EXPECT_EQ(query_cast<AllQuery>(owned), nullptr);
  EXPECT_NE(owned, nullptr);  // a wrong kind leaves it in place
  auto as_term = query_cast<TermQuery>(owned);
  EXPECT_NE(as_term, nullptr);
  // After a successful cast `as_term` holds the query and `owned` is empty.
  EXPECT_EQ(owned, nullptr);

  // A boolean clone is deep: the sub-queries are new objects.
  auto sub = term(c, "cat");
  BooleanQuery bq({{Occur::Should, sub}});
  auto bclone = bq.clone();
  // Compares addresses. `sub` is still alive here, so an equal address could only mean a shared
  // object.
  EXPECT_NE(query_cast<BooleanQuery>(*bclone)->clauses()[0].second.get(), sub.get());
}

}  // namespace
}  // namespace fendral::query
