/*
 * Runs term queries over small segments written by SearchFixture and checks ranking, counts and
 * reported errors. Each search test builds segments, opens them through a Searcher and compares
 * hits with values that can be worked out by hand. Further cases call the BM25 weight directly,
 * create a query weight from a schema alone, or give readers deleted documents and metadata that
 * disagrees with the stored data.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fulltext/query/term_query.h"
#include "segment_search_fixture.h"

namespace fendral {
namespace {

using testing::SearchFixture;

// Asks for term frequencies, because the ranking tests depend on how often a word occurs in a
// document.
query::TermQuery text_query(const SearchFixture& f, const char* word) {
  return query::TermQuery(schema::Term::from_field_text(f.body, word), schema::RecordOption::WithFreqs);
}

TEST(Bm25, EdgeCases) {
  // Every document holds the term: idf = ln(0.5 / 10.5 + 1) > 0.
  float idf = query::Bm25Weight::idf(10, 10);
  EXPECT_FLOAT_EQ(idf, std::log(0.5f / 10.5f + 1.0f));
  EXPECT_GT(idf, 0.0f);
  auto w = query::Bm25Weight::for_one_term(10, 10, 1.0f);
  // The factor is k1 + 1 with k1 = 1.2. For tf 1 at average length the score below is therefore
  // idf itself: 1 / 2.2 * 2.2 * idf.
  EXPECT_EQ(w.weight(), 2.2f * idf);
  // Score at average length and tf 1: tf / (tf + 1.2) * weight.
  EXPECT_FLOAT_EQ(w.score(1, 1), 1.0f / (1.2f + 1.0f) * w.weight());
  // max_score bounds every document, short ones with a high tf included.
  for (uint8_t id : {0, 1, 40, 255}) {
    for (uint32_t tf : {1u, 100u, 1'000'000u}) EXPECT_LE(w.score(id, tf), w.max_score());
  }
  EXPECT_EQ(w.boost_by(2.0f).weight(), w.weight() * 2.0f);
  EXPECT_EQ(w.boost_by(1.0f).weight(), w.weight());
}

TEST(Search, TermQueryRanksByBm25AcrossSegments) {
  auto f = SearchFixture::create();
  auto a = f.write_segment({"apple banana", "banana cherry cherry", "apple apple apple"}, 0);
  // The second argument is the first id, so the segments hold ids 0 to 2 and 10 to 11.
  auto b = f.write_segment({"apple banana cherry date elder fig grape", "date"}, 10);
  auto s = f.searcher({a, b});
  EXPECT_EQ(s->num_docs(), 5u);
  EXPECT_EQ(*s->total_num_docs(), 5u);
  EXPECT_EQ(*s->doc_freq(schema::Term::from_field_text(f.body, "apple")), 3u);
  // Summed over both segments: 2 + 3 + 3 tokens in the first and 7 + 1 in the second.
  EXPECT_EQ(*s->total_num_tokens(f.body), 16u);

  auto top = s->search(text_query(f, "apple"), 10);
  ASSERT_TRUE(top) << top.error().display();
  ASSERT_EQ(top->size(), 3u);
  // tf 3 beats tf 1; at tf 1 the two-word doc beats the seven-word doc.
  std::vector<uint64_t> ids;
  for (const auto& hit : *top) ids.push_back(f.stored_id(*s, hit.address));
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 0, 10}));
  EXPECT_GT((*top)[0].score, (*top)[1].score);
  EXPECT_GT((*top)[1].score, (*top)[2].score);

  auto top1 = s->search(text_query(f, "apple"), 1);
  ASSERT_TRUE(top1);
  ASSERT_EQ(top1->size(), 1u);
  // A smaller limit must keep the same best hit, with address and score unchanged.
  EXPECT_EQ((*top1)[0], (*top)[0]);

  EXPECT_EQ(s->search(text_query(f, "missing"), 10)->size(), 0u);
  // Document 1 holds cherry twice but counts once; the other match is in the second segment.
  EXPECT_EQ(*s->count(text_query(f, "cherry")), 2u);
  query::TermQuery by_id(schema::Term::from_field_u64(f.id, 11), schema::RecordOption::Basic);
  auto hit = s->search(by_id, 10);
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->size(), 1u);
  // Id 11 is the second document of the second segment, and both numbers of an address count from
  // 0.
  EXPECT_EQ(hit->front().address, (core::DocAddress{1, 1}));
}

// Without scoring the weight needs only the schema, not a searcher, and every match gets the
// constant 1.0 whatever its length.
TEST(Search, DisabledScoringWeightMatchesAllDocsWithOneScore) {
  auto f = SearchFixture::create();
  auto seg = f.write_segment({"x y", "x", "x z"});
  auto s = f.searcher({seg});
  auto w = text_query(f, "x").weight(query::ScoringMode::disabled(f.index.schema()));
  ASSERT_TRUE(w);
  std::vector<uint32_t> docs;
  std::vector<float> scores;
  ASSERT_TRUE((*w)->for_each(*s->segment_readers()[0], [&](uint32_t d, float sc) {
    docs.push_back(d);
    scores.push_back(sc);
  }));
  EXPECT_EQ(docs, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(scores, (std::vector<float>{1.0f, 1.0f, 1.0f}));
}

TEST(Search, NotIndexedFieldHasNoWeight) {
  schema::SchemaBuilder b;
  // Default numeric options do not index the field, so the failure comes when the weight is
  // created, before any segment is read.
  b.add_field({"raw", schema::FieldType::u64(schema::NumericOptions{})});
  auto schema = b.build();
  query::TermQuery q(schema::Term::from_field_u64(0, 1), schema::RecordOption::Basic);
  auto w = q.weight(query::ScoringMode::disabled(schema));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), FendralError::Kind::SchemaError);
  EXPECT_EQ(w.error().text(), "Field \"raw\" is not indexed.");
}

TEST(Search, DeletedDocumentsAreSkippedAndCounted) {
  auto f = SearchFixture::create();
  auto seg = f.write_segment({"k", "k", "k", "j"});
  // Bits mark the documents that are alive. Document 1 is left out, so of the three that hold k
  // only 0 and 2 remain.
  BitSetBuilder alive(4);
  alive.insert(0);
  alive.insert(2);
  alive.insert(3);
  auto set = index::read_alive_bitset(OwnedBytes::from_vector(alive.serialize()), 4);
  ASSERT_TRUE(set);
  auto reader = index::SegmentReader::open(f.index, seg, std::move(*set));
  ASSERT_TRUE(reader);
  auto s = *core::Searcher::create(f.index.schema(), {*reader}, 0);
  EXPECT_EQ(s->num_docs(), 3u);
  auto top = s->search(text_query(f, "k"), 10);
  ASSERT_EQ(top->size(), 2u);
  // Both remaining documents have the same single word and so the same score; the lower document
  // id comes first.
  EXPECT_EQ((*top)[0].address.doc_id, 0u);
  EXPECT_EQ((*top)[1].address.doc_id, 2u);
  EXPECT_EQ(*s->count(text_query(f, "k")), 2u);
}

// Postings that name a document at or past the segment's max_doc (a meta
// that lies about its segment) are reported as corruption, never read.
TEST(Search, PostingsPastMaxDocAreCorruption) {
  auto f = SearchFixture::create();
  auto seg = f.write_segment({"j", "j", "k", "k"});
  // Same segment files, but a max_doc of 2 instead of 4. The word k occurs only in documents 2 and
  // 3, so its postings all lie past the claimed end.
  auto lying = f.index.inventory()->new_segment_meta(seg.id(), 2);
  auto reader = index::SegmentReader::open(f.index, lying, std::nullopt);
  // Opening has to succeed: the contradiction only shows when the postings are walked during the
  // search.
  ASSERT_TRUE(reader) << reader.error().display();
  auto s = *core::Searcher::create(f.index.schema(), {*reader}, 0);
  auto top = s->search(text_query(f, "k"), 10);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().kind(), FendralError::Kind::DataCorruption) << top.error().display();
}

TEST(Search, AliveBitSetMustCoverExactlyMaxDoc) {
  // One below and one above the expected 4, and one that needs more than two 64-bit words.
  for (uint32_t bound : {3u, 5u, 130u}) {
    BitSetBuilder b(bound);
    auto set = index::read_alive_bitset(OwnedBytes::from_vector(b.serialize()), 4);
    ASSERT_FALSE(set) << bound;
    EXPECT_EQ(set.error().kind(), FendralError::Kind::DataCorruption);
  }
  // Shorter than its header, or words missing.
  for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{4, 0}, std::vector<uint8_t>{130, 0, 0, 0, 0xFF}}) {
    // The expected size matches the bound in each header, so the missing bytes are what must be
    // rejected, not a differing bound.
    auto set = index::read_alive_bitset(OwnedBytes::from_vector(bytes), bytes.size() > 2 ? 130 : 4);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), FendralError::Kind::DataCorruption);
  }
}

}  // namespace
}  // namespace fendral
