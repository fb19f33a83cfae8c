#include "query/parser/statement_cache.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "query/parser/build_statement.h"

namespace zudizid::query::zql::parser {

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, ast::Statement, TextHash, std::equal_to<>> by_text;
  // Hashes of texts parsed once: a statement is kept when its text comes
  // again, so texts that never repeat cost no copy.
  std::unordered_set<size_t> seen_once;
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: statements may run while the process exits
  return *c;
}

}  // namespace

DbResult<ast::Statement> parse_statement_cached(std::string_view text) {
  if (text.size() > kMaxCachedText) return parse_statement(text);
  Cache& c = cache();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.by_text.find(text); it != c.by_text.end()) return it->second;
  }
  auto statement = parse_statement(text);
  if (!statement) return statement;
  const size_t hash = TextHash{}(text);
  std::lock_guard lock(c.mu);
  if (c.seen_once.insert(hash).second) {
    if (c.seen_once.size() > 4 * kMaxCachedStatements) c.seen_once = {hash};
    return statement;
  }
  if (c.by_text.size() >= kMaxCachedStatements) c.by_text.clear();
  c.by_text.try_emplace(std::string(text), *statement);
  return statement;
}

}  // namespace zudizid::query::zql::parser
