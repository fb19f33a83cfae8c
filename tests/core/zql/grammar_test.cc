// The ZQL grammar: (start rule, text) -> parse-tree dump, or the position and
// message of the error report.
#include "query/parser/grammar.h"

#include <gtest/gtest.h>

#include <string>

namespace zudizid::query::zql::grammar {
namespace {

using R = GrammarRule;

// "L:C message" for a failure, the tree dump for a success.
std::string outcome(R start, std::string_view text) {
  // Only R::statement carries an EOI node and must consume the whole text. Under other start rules
  // the parse may succeed on a prefix and silently leave the rest: R::value on "1e5" dumps number
  // "1". To prove that trailing text is rejected, a case has to start at R::statement.
  auto r = parse(start, text);
  if (r) return r->dump();
  // Line and column both count from 1, and an error at the end of the text lies one past the last
  // character: "DROP INDEX" has 10 characters and reports 1:11. The quoted source line and caret
  // are left out here, so the table stays independent of the report layout.
  return std::to_string(r.error().line) + ":" + std::to_string(r.error().column) + " " +
         r.error().message_text();
}

// Clause rules that may follow a FROM pattern list, as they appear in a report.
#define AFTER_FROM                                                                           \
  "EOI, relationship, where_clause, init_clause, gather_clause, return_clause, group_clause, " \
  "having_clause, order_clause, limit_clause, time_clause, or export_clause"
// What may follow a finished operand inside WHERE. Compared with the FROM list, relationship and
// where_clause are gone and the operators are added. It fits only while the comparison is still
// open: in "a = 1 = 2" one comparison_op has been used, a second is not allowed, and that case
// spells out a list without comparison_op.
#define AFTER_WHERE_OPERAND                                                                \
  "EOI, init_clause, gather_clause, return_clause, group_clause, having_clause, "            \
  "order_clause, limit_clause, time_clause, export_clause, or_kw, and_kw, comparison_op, " \
  "add_op, or sub_op"
// Unlike the two lists above, this one already contains the word "expected", so a case puts only
// the position in front of it. It appears once blanks or a comment have been skipped: the inner
// rules then fail further on than statement began, and they are reported. With nothing skipped, as
// for "hello", the report names just statement at 1:1.
#define STATEMENT_KINDS                                                                       \
  "expected profile_stmt, explain_stmt, create_index_stmt, drop_index_stmt, sketch_stmt, " \
  "commit_stmt, delete_stmt, update_stmt, add_stmt, or find_clause"
// Leaves statement, query and query_body open; find_clause is already closed, because
// projection_list:"*" is a leaf without brackets. The case must close the three after its own
// nodes. With from_clause[pattern_list[pattern[node[ that makes six brackets, then EOI:"" and a
// last one for statement.
#define FIND_STAR "statement[query[query_body[find_clause[projection_list:\"*\"] "
// A node without children dumps as rule:"text", one with children as rule[child child]. The macros
// rely on joining adjacent string literals, so their arguments must be literals or other such
// macros.
#define ID(x) "identifier:\"" x "\""
// primary_expression ... up to expression around one leaf primary.
#define OPERAND(p)                                                                          \
  "additive_expression[multiplicative_expression[unary_expression[primary_expression[" p \
  "]]]]"
// The VM rules repeat the operator levels under their own names but share the property_access,
// value and comparison_op nodes, so PROP and NUM serve both. Behaviour differs too:
// vm_unary_expression nests in itself, so "!-a" and "not NOT-a" parse, while unary_expression
// takes one prefix and then needs a primary, so "!!a" fails at its second "!". NOT is an operator
// only here; in a WHERE clause it reads as a plain name.
#define VM_OPERAND(p)                                                                          \
  "vm_additive_expression[vm_multiplicative_expression[vm_unary_expression[vm_primary_" \
  "expression[" p "]]]]"
// Even a bare name is a property_access, with a single identifier in it. Dotted names such as
// n.age hold one identifier per part and are written out in the cases.
#define PROP(x) "property_access[" ID(x) "]"
// For numbers in expressions and property maps, where a value node wraps them; LIMIT, OFFSET,
// TIMESTAMP and quantifiers hold a bare number. A minus directly before the digits belongs to the
// number. Hence "--5" is a neg_op followed by NUM("-5"), and "---5" fails at its second minus,
// column 24 of that case, since one prefix is all that unary_expression takes.
#define NUM(x) "value[number:\"" x "\"]"

// One row of the table. A row does not say whether it expects success or failure; the form of want
// decides that.
struct Case {
  // Blanks and comments before the first token are skipped for statement but not for the other
  // start rules tested with them: " x = 1" fails at 1:1 as a vm_assignment.
  R start;
  // Converted to a string_view by its terminating zero, so a case cannot contain a zero byte.
  // Columns count characters, not bytes: the é in a quoted string moves later columns by one.
  const char* text;
  // Starts with a digit ("1:11 expected ...") for a failure and with a rule name for a tree. In a
  // failure the position is the furthest point reached, and the list names the rules tried there,
  // so a new clause or operator in the grammar changes many of these lists at once.
  const char* want;
};

const Case kCases[] = {
    // --- statement level, anchoring, whitespace and comments -----------------
    {R::statement, "", "1:1 expected statement"},
    {R::statement, "hello", "1:1 expected statement"},
    {R::statement, "   // c\n  ", "2:3 " STATEMENT_KINDS},
    {R::statement, "  hello", "1:3 " STATEMENT_KINDS},
    {R::statement, "DROP INDEX", "1:11 expected identifier"},
    {R::statement, "FIND * FROM (n);", "1:16 expected " AFTER_FROM},
    {R::statement, "FIND * FROM (n) FIND * FROM (m)", "1:17 expected " AFTER_FROM},
    {R::statement, "  /* x */ FIND * FROM (n) // y",
     FIND_STAR "from_clause[pattern_list[pattern[node[" ID("n") "]]]]]] EOI:\"\"]"},
    {R::statement, "FIND * FROM (n) /* open", "1:17 expected " AFTER_FROM},
    {R::statement, "FIND * FROM (n) /* a /* b */ */", "1:30 expected " AFTER_FROM},
    {R::statement, "FIND * FROM (n)\f", "1:16 expected " AFTER_FROM},
    {R::statement, "FIND 'é' FROM (n) x", "1:19 expected " AFTER_FROM},
    {R::statement, "fInD * fRoM (n)",
     FIND_STAR "from_clause[pattern_list[pattern[node[" ID("n") "]]]]]] EOI:\"\"]"},
    // --- statement kinds ------------------------------------------------------
    {R::statement, "UPDATE (n) SET WHERE n.a = 1", "1:16 expected assignment"},
    {R::statement, "UPDATE (n) SET n.a = 1,", "1:24 expected identifier"},
    {R::statement, "UPDATE (n) SET n . a = 1",
     "statement[update_stmt[pattern[node[" ID("n") "]] assignment_list[assignment[" ID("n") " " ID(
         "a") " expression[or_expression[and_expression[comparison_expression[" OPERAND(NUM("1")) "]]]]]]] EOI:\"\"]"},
    {R::statement, "CREATEINDEX ON a(b)", "statement[create_index_stmt[" ID("a") " " ID("b") "] EOI:\"\"]"},
    {R::statement, "CREATE INDEX ON a(b) TYPE foo", "1:27 expected index_type_keyword"},
    {R::statement, "create index on a(b) type BTREE",
     "statement[create_index_stmt[" ID("a") " " ID("b") " index_type_spec[index_type_keyword:\"BTREE\"]] EOI:\"\"]"},
    {R::statement, "SKETCH s = FIND * FROM (n)",
     "statement[sketch_stmt[" ID("s") " query[query_body[find_clause[projection_list:\"*\"] from_clause[pattern_list[pattern[node[" ID(
         "n") "]]]]]]] EOI:\"\"]"},
    {R::statement, "SKETCH s = EXPLAIN FIND * FROM (n)",
     "1:12 expected delete_stmt, update_stmt, add_stmt, or find_clause"},
    {R::statement, "SKETCH s = SKETCH t = ADD (n)",
     "1:12 expected delete_stmt, update_stmt, add_stmt, or find_clause"},
    {R::statement, "COMMITx", "statement[commit_stmt[" ID("x") "] EOI:\"\"]"},
    {R::statement, "EXPLAIN ADD (n)", "1:9 expected find_clause"},
    {R::statement, "DELETE (n), (m)", "1:11 expected EOI, relationship, where_clause, or limit_clause"},
    // --- query clauses --------------------------------------------------------
    {R::statement, "FIND *, n.name FROM (n)", "1:7 expected from_clause"},
    {R::statement, "FIND n.name label FROM (n)",
     "1:13 expected from_clause, or_kw, and_kw, comparison_op, add_op, or sub_op"},
    // n (n) is a call; FROM is then missing at the end.
    {R::statement, "FIND n (n)", "1:11 expected from_clause, or_kw, and_kw, comparison_op, add_op, or sub_op"},
    {R::statement, "FIND n FROM (n) LIMIT 5 WHERE n.age > 3",
     "1:25 expected EOI, time_clause, or export_clause"},
    {R::statement, "FIND n FROM (n) OFFSET 20", "1:17 expected " AFTER_FROM},
    {R::statement, "FIND n FROM (n) ORDER n", "1:17 expected " AFTER_FROM},
    {R::statement, "FIND n FROM (n) RETURN 'a' RETURN 'b'",
     "1:28 expected EOI, group_clause, having_clause, order_clause, limit_clause, time_clause, or "
     "export_clause"},
    {R::statement, "FIND n FROM (n) INIT a", "1:22 expected string"},
    {R::statement, "FIND n FROM (n) EXPORT PARQUET", "1:31 expected string"},
    {R::statement, "FIND n FROM (n) EXPORT CSV 'x'",
     "1:28 expected EOI or export_options"},
    {R::statement, "FIND n FROM (n) EXPORT JSON WITH", "1:33 expected identifier"},
    {R::query, "FIND distinctive FROM (n)",
     "query[query_body[find_clause[distinct_kw:\"distinct\" projection_list[projection[expression[or_"
     "expression[and_expression[comparison_expression[" OPERAND(PROP("ive")) "]]]]]]] from_clause[pattern_list[pattern[node[" ID(
         "n") "]]]]]]"},
    {R::query_body, "FIND n AS a FROM (n) ORDERBY x DESC, y LIMIT 10 OFFSET 20 AT TIMESTAMP 42",
     "query_body[find_clause[projection_list[projection[expression[or_expression[and_expression["
     "comparison_expression[" OPERAND(PROP("n")) "]]]] " ID("a") "]]] from_clause[pattern_list[pattern[node[" ID(
         "n") "]]]] order_clause[order_item[expression[or_expression[and_expression[comparison_"
     "expression[" OPERAND(PROP("x")) "]]]] order_direction:\"DESC\"] order_item[expression[or_expression[and_"
     "expression[comparison_expression[" OPERAND(PROP("y")) "]]]]]] limit_clause[number:\"10\" number:\"20\"] time_"
     "clause[number:\"42\"]]"},
    {R::export_clause, "EXPORT JSON WITH pretty = true, path = 'out.json'",
     "export_clause[export_format[export_json:\"JSON\"] export_options[export_option[" ID(
         "pretty") " value[boolean:\"true\"]] export_option[" ID("path") " value[string:\"'out.json'\"]]]]"},
    {R::export_clause, "EXPORT PARQUET 'a.parquet'",
     "export_clause[export_format[export_parquet[string:\"'a.parquet'\"]]]"},
    // --- patterns -------------------------------------------------------------
    {R::pattern, "( n : Person { name : 'Ann', age: 30 } )",
     "pattern[node[" ID("n") " label_spec[" ID("Person") "] property_map[property[" ID(
         "name") " value[string:\"'Ann'\"]] property[" ID("age") " " NUM("30") "]]]]"},
    {R::pattern, "()", "pattern[node:\"()\"]"},
    {R::statement, "FIND * FROM (n:Person:Admin)", "1:22 expected property_map"},
    {R::statement, "FIND * FROM (n {a: 1,})", "1:22 expected identifier"},
    {R::statement, "FIND * FROM (n {a: 1 + 1})", "1:20 expected string"},
    {R::statement, "FIND * FROM (n {'a': 1})", "1:17 expected identifier"},
    {R::pattern, "(a)<->(b)", "pattern[node[" ID("a") "] relationship[arrow_pattern:\"<->\"] node[" ID("b") "]]"},
    {R::pattern, "(a)--(b)", "pattern[node[" ID("a") "] relationship[arrow_pattern:\"--\"] node[" ID("b") "]]"},
    {R::statement, "FIND * FROM (a)-->(b)", "1:18 expected node"},
    {R::statement, "FIND * FROM (a)-(b)", "1:16 expected " AFTER_FROM},
    {R::pattern, "(a) - [r] -> (b)",
     "pattern[node[" ID("a") "] relationship[arrow_with_spec[arrow_left:\"-\" relationship_spec[" ID(
         "r") "] arrow_right:\"->\"]] node[" ID("b") "]]"},
    {R::pattern, "(a)<-[:KNOWS {since: 2020}]-(b)",
     "pattern[node[" ID("a") "] relationship[arrow_with_spec[arrow_left:\"<-\" relationship_spec[" ID(
         "KNOWS") " property_map[property[" ID("since") " " NUM("2020") "]]] arrow_right:\"-\"]] node[" ID("b") "]]"},
    {R::statement, "FIND * FROM (a)-[{since: 2020}]->(b)", "1:18 expected identifier"},
    {R::statement, "FIND * FROM (a)- >(b)", "1:16 expected " AFTER_FROM},
    {R::relationship, "-[r:T]->{1,}",
     "relationship[arrow_with_spec[arrow_left:\"-\" relationship_spec[" ID("r") " " ID(
         "T") "] arrow_right:\"->\" quantifier[number:\"1\"]]]"},
    {R::statement, "FIND * FROM (a)-[:KNOWS]->{,3}(b)", "1:28 expected number"},
    {R::statement, "FIND * FROM (a)->{1,3}(b)", "1:18 expected node"},
    // --- expressions ----------------------------------------------------------
    {R::expression, "a OR b AND c",
     "expression[or_expression[and_expression[comparison_expression[" OPERAND(PROP("a")) "]] or_kw:\"OR\" "
     "and_expression[comparison_expression[" OPERAND(PROP("b")) "] and_kw:\"AND\" comparison_expression[" OPERAND(
         PROP("c")) "]]]]"},
    {R::comparison_expression, "n.age >= 18",
     "comparison_expression[additive_expression[multiplicative_expression[unary_expression[primary_"
     "expression[property_access[" ID("n") " " ID("age") "]]]]] comparison_op:\">=\" " OPERAND(NUM("18")) "]"},
    {R::statement, "FIND * FROM (n) WHERE a = 1 = 2",
     "1:29 expected EOI, init_clause, gather_clause, return_clause, group_clause, having_clause, "
     "order_clause, limit_clause, time_clause, export_clause, or_kw, and_kw, add_op, or sub_op"},
    {R::statement, "FIND * FROM (n) WHERE a == b", "1:26 expected unary_expression"},
    {R::statement, "FIND * FROM (n) WHERE a AND_b", "1:25 expected " AFTER_WHERE_OPERAND},
    {R::statement, "FIND * FROM (n) WHERE 1and2", "1:24 expected " AFTER_WHERE_OPERAND},
    {R::and_expression, "1and 2",
     "and_expression[comparison_expression[" OPERAND(NUM("1")) "] and_kw:\"and\" comparison_expression[" OPERAND(NUM("2")) "]]"},
    {R::additive_expression, "2 * 3 + 4",
     "additive_expression[multiplicative_expression[unary_expression[primary_expression[" NUM(
         "2") "]] unary_expression[primary_expression[" NUM("3") "]]] add_op:\"+\" multiplicative_"
     "expression[unary_expression[primary_expression[" NUM("4") "]]]]"},
    {R::unary_expression, "--5", "unary_expression[neg_op:\"-\" primary_expression[" NUM("-5") "]]"},
    {R::statement, "FIND * FROM (n) WHERE ---5", "1:24 expected primary_expression"},
    {R::statement, "FIND * FROM (n) WHERE !!a", "1:24 expected primary_expression"},
    {R::unary_expression, "!(a)",
     "unary_expression[primary_expression[expression[or_expression[and_expression[comparison_"
     "expression[" OPERAND(PROP("a")) "]]]]]]"},
    {R::statement, "FIND * FROM (n) WHERE NOT a", "1:27 expected " AFTER_WHERE_OPERAND},
    {R::primary_expression, "count( * )",
     "primary_expression[function_call[" ID("count") " function_arg:\"*\"]]"},
    {R::primary_expression, "f ()", "primary_expression[function_call[" ID("f") "]]"},
    {R::statement, "FIND * FROM (n) WHERE f(a,)", "1:27 expected unary_expression"},
    {R::statement, "FIND * FROM (n) WHERE f(*x)", "1:24 expected " AFTER_WHERE_OPERAND},
    {R::primary_expression, "a . b.c",
     "primary_expression[property_access[" ID("a") " " ID("b") " " ID("c") "]]"},
    {R::statement, "FIND * FROM (n) WHERE nullable > 1", "1:27 expected " AFTER_WHERE_OPERAND},
    // --- lexical layer ----------------------------------------------------------
    {R::value, "1.5", "value[number:\"1.5\"]"},
    {R::value, "1.", "value[number:\"1\"]"},
    {R::value, "1e5", "value[number:\"1\"]"},
    {R::value, ".5", "1:1 expected value"},
    {R::value, "+1", "1:1 expected value"},
    {R::value, "- 5", "1:1 expected value"},
    {R::value, "'a\"b//c/*\n'", "value[string:\"'a\"b//c/*\n'\"]"},
    {R::value, R"("it\"s\\\n")", R"(value[string:""it\"s\\\n""])"},
    {R::value, R"('bad\q')", "1:1 expected value"},
    {R::value, "\"\"", "value[string:\"\"\"\"]"},
    {R::value, "TrueCount", "value[boolean:\"True\"]"},
    {R::identifier, "x_1", "identifier:\"x_1\""},
    {R::identifier, "_x", "1:1 expected identifier"},
    {R::identifier, "abcé", "identifier:\"abc\""},
    // --- the VM sub-language -----------------------------------------------------
    {R::vm_assignment, "x = a = b",
     "vm_assignment[" ID("x") " vm_expression[vm_or_expression[vm_and_expression[vm_comparison_expression[" VM_OPERAND(
         PROP("a")) " comparison_op:\"=\" " VM_OPERAND(PROP("b")) "]]]]]"},
    {R::vm_assignment, "x.y = 1", "1:1 expected vm_assignment"},
    {R::vm_assignment, "x += 1", "1:1 expected vm_assignment"},
    {R::vm_assignment, "x == 1", "1:4 expected vm_unary_expression"},
    {R::vm_assignment, "= 1", "1:1 expected identifier"},
    {R::vm_assignment, " x = 1", "1:1 expected identifier"},
    {R::vm_unary_expression, "not NOT-a",
     "vm_unary_expression[vm_not_kw:\"not\" vm_unary_expression[vm_not_kw:\"NOT\" "
     "vm_unary_expression[neg_op:\"-\" vm_unary_expression[vm_primary_expression[" PROP("a") "]]]]]"},
    {R::vm_unary_expression, "notable", "vm_unary_expression[vm_primary_expression[" PROP("notable") "]]"},
    {R::vm_unary_expression, "!-a",
     "vm_unary_expression[vm_unary_expression[neg_op:\"-\" vm_unary_expression[vm_primary_"
     "expression[" PROP("a") "]]]]"},
    {R::vm_multiplicative_expression, "a / b % c",
     "vm_multiplicative_expression[vm_unary_expression[vm_primary_expression[" PROP(
         "a") "]] div_op:\"/\" vm_unary_expression[vm_primary_expression[" PROP("b") "]] mod_op:\"%\" "
     "vm_unary_expression[vm_primary_expression[" PROP("c") "]]]"},
    {R::vm_primary_expression, "count(x)", "vm_primary_expression[" PROP("count") "]"},
    {R::vm_comparison_expression, "a < b < c",
     "vm_comparison_expression[" VM_OPERAND(PROP("a")) " comparison_op:\"<\" " VM_OPERAND(PROP("b")) "]"},
    {R::vm_primary_expression, "null_count", "vm_primary_expression[value[null:\"null\"]]"},
    {R::vm_expression, "", "1:1 expected vm_unary_expression"},
    {R::vm_expression, "  ", "1:1 expected vm_unary_expression"},
};

TEST(ZqlGrammar, CaseTable) {
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so a grammar change shows
  // every affected row in one run.
  for (const Case& c : kCases) {
    // The start rule is printed with the text because the text alone does not identify a row: the
    // result depends on where parsing starts.
    EXPECT_EQ(outcome(c.start, c.text), c.want) << rule_name(c.start) << " on: " << c.text;
  }
}

// Whole reports: the six lines, character columns, line-break display.
TEST(ZqlGrammar, ErrorReportText) {
  // Like Case, but want is the complete display() text and each text must fail to parse.
  struct Report {
    R start;
    const char* text;
    const char* want;
  };
  const Report reports[] = {
      {R::statement, "", " --> 1:1\n  |\n1 | \n  | ^---\n  |\n  = expected statement"},
      {R::statement, "DROP INDEX",
       " --> 1:11\n  |\n1 | DROP INDEX\n  |           ^---\n  |\n  = expected identifier"},
      // Two-byte character: column 19 although the byte offset is 19 + 1.
      {R::statement, "FIND 'é' FROM (n) x",
       " --> 1:19\n  |\n1 | FIND 'é' FROM (n) x\n  |                   ^---\n  |\n  = expected " AFTER_FROM},
      // Tabs in front of the column are kept in the underline.
      {R::statement, "FIND\tn\tFROM (n) x",
       " --> 1:17\n  |\n1 | FIND\tn\tFROM (n) x\n  |     \t \t         ^---\n  |\n  = expected " AFTER_FROM},
      // Error on a line break: CR and LF become visible.
      {R::vm_expression, "\r\nx", " --> 1:1\n  |\n1 | \u240D\u240A\n  | ^---\n  |\n  = expected vm_unary_expression"},
      // Not on a line break: the line's CR/LF are removed; CRLF is one break.
      {R::statement, "FIND n FROM (n) WHERE\r\n n.a == 1",
       " --> 2:7\n  |\n2 |  n.a == 1\n  |       ^---\n  |\n  = expected unary_expression"},
      // A lone CR is an ordinary character of the line.
      {R::statement, "FIND n\rFROM (n) x",
       " --> 1:17\n  |\n1 | FIND nFROM (n) x\n  |                 ^---\n  |\n  = expected " AFTER_FROM},
      {R::statement, "\n\n\n\n\n\n\n\n\nFIND n FROM (n) x",
       "  --> 10:17\n   |\n10 | FIND n FROM (n) x\n   |                 ^---\n   |\n   = expected " AFTER_FROM},
  };
  for (const Report& r : reports) {
    auto res = parse(r.start, r.text);
    // error() is read next, so a text that unexpectedly parses has to end the test here.
    ASSERT_FALSE(res.has_value()) << r.text;
    EXPECT_EQ(res.error().display(), r.want) << r.text;
  }
}

// A long line is quoted in a window around the column, cut ends marked.
TEST(ZqlGrammar, ErrorReportQuotesAWindowOfALongLine) {
  // The head is 29 characters up to and including the opening quote, 300 x, then a quote and a
  // blank: 331 in all. The "?" that follows cannot continue the clause, so the error is at column
  // 332, which is head.size() + 1.
  const std::string head = "FIND n FROM (n) WHERE n.a = '" + std::string(300, 'x') + "' ";
  auto res = parse(R::statement, head + "? '" + std::string(300, 'y') + "'");
  ASSERT_FALSE(res.has_value());
  // The window holds 100 characters, 50 before the error and 50 from it on: 48 x, the quote and
  // the blank, then "? '" and 47 y. The ellipses come on top of these.
  const std::string window = "\u2026" + std::string(48, 'x') + "' ? '" + std::string(47, 'y') + "\u2026";
  const std::string shown = res.error().display();
  // The expected-rules line is cut off at the last "\n  = ", so this test does not depend on the
  // grammar's lists. The caret is indented by 51: one for the leading ellipsis and 50 for the
  // characters before the error.
  EXPECT_EQ(shown.substr(0, shown.rfind("\n  = ")), " --> 1:" + std::to_string(head.size() + 1) + "\n  |\n1 | " +
                                                        window + "\n  | " + std::string(51, ' ') + "^---\n  |");
  // Near the start only the end is cut; the caret keeps its column.
  auto early = parse(R::statement, "FIND ? " + std::string(300, 'z'));
  ASSERT_FALSE(early.has_value());
  // The same limit of 100 characters: 7 for "FIND ? " and 93 z, with an ellipsis only where text
  // was dropped.
  EXPECT_EQ(early.error().source_line, "FIND ? " + std::string(93, 'z') + "\u2026");
  // The caret is an offset from 0 into source_line, whereas column counts from 1; the "?" is the
  // sixth character, so its offset is 5.
  EXPECT_EQ(early.error().caret, 5u);
}

// Spans: no node starts with whitespace; whitespace skipped before an optional
// or repeated part that matched nothing stays inside the span.
TEST(ZqlGrammar, NodeSpans) {
  // Returns the text of the first matching node in document order. The angle-bracketed results
  // keep a failed parse and a missing node apart from a node with empty text, which matters for
  // EOI below. The text is copied into a std::string because the parse result r ends with the
  // call.
  auto text_of = [](R start, std::string_view text, R rule) -> std::string {
    auto r = parse(start, text);
    if (!r) return "<" + r.error().message_text() + ">";
    // Depth-first search for the first node of `rule`.
    std::vector<ParseNode> stack(r->top_level().begin(), r->top_level().end());
    // The stack is popped from the back, so the nodes go in reversed to be visited from left to
    // right.
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty()) {
      ParseNode n = stack.back();
      stack.pop_back();
      if (n.rule() == rule) return std::string(n.text());
      std::vector<ParseNode> kids(n.children().begin(), n.children().end());
      // Children are pushed last to first for the same reason, on top of the waiting siblings.
      // With top-level nodes A and B and children a1 and a2 of A, the visit runs A, a1, a2, B; the
      // first match is therefore the leftmost, and an outer node wins over an inner one of the
      // same rule.
      stack.insert(stack.end(), kids.rbegin(), kids.rend());
    }
    return "<none>";
  };
  const std::string ws = "  /* c */ \n FIND * FROM (n)  // t";
  // statement is the exception for leading blanks: it spans the whole input, including the skipped
  // text at both ends.
  EXPECT_EQ(text_of(R::statement, ws, R::statement), ws);
  // The blank after b was skipped while looking for another operator. The case also shows that OR
  // needs a word end: the first two letters of ORDER are not taken as an or_kw, which would have
  // carried the expression further.
  EXPECT_EQ(text_of(R::statement, "FIND * FROM (n) WHERE a + b ORDER BY a", R::expression), "a + b ");
  // Here a repetition did match, "* 3", and the blank skipped while trying for a second one is
  // given back, so the span ends at the 3.
  EXPECT_EQ(text_of(R::statement, "FIND * FROM (n) WHERE 2 * 3 + 4", R::multiplicative_expression), "2 * 3");
  EXPECT_EQ(text_of(R::statement, "FIND n.a  , n.b FROM (n)", R::projection), "n.a  ");
  // The blanks were skipped in search of a relationship that never came, and so they stay with the
  // pattern.
  EXPECT_EQ(text_of(R::statement, "FIND * FROM (n)   ", R::pattern), "(n)   ");
  EXPECT_EQ(text_of(R::statement, "FIND * FROM (a)-[r ]->  (b)", R::relationship_spec), "r ");
  EXPECT_EQ(text_of(R::statement, "FIND * FROM (n) LIMIT 1", R::EOI), "");
  // The start rule does not require the end of input: "junk" is left unread and the parse still
  // succeeds, with the blanks before it inside the span.
  EXPECT_EQ(text_of(R::vm_assignment, "x = a  junk", R::vm_assignment), "x = a  ");
}

TEST(ZqlGrammar, DepthBoundGivesPlainMessage) {
  // Each parenthesis passes through eight rules, from expression down to primary_expression, so
  // this text asks for some 800,000 nested rules. The bound has to turn that into an ordinary
  // error before the recursion exhausts the stack.
  std::string deep = "FIND * FROM (n) WHERE " + std::string(100000, '(') + "a" + std::string(100000, ')');
  auto r = parse(R::statement, deep);
  ASSERT_FALSE(r.has_value());
  // has_message marks an error with a fixed message in place of a list of expected rules, so the
  // text below carries no "expected".
  EXPECT_TRUE(r.error().has_message);
  EXPECT_EQ(r.error().message_text(), "call limit reached");
  // Takes what follows the last line break, the closing line of the report, and so checks that the
  // plain message is laid out like a list of rules.
  EXPECT_EQ(r.error().display().substr(r.error().display().rfind('\n') + 1), "  = call limit reached");

  std::string prefixes;
  // Prefix operators nest without any parentheses: each "not -" adds two levels of
  // vm_unary_expression, 200,000 in all, so the bound must hold on this path as well.
  for (int i = 0; i < 100000; ++i) prefixes += "not -";
  EXPECT_EQ(parse(R::vm_expression, prefixes + "a").error().message_text(), "call limit reached");

  // Nesting well inside the bound parses.
  std::string ok = "FIND * FROM (n) WHERE " + std::string(100, '(') + "a" + std::string(100, ')');
  // A hundred parentheses still mean at least 800 nested rules, so the default bound must not be
  // lowered to near that.
  EXPECT_TRUE(parse(R::statement, ok).has_value());
  // An explicit small bound.
  EXPECT_FALSE(parse(R::statement, "FIND * FROM (n)", 5).has_value());
}

// Long flat inputs (repetitions, not nesting) are fine.
TEST(ZqlGrammar, LongFlatInputParses) {
  std::string text = "FIND * FROM (n) WHERE a = 0";
  // Together with the first comparison this makes 20,000 terms, a = 0 to a = 19999. They all
  // become siblings under one or_expression, so the tree gets wider but no deeper, and the default
  // bound must not count them as nesting.
  for (int i = 1; i < 20000; ++i) text += " OR a = " + std::to_string(i);
  auto r = parse(R::statement, text);
  ASSERT_TRUE(r.has_value());
}

}  // namespace
}  // namespace zudizid::query::zql::grammar
