// Random-text and mutation fuzzing of the parse entry, the builders and the
// VM parser: no crash, no hang, no sanitizer report, and the structural
// promises of the results hold for every input.
//
// ZQL_FUZZ_ITERATIONS overrides the number of inputs (default per target,
// see CMakeLists.txt); ZQL_FUZZ_SEED the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "query/parser/ast.h"
#include "query/parser/build_statement.h"
#include "query/parser/grammar.h"
#include "query/parser/vm_parser.h"

#ifndef ZQL_FUZZ_DEFAULT_ITERATIONS
// Generates random query text from one seeded generator and checks properties that must hold for
// any input, since the right result is not known in advance. generate() mixes token soup, raw
// bytes, grammar-guided text from Gen and mutated seeds. run_one() parses each text under several
// rules, compares the outcome with the plain interpretation of the grammar, checks the tree or the
// error, then runs the builders and copies what they return. The checks use fatal assertions,
// which leave only the current function, so callers have to test for a failure before going on.
// The test body stops at the first failing input and prints it.
#define ZQL_FUZZ_DEFAULT_ITERATIONS 5000
#endif

namespace zudizid::query::zql {
namespace {

using grammar::GrammarRule;

// Starting points for mutation: statements of the different kinds, followed by two texts in the VM
// sub-language. A small edit to a valid text reaches deeper into the parser than random bytes do.
const std::vector<std::string> kSeeds = {
    "FIND * FROM (n)",
    "FIND DISTINCT n.name AS who, count(*) FROM (n:Person {age: 30})-[r:KNOWS {since: 2020}]->{1,3}(m) "
    "WHERE n.age >= -18 AND !(n.x = 1) OR f(a, 'b', g(1)) != 2 * 3 + 4 INIT 'a = 0' GATHER \"a = a + 1\" "
    "RETURN 'a' GROUP BY n.city HAVING count(*) > 1 ORDER BY n.age DESC, n.name LIMIT 10 OFFSET 5 "
    "AT TIMESTAMP 42 EXPORT JSON WITH pretty = true, path = 'out.json'",
    "UPDATE (n:Person) SET n.age = -1, n.city = 'Oslo' WHERE n.name = 'Ann' LIMIT 3",
    "DELETE (a)<-[:KNOWS]-(b) WHERE a.x < 1.5 LIMIT 1",
    "ADD (a {k: 'v'})-[:R]->(b)<->(c)--(d)",
    "CREATE INDEX ON Person(name) TYPE fulltext",
    "DROP INDEX Person_name",
    "SKETCH s = FIND * FROM (n) // comment\n",
    "COMMIT s",
    "EXPLAIN FIND * FROM (n) /* block */ WHERE n.a = null",
    "PROFILE FIND n FROM (n) EXPORT PARQUET 'p.parquet'",
    "total = total + e.weight * 2 % 3 / -x",
    "not not !-(a OR b AND c <= d)",
};

// Besides ordinary tokens the list holds awkward ones: an unclosed block comment, a quote whose
// closing mark is escaped, the byte 0xFF, which cannot occur in UTF-8, and numbers just past the
// signed and unsigned 64-bit maxima.
const std::vector<std::string> kTokens = {
    "FIND", "FROM", "WHERE", "AND", "OR", "NOT", "DISTINCT", "AS", "GROUP", "BY", "HAVING", "ORDER",
    "ASC", "DESC", "LIMIT", "OFFSET", "AT", "TIMESTAMP", "EXPORT", "CSV", "JSON", "ARROW", "PARQUET",
    "WITH", "INIT", "GATHER", "RETURN", "UPDATE", "SET", "DELETE", "ADD", "CREATE", "INDEX", "ON", "TYPE",
    "DROP", "SKETCH", "COMMIT", "EXPLAIN", "PROFILE", "true", "null", "n", "a.b", "x_1", "(", ")", "[",
    "]", "{", "}", ",", ":", ".", "=", "!=", "<", ">", "<=", ">=", "+", "-", "*", "/", "%", "!", "->",
    "<-", "<->", "--", "'s'", "\"d\"", "'\\'", "0", "-7", "1.5", "18446744073709551616",
    "9223372036854775808", " ", "\n", "\r\n", "\t", "//c\n", "/*c*/", "/*", "\xC3\xA9", "\xFF", "\0"};

// Applies one to four random edits to its own copy of the text. Later edits work on the result of
// earlier ones, so the position is drawn again each time.
std::string mutate(std::mt19937_64& rng, std::string s) {
  // Returns 0 for an empty range, because a remainder by zero is undefined.
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the size, which is valid for inserting at the end but not for reading
    // or writing a character. The cases that touch an existing character therefore check it first.
    std::size_t at = pick(s.size() + 1);
    switch (rng() % 6) {
      case 0: s.insert(at, kTokens[pick(kTokens.size())]); break;
      case 1:
        // A position at the end is moved back to the last character. Up to 8 characters are
        // removed, and erase stops at the end of the string by itself.
        if (!s.empty()) s.erase(at < s.size() ? at : s.size() - 1, 1 + pick(8));
        break;
      case 2:
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 3: {  // duplicate a chunk (nesting, repetition)
        // The length runs from 0 to what is left after the position: with 10 characters and
        // position 7 it is 0 to 3.
        std::size_t len = pick(s.size() - std::min(at, s.size()) + 1);
        std::string chunk = s.substr(std::min(at, s.size()), len);
        s.insert(std::min(at, s.size()), chunk);
        break;
      }
      case 4: {  // splice another seed
        const std::string& o = kSeeds[pick(kSeeds.size())];
        std::size_t from = pick(o.size());
        s.insert(at, o.substr(from, pick(o.size() - from + 1)));
        break;
      }
      default:
        // Inserts a run of 1 to 40 equal characters, opening parentheses or prefix operators, to
        // produce nesting.
        s.insert(at, std::string(1 + pick(40), "(!-"[pick(3)]));
    }
  }
  // Duplicated and spliced text can grow, so this bounds the work per input. The cut can fall
  // inside a token or a string, which is as good an input as any other.
  if (s.size() > 4096) s.resize(4096);
  return s;
}


// Grammar-guided text: mostly well-formed statements, so that the builders
// see deep and varied trees.
class Gen {
 public:
  // Keeps a reference, so the random engine has to outlive this object. Drawing from it advances
  // the caller's sequence.
  explicit Gen(std::mt19937_64& rng) : rng_(rng) {}

  std::string statement() {
    switch (pick(6)) {
      case 0: return kw("UPDATE") + pattern() + kw("SET") + assignments() + where() + limit();
      case 1: return kw("DELETE") + pattern() + where() + limit();
      case 2: return kw("ADD") + pattern();
      case 3: return kw("CREATE INDEX ON") + "L(p)" + (pick(2) ? kw("TYPE") + kw("taxonomy") : "");
      case 4: return kw(pick(2) ? "EXPLAIN" : "PROFILE") + query();
      default: return query();
    }
  }
  // At depth 0 or below only the three leaf cases can be drawn, and each recursive call passes
  // depth - 1, so the recursion ends.
  std::string vm(int depth) {
    switch (depth <= 0 ? pick(3) : pick(9)) {
      case 0: return number();
      case 1: return name() + (pick(2) ? "." + name() : "");
      case 2: return "'s'";
      case 3: return vm(depth - 1) + sp() + pick_of({"+", "-", "*", "/", "%", "=", "<", "OR", "and"}) + sp() + vm(depth - 1);
      case 4: return pick_of({"not ", "!", "-", "NOT("}) + vm(depth - 1) + ")";
      default: return "(" + vm(depth - 1) + ")";
    }
  }

 private:
  // The argument must not be 0; unlike the helper in mutate() there is no guard here.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::string pick_of(std::initializer_list<const char*> xs) { return *(xs.begin() + pick(xs.size())); }
  std::string sp() { return pick_of({" ", "", "  ", "\n", " /* c */ ", "\t"}); }
  // Turns each capital letter to lower case with a chance of one in three, so "FIND" may become
  // "FiNd", which tests that keywords ignore case. The separator in front may be empty and can
  // join the keyword to the name before it.
  std::string kw(std::string k) {
    for (char& c : k) {
      if (pick(3) == 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return sp() + k + " ";
  }
  std::string name() { return pick_of({"n", "m", "age", "Name_1", "r", "count", "x"}); }
  // Includes the edges of the signed 64-bit range and the first values beyond the signed and
  // unsigned maxima. The same text serves as literal, LIMIT and TIMESTAMP, whose limits differ, so
  // a number may be accepted in one place and refused in another.
  std::string number() {
    return pick_of({"0", "7", "-3", "1.5", "007", "9223372036854775807", "9223372036854775808",
                    "18446744073709551616", "-9223372036854775808"});
  }
  std::string literal() { return pick(3) ? number() : pick_of({"'a\\'b'", "\"q\"", "true", "FALSE", "null"}); }
  // Uses the same depth rule as vm(). A binary case doubles the branches and a call can have three
  // arguments, so the size can grow exponentially with depth; callers pass at most 4.
  std::string expr(int depth) {
    switch (depth <= 0 ? pick(3) : pick(10)) {
      case 0: return literal();
      case 1: return name() + "." + name();
      case 2: return name();
      case 3: return expr(depth - 1) + sp() + pick_of({"=", "!=", "<", ">", "<=", ">="}) + sp() + expr(depth - 1);
      case 4: return expr(depth - 1) + kw(pick(2) ? "AND" : "OR") + expr(depth - 1);
      case 5: return expr(depth - 1) + sp() + pick_of({"+", "-", "*", "/", "%"}) + sp() + expr(depth - 1);
      case 6: return pick_of({"!", "-", "- "}) + "(" + expr(depth - 1) + ")";
      // The number may already have a sign, which yields texts such as "--3" or
      // "--9223372036854775808" and so tests sign folding at the limit.
      case 7: return "-" + number();
      case 8: {
        std::string s = name() + sp() + "(";
        std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + (pick(4) ? expr(depth - 1) : std::string("*"));
        return s + ")";
      }
      default: return "(" + expr(depth - 1) + ")";
    }
  }
  // May produce empty braces, and since names come from a short list, the same key can occur
  // twice.
  std::string props() {
    if (pick(2)) return "";
    std::string s = "{";
    std::size_t n = pick(3);
    for (std::size_t i = 0; i < n; ++i) s += (i ? ", " : "") + name() + ": " + literal();
    return s + "}";
  }
  std::string node() { return "(" + (pick(2) ? name() : "") + (pick(2) ? ":L" : "") + props() + ")"; }
  std::string rel() {
    if (pick(3) == 0) return pick_of({"->", "<-", "<->", "--"});
    std::string spec = pick_of({"", "r", ":T", "r:T"});
    if (!spec.empty()) spec += props();
    // Some quantifiers are meant to be refused or are unusual: a negative bound, a fractional one,
    // and a minimum above the maximum.
    std::string q = pick(2) ? "" : pick_of({"{1,3}", "{2}", "{1,}", "{0,2}", "{-1}", "{1.5,3}", "{3,1}"});
    // The two arrow ends are drawn independently, so contradictory directions such as "->[r]<-"
    // occur along with the valid ones.
    return pick_of({"-", "<-", "->"}) + "[" + spec + "]" + pick_of({"->", "-", "<-"}) + q;
  }
  std::string pattern() {
    std::string s = node();
    std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) s += sp() + rel() + sp() + node();
    return s;
  }
  std::string where() { return pick(2) ? kw("WHERE") + expr(4) : ""; }
  std::string limit() {
    return pick(2) ? kw("LIMIT") + number() + (pick(2) ? kw("OFFSET") + number() : "") : "";
  }
  std::string assignments() {
    std::string s;
    std::size_t n = 1 + pick(3);
    for (std::size_t i = 0; i < n; ++i) s += (i ? ", " : "") + name() + sp() + "." + name() + " = " + expr(3);
    return s;
  }
  // Optional clauses are added in the order the statement expects them, so leaving any of them out
  // still gives a well-formed sequence.
  std::string query() {
    std::string s = kw("FIND") + (pick(3) == 0 ? kw("DISTINCT") : "");
    if (pick(3) == 0) {
      s += "*";
    } else {
      std::size_t n = 1 + pick(3);
      for (std::size_t i = 0; i < n; ++i) s += (i ? ", " : "") + expr(3) + (pick(3) == 0 ? kw("AS") + name() : "");
    }
    s += kw("FROM") + pattern() + (pick(2) ? ", " + pattern() : "") + where();
    if (pick(3) == 0) s += kw("INIT") + "'" + vm(3) + "'" + kw("RETURN") + "\"" + vm(2) + "\"";
    if (pick(3) == 0) s += kw("GROUP BY") + expr(2) + kw("HAVING") + expr(3);
    if (pick(3) == 0) s += kw("ORDER BY") + expr(2) + kw("desc");
    s += limit();
    if (pick(4) == 0) s += kw("AT TIMESTAMP") + number();
    if (pick(4) == 0) s += kw("EXPORT") + pick_of({"CSV WITH a = 1, b = 'x'", "JSON", "ARROW", "PARQUET 'p'"});
    return s;
  }

  std::mt19937_64& rng_;
};

// One draw in six goes to each of the first four sources, and the remaining two in six go to
// mutated seeds.
std::string generate(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: {  // token soup
      std::string s;
      std::size_t n = rng() % 40;
      for (std::size_t i = 0; i < n; ++i) {
        s += kTokens[rng() % kTokens.size()];
        if (rng() % 2) s += ' ';
      }
      return s;
    }
    case 1: {  // random bytes
      std::string s(rng() % 64, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      return s;
    }
    case 2: {
      Gen g(rng);
      std::string s = g.statement();
      // A quarter of the generated statements are mutated as well, which puts errors deep inside
      // otherwise regular text.
      return rng() % 4 ? s : mutate(rng, s);
    }
    case 3: return Gen(rng).vm(5);
    default:
      return mutate(rng, kSeeds[rng() % kSeeds.size()]);
  }
}

// Walks the tree with an explicit stack, so a deeply nested tree cannot exhaust the call stack of
// the check itself.
void check_tree(const grammar::ParseTree& tree, std::string_view text) {
  // Every node lies within its parent and after its previous sibling.
  struct Frame {
    grammar::ParseNode node;
    // The span of the parent, which the node has to stay inside; for a top-level node it is the
    // whole text.
    std::size_t lo, hi;
  };
  std::vector<Frame> stack;
  std::size_t prev_end = 0;
  for (grammar::ParseNode n : tree.top_level()) {
    ASSERT_LE(prev_end, n.start());
    prev_end = n.end();
    stack.push_back({n, 0, text.size()});
  }
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    ASSERT_LE(f.lo, f.node.start());
    ASSERT_LE(f.node.start(), f.node.end());
    ASSERT_LE(f.node.end(), f.hi);
    // Starts at the parent's own start and moves to the end of each child. Siblings may touch but
    // not overlap: in a parent spanning 3 to 9, children 3-5 and 5-9 pass, while 3-5 and 4-6 fail
    // because 5 is greater than 4.
    std::size_t sib = f.node.start();
    for (grammar::ParseNode c : f.node.children()) {
      ASSERT_LE(sib, c.start());
      sib = c.end();
      stack.push_back({c, f.node.start(), f.node.end()});
    }
  }
}

void check_error(const grammar::ParseError& e, std::string_view text) {
  // The position may equal the size, since a parse can fail at the very end of the text.
  ASSERT_LE(e.position, text.size());
  ASSERT_GE(e.line, 1u);
  ASSERT_GE(e.column, 1u);
  std::string d = e.display();
  // A report has six lines and so five newlines. The count has to hold for input that contains
  // newlines too, so the quoted source must not add lines.
  ASSERT_EQ(std::count(d.begin(), d.end(), '\n'), 5) << d;
}

// The parse agrees with the grammar's plain interpretation: the same tree,
// or the same report.
void check_plain(GrammarRule rule, const std::string& text,
                 const std::expected<grammar::ParseTree, grammar::ParseError>& got) {
  auto plain = grammar::parse_plain(rule, text);
  // Once both sides are known to agree, the branches below can read the value or the error of
  // both.
  ASSERT_EQ(got.has_value(), plain.has_value());
  if (got) {
    ASSERT_EQ(got->dump(), plain->dump());
  } else {
    ASSERT_EQ(got.error().display(), plain.error().display());
  }
}

// Runs all checks on one text. The counters are increased in place, so the caller gets totals over
// all inputs.
void run_one(const std::string& text, GrammarRule extra_rule, std::size_t& parsed, std::size_t& built) {
  auto tree = grammar::parse(GrammarRule::statement, text);
  check_plain(GrammarRule::statement, text, tree);
  // A fatal assertion in check_plain() returns from that function only, so the failure has to be
  // tested here to stop this one.
  if (::testing::Test::HasFatalFailure()) return;
  if (tree) {
    ++parsed;
    check_tree(*tree, text);
    auto top = tree->top_level();
    ASSERT_FALSE(top.empty());
    ASSERT_EQ((*top.begin()).text(), text);  // anchored: spans the whole text
    auto stmt = parser::build_statement(*tree);
    // A text that parses may still be refused by the builder, for instance for an integer out of
    // range, so a failed build is accepted and just not counted.
    if (stmt) {
      ++built;
      ast::Statement copy = *stmt;
      ASSERT_EQ(ast::debug_string(copy), ast::debug_string(*stmt));
    }
  } else {
    check_error(tree.error(), text);
  }
  // The two VM rules run on every text, and the random rule gives the other grammar rules a turn
  // as entry points.
  for (GrammarRule r : {GrammarRule::vm_assignment, GrammarRule::vm_expression, extra_rule}) {
    auto t = grammar::parse(r, text);
    check_plain(r, text, t);
    if (::testing::Test::HasFatalFailure()) return;
    if (t) {
      check_tree(*t, text);
    } else {
      check_error(t.error(), text);
    }
  }
  auto a = parser::parse_vm_assignment(text);
  if (a) {
    ast::Expr copy = a->second;
    ASSERT_TRUE(copy == a->second);
  }
  auto e = parser::parse_vm_expression(text);
  if (e) { ASSERT_FALSE(e->debug_string().empty()); }
}

TEST(ZqlFuzz, RandomAndMutatedInputs) {
  std::size_t iterations = ZQL_FUZZ_DEFAULT_ITERATIONS;
  // Text that is not a number reads as 0, and the loop then runs no inputs.
  if (const char* v = std::getenv("ZQL_FUZZ_ITERATIONS")) iterations = std::strtoull(v, nullptr, 10);
  std::uint64_t seed = 0x5eed2024ULL;
  // Read in base 10, so a seed written with a 0x prefix stops at the x and counts as 0.
  if (const char* v = std::getenv("ZQL_FUZZ_SEED")) seed = std::strtoull(v, nullptr, 10);
  std::mt19937_64 rng(seed);

  double slowest_ms = 0;
  std::string slowest;
  std::size_t parsed = 0, built = 0;
  for (std::size_t i = 0; i < iterations; ++i) {
    std::string text = generate(rng);
    // Converts a number below the rule count to a rule, which relies on the rule values running
    // from 0 without gaps.
    auto rule = static_cast<GrammarRule>(rng() % grammar::kGrammarRuleCount);
    // The measured time covers all checks on the text, including the plain parse, but not
    // generating it.
    auto t0 = std::chrono::steady_clock::now();
    run_one(text, rule, parsed, built);
    if (HasFatalFailure()) {
      // The text can hold arbitrary bytes, so it is printed in escaped form. The index together
      // with the seed allows the input to be found again.
      ADD_FAILURE() << "input #" << i << ": " << ::testing::PrintToString(text);
      return;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ms > slowest_ms) {
      slowest_ms = ms;
      slowest = text;
    }
  }
  // The counts show whether enough inputs still get past the parser and the builder; nothing is
  // asserted about them or about the time.
  std::printf("zql fuzz: %zu inputs, %zu whole statements, %zu built, slowest %.2f ms (%zu bytes)\n",
              iterations, parsed, built, slowest_ms, slowest.size());
  if (std::getenv("ZQL_FUZZ_VERBOSE")) std::printf("slowest: %s\n", ::testing::PrintToString(slowest).c_str());
}

}  // namespace
}  // namespace zudizid::query::zql
