#include "index/hash_index.h"

#include <algorithm>
#include <cstdint>

#include "common/parallel.h"

namespace zudizid::index {

static_assert(sizeof(std::uint64_t) == sizeof(std::size_t), "shard_of takes the hash's top four bits");

DbResult<void> HashIndex::insert(PropertyValue value, const Uuid& node_id) {
  const std::uint64_t hash = IdListMap::hash_of(value);
  shards_[shard_of(hash)].add(std::move(value), hash, node_id);
  return {};
}

DbResult<void> HashIndex::insert_batch(std::vector<std::pair<PropertyValue, Uuid>> entries) {
  constexpr std::size_t kSmall = 4096, kPiece = 16384;
  if (entries.size() < kSmall) {
    for (auto& [value, id] : entries) insert(std::move(value), id);
    return {};
  }
  // Each entry's hash first, in pieces in parallel; then the entries' numbers
  // grouped by shard, in batch order; then every shard takes its entries on
  // a thread of its own, with room for them all as keys of their own so
  // that it does not grow as it fills.
  std::vector<std::uint64_t> hashes(entries.size());
  common::parallel_for((entries.size() + kPiece - 1) / kPiece, common::small_team(), [&](std::size_t p) {
    const std::size_t end = std::min(entries.size(), (p + 1) * kPiece);
    for (std::size_t i = p * kPiece; i < end; ++i) hashes[i] = IdListMap::hash_of(entries[i].first);
  });
  std::array<std::size_t, kShards + 1> starts{};
  for (std::uint64_t h : hashes) ++starts[shard_of(h) + 1];
  for (std::size_t s = 0; s < kShards; ++s) starts[s + 1] += starts[s];
  std::vector<std::uint32_t> order(entries.size());
  {
    std::array<std::size_t, kShards> next{};
    std::copy(starts.begin(), starts.end() - 1, next.begin());
    for (std::size_t i = 0; i < hashes.size(); ++i) order[next[shard_of(hashes[i])]++] = static_cast<std::uint32_t>(i);
  }
  common::parallel_for(kShards, common::small_team(), [&](std::size_t s) {
    IdListMap& map = shards_[s];
    map.reserve(map.size() + (starts[s + 1] - starts[s]));
    for (std::size_t k = starts[s]; k < starts[s + 1]; ++k) {
      const std::uint32_t i = order[k];
      map.add(std::move(entries[i].first), hashes[i], entries[i].second);
    }
    map.trim();
  });
  return {};
}

DbResult<void> HashIndex::remove(const PropertyValue& value, const Uuid& node_id) {
  const std::uint64_t hash = IdListMap::hash_of(value);
  shards_[shard_of(hash)].remove(value, hash, node_id);
  return {};
}

DbResult<std::vector<Uuid>> HashIndex::query(const IndexQuery& query) const {
  const auto* eq = std::get_if<IndexQuery::Equals>(&query.q);
  if (!eq) return std::unexpected(DbError::index("Hash index only supports equality queries"));
  const std::uint64_t hash = IdListMap::hash_of(eq->value);
  const IdListMap::Entry* entry = shards_[shard_of(hash)].find(eq->value, hash);
  // The stored identity is looser than equality only for NaN, which equals
  // nothing.
  if (entry == nullptr || !entry->key.eq(eq->value)) return std::vector<Uuid>{};
  const std::span<const Uuid> ids = entry->ids.ids();
  return std::vector<Uuid>(ids.begin(), ids.end());
}

DbResult<void> HashIndex::clear() {
  for (IdListMap& shard : shards_) shard.clear();
  return {};
}

void HashIndex::visit_lists(const std::function<void(const PropertyValue&, std::span<const Uuid>)>& visit) const {
  for (const IdListMap& shard : shards_) {
    for (const IdListMap::Entry& entry : shard.entries()) visit(entry.key, entry.ids.ids());
  }
}

std::uint64_t HashIndex::len() const {
  std::uint64_t n = 0;
  for (const IdListMap& shard : shards_) n += shard.size();
  return n;
}

}  // namespace zudizid::index
