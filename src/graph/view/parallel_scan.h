// Ordered reads of a tree's records cut into key ranges read in parallel
// (graph/key_ranges.h), collected: the record lists behind the whole-graph
// view and the Arrow exports.
//
//   auto ids = parallel_scan<Uuid>(tree, "node:", keep_key, decode_value);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/key_ranges.h"
#include "kv/db.h"
#include "storage/db_error.h"

namespace zudizid::graph {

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
