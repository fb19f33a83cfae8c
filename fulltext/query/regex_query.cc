/*
 * Compiles a pattern once and passes that same compiled object to the AutomatonWeight, so clones
 * of the query and the weights of each search reuse it instead of compiling again.
 */
#include "fulltext/query/regex_query.h"

#include <fmt/format.h>

#include "fulltext/query/automaton_weight.h"
#include "fulltext/query/query_debug.h"

namespace fendral::query {

std::expected<RegexQuery, std::string> RegexQuery::from_pattern(std::string_view pattern, schema::Field field) {
  auto re = fst::regex::Regex::create(pattern);
  if (!re) return std::unexpected(re.error().display());
  return RegexQuery(std::make_shared<const fst::regex::Regex>(std::move(*re)), field);
}

std::string RegexQuery::debug() const {
  return fmt::format("RegexQuery {{ regex: Regex({:?}, program: {} instructions, dfa: {} states), field: {} }}", regex_->as_str(),
                     regex_->dfa().program.size(), regex_->dfa().states.size(), field_debug(field_));
}

// The mode goes unread: a match scores the plain boost, so no statistics are needed.
Result<std::unique_ptr<Weight>> RegexQuery::weight(const ScoringMode&) const {
  return std::unique_ptr<Weight>(std::make_unique<AutomatonWeight<fst::regex::Regex>>(field_, regex_));
}

}  // namespace fendral::query
