/*
 * Computes BM25 scores from an idf and an average field length. The constructor folds everything
 * that depends only on the field length into a 256-entry table indexed by fieldnorm id, and the
 * constant factors into weight_, leaving score() one lookup and a little arithmetic. The factories
 * derive the idf from collection statistics and remember its source, which explain() uses to break
 * the score down.
 */
#include "fulltext/query/bm25.h"

#include <cmath>
#include <fmt/format.h>

#include "fulltext/fieldnorm/fieldnorm_code.h"

namespace fendral::query {

Bm25Weight::Bm25Weight(float idf, float average_fieldnorm) : Bm25Weight(idf, average_fieldnorm, IdfSource{}) {}

// The NoScore kind makes idf_explanation() print "<no score>" instead of an idf breakdown.
Bm25Weight Bm25Weight::disabled() { return Bm25Weight(1.0f, 1.0f, IdfSource{IdfSource::Kind::NoScore, 0, 0}); }

Bm25Weight::Bm25Weight(float idf, float average_fieldnorm, IdfSource source)
    : idf_(idf), idf_source_(source), weight_(2.2f * idf), average_fieldnorm_(average_fieldnorm) {
  auto cache = std::make_shared<std::array<float, 256>>();
  // Each slot holds k1 * (1 - b + b * dl / avgdl), with k1 = 1.2 and b = 0.75. A field of average
  // length gives 1.2, one twice as long 2.1, an empty one 0.3.
  for (int id = 0; id < 256; ++id) {
    float dl = static_cast<float>(fieldnorm::length_of_id(static_cast<uint8_t>(id)));
    (*cache)[id] = ((dl * 0.75f) / average_fieldnorm + 0.25f) * 1.2f;
  }
  cache_ = std::move(cache);
}

// Requires doc_freq <= total_docs, since the unsigned subtraction would wrap otherwise. For 2 docs
// of 10 this is ln(8.5 / 2.5 + 1), about 1.48. The added 1 keeps the result above zero even for a
// term found in every doc, about 0.047 for 10 of 10.
float Bm25Weight::idf(uint64_t doc_freq, uint64_t total_docs) {
  float x = static_cast<float>(total_docs - doc_freq);
  float n = static_cast<float>(doc_freq);
  return std::log((x + 0.5f) / (n + 0.5f) + 1.0f);
}

Bm25Weight Bm25Weight::for_one_term(uint64_t doc_freq, uint64_t total_docs, float average_fieldnorm) {
  return Bm25Weight(idf(doc_freq, total_docs), average_fieldnorm,
                    {IdfSource::Kind::OneTerm, doc_freq, total_docs});
}

Result<Bm25Weight> Bm25Weight::for_terms(const Bm25StatisticsProvider& stats, std::span<const schema::Term> terms) {
  if (terms.empty()) contract_violation("Bm25Weight::for_terms needs at least one term");
  auto tokens = stats.total_num_tokens(terms[0].field());
  if (!tokens) return fail(tokens.error());
  auto total = stats.total_num_docs();
  if (!total) return fail(total.error());
  // The average comes from the first term's field alone and serves for all the terms.
  float avg = static_cast<float>(*tokens) / static_cast<float>(*total);
  float sum = 0.0f;
  for (const auto& term : terms) {
    auto n = stats.doc_freq(term);
    if (!n) return fail(n.error());
    if (*n > *total) contract_violation(fmt::format("{} >= {}", *total, *n));
    // A single term keeps its doc counts for the explanation; several terms keep only the sum of
    // their idfs.
    if (terms.size() == 1) return for_one_term(*n, *total, avg);
    sum = sum + idf(*n, *total);
  }
  return Bm25Weight(sum, avg);
}

// Only weight_ is scaled. idf_ stays as it was, so idf_explanation() reports the unboosted value.
Bm25Weight Bm25Weight::boost_by(float boost) const {
  Bm25Weight copy = *this;
  if (boost != 1.0f) copy.weight_ = weight_ * boost;
  return copy;
}

// The fraction grows with term_freq but stays below 1 mathematically, so weight_ caps the score.
// One occurrence in a field of average length gives 1 / 2.2 * 2.2 * idf, which is the idf itself
// when no boost applies.
float Bm25Weight::score(uint8_t fieldnorm_id, uint32_t term_freq) const {
  float t = static_cast<float>(term_freq);
  float n = (*cache_)[fieldnorm_id];
  return (t / (n + t)) * weight_;
}

Explanation Bm25Weight::idf_explanation() const {
  switch (idf_source_.kind) {
    case IdfSource::Kind::NoScore: return Explanation("<no score>", idf_);
    case IdfSource::Kind::Summed: return Explanation("idf", idf_);
    case IdfSource::Kind::OneTerm: break;
  }
  // Reached only for OneTerm, the kind that for_one_term() sets along with both counts.
  Explanation e("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf_);
  e.add_detail(Explanation("n, number of docs containing this term", static_cast<float>(idf_source_.doc_freq)));
  e.add_detail(Explanation("N, total number of docs", static_cast<float>(idf_source_.total_docs)));
  return e;
}

Explanation Bm25Weight::explain(uint8_t fieldnorm_id, uint32_t term_freq) const {
  // The same operations as score(), in the same order: the value is the
  // score to the bit.
  const float t = static_cast<float>(term_freq);
  const float f = t / ((*cache_)[fieldnorm_id] + t);
  Explanation tf("freq / (freq + k1 * (1 - b + b * dl / avgdl))", f);
  tf.add_detail(Explanation("freq, occurrences of term within document", t));
  tf.add_detail(Explanation("k1, term saturation parameter", K1));
  tf.add_detail(Explanation("b, length normalization parameter", B));
  tf.add_detail(Explanation("dl, length of field", static_cast<float>(fieldnorm::length_of_id(fieldnorm_id))));
  tf.add_detail(Explanation("avgdl, average length of field", average_fieldnorm_));
  Explanation e("TermQuery, product of...", f * weight_);
  e.add_detail(Explanation("(K1+1)", 2.2f));
  e.add_detail(idf_explanation());
  e.add_detail(std::move(tf));
  return e;
}

}  // namespace fendral::query
