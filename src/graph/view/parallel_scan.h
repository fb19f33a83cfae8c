// Ordered reads of a tree's records cut into key ranges read in parallel:
// the record lists behind the whole-graph view and the Arrow exports.
//
//   auto ids = parallel_scan<Uuid>(tree, "node:", keep_key, decode_value);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/parallel.h"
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
  algorithms::for_each_block(kScanRanges, [&](size_t r) {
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

// decode(value) of every entry whose key `keep` accepts, read as
// parallel_visit reads them, in key order; the first failure ends the scan.
template <class T, class Keep, class Decode>
DbResult<std::vector<T>> parallel_scan(const kelm::Tree& tree, std::string_view prefix, Keep keep, Decode decode) {
  std::vector<std::vector<T>> parts(kScanRanges);
  auto read = parallel_visit(tree, prefix,
                             [&](size_t r, std::string_view key, std::span<const uint8_t> value) -> DbResult<void> {
                               if (!keep(key)) return {};
                               auto item = decode(value);
                               if (!item) return std::unexpected(std::move(item.error()));
                               parts[r].push_back(std::move(*item));
                               return {};
                             });
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<T> out;
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  out.reserve(total);
  for (auto& part : parts) out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  return out;
}

}  // namespace zudizid::graph
