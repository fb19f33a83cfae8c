// Parsed statements kept by text, and by shape (the text without the
// content of its string literals): every answer is the one a fresh parse
// gives, from the first call on, past the cache's bound, for texts that
// differ only in what the parse keeps (literal kinds, case of names), and
// for texts of one shape whichever of them was parsed first.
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

TEST(StatementCache, TextsOfOneShapeAnswerAsTheirOwnParse) {
  // Each row: texts of one shape, run in turn, three rounds.
  const std::vector<std::vector<std::string>> shapes = {
      {"FIND n.age FROM (n:P {name: 'a'})", "FIND n.age FROM (n:P {name: 'b'})", "FIND n.age FROM (n:P {name: ''})",
       "FIND n.age FROM (n:P {name: 'it\\'s'})", "FIND n.age FROM (n:P {name: 'tab\\t'})"},
      {"FIND b.name FROM (a:P)-[:K]->(b) WHERE a.name = 'x' AND b.city <> \"y\"",
       "FIND b.name FROM (a:P)-[:K]->(b) WHERE a.name = 'y' AND b.city <> \"x\"",
       "FIND b.name FROM (a:P)-[:K]->(b) WHERE a.name = 'z' AND b.city <> \"z\""},  // one value twice
      {"FIND n.k, 'lit' AS c FROM (n:L) WHERE lower(n.k) = 'q' ORDER BY n.k LIMIT 2",
       "FIND n.k, 'other' AS c FROM (n:L) WHERE lower(n.k) = 'r' ORDER BY n.k LIMIT 2"},
      {"FIND n.k FROM (n:L {k: 'a', j: 'b'})", "FIND n.k FROM (n:L {k: 'b', j: 'a'})",
       "FIND n.k FROM (n:L {k: 'c', j: 'd'})"},
      // A quote in a comment, a literal that reads as a name elsewhere.
      {"FIND n.k FROM (n:L) // it's\n WHERE n.k = 'k'", "FIND n.k FROM (n:L) // it's\n WHERE n.k = 'j'"},
      {"FIND n.k FROM (n:L) /* 'a' */ WHERE n.k = 'b'", "FIND n.k FROM (n:L) /* 'c' */ WHERE n.k = 'd'"},
      {"FIND n.k FROM (n:L) WHERE n.k = 'b", "FIND n.k FROM (n:L) WHERE n.k = 'c"},  // no end: errors
      {"ADD (n:P {name: 'a'})", "ADD (n:P {name: 'b'})"},
      {"EXPLAIN FIND n.k FROM (n:L {k: 'a'})", "EXPLAIN FIND n.k FROM (n:L {k: 'b'})"},
  };
  for (const auto& texts : shapes)
    for (int round = 0; round < 3; ++round)
      for (const auto& text : texts)
        EXPECT_EQ(shown(parse_statement_cached(text)), shown(parse_statement(text))) << text;
}

}  // namespace
}  // namespace zudizid::query::zql::parser
