// Applying one tree's writes of a batch, with a large load batch's runs
// installed on several threads (contract in bulk_install.h).
//
// The serial order is the reference: the writes in key order, each run
// within one leaf through `install_run`, every other write through the
// per-key path. A large load batch gets the same result in two phases.
//
// Ahead: the writes are cut into chunks, one per leaf parent (the index node
// just above the leaves) their keys fall under, found by a descent that
// changes nothing (so a large batch is cut on several threads), and only
// where the nodes above the parent are clean.
// Each chunk applies its writes from its front on its own, on any thread:
// runs through `install_run`, and a write `install_run` leaves to the
// per-key path through that path when it provably changes nothing above the
// parent (`apply_local`), up to the first write that might. Both write only
// the chunk's leaves, pages they allocate and the chunk's parent, and read
// the nodes above the parent, which nothing changes while the chunks run:
// the chunks share no page they write.
//
// In order: then, on the caller's thread, the chunks are walked in key
// order, and every write not installed ahead is applied exactly as the
// serial order applies it. Before a chunk's writes installed ahead are taken
// as they are, the descent to its first key is checked again: the nodes
// above its parent must still be clean (no split or merge due, none in
// progress, the key in their range) and route it to the same parent, with
// the same leftmost position. Then the serial order would apply the chunk's
// writes installed ahead just as they were: as the same runs, and the single
// keys by the per-key path passing the nodes above without a change. Those
// writes depend only on the parent and its leaves, which only the chunk
// itself has written (a per-key write of a lower key changes the nodes on
// its own path, their new right siblings and, for a merge, the left sibling
// it merges into: all below a lower key's parent or above every parent),
// and on the nodes above, which route and pass the chunk as they did then.
// Where the check fails (a per-key write of a lower key made a node above
// due for a split or merge), the chunk's pages are put back as they were,
// and its writes go in order like the others.
//
// So every node ends with the same content and shape as in the serial order;
// only page ids differ (pages are allocated in another order, and pages put
// back return to the free list). Everything is written inside the batch's
// exclusive section, under its manifest, with the ordinary message kinds.
#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "kv/tree/bulk_install.h"
#include "kv/tree/split_rules.h"

namespace kelm::tree {

namespace {

// Load batches smaller than this, or cut into fewer chunks, stay on the
// caller's thread: handing work over would cost more than it saves.
constexpr size_t kMinParallelWrites = 1024;
constexpr size_t kMinChunks = 4;
std::atomic<uint64_t> g_batches{0};
std::atomic<uint64_t> g_chunks_ahead{0};
std::atomic<uint64_t> g_chunks_put_back{0};
std::atomic<uint64_t> g_cut_pieces{0};
std::atomic<uint64_t> g_cut_redone{0};

Result<void> apply_one(TreeInner& t, BatchWrite& w, std::vector<Applied>& applied, const Guard& guard) {
  for (;;) {
    auto r = t.insert_inner(w.first, w.second, guard);
    if (!r) return std::unexpected(r.error());
    if (*r) {
      applied.push_back({&t, &w.first, std::move(**r)});
      return {};
    }
  }
}

// The serial order over `writes`.
Result<void> apply_in_order(TreeInner& t, std::span<BatchWrite* const> writes, bool whole_leaves,
                            std::vector<Applied>& applied, const Guard& guard) {
  std::vector<std::optional<IVec>> olds;
  for (size_t i = 0; i < writes.size();) {
    // Between two writes this thread holds no view of a page.
    pagecache::SoleWriter::quiet_point();
    if (whole_leaves) {
      // `olds` holds the previous value of every write installed, also when
      // the install fails part-way, so the batch's undo sees them.
      auto bulk = install_run(t, writes.subspan(i), olds, guard);
      for (size_t j = 0; j < olds.size(); ++j) applied.push_back({&t, &writes[i + j]->first, std::move(olds[j])});
      if (!bulk) return std::unexpected(bulk.error());
      if (*bulk > 0) {
        i += *bulk;
        continue;
      }
    }
    if (auto r = apply_one(t, *writes[i++], applied, guard); !r) return r;
  }
  return {};
}

// The leaf parent a key descends to, and whether it is its own parent's
// leftmost child.
struct Route {
  View parent;
  bool leftmost = false;
};

bool in_range(Bytes key, const Node& n) { return IVec::compare(key, n.lo.bytes()) >= 0 && below_hi(key, n.hi); }

// The index nodes a descent passed, with the state it left each one in.
// While nothing changes the tree (the cut runs before any chunk is
// installed), the next key's descent can start below the root: at the
// deepest node passed whose range holds it, in the state the earlier
// descent had there, which the nodes above would produce again.
struct Path {
  struct Passed {
    Route as_above;           // the node, as the index node last passed
    bool clean_below = true;  // `above_clean` on leaving it
  };
  std::vector<Passed> nodes;  // root first
};

// The descent to `key`'s leaf parent, reading only. None where the per-key
// descent would change something on the way (above the parent: a split or
// merge due; anywhere: a merge in progress, a key outside a node's range),
// or where the leaf is the root. With `path` (only while the tree does not
// change), the descent resumes from it and leaves its own nodes there.
Result<std::optional<Route>> route(TreeInner& t, Bytes key, const Guard& guard, Path* path = nullptr) {
  PageId cursor = t.root.load(std::memory_order_acquire);
  std::optional<Route> above;  // the index node last passed
  bool above_clean = true;
  bool took_leftmost = false;
  size_t depth = 0;
  if (path != nullptr) {
    size_t k = path->nodes.size();
    while (k > 0 && !in_range(key, path->nodes[k - 1].as_above.parent.node())) --k;
    path->nodes.resize(k);
    if (k > 0) {
      const Path::Passed& from = path->nodes.back();
      above = from.as_above;
      above_clean = from.clean_below;
      auto [pos, child] = from.as_above.parent.node().index_next_node(key);
      took_leftmost = pos == 0;
      cursor = child;
      depth = k;
    }
  }
  for (; depth < 64; ++depth) {
    auto got = t.pc().get(cursor, guard);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::nullopt;
    View view{**got, cursor, 0};
    const Node& node = view.node();
    if (node.merging || node.merging_child != 0) return std::nullopt;
    if (!in_range(key, node)) return std::nullopt;
    if (node.is_leaf()) return above;
    // `above` is above an index node, so above the leaf parent.
    if (!above_clean) return std::nullopt;
    above_clean = !should_split(node) && !(merges_enabled() && above && !took_leftmost && should_merge(node));
    above = Route{view, took_leftmost};
    if (path != nullptr) path->nodes.push_back({*above, above_clean});
    auto [pos, child] = node.index_next_node(key);
    took_leftmost = pos == 0;
    cursor = child;
  }
  return std::nullopt;
}

// One leaf parent's writes, [begin, end) of the batch's, and what installing
// them ahead did.
struct Chunk {
  size_t begin = 0;
  size_t end = 0;
  PageId parent = 0;
  bool leftmost = false;
  // The previous values of the writes installed ahead, [begin, begin +
  // olds.size()); moved to the batch's list once taken or kept for undo.
  std::vector<std::optional<IVec>> olds;
  bool taken = false;
  InstallTrace trace;
  std::optional<Error> error;
  std::optional<std::string> defect;
};

// The chunks of `ordered` that start in [from, until): a chunk starts at
// `from`, holds every key below its first key's parent's upper bound (past
// `until` too), and the next starts where it ends. Stops at the first
// starting key whose descent is not clean; returns where it stopped (the
// tail's beginning, or the first start at or past `until`).
Result<size_t> cut_from(TreeInner& t, std::span<BatchWrite* const> ordered, size_t from, size_t until,
                        std::vector<Chunk>& chunks, const Guard& guard) {
  size_t i = from;
  Path path;
  while (i < until) {
    auto r = route(t, ordered[i]->first.bytes(), guard, &path);
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    const Node& parent = (*r)->parent.node();
    Chunk c;
    c.begin = i;
    c.parent = (*r)->parent.pid;
    c.leftmost = (*r)->leftmost;
    while (i < ordered.size() && below_hi(ordered[i]->first.bytes(), parent.hi)) ++i;
    c.end = i;
    chunks.push_back(std::move(c));
  }
  return i;
}

// Cuts `ordered` into chunks by leaf parent, up to the first starting key
// whose descent is not clean; that key and all after it form the tail,
// applied in order only. Returns where the tail begins.
//
// The cut changes nothing, so a large batch is cut in pieces on several
// threads, each piece as if a chunk started at its front. Where the chunks
// taken so far end at a start a piece found, the piece's chunks from there
// on are the ones the whole cut finds (each start follows from the one
// before alone); anything else (a piece stopped early, or a chunk ending
// inside another) is cut again from there on the caller's thread.
Result<size_t> cut(TreeInner& t, std::span<BatchWrite* const> ordered, std::vector<Chunk>& chunks,
                   const Guard& guard) {
  constexpr size_t kPieceFrom = 4096;
  const size_t pieces = std::min(zudizid::common::small_team(), ordered.size() / kPieceFrom);
  if (pieces < 2) return cut_from(t, ordered, 0, ordered.size(), chunks, guard);
  struct Piece {
    size_t from = 0, until = 0, stop = 0;
    std::vector<Chunk> chunks;
    bool failed = false;  // an error or a defect: cut again on the caller's thread
  };
  std::vector<Piece> cut_pieces(pieces);
  for (size_t p = 0; p < pieces; ++p) {
    cut_pieces[p].from = ordered.size() * p / pieces;
    cut_pieces[p].until = ordered.size() * (p + 1) / pieces;
  }
  zudizid::common::parallel_for(pieces, pieces, [&](size_t p) {
    Piece& piece = cut_pieces[p];
    auto piece_guard = pin();
    try {
      auto stop = cut_from(t, ordered, piece.from, piece.until, piece.chunks, piece_guard);
      if (stop) {
        piece.stop = *stop;
      } else {
        piece.failed = true;
      }
    } catch (const NodeDefect&) {
      piece.failed = true;
    }
  });
  g_cut_pieces.fetch_add(pieces, std::memory_order_relaxed);
  size_t next = 0;  // where the next chunk starts
  for (Piece& piece : cut_pieces) {
    if (next >= piece.until) continue;  // a chunk before covers the piece
    if (piece.failed) break;
    auto from = std::find_if(piece.chunks.begin(), piece.chunks.end(), [&](const Chunk& c) { return c.begin >= next; });
    const size_t found = from == piece.chunks.end() ? piece.stop : from->begin;
    if (found != next) break;
    for (auto c = from; c != piece.chunks.end(); ++c) chunks.push_back(std::move(*c));
    next = piece.stop;
    if (next < piece.until) return next;  // the tail
  }
  if (next >= ordered.size()) return next;
  g_cut_redone.fetch_add(1, std::memory_order_relaxed);
  return cut_from(t, ordered, next, ordered.size(), chunks, guard);
}

// Applies `w` with the per-key path when that changes nothing but the
// chunk's parent, the leaf the key descends to and a new right sibling of
// that leaf: the parent clean, with room for one more separator; the leaf
// covering the key, not due for a merge, and splitting at most once (a
// split leaves halves of at most 9). Above the parent the descent passes
// clean nodes and changes nothing. False: left to the in-order phase.
Result<bool> apply_local(TreeInner& t, const Chunk& c, BatchWrite& w, std::vector<std::optional<IVec>>& olds,
                         InstallTrace& trace, const Guard& guard) {
  const Bytes key = w.first.bytes();
  auto pg = t.pc().get(c.parent, guard);
  if (!pg) return std::unexpected(pg.error());
  if (!*pg) return false;
  const pagecache::PageView pview = **pg;
  const Node& p = pview.as_node();
  if (!p.is_index() || p.merging || p.merging_child != 0 || !in_range(key, p)) return false;
  if (p.len() >= 256 || (merges_enabled() && !c.leftmost && should_merge(p))) return false;
  auto [pos, leaf_pid] = p.index_next_node(key);
  auto lg = t.pc().get(leaf_pid, guard);
  if (!lg) return std::unexpected(lg.error());
  if (!*lg) return false;
  const pagecache::PageView lview = **lg;
  const Node& l = lview.as_node();
  if (!l.is_leaf() || l.merging || !in_range(key, l) || l.len() > 17) return false;
  if (merges_enabled() && pos != 0 && should_merge(l)) return false;
  trace.before.emplace_back(c.parent, pview);
  trace.before.emplace_back(leaf_pid, lview);
  const PageId next_before = l.next;
  for (;;) {
    auto r = t.insert_inner(key, w.second, guard);
    if (!r) return std::unexpected(r.error());
    if (*r) {
      olds.push_back(std::move(**r));
      break;
    }
  }
  auto after = t.pc().get(leaf_pid, guard);
  if (!after) return std::unexpected(after.error());
  if (!*after) throw NodeDefect{"a leaf written by a load batch is gone"};
  if (PageId next = (*after)->as_node().next; next != next_before) trace.allocated.push_back(next);
  return true;
}

// Applies the chunk's writes from its front, runs through `install_run` and
// single keys through `apply_local`, until one is left to the in-order
// phase. Runs on any thread.
void install_ahead(TreeInner& t, std::span<BatchWrite* const> ordered, Chunk& c) {
  auto guard = pin();
  try {
    std::vector<std::optional<IVec>> olds;
    for (size_t i = c.begin; i < c.end;) {
      auto r = install_run(t, ordered.subspan(i, c.end - i), olds, guard, &c.trace);
      for (auto& o : olds) c.olds.push_back(std::move(o));
      if (!r) {
        c.error = r.error();
        return;
      }
      if (*r > 0) {
        i += *r;
        continue;
      }
      auto one = apply_local(t, c, *ordered[i], c.olds, c.trace, guard);
      if (!one) {
        c.error = one.error();
        return;
      }
      if (!*one) return;
      ++i;
    }
  } catch (const NodeDefect& d) {
    c.defect = d.text;  // rethrown on the caller's thread
  }
}

// Puts every page the chunk's installs changed back as it was, and frees
// the pages they allocated.
Result<void> put_back(TreeInner& t, const InstallTrace& trace, const Guard& guard) {
  std::unordered_set<PageId> done(trace.allocated.begin(), trace.allocated.end());
  for (const auto& [pid, before] : trace.before) {
    if (!done.insert(pid).second) continue;
    for (;;) {
      auto cur = t.pc().get(pid, guard);
      if (!cur) return std::unexpected(cur.error());
      if (!*cur) throw NodeDefect{"a page written by a load batch is gone"};
      auto r = t.pc().replace(pid, **cur, before.as_node().clone(), guard);
      if (!r) return std::unexpected(r.error());
      if (r->installed) break;
    }
  }
  for (PageId pid : trace.allocated) {
    for (;;) {
      auto cur = t.pc().get(pid, guard);
      if (!cur) return std::unexpected(cur.error());
      if (!*cur) throw NodeDefect{"a page allocated by a load batch is gone"};
      auto f = t.pc().free(pid, **cur, guard);
      if (!f) return std::unexpected(f.error());
      if (f->installed) break;
    }
  }
  return {};
}

void take_olds(TreeInner& t, std::span<BatchWrite* const> ordered, Chunk& c, std::vector<Applied>& applied) {
  for (size_t j = 0; j < c.olds.size(); ++j) applied.push_back({&t, &ordered[c.begin + j]->first, std::move(c.olds[j])});
  c.olds.clear();
  c.taken = true;
}

// The in-order phase (see the top of the file).
Result<void> apply_chunks_in_order(TreeInner& t, std::span<BatchWrite* const> ordered, std::vector<Chunk>& chunks,
                                   size_t tail, std::vector<Applied>& applied, const Guard& guard) {
  for (Chunk& c : chunks) {
    size_t i = c.begin;
    if (!c.olds.empty()) {
      auto r = route(t, ordered[c.begin]->first.bytes(), guard);
      if (!r) return std::unexpected(r.error());
      if (*r && (*r)->parent.pid == c.parent && (*r)->leftmost == c.leftmost) {
        i += c.olds.size();
        take_olds(t, ordered, c, applied);
      } else {
        g_chunks_put_back.fetch_add(1, std::memory_order_relaxed);
        if (auto p = put_back(t, c.trace, guard); !p) return p;
        c.olds.clear();
        c.taken = true;
      }
    }
    if (auto r = apply_in_order(t, ordered.subspan(i, c.end - i), true, applied, guard); !r) return r;
  }
  return apply_in_order(t, ordered.subspan(tail), true, applied, guard);
}

}  // namespace

Result<void> apply_writes(TreeInner& t, std::span<BatchWrite* const> ordered, bool whole_leaves,
                          std::vector<Applied>& applied, const Guard& guard) {
  // In the serial order nothing outside this call holds a view of a leaf it
  // writes, and no helper thread runs: when the batch's guard is this
  // thread's only pin, its key writes may move nodes (PageCache::link). The
  // threaded install keeps the pages it replaced for a put-back, so it copies.
  auto serial = [&](bool whole) {
    std::optional<pagecache::SoleWriter> sole;
    if (pin_depth() == 1) sole.emplace();
    return apply_in_order(t, ordered, whole, applied, guard);
  };
  if (!whole_leaves || ordered.size() < kMinParallelWrites || zudizid::common::small_team() < 2) {
    return serial(whole_leaves);
  }
  std::vector<Chunk> chunks;
  auto tail = cut(t, ordered, chunks, guard);
  if (!tail) return std::unexpected(tail.error());
  if (chunks.size() < kMinChunks) return serial(true);

  // Waits for the other threads inside the batch's exclusive section; they
  // take no lock, and the caller installs chunks too, so every chunk is done
  // even when no thread of the pool is free.
  zudizid::common::parallel_for(chunks.size(), zudizid::common::small_team(), [&](size_t k) { install_ahead(t, ordered, chunks[k]); });
  g_batches.fetch_add(1, std::memory_order_relaxed);
  std::optional<Error> failure;
  std::optional<std::string> defect;
  for (const Chunk& c : chunks) {
    if (!c.olds.empty()) g_chunks_ahead.fetch_add(1, std::memory_order_relaxed);
    if (c.defect && !defect) defect = c.defect;
    if (c.error && !failure) failure = c.error;
  }
  Result<void> r = {};
  if (!failure && !defect) {
    try {
      r = apply_chunks_in_order(t, ordered, chunks, *tail, applied, guard);
    } catch (const NodeDefect& d) {
      defect = d.text;
    }
  }
  // Whatever was installed ahead and not taken in order is undone with the
  // rest of the batch.
  for (Chunk& c : chunks) {
    if (!c.taken) take_olds(t, ordered, c, applied);
  }
  if (defect) throw NodeDefect{*defect};
  if (failure) return std::unexpected(*failure);
  return r;
}

ParallelInstallStats parallel_install_stats() {
  return {g_batches.load(std::memory_order_relaxed), g_chunks_ahead.load(std::memory_order_relaxed),
          g_chunks_put_back.load(std::memory_order_relaxed), g_cut_pieces.load(std::memory_order_relaxed),
          g_cut_redone.load(std::memory_order_relaxed)};
}

}  // namespace kelm::tree
