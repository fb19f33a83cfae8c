// Hash index: equality lookups only.
//
// Keys are matched by PropertyValue equality, so Int 1 and Float 1.0 are
// different keys and -0.0 finds 0.0. A Float NaN equals nothing: queries
// never find a NaN key, but all NaN keys share one stored identity so that
// removing (NaN, id) takes the id out again (see value_keys.h).
// Each key's id list keeps insertion order, may repeat an id, and is never
// empty while the key exists.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "index/id_list_map.h"
#include "index/index.h"

namespace zudizid::index {

class HashIndex final : public Index {
 public:
  DbResult<void> insert(PropertyValue value, const Uuid& node_id) override;
  // The entries in order; a large batch fills the shards on several threads.
  DbResult<void> insert_batch(std::vector<std::pair<PropertyValue, Uuid>> entries) override;
  DbResult<void> remove(const PropertyValue& value, const Uuid& node_id) override;
  DbResult<std::vector<Uuid>> query(const IndexQuery& query) const override;
  DbResult<void> clear() override;
  // Distinct keys, not ids.
  std::uint64_t len() const override;

  // Every key with its ids in their order, shard by shard (no other order):
  // what a clean close stores so that the next open loads the index from its
  // lists instead of the records. The caller keeps writers out.
  void visit_lists(const std::function<void(const PropertyValue& key, std::span<const Uuid> ids)>& visit) const;

 private:
  // The keys are spread over the shards by the top bits of their hash (the
  // shard's table uses the low ones): a key and all its ids live in one
  // shard, so each shard is a hash index of its own.
  static constexpr std::size_t kShards = 16;
  static std::size_t shard_of(std::uint64_t hash) { return static_cast<std::size_t>(hash >> 60); }

  std::array<IdListMap, kShards> shards_;
};

}  // namespace zudizid::index
