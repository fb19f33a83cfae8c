// Parsed statements kept by text: every answer is the one a fresh parse
// gives, from the first call on, past the cache's bound and for texts that
// differ only in what the parse keeps (literal kinds, case of names).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/parser/build_statement.h"
#include "query/parser/statement_cache.h"

namespace zudizid::query::zql::parser {
namespace {

std::string shown(const DbResult<ast::Statement>& s) { return s ? ast::debug_string(*s) : s.error().display(); }

TEST(StatementCache, AnswersAsAFreshParse) {
  const std::vector<std::string> texts = {
      "FIND n.name FROM (n:Person) WHERE n.age = 3",
      "FIND n.name FROM (n:Person) WHERE n.age = 3.0",
      "FIND n.name FROM (n:person) WHERE n.age = 3",
      "FIND n.name FROM (n:Person) WHERE n.age = '3'",
      "ADD (n:Person {name: 'Ann'})",
      "EXPLAIN FIND count(*) FROM (n:Person)",
      "FIND n.name FROM (n:Person WHERE",  // an error, every time
      "",
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& text : texts) EXPECT_EQ(shown(parse_statement_cached(text)), shown(parse_statement(text))) << text;
  }
}

TEST(StatementCache, StaysRightPastItsBound) {
  for (size_t i = 0; i < kMaxCachedStatements * 2 + 3; ++i) {
    const std::string text = "FIND n.k FROM (n:L) WHERE n.k = " + std::to_string(i % (kMaxCachedStatements + 7));
    ASSERT_EQ(shown(parse_statement_cached(text)), shown(parse_statement(text))) << text;
  }
  const std::string long_text = "FIND n.k FROM (n:L) WHERE n.k = '" + std::string(kMaxCachedText, 'x') + "'";
  EXPECT_EQ(shown(parse_statement_cached(long_text)), shown(parse_statement(long_text)));
}

}  // namespace
}  // namespace zudizid::query::zql::parser
