// The bulk install of a run of a load batch's writes (contract in bulk_install.h).
#include "kv/tree/bulk_install.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/log.h"
#include "kv/tree/split_rules.h"

namespace kelm::tree {

namespace {

// The leaf the per-key path's descent for a key reaches, its parent and the
// leaf's position there, when that descent changes nothing on its way.
struct CleanPath {
  View parent;
  View leaf;
  size_t pos = 0;
};

// Walks down like `view_for_key`, but gives up (none) wherever that walk
// would repair something other than a full leaf (which the run's replay
// splits): a split of an index node or a merge due, a half-done split to
// follow to the right, a merge in progress.
Result<std::optional<CleanPath>> clean_path(TreeInner& t, Bytes key, const Guard& guard) {
  PageId cursor = t.root.load(std::memory_order_acquire);
  std::optional<View> parent;
  size_t pos = 0;
  bool took_leftmost = false;
  for (int depth = 0; depth < 64; ++depth) {
    auto got = t.view_for_pid(cursor, guard);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::nullopt;
    const View& view = **got;
    const Node& node = view.node();
    if (node.merging || node.merging_child != 0) return std::nullopt;
    if (IVec::compare(key, node.lo.bytes()) < 0 || !below_hi(key, node.hi)) return std::nullopt;
    // A full leaf is split by the run's replay, before its first key, as
    // the per-key descent splits it before its write.
    if (!node.is_leaf() && should_split(node)) return std::nullopt;
    if (merges_enabled() && parent && !took_leftmost && should_merge(node)) return std::nullopt;
    if (node.is_leaf()) {
      if (!parent) return std::nullopt;
      return CleanPath{*parent, view, pos};
    }
    auto [p, child] = node.index_next_node(key);
    took_leftmost = p == 0;
    pos = p;
    parent = view;
    cursor = child;
  }
  return std::nullopt;
}

// `parent` with a separator (lo, pid) for every new leaf; none when one is
// already there (the parent changed under us: not ours to repair).
std::optional<Node> with_separators(const Node& parent, const std::vector<IVec>& los,
                                    const std::vector<PageId>& pids) {
  Node copy = parent.clone_with_room(los.size());
  for (size_t i = 0; i < los.size(); ++i) {
    if (!copy.parent_split(los[i].bytes(), pids[i])) return std::nullopt;
  }
  return copy;
}

// `sim`, the parent as the run's splits left it (a separator for each new
// leaf, pointing nowhere yet), with each separator pointing to its leaf:
// what with_separators makes of the parent, without copying it again.
Node with_pids(Node sim, const std::vector<IVec>& los, const std::vector<PageId>& pids) {
  Index& ix = sim.index();
  for (size_t i = 0; i < los.size(); ++i) {
    const Bytes enc = los[i].bytes().subspan(sim.prefix_len);
    auto it = std::lower_bound(ix.keys.begin(), ix.keys.end(), enc,
                               [](const IVec& a, Bytes b) { return IVec::compare(a.bytes(), b) < 0; });
    if (it == ix.keys.end() || IVec::compare(it->bytes(), enc) != 0) throw NodeDefect{"bulk install lost a separator"};
    ix.pointers[static_cast<size_t>(it - ix.keys.begin())] = pids[i];
  }
  return sim;
}

Result<void> free_pages(TreeInner& t, const std::vector<std::pair<PageId, pagecache::PageView>>& pages,
                        const Guard& guard) {
  for (const auto& [pid, view] : pages) {
    auto f = t.pc().free(pid, view, guard);
    if (!f) return std::unexpected(f.error());
    if (!f->installed) throw NodeDefect{"could not free allocated page"};
  }
  return {};
}

}  // namespace

Result<size_t> install_run(TreeInner& t, std::span<BatchWrite* const> writes, std::vector<std::optional<IVec>>& olds,
                           const Guard& guard, InstallTrace* trace) {
  olds.clear();
  if (writes.empty() || !writes.front()->second) return 0;
  auto path = clean_path(t, writes.front()->first.bytes(), guard);
  if (!path) return std::unexpected(path.error());
  if (!*path) return 0;
  const View& leaf_view = (*path)->leaf;
  const View& parent_view = (*path)->parent;
  const Node& leaf = leaf_view.node();
  const Node& parent = parent_view.node();
  // The parent must route the whole leaf range here, or keys of the run
  // would descend elsewhere.
  size_t pos = (*path)->pos;
  if (pos + 1 < parent.len()) {
    IVec next_sep = parent.full_key(pos + 1);
    if (leaf.hi.empty() || next_sep < leaf.hi) return 0;
  }

  // The run is found as the replay goes: it may stop (at a parent split)
  // long before the leaf's range ends, and a rightmost leaf's range holds
  // every remaining write, so scanning it up front would make a large
  // sorted batch quadratic.
  auto in_run = [&](size_t i) {
    const BatchWrite& w = *writes[i];
    return w.second && below_hi(w.first.bytes(), leaf.hi);
  };
  if (!in_run(0)) return 0;
  if ((writes.size() == 1 || !in_run(1)) && !should_split(leaf)) {
    // One key: the per-key path's single link (none for an unchanged
    // value), without a second descent.
    Bytes key = writes.front()->first.bytes();
    const IVec& value = *writes.front()->second;
    auto [enc, cur] = leaf.node_kv_pair(key);
    if (!cur || !(*cur == value)) {
      auto out = t.pc().link(leaf_view.pid, leaf_view.node_view, Link(link::Set{std::move(enc), value}), guard);
      if (!out) return std::unexpected(out.error());
      if (!out->installed) return 0;
      guard.writes.push_back(leaf_view.pid);
      if (trace) trace->before.emplace_back(leaf_view.pid, leaf_view.node_view);
    }
    olds.push_back(std::move(cur));
    return 1;
  }

  // Replay the per-key path on private copies: each key descends to the
  // leaf of the chain that covers it; a leaf over the threshold is split
  // first and its separator goes to the parent, and a parent over its
  // threshold ends the run (the per-key path splits it before going on).
  std::vector<Node> chain;
  chain.push_back(leaf.clone());
  // The parent as the splits leave it; copied at the first split only (a
  // run that splits nothing leaves it as it is).
  std::optional<Node> parent_sim;
  std::vector<std::optional<IVec>> previous;
  size_t done = 0, c = 0;
  for (; done < writes.size() && in_run(done); ++done) {
    Bytes key = writes[done]->first.bytes();
    while (c + 1 < chain.size() && IVec::compare(key, chain[c + 1].lo.bytes()) >= 0) ++c;
    if (should_split(chain[c])) {
      SplitHalves halves = split_halves(chain[c]);
      // Room for a few separators; a long run grows the copy as it goes.
      if (!parent_sim) parent_sim = parent.clone_with_room(8);
      if (!parent_sim->parent_split(halves.at.bytes(), 0)) return 0;
      chain[c] = std::move(halves.left);
      chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(halves.right));
      if (should_split(*parent_sim)) break;
      if (IVec::compare(key, chain[c + 1].lo.bytes()) >= 0) ++c;
    }
    Node& target = chain[c];
    auto [enc, cur] = target.node_kv_pair(key);
    // An unchanged value is no write for the per-key path either; the
    // node ends the same.
    if (!cur || !(*cur == *writes[done]->second)) target.apply(Link(link::Set{std::move(enc), *writes[done]->second}));
    previous.push_back(std::move(cur));
  }
  if (done == 0) return 0;

  // New leaves are allocated right to left, so each is written once with
  // its right sibling already known; the old leaf is replaced last among
  // the leaves, which makes them all reachable at once.
  std::vector<std::pair<PageId, pagecache::PageView>> allocated;
  std::vector<IVec> los;
  std::vector<PageId> pids;
  // Each leaf is installed with its entries in one buffer, as a scan
  // reads them best; it is read in this form until it is paged out.
  for (Node& n : chain) n.gather_leaf_bytes();
  PageId next = leaf.next;
  for (size_t i = chain.size(); i-- > 1;) {
    chain[i].next = next;
    los.push_back(chain[i].lo);
    auto a = t.pc().allocate(pagecache::Update(std::move(chain[i])), guard);
    if (!a) {
      if (trace) trace->allocated.resize(trace->allocated.size() - allocated.size());
      if (auto f = free_pages(t, allocated, guard); !f) return std::unexpected(f.error());
      return std::unexpected(a.error());
    }
    next = a->first;
    pids.push_back(a->first);
    allocated.push_back(*a);
    if (trace) trace->allocated.push_back(a->first);
  }
  chain[0].next = next;
  auto rep = t.pc().replace(leaf_view.pid, leaf_view.node_view, std::move(chain[0]), guard);
  if (!rep || !rep->installed) {
    if (trace) trace->allocated.resize(trace->allocated.size() - allocated.size());
    if (auto f = free_pages(t, allocated, guard); !f) return std::unexpected(f.error());
    if (!rep) return std::unexpected(rep.error());
    return 0;
  }
  if (trace) trace->before.emplace_back(leaf_view.pid, leaf_view.node_view);
  guard.writes.push_back(leaf_view.pid);
  guard.writes.insert(guard.writes.end(), pids.begin(), pids.end());
  olds = std::move(previous);

  // The parent's separators. A lost race re-reads it and adds them to what
  // it holds then; where that is no longer possible the leaves stay linked
  // through their siblings and later descents add the separators, as they
  // do after any interrupted split.
  if (!pids.empty()) {
    pagecache::PageView pv = parent_view.node_view;
    if (trace) trace->before.emplace_back(parent_view.pid, pv);
    std::optional<Node> updated = with_pids(std::move(*parent_sim), los, pids);
    while (updated) {
      auto r = t.pc().replace(parent_view.pid, pv, std::move(*updated), guard);
      if (!r) return std::unexpected(r.error());
      if (r->installed) break;
      ZLOG(Debug, "kelm::tree", "bulk install lost the parent pid {}, retrying", parent_view.pid);
      auto again = t.view_for_pid(parent_view.pid, guard);
      if (!again) return std::unexpected(again.error());
      if (!*again || !(*again)->node().is_index()) break;
      pv = (*again)->node_view;
      updated = with_separators((*again)->node(), los, pids);
    }
  }
  return done;
}

}  // namespace kelm::tree
