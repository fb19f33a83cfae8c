// Scans of a prefix's keys cut into key ranges read in parallel: the open's
// checks, node counts (by keys or by records), the full node scan, the record
// lists behind the whole-graph view and the Arrow exports.
//
//   auto read = parallel_visit(tree, "node:", [&](size_t r, std::string_view key,
//                                                 std::span<const uint8_t> value) -> DbResult<void> {...});
//   auto ids = parallel_scan<Uuid>(tree, "node:", keep_key, decode_value);
//
// Ids are lower-case hex text, so the ranges cut the keys after the prefix
// at "1", "2", ..., "9", "a", ..., "f"; keys of any other form still fall
// into one of them. The ranges one after another give the key order, and
// together they hold every key with the prefix (every key of the tree for
// an empty prefix).
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "kv/kelm.h"
#include "storage/db_error.h"
#include "storage/record_scans.h"

namespace zudizid::storage {

inline std::pair<kelm::Bound, kelm::Bound> scan_range(std::string_view prefix, size_t r) {
  constexpr std::string_view kCuts = "123456789abcdef";
  static_assert(kCuts.size() + 1 == kScanRanges);
  auto at = [&](size_t cut) { return kelm::IVec::from_slice(std::string(prefix) + kCuts[cut]); };
  kelm::Bound lo = r == 0 ? (prefix.empty() ? kelm::Bound::unbounded() : kelm::Bound::included(kelm::IVec::from_slice(prefix)))
                          : kelm::Bound::included(at(r - 1));
  if (r + 1 < kScanRanges) return {std::move(lo), kelm::Bound::excluded(at(r))};
  if (prefix.empty()) return {std::move(lo), kelm::Bound::unbounded()};
  std::string end(prefix);
  ++end.back();  // just past every key with the prefix
  return {std::move(lo), kelm::Bound::excluded(kelm::IVec::from_slice(end))};
}

namespace key_ranges_detail {

// walk(r, lo, hi) -> DbResult<void> for each range r of `prefix` on several
// threads, each inside a read-once scope when `cache` asks for one; the
// result is the failure of the first failing range: the one a walk in key
// order meets first.
template <class Walk>
DbResult<void> for_each_range(const kelm::Tree& tree, std::string_view prefix, ReadCache cache, Walk walk) {
  std::vector<DbResult<void>> results(kScanRanges);
  common::parallel_for(kScanRanges, common::small_team(), [&](size_t r) {
    std::optional<kelm::ReadOnce> once;
    if (cache == ReadCache::Once) once.emplace(tree);
    auto [lo, hi] = scan_range(prefix, r);
    results[r] = walk(r, lo, hi);
  });
  for (auto& result : results)
    if (!result) return result;
  return {};
}

}  // namespace key_ranges_detail

// Calls visit(r, key, value) for every entry of `tree` whose key begins with
// `prefix`, range r of kScanRanges on several threads, the entries of one
// range in key order (so the ranges one after another give the key order).
// `visit` returns DbResult<void>; the first failure ends its range, and the
// result is the failure of the first failing range: the one a walk in key
// order meets first.
template <class Visit>
DbResult<void> parallel_visit(const kelm::Tree& tree, std::string_view prefix, Visit visit,
                              ReadCache cache = ReadCache::Keep) {
  return key_ranges_detail::for_each_range(
      tree, prefix, cache, [&](size_t r, kelm::Bound& lo, kelm::Bound& hi) -> DbResult<void> {
        kelm::Iter it = tree.range(std::move(lo), std::move(hi));
        while (auto next = it.next()) {
          if (!*next) return std::unexpected(DbError((*next).error()));
          const auto& [key, value] = **next;
          if (auto ok = visit(r, key.view(), value.bytes()); !ok) return ok;
        }
        return {};
      });
}

// parallel_visit with each range read a leaf at a time in place
// (kelm::visit_range): no copy of a key or value per entry, for a reader
// that takes what it needs from the bytes during the call.
template <class Visit>
DbResult<void> parallel_visit_in_place(const kelm::Tree& tree, std::string_view prefix, Visit visit,
                                       ReadCache cache = ReadCache::Keep) {
  return key_ranges_detail::for_each_range(
      tree, prefix, cache, [&](size_t r, const kelm::Bound& lo, const kelm::Bound& hi) -> DbResult<void> {
        DbResult<void> stopped;
        auto walked = kelm::visit_range(tree, lo, hi, [&](kelm::Bytes key, kelm::Bytes value) {
          stopped = visit(r, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                          std::span<const uint8_t>(value.data(), value.size()));
          return stopped.has_value();
        });
        if (!stopped) return stopped;
        if (!walked) return std::unexpected(DbError(walked.error()));
        return {};
      });
}

// The number of keys with the `prefix` that `keep` accepts,
// counted in the kScanRanges ranges on several threads a leaf at a time
// (kelm::count_keys): no value is read.
inline DbResult<uint64_t> parallel_count(const kelm::Tree& tree, std::string_view prefix, const kelm::KeyFilter& keep) {
  std::vector<kelm::Result<uint64_t>> counts(kScanRanges);
  common::parallel_for(kScanRanges, common::small_team(), [&](size_t r) {
    auto [lo, hi] = scan_range(prefix, r);
    counts[r] = kelm::count_keys(tree, lo.key.bytes(), hi.key.bytes(), keep);
  });
  uint64_t total = 0;
  for (auto& n : counts) {
    if (!n) return std::unexpected(DbError(n.error()));
    total += *n;
  }
  return total;
}

// decode(value) of every entry whose key `keep` accepts, read as
// parallel_visit reads them, in key order; the first failure in key order is
// the result.
template <class T, class Keep, class Decode>
DbResult<std::vector<T>> parallel_scan(const kelm::Tree& tree, std::string_view prefix, Keep keep, Decode decode) {
  return scan_detail::collect<T, std::span<const uint8_t>>(decode, [&](auto&& emit) {
    return parallel_visit(tree, prefix,
                          [&](size_t r, std::string_view key, std::span<const uint8_t> value) -> DbResult<void> {
                            if (!keep(key)) return {};
                            return emit(r, value);
                          });
  });
}

}  // namespace zudizid::storage
