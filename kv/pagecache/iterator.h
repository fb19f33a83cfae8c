// Iterating over the log for recovery.
//
// scan_segment_headers reads every segment slot's header on the IO pool and
// maps the lsn of each valid segment to its offset. LogIter walks such a map
// in ascending lsn order, one segment image at a time, and yields one item per
// page-changing message. It stops at the first place the log cannot be relied
// on; afterwards cur_lsn, segment_base and segments tell where.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kv/error.h"
#include "kv/pagecache/log_config.h"
#include "kv/pagecache/message.h"

namespace kelm::pagecache {

struct LogItem {
  LogKind kind;
  PageId pid;
  Lsn lsn;
  DiskPtr pointer;
  uint64_t size;
  // A blob message whose blob file is gone: the change it records cannot be
  // applied. Harmless when a later Replace or Free of the page follows (the
  // blob was removed once that replacement was durable); otherwise the file
  // was lost after it was written.
  bool blob_missing = false;
};

class LogIter {
 public:
  LogIter(LogConfig config, std::map<Lsn, LogOffset> segments, std::optional<Lsn> max_lsn,
          bool skip_segment_on_corruption)
      : max_lsn(max_lsn),
        segments(std::move(segments)),
        skip_segment_on_corruption(skip_segment_on_corruption),
        config_(std::move(config)) {}

  // The next item, or nothing once the iteration has ended.
  std::optional<LogItem> next();

  struct SegmentImage {
    std::vector<uint8_t> bytes;
    LogOffset lid;
  };

  std::optional<Lsn> max_lsn;
  std::optional<Lsn> cur_lsn;
  // The lsn just past the last byte read as part of the log: a message
  // (whatever its kind), a Cap up to its segment's end, the red zone after
  // a segment's last message up to its end, or a segment header.
  // -1 before anything was read. Everything the log made stable before a
  // crash lies below it unless the file lost bytes since.
  Lsn reach = -1;
  std::optional<SegmentImage> segment_base;
  std::map<Lsn, LogOffset> segments;
  bool skip_segment_on_corruption;
  // Segments below this lsn were wholly synced before the crash (recovery
  // passes the segment of the highest stable lsn any header records): an
  // unreadable message in one of them is damage, not the end of a write, and
  // ends the iteration with `damage` set, whatever skip_segment_on_corruption
  // says. A message at the red zone's first byte is exempt: recovery leaves
  // what lies there when it moves the log on to the next segment.
  std::optional<Lsn> synced_below;
  std::optional<Error> damage;
  // Set when the iteration ended on an operating-system read error (not a
  // torn or short tail): the log may be intact beyond it, so recovery must
  // fail instead of cutting the log here.
  std::optional<Error> io_error;
  // The error the iteration ended on, of any kind (a blob failing its
  // checksum among them), for naming the damage when the end falls short of
  // what a snapshot recorded.
  std::optional<Error> stop_error;

 private:
  Result<void> read_segment();
  // Whether a message at `lsn` lies where synced_below vouches for the log.
  bool synced_at(Lsn lsn) const;
  void note_error(const Error& e);
  LogConfig config_;
};

struct HeaderScan {
  std::map<Lsn, LogOffset> ordering;
  Lsn max_header_stable_lsn;
};

// A map of segment lsn to offset as the logs print it: "{lsn: lid, ...}".
std::string ordering_debug(const std::map<Lsn, LogOffset>& ordering);

// Reads every whole header slot of `db` in parallel. A header that cannot be
// read because of an operating-system error fails the scan.
Result<HeaderScan> scan_segment_headers(Lsn min, const LogConfig& config);

}  // namespace kelm::pagecache
