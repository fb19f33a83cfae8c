// B-link tree algorithms: descent with move-right, splits finished by any
// thread, root growth, single-key writes and cooperative merges.
#include <algorithm>
#include <iterator>
#include <thread>

#include "common/log.h"
#include "kv/tree/split_rules.h"
#include "kv/tree/tree.h"

namespace kelm {

using pagecache::CasOutcome;
using tree::View;

namespace {

constexpr const char* kTarget = "kelm::tree";
// Bounds the restarts and steps of one descent, so that a walk that makes no progress ends in a
// defect instead of looping forever.
constexpr size_t kMaxPasses = 1000000;
std::atomic<bool> g_merges{true};

// Broken tree invariants are thrown, while failures of the page cache travel as Result errors;
// callers in this code handle the two differently.
[[noreturn]] void defect(std::string text) { throw NodeDefect{std::move(text)}; }

int cmp(Bytes a, Bytes b) {
  auto o = IVec::compare(a, b);
  return o < 0 ? -1 : (o > 0 ? 1 : 0);
}

size_t common_prefix(Bytes a, Bytes b) {
  size_t n = std::min(a.size(), b.size()), i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Checks a node that came out of a split. Such a node has the split key as one of its bounds, so
// both cannot be empty. An empty `lo` marks the leftmost node, which can have no shared prefix,
// and both bounds must be long enough to contain the prefix where one is set.
void check_bounds(const Node& n, const char* self) {
  std::string s(self);
  if (n.lo.empty() && n.hi.empty()) defect("assertion failed: !(" + s + ".lo.is_empty() && " + s + ".hi.is_empty())");
  if (n.lo.empty() && n.prefix_len > 0)
    defect("assertion failed: !(" + s + ".lo.is_empty() && (" + s + ".prefix_len > 0))");
  if (n.lo.size() < n.prefix_len) defect("assertion failed: " + s + ".lo.len() >= " + s + ".prefix_len as usize");
  if (n.hi.size() < n.prefix_len) defect("assertion failed: " + s + ".hi.len() >= " + s + ".prefix_len as usize");
  if (!n.lo.empty() && !n.hi.empty() && !(n.lo < n.hi)) defect(n.debug());
}

// Re-encodes stored keys from (old prefix bytes) to a new prefix length.
void reencode(HotVector<IVec>& keys, Bytes old_prefix, size_t new_len) {
  if (old_prefix.size() == new_len) return;
  for (auto& k : keys) k = Node::prefix_decode(old_prefix, k, new_len);
}

View make_view(const pagecache::PageView& pv, PageId pid) { return View{pv, pid, pv.read->log_size()}; }

}  // namespace

namespace tree {
void set_merges_enabled(bool on) { g_merges.store(on); }
bool merges_enabled() { return g_merges.load(std::memory_order_relaxed); }
// A leaf splits at 17 entries into 9 and 8, an index node at 257 into 129 and 128. Both results
// lie well above the limits of should_merge, so a fresh half is not merged straight away. Keep
// that gap when changing either pair of numbers.
bool should_split(const Node& n) { return n.is_index() ? n.len() > 256 : n.len() > 16; }
bool should_merge(const Node& n) { return n.is_index() ? n.len() < 64 : n.len() < 4; }

SplitHalves split_halves(const Node& old) { return split_halves(old.clone()); }

// Cuts a node into two halves that meet at the returned key: it becomes the upper bound of the
// left half and the lower bound of the right. The left half still has the old `next`; the caller
// sets it once the right half has a page id.
SplitHalves split_halves(Node&& old) {
  // `left` takes the node; the entries of the right half move on, so no
  // entry is copied (a shared string keeps its one reference).
  Node left = std::move(old);
  const uint8_t old_prefix_len = left.prefix_len;
  size_t n = left.len();
  // The left half gets the extra entries: 17 gives 9 and 8. At least three entries are needed, or
  // the right half would be empty and have no first key to split at.
  size_t keep = n / 2 + 1;
  // `left.lo` stays as it is until the halves are built.
  Bytes old_prefix = left.lo.bytes().subspan(0, old_prefix_len);
  Node right;
  right.hi = left.hi;
  right.next = left.next;
  std::vector<uint8_t> split(old_prefix.begin(), old_prefix.end());
  const bool leaf = left.is_leaf();
  if (leaf) {
    const Leaf& lf = left.leaf();
    const Bytes a = lf.key(keep - 1);
    const Bytes b = lf.key(keep);
    // The split key is the shortest start of the right half's first key that still sorts above the
    // left half's last key. Between "apple" and "apricot" the common part is "ap", so "apr" is
    // enough. Stored keys lack the node's prefix, which is why `split` already begins with it.
    size_t c = common_prefix(a, b);
    split.insert(split.end(), b.data(), b.data() + std::min(b.size(), c + 1));
  } else {
    auto& ix = left.index();
    // An index node keeps the whole separator as split key, so the lower bound of the right half
    // is exactly its first key.
    split.insert(split.end(), ix.keys[keep].data(), ix.keys[keep].data() + ix.keys[keep].size());
    Index ri;
    ri.keys.assign(std::make_move_iterator(ix.keys.begin() + keep), std::make_move_iterator(ix.keys.end()));
    ri.pointers.assign(ix.pointers.begin() + keep, ix.pointers.end());
    ix.keys.resize(keep);
    ix.pointers.resize(keep);
    ix.keys.shrink_to_fit();
    ix.pointers.shrink_to_fit();
    right.data = std::move(ri);
  }
  // An empty lower bound stands for the leftmost node, so a right half must not get one.
  if (split.empty()) defect("assertion failed: !split_point.is_empty()");
  IVec at = IVec::from_vec(std::move(split));
  right.lo = at;
  // Keys between two bounds share whatever the bounds have in common, so that much need not be
  // stored. Without an upper bound nothing is known to be shared, and the length is capped at 255
  // to fit its one-byte field.
  right.prefix_len =
      right.hi.empty() ? 0 : static_cast<uint8_t>(std::min<size_t>(255, common_prefix(at.bytes(), right.hi.bytes())));
  // Narrowing a range can only lengthen the shared prefix. With bounds "ab10" and "ac" split at
  // "ab5", the left half goes from "a" to "ab" and the right half stays at "a".
  if (right.prefix_len < old_prefix_len)
    defect(fmt::format("new prefix length {} should be greater than or equal to the old prefix length {}",
                       right.prefix_len, old_prefix_len));
  const uint8_t left_prefix_len =
      static_cast<uint8_t>(std::min<size_t>(255, common_prefix(left.lo.bytes(), at.bytes())));
  if (leaf) {
    // Each half gets a buffer of its own, sized for its entries, with the
    // keys re-encoded on the way where its prefix length changed.
    const Leaf& lf = left.leaf();
    right.data = lf.slice(keep, lf.size(), old_prefix, right.prefix_len);
    Leaf kept = lf.slice(0, keep, old_prefix, left_prefix_len);
    // Replaced only after both slices are taken, because `lf` refers to this very leaf.
    left.leaf() = std::move(kept);
  } else {
    if (right.prefix_len != old_prefix_len) reencode(right.index().keys, old_prefix, right.prefix_len);
    if (left_prefix_len != old_prefix_len) reencode(left.index().keys, old_prefix, left_prefix_len);
  }
  left.hi = at;
  left.prefix_len = left_prefix_len;
  check_bounds(left, "self");
  check_bounds(right, "right");
  return {std::move(left), std::move(right), std::move(at)};
}
}  // namespace tree

using tree::should_merge;
using tree::should_split;

TreeInner::TreeInner(IVec n, Context c, PageId r) : name(std::move(n)), ctx(std::move(c)), root(r) {}

// Reads a page and, if it is a parent with a merge under way, helps to finish that merge and reads
// it again. Callers therefore see no half-merged parent while merges are enabled. An empty
// optional means the page does not exist, typically because a merge freed it.
Result<std::optional<View>> TreeInner::view_for_pid(PageId pid, const Guard& guard, pagecache::ReadKind kind) {
  for (;;) {
    auto g = pc().get(pid, guard, kind);
    if (!g) return std::unexpected(g.error());
    if (!*g) return std::optional<View>();
    View v = make_view(**g, pid);
    const Node& n = v.node();
    if (tree::merges_enabled() && n.merging_child != 0) {
      if (auto m = merge_node(v, n.merging_child, guard); !m) return std::unexpected(m.error());
      continue;
    }
    return std::optional<View>(v);
  }
}

// Walks from the root to the leaf whose range holds the key, repairing unfinished splits and
// starting merges on the way. After a change to the tree, or on meeting a node that no longer
// fits, it starts over from the root, since the views gathered so far may be outdated.
Result<View> TreeInner::view_for_key(Bytes key, const Guard& guard) {
  PageId cursor = root.load(std::memory_order_acquire);
  PageId root_pid = cursor;
  // `parent` is the index node the walk last came down through. `unsplit_parent` is the same node,
  // remembered when the walk had to step right below it, which shows that it lacks an entry for
  // the sibling.
  std::optional<View> parent, unsplit_parent;
  bool took_leftmost = false;
  // Splits, parent fix-ups, root hoists and merge starts are upkeep: the
  // tree answers correctly without them (a B-link walk follows `next`
  // across an unlinked split, and an oversized or undersized node is still
  // a node). Once one fails (the log has stopped: disk full, write error),
  // the walk goes on without upkeep, so already stored data stays readable;
  // a write still fails when it links its own change.
  bool upkeep = true;
  auto skip_upkeep = [&](const Error& e) {
    ZLOG(Debug, kTarget, "tree upkeep skipped for this walk: {}", e.display());
    upkeep = false;
  };
  auto restart = [&](int line) {
    ZLOG(Trace, kTarget, "retrying at line {} when cursor was {}", line, cursor);
    cursor = root_pid = root.load(std::memory_order_acquire);
    parent.reset();
    unsplit_parent.reset();
    took_leftmost = false;
  };
  for (size_t pass = 0; pass < kMaxPasses; ++pass) {
    auto got = view_for_pid(cursor, guard);
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      restart(1651);
      continue;
    }
    View view = **got;
    const Node& node = view.node();
    node.prefetch_for_descent();
    // This node is being folded into its left sibling, which may already hold its entries, so
    // nothing may be read from or written to it here.
    if (node.merging) {
      restart(1661);
      continue;
    }
    // The lower bound is inclusive and the upper one exclusive, an empty upper bound meaning no
    // limit. Siblings are linked to the right only, so a key below `lo` cannot be reached from
    // here and forces a restart.
    bool overshot = cmp(key, node.lo.bytes()) < 0;
    bool undershot = !node.hi.empty() && cmp(key, node.hi.bytes()) >= 0;
    if (overshot) {
      restart(1670);
      continue;
    }
    if (upkeep && should_split(node)) {
      // The walk restarts whether or not the split was installed, because `view` and perhaps the
      // parent are stale after either outcome. After an error the next round passes this node
      // without splitting it.
      if (auto s = split_node(view, parent, root_pid, guard); !s) skip_upkeep(s.error());
      restart(1675);
      continue;
    }
    if (undershot) {
      if (node.next == 0) defect("if our hi bound is not Inf (inity), we should have a right sibling");
      cursor = node.next;
      // The parent is noted at the first step to the right and kept over further steps; the entry
      // added later is for the sibling where the walk stops.
      if (!unsplit_parent && parent) {
        unsplit_parent = parent;
      } else if (upkeep && !parent && node.lo.empty()) {
        if (unsplit_parent) defect("assertion failed: unsplit_parent.is_none()");
        if (view.pid != root_pid)
          defect(fmt::format("assertion failed: `(left == right)` left: `{}`, right: `{}`", view.pid, root_pid));
        // The leftmost node at the top level has a right sibling but no parent: the root was split
        // and no new root was installed. If another thread wins the hoist, the walk simply carries
        // on to the sibling.
        auto h = root_hoist(root_pid, node.next, node.hi, guard);
        if (!h) skip_upkeep(h.error());
        else if (*h) {
          restart(1697);
          continue;
        }
      }
      continue;
    }
    if (unsplit_parent && !upkeep) unsplit_parent.reset();
    if (unsplit_parent) {
      View up = *unsplit_parent;
      unsplit_parent.reset();
      Node copy = up.node().clone_with_room(1);
      // The sibling's lower bound becomes its separator in the parent.
      if (!copy.parent_split(node.lo.bytes(), cursor)) {
        restart(1713);
        continue;
      }
      // Losing this race is not treated as an error: the sibling stays reachable through `next`,
      // and a later walk that has to step right tries again.
      if (auto r = pc().replace(up.pid, up.node_view, std::move(copy), guard); !r) skip_upkeep(r.error());
    }
    // The first child of a parent is left out because merging goes into a left sibling, and
    // merge_node looks for one among the earlier pointers of the same parent.
    if (upkeep && tree::merges_enabled() && parent && !took_leftmost && should_merge(node)) {
      const Node& pnode = parent->node();
      if (pnode.merging_child != 0) defect("assertion failed: parent.merging_child.is_none()");
      if (!pnode.merging) {
        // Announcing the merge on the parent makes it visible to other threads, which can then
        // finish it through view_for_pid. The link is made against the view read on the way down,
        // so if the parent has changed since, nothing is installed and the small node is used as
        // it is.
        auto l = pc().link(parent->pid, parent->node_view, Link(link::ParentMergeIntention{cursor}), guard);
        if (!l) skip_upkeep(l.error());
        else if (l->installed) {
          View pv = make_view(l->view, parent->pid);
          if (auto m = merge_node(pv, cursor, guard); !m) return std::unexpected(m.error());
          restart(1751);
          continue;
        }
      }
    }
    if (node.is_leaf()) return view;
    auto [pos, child] = node.index_next_node(key);
    took_leftmost = pos == 0;
    // From here on this node is the parent, and a note about a missing sibling from the level
    // above no longer applies.
    parent = view;
    unsplit_parent.reset();
    cursor = child;
  }
  defect(fmt::format("cannot find pid {} in view_for_key, looking for key {} in tree", cursor,
                     IVec::debug_bytes(key)));
}

// The order keeps the tree readable at each point: the right half gets its page first, then the
// left half is replaced and points to it, and only then does the parent learn of it. Stopping
// after the second step still leaves the right half reachable through `next`.
Result<void> TreeInner::split_node(const View& view, const std::optional<View>& parent, PageId root_pid,
                                   const Guard& guard) {
  ZLOG(Trace, kTarget, "splitting node {}", view.pid);
  auto [left, right, at] = tree::split_halves(view.node());
  auto alloc = pc().allocate(pagecache::Update(std::move(right)), guard);
  if (!alloc) return std::unexpected(alloc.error());
  auto [rpid, rview] = *alloc;
  left.next = rpid;
  auto rep = pc().replace(view.pid, view.node_view, std::move(left), guard);
  if (!rep) return std::unexpected(rep.error());
  // Another thread changed the node first. The new page was not linked from anywhere, so it is
  // given back, and the caller's restart looks at the node afresh.
  if (!rep->installed) {
    auto f = pc().free(rpid, rview, guard);
    if (!f) return std::unexpected(f.error());
    if (!f->installed) defect("could not free allocated page");
    return {};
  }
  // The outcome of the replace is checked for errors only; if the parent has changed meanwhile,
  // view_for_key adds the entry on a later walk.
  if (parent) {
    Node copy = parent->node().clone_with_room(1);
    if (!copy.parent_split(at.bytes(), rpid)) return {};
    auto r = pc().replace(parent->pid, parent->node_view, std::move(copy), guard);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  auto h = root_hoist(root_pid, rpid, at, guard);
  if (!h) return std::unexpected(h.error());
  return {};
}

// Puts a new root with two children above the old one: the empty key leads to `from`, `at` leads
// to `to`. Returns false when another thread changed the root first.
Result<bool> TreeInner::root_hoist(PageId from, PageId to, const IVec& at, const Guard& guard) {
  Node nr;
  nr.data = Index{{IVec(), at}, {from, to}};
  auto alloc = pc().allocate(pagecache::Update(std::move(nr)), guard);
  if (!alloc) return std::unexpected(alloc.error());
  auto [pid, view] = *alloc;
  ZLOG(Debug, kTarget, "allocated pid {} in root_hoist", pid);
  auto cas = pc().cas_root_in_meta(name, from, pid, guard);
  if (!cas) return std::unexpected(cas.error());
  // An empty result means the swap in META succeeded; otherwise it carries what was found there
  // instead.
  if (!*cas) {
    ZLOG(Debug, kTarget, "root hoist from {} to {} successful", from, pid);
    // META decides the winner and the in-memory root must follow in the same order. If one thread
    // moved META from 5 to 9 and another from 9 to 12, the second waits here until the first has
    // stored 9. A weak exchange can also fail while the value matches; then it is retried without
    // yielding.
    for (;;) {
      PageId expected = from;
      if (root.compare_exchange_weak(expected, pid, std::memory_order_acq_rel)) break;
      if (expected != from) std::this_thread::yield();
    }
    return true;
  }
  ZLOG(Debug, kTarget, "root hoist from {} to {} failed: {}", from, pid,
       **cas ? "Err(Some(" + std::to_string(**cas) + "))" : std::string("Err(None)"));
  auto f = pc().free(pid, view, guard);
  if (!f) return std::unexpected(f.error());
  if (!f->installed) defect("could not free allocated page");
  return false;
}

namespace {
Bytes bytes_of(Bytes key) { return key; }
Bytes bytes_of(const IVec& key) { return key.bytes(); }
}  // namespace

// Writes or, without a value, deletes one key. An empty outer optional means the leaf changed
// between the read and the link, and the caller has to try again; otherwise the inner optional is
// the previous value, empty if there was none.
template <class Key>
Result<std::optional<std::optional<IVec>>> TreeInner::insert_key(const Key& key, const std::optional<IVec>& value,
                                                                 const Guard& guard) {
  auto v = view_for_key(bytes_of(key), guard);
  if (!v) return std::unexpected(v.error());
  auto [enc, cur] = v->node().node_kv_pair(key);
  using R = std::optional<std::optional<IVec>>;
  // Deleting a missing key or storing the value already present changes nothing, so neither adds a
  // link to the page.
  if (!value && !cur) return R(std::optional<IVec>());
  if (value && cur && *value == *cur) return R(value);
  Link l = value ? Link(link::Set{std::move(enc), *value}) : Link(link::Del{std::move(enc)});
  auto out = pc().link(v->pid, v->node_view, l, guard);
  if (!out) return std::unexpected(out.error());
  if (!out->installed) return R();
  return R(std::move(cur));
}

Result<std::optional<std::optional<IVec>>> TreeInner::insert_inner(Bytes key, const std::optional<IVec>& value,
                                                                   const Guard& guard) {
  return insert_key(key, value, guard);
}

Result<std::optional<std::optional<IVec>>> TreeInner::insert_inner(const IVec& key, const std::optional<IVec>& value,
                                                                   const Guard& guard) {
  return insert_key(key, value, guard);
}

// Finishes an announced merge in four steps: cap the child, fold it into its left sibling, confirm
// on the parent, free the child. Several threads may run this for the same child at once, so each
// step first allows for another thread having done it.
Result<void> TreeInner::merge_node(const View& parent, PageId child, const Guard& guard) {
  ZLOG(Trace, kTarget, "merging child pid {} of parent pid {}", child, parent.pid);
  View child_view;
  for (;;) {
    auto cv = view_for_pid(child, guard);
    if (!cv) return std::unexpected(cv.error());
    // The child is already gone, so another thread has completed the merge.
    if (!*cv) return {};
    if ((*cv)->node().merging) {
      ZLOG(Trace, kTarget, "child pid {} already merging", child);
      child_view = **cv;
      break;
    }
    // The cap stops the child from changing: walks turn away from a merging node, and a write
    // prepared against an older view fails to link. Its contents can then be copied to the sibling
    // without losing an update.
    auto l = pc().link(child, (*cv)->node_view, Link(link::ChildMergeCap{}), guard);
    if (!l) return std::unexpected(l.error());
    if (l->installed) {
      ZLOG(Trace, kTarget, "child pid {} merge capped", child);
      child_view = make_view(l->view, child);
      break;
    }
    ZLOG(Trace, kTarget, "child pid {} merge cap failed, retrying", child);
  }
  const Node& cnode = child_view.node();
  const Node& pnode = parent.node();
  if (!pnode.is_index()) defect("merging child of a leaf parent");
  const auto& ptrs = pnode.index().pointers;
  auto it = std::find(ptrs.begin(), ptrs.end(), child);
  if (it == ptrs.end()) defect("merging child " + std::to_string(child) + " not found in its parent");
  size_t pos = it - ptrs.begin();
  if (pos == 0) defect("merging child must not be the leftmost child of its parent");
  // The search begins at the pointer just before the child. If that page has itself been freed, it
  // falls back one pointer at a time and then follows `next` to the right, which also finds
  // siblings that the parent does not list yet.
  size_t i = pos - 1;
  PageId cursor = ptrs[i];
  for (;;) {
    ZLOG(Trace, kTarget, "cursor_pid is {} while looking for left sibling", cursor);
    auto lv = view_for_pid(cursor, guard);
    if (!lv) return std::unexpected(lv.error());
    if (!*lv) {
      ZLOG(Trace, kTarget, "couldn't retrieve frags for freed (possibly outdated) prospective left sibling with pid {}",
           cursor);
      if (i == 0) {
        ZLOG(Trace, kTarget,
             "failed to find any left sibling for merging pid {}, which means this merge must have already completed.",
             child);
        return {};
      }
      --i;
      cursor = ptrs[i];
      continue;
    }
    const Node& left = (*lv)->node();
    if (left.next == child) {
      ZLOG(Trace, kTarget, "found left sibling pid {} points to merging node pid {}", cursor, child);
      if (left.is_leaf() != cnode.is_leaf()) defect("Can't merge incompatible Data!");
      Node merged = left.clone();
      merged.hi = cnode.hi;
      merged.next = cnode.next;
      // The merged range runs from the left node's `lo` to the child's `hi`, so the shared prefix
      // can shrink: with "ab1" and "ac" only "a" is left. Keys from both sides are then re-encoded
      // to that length.
      size_t plen = std::min<size_t>(255, common_prefix(left.lo.bytes(), cnode.hi.bytes()));
      if (cnode.hi.empty()) plen = 0;
      merged.prefix_len = static_cast<uint8_t>(plen);
      if (cnode.lo.size() < cnode.prefix_len) defect("merging child lo shorter than its prefix length");
      Bytes cprefix = cnode.lo.bytes().subspan(0, cnode.prefix_len);
      const Bytes lprefix = left.lo.bytes().subspan(0, left.prefix_len);
      if (merged.is_leaf()) {
        merged.leaf() = Leaf::concat(left.leaf(), lprefix, cnode.leaf(), cprefix, plen);
      } else {
        auto& mkeys = merged.index().keys;
        reencode(mkeys, lprefix, plen);
        for (size_t k = 0; k < cnode.len(); ++k) {
          const IVec& ck = cnode.index().keys[k];
          // The child's keys lie above those of the left node, so appending them keeps the order.
          mkeys.push_back(cnode.prefix_len == plen ? ck : Node::prefix_decode(cprefix, ck, plen));
          merged.index().pointers.push_back(cnode.index().pointers[k]);
        }
      }
      auto r = pc().replace(cursor, (*lv)->node_view, std::move(merged), guard);
      if (!r) return std::unexpected(r.error());
      if (r->installed) {
        ZLOG(Trace, kTarget, "merged node pid {} into left sibling pid {}", child, cursor);
        break;
      }
      ZLOG(Trace, kTarget, "failed to merge pid {} into pid {} due to cas failure", child, cursor);
      // The left node has changed, perhaps by a split, so the same page is read again and checked
      // anew.
      continue;
    }
    // This node does not point to the child, yet its range reaches the child's lower bound. The
    // child has therefore been folded in already, and only the confirmation remains.
    if (cmp(left.hi.bytes(), cnode.lo.bytes()) >= 0) {
      ZLOG(Trace, kTarget, "cursor pid {} has hi key {}, which is >= merging child pid {}'s lo key of {}, breaking",
           cursor, left.hi.debug(), child, cnode.lo.debug());
      break;
    }
    // An empty upper bound compares lowest and so passes the test above. This is the case where
    // the child was the last node on its level and has been merged already.
    if (left.next == 0) {
      ZLOG(Trace, kTarget, "hit the right side of the tree without finding a left sibling for merging child pid {}",
           child);
      break;
    }
    ZLOG(Trace, kTarget, "traversing from cursor pid {} to right sibling pid {}", cursor, left.next);
    cursor = left.next;
  }
  View pv = parent;
  // Only the thread whose confirmation is installed goes on to free the child. The others find the
  // parent gone or no longer merging this child and return, so the page is not freed twice.
  for (;;) {
    ZLOG(Trace, kTarget, "trying to install parent merge confirmation of merged child pid {} for parent pid {}", child,
         pv.pid);
    auto l = pc().link(pv.pid, pv.node_view, Link(link::ParentMergeConfirm{}), guard);
    if (!l) return std::unexpected(l.error());
    if (l->installed) {
      ZLOG(Trace, kTarget, "ParentMergeConfirm succeeded on parent pid {}, now freeing child pid {}", pv.pid, child);
      break;
    }
    auto again = view_for_pid(pv.pid, guard);
    if (!again) return std::unexpected(again.error());
    if (!*again) {
      ZLOG(Trace, kTarget, "failed to confirm merge on parent pid {}, which was freed", pv.pid);
      return {};
    }
    ZLOG(Trace, kTarget, "failed to confirm merge on parent pid {}, trying again", pv.pid);
    if ((*again)->node().merging_child == child) {
      pv = **again;
      continue;
    }
    ZLOG(Trace, kTarget, "someone else must have already completed the merge, and now the merging child for parent pid {} is {}",
         pv.pid, (*again)->node().merging_child ? "Some(" + std::to_string((*again)->node().merging_child) + ")" : "None");
    return {};
  }
  // The free is made against the view of the capped child. If it is not installed, the page
  // changed after the cap, which breaks the rule that the merge relies on.
  auto f = pc().free(child, child_view.node_view, guard);
  if (!f) return std::unexpected(f.error());
  if (!f->installed) {
    ZLOG(Trace, kTarget, "someone was able to reuse freed merged pid {}", child);
    defect("somehow the merging child was reused before all threads that witnessed its previous merge have left their epoch");
  }
  ZLOG(Trace, kTarget, "freed merged pid {}", child);
  ZLOG(Trace, kTarget, "finished with merge of pid {}", child);
  return {};
}

}  // namespace kelm
