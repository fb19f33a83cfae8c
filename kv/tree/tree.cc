// Tree handles and their point operations, write batches and teardown.
#include "kv/tree/tree.h"

#include <algorithm>
#include <compare>
#include <cstring>
#include <new>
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

Result<tree::Found> tree::find(const Tree& t, Bytes key, const Guard& guard) {
  auto cc = tree::concurrency_control().read();
  return guarded([&]() -> Result<Found> {
    ZLOG(Trace, kTarget, "getting key {}", IVec::debug_bytes(key));
    auto v = t.inner()->view_for_key(key, guard);
    if (!v) return std::unexpected(v.error());
    // The node stays installed or retired-but-unfreed while the guard is
    // pinned, and an installed node never changes: the entry outlives `cc`.
    const Node& node = v->node();
    auto i = node.leaf_find(key);
    if (!i) return Found{};
    return Found{&node.leaf(), *i};
  });
}

Result<std::optional<IVec>> Tree::get(Bytes key) const {
  auto guard = pin();
  auto v = tree::find(*this, key, guard);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<IVec>();
  // A slice of the leaf's buffer: the value keeps the leaf's bytes alive.
  return std::optional<IVec>(v->leaf->value_ivec(v->pos));
}

Result<bool> Tree::read_in_place(Bytes key, void (*read)(void* ctx, Bytes value), void* ctx) const {
  auto guard = pin();
  auto v = tree::find(*this, key, guard);
  if (!v) return std::unexpected(v.error());
  if (!*v) return false;
  read(ctx, v->value());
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
      // A job that throws is dropped and its waiter told of a defect: a
      // flush that runs out of memory answers so instead.
      Result<uint64_t> r = std::unexpected(Error::out_of_memory());
      try {
        r = pc->log().flush();
      } catch (const std::bad_alloc&) {
      }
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

namespace {


std::string debug_write(Bytes key, const std::optional<IVec>& value) {
  return IVec::debug_bytes(key) + ": " + (value ? "Some(" + value->debug() + ")" : std::string("None"));
}

// "Batch { writes: {k: Some(v), k: None} }" of the writes, in their order.
template <class Writes>
std::string debug_writes(const Writes& writes) {
  std::string s = "Batch { writes: {";
  bool first = true;
  for (const auto& w : writes) {
    s += (first ? "" : ", ") + debug_write(w->first.bytes(), w->second);
    first = false;
  }
  return s + "} }";
}

}  // namespace

std::string Batch::debug() const {
  std::string s = "Batch { writes: {";
  bool first = true;
  for_each([&](const Write& w) {
    s += (first ? "" : ", ") + debug_write(w.key(), w.removes() ? std::nullopt : std::optional<IVec>(w.value()));
    first = false;
  });
  return s + "} }";
}

Result<void> Tree::apply_batch(Batch batch) const {
  std::vector<std::pair<Tree, Batch>> one;
  one.emplace_back(*this, std::move(batch));
  return apply_batches(std::move(one));
}

namespace {

// One tree's writes of a batch, in ascending key order and each key once:
// either records of a batch's table (applied a piece at a time) or writes
// held as entries (a load batch, applied at once).
struct OrderedWrites {
  Tree tree;
  const Batch* batch = nullptr;
  std::vector<const void*> records;  // handles of the batch's writes
  std::vector<tree::BatchWrite> stored;

  size_t size() const { return batch ? records.size() : stored.size(); }
  Batch::Write record(size_t i) const { return batch->write(records[i]); }
  Bytes key(size_t i) const { return batch ? record(i).key() : stored[i].first.bytes(); }
};

template <class KeyOf>
std::vector<size_t> in_key_order(size_t n, const KeyOf& key_of);
Result<void> apply_ordered(std::vector<OrderedWrites> sets, bool whole_leaves);

// The handles of the batch's writes in ascending key order.
std::vector<const void*> ordered_records(const Batch& batch) {
  std::vector<const void*> all;
  all.reserve(batch.size());
  batch.for_each([&](const Batch::Write& w) { all.push_back(w.handle()); });
  std::vector<size_t> order = in_key_order(all.size(), [&](size_t i) { return batch.write(all[i]).key(); });
  std::vector<const void*> ordered;
  ordered.reserve(order.size());
  for (size_t i : order) ordered.push_back(all[i]);
  return ordered;
}

}  // namespace

uint64_t parallel_load_batches() { return tree::parallel_install_stats().batches; }

Result<void> apply_load_batch(const Tree& tree, Batch batch) {
  std::vector<OrderedWrites> one(1);
  one[0].tree = tree;
  {
    std::vector<const void*> ordered = ordered_records(batch);
    one[0].stored.reserve(ordered.size());
    for (const void* handle : ordered) {
      const Batch::Write w = batch.write(handle);
      one[0].stored.emplace_back(IVec::from_slice(w.key()), w.removes() ? std::nullopt : std::optional<IVec>(w.value()));
    }
  }
  batch = Batch();
  return apply_ordered(std::move(one), true);
}

Result<void> apply_load_batch(const Tree& tree, std::vector<std::pair<IVec, IVec>> writes) {
  std::vector<OrderedWrites> one(1);
  one[0].tree = tree;
  std::vector<size_t> order = in_key_order(writes.size(), [&](size_t i) { return writes[i].first.bytes(); });
  one[0].stored.reserve(order.size());
  for (size_t i : order) one[0].stored.emplace_back(std::move(writes[i].first), std::move(writes[i].second));
  std::vector<std::pair<IVec, IVec>>().swap(writes);
  return apply_ordered(std::move(one), true);
}

Result<void> apply_batches(std::vector<std::pair<Tree, Batch>> batches) {
  std::vector<OrderedWrites> sets(batches.size());
  for (size_t i = 0; i < batches.size(); ++i) {
    sets[i].tree = batches[i].first;
    sets[i].batch = &batches[i].second;
    sets[i].records = ordered_records(batches[i].second);
  }
  // The records stay in the batches, which outlive the apply.
  return apply_ordered(std::move(sets), false);
}

namespace {

// The first 24 bytes of a key as three big-endian words, zero-padded:
// where two keys' words differ they order the keys as their bytes do.
struct SortPrefix {
  uint64_t words[3];
  size_t index;
};

SortPrefix sort_prefix(Bytes key, size_t index) {
  SortPrefix out{{0, 0, 0}, index};
  uint8_t padded[24] = {};
  std::memcpy(padded, key.data(), std::min(key.size(), sizeof padded));
  for (size_t i = 0; i < 3; ++i) {
    uint64_t w;
    std::memcpy(&w, padded + 8 * i, 8);
    out.words[i] = __builtin_bswap64(w);
  }
  return out;
}

// Sorts `v` by `less`, a large input on the engine's pool. `less` is a
// total order, so the result is std::sort's either way.
template <class Less>
void sort_prefixes(std::vector<SortPrefix>& v, const Less& less) {
  constexpr size_t kParallelFrom = 1 << 16;
  zudizid::common::sort_in_blocks(
      v, less, [](auto first, auto last, auto l) { std::sort(first, last, l); }, kParallelFrom);
}

// The positions of n writes (key i is key_of(i); a list of writes may hold
// a key more than once) in ascending key order, the last write of each key
// only: what the writes inserted in order hold. Large batches share long
// key prefixes ("idx:prop:name:"), so each key's first bytes are compared as
// words, and whole keys only where those are equal.
template <class KeyOf>
std::vector<size_t> in_key_order(size_t n, const KeyOf& key_of) {
  std::vector<SortPrefix> prefixed;
  prefixed.reserve(n);
  for (size_t i = 0; i < n; ++i) prefixed.push_back(sort_prefix(key_of(i), i));
  // Equal keys keep their order in the list.
  sort_prefixes(prefixed, [&](const SortPrefix& a, const SortPrefix& b) {
    for (size_t i = 0; i < 3; ++i) {
      if (a.words[i] != b.words[i]) return a.words[i] < b.words[i];
    }
    const auto c = IVec::compare(key_of(a.index), key_of(b.index));
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<size_t> ordered;
  ordered.reserve(prefixed.size());
  for (size_t i = 0; i < prefixed.size(); ++i) {
    const bool replaced = i + 1 < prefixed.size() && IVec::compare(key_of(prefixed[i + 1].index),
                                                                   key_of(prefixed[i].index)) == 0;
    if (!replaced) ordered.push_back(prefixed[i].index);
  }
  return ordered;
}

// A stack kept in blocks of fixed size: it grows without copying what it
// holds and without leaving room unused beyond its last block.
template <class T>
class BlockStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void push(T v) {
    if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique<T[]>(kBlock));
    blocks_[size_ / kBlock][size_ % kBlock] = std::move(v);
    ++size_;
  }
  T& back() { return blocks_[(size_ - 1) / kBlock][(size_ - 1) % kBlock]; }
  T pop() {
    T v = std::move(back());
    --size_;
    // One spare block stays, so a stack that goes up and down by a few
    // entries at a block's edge does not allocate each time.
    if (blocks_.size() * kBlock >= size_ + 2 * kBlock) blocks_.pop_back();
    return v;
  }

 private:
  static constexpr size_t kBlock = std::max<size_t>(1, 4096 / sizeof(T));
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

// What taking a batch back needs: for every write applied, newest last,
// its set, its position there and the value its key held before (none:
// absent). A value short enough to be inline is copied (its bytes, then
// its length); a longer one is kept as the shared string the tree held.
class UndoLog {
 public:
  void add(size_t set, size_t index, std::optional<IVec> old) {
    uint64_t kind = kAbsent;
    if (old && old->is_inline()) {
      kind = kSmall;
      for (uint8_t byte : old->bytes()) small_.push(byte);
      small_.push(static_cast<uint8_t>(old->size()));
    } else if (old) {
      kind = kLarge;
      large_.push(std::move(*old));
    }
    if (runs_.empty() || runs_.back().first != set) runs_.emplace_back(set, entries_.size());
    entries_.push(index << 2 | kind);
  }
  bool empty() const { return entries_.empty(); }
  // Takes the newest entry out: its set, position and old value.
  void pop(size_t& set, size_t& index, std::optional<IVec>& old) {
    const uint64_t e = entries_.pop();
    set = runs_.back().first;
    if (runs_.back().second == entries_.size()) runs_.pop_back();
    index = e >> 2;
    old.reset();
    if ((e & 3) == kSmall) {
      uint8_t bytes[IVec::kInlineCapacity];
      const size_t len = small_.pop();
      for (size_t i = len; i-- > 0;) bytes[i] = small_.pop();
      old = IVec::from_slice(Bytes(bytes, len));
    } else if ((e & 3) == kLarge) {
      old = large_.pop();
    }
  }

 private:
  static constexpr uint64_t kAbsent = 0, kSmall = 1, kLarge = 2;
  BlockStack<uint64_t> entries_;
  std::vector<std::pair<size_t, size_t>> runs_;  // (set, first entry) of each set's entries
  BlockStack<uint8_t> small_;
  BlockStack<IVec> large_;
};

// Writes of a batch's table are applied this many at a time, each piece
// held as entries only while it is applied.
constexpr size_t kPiece = 1024;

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
  UndoLog undo_log;
  std::optional<Error> failure;
  auto applying = guarded([&]() -> Result<void> {
    std::vector<tree::BatchWrite> piece;
    std::vector<tree::BatchWrite*> pointers;
    std::vector<tree::Applied> applied;
    for (size_t s = 0; s < sets.size(); ++s) {
      OrderedWrites& set = sets[s];
      const size_t n = set.size();
      const size_t step = set.batch ? kPiece : n;
      for (size_t from = 0; from < n; from += step) {
        const size_t to = std::min(n, from + step);
        tree::BatchWrite* base = nullptr;
        if (!set.batch) {
          base = set.stored.data() + from;
        } else {
          piece.clear();
          for (size_t i = from; i < to; ++i) {
            const Batch::Write w = set.record(i);
            piece.emplace_back(IVec::from_slice(w.key()), w.removes() ? std::nullopt : std::optional<IVec>(w.value()));
          }
          base = piece.data();
        }
        pointers.clear();
        for (size_t i = 0; i < to - from; ++i) pointers.push_back(base + i);
        ZLOG(Trace, kTarget, "applying batch {}", debug_writes(pointers));
        // In key order: neighbouring writes then land in the leaf (and the
        // path) the previous one just touched, which is still in the CPU's
        // caches. The writes of one batch are distinct keys, so the order
        // changes nothing else.
        applied.clear();
        applied.reserve(to - from);  // one entry per write at most
        auto r = tree::apply_writes(*set.tree.inner(), pointers, whole_leaves, applied, guard);
        // Each write applied is found again by its place among the entries.
        const auto first = reinterpret_cast<uintptr_t>(&base->first);
        for (tree::Applied& a : applied) {
          const size_t at = (reinterpret_cast<uintptr_t>(a.key) - first) / sizeof(tree::BatchWrite);
          undo_log.add(s, from + at, std::move(a.old));
        }
        if (!r) {
          failure = r.error();
          return {};
        }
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
  while (!undo_log.empty()) {
    size_t s = 0, index = 0;
    std::optional<IVec> old;
    undo_log.pop(s, index, old);
    TreeInner* tree = sets[s].tree.inner();
    const Bytes key = sets[s].key(index);
    auto undo = [&]() -> Result<void> {
      for (;;) {
        auto r = tree->insert_inner(key, old, guard);
        if (!r) return std::unexpected(r.error());
        if (*r) return {};
      }
    };
    auto undone = guarded(undo);
    if (!undone && !unlogged) {
      ZLOG(Warn, kTarget, "the log refused the roll back of a failed batch, which goes on in memory: {}",
           undone.error().debug());
      tree->ctx.config.set_global_error(undone.error());
      unlogged.emplace();
      undone = guarded(undo);
    }
    if (!undone) {
      ZLOG(Error, kTarget, "failed to roll back a failed batch: {}", undone.error().debug());
      tree->ctx.config.set_global_error(undone.error());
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
