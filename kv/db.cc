/*
 * Opens an engine on a store and hands out its trees. Db::start reads the snapshot, starts the
 * log, builds the page cache, makes sure META and the counter exist, and fills the shared state
 * with a handle for each tree named in META. Later calls use that state: the tree map is read and
 * extended under its shared mutex, while META is read under an epoch guard. The `tree` helpers
 * throw NodeDefect on a record of the wrong kind, which open_tree and start turn into a
 * ReportableBug error.
 */
#include "kv/db.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/log.h"
#include "kv/pagecache/log_api.h"

namespace kelm {

using pagecache::PageCache;
using pagecache::PageState;

namespace tree {

Result<PageId> pid_for_name(PageCache& pc, Bytes name, const Guard& guard) {
  auto v = pc.get_meta(guard);
  if (!v) return std::unexpected(v.error());
  auto* meta = std::get_if<pagecache::Meta>(&*v->read->update);
  if (!meta) throw NodeDefect{"called as_meta on " + pagecache::update_debug(*v->read->update)};
  auto it = meta->inner.find(IVec::from_slice(name));
  if (it == meta->inner.end()) return std::unexpected(Error::collection_not_found(IVec::from_slice(name)));
  return it->second;
}

// The leaf and the root are allocated first and become reachable by name only through the
// compare-and-swap on META. Losing that race frees both pages and loops, so the next lookup can
// return the winner's root.
Result<PageId> create_or_find(PageCache& pc, Bytes name, const Guard& guard) {
  IVec n = IVec::from_slice(name);
  for (;;) {
    auto found = pid_for_name(pc, name, guard);
    if (found) return *found;
    if (!found.error().is<Error::CollectionNotFound>()) return std::unexpected(found.error());
    auto leaf = pc.allocate(pagecache::Update(empty_leaf()), guard);
    if (!leaf) return std::unexpected(leaf.error());
    ZLOG(Trace, "kelm::meta", "allocated pid {} for leaf in new_tree for namespace {}", leaf->first, n.debug());
    auto root = pc.allocate(pagecache::Update(new_root(leaf->first)), guard);
    if (!root) return std::unexpected(root.error());
    ZLOG(Debug, "kelm::meta", "allocated pid {} for root of new_tree {}", root->first, n.debug());
    // The expected old root is 0, meaning no entry yet: page 0 is META itself and so is no tree's
    // root. An empty inner result means the swap took.
    auto cas = pc.cas_root_in_meta(n, 0, root->first, guard);
    if (!cas) return std::unexpected(cas.error());
    if (!*cas) return root->first;
    for (auto* p : {&*root, &*leaf}) {
      auto f = pc.free(p->first, p->second, guard);
      if (!f) return std::unexpected(f.error());
      if (!f->installed) throw NodeDefect{"could not free allocated page"};
    }
  }
}

}  // namespace tree

Result<Tree> Db::open_tree(Bytes name) const {
  IVec key = IVec::from_slice(name);
  {
    std::shared_lock lk(state_->mu);
    auto it = state_->trees.find(key);
    if (it != state_->trees.end()) return it->second;
  }
  auto guard = pin();
  std::unique_lock lk(state_->mu);
  // Looked up again under the exclusive lock, because another thread may have added the tree after
  // the shared lock was dropped. Holding the lock through creation keeps one TreeInner per name in
  // the map.
  auto it = state_->trees.find(key);
  if (it != state_->trees.end()) return it->second;
  try {
    auto root = tree::create_or_find(*state_->ctx.pagecache, name, guard);
    if (!root) return std::unexpected(root.error());
    Tree t(std::make_shared<TreeInner>(key, state_->ctx, *root));
    state_->trees.emplace(key, t);
    return t;
  } catch (const NodeDefect& d) {
    return std::unexpected(Error::reportable_bug(d.text));
  }
}

Result<uint64_t> Db::flush_and_record_end() const {
  auto flushed = default_.flush();
  if (!flushed) return flushed;
  // The previous record stays, and only lags the log: the flush stands.
  if (auto r = state_->ctx.pagecache->log().record_synced_end(); !r)
    ZLOG(Warn, "kelm::db", "could not record how far the log is synced: {}", r.error().display());
  return flushed;
}

Result<bool> Db::snapshot_for_close() const {
  {
    // The periodic flusher is let go before the snapshot is written; the inner scope releases its
    // mutex first, so write_snapshot does not run under it.
    std::lock_guard lk(state_->ctx.flusher->mu);
    state_->ctx.flusher->flusher.reset();
  }
  return state_->ctx.pagecache->write_snapshot();
}

config::Config Db::reopening_config() const {
  config::Config cfg = state_->ctx.config.inner;
  config::Inner& inner = cfg.inner_mut();
  // The shared handle keeps `db` open and locked for the next engine, since the lock goes only
  // when the LogFile is closed.
  inner.held_log_file = state_->ctx.config.file;
  // A slot of its own: start clears the slot of the config it gets, and sharing this engine's slot
  // would wipe an error recorded there.
  inner.global_error = std::make_shared<config::GlobalErrorSlot>();
  return cfg;
}

std::optional<Tree> Db::opened_tree(std::string_view name) const {
  std::shared_lock lk(state_->mu);
  auto it = state_->trees.find(IVec::from_slice(Tree::as_bytes(name)));
  if (it == state_->trees.end()) return std::nullopt;
  return it->second;
}

std::vector<IVec> Db::tree_names() const {
  auto guard = pin();
  std::vector<IVec> out;
  auto v = state_->ctx.pagecache->get_meta(guard);
  // Callers get no error from here: a META read that fails gives an empty list.
  if (!v) return out;
  if (auto* meta = std::get_if<pagecache::Meta>(&*v->read->update))
    for (const auto& [k, r] : meta->inner) out.push_back(k);
  return out;
}

namespace {

// Checks the snapshot's pages, queues its free pages for reuse and reads
// META and the counter (pages 0 and 1) now. Every other page's record is
// published on its first lookup (PageTable::install_on_lookup): the start
// costs a pass over the states, not a record per page.
Result<void> load_snapshot(PageCache& pc, pagecache::Snapshot&& snap) {
  const size_t n = snap.pt.size();
  ZLOG(Debug, "kelm::pagecache", "load_snapshot loading pages from 0..{}", n);
  for (PageId p = 0; p < n; ++p) {
    const PageState& st = snap.pt[p];
    if (st.kind == PageState::Kind::Uninitialized)
      return std::unexpected(Error::reportable_bug("tried to load a " + st.debug()));
    if (st.kind == PageState::Kind::Free) {
      ZLOG(Trace, "kelm::pagecache", "load_snapshot freeing pid {}", p);
      pc.push_free(p);
    }
  }
  auto guard = pin();
  for (PageId p : {pagecache::kMetaPid, pagecache::kCounterPid}) {
    // With n = 0 nothing is read here, and with n = 1 only META is; start allocates the pages that
    // are missing.
    if (p >= n) break;
    const PageState& st = snap.pt[p];
    ZLOG(Trace, "kelm::pagecache", "load_snapshot pid {} {}", p, st.debug());
    // Owned here until the insert below, so a failed read_message frees the page on return.
    std::unique_ptr<pagecache::Page> page(pagecache::recorded_page(st));
    if (st.kind == PageState::Kind::Present) {
      auto u = pc.log().read_message(p, st.base.lsn, st.base.ptr, st.base.size);
      if (!u) return std::unexpected(u.error());
      page->update = std::move(*u);
    }
    ZLOG(Trace, "kelm::pagecache", "installing page for pid {}", p);
    pc.table().insert(p, page.release());
  }
  // Comes last because it moves the states out of the snapshot, which both loops above still read.
  pc.table().install_on_lookup(std::move(snap.pt));
  return {};
}

}  // namespace

Result<Db> Db::start(config::RunningConfig cfg) {
  try {
    ZLOG(Trace, "kelm::context", "starting context");
    ZLOG(Trace, "kelm::pagecache", "starting pagecache");
    cfg->global_error->clear();
    auto& backend = pagecache::log_backend(cfg);
    auto snap = backend.read_snapshot_or_default(cfg);
    if (!snap) return std::unexpected(snap.error());
    if (cfg->cache_capacity < 256)
      return std::unexpected(Error::unsupported("Please configure the cache capacity to be at least 256 bytes"));
    auto log = backend.start(cfg, *snap);
    if (!log) return std::unexpected(log.error());
    auto pc = std::make_shared<PageCache>(cfg, std::move(*log), snap->pt.size());
    if (auto l = load_snapshot(*pc, std::move(*snap)); !l) return std::unexpected(l.error());
    {
      auto guard = pin();
      bool found = true;
      auto meta = pc->get_meta(guard);
      // A ReportableBug is taken to mean that the page does not exist yet, as in a new store. META
      // has to be allocated before the counter, since the first must get pid 0 and the second pid
      // 1.
      if (!meta && meta.error().is<Error::ReportableBug>()) {
        found = false;
        auto a = pc->allocate(pagecache::Update(pagecache::Meta{}), guard);
        if (!a) return std::unexpected(a.error());
        if (a->first != pagecache::kMetaPid)
          return std::unexpected(Error::reportable_bug(
              fmt::format("we expect the meta page to have pid {}, but it had pid {} instead", 0, a->first)));
      }
      auto idgen = pc->get_idgen(guard);
      if (!idgen && idgen.error().is<Error::ReportableBug>()) {
        found = false;
        auto a = pc->allocate(pagecache::Update(pagecache::Counter{0}), guard);
        if (!a) return std::unexpected(a.error());
        if (a->first != pagecache::kCounterPid)
          return std::unexpected(Error::reportable_bug(
              fmt::format("we expect the counter to have pid {}, but it had pid {} instead", 1, a->first)));
      }
      pc->was_recovered = found;
      auto c = pc->get_idgen(guard);
      if (!c) return std::unexpected(c.error());
      uint64_t value = c->second;
      uint64_t interval = cfg->idgen_persist_interval;
      // A recovered store skips two intervals past the stored counter, leaving room for ids handed
      // out after it was written. With a stored value of 2500 and an interval of 1000, ids resume
      // at 4500 and idgen_persists becomes 2000, the multiple of the interval at or below 2500. A
      // new store starts both at 0.
      pc->idgen.store(found ? value + 2 * interval : 0);
      pc->idgen_persists.store(value - value % interval);
    }
    ZLOG(Trace, "kelm::pagecache", "pagecache started");
    Context ctx{cfg, pc, std::make_shared<FlusherSlot>()};
    if (cfg->flush_every_ms) {
      PageCache* raw = pc.get();
      // Holds a plain pointer, so the closure itself does not own the page cache, and takes a
      // guard of its own on each run.
      auto clean = [raw]() -> Result<void> {
        auto guard = pin();
        return raw->clean_one(guard);
      };
      std::lock_guard lk(ctx.flusher->mu);
      ctx.flusher->flusher = backend.start_flusher(pc->log(), clean, *cfg->flush_every_ms, pc);
    }
    PageId default_root;
    {
      auto guard = pin();
      auto r = tree::create_or_find(*pc, Tree::as_bytes(kDefaultTree), guard);
      if (!r) return std::unexpected(r.error());
      default_root = *r;
    }
    auto state = std::make_shared<State>();
    Tree default_tree;
    {
      std::unique_lock lk(state->mu);
      auto guard = pin();
      auto meta = pc->get_meta(guard);
      if (!meta) return std::unexpected(meta.error());
      const auto* m = std::get_if<pagecache::Meta>(&*meta->read->update);
      if (!m) throw NodeDefect{"called as_meta on " + pagecache::update_debug(*meta->read->update)};
      for (const auto& [name, root] : m->inner) {
        Tree t(std::make_shared<TreeInner>(name, ctx, root));
        // A copy of the handle: the Db's default tree and the map entry share one TreeInner.
        if (name.view() == kDefaultTree) default_tree = t;
        state->trees.emplace(name, t);
      }
    }
    if (!default_tree) default_tree = Tree(std::make_shared<TreeInner>(IVec::from_slice(kDefaultTree), ctx, default_root));
    // Moved only now, after the last TreeInner was built from it.
    state->ctx = std::move(ctx);
    return Db(std::move(state), std::move(default_tree));
  } catch (const NodeDefect& d) {
    return std::unexpected(Error::reportable_bug(d.text));
  }
}

}  // namespace kelm
