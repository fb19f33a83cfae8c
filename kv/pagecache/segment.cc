/*
 * Tracks which segments of the log file hold live pages, and reuses or cuts off the rest. A
 * segment goes from Free to Active in next(), to Inactive once stabilize() finds it wholly
 * durable, to Draining when little of it is live, and back to Free when its last pid is replaced.
 * mark_link and mark_replace supply the counts behind these steps, and SegmentCleaner hands out
 * the pids still to be moved. The accountant's methods take no lock and rely on the caller's; the
 * cleaner and the truncation tasks have their own mutexes.
 */
#include "kv/pagecache/segment.h"

#include <algorithm>
#include <iterator>
#include <new>

#include <fmt/format.h>

#include "common/log.h"
#include "kv/damage.h"
#include "kv/io_pool/io_pool.h"

namespace kelm::pagecache {

namespace {
constexpr const char* kTarget = "kelm::pagecache::segment";

template <class T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Prints a sorted copy without duplicates, so a vector used as a set reads as one: 7, 3, 7 gives
// {3, 7}.
template <class C>
std::string set_debug(const C& c) {
  std::vector<typename C::value_type> v(c.begin(), c.end());
  sort_unique(v);
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) s += fmt::format("{}{}", i ? ", " : "", v[i]);
  return s + "}";
}

// For broken rules of the accountant itself. Failed file operations and damaged files are reported
// through Error::io, Error::corruption and damaged_file instead.
Error bug(std::string text) { return Error::reportable_bug(std::move(text)); }

Segment::Active active_at(Lsn lsn) {
  Segment::Active a;
  a.lsn = lsn;
  return a;
}
}  // namespace

// ---- Segment ---------------------------------------------------------------

Result<Lsn> Segment::lsn() const {
  // A Free segment has at most a previous lsn, which is not returned here. Callers that
  // dereference the result without a test have checked is_free() first.
  if (const auto* a = std::get_if<Active>(&v)) return a->lsn;
  if (const auto* i = std::get_if<Inactive>(&v)) return i->lsn;
  if (const auto* d = std::get_if<Draining>(&v)) return d->lsn;
  return std::unexpected(bug("called lsn on Segment::Free"));
}

std::string Segment::debug() const {
  if (const auto* f = std::get_if<Free>(&v))
    return fmt::format("Free(Free {{ previous_lsn: {} }})",
                       f->previous_lsn ? fmt::format("Some({})", *f->previous_lsn) : "None");
  if (const auto* a = std::get_if<Active>(&v))
    return fmt::format(
        "Active(Active {{ lsn: {}, rss: {}, deferred_replaced_rss: {}, deferred_replaced_pids: {}, pids: {}, "
        "latest_replacement_lsn: {}, can_free_upon_deactivation: {} }})",
        a->lsn, a->rss, a->deferred_replaced_rss, set_debug(a->deferred_replaced_pids), set_debug(a->pids),
        a->latest_replacement_lsn, set_debug(a->can_free_upon_deactivation));
  if (const auto* i = std::get_if<Inactive>(&v))
    return fmt::format(
        "Inactive(Inactive {{ lsn: {}, rss: {}, pids: {}, max_pids: {}, replaced_pids: {}, latest_replacement_lsn: {} "
        "}})",
        i->lsn, i->rss, set_debug(i->pids.list()), i->max_pids, i->replaced_pids, i->latest_replacement_lsn);
  const auto& d = std::get<Draining>(v);
  return fmt::format("Draining(Draining {{ lsn: {}, max_pids: {}, replaced_pids: {}, latest_replacement_lsn: {} }})",
                     d.lsn, d.max_pids, d.replaced_pids, d.latest_replacement_lsn);
}

// ---- LivePids --------------------------------------------------------------

void LivePids::erase(PageId pid) {
  // Only sets a flag at the pid's position, so nothing is shifted. The binary search needs ids_ in
  // ascending order, which deactivate_segment provides through set_difference. A pid that is
  // absent or already erased changes nothing.
  auto it = std::lower_bound(ids_.begin(), ids_.end(), pid);
  if (it != ids_.end() && *it == pid) gone_[static_cast<size_t>(it - ids_.begin())] = true;
}

std::vector<PageId> LivePids::list() const {
  std::vector<PageId> out;
  for (size_t i = 0; i < ids_.size(); ++i)
    if (!gone_[i]) out.push_back(ids_[i]);
  return out;
}

std::vector<PageId> LivePids::take() {
  std::vector<PageId> out = list();
  *this = LivePids();
  return out;
}

// ---- SegmentCleaner --------------------------------------------------------

std::optional<std::pair<PageId, LogOffset>> SegmentCleaner::pop() {
  // An empty result does not mean that no work is left. The pop after a segment's last pid removes
  // that queue and returns nothing, even when other segments wait; a queue of two pids thus takes
  // three pops, and empty() stays false until the third.
  std::lock_guard lock(mu_);
  if (to_clean_.empty()) return std::nullopt;
  auto it = to_clean_.begin();
  Queue& q = it->second;
  if (q.next == q.pids.size()) {
    to_clean_.erase(it);
    return std::nullopt;
  }
  return std::make_pair(q.pids[q.next++], it->first);
}

Result<void> SegmentCleaner::add_pids(LogOffset offset, std::vector<PageId> pids) {
  std::lock_guard lock(mu_);
  // An offset may be queued again only after its earlier queue is gone. free_segment sees to that
  // by calling remove() before the slot can be reused.
  if (!to_clean_.emplace(offset, Queue{std::move(pids), 0}).second)
    return std::unexpected(bug(fmt::format("segment at {} was queued for cleaning twice", offset)));
  return {};
}

void SegmentCleaner::remove(LogOffset offset) {
  std::lock_guard lock(mu_);
  to_clean_.erase(offset);
}

bool SegmentCleaner::empty() const {
  std::lock_guard lock(mu_);
  return to_clean_.empty();
}

// ---- TruncationTask --------------------------------------------------------

IoResult<void> TruncationTask::run() {
  // Both the pool and wait_pending_from may call this. The mutex makes the second caller wait for
  // the first, and done_ makes it return the kept result instead of cutting the file again.
  std::lock_guard lock(mu_);
  if (!done_) {
    ZLOG(Debug, kTarget, "truncating file to length {}", len_);
    result_ = file_->set_len(len_);
    // Synced so that the shorter length is durable before the task reports success.
    if (result_) result_ = file_->sync_data();
    done_ = true;
  }
  return result_;
}

void TruncationTask::supersede() {
  // Waits for a run in progress. Once this returns, the task can no longer change the file's
  // length: it has either finished or will never start.
  std::lock_guard lock(mu_);
  done_ = true;
}

// ---- SegmentAccountant -----------------------------------------------------

Segment& SegmentAccountant::slot(size_t index) {
  // New entries are default segments, which count as Free; next() depends on this when it moves
  // past the end. Growing may move the vector, so a reference from an earlier call is good only
  // until a larger index is asked for.
  if (index >= segments_.size()) segments_.resize(index + 1);
  return segments_[index];
}

Result<void> SegmentAccountant::wait_pending_from(LogOffset from) {
  // Runs the pending cuts to length `from` or more, shortest first. A task leaves the map before
  // it runs, so a failed one is reported once and not retried by the next wait.
  while (true) {
    auto it = pending_truncations_.lower_bound(from);
    if (it == pending_truncations_.end()) return {};
    auto task = std::move(it->second);
    pending_truncations_.erase(it);
    if (auto r = task->run(); !r) {
      ZLOG(Error, kTarget, "failed to shrink file: {}", r.error().display());
      return std::unexpected(Error::io(r.error()));
    }
  }
}

Result<void> SegmentAccountant::wait_for_truncations() { return wait_pending_from(0); }

Result<LogOffset> SegmentAccountant::next(Lsn lsn) {
  const uint64_t S = config_.segment_size;
  // Segment lsns are multiples of the segment size; the base lsn computed for a fragment is later
  // compared with them for equality.
  if (lsn % static_cast<Lsn>(S) != 0) return std::unexpected(bug("unaligned Lsn provided to next!"));
  ZLOG(Trace, kTarget, "evaluating free list {} in SA::next", set_debug(free_list_));
  LogOffset offset;
  if (!free_list_.empty()) {
    // Taking the lowest free offset fills the front of the file and leaves the free slots at its
    // end for truncation.
    offset = *free_list_.begin();
    free_list_.erase(free_list_.begin());
  } else {
    // A cut to the current tip that ran later would remove the segment handed out here, so it must
    // be finished first. Slots from the free list lie below the tip, where no pending cut reaches,
    // and need no wait.
    if (auto r = wait_pending_from(tip_); !r) return std::unexpected(r.error());
    ZLOG(Trace, kTarget, "advancing file tip from {} to {}", tip_, tip_ + S);
    offset = tip_;
    tip_ += S;
  }
  Segment& seg = slot(offset / S);
  if (!seg.is_free()) return std::unexpected(bug(fmt::format("next handed out a segment in use: {}", seg.debug())));
  ZLOG(Trace, kTarget, "setting Segment to Active with new lsn {}", lsn);
  seg.v = active_at(lsn);
  ordering_[lsn] = offset;
  // Every segment takes a new lsn, but the file grows only when no free slot is left, so offsets
  // cannot get ahead of lsns.
  if (lsn < static_cast<Lsn>(offset))
    return std::unexpected(bug(fmt::format("lsn {} should always be greater than or equal to lid {}", lsn, offset)));
  ZLOG(Debug, kTarget, "segment accountant returning offset: {} for lsn {} on deck: {}", offset, lsn,
       set_debug(free_list_));
  return offset;
}

Result<void> SegmentAccountant::mark_link(PageId pid, const FragmentInfo& info) {
  ZLOG(Trace, kTarget, "mark_link pid {} at cache info ({}, {}, {})", pid, info.lsn, info.pointer.debug(),
       info.log_size);
  // Finds the segment by offset and checks it by lsn. With segments of 1000 bytes, a fragment with
  // lsn 7340 at offset 2340 belongs to slot 2, whose lsn must be 7000; another value means the
  // slot now holds a different part of the log.
  const size_t idx = info.pointer.offset / config_.segment_size;
  const Lsn expected = segment_base(info.lsn);
  Segment& seg = slot(idx);
  auto actual = seg.lsn();
  if (!actual || *actual != expected)
    return std::unexpected(bug(fmt::format(
        "segment somehow got reused by the time a link was marked on it. expected lsn: {} actual: {}", expected,
        actual ? fmt::format("{}", *actual) : seg.debug())));
  auto* a = std::get_if<Segment::Active>(&seg.v);
  if (!a) return std::unexpected(bug(fmt::format("called insert_pid on {}", seg.debug())));
  // A page with several fragments here is pushed several times. Duplicates are dropped in
  // deactivate_segment, which keeps this path short.
  a->pids.push_back(pid);
  a->rss += info.log_size;
  return {};
}

Result<void> SegmentAccountant::mark_replace(PageId pid, Lsn lsn, std::span<const FragmentInfo> old_infos,
                                             const FragmentInfo& new_info) {
  const uint64_t S = config_.segment_size;
  ZLOG(Trace, kTarget, "mark_replace pid {} from cache infos {} to cache info ({}, {}, {}) with lsn {}", pid,
       old_infos.size(), new_info.lsn, new_info.pointer.debug(), new_info.log_size, lsn);
  // The new fragment is linked before the old ones are taken off, so its segment is known to be
  // Active with the right lsn before any replacement is counted.
  if (auto r = mark_link(pid, new_info); !r) return r;
  if (old_infos.empty()) return {};

  // Blobs of the replaced version go once the new version is durable, except
  // the one the new version still points to (a relocated blob page keeps its
  // blob id).
  const size_t new_idx = new_info.pointer.offset / S;
  // The lsn of the new version's last byte: one that starts at 7340 with 60 bytes ends at 7399,
  // and take_durable_blobs releases the old blob once the stable lsn reaches that.
  const Lsn new_last = new_info.lsn + static_cast<Lsn>(new_info.log_size) - 1;
  for (const auto& old : old_infos) {
    if (!old.pointer.is_blob()) continue;
    if (new_info.pointer.is_blob() && new_info.pointer.blob == old.pointer.blob) continue;
    if (slot(new_idx).is_free()) return std::unexpected(bug("remove_blob called on a Free Segment"));
    ZLOG(Trace, kTarget, "queueing blob removal for {} until lsn {} is durable", old.pointer.blob, new_last);
    replaced_blobs_.push_back({new_last, old.pointer.blob});
  }

  // The replaced bytes segment by segment, in ascending segment order. A page
  // has a handful of fragments (a link chain is consolidated at ten), so each
  // next segment is found by a scan rather than gathered in a map: nothing
  // is allocated while the accountant's lock is held.
  const Lsn replacement_lsn = segment_base(lsn);
  // With segments of 1000 bytes, fragments at 5100, 2300 and 5600 give slot 2 first, then slot 5
  // with the sizes of both its fragments added up. Handling a slot once per call also keeps
  // replaced_pids right: counting a pid twice could make it equal max_pids while another page is
  // still live there.
  for (std::optional<size_t> done;;) {
    std::optional<size_t> next;
    for (const auto& old : old_infos) {
      const size_t i = old.pointer.offset / S;
      if ((!done || i > *done) && (!next || i < *next)) next = i;
    }
    if (!next) break;
    done = next;
    const size_t idx = *next;
    uint64_t bytes = 0;
    for (const auto& old : old_infos)
      if (old.pointer.offset / S == idx) bytes += old.log_size;
    Segment& seg = slot(idx);
    ZLOG(Trace, kTarget, "removing pid {} at lsn {} from segment {}", pid, lsn, seg.debug());
    Lsn* latest = nullptr;
    if (auto* a = std::get_if<Segment::Active>(&seg.v)) {
      if (a->lsn > replacement_lsn) return std::unexpected(bug("replacement lsn below the replaced segment's lsn"));
      // When the replacement lies in this same segment the page still lives here, so only the old
      // bytes are written off and the pid is not counted as replaced. Both are deferred: rss and
      // pids of an Active segment stay untouched until it is deactivated.
      if (a->lsn != replacement_lsn) a->deferred_replaced_pids.push_back(pid);
      a->deferred_replaced_rss += bytes;
      latest = &a->latest_replacement_lsn;
    } else if (auto* i = std::get_if<Segment::Inactive>(&seg.v)) {
      if (i->lsn > replacement_lsn) return std::unexpected(bug("replacement lsn below the replaced segment's lsn"));
      if (i->lsn != replacement_lsn) {
        // With the pid erased, a later drain does not ask the cleaner to move a page that has
        // already left.
        i->pids.erase(pid);
        i->replaced_pids += 1;
      }
      if (i->rss < bytes) return std::unexpected(bug("segment rss underflow"));
      i->rss -= bytes;
      latest = &i->latest_replacement_lsn;
    } else if (auto* d = std::get_if<Segment::Draining>(&seg.v)) {
      if (d->lsn > replacement_lsn) return std::unexpected(bug("replacement lsn below the replaced segment's lsn"));
      // A Draining segment keeps no byte count. Only the number of replaced pids decides when it
      // becomes Free.
      if (d->lsn != replacement_lsn) d->replaced_pids += 1;
      latest = &d->latest_replacement_lsn;
    } else {
      return std::unexpected(bug(fmt::format("called remove pid {} on Segment::Free", pid)));
    }
    *latest = std::max(*latest, replacement_lsn);
    // This replacement may have been the one that makes the segment worth draining, or the last
    // one it needed to become Free. An Active segment passes through unchanged.
    if (auto r = possibly_clean_or_free_segment(idx, new_info.lsn); !r) return r;
  }
  return {};
}

Result<void> SegmentAccountant::stabilize(Lsn stable_lsn) {
  const Lsn S = static_cast<Lsn>(config_.segment_size);
  // The newest segment that is surely complete. With segments of 1000 bytes and a stable lsn of
  // 3500, the one at 3000 is still being filled, so 2000 is the last to deactivate. Below 1000 the
  // result is negative and no segment qualifies.
  const Lsn normalized = (stable_lsn / S - 1) * S;
  ZLOG(Trace, kTarget, "stabilize({}), normalized: {}, last: {}", stable_lsn, normalized, max_stabilized_lsn_);
  if (max_stabilized_lsn_ >= normalized) return {};
  // Collected before the work starts because deactivate_segment can free other segments, which
  // erases entries from ordering_ and could invalidate the iterator.
  std::vector<Lsn> lsns;
  for (auto it = ordering_.upper_bound(max_stabilized_lsn_); it != ordering_.end() && it->first <= normalized; ++it)
    lsns.push_back(it->first);
  max_stabilized_lsn_ = normalized;
  for (Lsn l : lsns)
    if (auto r = deactivate_segment(l); !r) return r;
  return {};
}

std::vector<Lsn> SegmentAccountant::take_durable_blobs(Lsn stable_lsn) {
  // Moves the entries that must still wait to the front, so the durable ones form one range that
  // is copied out and erased. The order of entries is not kept. The caller receives the blob ids
  // and nothing is deleted here.
  auto ready = std::partition(replaced_blobs_.begin(), replaced_blobs_.end(),
                              [&](const ReplacedBlob& r) { return r.durable_at > stable_lsn; });
  std::vector<Lsn> durable;
  for (auto it = ready; it != replaced_blobs_.end(); ++it) durable.push_back(it->blob);
  replaced_blobs_.erase(ready, replaced_blobs_.end());
  return durable;
}

Result<void> SegmentAccountant::deactivate_segment(Lsn lsn) {
  const uint64_t S = config_.segment_size;
  auto it = ordering_.find(lsn);
  if (it == ordering_.end()) return std::unexpected(bug(fmt::format("deactivating unknown segment lsn {}", lsn)));
  const LogOffset offset = it->second;
  const size_t idx = offset / S;
  Segment& seg = slot(idx);
  ZLOG(Trace, kTarget, "deactivating segment with lid {} lsn {}: {}", offset, lsn, seg.debug());
  if (auto* a = std::get_if<Segment::Active>(&seg.v)) {
    if (lsn < a->lsn) return std::unexpected(bug("deactivating a segment below its lsn"));
    ZLOG(Trace, kTarget, "setting Segment with lsn {} to Inactive", a->lsn);
    // Settles what was deferred while the segment was Active. Say pids is 7, 3, 7, 9 with 3
    // replaced, rss is 900 and the deferred bytes are 300: then max_pids is 3, replaced_pids is 1,
    // the live pids are 7 and 9, and rss is 600.
    Segment::Inactive next;
    next.lsn = a->lsn;
    if (a->rss < a->deferred_replaced_rss) return std::unexpected(bug("segment rss underflow"));
    next.rss = a->rss - a->deferred_replaced_rss;
    std::vector<PageId> pids = std::move(a->pids);
    sort_unique(pids);
    std::vector<PageId> replaced = std::move(a->deferred_replaced_pids);
    // set_difference needs both inputs sorted, and the two counts taken from the sizes must be of
    // distinct pids.
    sort_unique(replaced);
    next.max_pids = pids.size();
    next.replaced_pids = replaced.size();
    std::vector<PageId> live;
    live.reserve(pids.size());
    std::set_difference(pids.begin(), pids.end(), replaced.begin(), replaced.end(), std::back_inserter(live));
    next.pids = LivePids(std::move(live));
    next.latest_replacement_lsn = a->latest_replacement_lsn;
    // Moved out now because the assignment below destroys the Active state that holds it.
    auto to_free = std::move(a->can_free_upon_deactivation);
    seg.v = std::move(next);
    std::vector<Lsn> sorted(to_free.begin(), to_free.end());
    std::sort(sorted.begin(), sorted.end());
    // These segments are already Free but were kept off the free list, as their newest replacement
    // lay in this segment. It is durable now, so they can be reused. Their ordering_ entries were
    // left in place, which is how the offsets are found.
    for (Lsn l : sorted) {
      auto o = ordering_.find(l);
      if (o == ordering_.end()) return std::unexpected(bug(fmt::format("deferred free of unknown lsn {}", l)));
      if (o->second == offset) return std::unexpected(bug("segment deferred its own free"));
      if (auto r = free_segment(o->second); !r) return r;
    }
  }
  if (auto r = possibly_clean_or_free_segment(idx, lsn); !r) return r;

  // Draining slots count against the free ones: each is a segment's worth of
  // pages still to be moved into the free slots. And the rule drains one
  // more slot only once the cleaner has handed out every page it holds. The
  // cleaner serves the lowest offset first while the rule picks the highest
  // Inactive slot, which is soon a low slot just filled with relocated pages:
  // drained at every deactivation, such slots kept the cleaner busy below
  // the drained slots at the end of the file, which were never reached, so
  // an idle store rewrote itself without end and never shrank.
  size_t free = 0, inactive = 0, draining = 0;
  for (const auto& s : segments_) {
    free += s.is_free();
    inactive += s.is_inactive();
    draining += s.is_draining();
  }
  // With 8 free, 6 inactive and none draining this is 800 / 15 = 53 and the rule applies; with 2
  // draining it is 800 / 17 = 47 and it does not. The 1 in the divisor rules out a division by
  // zero.
  const size_t ratio = free * 100 / (1 + free + inactive + draining);
  if (inactive > 5 && ratio >= 50 && cleaner_->empty()) {
    // Goes from the end of the file, since emptying its last segments is what lets the file
    // shrink. The break limits this to one segment per deactivation.
    for (size_t i = segments_.size(); i-- > 0;) {
      auto* in = std::get_if<Segment::Inactive>(&segments_[i].v);
      if (!in) continue;
      ZLOG(Trace, kTarget, "setting Segment with lsn {} to Draining", in->lsn);
      // The pids must be taken before the assignment, which destroys the Inactive state `in`
      // points to.
      std::vector<PageId> pids = in->pids.take();
      segments_[i].v = Segment::Draining{in->lsn, in->max_pids, in->replaced_pids, in->latest_replacement_lsn};
      if (auto r = cleaner_->add_pids(i * S, std::move(pids)); !r) return r;
      break;
    }
  }
  return {};
}

Result<void> SegmentAccountant::possibly_clean_or_free_segment(size_t index, Lsn lsn) {
  const uint64_t S = config_.segment_size;
  Segment& seg = slot(index);
  if (auto* in = std::get_if<Segment::Inactive>(&seg.v)) {
    // Integer division rounds down, so with segments of 1000 bytes 509 live bytes still count as
    // 50 and drain the segment, while 510 do not.
    if (in->rss * 100 / S <= 50) {
      ZLOG(Trace, kTarget, "SA inserting {} into to_clean from possibly_clean_or_free_segment", index * S);
      if (lsn < in->lsn) return std::unexpected(bug("draining a segment below its lsn"));
      ZLOG(Trace, kTarget, "setting Segment with lsn {} to Draining", in->lsn);
      std::vector<PageId> pids = in->pids.take();
      seg.v = Segment::Draining{in->lsn, in->max_pids, in->replaced_pids, in->latest_replacement_lsn};
      if (auto r = cleaner_->add_pids(index * S, std::move(pids)); !r) return r;
    }
  }
  // Deliberately not an else: a segment that has just started draining with every pid replaced
  // goes straight on to Free, and free_segment drops its empty queue from the cleaner.
  if (auto* d = std::get_if<Segment::Draining>(&seg.v)) {
    if (d->replaced_pids != d->max_pids) return {};
    if (lsn < d->lsn) return std::unexpected(bug("freeing a segment below its lsn"));
    const Lsn seg_lsn = d->lsn;
    const Lsn newest = d->latest_replacement_lsn;
    ZLOG(Trace, kTarget, "setting Segment with lsn {} to Free", seg_lsn);
    // Keeps the lsn so that free_segment can later remove the matching entry from ordering_.
    seg.v = Segment::Free{seg_lsn};
    // Reusing the slot while the newest replacement may still be lost in a crash could destroy the
    // only durable copy of a page. A deferred segment is Free but not on the free list, so next()
    // cannot hand it out until the holder is deactivated. If the newest lsn has left ordering_ or
    // its segment is no longer Active, there is nothing to wait for.
    auto r = ordering_.find(newest);
    if (r != ordering_.end()) {
      // The newest replacement is not durable while its segment is Active.
      if (auto* holder = std::get_if<Segment::Active>(&slot(r->second / S).v)) {
        ZLOG(Trace, kTarget, "deferring free of segment {} in possibly_clean_or_free_segment", index * S);
        holder->can_free_upon_deactivation.insert(seg_lsn);
        return {};
      }
    }
    return free_segment(index * S);
  }
  if (seg.is_free()) return std::unexpected(bug("possibly_clean_or_free_segment called on a Free segment"));
  return {};
}

Result<void> SegmentAccountant::free_segment(LogOffset offset) {
  const uint64_t S = config_.segment_size;
  ZLOG(Debug, kTarget, "freeing segment {}", offset);
  ZLOG(Trace, kTarget, "free list before free {}", set_debug(free_list_));
  // Drops any pids still queued, so that the cleaner does not serve them for a slot that is about
  // to get new content.
  cleaner_->remove(offset);
  if (offset >= tip_)
    return std::unexpected(
        bug(fmt::format("freed a segment at {} above our current file tip {}, please report this bug!", offset, tip_)));
  Segment& seg = slot(offset / S);
  auto* f = std::get_if<Segment::Free>(&seg.v);
  if (!f) return std::unexpected(bug(fmt::format("freeing a segment in use: {}", seg.debug())));
  if (!free_list_.insert(offset).second) return std::unexpected(bug("double-free of a segment occurred"));
  // Unset for a slot that has held no segment since the start, which therefore has no entry in
  // ordering_.
  if (f->previous_lsn) {
    ZLOG(Trace, kTarget, "removing segment {} with lsn {} from ordering", offset, *f->previous_lsn);
    ordering_.erase(*f->previous_lsn);
  }
  // Cuts free segments off the end but keeps one on the list for the next write. With segments of
  // 1000 bytes, a tip of 6000 and 2000, 4000 and 5000 free, it cuts 5000 and 4000, leaving the tip
  // at 4000 and 2000 on the list.
  while (tip_ > 0 && free_list_.size() >= 2) {
    const LogOffset last = tip_ - S;
    if (!free_list_.count(last)) break;
    free_list_.erase(last);
    tip_ = last;
    ZLOG(Trace, kTarget, "asynchronously truncating file to length {}", last);
    // The tip can return to this length only after next() has waited for the cut to it, which
    // takes that cut out of the map.
    if (pending_truncations_.count(last))
      return std::unexpected(bug(
          fmt::format("somehow segment {} was truncated before the previous truncation completed", last)));
    // Longer cuts must not run after this one: setting the length to 5000 after a cut to 4000
    // would grow the file again.
    for (auto it = pending_truncations_.upper_bound(last); it != pending_truncations_.end(); ++it)
      it->second->supersede();
    // Shared by the map and the pool's closure, so it lives on when a wait removes it from the map
    // first.
    auto task = std::make_shared<TruncationTask>(config_.file, last);
    pending_truncations_.emplace(last, task);
    // A task that cannot be queued (memory ran out) is run by the next wait
    // for pending truncations instead.
    try {
      (void)io_pool::spawn([task] { return task->run().has_value(); }, config_.jobs);
    } catch (const std::bad_alloc&) {
    }
  }
  return {};
}

Result<void> SegmentAccountant::initialize_from_snapshot(const Snapshot& snapshot) {
  const uint64_t S = config_.segment_size;
  auto len = config_.file->len();
  if (!len) return std::unexpected(Error::io(len.error()));
  // A partly written last segment counts as a whole one: 2500 bytes with segments of 1000 make 3
  // slots.
  size_t n = *len / S + (*len % S != 0 ? 1 : 0);
  segments_.clear();
  segments_.resize(n);
  bool has_active = false;
  size_t active_index = 0;
  if (snapshot.active_segment) {
    const size_t i = *snapshot.active_segment / S;
    // The active segment may start exactly where the file ends, when nothing of it has been
    // written. Any further out, the file does not match the snapshot.
    if (i == segments_.size()) segments_.emplace_back();
    if (i >= segments_.size()) {
      ZLOG(Error, kTarget, "failed to properly initialize segments, suspected disk corruption");
      return std::unexpected(Error::corruption());
    }
    const Lsn seg_lsn = segment_base(snapshot.stable_lsn.value_or(0));
    ZLOG(Trace, kTarget, "setting segment for tip_lid {} to stable_lsn {}", *snapshot.active_segment, seg_lsn);
    if (segments_[i].is_free()) segments_[i].v = active_at(seg_lsn);
    has_active = true;
    active_index = i;
  }
  // Counts one recovered fragment. The first one seen in a slot sets the segment's lsn, and each
  // later one must agree with it. All used segments start as Active, however old, because Inactive
  // is reached only through deactivate_segment.
  auto add = [&](PageId pid, Lsn lsn, LogOffset lid, uint64_t size) -> Result<void> {
    const size_t idx = lid / S;
    ZLOG(Trace, kTarget, "adding lsn: {} lid: {} sz: {} for pid {} to segment {} during SA recovery", lsn, lid, size,
         pid, idx);
    const Lsn seg_lsn = segment_base(lsn);
    // The snapshot was taken of a longer file: `db` has been cut short or
    // replaced since. That is damage to the store, not a fault of ours.
    if (idx >= segments_.size()) {
      return std::unexpected(damaged_file(config_.path / "db",
                                          fmt::format("it ends at byte {}, but page {} is stored at byte {} (the file "
                                                      "was cut short, deleted or replaced)",
                                                      *len, pid, lid)));
    }
    Segment& seg = segments_[idx];
    if (seg.is_free()) {
      ZLOG(Trace, kTarget, "(snapshot) recovering segment with base lsn {}", seg_lsn);
      ZLOG(Trace, kTarget, "setting Segment to Active with new lsn {}", seg_lsn);
      seg.v = active_at(seg_lsn);
    }
    auto* a = std::get_if<Segment::Active>(&seg.v);
    if (!a) return std::unexpected(bug(fmt::format("called insert_pid on {}", seg.debug())));
    if (a->lsn != seg_lsn)
      return std::unexpected(
          bug(fmt::format("insert_pid specified lsn {} for pid {} in segment {}", seg_lsn, pid, seg.debug())));
    a->pids.push_back(pid);
    a->rss += size;
    return {};
  };
  for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
    const PageState& st = snapshot.pt[pid];
    if (st.kind == PageState::Kind::Present) {
      if (auto r = add(pid, st.base.lsn, st.base.ptr.offset, st.base.size); !r) return r;
      for (const auto& f : st.frags)
        if (auto r = add(pid, f.lsn, f.ptr.offset, f.size); !r) return r;
    } else if (st.kind == PageState::Kind::Free) {
      // The freeing fragment still occupies its segment, so that segment counts the pid as one of
      // its own. The recorded size is not used: PageTable::snapshot_state writes 0 there.
      if (auto r = add(pid, st.base.lsn, st.base.ptr.offset, kMaxMsgHeaderLen); !r) return r;
    } else {
      return std::unexpected(bug(fmt::format("tried to recover pagestate from a {}", st.debug())));
    }
  }
  return settle_segments_from_snapshot(has_active, active_index);
}

Result<void> SegmentAccountant::settle_segments_from_snapshot(bool has_active, size_t active_index) {
  const uint64_t S = config_.segment_size;
  std::vector<LogOffset> to_free;
  std::vector<std::pair<size_t, Lsn>> to_check;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const LogOffset base = i * S;
    // Raises the tip past the last slot before anything is freed, since free_segment rejects
    // offsets at or above it.
    if (base >= tip_) {
      tip_ = base + S;
      ZLOG(Trace, kTarget, "raised self.tip to {} during SA initialization", tip_);
    }
    if (segments_[i].is_free()) {
      to_free.push_back(base);
    } else if (has_active && i != active_index) {
      to_check.emplace_back(i, *segments_[i].lsn());
    }
  }
  // The ascending order matters. The end of the file can be cut only once its last slot is on the
  // free list, and that slot comes last, so no later offset can lie above a tip already lowered.
  for (LogOffset base : to_free) {
    if (auto r = free_segment(base); !r) return r;
    // Stale headers must not be mistaken for segments at the next start. A
    // slot already cut off the end of the file needs no zeroing.
    if (base < tip_) {
      if (auto r = write_zeros_at(*config_.file, S, base); !r) return std::unexpected(Error::io(r.error()));
    }
  }
  // The file has its final length before the log writes to it, and a failed cut fails the start.
  if (auto r = wait_for_truncations(); !r) return r;
  for (auto [i, lsn] : to_check)
    if (auto r = possibly_clean_or_free_segment(i, lsn); !r) return r;
  ZLOG(Trace, kTarget, "initialized self.segments to {} slots", segments_.size());
  // Built last, from the segments that remained in use. The slots freed above had no previous lsn
  // and so needed no entry here.
  ordering_.clear();
  for (size_t i = 0; i < segments_.size(); ++i)
    if (!segments_[i].is_free()) ordering_[*segments_[i].lsn()] = i * S;
  if (!free_list_.empty() && *free_list_.rbegin() >= tip_)
    return std::unexpected(bug(fmt::format("expected recovered tip {} to be above max item in recovered free list {}",
                                           tip_, *free_list_.rbegin())));
  ZLOG(Debug, kTarget, "SA starting with tip {} stable {} free {}", tip_, max_stabilized_lsn_, set_debug(free_list_));
  return {};
}

}  // namespace kelm::pagecache
