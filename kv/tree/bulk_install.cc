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

// The position of `parent`'s separator `lo` (a full key).
size_t separator_at(const Node& parent, const IVec& lo) {
  const Index& ix = parent.index();
  const Bytes enc = lo.bytes().subspan(parent.prefix_len);
  auto it = std::lower_bound(ix.keys.begin(), ix.keys.end(), enc,
                             [](const IVec& a, Bytes b) { return IVec::compare(a.bytes(), b) < 0; });
  if (it == ix.keys.end() || IVec::compare(it->bytes(), enc) != 0) throw NodeDefect{"bulk install lost a separator"};
  return static_cast<size_t>(it - ix.keys.begin());
}

// Points `parent`'s separator `lo` to `pid`.
void point_separator(Node& parent, const IVec& lo, PageId pid) {
  parent.index().pointers[separator_at(parent, lo)] = pid;
}

// Takes `parent`'s separators `los` out again.
void drop_separators(Node& parent, const std::vector<IVec>& los) {
  Index& ix = parent.index();
  parent.heads.reset();
  for (const IVec& lo : los) {
    const auto i = static_cast<std::ptrdiff_t>(separator_at(parent, lo));
    ix.keys.erase(ix.keys.begin() + i);
    ix.pointers.erase(ix.pointers.begin() + i);
  }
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

namespace {

// A bottom-up build fills leaves to the split threshold, and takes only runs
// that fill at least two leaves: a shorter run into a gap between stored
// keys is a write among others, and the per-key split keeps room there.
constexpr size_t kFullLeaf = 16;
constexpr size_t kMinBottomUpRun = 2 * kFullLeaf;
// A parent over this many separators is split by the next descent.
constexpr size_t kFullIndex = 256;

size_t common_prefix(Bytes a, Bytes b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The number of writes at the front of `writes` that form a run into an
// empty key range of `leaf` (new keys set, below its hi, none at or past
// a stored key above the first), at most `cap`; 0 when the writes that fall
// in the leaf do not all lie in one empty range, or the run is short. `at`
// receives the position of the run among the leaf's entries.
size_t empty_range_run(const Node& leaf, std::span<BatchWrite* const> writes, size_t cap, size_t& at) {
  const Leaf& lf = leaf.leaf();
  auto [found, p] = lf.search(leaf.prefix_encode(writes.front()->first.bytes()));
  if (found) return 0;
  at = p;
  size_t j = 0;
  for (; j < writes.size() && j < cap; ++j) {
    const BatchWrite& w = *writes[j];
    if (!w.second || !below_hi(w.first.bytes(), leaf.hi)) break;
    if (p < lf.size() && IVec::compare(leaf.prefix_encode(w.first.bytes()), lf.key(p)) >= 0) return 0;
  }
  return j >= kMinBottomUpRun ? j : 0;
}

// `leaf`'s entries with the `run` new entries put in at position `at`, as a
// chain of leaves in key order: all of kFullLeaf entries but the last two,
// which share what is left when the last would fall under the merge
// threshold. The first keeps `leaf`'s lo, the last its hi; each other bound
// is the shortest key above the last key on its left and not above the
// first on its right (the split rule's point), and each prefix length the
// split rule's. `next` links are left to the install.
std::vector<Node> build_leaves(const Node& leaf, std::span<BatchWrite* const> run, size_t at) {
  const Leaf& lf = leaf.leaf();
  const size_t stored = lf.size();
  const size_t n = stored + run.size();
  // Stored entries as full keys (there are few: one leaf's).
  const Bytes old_prefix = leaf.lo.bytes().subspan(0, leaf.prefix_len);
  std::vector<std::vector<uint8_t>> stored_keys(stored);
  std::vector<IVec> stored_values(stored);
  for (size_t i = 0; i < stored; ++i) {
    stored_keys[i].assign(old_prefix.begin(), old_prefix.end());
    const Bytes k = lf.key(i);
    stored_keys[i].insert(stored_keys[i].end(), k.begin(), k.end());
    stored_values[i] = lf.value_ivec(i);
  }
  auto key_of = [&](size_t i) -> Bytes {
    if (i < at) return stored_keys[i];
    if (i < at + run.size()) return run[i - at]->first.bytes();
    return stored_keys[i - run.size()];
  };
  auto value_of = [&](size_t i) -> const IVec& {
    if (i < at) return stored_values[i];
    if (i < at + run.size()) return *run[i - at]->second;
    return stored_values[i - run.size()];
  };
  auto shared_key_of = [&](size_t i) -> const IVec* {
    return i >= at && i < at + run.size() ? &run[i - at]->first : nullptr;
  };

  std::vector<size_t> sizes((n + kFullLeaf - 1) / kFullLeaf, kFullLeaf);
  sizes.back() = n - kFullLeaf * (sizes.size() - 1);
  if (sizes.size() >= 2 && sizes.back() < 4) {
    const size_t both = sizes[sizes.size() - 2] + sizes.back();
    sizes[sizes.size() - 2] = (both + 1) / 2;
    sizes.back() = both / 2;
  }
  std::vector<IVec> bounds;  // bounds[k]: the lo of leaf k + 1
  for (size_t k = 0, first = 0; k + 1 < sizes.size(); ++k) {
    first += sizes[k];
    const Bytes a = key_of(first - 1), b = key_of(first);
    bounds.push_back(IVec::from_slice(b.subspan(0, std::min(b.size(), common_prefix(a, b) + 1))));
  }

  std::vector<Node> chain(sizes.size());
  for (size_t k = 0, first = 0; k < sizes.size(); first += sizes[k], ++k) {
    Node& node = chain[k];
    node.lo = k == 0 ? leaf.lo : bounds[k - 1];
    node.hi = k + 1 == sizes.size() ? leaf.hi : bounds[k];
    node.prefix_len = node.hi.empty()
                          ? 0
                          : static_cast<uint8_t>(std::min<size_t>(255, common_prefix(node.lo.bytes(), node.hi.bytes())));
    if (!node.hi.empty() && !(node.lo < node.hi)) throw NodeDefect{"bulk install built " + node.debug()};
    const size_t pl = node.prefix_len;
    size_t data = 0;
    for (size_t i = first; i < first + sizes[k]; ++i) {
      data += LeafBuilder::in_buffer_size(key_of(i).size() - pl) + LeafBuilder::in_buffer_size(value_of(i).size());
    }
    LeafBuilder b(sizes[k], data);
    for (size_t i = first; i < first + sizes[k]; ++i) {
      const Bytes key = key_of(i);
      if (key.size() < pl) throw NodeDefect{"key shorter than the node's prefix length"};
      const IVec& value = value_of(i);
      b.add(key.subspan(pl), pl == 0 ? shared_key_of(i) : nullptr, value.bytes(), &value);
    }
    node.data = b.finish();
  }
  return chain;
}

// What installing one leaf's part of a run did.
struct LeafRun {
  size_t done = 0;             // writes consumed (0: none, nothing installed)
  bool parent_full = false;    // the parent is due for a split: the run ends
  std::vector<IVec> los;       // separators added to the parent copy
  std::vector<PageId> pids;    // and the new leaves they point to
};

// Installs the writes at the front of `writes` that fall in `leaf_view`'s
// range: replays the per-key path's splits on private copies, adding each
// separator to `parent_sim` (copied from `parent` at the first split), and
// writes each resulting leaf once. On a lost install nothing of this leaf
// stays (its separators are taken out of `parent_sim` again).
Result<LeafRun> install_leaf(TreeInner& t, std::span<BatchWrite* const> writes, const View& leaf_view,
                             const Node& parent, std::optional<Node>& parent_sim,
                             std::vector<std::optional<IVec>>& olds, const Guard& guard, InstallTrace* trace) {
  const Node& leaf = leaf_view.node();
  LeafRun out;
  auto in_leaf = [&](size_t i) {
    const BatchWrite& w = *writes[i];
    return w.second && below_hi(w.first.bytes(), leaf.hi);
  };
  if ((writes.size() == 1 || !in_leaf(1)) && !should_split(leaf)) {
    // One key: the per-key path's single link (none for an unchanged
    // value), without a second descent.
    Bytes key = writes.front()->first.bytes();
    const IVec& value = *writes.front()->second;
    auto [enc, cur] = leaf.node_kv_pair(key);
    if (!cur || !(*cur == value)) {
      auto r = t.pc().link(leaf_view.pid, leaf_view.node_view, Link(link::Set{std::move(enc), value}), guard);
      if (!r) return std::unexpected(r.error());
      if (!r->installed) return out;
      guard.writes.push_back(leaf_view.pid);
      if (trace) trace->before.emplace_back(leaf_view.pid, leaf_view.node_view);
    }
    olds.push_back(std::move(cur));
    out.done = 1;
    return out;
  }

  std::vector<Node> chain;
  std::vector<std::optional<IVec>> previous;
  std::vector<IVec> added;  // separators added to parent_sim, in split order
  size_t c = 0;
  bool refused = false;  // a separator was there already: not ours to repair

  // A run into an empty key range is built bottom-up: full leaves in key
  // order, as many as the parent takes before it is due for a split.
  const size_t parent_len = parent_sim ? parent_sim->len() : parent.len();
  const size_t new_leaves = parent_len <= kFullIndex ? kFullIndex + 1 - parent_len : 0;
  const size_t room = (new_leaves + 1) * kFullLeaf;
  size_t at = 0;
  const size_t run = room > leaf.len() ? empty_range_run(leaf, writes, room - leaf.len(), at) : 0;
  if (run > 0) {
    chain = build_leaves(leaf, writes.subspan(0, run), at);
    if (!parent_sim) parent_sim = parent.clone_with_room(chain.size());
    for (size_t i = 1; i < chain.size(); ++i) {
      if (!parent_sim->parent_split(chain[i].lo.bytes(), 0)) {
        refused = true;
        break;
      }
      added.push_back(chain[i].lo);
    }
    out.parent_full = should_split(*parent_sim);
    previous.resize(run);
    out.done = run;
  } else {
    chain.push_back(leaf.clone());
  }

  // Otherwise replay the per-key path on private copies: each key descends
  // to the leaf of the chain that covers it; a leaf over the threshold is
  // split first and its separator goes to the parent, and a parent over its
  // threshold ends the run (the per-key path splits it before going on).
  for (; run == 0 && out.done < writes.size() && in_leaf(out.done); ++out.done) {
    Bytes key = writes[out.done]->first.bytes();
    while (c + 1 < chain.size() && IVec::compare(key, chain[c + 1].lo.bytes()) >= 0) ++c;
    if (should_split(chain[c])) {
      SplitHalves halves = split_halves(std::move(chain[c]));
      // Room for a few separators; a long run grows the copy as it goes.
      if (!parent_sim) parent_sim = parent.clone_with_room(8);
      if (!parent_sim->parent_split(halves.at.bytes(), 0)) {
        refused = true;
        break;
      }
      added.push_back(halves.at);
      chain[c] = std::move(halves.left);
      chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(halves.right));
      if (should_split(*parent_sim)) {
        out.parent_full = true;
        break;
      }
      if (IVec::compare(key, chain[c + 1].lo.bytes()) >= 0) ++c;
    }
    Node& target = chain[c];
    auto [enc, cur] = target.node_kv_pair(key);
    // An unchanged value is no write for the per-key path either; the
    // node ends the same.
    if (!cur || !(*cur == *writes[out.done]->second)) {
      target.apply(Link(link::Set{std::move(enc), *writes[out.done]->second}));
    }
    previous.push_back(std::move(cur));
  }
  auto give_up = [&]() {
    if (parent_sim) drop_separators(*parent_sim, added);
    return LeafRun{};
  };
  if (refused || out.done == 0) return give_up();

  // New leaves are allocated right to left, so each is written once with
  // its right sibling already known; the old leaf is replaced last among
  // the leaves, which makes them all reachable at once. Each new leaf's lo
  // is its separator.
  std::vector<std::pair<PageId, pagecache::PageView>> allocated;
  for (size_t i = 1; i < chain.size(); ++i) out.los.push_back(chain[i].lo);
  PageId next = leaf.next;
  out.pids.assign(chain.size() - 1, 0);
  auto undo_allocated = [&]() -> Result<void> {
    if (trace) trace->allocated.resize(trace->allocated.size() - allocated.size());
    return free_pages(t, allocated, guard);
  };
  for (size_t i = chain.size(); i-- > 1;) {
    chain[i].next = next;
    auto a = t.pc().allocate(pagecache::Update(std::move(chain[i])), guard);
    if (!a) {
      if (auto f = undo_allocated(); !f) return std::unexpected(f.error());
      give_up();
      return std::unexpected(a.error());
    }
    next = a->first;
    out.pids[i - 1] = a->first;
    allocated.push_back(*a);
    if (trace) trace->allocated.push_back(a->first);
  }
  chain[0].next = next;
  auto rep = t.pc().replace(leaf_view.pid, leaf_view.node_view, std::move(chain[0]), guard);
  if (!rep || !rep->installed) {
    if (auto f = undo_allocated(); !f) return std::unexpected(f.error());
    give_up();
    if (!rep) return std::unexpected(rep.error());
    return LeafRun{};
  }
  if (trace) trace->before.emplace_back(leaf_view.pid, leaf_view.node_view);
  guard.writes.push_back(leaf_view.pid);
  guard.writes.insert(guard.writes.end(), out.pids.begin(), out.pids.end());
  for (size_t i = 0; i < out.los.size(); ++i) point_separator(*parent_sim, out.los[i], out.pids[i]);
  for (auto& o : previous) olds.push_back(std::move(o));
  return out;
}

// The next leaf of a run under `parent` (the stored parent, or the copy
// the run's splits made of it) for `key`, when the per-key descent would
// reach it without changing anything on the way and the parent routes the
// leaf's whole range to it. The nodes above the parent route every key of
// its range alike and pass it clean, as they did for the run's first key.
Result<std::optional<View>> next_leaf(TreeInner& t, const Node& parent, Bytes key, const Guard& guard) {
  auto [pos, child] = parent.index_next_node(key);
  auto got = t.view_for_pid(child, guard);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::nullopt;
  const Node& leaf = (*got)->node();
  if (!leaf.is_leaf() || leaf.merging || leaf.merging_child != 0) return std::nullopt;
  if (IVec::compare(key, leaf.lo.bytes()) < 0 || !below_hi(key, leaf.hi)) return std::nullopt;
  if (merges_enabled() && pos != 0 && should_merge(leaf)) return std::nullopt;
  if (pos + 1 < parent.len()) {
    IVec next_sep = parent.full_key(pos + 1);
    if (leaf.hi.empty() || next_sep < leaf.hi) return std::nullopt;
  }
  return *got;
}

}  // namespace

Result<size_t> install_run(TreeInner& t, std::span<BatchWrite* const> writes, std::vector<std::optional<IVec>>& olds,
                           const Guard& guard, InstallTrace* trace) {
  olds.clear();
  if (writes.empty() || !writes.front()->second) return 0;
  auto path = clean_path(t, writes.front()->first.bytes(), guard);
  if (!path) return std::unexpected(path.error());
  if (!*path) return 0;
  const View parent_view = (*path)->parent;
  const Node& parent = parent_view.node();
  // The parent must route the whole leaf range here, or keys of the run
  // would descend elsewhere.
  {
    const Node& leaf = (*path)->leaf.node();
    const size_t pos = (*path)->pos;
    if (pos + 1 < parent.len()) {
      IVec next_sep = parent.full_key(pos + 1);
      if (leaf.hi.empty() || next_sep < leaf.hi) return 0;
    }
  }

  // Leaf by leaf under one parent: the parent is copied at the first split
  // and written once at the end with every new separator. The writes are
  // consumed as the leaves go: a run may stop (at a parent split) long
  // before the parent's range ends, so scanning it up front would make a
  // large sorted batch quadratic.
  std::optional<Node> parent_sim;
  std::vector<IVec> los;
  std::vector<PageId> pids;
  size_t done = 0;
  std::optional<View> leaf_view = (*path)->leaf;
  std::optional<Error> failure;
  while (leaf_view) {
    auto leaf = install_leaf(t, writes.subspan(done), *leaf_view, parent, parent_sim, olds, guard, trace);
    if (!leaf) {
      failure = leaf.error();
      break;
    }
    done += leaf->done;
    los.insert(los.end(), leaf->los.begin(), leaf->los.end());
    pids.insert(pids.end(), leaf->pids.begin(), leaf->pids.end());
    if (leaf->done == 0 || leaf->parent_full || done == writes.size() || !writes[done]->second) break;
    const Bytes key = writes[done]->first.bytes();
    if (!below_hi(key, parent.hi)) break;
    auto next = next_leaf(t, parent_sim ? *parent_sim : parent, key, guard);
    if (!next) {
      failure = next.error();
      break;
    }
    leaf_view = std::move(*next);
  }

  // The parent's separators. A lost race re-reads it and adds them to what
  // it holds then; where that is no longer possible (or the run failed)
  // the leaves stay linked through their siblings and later descents add
  // the separators, as they do after any interrupted split.
  if (!pids.empty() && !failure) {
    pagecache::PageView pv = parent_view.node_view;
    if (trace) trace->before.emplace_back(parent_view.pid, pv);
    std::optional<Node> updated = std::move(parent_sim);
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
  if (failure) return std::unexpected(*failure);
  return done;
}

}  // namespace kelm::tree
