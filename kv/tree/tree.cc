// Tree handles and their point operations, write batches and teardown.
#include "kv/tree/tree.h"

#include <algorithm>
#include <compare>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/parallel.h"
#include "kv/io_pool/io_pool.h"
#include "kv/sync/concurrency_control.h"
#include "kv/tree/bulk_install.h"

namespace kelm {

namespace {
constexpr const char* kTarget = "kelm::tree";

template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const NodeDefect& d) {
    ZLOG(Error, kTarget, "engine defect: {}", d.text);
    return std::unexpected(Error::reportable_bug(d.text));
  }
}
}  // namespace

TreeInner::~TreeInner() {
  // The last handle of a tree makes everything written so far durable
  // before it lets go of the engine.
  if (ctx.pagecache) {
    for (;;) {
      auto r = ctx.pagecache->log().flush();
      if (!r) {
        ZLOG(Error, kTarget, "failed to flush data to disk: {}", r.error().debug());
        break;
      }
      if (*r == 0) break;
    }
  }
  name = IVec();
  ctx.config = config::RunningConfig{};
  ctx.flusher.reset();
  ctx.pagecache.reset();
}

const IVec& Tree::name() const { return inner_->name; }
PageId Tree::root_for_test() const { return inner_->root.load(); }

Result<const IVec*> tree::find(const Tree& t, Bytes key, const Guard& guard) {
  auto cc = tree::concurrency_control().read();
  return guarded([&]() -> Result<const IVec*> {
    ZLOG(Trace, kTarget, "getting key {}", IVec::debug_bytes(key));
    auto v = t.inner()->view_for_key(key, guard);
    if (!v) return std::unexpected(v.error());
    // The node stays installed or retired-but-unfreed while the guard is
    // pinned, and an installed node never changes: the value outlives `cc`.
    auto kv = v->node().leaf_pair_for_key(key, true);
    return kv ? kv->second : nullptr;
  });
}

Result<std::optional<IVec>> Tree::get(Bytes key) const {
  auto guard = pin();
  auto v = tree::find(*this, key, guard);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return std::optional<IVec>();
  return std::optional<IVec>(**v);
}

Result<bool> Tree::read_in_place(Bytes key, void (*read)(void* ctx, Bytes value), void* ctx) const {
  auto guard = pin();
  auto v = tree::find(*this, key, guard);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return false;
  read(ctx, (*v)->bytes());
  return true;
}

Result<bool> Tree::contains_key(Bytes key) const {
  auto g = get(key);
  if (!g) return std::unexpected(g.error());
  return g->has_value();
}

Result<std::optional<IVec>> Tree::insert(std::string_view key, std::string_view value) const {
  return insert_value(as_bytes(key), IVec::from_slice(value));
}

Result<std::optional<IVec>> Tree::insert(Bytes key, std::vector<uint8_t> value) const {
  return insert_value(key, IVec::from_vec(std::move(value)));
}

Result<std::optional<IVec>> Tree::insert_value(Bytes key, IVec v) const {
  auto guard = pin();
  auto cc = tree::concurrency_control().read();
  return guarded([&]() -> Result<std::optional<IVec>> {
    for (;;) {
      ZLOG(Trace, kTarget, "setting key {}", IVec::debug_bytes(key));
      auto r = inner_->insert_inner(key, v, guard);
      if (!r) return std::unexpected(r.error());
      if (*r) return std::move(**r);
    }
  });
}

Result<std::optional<IVec>> Tree::remove(Bytes key) const {
  auto guard = pin();
  auto cc = tree::concurrency_control().read();
  return guarded([&]() -> Result<std::optional<IVec>> {
    for (;;) {
      ZLOG(Trace, kTarget, "removing key {}", IVec::debug_bytes(key));
      auto r = inner_->insert_inner(key, std::nullopt, guard);
      if (!r) return std::unexpected(r.error());
      if (*r) return std::move(**r);
    }
  });
}

Result<std::optional<IVec>> Tree::fetch_and_update(
    Bytes key, const std::function<std::optional<IVec>(const std::optional<IVec>&)>& f) const {
  auto current = get(key);
  if (!current) return current;
  std::optional<IVec> cur = std::move(*current);
  for (;;) {
    std::optional<IVec> neu = f(cur);
    // One compare-and-swap attempt: success, or the stored value it found.
    auto attempt = [&]() -> Result<std::optional<std::optional<IVec>>> {
      using R = std::optional<std::optional<IVec>>;
      ZLOG(Trace, kTarget, "cas'ing key {}", IVec::debug_bytes(key));
      auto guard = pin();
      auto cc = tree::concurrency_control().read();
      return guarded([&]() -> Result<R> {
        for (;;) {
          auto v = inner_->view_for_key(key, guard);
          if (!v) return std::unexpected(v.error());
          auto [enc, stored] = v->node().node_kv_pair(key);
          bool match = (!cur && !stored) || (cur && stored && *cur == *stored);
          if (!match) return R(std::move(stored));
          Link l = neu ? Link(link::Set{std::move(enc), *neu}) : Link(link::Del{std::move(enc)});
          auto out = inner_->pc().link(v->pid, v->node_view, l, guard);
          if (!out) return std::unexpected(out.error());
          if (out->installed) return R();
        }
      });
    };
    auto r = attempt();
    if (!r) return std::unexpected(r.error());
    if (!*r) return cur;
    cur = std::move(**r);
  }
}

Result<uint64_t> Tree::flush() const { return inner_->pc().log().flush(); }

zudizid::common::OneShot<Result<uint64_t>>::Receiver Tree::flush_async_job() const {
  auto [filler, waiter] = zudizid::common::OneShot<Result<uint64_t>>::make();
  struct FlushJob final : io_pool::Job {
    std::shared_ptr<pagecache::PageCache> pc;
    zudizid::common::OneShot<Result<uint64_t>>::Sender filler;
    FlushJob(std::shared_ptr<pagecache::PageCache> p, zudizid::common::OneShot<Result<uint64_t>>::Sender f)
        : pc(std::move(p)), filler(std::move(f)) {}
    void run() override {
      Result<uint64_t> r = pc->log().flush();
      pc.reset();  // the page cache may go before the waiter wakes
      filler.send(std::move(r));
    }
  };
  io_pool::submit(std::make_unique<FlushJob>(inner_->ctx.pagecache, std::move(filler)));
  return std::move(waiter);
}

Result<uint64_t> Tree::wait_flush(zudizid::common::OneShot<Result<uint64_t>>::Receiver waiter) {
  auto r = waiter.wait();
  if (!r) return std::unexpected(Error::reportable_bug("threadpool failed to complete action before shutdown"));
  return std::move(*r);
}

// ---- batches ---------------------------------------------------------------

void Batch::insert(Bytes key, std::vector<uint8_t> value) { insert_value(key, IVec::from_vec(std::move(value))); }

void Batch::insert_value(Bytes key, IVec v) {
  // One hash of the key; `v` is moved from only where it is stored.
  auto [it, fresh] = writes.try_emplace(IVec::from_slice(key), std::move(v));
  if (!fresh) it->second = std::move(v);
}
void Batch::insert(std::string_view key, std::string_view value) {
  insert_value(Tree::as_bytes(key), IVec::from_slice(value));
}
void Batch::remove(Bytes key) { writes.insert_or_assign(IVec::from_slice(key), std::nullopt); }
void Batch::remove(std::string_view key) { remove(Tree::as_bytes(key)); }

namespace {

const tree::BatchWrite& entry(const tree::BatchWrite& w) { return w; }
const tree::BatchWrite& entry(const tree::BatchWrite* w) { return *w; }

// "Batch { writes: {k: Some(v), k: None} }" of the writes (entries or
// pointers to them), in their order.
template <class Writes>
std::string debug_writes(const Writes& writes) {
  std::string s = "Batch { writes: {";
  bool first = true;
  for (const auto& w : writes) {
    const tree::BatchWrite& kv = entry(w);
    s += (first ? "" : ", ") + kv.first.debug() + ": " +
         (kv.second ? "Some(" + kv.second->debug() + ")" : std::string("None"));
    first = false;
  }
  return s + "} }";
}

}  // namespace

std::string Batch::debug() const { return debug_writes(writes); }

Result<void> Tree::apply_batch(Batch batch) const {
  std::vector<std::pair<Tree, Batch>> one;
  one.emplace_back(*this, std::move(batch));
  return apply_batches(std::move(one));
}

namespace {

// One tree's writes of a batch, in ascending key order and each key once;
// they point into storage that outlives the apply (the batch's table, or a
// list of writes).
struct OrderedWrites {
  Tree tree;
  std::vector<tree::BatchWrite*> ordered;
};

template <class Writes>
std::vector<tree::BatchWrite*> in_key_order(Writes& writes);
Result<void> apply_ordered(std::vector<OrderedWrites> sets, bool whole_leaves);

}  // namespace

uint64_t parallel_load_batches() { return tree::parallel_install_stats().batches; }

Result<void> apply_load_batch(const Tree& tree, Batch batch) {
  std::vector<OrderedWrites> one;
  one.push_back({tree, in_key_order(batch.writes)});
  return apply_ordered(std::move(one), true);
}

Result<void> apply_load_batch(const Tree& tree, std::vector<std::pair<IVec, IVec>> writes) {
  std::vector<tree::BatchWrite> stored;
  stored.reserve(writes.size());
  for (auto& [key, value] : writes) stored.emplace_back(std::move(key), std::move(value));
  std::vector<std::pair<IVec, IVec>>().swap(writes);
  std::vector<OrderedWrites> one;
  one.push_back({tree, in_key_order(stored)});
  return apply_ordered(std::move(one), true);
}

Result<void> apply_batches(std::vector<std::pair<Tree, Batch>> batches) {
  std::vector<OrderedWrites> sets;
  sets.reserve(batches.size());
  for (auto& [tree, batch] : batches) sets.push_back({tree, in_key_order(batch.writes)});
  return apply_ordered(std::move(sets), false);
}

namespace {

// The first 24 bytes of a key as three big-endian words, zero-padded:
// where two keys' words differ they order the keys as their bytes do.
struct SortPrefix {
  uint64_t words[3];
  tree::BatchWrite* write;
};

SortPrefix sort_prefix(tree::BatchWrite* write) {
  SortPrefix out{{0, 0, 0}, write};
  uint8_t padded[24] = {};
  const Bytes key = write->first.bytes();
  std::memcpy(padded, key.data(), std::min(key.size(), sizeof padded));
  for (size_t i = 0; i < 3; ++i) {
    uint64_t w;
    std::memcpy(&w, padded + 8 * i, 8);
    out.words[i] = __builtin_bswap64(w);
  }
  return out;
}

// Equal keys (only a list of writes has them) keep their order in the
// list, which is the order of their storage.
bool prefix_less(const SortPrefix& a, const SortPrefix& b) {
  for (size_t i = 0; i < 3; ++i) {
    if (a.words[i] != b.words[i]) return a.words[i] < b.words[i];
  }
  const auto c = a.write->first <=> b.write->first;
  return c != 0 ? c < 0 : a.write < b.write;
}

// Sorts `v` by prefix_less, a large input on the engine's pool.
// prefix_less is a total order, so the result is std::sort's either way.
void sort_prefixes(std::vector<SortPrefix>& v) {
  constexpr size_t kParallelFrom = 1 << 16;
  zudizid::common::sort_in_blocks(
      v, prefix_less, [](auto first, auto last, auto less) { std::sort(first, last, less); }, kParallelFrom);
}

// The writes (a batch's table, or a list in write order) in ascending key
// order, the last write of each key only: what a batch of them inserted in
// order holds (a table has each key once already). Large batches share long
// key prefixes ("idx:prop:name:"), so each key's first bytes are compared as
// words, and whole keys only where those are equal.
template <class Writes>
std::vector<tree::BatchWrite*> in_key_order(Writes& writes) {
  std::vector<SortPrefix> prefixed;
  prefixed.reserve(writes.size());
  for (auto& w : writes) prefixed.push_back(sort_prefix(&w));
  sort_prefixes(prefixed);
  std::vector<tree::BatchWrite*> ordered;
  ordered.reserve(prefixed.size());
  for (size_t i = 0; i < prefixed.size(); ++i) {
    const bool replaced = i + 1 < prefixed.size() && prefixed[i + 1].write->first == prefixed[i].write->first;
    if (!replaced) ordered.push_back(prefixed[i].write);
  }
  return ordered;
}

// `whole_leaves`: runs of writes within one leaf go through the bulk
// install (load batches); otherwise every write takes the per-key path.
Result<void> apply_ordered(std::vector<OrderedWrites> sets, bool whole_leaves) {
  if (sets.empty()) return {};
  auto excl = tree::concurrency_control().write();
  auto guard = pin();
  auto& pc = sets.front().tree.inner()->pc();
  auto& log = pc.log();
  // The batch shares the current IO buffer with what was logged before it:
  // no buffer is sealed before the manifest or after it. A sealed buffer's
  // successor goes on at the same log offset, so the bytes in the file are
  // the same either way; only when they are written differs. Sealing would
  // write and range-sync a buffer for every commit, beside the write-ahead
  // log's own sync, where nothing needs these bytes on disk yet (the
  // write-ahead log redoes a commit, and a bulk load is made durable by the
  // close). The open manifest keeps its buffer from being written until the
  // seal below, whichever buffers the writes land in.
  auto manifest = log.reserve(pagecache::LogKind::Skip, pagecache::kBatchManifestPid, pagecache::BatchManifestBody{});
  if (!manifest) return std::unexpected(manifest.error());
  // Seals the manifest with the highest reserved lsn, so recovery replays
  // everything logged since the manifest or nothing of it.
  auto seal = [&]() -> Result<void> {
    Lsn peg = log.max_reserved_lsn();
    ZLOG(Trace, "kelm::pagecache::reservation",
         "writing batch required stable lsn {} into BatchManifest at lid {} peg_lsn {}", peg, manifest->log_offset(),
         manifest->lsn());
    if (auto m = manifest->mark_batch_manifest(peg); !m) return m;
    if (auto m = log.mark_batch(manifest->lsn(), peg); !m) return m;
    auto c = manifest->complete();
    if (!c) return std::unexpected(c.error());
    return {};
  };
  std::vector<tree::Applied> applied;
  size_t writes = 0;
  for (const auto& set : sets) writes += set.ordered.size();
  applied.reserve(writes);
  std::optional<Error> failure;
  auto applying = guarded([&]() -> Result<void> {
    for (auto& [tree, ordered] : sets) {
      ZLOG(Trace, kTarget, "applying batch {}", debug_writes(ordered));
      // In key order: neighbouring writes then land in the leaf (and the
      // path) the previous one just touched, which is still in the CPU's
      // caches. The writes of one batch are distinct keys, so the order
      // changes nothing else.
      if (auto r = tree::apply_writes(*tree.inner(), ordered, whole_leaves, applied, guard); !r) {
        failure = r.error();
        return {};
      }
    }
    return {};
  });
  if (!applying) failure = applying.error();
  bool seal_tried = false;
  if (!failure) {
    auto done = guarded(seal);
    if (done) return done;
    // Refused as a whole, so taken back as a whole: a batch that failed
    // only at its seal is no more in the store than one that failed before.
    failure = done.error();
    seal_tried = true;
  }
  // A batch is all or nothing: undo the writes already applied, newest
  // first, while no other operation can observe the trees. When the log
  // refuses an undo it has stopped (or is stopped here) for good, and the
  // rest is undone in memory only (see UnloggedUndo): a failed batch must
  // not stay readable while the engine stays open.
  std::optional<pagecache::UnloggedUndo> unlogged;
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    auto undo = [&]() -> Result<void> {
      for (;;) {
        auto r = it->tree->insert_inner(it->key->bytes(), it->old, guard);
        if (!r) return std::unexpected(r.error());
        if (*r) return {};
      }
    };
    auto undone = guarded(undo);
    if (!undone && !unlogged) {
      ZLOG(Warn, kTarget, "the log refused the roll back of a failed batch, which goes on in memory: {}",
           undone.error().debug());
      it->tree->ctx.config.set_global_error(undone.error());
      unlogged.emplace();
      undone = guarded(undo);
    }
    if (!undone) {
      ZLOG(Error, kTarget, "failed to roll back a failed batch: {}", undone.error().debug());
      it->tree->ctx.config.set_global_error(undone.error());
      break;
    }
  }
  unlogged.reset();
  if (!seal_tried) (void)guarded(seal);
  return std::unexpected(*failure);
}

}  // namespace

// ---- bounds ----------------------------------------------------------------

std::string Bound::debug() const {
  switch (kind) {
    case Kind::Included:
      return "Included(" + key.debug() + ")";
    case Kind::Excluded:
      return "Excluded(" + key.debug() + ")";
    default:
      return "Unbounded";
  }
}

Iter Tree::range(Bound lo, Bound hi) const { return Iter(*this, std::move(lo), std::move(hi)); }
Iter Tree::iter() const { return range(Bound::included(IVec()), Bound::unbounded()); }
Iter Tree::scan_prefix(std::string_view prefix) const { return scan_prefix(as_bytes(prefix)); }
Iter Tree::scan_prefix(Bytes prefix) const {
  std::vector<uint8_t> upper(prefix.begin(), prefix.end());
  // Drop trailing 0xFF bytes (they cannot be increased); an empty or all-0xFF
  // prefix is unbounded above.
  while (!upper.empty() && upper.back() == 0xFF) upper.pop_back();
  Bound hi = Bound::unbounded();
  if (!upper.empty()) {
    upper.back()++;
    hi = Bound::excluded(IVec::from_vec(std::move(upper)));
  }
  return range(Bound::included(IVec::from_slice(prefix)), std::move(hi));
}

}  // namespace kelm
