#include "kv/pagecache/iobuf.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/durable_file.h"
#include "common/le_bytes.h"
#include "common/log.h"
#include "kv/pagecache/blob_io.h"
#include "kv/sync/spin.h"
#include "kv/io_pool/io_pool.h"

namespace kelm::pagecache {

namespace {
constexpr const char* kIoTarget = "kelm::pagecache::iobuf";
constexpr const char* kLogTarget = "kelm::pagecache::logger";
constexpr size_t kMemoryAlign = 8192;

Error bug(std::string text) { return Error::reportable_bug(std::move(text)); }

// Segment blocks whose last user let go, kept for the next roll: a fresh
// block costs a page fault per page (and the allocator's mmap and trim),
// a kept one only the zeroing below. Bounded, so a burst of rolls cannot
// pin much memory.
class SegmentBlocks {
 public:
  static SegmentBlocks& instance() {
    static SegmentBlocks* blocks = new SegmentBlocks;  // never destroyed: deleters may run at exit
    return *blocks;
  }
  void* take(size_t n) {
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < n_kept_; ++i) {
        if (kept_[i].second != n) continue;
        void* p = kept_[i].first;
        bytes_ -= n;
        kept_[i] = kept_[--n_kept_];
        return p;
      }
    }
    return std::aligned_alloc(kMemoryAlign, n);
  }
  // Runs in a block's deleter, so it must not throw: the kept blocks live
  // in fixed slots, never in memory allocated here.
  void give(void* p, size_t n) noexcept {
    {
      std::lock_guard lock(mu_);
      if (n_kept_ < kMaxBlocks && bytes_ + n <= kMaxBytes) {
        kept_[n_kept_++] = {p, n};
        bytes_ += n;
        return;
      }
    }
    std::free(p);
  }

 private:
  static constexpr size_t kMaxBlocks = 4;
  static constexpr size_t kMaxBytes = size_t{16} << 20;
  std::mutex mu_;
  std::array<std::pair<void*, size_t>, kMaxBlocks> kept_{};
  size_t n_kept_ = 0;
  size_t bytes_ = 0;
};

// Null when memory ran out (never throws).
std::shared_ptr<uint8_t> alloc_segment(uint64_t segment_size) noexcept {
  try {
    size_t n = std::max<size_t>(segment_size, kMemoryAlign);
    void* p = SegmentBlocks::instance().take(n);
    if (!p) return nullptr;
    // Every block starts zeroed, kept or fresh: bytes no message covers are
    // written to the file as zeros.
    std::memset(p, 0, n);
    // A control block that cannot be had hands the block back to the deleter.
    return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p),
                                    [n](uint8_t* q) noexcept { SegmentBlocks::instance().give(q, n); });
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}


// The error for the exception being handled, where none may pass on.
Error caught_error() noexcept { return Error::from_caught("unexpected exception in the log writer"); }

Error no_io_buffer() {
  return Error::io(zudizid::common::IoError(zudizid::common::IoErrorKind::OutOfMemory,
                                            "failed to allocate critical IO buffer"));
}

void atomic_max(std::atomic<Lsn>& a, Lsn v) {
  Lsn cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}
}  // namespace

// ---- IoBuf -------------------------------------------------------------------

void IoBuf::store_segment_header(Lsn new_lsn, Lsn max_stable_lsn) {
  ZLOG(Debug, kIoTarget, "storing lsn {} in beginning of buffer", new_lsn);
  segment_header_stable_lsn = max_stable_lsn;
  lsn = new_lsn;
  encode_segment_header(new_lsn, max_stable_lsn, data());
  header.store(kSegHeaderLen);
}

// ---- IoBufs ------------------------------------------------------------------

Result<std::shared_ptr<IoBufs>> IoBufs::start(Options options, std::unique_ptr<SegmentAccountant> accountant,
                                              Lsn next_lsn, LogOffset next_lid, bool fresh_segment) {
  const uint64_t S = options.config.segment_size;
  if (next_lsn < static_cast<Lsn>(next_lid) || static_cast<uint64_t>(next_lsn) % S != next_lid % S)
    return std::unexpected(bug(fmt::format("log start lsn {} does not fit offset {}", next_lsn, next_lid)));
  std::shared_ptr<IoBufs> log(new IoBufs(std::move(options)));
  log->sa_ = std::move(accountant);
  auto buf = std::make_shared<IoBuf>();
  buf->memory = alloc_segment(S);
  if (!buf->memory) return std::unexpected(no_io_buffer());
  buf->base = next_lid % S;
  buf->capacity = S - buf->base;
  buf->log_offset = next_lid;
  buf->lsn = next_lsn;
  if (fresh_segment) {
    if (buf->base != 0) return std::unexpected(bug("a fresh segment must start at a segment boundary"));
    buf->store_segment_header(next_lsn, next_lsn - 1);
  }
  log->buf_ = std::move(buf);
  log->intervals_ = std::make_unique<Intervals>(next_lsn - 1);
  log->stable_lsn_ = next_lsn - 1;
  log->highest_reserved_lsn_ = next_lsn - 1;
  log->max_header_stable_lsn_ = next_lsn;
  ZLOG(Debug, kIoTarget, "starting IoBufs with next_lsn: {} next_lid: {}", next_lsn, next_lid);
  return log;
}

IoBufs::~IoBufs() = default;

std::shared_ptr<IoBuf> IoBufs::current() const {
  std::lock_guard lock(buf_mu_);
  return buf_;
}

void IoBufs::wake_waiters() noexcept {
  { std::lock_guard lock(intervals_mu_); }
  stability_.notify_all();
}

Error IoBufs::stop_with(const Error& e) noexcept {
  options_.errors->set(e);
  wake_waiters();
  // The slot holds an error now; out of memory only if it cannot be copied.
  return options_.errors->get().value_or(Error::out_of_memory());
}

Result<IoReservation> IoBufs::reserve(LogKind kind, PageId pid, uint64_t len, const BodyWriter& write,
                                      std::optional<Lsn> blob_rewrite, const BodyRunsWriter& runs) {
  const uint64_t S = options_.config.segment_size;
  const bool over = over_blob_threshold(len, S);
  if (over && blob_rewrite) return std::unexpected(bug("assertion failed: !(over_blob_threshold && blob_rewrite.is_some())"));
  const bool blob = over || blob_rewrite.has_value();
  auto kind_byte = choose_message_kind(pid, kind, blob);
  if (!kind_byte) return std::unexpected(kind_byte.error());
  const uint64_t body_len = blob ? 8 : len;

  Backoff backoff;
  bool logged_once = false;
  auto once = [&](const char* text) {
    if (!logged_once) ZLOG(Trace, kLogTarget, "{}", text);
    logged_once = true;
  };
  for (;;) {
    if (auto e = stored_error()) {
      wake_waiters();
      return std::unexpected(*e);
    }
    std::shared_ptr<IoBuf> buf = current();
    const uint64_t h = buf->header.load(std::memory_order_acquire);
    const uint64_t offset = header::offset(h);
    const Lsn res_lsn = buf->lsn + static_cast<Lsn>(offset);
    if (header::is_sealed(h)) {
      once("io buffer already sealed, spinning");
      backoff.snooze();
      continue;
    }
    MessageHeader mh{0, *kind_byte, static_cast<uint64_t>(buf->lsn) / S, pid, body_len};
    const size_t hl = mh.serialized_size();
    const uint64_t slot_len = hl + body_len;
    ZLOG(Trace, kLogTarget, "reserving buf of len {}", slot_len);
    if (offset + slot_len > buf->capacity || buf->capacity - offset < kMaxMsgHeaderLen) {
      once("io buffer too full, spinning");
      if (auto r = maybe_seal_and_write(buf, h, true); !r) return std::unexpected(r.error());
      backoff.spin();
      continue;
    }
    if (slot_len >= kMaxClaim) return std::unexpected(bug(fmt::format("claim of {} bytes is too large", slot_len)));
    const uint64_t bumped = h + slot_len;
    if (header::n_writers(bumped) == kWriterLimit) {
      if (!logged_once) ZLOG(Trace, kLogTarget, "spinning because our buffer has {} writers already", kWriterLimit);
      logged_once = true;
      backoff.snooze();
      continue;
    }
    uint64_t expected = h;
    if (!buf->header.compare_exchange_strong(expected, bumped + header::kOneWriter, std::memory_order_acq_rel)) {
      once("CAS failed while claiming buffer slot, spinning");
      backoff.spin();
      continue;
    }

    // The claim is ours: from here to the reservation that releases it
    // nothing may throw or return, or the buffer is never written and every
    // later writer and waiter stalls on it. The header goes in first, so a
    // cancelled slot is still a well-formed message.
    std::span<uint8_t> slot(buf->data() + offset, slot_len);
    const LogOffset lid = buf->log_offset + offset;
    mh.serialize_into(slot.data());
    const Lsn blob_id = blob_rewrite.value_or(res_lsn);
    IoReservation res(shared_from_this(), buf, slot, hl, res_lsn,
                      blob ? DiskPtr::blob_at(lid, blob_id) : DiskPtr::inline_at(lid), blob_rewrite.has_value());
    atomic_max(highest_reserved_lsn_, res_lsn + static_cast<Lsn>(slot_len) - 1);
    ZLOG(Trace, kLogTarget, "reserved {} bytes at lsn {} lid {}", slot_len, res_lsn, lid);
    if (!blob) {
      if (!write(slot.subspan(hl))) {
        (void)res.abort();
        return std::unexpected(bug(fmt::format(
            "trying to serialize header {} and item of {} bytes but there were buffer leftovers at the end",
            mh.debug(), len)));
      }
      return res;
    }
    zudizid::common::store_le<uint64_t>(slot.data() + hl, static_cast<uint64_t>(blob_id));
    if (over) {
      std::vector<uint8_t> data;
      std::vector<std::span<const uint8_t>> body;
      bool filled = false;
      if (runs) {
        filled = runs(body);
      } else {
        data.resize(len);
        filled = write(data);
        body.emplace_back(data);
      }
      Result<void> written = filled ? write_blob(res_lsn, *kind_byte, body, len)
                                    : Result<void>(std::unexpected(bug("blob body serializer did not fill its buffer")));
      if (!written) {
        // The claim must be released or its buffer is never written.
        (void)res.abort();
        return std::unexpected(written.error());
      }
      ZLOG(Trace, "kelm::pagecache::blob_io", "successfully wrote blob at {}",
           blob_io::blob_path(options_.config.path, res_lsn).string());
    }
    return res;
  }
}

// ---- Pending blobs ---------------------------------------------------------
//
// Invariant: when a message's bytes reach the log file, the blob it points to
// is durable, file and directory entry. Bytes in the file may reach the disk
// at any moment, not only at our fdatasync: the kernel writes dirty pages back
// on its own, and write_to_log starts the writeback of each buffer at once
// (sync_range_hint). Recovery reads a message whose blob file is missing as a
// blob removed on purpose (DanglingBlob) and goes on past it, so a message
// that reached the disk without its blob would be dropped while later
// messages are applied: no longer a prefix of the log. Syncing the pending
// blobs only before the log's own fdatasync is therefore not enough; they are
// synced before each buffer write.
//
// Why every blob a buffer points at is durable before the buffer is written:
//   1. reserve writes the blob and registers it here before it returns the
//      reservation, so before the message can be completed;
//   2. a buffer is written only once it is sealed and its last writer has
//      left, so after every message in it was completed (or cancelled);
//   3. the write first takes blob_sync_mu_ and the whole pending list, and
//      syncs it; the lock is held until those syncs are done or their
//      failure is stored in the error slot.
// By 1 and 2, each blob of the buffer was registered before the write took
// the lock. It is then in the list this write takes, or in a list an earlier
// holder took, and by 3 that list is durable, or the log has stopped and this
// write fails with the stored error without writing anything.
//
// Descriptors: the first kMaxOpenPendingBlobs pending blobs keep their file
// open; later ones (a bulk load writes many blobs between two buffer writes)
// are closed after the write and reopened by name for the sync. A blob that
// is gone by then was removed on purpose (its reservation was aborted, or its
// page was replaced and the replacement is stable), so no message that
// recovery would apply needs it. A writeback error of a closed blob is still
// reported to the sync on a descriptor opened later, as no one else syncs
// the file.

Result<void> IoBufs::write_blob(Lsn id, MessageKind kind, blob_io::BodyRuns body, uint64_t len) {
  uint64_t total = 0;
  for (std::span<const uint8_t> run : body) total += run.size();
  if (total != len) return std::unexpected(bug("blob body serializer did not fill its buffer"));
  const auto& dir = options_.config.path;
  if (options_.config.temporary) return blob_io::write_blob(dir, id, kind, body, false);
  auto file = blob_io::write_blob_unsynced(dir, id, kind, body);
  if (!file) return std::unexpected(file.error());
  // Its data starts towards the disk now; the log's write syncs it later.
  (*file)->sync_range_hint(0, len + 5);
  bool backlog = false;
  {
    std::lock_guard lock(blobs_mu_);
    if (open_pending_blobs_ < kMaxOpenPendingBlobs) {
      ++open_pending_blobs_;
      pending_blobs_.push_back({id, std::move(*file)});
    } else {
      pending_blobs_.push_back({id, nullptr});
    }
    backlog = pending_blobs_.size() >= kMaxPendingBlobs;
  }
  // Writers that make blobs much faster than the log syncs them wait here,
  // rather than pile up unsynced files without bound.
  if (backlog) return sync_pending_blobs();
  return {};
}

size_t IoBufs::pending_blobs() const {
  std::lock_guard lock(blobs_mu_);
  return pending_blobs_.size();
}

Result<void> IoBufs::sync_pending_blobs() {
  std::lock_guard sync_lock(blob_sync_mu_);
  if (auto e = stored_error()) return std::unexpected(*e);
  std::vector<PendingBlob> blobs;
  {
    std::lock_guard lock(blobs_mu_);
    blobs.swap(pending_blobs_);
    open_pending_blobs_ = 0;
  }
  if (blobs.empty()) return {};
  const auto& config = options_.config;
  auto fail = [&](Error e) -> Result<void> {
    ZLOG(Error, kIoTarget, "hit error while syncing blobs: {}", e.display());
    return std::unexpected(stop_with(e));
  };
  // The list is taken: a blob of it left unsynced by a throw would let a
  // later write put a message on the file before its blob.
  try {
    for (PendingBlob& b : blobs) {
      std::shared_ptr<File> file = std::move(b.file);
      if (!file) {
        auto reopened = blob_io::reopen_blob_for_sync(config.path, b.id);
        if (!reopened) return fail(reopened.error());
        if (!*reopened) continue;  // removed since it was written
        file = std::move(*reopened);
      }
      if (config.blob_file_wrapper) file = config.blob_file_wrapper(std::move(file));
      if (auto r = file->sync_data(); !r) return fail(Error::io(r.error()));
    }
    if (auto r = zudizid::common::sync_directory(config.blob_dir()); !r) return fail(Error::io(r.error()));
  } catch (...) {
    return std::unexpected(stop_with(caught_error()));
  }
  ZLOG(Trace, kIoTarget, "synced {} pending blobs", blobs.size());
  return {};
}

Result<void> IoBufs::maybe_seal_and_write(const std::shared_ptr<IoBuf>& buf, uint64_t h, bool from_reserve,
                                          bool write_here) {
  if (header::is_sealed(h)) return {};
  const size_t capacity = buf->capacity;
  if (header::offset(h) > capacity) return {};
  const bool maxed = from_reserve || capacity - header::offset(h) < kMaxMsgHeaderLen;
  // Taken before the seal: a sealed buffer that is never replaced leaves
  // every writer spinning on it. Failing here changes nothing.
  std::shared_ptr<IoBuf> next;
  try {
    if (maxed) ZLOG(Trace, kIoTarget, "setting maxed to true for iobuf with lsn {}", buf->lsn);
    next = std::make_shared<IoBuf>();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  }
  const uint64_t sealed = h | header::kSealed | (maxed ? header::kMaxed : 0);
  uint64_t expected = h;
  if (!buf->header.compare_exchange_strong(expected, sealed, std::memory_order_acq_rel)) return {};
  // Sealed: a failure from here on stops the log, so that writers and
  // waiters return the stored error instead of waiting for this buffer.
  try {
    return replace_sealed(buf, h, maxed, std::move(next), write_here);
  } catch (...) {
    return std::unexpected(stop_with(caught_error()));
  }
}

Result<void> IoBufs::replace_sealed(const std::shared_ptr<IoBuf>& buf, uint64_t h, bool maxed,
                                    std::shared_ptr<IoBuf> next, bool write_here) {
  const uint64_t S = options_.config.segment_size;
  const LogOffset log_offset = buf->log_offset;
  const Lsn lsn = buf->lsn;
  const size_t capacity = buf->capacity;
  const uint64_t res_len = header::offset(h);
  ZLOG(Trace, kIoTarget, "sealed iobuf with lsn {}", lsn);
  if (maxed) {
    const Lsn next_lsn = (lsn / static_cast<Lsn>(S) + 1) * static_cast<Lsn>(S);
    ZLOG(Debug, kIoTarget, "rolling to new segment after clearing {}-{}", log_offset, log_offset + res_len);
    Result<LogOffset> next_offset = [&] {
      std::lock_guard lock(sa_mu_);
      return sa_->next(next_lsn);
    }();
    if (!next_offset) return std::unexpected(stop_with(next_offset.error()));
    next->memory = alloc_segment(S);
    if (!next->memory) return std::unexpected(stop_with(no_io_buffer()));
    next->base = 0;
    next->log_offset = *next_offset;
    next->capacity = S;
    next->store_segment_header(next_lsn, stable_lsn_.load());
  } else {
    ZLOG(Debug, kIoTarget, "advancing offset within the current segment from {} to {}", log_offset,
         log_offset + res_len);
    if (capacity == res_len) return std::unexpected(stop_with(bug("advancing into an empty buffer")));
    next->memory = buf->memory;
    next->base = buf->base + res_len;
    next->log_offset = log_offset + res_len;
    next->lsn = lsn + static_cast<Lsn>(res_len);
    next->capacity = capacity - res_len;
  }
  {
    std::lock_guard lock(intervals_mu_);
    std::lock_guard buf_lock(buf_mu_);
    buf_ = std::move(next);
  }
  stability_.notify_all();

  if (header::n_writers(h) == 0) {
    if (auto e = stored_error()) return std::unexpected(*e);
    if (write_here) {
      ZLOG(Trace, kIoTarget, "writing iobuf with lsn {} to log from maybe_seal", lsn);
      write_or_stop(buf, true, true);
    } else {
      submit_write(buf, true);
    }
  }
  return {};
}

Result<void> IoBufs::exit_reservation(const std::shared_ptr<IoBuf>& buf) {
  uint64_t h = buf->header.load(std::memory_order_acquire);
  for (;;) {
    if (header::n_writers(h) == 0) return std::unexpected(bug("released a buffer with no writers"));
    if (buf->header.compare_exchange_weak(h, h - header::kOneWriter, std::memory_order_acq_rel)) break;
  }
  const uint64_t now = h - header::kOneWriter;
  if (header::n_writers(now) == 0 && header::is_sealed(now)) {
    if (auto e = stored_error()) {
      wake_waiters();
      return std::unexpected(*e);
    }
    submit_write(buf, false);
  }
  return {};
}

void IoBufs::write_or_stop(const std::shared_ptr<IoBuf>& buf, bool from_seal, bool sync_follows) noexcept {
  // Runs on an IO thread, where an escaping exception would end the process
  // (and one the pool drops would leave the buffer unwritten and its waiters
  // waiting): a failed allocation (also while reporting) stops the log as a
  // failed write does.
  try {
    auto r = write_to_log(buf, sync_follows);
    if (r) return;
    options_.errors->set(r.error());
    ZLOG(Error, from_seal ? kIoTarget : kLogTarget, "hit error while writing iobuf with lsn {}: {}", buf->lsn,
         r.error().display());
  } catch (...) {
    options_.errors->set(caught_error());
  }
  // Wake every waiter: each one then finds the stored error.
  wake_waiters();
}

void IoBufs::submit_write(std::shared_ptr<IoBuf> buf, bool from_seal) noexcept {
  // No writer is left in `buf` and no one else will write it: a job that
  // cannot be queued must stop the log, or make_stable waits for it forever.
  try {
    ZLOG(Trace, from_seal ? kIoTarget : kLogTarget, "asynchronously writing iobuf with lsn {} to log from {}", buf->lsn,
         from_seal ? "maybe_seal" : "exit_reservation");
    auto self = shared_from_this();
    (void)io_pool::spawn(
        [self, buf = std::move(buf), from_seal]() -> int {
          self->write_or_stop(buf, from_seal, false);
          return 0;
        },
        options_.config.jobs);
  } catch (...) {
    (void)stop_with(caught_error());
  }
}

Result<void> IoBufs::write_to_log(const std::shared_ptr<IoBuf>& buf, bool sync_follows) {
  const uint64_t S = options_.config.segment_size;
  if (buf->log_offset % S != static_cast<uint64_t>(buf->lsn) % S)
    return std::unexpected(bug("buffer offset and lsn disagree within the segment"));
  const uint64_t h = buf->header.load(std::memory_order_acquire);
  if (!header::is_sealed(h)) return std::unexpected(bug("assertion failed: header::is_sealed(header)"));
  const uint64_t bytes = header::offset(h);
  const bool maxed = header::is_maxed(h);
  const uint64_t remaining = buf->capacity - bytes;
  ZLOG(Trace, kIoTarget, "write_to_log log_offset {} lsn {} len {}", buf->log_offset, buf->lsn, bytes);
  if (maxed) {
    if (remaining >= kMaxMsgHeaderLen)
      write_cap(buf->data() + bytes, remaining, static_cast<uint64_t>(buf->lsn) / S);
    else
      std::memset(buf->data() + bytes, 0, remaining);
  }
  const uint64_t total = maxed ? buf->capacity : bytes;
  File& file = *options_.config.file;
  if (!options_.config.temporary) {
    if (auto r = sync_pending_blobs(); !r) return r;
  }
  if (auto r = write_all_at(file, buf->data(), total, buf->log_offset); !r) return std::unexpected(Error::io(r.error()));
  Written w{buf->lsn, 0, buf->segment_header_stable_lsn};
  if (total > 0) {
    w.complete_len =
        maxed ? static_cast<uint64_t>((buf->lsn / static_cast<Lsn>(S) + 1) * static_cast<Lsn>(S) - buf->lsn) : total;
    ZLOG(Debug, kIoTarget, "wrote lsns {}-{} to disk at offsets {}-{}, maxed {} complete_len {}", buf->lsn,
         buf->lsn + static_cast<Lsn>(total) - 1, buf->log_offset, buf->log_offset + total - 1, maxed, w.complete_len);
  }
  if (options_.config.temporary) {
    std::vector<Written> one{w};
    // A waiter may hold the accountant: it is not waited for here.
    return mark_durable(one, !sync_follows);
  }
  // The sync is shared: the written range waits for the next sync of the
  // file (a flush, a reader or waiter that needs it, the periodic flusher,
  // or this job once the backlog grows large) and only then counts.
  if (total > 0 && !sync_follows) file.sync_range_hint(buf->log_offset, total);
  bool backlog_full = false;
  {
    std::lock_guard lock(unsynced_mu_);
    unsynced_.push_back(w);
    unsynced_bytes_ += total;
    backlog_full = unsynced_bytes_ >= kUnsyncedLimitSegments * S;
  }
  wake_waiters();
  if (backlog_full && !sync_follows) {
    if (auto r = sync_written(true); !r) return std::unexpected(Error::io(r.error()));
  }
  return {};
}

IoResult<void> IoBufs::sync_written(bool block_on_accountant) {
  std::vector<Written> ws;
  {
    std::lock_guard lock(unsynced_mu_);
    ws.swap(unsynced_);
    unsynced_bytes_ = 0;
  }
  if (options_.config.temporary) return {};
  // Only ranges written before this sync began are taken, so the sync covers
  // every one of them.
  if (auto r = options_.config.file->sync_data(); !r) {
    ZLOG(Error, kIoTarget, "hit error while syncing written iobufs: {}", r.error().display());
    (void)stop_with(Error::io(r.error()));
    return r;
  }
  if (ws.empty()) return {};
  if (auto r = mark_durable(ws, block_on_accountant); !r) {
    options_.errors->set(r.error());
    wake_waiters();
  }
  return {};
}

Result<void> IoBufs::mark_durable(std::span<const Written> ws, bool block_on_accountant) {
  for (const Written& w : ws) {
    if (w.complete_len > 0) {
      Result<Lsn> marked = [&] {
        std::lock_guard lock(intervals_mu_);
        auto r = intervals_->mark_interval(w.lsn, w.complete_len);
        if (r) stable_lsn_.store(*r);
        return r;
      }();
      stability_.notify_all();
      if (!marked) return std::unexpected(marked.error());
    }
    const Lsn header_stable = w.header_stable;
    // A weak reference: a deferred task must not keep the log (and its file
    // lock) alive after the engine is gone.
    auto raise = [weak = weak_from_this(), header_stable] {
      auto self = weak.lock();
      if (!self) return;
      ZLOG(Trace, kIoTarget, "bumping atomic header lsn to {}", header_stable);
      atomic_max(self->max_header_stable_lsn_, header_stable);
    };
    if (options_.defer)
      options_.defer(raise);
    else
      raise();
  }

  const Lsn mhs = max_header_stable_lsn_.load();
  // A waiter may already hold the accountant (page-cache accounting); then
  // the next writer or sync retires the segments.
  std::unique_lock lock(sa_mu_, std::defer_lock);
  if (block_on_accountant) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return {};
  }
  if (auto r = apply_pending(); !r) return r;
  if (auto r = sa_->stabilize(mhs); !r) return r;
  std::vector<Lsn> durable = sa_->take_durable_blobs(stable_lsn_.load());
  lock.unlock();
  remove_replaced_blobs(std::move(durable));
  return {};
}

void IoBufs::remove_replaced_blobs(std::vector<Lsn> blobs) {
  if (blobs.empty()) return;
  uint64_t through = 0;
  {
    std::lock_guard lock(removals_mu_);
    through = ++removal_seq_;
    for (Lsn blob : blobs) removable_.push_back({through, blob});
  }
  // A reader that loaded the old page location before it was replaced may
  // still be about to read the file: delete only once it has moved on. A
  // task that outlives the log leaves its files to the log's close, or to the
  // next open.
  auto remove = [weak = weak_from_this(), through] {
    if (auto self = weak.lock()) self->remove_blobs_through(through);
  };
  if (options_.defer)
    options_.defer(std::move(remove));
  else
    remove();
}

void IoBufs::remove_blobs_through(uint64_t through) {
  std::vector<Lsn> ready;
  {
    std::lock_guard lock(removals_mu_);
    auto first = std::partition(removable_.begin(), removable_.end(), [&](const auto& r) { return r.first > through; });
    for (auto it = first; it != removable_.end(); ++it) ready.push_back(it->second);
    removable_.erase(first, removable_.end());
  }
  for (Lsn blob : ready) {
    ZLOG(Trace, "kelm::pagecache::segment", "removing blob {} whose replacement is durable", blob);
    blob_io::remove_blob(options_.config.path, blob);
  }
}

void IoBufs::push_pending(PendingOp op) {
  std::lock_guard lock(pending_mu_);
  pending_.push_back(std::move(op));
}

Result<void> IoBufs::apply_pending() {
  std::vector<PendingOp> ops;
  {
    std::lock_guard lock(pending_mu_);
    ops.swap(pending_);
  }
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    auto r = it->link ? sa_->mark_link(it->pid, it->new_info)
                      : sa_->mark_replace(it->pid, it->lsn, it->old_infos, it->new_info);
    if (!r) return r;
  }
  return {};
}

Result<uint64_t> IoBufs::roll() {
  std::shared_ptr<IoBuf> buf = current();
  const uint64_t h = buf->header.load(std::memory_order_acquire);
  if (header::is_sealed(h)) {
    ZLOG(Trace, kIoTarget, "skipping roll_iobuf due to already-sealed header");
    return 0;
  }
  if (header::offset(h) == 0) {
    ZLOG(Trace, kIoTarget, "skipping roll_iobuf due to empty segment");
    return 0;
  }
  ZLOG(Trace, kIoTarget, "sealing ioubuf from  roll_iobuf");
  if (auto r = maybe_seal_and_write(buf, h, false); !r) return std::unexpected(r.error());
  return header::offset(h);
}

Result<uint64_t> IoBufs::make_stable(Lsn lsn, bool accept_written) {
  // Also runs on IO threads (flush jobs), where an escaping exception would
  // end the process: a failed allocation stops the log as a failed write does.
  try {
    return make_stable_unguarded(lsn, accept_written);
  } catch (const std::bad_alloc&) {
    return std::unexpected(stop_with(Error::out_of_memory()));
  }
}

Result<uint64_t> IoBufs::make_stable_unguarded(Lsn lsn, bool accept_written) {
  const Lsn first = stable_lsn_.load();
  if (first >= lsn) return 0;
  while (stable_lsn_.load() < lsn) {
    if (auto e = stored_error()) {
      wake_waiters();
      return std::unexpected(*e);
    }
    std::shared_ptr<IoBuf> buf = current();
    const uint64_t h = buf->header.load(std::memory_order_acquire);
    if (header::offset(h) != 0 && !header::is_sealed(h) && buf->lsn <= lsn) {
      // The wanted lsn may sit in this open buffer: seal it so it is written.
      // This caller waits for the bytes anyway, so it writes them itself
      // (when no writer is left inside) and syncs them on its next pass:
      // one write and one sync, with no hand-off to the IO pool and back.
      if (auto r = maybe_seal_and_write(buf, h, false, true); !r) return std::unexpected(r.error());
      continue;
    }
    std::unique_lock lock(intervals_mu_);
    if (auto e = stored_error()) {
      lock.unlock();
      stability_.notify_all();
      return std::unexpected(*e);
    }
    const Lsn stable = stable_lsn_.load();
    if (accept_written && intervals_->is_written(lsn)) return static_cast<uint64_t>(stable - first);
    if (stable >= lsn) {
      ZLOG(Debug, kIoTarget, "make_stable({}) returning", lsn);
      return static_cast<uint64_t>(stable - first);
    }
    // Written ranges wait for a sync: this caller needs one now. Checked
    // under the intervals lock, which a writer takes to wake waiters after
    // it queued its range, so no wake-up is lost.
    if (has_unsynced()) {
      lock.unlock();
      if (auto r = sync_written(false); !r) return std::unexpected(stored_error().value_or(Error::io(r.error())));
      continue;
    }
    ZLOG(Trace, kIoTarget, "waiting on cond var for make_stable({})", lsn);
    stability_.wait_for(lock, std::chrono::seconds(1));
  }
  return static_cast<uint64_t>(stable_lsn_.load() - first);
}

Result<uint64_t> IoBufs::flush() { return make_stable(highest_reserved_lsn_.load(), false); }

Result<void> IoBufs::mark_batch(Lsn low, Lsn high) {
  std::lock_guard lock(intervals_mu_);
  return intervals_->mark_batch(low, high);
}

void IoBufs::shutdown() noexcept {
  if (shut_down_.exchange(true)) return;
  // Runs from the log handle's destructor: what runs out of memory here is
  // recorded, and the wait for this log's jobs still happens.
  try {
    shutdown_steps();
  } catch (...) {
    options_.errors->set(caught_error());
  }
  // No job of this log may still hold `db` (and its lock) once the handle is gone.
  options_.config.jobs->wait_idle();
  ZLOG(Debug, kLogTarget, "IoBufs dropped");
}

void IoBufs::shutdown_steps() {
  if (!options_.errors->is_set()) {
    if (auto r = flush(); !r) ZLOG(Error, kLogTarget, "failed to flush from IoBufs::drop: {}", r.error().display());
    // Blobs still pending belong to no written message; synced all the same,
    // so nothing this log wrote is left unsynced.
    if (!options_.config.temporary && !options_.errors->is_set()) {
      if (auto r = sync_pending_blobs(); !r)
        ZLOG(Error, kLogTarget, "failed to sync blobs from IoBufs::drop: {}", r.error().display());
    }
    if (!options_.config.temporary && !options_.errors->is_set()) {
      if (auto r = options_.config.file->sync_all(); !r) {
        ZLOG(Error, kLogTarget, "failed to fsync from IoBufs::drop: {}", r.error().display());
        options_.errors->set(Error::io(r.error()));
      }
    }
  }
  {
    std::lock_guard lock(sa_mu_);
    if (auto r = sa_->wait_for_truncations(); !r)
      ZLOG(Error, kLogTarget, "failed to shrink the log file at close: {}", r.error().display());
    // No reader is left: every blob replaced durably goes now, not at the
    // next open.
    if (!options_.errors->is_set() && apply_pending())
      remove_replaced_blobs(sa_->take_durable_blobs(stable_lsn_.load()));
  }
  remove_blobs_through(UINT64_MAX);
}

// ---- IoReservation -------------------------------------------------------------

IoReservation::IoReservation(IoReservation&& o) noexcept
    : log_(std::move(o.log_)),
      buf_(std::move(o.buf_)),
      slot_(o.slot_),
      header_len_(o.header_len_),
      lsn_(o.lsn_),
      pointer_(o.pointer_),
      blob_rewrite_(o.blob_rewrite_),
      flushed_(o.flushed_) {
  o.flushed_ = true;  // the moved-from husk finishes nothing
}

IoReservation::~IoReservation() {
  if (!flushed_ && log_) {
    // finish() releases the claim before anything in it can fail.
    try {
      if (auto r = finish(false); !r) log_->errors()->set(r.error());
    } catch (...) {
      log_->errors()->set(caught_error());
    }
  }
}

Result<std::pair<Lsn, DiskPtr>> IoReservation::finish(bool valid) {
  if (flushed_) return std::unexpected(bug("flushing already-flushed reservation!"));
  flushed_ = true;
  if (!valid) slot_[4] = static_cast<uint8_t>(MessageKind::Canceled);
  stamp_message_crc(slot_, header_len_);
  if (auto r = log_->exit_reservation(buf_); !r) return std::unexpected(r.error());
  return std::make_pair(lsn_, pointer_);
}

Result<std::pair<Lsn, DiskPtr>> IoReservation::complete() { return finish(true); }

Result<std::pair<Lsn, DiskPtr>> IoReservation::abort() {
  if (flushed_) return std::unexpected(bug("flushing already-flushed reservation!"));
  if (pointer_.is_blob() && !blob_rewrite_) {
    ZLOG(Trace, "kelm::pagecache::reservation", "removing blob for aborted reservation at lsn {}", lsn_);
    blob_io::remove_blob(log_->config().path, pointer_.blob);
  }
  return finish(false);
}

Result<void> IoReservation::mark_batch_manifest(Lsn peg) {
  if (slot_.size() != header_len_ + 8) return std::unexpected(bug("batch manifest slot is not 8 bytes of body"));
  ZLOG(Trace, "kelm::pagecache::reservation",
       "writing batch required stable lsn {} into BatchManifest at lid {} peg_lsn {}", peg, pointer_.offset, lsn_);
  slot_[4] = static_cast<uint8_t>(MessageKind::BatchManifest);
  zudizid::common::store_le<uint64_t>(slot_.data() + header_len_, static_cast<uint64_t>(peg));
  return {};
}

}  // namespace kelm::pagecache
