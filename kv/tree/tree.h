// The engine's side of a named tree: the state a `Tree` handle points to
// (`TreeInner`, kv/public/tree.h has the handle, batches and iterators) and
// the B-link tree algorithms beneath them.
//
// Every operation pins an epoch guard, then takes the shared side of the
// process-wide concurrency control (a write batch takes the exclusive side).
// Writers never lock pages: each change is one page-cache compare-and-swap
// against the view read earlier; a thread that loses re-reads, and any thread
// that meets a half-done split or an announced merge finishes it.
//
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kv/config/config.h"
#include "kv/epoch/epoch.h"
#include "kv/error.h"
#include "kv/ivec.h"
#include "common/oneshot.h"
#include "common/thread_annotations.h"
#include "kv/pagecache/page_cache.h"
#include "kv/public/tree.h"
#include "kv/tree/node.h"

namespace kelm {

// The flusher slot of a context: at most one background flusher.
struct FlusherSlot {
  std::mutex mu;
  std::unique_ptr<pagecache::FlusherHandle> flusher GUARDED_BY(mu);
};

// What the Db and every tree handle of one open engine share.
struct Context {
  config::RunningConfig config;
  std::shared_ptr<pagecache::PageCache> pagecache;
  std::shared_ptr<FlusherSlot> flusher;
};

namespace tree {

// Process-wide switch for node merges (on by default).
void set_merges_enabled(bool on);
bool merges_enabled();

// The result of reading one tree page.
struct View {
  pagecache::PageView node_view;
  PageId pid = 0;
  uint64_t size = 0;
  const Node& node() const { return node_view.as_node(); }
};

// Where a key's entry lies: its leaf (null: the key is absent) and its
// position there.
struct Found {
  const Leaf* leaf = nullptr;
  size_t pos = 0;
  explicit operator bool() const { return leaf != nullptr; }
  Bytes value() const { return leaf->value(pos); }
};

// The entry of `key` in `t`, readable while `guard` stays pinned. The leaf
// is read under the shared side of the concurrency control, which is
// released on return.
Result<Found> find(const Tree& t, Bytes key, const Guard& guard);

}  // namespace tree

class TreeInner {
 public:
  TreeInner(IVec name, Context ctx, PageId root);
  ~TreeInner();
  TreeInner(const TreeInner&) = delete;
  TreeInner& operator=(const TreeInner&) = delete;

  // ---- B-link algorithms (callers hold a guard and the shared control) ----
  // `kind`: how the read counts in the page cache (pagecache::ReadKind).
  Result<std::optional<tree::View>> view_for_pid(PageId pid, const Guard& guard,
                                                 pagecache::ReadKind kind = pagecache::ReadKind::Point);
  Result<tree::View> view_for_key(Bytes key, const Guard& guard);
  Result<void> split_node(const tree::View& view, const std::optional<tree::View>& parent, PageId root_pid,
                          const Guard& guard);
  Result<bool> root_hoist(PageId from, PageId to, const IVec& at, const Guard& guard);
  // One attempt: outer none = conflict; otherwise the previous value.
  Result<std::optional<std::optional<IVec>>> insert_inner(Bytes key, const std::optional<IVec>& value,
                                                          const Guard& guard);
  // The same for a key held in an IVec: a new long key is stored as a slice
  // of it rather than a copy (a batch's keys).
  Result<std::optional<std::optional<IVec>>> insert_inner(const IVec& key, const std::optional<IVec>& value,
                                                          const Guard& guard);
  template <class Key>
  Result<std::optional<std::optional<IVec>>> insert_key(const Key& key, const std::optional<IVec>& value,
                                                        const Guard& guard);
  Result<void> merge_node(const tree::View& parent, PageId child, const Guard& guard);

  IVec name;
  Context ctx;
  std::atomic<PageId> root;
  pagecache::PageCache& pc() { return *ctx.pagecache; }
};

}  // namespace kelm
