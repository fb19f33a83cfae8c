/*
 * Decides at open how much of the log counts and rebuilds the state from it. The tail is read
 * twice: clean_tail_tears runs through it only to learn where it ends, then
 * read_snapshot_or_default replays the log from the snapshot's segment up to that end. Zeroing of
 * leftover segments waits until the replay has succeeded, and the removal of unreferenced blobs
 * comes last.
 */
#include "kv/pagecache/recovery.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "kv/pagecache/blob_io.h"
#include "kv/pagecache/iterator.h"
#include "kv/pagecache/synced_end.h"

namespace kelm::pagecache {

namespace {
constexpr const char* kSnapTarget = "kelm::pagecache::snapshot";
constexpr const char* kIterTarget = "kelm::pagecache::iterator";
}  // namespace

Result<Lsn> clean_tail_tears(Lsn max_header_stable_lsn, const std::map<Lsn, LogOffset>& ordering,
                             const LogConfig& config, std::optional<Error>* stopped_on, Lsn* reach) {
  const Lsn S = static_cast<Lsn>(config.segment_size);
  // Rounds down to a segment start: with segments of 1000 bytes, 2500 gives 2000. The loop then
  // wants 2000, 3000, 4000 and so on; with 2000, 3000 and 5000 present, `tail` gets the first two
  // and `missing` is 4000.
  Lsn lowest = std::max<Lsn>(0, max_header_stable_lsn - max_header_stable_lsn % S);
  Lsn expected = lowest;
  std::optional<Lsn> missing;
  std::map<Lsn, LogOffset> tail;
  for (auto it = ordering.lower_bound(lowest); it != ordering.end(); ++it) {
    if (it->first != expected) {
      ZLOG(Debug, kIterTarget, "failed to find expected segment at lsn {}, tear detected", expected);
      missing = expected;
      break;
    }
    tail.emplace(*it);
    expected += S;
  }
  ZLOG(Debug, kIterTarget, "in clean_tail_tears, found missing item in tail: {} and we'll scan segments {} above lowest lsn {}",
       missing ? fmt::format("Some({})", *missing) : "None", ordering_debug(tail), lowest);
  LogIter iter(config, std::move(tail), missing, false);
  // Run only for what the iterator records on the way: cur_lsn, stop_error and reach are read
  // below. An io_error fails the recovery, while stop_error is handed to the caller as the cause
  // of the log's end.
  while (iter.next()) {
  }
  if (iter.io_error) return std::unexpected(*iter.io_error);
  if (stopped_on) *stopped_on = iter.stop_error;
  if (reach) *reach = iter.reach;
  Lsn end = iter.cur_lsn ? *iter.cur_lsn - 1 : -1;
  ZLOG(Debug, kIterTarget, "filtering out segments after detected tear at (lsn, lid) {}", end);
  return end;
}

Result<Snapshot> read_snapshot_or_default(const LogConfig& config) {
  auto synced_end = read_synced_end(config);
  if (!synced_end) return std::unexpected(synced_end.error());
  auto read = read_snapshot(config);
  if (!read) return std::unexpected(read.error());
  // The page table is large: moved out, not copied.
  Snapshot snapshot = *read ? std::move(**read) : Snapshot{};
  const Lsn S = static_cast<Lsn>(config.segment_size);
  const Lsn s = snapshot.stable_lsn.value_or(0);
  // Segments are keyed by their first lsn. With segments of 1000 bytes and a stable lsn of 2500, a
  // lookup from 2500 would skip the segment at 2000 and with it the messages from 2500 to 2999.
  const Lsn normalized = s - s % S;

  auto scan = scan_segment_headers(normalized, config);
  if (!scan) return std::unexpected(scan.error());
  std::optional<Error> tear;
  Lsn reach = -1;
  auto end = clean_tail_tears(scan->max_header_stable_lsn, scan->ordering, config, &tear, &reach);
  if (!end) return std::unexpected(end.error());
  // What was synced before the crash is all readable, unless `db` lost it
  // since: the torn end of a write never reaches below the synced end.
  reach = std::max(reach, snapshot.stable_lsn.value_or(0));
  if (*synced_end && reach < **synced_end)
    return std::unexpected(log_ends_before_synced_end(tear, reach, **synced_end, config));

  std::map<Lsn, LogOffset> replay;
  for (auto it = scan->ordering.lower_bound(normalized); it != scan->ordering.end(); ++it) replay.emplace(*it);
  ZLOG(Trace, kSnapTarget, "generated iterator over segments {} with lsn >= {}", ordering_debug(replay), normalized);
  LogIter iter(config, std::move(replay), *end, true);
  iter.synced_below = scan->max_header_stable_lsn - scan->max_header_stable_lsn % S;
  // It stops where the read of the tail did: for the same cause, if it is
  // damage the snapshot shows.
  iter.stop_error = std::move(tear);
  auto advanced = advance_snapshot(iter, std::move(snapshot), config, *synced_end);
  if (!advanced) return std::unexpected(advanced.error());

  // Segments the replay left in the iterator are taken as torn. Once zeroed, their old headers
  // cannot pass for part of the log at a later open.
  if (!iter.segments.empty()) {
    for (auto [lsn, lid] : iter.segments) {
      ZLOG(Debug, kSnapTarget, "zeroing torn segment at lsn {} lid {}", lsn, lid);
      if (auto r = write_zeros_at(*config.file, config.segment_size, lid); !r)
        return std::unexpected(Error::io(r.error()));
    }
    // The zeros must be durable before gc_blobs removes files; otherwise a crash in between could
    // bring back a segment whose blobs are gone.
    if (!config.temporary) {
      if (auto r = config.file->sync_all(); !r) return std::unexpected(Error::io(r.error()));
    }
  }
  if (advanced->stable_lsn) {
    std::vector<Lsn> referenced;
    for (const PageState& page : advanced->pt) {
      if (page.base.ptr.is_blob()) referenced.push_back(page.base.ptr.blob);
      for (const Fragment& f : page.frags)
        if (f.ptr.is_blob()) referenced.push_back(f.ptr.blob);
    }
    std::sort(referenced.begin(), referenced.end());
    if (auto r = blob_io::gc_blobs(config.path, *advanced->stable_lsn, referenced); !r)
      return std::unexpected(r.error());
  }
  return advanced;
}

}  // namespace kelm::pagecache
