// Ordered reads of a tree's records cut into key ranges read in parallel:
// the open's checks, node counts, the record lists behind the whole-graph
// view and the Arrow exports.
//
//   auto read = parallel_visit(tree, "node:", [&](size_t r, std::string_view key,
//                                                 std::span<const uint8_t> value) -> DbResult<void> {...});
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hnsw/hnsw/parallel.h"
#include "kv/db.h"
#include "storage/db_error.h"

namespace zudizid::graph {

// "node:{id}" keys only, not the version keys that share their prefix.
inline bool is_current_node_key(std::string_view key) {
  return key.find(":v") == std::string_view::npos && key.find(":current") == std::string_view::npos;
}

// The number of key ranges parallel_visit and parallel_scan cut a scan into.
inline constexpr size_t kScanRanges = 16;

// Calls visit(r, key, value) for every entry of `tree` whose key begins with
// `prefix`, range r of kScanRanges in parallel, the entries of one range in
// key order (so the ranges one after another give the key order). Ids are
// lower-case hex text, so the ranges cut the keys after the prefix at "1",
// "2", ..., "9", "a", ..., "f" (keys of any other form still fall into one
// of them). `visit` returns DbResult<void>; the first failure ends its
// range, and the result is the failure of the first failing range.
template <class Visit>
DbResult<void> parallel_visit(const kelm::Tree& tree, std::string_view prefix, Visit visit) {
  constexpr std::string_view kCuts = "123456789abcdef";
  static_assert(kCuts.size() + 1 == kScanRanges);
  auto at = [&](size_t cut) { return kelm::IVec::from_slice(std::string(prefix) + kCuts[cut]); };
  std::string end(prefix);
  const bool bounded = !end.empty();
  if (bounded) ++end.back();  // just past every key with the prefix
  std::vector<DbResult<void>> results(kScanRanges);
  vantor::parallel_for_each_index(kScanRanges, [&](size_t r) {
    kelm::Bound lo =
        r == 0 ? (prefix.empty() ? kelm::Bound::unbounded() : kelm::Bound::included(kelm::IVec::from_slice(prefix)))
               : kelm::Bound::included(at(r - 1));
    kelm::Bound hi = r + 1 < kScanRanges
                         ? kelm::Bound::excluded(at(r))
                         : (bounded ? kelm::Bound::excluded(kelm::IVec::from_slice(end)) : kelm::Bound::unbounded());
    kelm::Iter it = tree.range(std::move(lo), std::move(hi));
    while (auto next = it.next()) {
      if (!*next) {
        results[r] = std::unexpected(DbError((*next).error()));
        return;
      }
      const auto& [key, value] = **next;
      if (auto ok = visit(r, key.view(), value.bytes()); !ok) {
        results[r] = std::move(ok);
        return;
      }
    }
  });
  for (auto& result : results)
    if (!result) return result;
  return {};
}

}  // namespace zudizid::graph
