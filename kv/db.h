// The engine's side of a Db (kv/public/db.h): the state its copies share
// and the META lookups behind `open_tree`.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "kv/config/config.h"
#include "kv/public/db.h"
#include "kv/tree/tree.h"

namespace kelm {

// What every copy of a Db shares: the engine's context and the handles of
// the trees it has opened.
struct Db::State {
  Context ctx;
  mutable std::shared_mutex mu;
  std::unordered_map<IVec, Tree, IVecHash> trees;
};

inline const Context& Db::context() const { return state_->ctx; }

namespace tree {
// The root of `name` recorded in META; CollectionNotFound when absent.
Result<PageId> pid_for_name(pagecache::PageCache& pc, Bytes name, const Guard& guard);
// Creates `name` (leaf, root, META entry) unless another writer did first;
// returns its root.
Result<PageId> create_or_find(pagecache::PageCache& pc, Bytes name, const Guard& guard);
}  // namespace tree

}  // namespace kelm
