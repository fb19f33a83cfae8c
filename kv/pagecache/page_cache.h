// The page cache: the only way trees and engine start read and change pages.
//
// Every change is one log reservation plus one compare-and-swap of the
// page's slot. The reservation is completed once the swap is won (even if
// later bookkeeping fails: a change that is visible is never cancelled in
// the log) and aborted when the swap is lost. Reads of paged-out pages
// rebuild the node from its fragments in the log.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "kv/config/config.h"
#include "kv/epoch/epoch.h"
#include "kv/error.h"
#include "kv/pagecache/log_api.h"
#include "kv/pagecache/lru.h"
#include "kv/pagecache/page_table.h"
#include "kv/sync/brief_mutex.h"

namespace kelm::pagecache {

// Outcome of a change that did not fail: installed, or lost the race to the
// record now in the slot (`view.read` may be null when the page is gone).
struct CasOutcome {
  bool installed = false;
  PageView view;
};

// Marks the calling thread, while it lives, as a writer whose key writes
// (Set and Del links) may take the node out of the record they replace
// instead of copying it: the thread holds the exclusive side of the
// concurrency control, it holds no page record of its own (its only pin is
// the batch's), and its callers keep no view of a leaf they write (no undo
// trace, no helper threads). Each link still checks that no other thread is
// pinned; only then is the replaced record unreachable (see link).
//
// The records such a writer replaces while no other thread is pinned are
// reachable only from this thread's own views: they are kept on the writer,
// not in the epoch's retire list, and freed at its next quiet point (a
// point where it holds no view of any page: between two keys of a batch,
// and when the scope ends). So a large batch keeps the old records of one
// key's writes at a time, not of the whole batch, until its guard drops.
class SoleWriter {
 public:
  SoleWriter();
  ~SoleWriter();
  SoleWriter(const SoleWriter&) = delete;
  SoleWriter& operator=(const SoleWriter&) = delete;
  static bool active();
  // The calling writer holds no view of any page: frees the records it
  // replaced that no other thread could hold.
  static void quiet_point();
  // Records freed at quiet points so far (tests).
  static uint64_t freed_for_test();

 private:
  friend class PageCache;
  // Takes `old`, a record this thread just replaced in its slot, when no
  // other thread is pinned; false otherwise (the caller retires it).
  static bool take_replaced(Page* old);
  SoleWriter* outer_ = nullptr;
  std::vector<Page*> replaced_;
};

// Marks the calling thread, while it lives, as taking back the writes of a
// failed batch after the log stopped for good (the configuration's global
// error is set): its page changes are installed in memory only, with no log
// message and no segment accounting. Sound because nothing reaches the log
// file once it stopped, so the store on disk never holds these changes nor
// the batch they take back (its manifest is never sealed); the records it
// installs carry a fragment past any stable lsn, so they are never paged out,
// and a page cache that holds one refuses to write a snapshot. The only way
// on is a close and an open, which recovers from the log.
class UnloggedUndo {
 public:
  UnloggedUndo();
  ~UnloggedUndo();
  UnloggedUndo(const UnloggedUndo&) = delete;
  UnloggedUndo& operator=(const UnloggedUndo&) = delete;
  static bool active();
};

class PageCache;

// How a read of a page weighs in the cache's recency order.
enum class ReadKind {
  // A point read, or a step of a descent: the page becomes the most recent.
  Point,
  // A scan stepping onto the next leaf, which it reads once: a leaf in
  // memory keeps its place (the read records nothing), and one brought in
  // from the log enters at the least-recent end (Lru::accessed_cold). A
  // scan then neither displaces the pages other reads keep using nor pays
  // for a record per leaf.
  ScanStep,
};

// Marks the calling thread, while it lives, as reading leaves it will not
// read again (a walk over data read once): each leaf its reads bring into
// memory from the log leaves memory again a few such reads later, and the
// rest when release() is called, instead of staying cached until the cache
// is full; the cache does not count such a leaf meanwhile, so it makes no
// other page leave. A leaf already in memory when read stays where it is in
// the recency order (the read records nothing), as does every index page.
// A leaf's values handed out meanwhile stay valid (they are shared), and a
// leaf written since it was read leaves only once what was written is
// durable (as any page out; its writer counted it). Scopes nest; the
// innermost one counts. Made, released and dropped on one thread.
class ReadOnce {
 public:
  explicit ReadOnce(PageCache& pc);
  ~ReadOnce();
  ReadOnce(const ReadOnce&) = delete;
  ReadOnce& operator=(const ReadOnce&) = delete;
  // Pages out the leaves still held; the caller holds `guard` and the
  // shared side of the concurrency control.
  void release(const Guard& guard);
  // Leaves paged out by scopes so far (tests).
  static uint64_t released_for_test();

 private:
  friend class PageCache;
  // Leaves kept in memory before the oldest are paged out: the reads just
  // made may still step to them.
  static constexpr size_t kHeld = 8;
  static void brought_in(PageCache& pc, PageId pid, const Guard& guard);
  // Whether the calling thread reads `pc` under a scope.
  static bool reading(const PageCache& pc);
  PageCache& pc_;
  ReadOnce* outer_;
  std::vector<PageId> held_;
};

class PageCache {
 public:
  PageCache(config::RunningConfig cfg, std::unique_ptr<Log> log, uint64_t next_pid);
  ~PageCache();

  // `get`: the page's view, none for a never-used or freed pid; pages in
  // from the log when needed. Reserved pids are Unsupported. `kind` says how
  // the read counts in the cache (ReadKind; a ReadOnce scope on the thread
  // reads every leaf as read once).
  Result<std::optional<PageView>> get(PageId pid, const Guard& guard, ReadKind kind = ReadKind::Point);
  Result<CasOutcome> cas_page(PageId pid, PageView old, Update update, bool relocating, const Guard& guard);
  // Installs `link` on the page as a new record: a copy of the node with the
  // link applied. Under a SoleWriter, while no other thread is pinned, a Set
  // or Del moves the node out of `old` instead: no reader can hold `old`
  // then (a reader loads records under the shared side and a pin taken
  // before it, and this writer holds the exclusive side), and `old` is
  // retired by the same install. The record installed is the same either way.
  Result<CasOutcome> link(PageId pid, PageView old, const Link& link, const Guard& guard);
  // Links installed by moving the node (tests).
  static uint64_t moved_links_for_test();
  Result<CasOutcome> replace(PageId pid, PageView old, Node node, const Guard& guard);
  Result<CasOutcome> free(PageId pid, PageView old, const Guard& guard);
  Result<std::pair<PageId, PageView>> allocate(Update update, const Guard& guard);

  Result<PageView> get_meta(const Guard& guard);
  Result<std::pair<PageView, uint64_t>> get_idgen(const Guard& guard);
  // Sets `name`'s root when its current root equals `old_root` (0: none).
  // Outcome: nullopt on success, or the current root (0: none) on mismatch.
  Result<std::optional<PageId>> cas_root_in_meta(const IVec& name, PageId old_root, PageId new_root,
                                                 const Guard& guard);

  // Segment accounting of an installed change. Callers account before they
  // complete the change's reservation: until then its buffer cannot be
  // written, so the segment it lands in is still Active.
  Result<void> sa_mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old_frags, const CacheInfo& frag,
                               const Guard& guard);
  Result<void> sa_mark_link(PageId pid, const CacheInfo& frag, const Guard& guard);
  Result<void> page_out(const std::vector<PageId>& pids, const Guard& guard);
  // Relocates `pid` out of the segment at `segment_offset` (cleaning step).
  Result<void> rewrite_page(PageId pid, LogOffset segment_offset, const Guard& guard);
  // One cleaning step: pops one queued (pid, segment) pair and relocates it.
  Result<void> clean_one(const Guard& guard);

  // Writes the page table, as of the end of the log, as the newest snapshot
  // file, so that the next start replays nothing logged before (a clean
  // close). Page changes wait meanwhile (the exclusive side of the
  // concurrency control) until the table is recorded, not while the file is
  // written. False when nothing was written: the newest snapshot already
  // ends there, this log keeps none, or a pid holds no fragment.
  Result<bool> write_snapshot();

  Log& log() { return *log_; }
  PageTable& table() { return table_; }
  const config::RunningConfig& config() const { return cfg_; }

  // Start-up only (single-threaded).
  void push_free(PageId pid);
  void set_next_pid(PageId pid);

  std::atomic<uint64_t> idgen{0};
  std::atomic<uint64_t> idgen_persists{0};
  bool was_recovered = false;

  // "PageCache { max: N free: [..] }" for the tree dump.
  std::string debug_line();

 private:
  // One change waiting for the accountant, on its writer's stack: the
  // writer waits until `done` before it reads `result` or leaves.
  struct PendingRecord {
    bool is_link;
    PageId pid;
    Lsn lsn;
    std::span<const CacheInfo> old_frags;
    CacheInfo frag;
    PendingRecord* next = nullptr;
    Result<void> result = {};
    std::atomic<bool> done{false};
  };
  // Freed pids; the highest is reused first.
  struct FreeList {
    BriefMutex mu;
    std::set<PageId> pids;
  };

  // Records an access of `page`, the record now in pid's slot.
  Result<void> touch(PageId pid, const Page& page, const Guard& guard);
  // The same for a leaf a scan brought in (Lru::accessed_cold).
  Result<void> touch_cold(PageId pid, const Page& page, const Guard& guard);
  // The log space of one page change; under an UnloggedUndo a reservation
  // that writes nothing (see there).
  Result<Reservation> reserve_change(LogKind kind, PageId pid, const Body& body);
  // Retires a record this thread replaced in its slot: to the sole writer
  // when it may take it, to the epoch otherwise.
  static void retire_replaced(Page* old, const Guard& guard);
  void push_pending(PendingRecord* r);
  // Records one change with the accountant before it returns (see
  // sa_account in the source for how writers share the lock).
  Result<void> sa_account(bool is_link, PageId pid, Lsn lsn, std::span<const CacheInfo> old_frags,
                          const CacheInfo& frag);
  // With the accountant's lock held: accounts every waiting record, in the
  // order the writers left them.
  void account_pending() noexcept;
  // Completes a reservation whose change is installed; a failure goes to
  // the global error slot and the log, never to the caller.
  void complete_installed(Reservation& r, PageId pid);
  Result<std::optional<PageView>> page_in(PageId pid, const Guard& guard, ReadKind kind = ReadKind::Point);
  // The node that a page's fragments hold, read from the log: the base
  // node, then each link applied in order.
  Result<Node> read_node(PageId pid, std::span<const CacheInfo> frags);

  config::RunningConfig cfg_;
  std::unique_ptr<Log> log_;
  PageTable table_;
  Lru lru_;
  BriefMutex next_pid_mu_;
  PageId next_pid_;
  std::shared_ptr<FreeList> free_ = std::make_shared<FreeList>();
  std::atomic<PendingRecord*> pending_{nullptr};
  // Some page holds a change installed under an UnloggedUndo.
  std::atomic<bool> unlogged_{false};
};

bool is_reserved_pid(PageId pid);

}  // namespace kelm::pagecache
