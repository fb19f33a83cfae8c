#include "kv/public/leaf_reads.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/log.h"
#include "kv/hot_alloc.h"
#include "kv/sync/concurrency_control.h"
#include "kv/tree/tree.h"
#include "kv/tree/prefetch.h"

namespace kelm {

namespace {

int cmp(Bytes a, Bytes b) {
  auto o = IVec::compare(a, b);
  return o < 0 ? -1 : (o > 0 ? 1 : 0);
}

Error defect_error(const NodeDefect& d) {
  ZLOG(Error, "kelm::tree", "engine defect: {}", d.text);
  return Error::reportable_bug(d.text);
}

// The leaf whose range holds `at`: `next` (the right sibling of the leaf read
// before, 0: none) when it still does, else the leaf a descent finds. A
// sibling that split, merged or was freed since falls back to the descent.
// The step onto a sibling reads it as a scan does (ReadKind::ScanStep): a
// walk counts in the cache by the leaf it starts at alone.
Result<tree::View> leaf_at(TreeInner& t, Bytes at, PageId next, const Guard& guard) {
  if (next != 0) {
    auto sib = t.view_for_pid(next, guard, pagecache::ReadKind::ScanStep);
    if (!sib) return std::unexpected(sib.error());
    if (*sib) {
      const Node& n = (*sib)->node();
      if (n.is_leaf() && !n.merging && cmp(n.lo.bytes(), at) <= 0 && (n.hi.empty() || cmp(at, n.hi.bytes()) < 0))
        return **sib;
    }
  }
  auto v = t.view_for_key(at, guard);
  if (v && v->node().is_index()) throw NodeDefect{"assertion failed: !self.data.is_index()"};
  return v;
}

// The leaves a scan reads next, as their parent lists them, so that their
// loads overlap: a leaf found through its left sibling's `next` costs a
// chain of dependent misses (its slot, its page record, then its buffer),
// paid one leaf after another. With the pids known ahead, each step asks
// for the slot of the leaf kFar steps on, the page record of the leaves
// kNear steps on and the entry buffer of the next one, each of which the
// steps before brought close. Hints only: what is read is decided by the
// scan itself (leaf_at), and a stale hint costs a wasted load at most.
class LeafAhead {
 public:
  // The scan reads `pid`, the leaf whose range holds `at`.
  void step(TreeInner& t, Bytes at, PageId pid, const Guard& guard) {
    if (pos_ + 1 < pids_.size() && pids_[pos_ + 1] == pid) {
      ++pos_;
    } else if (!(pos_ < pids_.size() && pids_[pos_] == pid)) {
      try {
        refill(t, at, pid, guard);
      } catch (const NodeDefect&) {
        pids_.clear();  // the scan's own reads meet (and report) whatever this was
      }
    }
    auto& table = t.pc().table();
    for (size_t d = 1; d <= kFar && pos_ + d < pids_.size(); ++d) {
      const PageId p = pids_[pos_ + d];
      if (d == kFar) {
        __builtin_prefetch(&table.slot(p));
        continue;
      }
      const pagecache::Page* page = table.slot(p).load(std::memory_order_acquire);
      if (page == nullptr) continue;
      if (d > 1) {
        const auto* b = reinterpret_cast<const char*>(page);
        for (size_t at = 0; at < sizeof(pagecache::Page); at += 64) __builtin_prefetch(b + at);
        continue;
      }
      if (!page->update) continue;
      if (const auto* n = std::get_if<Node>(&*page->update)) {
        if (const auto* lf = std::get_if<Leaf>(&n->data)) lf->prefetch_all();
      }
    }
  }
  bool known() const { return pos_ + 1 < pids_.size(); }

 private:
  static constexpr size_t kFar = 4;
  // The children of the index node just above the leaf for `at`, from the
  // one that is `pid` on; none when the walk does not find it there.
  void refill(TreeInner& t, Bytes at, PageId pid, const Guard& guard) {
    pids_.clear();
    pos_ = 0;
    PageId cursor = t.root.load(std::memory_order_acquire);
    for (int depth = 0; depth < 64; ++depth) {
      auto v = t.pc().get(cursor, guard);
      if (!v || !*v) return;
      const Node& n = (*v)->as_node();
      if (n.is_leaf() || n.merging || cmp(at, n.lo.bytes()) < 0 || (!n.hi.empty() && cmp(at, n.hi.bytes()) >= 0))
        return;
      const auto [i, child] = n.index_next_node(at);
      if (child == pid) {
        const auto& ptrs = n.index().pointers;
        for (size_t j = i; j < ptrs.size(); ++j) {
          const PageId p = ptrs[j];
          if (p >= (1ull << pagecache::PageTable::kMaxPidBits) || pagecache::is_reserved_pid(p)) break;
          pids_.push_back(p);
        }
        return;
      }
      cursor = child;
    }
  }
  std::vector<PageId> pids_;
  size_t pos_ = 0;
};

}  // namespace

Result<uint64_t> count_keys(const Tree& tree, Bytes lo, Bytes hi, const KeyFilter& keep) {
  uint64_t n = 0;
  std::vector<uint8_t> at(lo.begin(), lo.end());
  std::vector<uint8_t> full;
  PageId next = 0;
  bool done = !hi.empty() && cmp(Bytes(at), hi) >= 0;
  while (!done) {
    auto cc = tree::concurrency_control().read();
    auto guard = pin();
    try {
      auto v = leaf_at(*tree.inner(), Bytes(at), next, guard);
      if (!v) return std::unexpected(v.error());
      const Node& node = v->node();
      const Leaf& leaf = node.leaf();
      const Bytes enc = node.prefix_encode(Bytes(at));
      size_t pos = leaf.search(enc).second;
      // Every key of the leaf lies below its hi: with hi at or below the
      // bound, no key needs comparing.
      const bool all_below = hi.empty() || (!node.hi.empty() && cmp(node.hi.bytes(), hi) <= 0);
      if (all_below && !keep) {
        n += leaf.size() - pos;
      } else {
        const Bytes prefix = node.lo.bytes().subspan(0, node.prefix_len);
        for (; pos < leaf.size() && !done; ++pos) {
          const Bytes stored = leaf.key(pos);
          full.assign(prefix.begin(), prefix.end());
          full.insert(full.end(), stored.begin(), stored.end());
          if (!all_below && cmp(Bytes(full), hi) >= 0) {
            done = true;
          } else if (!keep || keep(Bytes(full))) {
            ++n;
          }
        }
      }
      if (node.hi.empty()) {
        done = true;
      } else if (!done) {
        at.assign(node.hi.data(), node.hi.data() + node.hi.size());
        next = node.next;
        done = !hi.empty() && cmp(Bytes(at), hi) >= 0;
      }
    } catch (const NodeDefect& d) {
      return std::unexpected(defect_error(d));
    }
  }
  return n;
}

Result<void> visit_leaves(const Tree& tree, const Bound& lo, const Bound& hi, const LeafVisitor& visit) {
  const bool hi_bounded = hi.kind != Bound::Kind::Unbounded;
  const bool hi_included = hi.kind == Bound::Kind::Included;
  // What remains starts at `at` (all keys when unbounded), excluding `at`
  // itself while `excluded`.
  std::vector<uint8_t> at(lo.key.bytes().begin(), lo.key.bytes().end());
  if (lo.kind == Bound::Kind::Unbounded) at.clear();
  bool excluded = lo.kind == Bound::Kind::Excluded;
  std::vector<uint8_t> full;
  PageId next = 0;
  TreeInner& t = *tree.inner();
  // Whether the walk goes on at `at`: it is still inside the range.
  auto inside = [&] {
    if (!hi_bounded) return true;
    const int c = cmp(Bytes(at), hi.key.bytes());
    return c < 0 || (c == 0 && !excluded && hi_included);
  };
  // The leaves are read in batches under one hold of the shared side and
  // one pin, then visited after the shared side is released: a scan of
  // small leaves pays for the two once per batch, not once per leaf. Each
  // leaf is the installed node, which never changes; the pin keeps it
  // readable through the visits. The batches grow from one leaf to kBatch,
  // so a visit that stops early has read few leaves beyond its own.
  constexpr size_t kBatch = 8;
  size_t batch = 1;
  struct Step {
    const Node* node;
    size_t pos;  // the first entry in the range
  };
  Step steps[kBatch];
  std::vector<Bytes> key_views, value_views;
  LeafAhead ahead;
  bool more = inside();
  while (more) {
    auto guard = pin();
    try {
      size_t n = 0;
      {
        auto cc = tree::concurrency_control().read();
        while (more && n < batch) {
          Result<tree::View> v = leaf_at(t, Bytes(at), next, guard);
          if (!v) return std::unexpected(v.error());
          const Node& node = v->node();
          const Leaf& leaf = node.leaf();
          // A walk of a few leaves needs no parent; a longer one reads ahead.
          if (batch > 1) ahead.step(t, Bytes(at), v->pid, guard);
          if (!ahead.known()) tree::prefetch_next_leaf(t.pc(), node.next);
          const Bytes enc = node.prefix_encode(Bytes(at));
          // A step onto a right sibling starts at its lo, at or below every
          // key of it: no search.
          size_t pos = 0;
          if (excluded || cmp(node.lo.bytes(), Bytes(at)) < 0) {
            auto [found, i] = leaf.search(enc);
            pos = excluded && found ? i + 1 : i;
          }
          steps[n++] = {&node, pos};
          if (node.hi.empty()) {
            more = false;
          } else {
            at.assign(node.hi.data(), node.hi.data() + node.hi.size());
            excluded = false;
            next = node.merging ? 0 : node.next;
            more = inside();
          }
        }
      }
      batch = std::min(kBatch, batch * 2);
      for (size_t s = 0; s < n; ++s) {
        const Node& node = *steps[s].node;
        const Leaf& leaf = node.leaf();
        const size_t pos = steps[s].pos;
        // The full key: the prefix, written once per leaf, then each stored key.
        const Bytes prefix = node.lo.bytes().subspan(0, node.prefix_len);
        if (full.size() < prefix.size()) full.resize(prefix.size());
        if (!prefix.empty()) std::memcpy(full.data(), prefix.data(), prefix.size());
        // Views of the entries from `pos`, read from the leaf's table once.
        const size_t count = leaf.size() - pos;
        if (key_views.size() < count) {
          key_views.resize(count);
          value_views.resize(count);
        }
        for (size_t i = 0; i < count; ++i) {
          key_views[i] = leaf.key(pos + i);
          value_views[i] = leaf.value(pos + i);
        }
        LeafEntries all(key_views.data(), value_views.data(), count, prefix.size(), &full);
        // Every key of the leaf lies below its hi: with hi at or below the
        // bound, no key needs comparing. Otherwise the entries end at the
        // first key beyond the bound, which ends the walk (such a leaf is
        // the last one read).
        size_t end = all.size();
        if (hi_bounded && (node.hi.empty() || cmp(node.hi.bytes(), hi.key.bytes()) > 0)) {
          for (size_t i = 0; i < end; ++i) {
            const int c = cmp(all.key(i), hi.key.bytes());
            if (c > 0 || (c == 0 && !hi_included)) end = i;
          }
        }
        LeafEntries entries(key_views.data(), value_views.data(), end, prefix.size(), &full);
        if (end > 0 && !visit(entries)) return {};
      }
    } catch (const NodeDefect& d) {
      return std::unexpected(defect_error(d));
    }
  }
  return {};
}

Result<void> visit_range(const Tree& tree, const Bound& lo, const Bound& hi, const RangeVisitor& visit) {
  return visit_leaves(tree, lo, hi, [&](LeafEntries& entries) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (!visit(entries.key(i), entries.value(i))) return false;
    return true;
  });
}

struct AscendingReader::Kept {
  std::optional<Node> leaf;
};

AscendingReader::AscendingReader(Tree tree) : tree_(std::move(tree)), kept_(std::make_unique<Kept>()) {}
AscendingReader::~AscendingReader() = default;
AscendingReader::AscendingReader(AscendingReader&&) noexcept = default;
AscendingReader& AscendingReader::operator=(AscendingReader&&) noexcept = default;

Result<std::optional<IVec>> AscendingReader::get(Bytes key) {
  std::optional<Node>& leaf_ = kept_->leaf;
  auto cc = tree::concurrency_control().read();
  auto guard = pin();
  try {
    const bool inside = leaf_ && cmp(key, leaf_->lo.bytes()) >= 0 &&
                        (leaf_->hi.empty() || cmp(key, leaf_->hi.bytes()) < 0);
    if (!inside) {
      auto v = tree_.inner()->view_for_key(key, guard);
      if (!v) return std::unexpected(v.error());
      leaf_ = v->node().clone();
    }
    auto i = leaf_->leaf_find(key);
    if (!i) return std::optional<IVec>();
    return std::optional<IVec>(leaf_->leaf().value_ivec(*i));
  } catch (const NodeDefect& d) {
    leaf_.reset();
    return std::unexpected(defect_error(d));
  }
}

struct PinnedAscendingReader::Kept {
  Guard guard = pin();
  const Node* leaf = nullptr;
};

PinnedAscendingReader::PinnedAscendingReader(Tree tree) : tree_(std::move(tree)), kept_(std::make_unique<Kept>()) {}
PinnedAscendingReader::~PinnedAscendingReader() = default;

namespace {
// The kept leaf and the position of `key` in it (none: absent).
Result<std::optional<size_t>> pinned_find(const Tree& tree, const Node*& leaf, const Guard& guard, Bytes key) {
  auto cc = tree::concurrency_control().read();
  try {
    const bool inside = leaf != nullptr && cmp(key, leaf->lo.bytes()) >= 0 &&
                        (leaf->hi.empty() || cmp(key, leaf->hi.bytes()) < 0);
    if (!inside) {
      leaf = nullptr;
      auto v = tree.inner()->view_for_key(key, guard);
      if (!v) return std::unexpected(v.error());
      // An installed node never changes, and the guard keeps it readable
      // after it is replaced.
      leaf = &v->node();
      leaf->leaf().prefetch();
    }
    return leaf->leaf_find(key);
  } catch (const NodeDefect& d) {
    leaf = nullptr;
    return std::unexpected(defect_error(d));
  }
}
}  // namespace

Result<std::optional<Bytes>> PinnedAscendingReader::get(Bytes key) {
  auto i = pinned_find(tree_, kept_->leaf, kept_->guard, key);
  if (!i) return std::unexpected(i.error());
  if (!*i) return std::optional<Bytes>();
  return std::optional<Bytes>(kept_->leaf->leaf().value(**i));
}

Result<std::optional<IVec>> PinnedAscendingReader::get_shared(Bytes key) {
  auto i = pinned_find(tree_, kept_->leaf, kept_->guard, key);
  if (!i) return std::unexpected(i.error());
  if (!*i) return std::optional<IVec>();
  return std::optional<IVec>(kept_->leaf->leaf().value_ivec(**i));
}

struct ReadOnce::Scope {
  explicit Scope(const Tree& t) : tree(t), mark(t.inner()->pc()) {}
  Tree tree;  // keeps the engine, and so its page cache, alive
  pagecache::ReadOnce mark;
};

ReadOnce::ReadOnce(const Tree& tree) : scope_(std::make_unique<Scope>(tree)) {}

ReadOnce::~ReadOnce() {
  // Short of memory, the leaves stay cached: nothing leaves a destructor.
  try {
    {
      auto cc = tree::concurrency_control().read();
      auto guard = pin();
      scope_->mark.release(guard);
    }
    Guard::flush_thread();
  } catch (const std::bad_alloc&) {
  }
}

void collect_retired() { Guard::flush_thread(); }

void release_free_memory() { release_hot_caches(); }

}  // namespace kelm
