/*
 * Keeps an ordered map from each value to the ids stored under it and answers comparisons by
 * walking a stretch of that map. Single inserts search for their key, while a batch is sorted
 * first so that neighbouring entries share one lookup. Every query except full-text, which is
 * refused, becomes a lookup or a pair of iterators.
 */
#include "index/btree_index.h"

#include <algorithm>
#include <iterator>

#include "common/parallel.h"

namespace zudizid::index {

DbResult<void> BTreeIndex::insert(PropertyValue value, const Uuid& node_id) {
  auto it = map_.find(value);
  if (it == map_.end()) it = map_.emplace(std::move(value), std::vector<Uuid>{}).first;
  // Ids are appended without a duplicate check, so inserting the same pair twice lists the id
  // twice.
  it->second.push_back(node_id);
  return {};
}

DbResult<void> BTreeIndex::insert_batch(std::vector<std::pair<PropertyValue, Uuid>> entries) {
  const KeyLess less;
  // Stable: the ids of one value keep their order in the batch. A large
  // batch (an index built over a whole label) sorts on the engine's pool.
  constexpr size_t kParallelFrom = 1 << 14;
  common::sort_in_blocks(
      entries, [&](const auto& a, const auto& b) { return less(a.first, b.first); },
      [](auto first, auto last, auto by_value) { std::stable_sort(first, last, by_value); }, kParallelFrom);
  // Inserting into a std::map leaves its iterators valid. The comparison uses the stored key
  // because the previous entry's own value may have been moved away.
  auto last = map_.end();  // the key of the entry before, if any
  for (auto& [value, id] : entries) {
    // The entries are sorted, so a value not greater than the last key equals it. In an empty
    // index, (3,a), (1,b), (3,c) becomes 1:[b], 3:[a,c], and c needs no search.
    if (last == map_.end() || less(last->first, value)) {
      // Past every stored key (as when the index starts empty): no search.
      if (map_.empty() || less(std::prev(map_.end())->first, value)) {
        last = map_.emplace_hint(map_.end(), std::move(value), std::vector<Uuid>{});
      } else {
        last = map_.lower_bound(value);
        // lower_bound gives the first key not less than the value: either the equal key, or the
        // exact place to insert before.
        if (last == map_.end() || less(value, last->first)) last = map_.emplace_hint(last, std::move(value), std::vector<Uuid>{});
      }
    }
    last->second.push_back(id);
  }
  return {};
}

DbResult<void> BTreeIndex::remove(const PropertyValue& value, const Uuid& node_id) {
  remove_id(map_, value, node_id);
  return {};
}

std::vector<Uuid> BTreeIndex::collect(Map::const_iterator from, Map::const_iterator to) {
  std::vector<Uuid> out;
  for (; from != to; ++from) out.insert(out.end(), from->second.begin(), from->second.end());
  return out;
}

DbResult<std::vector<Uuid>> BTreeIndex::query(const IndexQuery& query) const {
  struct Visitor {
    const Map& m;
    DbResult<std::vector<Uuid>> operator()(const IndexQuery::Equals& q) const {
      auto it = m.find(q.value);
      return it == m.end() ? std::vector<Uuid>{} : it->second;
    }
    DbResult<std::vector<Uuid>> operator()(const IndexQuery::GreaterThan& q) const {
      // With keys 3, 5 and 7, upper_bound(5) points at 7 and lower_bound(5) at 5, so > 5 starts at
      // 7 and >= 5 starts at 5.
      return collect(m.upper_bound(q.value), m.end());
    }
    DbResult<std::vector<Uuid>> operator()(
        const IndexQuery::GreaterThanOrEqual& q) const {
      return collect(m.lower_bound(q.value), m.end());
    }
    DbResult<std::vector<Uuid>> operator()(const IndexQuery::LessThan& q) const {
      return collect(m.begin(), m.lower_bound(q.value));
    }
    DbResult<std::vector<Uuid>> operator()(
        const IndexQuery::LessThanOrEqual& q) const {
      return collect(m.begin(), m.upper_bound(q.value));
    }
    DbResult<std::vector<Uuid>> operator()(const IndexQuery::Range& q) const {
      // With start 5 and end 3 the first iterator could lie past the second, and `collect` would
      // run off the end of the map.
      if (KeyLess{}(q.end, q.start)) return std::vector<Uuid>{};
      return collect(m.lower_bound(q.start), m.upper_bound(q.end));
    }
    DbResult<std::vector<Uuid>> operator()(const IndexQuery::FullText&) const {
      return std::unexpected(DbError::index("BTree index does not support full-text search"));
    }
  };
  return std::visit(Visitor{map_}, query.q);
}

DbResult<void> BTreeIndex::clear() {
  map_ = Map{};
  return {};
}

}  // namespace zudizid::index
