// A FIND result as lines of text, for comparing results in tests: the
// column list joined by commas, then each row as "col=value" over the
// columns ("-" where the row has no value).
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "query/executor/statement_result.h"

namespace zudizid::query::zql::executor::testing {

inline std::vector<std::string> row_lines(const QueryResult& q) {
  std::vector<std::string> out{fmt::format("{}", fmt::join(q.columns, ","))};
  for (const Row& row : q.rows) {
    std::string line;
    for (const auto& c : q.columns) {
      auto it = row.find(c);
      line += (line.empty() ? "" : " ") + c + "=" + (it == row.end() ? "-" : it->second.debug_string());
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace zudizid::query::zql::executor::testing
