// EXPORT writer: CSV and JSON texts, options, refusals and the file write.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "query/executor/export/export_writer.h"
#include "tests/support/temp_dir.h"

namespace zudizid::query::zql::executor {
namespace {

using V = PropertyValue;
using Kind = ast::ExportFormat::Kind;

// Starts from a default clause and sets only the format and the given options, so what a test
// leaves out falls to the writer's own defaults. Options are stored by name: of two with the same
// name, the later value stays.
ast::ExportClause clause(Kind kind, std::vector<std::pair<std::string, V>> options = {}) {
  ast::ExportClause c;
  c.format.kind = kind;
  for (auto& [k, v] : options) c.options[k] = v;
  return c;
}

// The cells are picked for quoting: a column name with a comma, a string with quotes, a comma and
// a newline, and a lone carriage return. Row two lacks "n.x", row three lacks "a,b" and holds a
// Null "n.x"; a missing cell and a Null one both export as empty text.
QueryResult sample() {
  QueryResult r;
  r.columns = {"n.name", "a,b", "n.x"};
  r.rows.push_back({{"n.name", V::string("Ann \"A\", x\ny")}, {"a,b", V::float64(2.0)}, {"n.x", V::list({V::integer(1), V::string("s")})}});
  r.rows.push_back({{"n.name", V::string("cr\ronly")}, {"a,b", V::float64(NAN)}});
  r.rows.push_back({{"n.name", V::string("1,5")}, {"n.x", V::null()}});
  return r;
}

TEST(ExportWriter, Csv) {
  struct Case {
    std::vector<std::pair<std::string, V>> options;
    std::string text;
  };
  // Quoting depends on the separator in use: with ";" the cells `a,b` and `1,5` lose their quotes,
  // while a cell holding a quote or a line break keeps them. In the third case the Int separator
  // is not taken and the comma stays, and the header option works as the text "false" too.
  const Case cases[] = {
      {{},
       "n.name,\"a,b\",n.x\n\"Ann \"\"A\"\", x\ny\",2,\"[1,\"\"s\"\"]\"\n\"cr\ronly\",NaN,\n\"1,5\",,\n"},
      {{{"separator", V::string(";")}, {"header", V::string("no")}},
       "n.name;a,b;n.x\n\"Ann \"\"A\"\", x\ny\";2;\"[1,\"\"s\"\"]\"\n\"cr\ronly\";NaN;\n1,5;;\n"},
      {{{"separator", V::integer(5)}, {"header", V::string("false")}},
       "\"Ann \"\"A\"\", x\ny\",2,\"[1,\"\"s\"\"]\"\n\"cr\ronly\",NaN,\n\"1,5\",,\n"},
  };
  for (const Case& c : cases) {
    auto out = render_export(sample(), clause(Kind::Csv, c.options));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->format, "CSV");
    EXPECT_EQ(out->rows, 3u);
    EXPECT_EQ(out->content, c.text);
  }
  // Without rows the header line is still written; with the header off as well, the text is empty.
  QueryResult empty{{"a"}, {}, {}};
  EXPECT_EQ(render_export(empty, clause(Kind::Csv))->content, "a\n");
  EXPECT_EQ(render_export(empty, clause(Kind::Csv, {{"header", V::boolean(false)}}))->content, "");
}

TEST(ExportWriter, Json) {
  QueryResult r;
  r.columns = {"k\"", "v"};
  r.rows.push_back({{"k\"", V::string("a\\b\x01\x08\x0c\t\n\r\xc3\xa9")}, {"v", V::float64(INFINITY)}});
  // This row has no `k"` cell, yet its object must still show the key, as null. Bytes are shown by
  // their count alone.
  r.rows.push_back({{"v", V::object({{"x", V::integer(-3)}, {"y", V::bytes({1, 2})}})}});
  const std::string o1 = R"({"k\"":"a\\b\u0001\b\f\t\n\ré","v":null})";
  const std::string o2 = R"({"k\"":null,"v":{"x":-3,"y":"<2 bytes>"}})";
  EXPECT_EQ(render_export(r, clause(Kind::Json))->content, "[" + o1 + "," + o2 + "]");
  EXPECT_EQ(render_export(r, clause(Kind::Json, {{"pretty", V::boolean(true)}}))->content,
            "[\n  " + o1 + ",\n  " + o2 + "\n]");
  // With both options set, jsonl wins over pretty: no brackets, no indent, and no newline after
  // the last row.
  EXPECT_EQ(render_export(r, clause(Kind::Json, {{"pretty", V::boolean(true)}, {"jsonl", V::string("yes")}}))->content,
            o1 + "\n" + o2);
  // A string is escaped as in the value's own JSON form.
  const std::string text = "q\"\\\b\f\x1f\xc3\xa9";
  std::string own;
  V::string(text).to_json(own);
  // json_escape gives only the inner text, so the quotes are added here before comparing with
  // to_json, which writes them itself.
  EXPECT_EQ("\"" + json_escape(text) + "\"", own);
  EXPECT_EQ(value_to_json(V::string(text)), own);
  QueryResult empty{{"a"}, {}, {}};
  EXPECT_EQ(render_export(empty, clause(Kind::Json))->content, "[]");
  EXPECT_EQ(render_export(empty, clause(Kind::Json, {{"pretty", V::boolean(true)}}))->content, "[\n]");
  EXPECT_EQ(render_export(empty, clause(Kind::Json, {{"jsonl", V::boolean(true)}}))->content, "");
}

TEST(ExportWriter, ArrowAndParquetAreRefused) {
  for (Kind k : {Kind::Arrow, Kind::Parquet}) {
    auto out = render_export(sample(), clause(k));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), DbError::Kind::QueryExecution);
  }
}

TEST(ExportWriter, FileIsReplacedWholeOrLeftAlone) {
  zudizid::testing::TempDir dir;
  const auto path = dir.path() / "out.csv";
  {
    // The stream is a temporary, closed at the end of this statement, so the old text is on disk
    // before the export runs.
    std::ofstream(path) << "old";
  }
  auto ok = render_export(sample(), clause(Kind::Csv, {{"path", V::string(path.string())}}));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  std::stringstream got;
  got << std::ifstream(path).rdbuf();
  // The file holds the returned content and nothing of "old": the export replaces the file, it
  // does not append.
  EXPECT_EQ(got.str(), ok->content);

  const auto missing = dir.path() / "no-such-dir" / "x.json";
  auto failed = render_export(sample(), clause(Kind::Json, {{"path", V::string(missing.string())}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "Query execution error: Failed to write JSON export to '" + missing.string() +
                                          "': No such file or directory (os error 2)");
  // Counted after one export that worked and one that failed, so out.csv alone proves that neither
  // left another file in the directory.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u) << "no temporary left behind";
}

}  // namespace
}  // namespace zudizid::query::zql::executor
