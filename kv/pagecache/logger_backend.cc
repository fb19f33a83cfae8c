/*
 * Connects the Log and LogBackend interfaces to the segmented log. At engine start the recovered
 * snapshot sets up the segment accountant and the position to continue from, IoBufs takes both
 * over, and the flusher thread is added on top. SegmentedLog passes reservations, flushes and
 * accounting on to that shared IoBufs, and does more itself when pulling a page: it makes the
 * wanted part stable, reads the log or the blob file, checks the result and decodes it. The
 * flusher's hooks work on the same IoBufs and take the shared side of the concurrency control
 * while rolling or cleaning.
 */
#include "kv/pagecache/logger_backend.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "common/log.h"
#include "kv/config/config.h"
#include "kv/damage.h"
#include "kv/epoch/epoch.h"
#include "kv/flusher/flusher.h"
#include "kv/pagecache/blob_io.h"
#include "kv/pagecache/logger.h"
#include "kv/pagecache/recovery.h"
#include "kv/pagecache/snapshot.h"
#include "kv/pagecache/synced_end.h"
#include "kv/serialization/bodies.h"
#include "kv/sync/concurrency_control.h"

namespace kelm::pagecache {

namespace {

constexpr const char* kTarget = "kelm::pagecache";

// `db` as opened and locked by the configuration, seen through the file
// interface; it keeps the open file (and so its lock) alive.
class LockedLogFile final : public File {
 public:
  // Relies on owner_ being declared before fd_: members are initialised in declaration order, so
  // owner_ is set when fd_ asks it for the descriptor.
  explicit LockedLogFile(std::shared_ptr<config::LogFile> f) : owner_(std::move(f)), fd_(owner_->fd()) {}
  IoResult<size_t> read_at(uint8_t* buf, size_t n, uint64_t offset) override { return fd_.read_at(buf, n, offset); }
  IoResult<size_t> write_at(const uint8_t* buf, size_t n, uint64_t offset) override {
    return fd_.write_at(buf, n, offset);
  }
  IoResult<void> sync_data() override { return fd_.sync_data(); }
  IoResult<void> sync_all() override { return fd_.sync_all(); }
  void sync_range_hint(uint64_t offset, uint64_t len) override { fd_.sync_range_hint(offset, len); }
  IoResult<uint64_t> len() override { return fd_.len(); }
  IoResult<void> set_len(uint64_t len) override { return fd_.set_len(len); }
  // This body runs before the members are destroyed, so fd_ has given up the descriptor by the
  // time its own destructor runs. owner_, to which the descriptor belongs, goes last.
  ~LockedLogFile() override { fd_.release(); }

 private:
  std::shared_ptr<config::LogFile> owner_;
  PosixFile fd_;  // borrowed descriptor, released (not closed) on destruction
};

FragmentInfo info_of(const CacheInfo& c) { return {c.lsn, c.pointer, c.log_size}; }

// Holds the IoReservation by value, so destroying this adapter is what cancels an unfinished
// reservation.
class SegmentedReservation final : public ReservationImpl {
 public:
  explicit SegmentedReservation(IoReservation r) : r_(std::move(r)) {}
  Lsn lsn() const override { return r_.lsn(); }
  DiskPtr pointer() const override { return r_.pointer(); }
  LogOffset log_offset() const override { return r_.pointer().offset; }
  uint64_t log_size() const override { return r_.log_size(); }
  Result<std::pair<Lsn, DiskPtr>> complete() override { return r_.complete(); }
  Result<std::pair<Lsn, DiskPtr>> abort() override { return r_.abort(); }
  Result<void> mark_batch_manifest(Lsn peg) override { return r_.mark_batch_manifest(peg); }
  void finish_on_drop() noexcept override {}  // the IoReservation cancels itself when destroyed
  IoReservation& inner() { return r_; }

 private:
  IoReservation r_;
};

class SegmentedLog final : public Log {
 public:
  SegmentedLog(std::shared_ptr<IoBufs> bufs, std::optional<Lsn> snapshot_lsn)
      : bufs_(std::move(bufs)), snapshot_lsn_(snapshot_lsn) {}
  // The flusher's hooks share bufs_, so the buffers can outlive this object. They are therefore
  // shut down explicitly instead of when the last reference goes.
  ~SegmentedLog() override { bufs_->shutdown(); }

  IoBufs& bufs() { return *bufs_; }

  Result<Reservation> reserve(LogKind kind, PageId pid, const Body& body) override {
    const uint64_t len = serialization::serialized_size(body);
    // IoBufs hands the writer exactly `len` bytes, sized from this body; a
    // body for a blob file is written from its runs, its large keys and
    // values straight from where the page holds them.
    std::vector<uint8_t> small;
    // The first callback fills space reserved for the serialised body, the second lists the runs
    // of a blob file. small is declared outside the second callback so that runs pointing into it
    // stay valid after the callback returns. The nullopt between them means there is no existing
    // blob id to log again.
    auto r = bufs_->reserve(
        kind, pid, len, [&body](std::span<uint8_t> out) { return serialization::serialize_sized_body(body, out); },
        std::nullopt, [&body, &small](std::vector<std::span<const uint8_t>>& runs) {
          serialization::serialize_runs(body, small, runs);
          return true;
        });
    if (!r) return std::unexpected(r.error());
    return Reservation(std::make_unique<SegmentedReservation>(std::move(*r)));
  }

  Result<Reservation> reserve_blob_rewrite(PageId pid, Lsn blob_id) override {
    // The length is 0 and the writer writes nothing, because the message refers to content that
    // already exists under blob_id.
    auto r = bufs_->reserve(LogKind::Replace, pid, 0, [](std::span<uint8_t>) { return true; }, blob_id);
    if (!r) return std::unexpected(r.error());
    return Reservation(std::make_unique<SegmentedReservation>(std::move(*r)));
  }

  Lsn max_reserved_lsn() const override { return bufs_->highest_reserved_lsn(); }
  Lsn stable_lsn() const override { return bufs_->stable_lsn(); }

  Result<void> mark_batch(Lsn manifest_lsn, Lsn required_lsn) override {
    return bufs_->mark_batch(manifest_lsn, required_lsn);
  }

  Result<uint64_t> flush() override {
    // The guard is held until the flush has returned. settle_for_snapshot calls bufs_->flush()
    // directly instead, since its caller holds the exclusive side and waiting for the shared side
    // there could block forever.
    auto shared = tree::concurrency_control().read();
    return bufs_->flush();
  }

  Result<void> make_stable(Lsn lsn) override {
    auto r = bufs_->make_stable(lsn, false);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<Update> read_message(PageId pid, Lsn lsn, DiskPtr ptr, uint64_t log_size) override {
    const LogConfig& config = bufs_->config();
    // A page's message or blob failing its checks was damaged on disk since
    // it was written: reported naming its file.
    auto damaged_at = [&](DiskPtr at) { return name_damaged_file(Error::corruption(at), config.path); };
    ZLOG(Trace, kTarget, "pulling pid {} lsn {} pointer {} from disk", pid, lsn, ptr.debug());
    // A negative lsn would become a huge segment number in the unsigned cast below.
    if (lsn < 0) return std::unexpected(damaged_at(ptr));
    // With 524288-byte segments, lsn 1200000 has to be found in a message carrying segment number
    // 2.
    const uint64_t expected = static_cast<uint64_t>(lsn) / config.segment_size;
    auto read = read_at_pointer(pid, lsn, ptr, expected, log_size);
    if (!read) {
      ZLOG(Debug, kTarget, "failed to read page: {}", read.error().display());
      return std::unexpected(name_damaged_file(read.error(), config.path));
    }
    // Kinds such as Cap, Canceled or DanglingBlob are ordinary results for a reader of the log,
    // but a page pointer must lead to page content, so here they count as damage.
    if (!read->is(LogRead::Kind::Inline) && !read->is(LogRead::Kind::Blob)) {
      ZLOG(Debug, kTarget, "read unexpected page: {}", read->debug());
      return std::unexpected(damaged_at(ptr));
    }
    // The message passed its checksum; a mismatch here is a broken
    // invariant, reported as corruption at the pointer.
    if (read->header.pid != pid || read->header.segment_number != expected) {
      // Only an inline pointer can get here: for a blob pointer, read_at_pointer builds the header
      // from this same pid and segment number.
      ZLOG(Error, kTarget, "expected pid {} segment number {} on pull of pointer {}, but got {}", pid, expected,
           ptr.debug(), read->header.debug());
      return std::unexpected(Error::corruption(ptr));
    }
    // A blob's large keys and values stay in the buffer it was read into.
    auto update = read->is(LogRead::Kind::Blob) ? serialization::deserialize_update_sharing(read->header.kind, pid, read->blob)
                                                : serialization::deserialize_update(read->header.kind, pid, read->data);
    // Only corruption is replaced by an error naming the file. Other decoding errors, such as the
    // one for a Free message, go out unchanged.
    if (!update && update.error().is<Error::Corruption>()) return std::unexpected(damaged_at(ptr));
    return update;
  }

  bool try_lock_accountant() override { return bufs_->try_lock_accountant(); }
  void unlock_accountant() override { bufs_->unlock_accountant(); }

  Result<void> mark_replace(PageId pid, Lsn lsn, std::span<const CacheInfo> old_frags,
                            const CacheInfo& new_frag) override {
    // The accountant's lock is held: a page's few fragments are converted on
    // the stack, not in a fresh vector.
    FragmentInfo few[16];
    std::vector<FragmentInfo> many;
    std::span<FragmentInfo> old(few, std::min(old_frags.size(), std::size(few)));
    // With 17 fragments, old first spans the 16 stack slots and is then pointed at many, sized to
    // 17. Either way it has exactly old_frags.size() entries before transform writes through it.
    if (old_frags.size() > std::size(few)) {
      many.resize(old_frags.size());
      old = many;
    }
    std::transform(old_frags.begin(), old_frags.end(), old.begin(), info_of);
    return bufs_->accountant().mark_replace(pid, lsn, old, info_of(new_frag));
  }
  Result<void> mark_link(PageId pid, const CacheInfo& frag) override {
    return bufs_->accountant().mark_link(pid, info_of(frag));
  }
  std::optional<std::pair<PageId, LogOffset>> pop_segment_to_clean() override { return bufs_->cleaner()->pop(); }

  Result<std::optional<Lsn>> settle_for_snapshot() override {
    if (auto r = bufs_->flush(); !r) return std::unexpected(r.error());
    // The highest reserved lsn is the last byte used, so the end is one more: 999 gives 1000, and
    // -1 gives 0, which counts as an empty log below. The caller's exclusive hold keeps new page
    // changes from moving this end after the flush above.
    const Lsn end = bufs_->highest_reserved_lsn() + 1;
    std::lock_guard lock(snapshot_mu_);
    if (end <= 0 || (snapshot_lsn_ && end <= *snapshot_lsn_)) return std::optional<Lsn>();
    return std::optional<Lsn>(end);
  }

  Result<void> write_snapshot(const Snapshot& snapshot) override {
    std::lock_guard lock(snapshot_mu_);
    // The qualification selects the free function; without it the name would resolve to this
    // member.
    if (auto r = pagecache::write_snapshot(bufs_->config(), snapshot); !r) return r;
    // Set only after the file was written, so a failed write leaves the old value and the next
    // settle_for_snapshot offers the snapshot again.
    snapshot_lsn_ = snapshot.stable_lsn;
    return {};
  }

  Result<void> record_synced_end() override {
    if (bufs_->config().temporary) return {};
    std::lock_guard lock(synced_end_mu_);
    // Read under the lock: marks are written in the order of the stable
    // ends they record, and the stable end only grows.
    const Lsn end = bufs_->stable_lsn() + 1;
    // synced_end_ starts empty, so the first call on a log that holds anything writes a record
    // even if the end has not moved since the engine started.
    if (end <= 0 || (synced_end_ && end <= *synced_end_)) return {};
    if (auto r = write_synced_end(bufs_->config(), end); !r) return r;
    synced_end_ = end;
    return {};
  }

  std::string debug() const override {
    return fmt::format("Log {{ config: {}, iobufs: IoBufs {{ buf: {} }} }}", bufs_->config().path.string(),
                       static_cast<const void*>(bufs_->current().get()));
  }

 private:
  // An inline pointer is read from the log and passes all the message checks. A blob pointer
  // bypasses the log message and goes straight to the blob file, so the returned header is
  // assembled here, with only its kind taken from disk.
  Result<LogRead> read_at_pointer(PageId pid, Lsn lsn, DiskPtr ptr, uint64_t expected, uint64_t log_size) {
    ZLOG(Trace, "kelm::pagecache::logger", "reading log lsn {} ptr {}", lsn, ptr.debug());
    const LogConfig& config = bufs_->config();
    if (ptr.is_inline()) {
      // The message may not have reached the file yet, and the read below looks only there.
      if (auto r = bufs_->make_stable(lsn, true); !r) return std::unexpected(r.error());
      return pagecache::read_message(config, ptr.offset, expected, log_size);
    }
    // Waits for the blob's own id, which is an lsn too and can be lower than the page's:
    // reserve_blob_rewrite logs an old id again under a new lsn.
    if (auto r = bufs_->make_stable(ptr.blob, true); !r) return std::unexpected(r.error());
    auto blob = blob_io::load_blob(config.path, ptr.blob);
    if (!blob) {
      // The log vouches for the blob (its file is complete before its
      // message is), so a page pointing at a missing one lost it afterwards.
      const auto* io = blob.error().get_if<Error::Io>();
      if (io && io->error.kind() == zudizid::common::IoErrorKind::NotFound) {
        // read_impl reports a missing blob as a DanglingBlob value; on this path it is an error
        // that names the lost file.
        return std::unexpected(damaged_file(blob_io::blob_path(config.path, ptr.blob), "it is missing"));
      }
      return std::unexpected(blob.error());
    }
    LogRead out;
    out.kind = LogRead::Kind::Blob;
    // No log message was parsed, so there is no checksum or length to fill in, and out.length
    // stays 0 as well.
    out.header = MessageHeader{0, blob->kind, expected, pid, 0};
    out.blob = std::move(blob->data);
    out.blob_id = ptr.blob;
    return out;
  }

  std::shared_ptr<IoBufs> bufs_;
  std::mutex snapshot_mu_;
  std::optional<Lsn> snapshot_lsn_;  // stable_lsn of the newest snapshot file
  std::mutex synced_end_mu_;
  std::optional<Lsn> synced_end_;  // the end last recorded by this log
};

class SegmentedFlusher final : public FlusherHandle {
 public:
  explicit SegmentedFlusher(std::unique_ptr<flusher::Flusher> f) : f_(std::move(f)) {}
  ~SegmentedFlusher() override { f_->stop(); }

 private:
  std::unique_ptr<flusher::Flusher> f_;
};

}  // namespace

// Each call makes a new file wrapper and a new JobGroup, although the wrappers share one open
// file. start therefore calls this once and hands on copies of the result, so that the accountant
// and the buffers share the same jobs.
LogConfig log_config_of(const config::RunningConfig& cfg) {
  LogConfig c;
  c.path = cfg.get_path();
  c.segment_size = cfg->segment_size;
  c.temporary = cfg->temporary;
  c.file = std::make_shared<LockedLogFile>(cfg.file);
  return c;
}

// Gives null for a Log of another backend, which start_flusher answers with a null handle.
IoBufs* iobufs_of(Log& log) {
  auto* s = dynamic_cast<SegmentedLog*>(&log);
  return s ? &s->bufs() : nullptr;
}

Result<Snapshot> SegmentedBackend::read_snapshot_or_default(const config::RunningConfig& cfg) {
  return pagecache::read_snapshot_or_default(log_config_of(cfg));
}

Result<std::unique_ptr<Log>> SegmentedBackend::start(const config::RunningConfig& cfg, const Snapshot& snapshot) {
  LogConfig config = log_config_of(cfg);
  auto sa = std::make_unique<SegmentAccountant>(config, std::make_shared<SegmentCleaner>());
  // Has to precede the calls to next below: the accountant must know which segments the snapshot
  // uses before it hands one out.
  if (auto r = sa->initialize_from_snapshot(snapshot); !r) return std::unexpected(r.error());
  const RecoveredTip tip = recovered_tip(snapshot, config.segment_size);
  Lsn next_lsn;
  LogOffset next_lid;
  bool fresh;
  // Both values are present when the last segment still has room, so writing goes on in the middle
  // of it and the segment is not fresh.
  if (tip.lid && tip.lsn) {
    ZLOG(Debug, "kelm::pagecache::iobuf", "starting log at recovered active offset {}, recovered lsn {}", *tip.lid,
         *tip.lsn);
    next_lid = *tip.lid;
    next_lsn = *tip.lsn;
    fresh = false;
  } else if (tip.lsn) {
    // The lsn sequence continues but no segment is open for it, so the accountant picks one that
    // starts at this lsn.
    auto lid = sa->next(*tip.lsn);
    if (!lid) return std::unexpected(lid.error());
    ZLOG(Debug, "kelm::pagecache::iobuf", "starting log at clean offset {}, recovered lsn {}", *lid, *tip.lsn);
    next_lid = *lid;
    next_lsn = *tip.lsn;
    fresh = true;
  } else {
    ZLOG(Debug, "kelm::pagecache::iobuf", "starting log for a totally fresh system");
    // Nothing was recovered, so lsns start at 0 in a newly claimed segment.
    auto lid = sa->next(0);
    if (!lid) return std::unexpected(lid.error());
    next_lid = *lid;
    next_lsn = 0;
    fresh = true;
  }
  IoBufs::Options opts;
  opts.config = config;
  opts.errors = cfg->global_error;
  opts.defer = [](std::function<void()> task) {
    {
      // The inner block ends the pin before flush_thread runs. A guard still held there would keep
      // this thread's epoch pinned and its own task waiting.
      auto guard = pin();
      guard.defer(std::move(task));
    }
    // Runs this thread's deferred tasks whose epoch has passed (this one too,
    // when no reader is still pinned), so raises never wait for unrelated
    // activity on this pool thread.
    Guard::flush_thread();
  };
  // The accountant moves into the buffers here, so the starting position has to be settled before
  // this call.
  auto bufs = IoBufs::start(std::move(opts), std::move(sa), next_lsn, next_lid, fresh);
  if (!bufs) return std::unexpected(bufs.error());
  return std::unique_ptr<Log>(std::make_unique<SegmentedLog>(std::move(*bufs), snapshot.stable_lsn));
}

std::unique_ptr<FlusherHandle> SegmentedBackend::start_flusher(Log& log, CleanStep clean, uint64_t period_ms,
                                                               std::shared_ptr<void> keepalive) {
  IoBufs* bufs = iobufs_of(log);
  if (!bufs) return nullptr;
  // The hooks own a share of the buffers, so these last as long as the hooks do, even if the Log
  // is destroyed first.
  std::shared_ptr<IoBufs> shared = bufs->shared_from_this();
  flusher::Hooks hooks;
  // keepalive is not used in the body; capturing it ties its lifetime to the hook.
  hooks.roll = [shared, keepalive]() -> Result<uint64_t> {
    auto gate = tree::concurrency_control().read();
    return shared->roll();
  };
  hooks.clean_step = [shared, clean = std::move(clean)]() -> Result<bool> {
    auto gate = tree::concurrency_control().read();
    // Read before cleaning, because the step takes an entry off the queue. With a single entry
    // queued the hook still returns true, and the following call, finding the queue empty, returns
    // false.
    const bool work = !shared->cleaner()->empty();
    if (auto r = clean(); !r) return std::unexpected(r.error());
    return work;
  };
  // Unlike roll and clean_step, this takes no side of the concurrency control, so waiting for the
  // disk does not hold up a thread that wants the exclusive side.
  hooks.sync = [shared]() -> IoResult<void> {
    if (shared->config().temporary) return {};
    return shared->sync_written(true);
  };
  hooks.set_global_error = [shared](const Error& e) { shared->errors()->set(e); };
  auto f = flusher::Flusher::start(period_ms, std::move(hooks));
  // The caller sees just a null handle, the same as for a foreign log; the reason for the failure
  // appears only in this log line.
  if (!f) {
    ZLOG(Error, "kelm::flusher", "failed to start the log flusher: {}", f.error().display());
    return nullptr;
  }
  return std::make_unique<SegmentedFlusher>(std::move(*f));
}

SegmentedBackend& segmented_backend() {
  // Built on first use, which the language makes thread-safe, and alive until the program exits,
  // so callers may keep the reference.
  static SegmentedBackend b;
  return b;
}

}  // namespace kelm::pagecache
