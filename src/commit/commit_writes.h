// The payload of one committing transaction and the log records it becomes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/uuid.h"
#include "storage/node.h"
#include "storage/db_error.h"
#include "wal/frame_batch.h"
#include "wal/wal_record.h"

namespace zudizid::commit {

struct CommitWrites {
  // Each deleted node with the node as committed when the commit was built.
  std::vector<std::pair<common::Uuid, Node>> deleted_nodes;
  // Each deleted edge with its record, so that the log can carry the whole
  // edge and replay can redo the deletion.
  std::vector<std::pair<common::Uuid, Edge>> deleted_edges;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::uint64_t tx_id = 0;
  std::uint64_t start_timestamp = 0;
};

// Adds the log records of one commit at commit timestamp `commit_ts` to
// `frames`, in order: Begin {tx_id, start_timestamp}; DeleteEdge per deleted
// edge; DeleteNode per deleted node; InsertNode per node; InsertEdge per
// edge; Commit {tx_id, commit_ts}. Edge deletions come before node
// deletions: deleting a node removes its incident edges, so an edge the same
// commit deletes explicitly must be closed first or its deletion would find
// no edge. Appliers and replay apply a commit in this order.
//
// Each node and edge is lent to its record while the record is encoded and
// is back in `writes` on return, unchanged, also on failure: a large value
// is never copied. A record the log cannot carry fails the call and leaves
// `frames` as it was.
DbResult<void> add_commit_frames(CommitWrites& writes, std::uint64_t commit_ts, wal::FrameBatch& frames);

}  // namespace zudizid::commit
