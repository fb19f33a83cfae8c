#include "kv/pagecache/page_cache.h"

#include <algorithm>
#include <limits>

#include "common/log.h"
#include "common/static_tls.h"
#include "kv/sync/concurrency_control.h"
#include "kv/sync/spin.h"

namespace kelm::pagecache {

namespace {
constexpr const char* kTarget = "kelm::pagecache";

Body body_of(const Update& u) {
  struct V {
    Body operator()(const Link& l) const { return &l; }
    Body operator()(const Node& n) const { return &n; }
    Body operator()(const FreeMark&) const { return std::monostate{}; }
    Body operator()(const Counter& c) const { return CounterBody{c.value}; }
    Body operator()(const Meta& m) const { return &m; }
  };
  return std::visit(V{}, u);
}

std::string pids_debug(const std::vector<PageId>& pids) {
  std::string s = "[";
  for (size_t i = 0; i < pids.size(); ++i) s += (i ? ", " : "") + std::to_string(pids[i]);
  return s + "]";
}
}  // namespace

namespace {
// The outermost SoleWriter of this thread (nested scopes share it).
ZUDIZID_STATIC_TLS thread_local SoleWriter* t_sole_writer = nullptr;
std::atomic<uint64_t> g_moved_links{0};
std::atomic<uint64_t> g_freed_quiet{0};
}  // namespace

namespace {
ZUDIZID_STATIC_TLS thread_local int t_unlogged_undo = 0;

// Past any lsn the log reaches, so page_out never takes the record; an offset
// no log file reaches, so a read of it fails rather than finds other bytes.
constexpr Lsn kUnloggedLsn = std::numeric_limits<Lsn>::max() / 2;
constexpr LogOffset kUnloggedOffset = std::numeric_limits<LogOffset>::max() / 2;

class UnloggedReservation final : public ReservationImpl {
 public:
  Lsn lsn() const override { return kUnloggedLsn; }
  DiskPtr pointer() const override { return DiskPtr::inline_at(kUnloggedOffset); }
  LogOffset log_offset() const override { return kUnloggedOffset; }
  // A message's least size, header and a few bytes: the cache weighs the
  // page by it (an access word needs a size above 1).
  uint64_t log_size() const override { return 64; }
  Result<std::pair<Lsn, DiskPtr>> complete() override { return std::pair{lsn(), pointer()}; }
  Result<std::pair<Lsn, DiskPtr>> abort() override { return std::pair{lsn(), pointer()}; }
  Result<void> mark_batch_manifest(Lsn) override {
    return std::unexpected(Error::reportable_bug("a batch manifest reserved while taking back a batch unlogged"));
  }
  void finish_on_drop() noexcept override {}
};
}  // namespace

UnloggedUndo::UnloggedUndo() { ++t_unlogged_undo; }
UnloggedUndo::~UnloggedUndo() { --t_unlogged_undo; }
bool UnloggedUndo::active() { return t_unlogged_undo > 0; }

Result<Reservation> PageCache::reserve_change(LogKind kind, PageId pid, const Body& body) {
  if (!UnloggedUndo::active()) return log_->reserve(kind, pid, body);
  unlogged_.store(true, std::memory_order_release);
  return Reservation(std::make_unique<UnloggedReservation>());
}

namespace {
// The innermost ReadOnce of this thread.
ZUDIZID_STATIC_TLS thread_local ReadOnce* t_read_once = nullptr;
std::atomic<uint64_t> g_read_once_released{0};
}  // namespace

ReadOnce::ReadOnce(PageCache& pc) : pc_(pc), outer_(t_read_once) { t_read_once = this; }

ReadOnce::~ReadOnce() { t_read_once = outer_; }

void ReadOnce::release(const Guard& guard) {
  if (held_.empty()) return;
  (void)pc_.page_out(held_, guard);  // reports nothing: a page that may not leave stays
  g_read_once_released.fetch_add(held_.size(), std::memory_order_relaxed);
  held_.clear();
}

uint64_t ReadOnce::released_for_test() { return g_read_once_released.load(std::memory_order_relaxed); }

bool ReadOnce::reading(const PageCache& pc) {
  const ReadOnce* scope = t_read_once;
  return scope && &scope->pc_ == &pc;
}

void ReadOnce::brought_in(PageCache& pc, PageId pid, const Guard& guard) {
  ReadOnce* scope = t_read_once;
  if (!scope || &scope->pc_ != &pc) return;
  scope->held_.push_back(pid);
  if (scope->held_.size() < 2 * kHeld) return;
  const std::vector<PageId> out(scope->held_.begin(), scope->held_.begin() + kHeld);
  scope->held_.erase(scope->held_.begin(), scope->held_.begin() + kHeld);
  (void)pc.page_out(out, guard);
  g_read_once_released.fetch_add(out.size(), std::memory_order_relaxed);
}

SoleWriter::SoleWriter() : outer_(t_sole_writer) {
  if (!t_sole_writer) t_sole_writer = this;
}

SoleWriter::~SoleWriter() {
  if (t_sole_writer != this) return;
  quiet_point();
  t_sole_writer = outer_;
}

bool SoleWriter::active() { return t_sole_writer != nullptr; }

void SoleWriter::quiet_point() {
  SoleWriter* w = t_sole_writer;
  if (!w || w->replaced_.empty()) return;
  for (Page* p : w->replaced_) delete p;
  g_freed_quiet.fetch_add(w->replaced_.size(), std::memory_order_relaxed);
  w->replaced_.clear();
}

uint64_t SoleWriter::freed_for_test() { return g_freed_quiet.load(std::memory_order_relaxed); }

bool SoleWriter::take_replaced(Page* old) {
  SoleWriter* w = t_sole_writer;
  // A thread pinned now may have loaded `old` before it was replaced; one
  // that pins later finds the slot's new record (a reader loads records
  // under the shared side of the concurrency control, which this writer
  // holds exclusively).
  if (!w || pinned_elsewhere()) return false;
  w->replaced_.push_back(old);
  return true;
}

void PageCache::retire_replaced(Page* old, const Guard& guard) {
  if (old && SoleWriter::take_replaced(old)) return;
  guard.retire(old);
}

uint64_t PageCache::moved_links_for_test() { return g_moved_links.load(std::memory_order_relaxed); }

bool is_reserved_pid(PageId pid) { return pid == kMetaPid || pid == kCounterPid || pid == kBatchManifestPid; }

PageCache::PageCache(config::RunningConfig cfg, std::unique_ptr<Log> log, uint64_t next_pid)
    : cfg_(std::move(cfg)), log_(std::move(log)), lru_(cfg_->cache_capacity), next_pid_(next_pid) {}

PageCache::~PageCache() = default;

void PageCache::push_free(PageId pid) {
  std::lock_guard lk(free_->mu);
  free_->pids.insert(pid);
}

void PageCache::set_next_pid(PageId pid) {
  std::lock_guard lk(next_pid_mu_);
  next_pid_ = pid;
}

std::string PageCache::debug_line() {
  std::vector<PageId> free;
  {
    std::lock_guard lk(free_->mu);
    free.assign(free_->pids.rbegin(), free_->pids.rend());
  }
  std::lock_guard lk(next_pid_mu_);
  return "PageCache { max: " + std::to_string(next_pid_) + " free: " + pids_debug(free) + " }";
}

Result<bool> PageCache::write_snapshot() {
  Snapshot snapshot;
  {
    auto exclusive = tree::concurrency_control().write();
    if (unlogged_.load(std::memory_order_acquire)) {
      // Only after the log stopped: its error says why nothing is written.
      if (auto stopped = cfg_.global_error(); !stopped) return std::unexpected(stopped.error());
      return std::unexpected(Error::reportable_bug("the page table holds changes the log never took"));
    }
    auto end = log_->settle_for_snapshot();
    if (!end) return std::unexpected(end.error());
    if (!*end) return false;
    PageId n;
    {
      std::lock_guard lk(next_pid_mu_);
      n = next_pid_;
    }
    auto guard = pin();
    snapshot.pt.reserve(n);
    for (PageId pid = 0; pid < n; ++pid) {
      auto state = table_.snapshot_state(pid);
      if (!state) {
        ZLOG(Debug, kTarget, "no snapshot written: pid {} has no fragment a snapshot can record", pid);
        return false;
      }
      snapshot.pt.push_back(std::move(*state));
    }
    // Only tree creation changes pages outside the concurrency control.
    if (log_->max_reserved_lsn() + 1 != **end) return false;
    snapshot.stable_lsn = **end;
  }
  if (auto r = log_->write_snapshot(snapshot); !r) return std::unexpected(r.error());
  return true;
}

Result<void> PageCache::touch(PageId pid, const Page& page, const Guard& guard) {
  auto out = lru_.accessed(pid, page.log_size(), guard, &page.lru_mark);
  ZLOG(Trace, kTarget, "accessed pid {} -> paging out pids {}", pid, pids_debug(out));
  if (!out.empty()) return page_out(out, guard);
  return {};
}

Result<void> PageCache::touch_cold(PageId pid, const Page& page, const Guard& guard) {
  auto out = lru_.accessed_cold(pid, page.log_size(), guard);
  ZLOG(Trace, kTarget, "accessed pid {} -> paging out pids {}", pid, pids_debug(out));
  if (!out.empty()) return page_out(out, guard);
  return {};
}

void PageCache::complete_installed(Reservation& r, PageId pid) {
  if (auto c = r.complete(); !c) {
    ZLOG(Error, kTarget, "failed to complete the log reservation of an installed change to pid {}: {}", pid,
         c.error().debug());
    cfg_.set_global_error(c.error());
  }
}

Result<std::optional<PageView>> PageCache::get(PageId pid, const Guard& guard, ReadKind kind) {
  ZLOG(Trace, kTarget, "getting page iterator for pid {}", pid);
  if (is_reserved_pid(pid))
    return std::unexpected(Error::unsupported(
        "you are not able to iterate over the first couple pages, which are reserved for storing metadata and "
        "monotonic ID generator info"));
  return page_in(pid, guard, kind);
}

namespace {
bool holds_leaf(const Page& p) {
  const auto* n = std::get_if<Node>(&*p.update);
  return n && n->is_leaf();
}
}  // namespace

Result<std::optional<PageView>> PageCache::page_in(PageId pid, const Guard& guard, ReadKind kind) {
  // Leaves read once (a ReadOnce scope) or stepped onto by a scan: see
  // ReadKind and ReadOnce for how each counts.
  const bool once = ReadOnce::reading(*this);
  const bool scan = once || kind == ReadKind::ScanStep;
  std::optional<std::pair<Error, CacheInfo>> failed;
  for (;;) {
    Slot& s = table_.slot(pid);
    Page* p = s.load(std::memory_order_acquire);
    if (!p) return std::optional<PageView>();
    // A record spans several cache lines (its fragments, its node, the
    // tag of what it holds at the end): ask for all of them at once rather
    // than waiting for each in turn.
    for (size_t at = 0; at < sizeof(Page); at += 64) __builtin_prefetch(reinterpret_cast<const char*>(p) + at);
    if (p->update) {
      if (std::holds_alternative<FreeMark>(*p->update) || p->cache_infos.empty()) return std::optional<PageView>();
      if (!scan || !holds_leaf(*p)) {
        if (auto t = touch(pid, *p, guard); !t) return std::unexpected(t.error());
      }
      return std::optional<PageView>(PageView{p, &s});
    }
    if (p->cache_infos.empty()) return std::optional<PageView>();
    ZLOG(Trace, kTarget, "pulling pid {} view {} deref {}", pid, PageView{p, &s}.debug(), p->debug());
    if (failed && failed->second == p->cache_infos.front()) return std::unexpected(failed->first);
    auto node = read_node(pid, p->cache_infos);
    if (!node) {
      // The page may have moved while its old place was read: try again
      // unless it still names the fragment that failed.
      failed.emplace(std::move(node.error()), p->cache_infos.front());
      continue;
    }
    const bool leaf = node->is_leaf();
    auto* fresh = new Page{p->cache_infos, Update(std::move(*node))};
    Page* expected = p;
    if (s.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      ZLOG(Trace, kTarget, "fix-up for pid {} succeeded", pid);
      retire_replaced(p, guard);
      if (leaf && once) {
        // Uncounted: the scope pages it out again.
        ReadOnce::brought_in(*this, pid, guard);
      } else if (leaf && scan) {
        if (auto t = touch_cold(pid, *fresh, guard); !t) return std::unexpected(t.error());
      } else if (auto t = touch(pid, *fresh, guard); !t) {
        return std::unexpected(t.error());
      }
      return std::optional<PageView>(PageView{fresh, &s});
    }
    ZLOG(Trace, kTarget, "fix-up for pid {} failed", pid);
    delete fresh;
  }
}

Result<Node> PageCache::read_node(PageId pid, std::span<const CacheInfo> frags) {
  std::optional<Node> node;
  for (size_t i = 0; i < frags.size(); ++i) {
    const CacheInfo& ci = frags[i];
    auto u = log_->read_message(pid, ci.lsn, ci.pointer, ci.log_size);
    if (!u) return std::unexpected(u.error());
    if (i == 0) {
      auto* n = std::get_if<Node>(&*u);
      if (!n) throw NodeDefect{"called as_node_mut on non-Node: " + update_debug(*u)};
      node = std::move(*n);
    } else {
      auto* l = std::get_if<Link>(&*u);
      if (!l) throw NodeDefect{"called as_link on non-Link: " + update_debug(*u)};
      node->apply(*l);
    }
  }
  if (!node) throw NodeDefect{"read of pid " + std::to_string(pid) + " without fragments"};
  return std::move(*node);
}

Result<CasOutcome> PageCache::cas_page(PageId pid, PageView old, Update update, bool relocating, const Guard& guard) {
  LogKind kind = log_kind_of(update);
  ZLOG(Trace, kTarget, "cas_page called on pid {} to {} with old ts {}", pid, update_debug(update),
       old.read ? old.read->ts() : 0);
  if (kind == LogKind::Link) throw NodeDefect{"non-replacement used in cas_page: " + update_debug(update)};
  std::unique_ptr<Page> page(new Page{{}, std::move(update)});
  for (;;) {
    auto r = reserve_change(kind, pid, body_of(*page->update));
    if (!r) return std::unexpected(r.error());
    uint64_t old_ts = old.read ? old.read->ts() : 0;
    CacheInfo frag{relocating ? old_ts : old_ts + 1, r->lsn(), r->pointer(), r->log_size()};
    page->cache_infos.assign(1, frag);
    Page* expected = old.read;
    if (old.entry->compare_exchange_strong(expected, page.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      Page* installed = page.release();
      ZLOG(Trace, kTarget, "cas_page succeeded on pid {}", pid);
      std::span<const CacheInfo> replaced;
      if (old.read) replaced = old.read->cache_infos;
      auto sa = UnloggedUndo::active() ? Result<void>() : sa_mark_replace(pid, frag.lsn, replaced, frag, guard);
      retire_replaced(old.read, guard);
      // The change is visible: its message must stand whatever the
      // accounting says, or a later page-in or restart would lose it.
      complete_installed(*r, pid);
      if (!sa) {
        ZLOG(Error, kTarget, "segment accounting failed after installing pid {}: {}", pid, sa.error().debug());
        cfg_.set_global_error(sa.error());
      }
      if (pid != kMetaPid && pid != kCounterPid) {
        if (auto t = touch(pid, *installed, guard); !t) return std::unexpected(t.error());
      }
      return CasOutcome{true, PageView{installed, old.entry}};
    }
    ZLOG(Trace, kTarget, "cas_page failed on pid {}", pid);
    if (auto a = r->abort(); !a) return std::unexpected(a.error());
    if (!relocating && expected && expected->ts() == old_ts) {
      ZLOG(Trace, kTarget, "retrying CAS on pid {} with same ts of {}", pid, old_ts);
      old.read = expected;
      continue;
    }
    return CasOutcome{false, PageView{expected, old.entry}};
  }
}

Result<CasOutcome> PageCache::link(PageId pid, PageView old, const Link& l, const Guard& guard) {
  ZLOG(Trace, kTarget, "linking pid {} with {}", pid, link_debug(l));
  // Whether the node moves out of `old` (see the header). A page due for a
  // whole rewrite (ten fragments) is copied as before.
  bool move = SoleWriter::active() && old.read->cache_infos.size() < 10 &&
                    (std::holds_alternative<link::Set>(l) || std::holds_alternative<link::Del>(l)) &&
                    old.read->update && std::holds_alternative<Node>(*old.read->update) && !pinned_elsewhere();
  std::unique_ptr<Page> page;
  auto copied = [&] {
    Node node = old.as_node().clone_with_room(1);
    node.apply(l);
    return node;
  };
  if (!move) {
    Node node = copied();
    if (old.read->cache_infos.size() >= 10) return replace(pid, old, std::move(node), guard);
    page.reset(new Page{{}, Update(std::move(node))});
  }
  for (;;) {
    auto r = reserve_change(LogKind::Link, pid, &l);
    if (!r) return std::unexpected(r.error());
    if (!page && old.entry->load(std::memory_order_acquire) != old.read) {
      // A view this thread's own descent already replaced: copied, and the
      // install below loses as it would have.
      move = false;
      page.reset(new Page{{}, Update(copied())});
    }
    if (!page) {
      // Moved only once the link's log space is held: from here the install
      // cannot fail but as an engine defect. A link refused by the node
      // (a defect, checked before it changes anything) or an allocation
      // failure leaves the node where it was.
      Node& held = std::get<Node>(*old.read->update);
      Node node = std::move(held);
      try {
        node.apply(l);
        page.reset(new Page{{}, Update(std::move(node))});
      } catch (...) {
        held = std::move(node);
        (void)r->abort();
        throw;
      }
      g_moved_links.fetch_add(1, std::memory_order_relaxed);
    }
    uint64_t old_ts = old.read->ts();
    CacheInfo frag{old_ts + 1, r->lsn(), r->pointer(), r->log_size()};
    page->cache_infos.clear();
    page->cache_infos.reserve(old.read->cache_infos.size() + 1);
    page->cache_infos.assign(old.read->cache_infos.begin(), old.read->cache_infos.end());
    page->cache_infos.push_back(frag);
    Page* expected = old.read;
    if (old.entry->compare_exchange_strong(expected, page.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      Page* installed = page.release();
      ZLOG(Trace, kTarget, "link of pid {} succeeded", pid);
      if (old.read->last_lsn() == 0) {
        complete_installed(*r, pid);
        guard.retire(old.read);
        throw NodeDefect{"link on pid " + std::to_string(pid) + " whose last fragment has lsn 0"};
      }
      retire_replaced(old.read, guard);
      auto sa = UnloggedUndo::active() ? Result<void>() : sa_mark_link(pid, frag, guard);
      complete_installed(*r, pid);
      if (!sa) {
        ZLOG(Error, kTarget, "segment accounting failed after linking pid {}: {}", pid, sa.error().debug());
        cfg_.set_global_error(sa.error());
      }
      if (auto t = touch(pid, *installed, guard); !t) return std::unexpected(t.error());
      return CasOutcome{true, PageView{installed, old.entry}};
    }
    if (auto a = r->abort(); !a) return std::unexpected(a.error());
    if (move) {
      // Nothing but this thread could reach the page: losing it is a broken
      // invariant, and its record no longer holds its node.
      throw NodeDefect{"a page no other thread could reach changed during its write, pid " + std::to_string(pid)};
    }
    if (!expected || expected->ts() != old_ts) {
      ZLOG(Trace, kTarget, "link of pid {} failed due to new update", pid);
      return CasOutcome{false, PageView{expected, old.entry}};
    }
    ZLOG(Trace, kTarget, "link of pid {} failed due to movement, retrying", pid);
    old.read = expected;
  }
}

Result<CasOutcome> PageCache::replace(PageId pid, PageView old, Node node, const Guard& guard) {
  ZLOG(Trace, kTarget, "replacing pid {} with {}", pid, node.debug());
  auto out = cas_page(pid, old, Update(std::move(node)), false, guard);
  if (!out) return out;
  // One cleaning step per replacement. The replacement itself stands either
  // way, so a relocation failure is recorded for the engine, not returned
  // as the failure of this write.
  if (auto c = clean_one(guard); !c) {
    ZLOG(Error, kTarget, "failed to relocate a page during replace of pid {}: {}", pid, c.error().debug());
    cfg_.set_global_error(c.error());
  }
  return out;
}

Result<void> PageCache::clean_one(const Guard& guard) {
  if (UnloggedUndo::active()) return {};
  auto job = log_->pop_segment_to_clean();
  if (!job) return {};
  return rewrite_page(job->first, job->second, guard);
}

Result<CasOutcome> PageCache::free(PageId pid, PageView old, const Guard& guard) {
  ZLOG(Trace, kTarget, "attempting to free pid {}", pid);
  if (is_reserved_pid(pid))
    return std::unexpected(Error::unsupported(
        "you are not able to free the first couple pages, which are allocated for system internal purposes"));
  auto out = cas_page(pid, old, Update(FreeMark{}), false, guard);
  if (!out || !out->installed) return out;
  std::shared_ptr<FreeList> fl = free_;
  guard.defer([fl, pid] {
    std::lock_guard lk(fl->mu);
    if (!fl->pids.insert(pid).second) ZLOG(Error, kTarget, "pid {} was double-freed", pid);
  });
  return out;
}

Result<std::pair<PageId, PageView>> PageCache::allocate(Update update, const Guard& guard) {
  std::optional<PageId> reused;
  {
    std::lock_guard lk(free_->mu);
    if (!free_->pids.empty()) {
      reused = *free_->pids.rbegin();
      free_->pids.erase(std::prev(free_->pids.end()));
    }
  }
  if (reused) {
    PageId pid = *reused;
    ZLOG(Trace, kTarget, "re-allocating pid {}", pid);
    auto v = table_.get(pid);
    if (!v) throw NodeDefect{"expected to find existing stack for re-allocated pid " + std::to_string(pid)};
    if (!v->read->is_free())
      throw NodeDefect{"failed to re-allocate pid " + std::to_string(pid) + " which contained unexpected state " +
                       v->debug()};
    auto out = cas_page(pid, *v, std::move(update), false, guard);
    if (!out) {
      push_free(pid);
      return std::unexpected(out.error());
    }
    if (!out->installed)
      throw NodeDefect{"should always be able to install a new page during allocation, but failed for pid " +
                       std::to_string(pid)};
    return std::pair{pid, out->view};
  }
  std::lock_guard lk(next_pid_mu_);
  PageId pid = next_pid_++;
  ZLOG(Trace, kTarget, "allocating pid {} for the first time", pid);
  PageView v = table_.insert(pid, new Page{});
  auto out = cas_page(pid, v, std::move(update), false, guard);
  if (!out) return std::unexpected(out.error());  // the placeholder stays, counted as free
  if (!out->installed)
    throw NodeDefect{"should always be able to install a new page during allocation, but failed for pid " +
                     std::to_string(pid)};
  return std::pair{pid, out->view};
}

Result<PageView> PageCache::get_meta(const Guard&) {
  ZLOG(Trace, kTarget, "getting page iter for META");
  Slot& s = table_.slot(kMetaPid);
  Page* p = s.load(std::memory_order_acquire);
  if (!p || !p->update)
    return std::unexpected(Error::reportable_bug("failed to retrieve META page which should always be present"));
  return PageView{p, &s};
}

Result<std::pair<PageView, uint64_t>> PageCache::get_idgen(const Guard&) {
  ZLOG(Trace, kTarget, "getting page iter for idgen");
  Slot& s = table_.slot(kCounterPid);
  Page* p = s.load(std::memory_order_acquire);
  if (!p || !p->update)
    return std::unexpected(Error::reportable_bug("failed to retrieve counter page which should always be present"));
  auto* c = std::get_if<Counter>(&*p->update);
  if (!c) throw NodeDefect{"called as_counter on " + update_debug(*p->update)};
  return std::pair{PageView{p, &s}, c->value};
}

Result<std::optional<PageId>> PageCache::cas_root_in_meta(const IVec& name, PageId old_root, PageId new_root,
                                                          const Guard& guard) {
  for (;;) {
    auto v = get_meta(guard);
    if (!v) return std::unexpected(v.error());
    auto* meta = std::get_if<Meta>(&*v->read->update);
    if (!meta) throw NodeDefect{"called as_meta on " + update_debug(*v->read->update)};
    auto it = meta->inner.find(name);
    PageId actual = it == meta->inner.end() ? 0 : it->second;
    if (actual != old_root) return std::optional<PageId>(actual);
    Meta copy = *meta;
    copy.inner.insert_or_assign(name, new_root);
    auto out = cas_page(kMetaPid, *v, Update(std::move(copy)), false, guard);
    if (!out) return std::unexpected(out.error());
    if (out->installed) return std::optional<PageId>();
  }
}

void PageCache::push_pending(PendingRecord* r) {
  PendingRecord* head = pending_.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!pending_.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
}

Result<void> PageCache::sa_mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old_frags,
                                        const CacheInfo& frag, const Guard&) {
  return sa_account(false, pid, lsn, old_frags, frag);
}

Result<void> PageCache::sa_mark_link(PageId pid, const CacheInfo& frag, const Guard&) {
  return sa_account(true, pid, frag.lsn, {}, frag);
}

// Every page write passes the accountant, under one lock. A writer leaves
// its record in the pending list and then either takes the lock and
// accounts every record waiting (its own among them), or finds the lock
// taken and waits until the holder has accounted its record. Either way the
// change is accounted before the writer goes on to complete its reservation,
// as the accountant requires; but the writers meet the lock once per batch
// of records instead of once each, and none of them queues asleep on it.
Result<void> PageCache::sa_account(bool is_link, PageId pid, Lsn lsn, std::span<const CacheInfo> old_frags,
                                   const CacheInfo& frag) {
  PendingRecord mine{.is_link = is_link, .pid = pid, .lsn = lsn, .old_frags = old_frags, .frag = frag};
  push_pending(&mine);
  for (Backoff backoff;; backoff.snooze()) {
    if (mine.done.load(std::memory_order_acquire)) break;
    if (log_->try_lock_accountant()) {
      // A holder that took this record before finished it before it let go.
      account_pending();
      log_->unlock_accountant();
      break;
    }
  }
  return std::move(mine.result);
}

void PageCache::account_pending() noexcept {
  PendingRecord* r = pending_.exchange(nullptr, std::memory_order_acquire);
  PendingRecord* ordered = nullptr;  // the list is newest first: reverse it
  while (r) {
    PendingRecord* n = r->next;
    r->next = ordered;
    ordered = r;
    r = n;
  }
  while (ordered) {
    PendingRecord* n = ordered->next;  // read before `done` releases the record
    // Each record's writer waits for its `done`: nothing may leave this loop
    // before every record is marked, so neither the accounting nor the
    // report of its failure may throw (the text of a report needs memory
    // that may be what ran out).
    try {
      ordered->result = ordered->is_link ? log_->mark_link(ordered->pid, ordered->frag)
                                         : log_->mark_replace(ordered->pid, ordered->lsn, ordered->old_frags,
                                                              ordered->frag);
    } catch (const std::bad_alloc&) {
      ordered->result = std::unexpected(Error::out_of_memory());
    } catch (const std::exception& e) {
      try {
        ordered->result = std::unexpected(Error::reportable_bug(std::string("segment accounting failed: ") + e.what()));
      } catch (...) {
        ordered->result = std::unexpected(Error::out_of_memory());
      }
    } catch (...) {
      try {
        ordered->result = std::unexpected(Error::reportable_bug("segment accounting failed"));
      } catch (...) {
        ordered->result = std::unexpected(Error::out_of_memory());
      }
    }
    ordered->done.store(true, std::memory_order_release);
    ordered = n;
  }
}

Result<void> PageCache::page_out(const std::vector<PageId>& pids, const Guard& guard) {
  for (PageId pid : pids) {
    if (is_reserved_pid(pid)) continue;
    Slot& s = table_.slot(pid);
    for (;;) {
      Page* p = s.load(std::memory_order_acquire);
      if (!p || p->is_free() || !p->update) break;
      // Only content whose every fragment is durable may leave memory; an
      // unstable page stays resident until it is accessed again.
      const CacheInfo& last = p->cache_infos.back();
      if (last.lsn + static_cast<Lsn>(last.log_size) - 1 > log_->stable_lsn()) break;
      auto* fresh = new Page{p->cache_infos, std::nullopt};
      Page* expected = p;
      if (s.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        retire_replaced(p, guard);
        break;
      }
      delete fresh;
    }
  }
  return {};
}

Result<void> PageCache::rewrite_page(PageId pid, LogOffset segment_offset, const Guard& guard) {
  ZLOG(Trace, kTarget, "rewriting pid {}", pid);
  uint64_t seg = cfg_->segment_size;
  uint64_t purge = segment_offset / seg;
  std::optional<std::pair<Error, CacheInfo>> failed;
  for (;;) {
    Slot& s = table_.slot(pid);
    Page* p = s.load(std::memory_order_acquire);
    if (!p) throw NodeDefect{"rewriting pid " + std::to_string(pid) + " failed (no longer exists)"};
    bool in_segment = std::any_of(p->cache_infos.begin(), p->cache_infos.end(),
                                  [&](const CacheInfo& c) { return c.pointer.offset / seg == purge; });
    if (!in_segment) return {};
    if (p->cache_infos.size() == 1 && p->cache_infos[0].pointer.is_blob()) {
      ZLOG(Trace, kTarget, "rewriting blob with pid {}", pid);
      auto r = log_->reserve_blob_rewrite(pid, p->cache_infos[0].pointer.blob);
      if (!r) return std::unexpected(r.error());
      CacheInfo frag{p->cache_infos[0].ts, r->lsn(), r->pointer(), r->log_size()};
      auto* fresh = new Page{{frag}, p->update};
      Page* expected = p;
      if (s.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        auto sa = sa_mark_replace(pid, frag.lsn, p->cache_infos, frag, guard);
        retire_replaced(p, guard);
        complete_installed(*r, pid);
        if (!sa) return sa;
        if (auto t = touch(pid, *fresh, guard); !t) return t;
        ZLOG(Trace, kTarget, "rewriting pid {} succeeded", pid);
        return {};
      }
      delete fresh;
      if (auto a = r->abort(); !a) return std::unexpected(a.error());
      ZLOG(Trace, kTarget, "rewriting pid {} failed", pid);
      continue;
    }
    ZLOG(Trace, kTarget, "rewriting page with pid {}", pid);
    std::optional<Update> state;
    PageView view{p, &s};
    if (pid == kMetaPid) {
      auto m = get_meta(guard);
      if (!m) return std::unexpected(m.error());
      view = *m;
      state = *m->read->update;
    } else if (pid == kCounterPid) {
      auto c = get_idgen(guard);
      if (!c) return std::unexpected(c.error());
      view = c->first;
      state = Counter{c->second};
    } else if (!p->update && !p->cache_infos.empty()) {
      // Not in memory: read it and move it to its new place in one step.
      // Paging it in first would install it only to copy it again.
      if (failed && failed->second == p->cache_infos.front()) return std::unexpected(failed->first);
      auto node = read_node(pid, p->cache_infos);
      if (!node) {
        // It may have moved while its old place was read.
        failed.emplace(std::move(node.error()), p->cache_infos.front());
        continue;
      }
      state = Update(std::move(*node));
    } else {
      auto g = page_in(pid, guard);
      if (!g) return std::unexpected(g.error());
      if (*g) {
        view = **g;
        state = Update(view.as_node().clone());
      } else {
        Page* q = s.load(std::memory_order_acquire);
        if (!q) throw NodeDefect{"expected page missing in rewrite"};
        if (q->is_free()) {
          view = PageView{q, &s};
          state = Update(FreeMark{});
        } else {
          return {};
        }
      }
    }
    auto out = cas_page(pid, view, std::move(*state), true, guard);
    if (!out) return std::unexpected(out.error());
    ZLOG(Trace, kTarget, "rewriting pid {} success: {}", pid, out->installed);
    if (out->installed) return {};
  }
}

}  // namespace kelm::pagecache
