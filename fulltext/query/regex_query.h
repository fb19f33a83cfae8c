// The regex query: every term of one field that a compiled regular
// expression matches in full (fst/regex). Every match scores the boost.
//
//   auto re = fst::regex::Regex::create("ca.*");
//   RegexQuery q(std::make_shared<const fst::regex::Regex>(std::move(*re)), body);
#pragma once

#include <memory>

#include "fulltext/fst/regex/regex.h"
#include "fulltext/query/weight.h"
#include "fulltext/schema/schema.h"

namespace fendral::query {

class RegexQuery final : public Query {
 public:
  static constexpr QueryKind kKind = QueryKind::Regex;
  RegexQuery(std::shared_ptr<const fst::regex::Regex> regex, schema::Field field)
      : regex_(std::move(regex)), field_(field) {}
  // Shares the compiled expression.
  std::unique_ptr<Query> clone() const override { return std::make_unique<RegexQuery>(*this); }
  QueryKind kind() const override { return kKind; }
  // RegexQuery { regex: Regex("ca.*", program: 6 instructions, dfa: 4 states), field: Field(0) }
  std::string debug() const override;
  // Compiles `pattern`; the compiler's error text when it does not.
  static std::expected<RegexQuery, std::string> from_pattern(std::string_view pattern, schema::Field field);

  // Never fails; the expression is shared with the weight.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  const fst::regex::Regex& regex() const { return *regex_; }
  schema::Field field() const { return field_; }

 private:
  std::shared_ptr<const fst::regex::Regex> regex_;
  schema::Field field_;
};

}  // namespace fendral::query
