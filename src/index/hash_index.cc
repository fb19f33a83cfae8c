#include "index/hash_index.h"

#include <algorithm>
#include <cstdint>

#include "common/parallel.h"

namespace zudizid::index {

static_assert(sizeof(std::size_t) == 8, "shard_of takes the hash's top four bits");

DbResult<void> HashIndex::insert(PropertyValue value, const Uuid& node_id) {
  Map& shard = shards_[shard_of(value)];
  shard[std::move(value)].push_back(node_id);
  return {};
}

DbResult<void> HashIndex::insert_batch(std::vector<std::pair<PropertyValue, Uuid>> entries) {
  constexpr std::size_t kSmall = 4096, kPiece = 16384;
  if (entries.size() < kSmall) {
    for (auto& [value, id] : entries) insert(std::move(value), id);
    return {};
  }
  // Each entry's shard first, in pieces in parallel; then every shard takes
  // its entries, in batch order, on a thread of its own, with room for them
  // all as keys of their own so that it does not rehash as it grows.
  std::vector<std::uint8_t> shard(entries.size());
  common::parallel_for((entries.size() + kPiece - 1) / kPiece, common::small_team(),
                                 [&](std::size_t p) {
                                   const std::size_t end = std::min(entries.size(), (p + 1) * kPiece);
                                   for (std::size_t i = p * kPiece; i < end; ++i) {
                                     shard[i] = static_cast<std::uint8_t>(shard_of(entries[i].first));
                                   }
                                 });
  common::parallel_for(kShards, common::small_team(), [&](std::size_t s) {
    Map& map = shards_[s];
    map.reserve(map.size() + static_cast<std::size_t>(std::count(shard.begin(), shard.end(), s)));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (shard[i] == s) map[std::move(entries[i].first)].push_back(entries[i].second);
    }
  });
  return {};
}

DbResult<void> HashIndex::remove(const PropertyValue& value, const Uuid& node_id) {
  remove_id(shards_[shard_of(value)], value, node_id);
  return {};
}

DbResult<std::vector<Uuid>> HashIndex::query(const IndexQuery& query) const {
  const auto* eq = std::get_if<IndexQuery::Equals>(&query.q);
  if (!eq) return std::unexpected(DbError::index("Hash index only supports equality queries"));
  const Map& shard = shards_[shard_of(eq->value)];
  auto it = shard.find(eq->value);
  // The stored identity is looser than equality only for NaN, which equals
  // nothing.
  if (it == shard.end() || !it->first.eq(eq->value)) return std::vector<Uuid>{};
  return it->second;
}

DbResult<void> HashIndex::clear() {
  for (Map& shard : shards_) shard.clear();
  return {};
}

void HashIndex::visit_lists(const std::function<void(const PropertyValue&, std::span<const Uuid>)>& visit) const {
  for (const Map& shard : shards_) {
    for (const auto& [key, ids] : shard) visit(key, ids);
  }
}

std::uint64_t HashIndex::len() const {
  std::uint64_t n = 0;
  for (const Map& shard : shards_) n += shard.size();
  return n;
}

}  // namespace zudizid::index
