/*
 * Finds the segments of a log file and replays their messages in lsn order. scan_segment_headers
 * reads the headers in parallel jobs and builds the map from lsn to offset that a LogIter can
 * consume. LogIter::next loads the lowest remaining segment through read_segment, decodes messages
 * from that image at cur_lsn, and drops the image when the segment is used up. Both tell
 * operating-system read errors apart from torn or missing data, because only the latter may mark
 * the end of the log.
 */
#include "kv/pagecache/iterator.h"

#include <algorithm>
#include <new>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "kv/pagecache/logger.h"
#include "kv/io_pool/io_pool.h"

namespace kelm::pagecache {

using zudizid::common::IoError;
using zudizid::common::IoErrorKind;

namespace {
constexpr const char* kTarget = "kelm::pagecache::iterator";

bool is_os_error(const Error& e) {
  const auto* io = e.get_if<Error::Io>();
  return io && io->error.os_code() != 0;
}

}  // namespace

std::string ordering_debug(const std::map<Lsn, LogOffset>& ordering) {
  std::string s = "{";
  bool first = true;
  for (auto [k, v] : ordering) {
    s += fmt::format("{}{}: {}", first ? "" : ", ", k, v);
    first = false;
  }
  return s + "}";
}

void LogIter::note_error(const Error& e) {
  // The two fields are kept apart so that an operating-system error is still recorded when an
  // error of another kind came first. In both, the first one wins.
  if (!stop_error) stop_error = e;
  if (is_os_error(e) && !io_error) io_error = e;
}

Result<void> LogIter::read_segment() {
  const uint64_t S = config_.segment_size;
  if (segments.empty())
    return std::unexpected(Error::io(IoError(IoErrorKind::Other, "no segments remaining to iterate over")));
  auto [lsn, lid] = *segments.begin();
  if (max_lsn && lsn > *max_lsn)
    return std::unexpected(Error::io(IoError(IoErrorKind::Other, "next segment is above our configured max_lsn")));
  // An unset cur_lsn counts as 0, which no segment with a non-negative lsn can fail.
  if (lsn + static_cast<Lsn>(S) < cur_lsn.value_or(0))
    return std::unexpected(Error::reportable_bug(
        "caller is responsible for providing segments that contain the initial cur_lsn value or higher"));
  ZLOG(Trace, kTarget, "LogIter::read_segment lsn: {} cur_lsn: {}", lsn, cur_lsn.value_or(0));
  auto header = read_segment_header(*config_.file, lid);
  if (!header) return std::unexpected(header.error());
  if (lid % S != 0) {
    ZLOG(Debug, kTarget, "segment offset not divisible by segment length");
    return std::unexpected(Error::corruption());
  }
  if (header->lsn % static_cast<Lsn>(S) != 0) {
    ZLOG(Debug, kTarget, "expected a segment header lsn that is divisible by the segment_size ({}) instead it was {}",
         S, header->lsn);
    return std::unexpected(Error::corruption());
  }
  if (header->lsn != lsn) {
    ZLOG(Debug, kTarget, "segment header lsn ({}) != expected lsn ({})", header->lsn, lsn);
    return std::unexpected(Error::io(IoError(IoErrorKind::Other, "encountered torn segment")));
  }
  ZLOG(Trace, kTarget, "read segment header {}", header->debug());
  std::vector<uint8_t> image(S, 0);
  auto got = read_up_to_at(*config_.file, image.data(), S, lid);
  if (!got) return std::unexpected(Error::io(got.error()));
  ZLOG(Trace, kTarget, "setting stored segment buffer length to {} after read", *got);
  // A segment cut short by the end of the file gives a shorter image. Without the resize, the zero
  // fill would pass for bytes of the log.
  image.resize(*got);
  // Loading a segment moves cur_lsn to its first message, even if it pointed further into the
  // segment before.
  cur_lsn = header->lsn + static_cast<Lsn>(kSegHeaderLen);
  reach = std::max(reach, *cur_lsn);
  segment_base = SegmentImage{std::move(image), lid};
  // The entry goes only after everything succeeded, so a segment that could not be loaded is still
  // the first in the map when the iteration ends.
  segments.erase(segments.begin());
  return {};
}

bool LogIter::synced_at(Lsn lsn) const {
  const Lsn S = static_cast<Lsn>(config_.segment_size);
  // The segment's start is compared, not the lsn itself. With segment size 1000 and synced_below
  // 3000, lsn 2500 starts from 2000 and is covered, while 3100 starts from 3000 and is not.
  const Lsn seg_start = lsn - lsn % S;
  return synced_below && seg_start < *synced_below && lsn != seg_start + S - static_cast<Lsn>(kMaxMsgHeaderLen);
}

std::optional<LogItem> LogIter::next() {
  const Lsn S = static_cast<Lsn>(config_.segment_size);
  for (;;) {
    Lsn c = cur_lsn.value_or(0);
    Lsn seg_start = c - c % S;
    // Outside these bounds no message can start, so a new segment is needed. An unset cur_lsn
    // gives 0 and falls inside a segment header; a message that ends exactly at its segment's end
    // leaves cur_lsn on the next segment's start and does the same. The upper bound is strict: a
    // message may still start at the red zone's first byte.
    if (c < seg_start + static_cast<Lsn>(kSegHeaderLen) || c > seg_start + S - static_cast<Lsn>(kMaxMsgHeaderLen)) {
      // A segment whose rest lies inside the red zone is closed without a
      // Cap (none fits): the log reaches its end, as it does past a Cap.
      if (segment_base && c > seg_start + S - static_cast<Lsn>(kMaxMsgHeaderLen)) reach = std::max(reach, seg_start + S);
      segment_base.reset();
    }
    if (!segment_base) {
      if (auto r = read_segment(); !r) {
        ZLOG(Debug, kTarget, "unable to load new segment: {}", r.error().display());
        note_error(r.error());
        return std::nullopt;
      }
    }
    Lsn lsn = *cur_lsn;
    // Checked after the load because read_segment moves cur_lsn. The bound is inclusive: a message
    // that starts exactly at max_lsn is still read.
    if (max_lsn && lsn > *max_lsn) {
      ZLOG(Debug, kTarget, "hit max_lsn {} in iterator, stopping", *max_lsn);
      return std::nullopt;
    }
    // Segments can lie anywhere in the file, so only the position within the segment carries over:
    // with segment size 1000, lsn 2500 in a segment at offset 7000 is read at 7500, and the
    // expected segment number is 2.
    LogOffset lid = segment_base->lid + static_cast<LogOffset>(lsn % S);
    uint64_t expected = static_cast<uint64_t>(lsn / S);
    auto read = read_message_from_image(config_, segment_base->bytes, segment_base->lid, lid, expected);
    if (!read) {
      ZLOG(Debug, kTarget, "failed to read log message at lid {} with expected lsn {} during iteration: {}", lid, lsn,
           read.error().display());
      note_error(read.error());
      // An operating-system error is not counted as damage, since the bytes on disk may be intact.
      // A location that the error already carries is kept; otherwise the message's own offset is
      // used.
      if (!is_os_error(read.error()) && synced_at(lsn)) {
        const auto* c = read.error().get_if<Error::Corruption>();
        damage = c && c->at ? read.error() : Error::corruption(DiskPtr::inline_at(lid));
      }
      return std::nullopt;
    }
    switch (read->kind) {
      case LogRead::Kind::Canceled:
        ZLOG(Trace, kTarget, "read zeroed in LogIter::next");
        *cur_lsn += read->length;
        reach = std::max(reach, *cur_lsn);
        continue;
      case LogRead::Kind::Cap:
        ZLOG(Trace, kTarget, "read cap in LogIter::next");
        reach = std::max(reach, seg_start + S);
        segment_base.reset();  // cur_lsn stays at the Cap; the next load moves it
        continue;
      case LogRead::Kind::Corrupted:
        ZLOG(Trace, kTarget, "read corrupted msg in LogIter::next as lid {} lsn {}", lid, lsn);
        // Damage in a synced segment is tested before the skip flag, so skipping cannot hide it.
        // Elsewhere the flag gives up the rest of this segment and goes on with the next one in
        // the map.
        if (synced_at(lsn)) {
          damage = Error::corruption(DiskPtr::inline_at(lid));
          note_error(*damage);
          return std::nullopt;
        }
        if (skip_segment_on_corruption) {
          segment_base.reset();
          continue;
        }
        return std::nullopt;
      case LogRead::Kind::DanglingBlob:
        ZLOG(Debug, kTarget, "encountered dangling blob pointer at lsn {} ptr {}", lsn, read->blob_id);
        *cur_lsn += read->length;
        reach = std::max(reach, *cur_lsn);
        // The message is still handed out, marked as missing its blob, so that the caller can
        // judge whether a later change to the page makes up for it. A kind that maps to no LogKind
        // is passed over.
        if (auto kind = log_kind_of_message(read->header.kind)) {
          LogItem item{*kind, read->header.pid, lsn, DiskPtr::blob_at(lid, read->blob_id), read->length};
          item.blob_missing = true;
          return item;
        }
        continue;
      case LogRead::Kind::BatchManifest:
        // Stops before cur_lsn moves, so it still points at the manifest and nothing of the torn
        // batch is yielded. A manifest that requires 5000 ends the iteration when max_lsn is 4200.
        if (max_lsn && read->batch_lsn > *max_lsn) {
          ZLOG(Debug, kTarget,
               "cutting recovery short due to torn batch. required stable lsn: {} actual max possible lsn: {}",
               read->batch_lsn, *max_lsn);
          return std::nullopt;
        }
        *cur_lsn += read->length;
        reach = std::max(reach, *cur_lsn);
        continue;
      case LogRead::Kind::Inline:
        ZLOG(Trace, kTarget, "read inline flush with header {} in LogIter::next", read->header.debug());
        *cur_lsn += read->length;
        reach = std::max(reach, *cur_lsn);
        return LogItem{*log_kind_of_message(read->header.kind), read->header.pid, lsn, DiskPtr::inline_at(lid),
                       read->length};
      case LogRead::Kind::Blob:
        ZLOG(Trace, kTarget, "read blob flush in LogIter::next");
        *cur_lsn += read->length;
        reach = std::max(reach, *cur_lsn);
        return LogItem{*log_kind_of_message(read->header.kind), read->header.pid, lsn,
                       DiskPtr::blob_at(lid, read->blob_id), read->length};
    }
  }
}

namespace {
using HeaderSlot = Result<std::optional<std::pair<LogOffset, SegmentHeader>>>;

// The header of segment slot `i`, when it is a segment at or past `min`.
HeaderSlot read_header_at(const LogConfig& config, uint64_t i, Lsn min) {
  LogOffset lid = i * config.segment_size;
  auto header = read_segment_header(*config.file, lid);
  if (!header) {
    // A missing or short tail slot is no segment; an OS read error is a
    // failure of the disk, not a torn write.
    if (is_os_error(header.error())) return std::unexpected(header.error());
    return std::nullopt;
  }
  ZLOG(Trace, kTarget, "SA scanned header at lid {} during startup: {}", lid, header->debug());
  if (header->ok && header->lsn >= min) {
    // Later arithmetic adds the segment size to this lsn, which would overflow at the largest
    // value.
    if (header->lsn == INT64_MAX)
      return std::unexpected(Error::reportable_bug("segment header lsn is the largest signed 64-bit value"));
    return std::make_pair(lid, *header);
  }
  ZLOG(Trace, kTarget, "not using segment at lid {}, ok: {} lsn: {} min lsn: {}", lid, header->ok, header->lsn,
       min);
  return std::nullopt;
}
}  // namespace

Result<HeaderScan> scan_segment_headers(Lsn min, const LogConfig& config) {
  const uint64_t S = config.segment_size;
  auto len = config.file->len();
  if (!len) return std::unexpected(Error::io(len.error()));
  // A partial last slot counts once it can hold a whole segment header. With segment size 1000 and
  // a 20-byte header, a file of 3020 bytes has 4 slots and one of 3019 has 3.
  uint64_t count = *len / S + (*len % S >= kSegHeaderLen ? 1 : 0);
  ZLOG(Trace, kTarget, "file len: {} segment len {} segments: {}", *len, S, count);

  std::vector<zudizid::common::OneShot<HeaderSlot>::Receiver> waits;
  waits.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    // The job gets its own copy of the config, so it does not depend on this call's stack.
    waits.push_back(io_pool::spawn([config, i, min]() -> HeaderSlot {
      // A job that throws is dropped unanswered: running out of memory is
      // answered as such.
      try {
        return read_header_at(config, i, min);
      } catch (const std::bad_alloc&) {
        return std::unexpected(Error::out_of_memory());
      }
    }, config.jobs));
  }
  // The maximum starts at min, so the result is never below it even when no segment qualifies.
  HeaderScan out{{}, min};
  std::optional<Error> first_error;
  // Answers are taken in slot order, whatever order the jobs finish in, so the error reported is
  // that of the lowest failing slot. The loop goes on after an error to collect the remaining
  // answers.
  for (auto& w : waits) {
    auto got = w.wait();
    if (!got) {
      if (!first_error) first_error = Error::reportable_bug("thread pool should not crash");
      continue;
    }
    if (!*got) {
      if (!first_error) first_error = got->error();
      continue;
    }
    // Three layers are unwrapped here: whether the job answered, whether its read succeeded, and
    // whether the slot holds a usable segment.
    if (!**got) continue;
    auto [lid, header] = ***got;
    if (header.max_stable_lsn > out.max_header_stable_lsn) out.max_header_stable_lsn = header.max_stable_lsn;
    auto [it, fresh] = out.ordering.emplace(header.lsn, lid);
    if (!fresh && it->second != lid && !first_error)
      first_error = Error::reportable_bug(fmt::format(
          "duplicate segment LSN {} detected at both {} and {}, one should have been zeroed out during recovery",
          header.lsn, it->second, lid));
  }
  config.jobs->wait_idle();  // no job still holds the file
  // Returned only after the wait above, so a failed scan leaves no job running either.
  if (first_error) return std::unexpected(*first_error);
  ZLOG(Debug, kTarget, "ordering before clearing tears: {}, max_header_stable_lsn: {}", ordering_debug(out.ordering),
       out.max_header_stable_lsn);
  return out;
}

}  // namespace kelm::pagecache
