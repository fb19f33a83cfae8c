#include "graph/reopen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commit/committer.h"
#include "common/log.h"
#include "graph/open.h"
#include "storage/storage.h"
#include "wal/wal.h"

namespace zudizid::graph {

namespace {

constexpr const char* kTarget = "zudizid::graph";
constexpr const char* kFailed = "Reopen after writes stopped failed: ";

// Store segments the probe reserves beside the log's size: the replay
// writes the logged commits again, and the store's log grows by segments.
constexpr std::uint64_t kProbeSegments = 8;

// Whether `graph` is the only handle: the committer keeps one reference to
// the state, and every clone (a transaction, a loader, a cursor, a call in
// progress) one of each. A clone the applier thread made for its last batch
// may be on its way out: waits for it up to about a second.
bool only_handle(const Graph& graph) {
  for (int attempt = 0;; ++attempt) {
    if (graph.shared_state().use_count() == 2 && graph.shared_committer().use_count() == 1) return true;
    if (attempt == 200) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reserves `bytes` in `dir` in an unnamed file (nothing is left behind by
// a crash) and gives them back. The reason when the disk has no room; none
// when it has, or when the filesystem cannot tell.
std::optional<std::string> no_room(const std::filesystem::path& dir, std::uint64_t bytes) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;  // no unnamed files here: the open finds out
  const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  ::close(fd);
  if (rc == ENOSPC || rc == EDQUOT) return fmt::format("no room for {} bytes in {}: {}", bytes, dir.string(), std::strerror(rc));
  return std::nullopt;
}

DbError refused(const DbError& stop, std::string_view why) {
  return DbError::message(fmt::format("{}; writes do not resume: {}", stop.display(), why));
}

}  // namespace

std::optional<DbError> reopen_refusal(const Graph& graph, bool held_elsewhere) {
  std::optional<DbError> stop = graph.write_stop();
  if (!stop) return std::nullopt;
  auto config = graph.state().storage->reopening_config();
  if (!config) return refused(*stop, "an in-memory graph cannot be reopened");
  if (held_elsewhere || !only_handle(graph)) {
    return refused(*stop,
                   "a transaction, bulk loader or call in progress still holds the graph (commit, roll back or drop "
                   "it, then write again; the next write reopens the graph)");
  }
  const std::filesystem::path dir = (*config)->get_path();
  std::error_code ec;
  const auto wal_size = std::filesystem::file_size(dir / wal::kWalFileName, ec);
  const std::uint64_t bytes = (ec ? 0 : wal_size) + kProbeSegments * (*config)->segment_size;
  if (auto why = no_room(dir, bytes)) {
    return refused(*stop, *why + " (free space, then write again; the next write reopens the graph)");
  }
  return std::nullopt;
}

DbResult<Graph> reopen_stopped(Graph&& graph) {
  auto config = graph.state().storage->reopening_config();
  if (!config) return std::unexpected(DbError::message(std::string(kFailed) + "an in-memory graph cannot be reopened"));
  const std::filesystem::path dir = (*config)->get_path();
  const Profile profile = static_cast<Profile>(graph.state().storage->profile());
  commit::StagingHooks hooks = graph.committer().staging_hooks();
  const std::string stop = graph.write_stop() ? graph.write_stop()->display() : std::string("none");
  ZLOG(Warn, kTarget, "Reopening {} to resume writes after they stopped: {}", dir.string(), stop);

  // Everything the old engine held in memory goes, as in a crash; its
  // threads (the applier's last clone included) end before the open starts.
  std::weak_ptr<GraphState> state = graph.shared_state();
  std::weak_ptr<const storage::Storage> store = graph.state().storage;
  std::weak_ptr<commit::Committer> committer = graph.shared_committer();
  { Graph dropped = std::move(graph); }
  // The held log file is the lock: once the old engine's log is gone this
  // record is its only holder.
  auto engine_gone = [&] {
    return state.expired() && store.expired() && committer.expired() && (*config)->held_log_file.use_count() == 1;
  };
  for (int attempt = 0; attempt < 400 && !engine_gone(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!engine_gone()) {
    return std::unexpected(DbError::message(std::string(kFailed) +
                                            "the stopped engine did not end in time (the graph is closed: open it again)"));
  }
  auto reopened = open_graph(dir, profile, *config, std::move(hooks));
  if (!reopened) {
    return std::unexpected(DbError::message(fmt::format(
        "{}{} (the graph is closed; every acknowledged commit is in the write-ahead log: open it again once the "
        "cause is mended)",
        kFailed, reopened.error().display())));
  }
  ZLOG(Info, kTarget, "Reopened {}: writes go on", dir.string());
  return reopened;
}

}  // namespace zudizid::graph
