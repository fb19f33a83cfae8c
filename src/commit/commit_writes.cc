#include "commit/commit_writes.h"

namespace zudizid::commit {

namespace {

// Moves `item` into `record.*member`, adds the record, and moves it back.
template <class R, class T>
DbResult<void> add_lent(wal::FrameBatch& frames, R record, T R::*member, T& item) {
  record.*member = std::move(item);
  wal::WalRecord lent(std::move(record));
  auto added = frames.add(lent);
  item = std::move(lent.get_if<R>()->*member);
  return added;
}

}  // namespace

DbResult<void> add_commit_frames(CommitWrites& w, std::uint64_t commit_ts, wal::FrameBatch& frames) {
  // The commit's room is reserved at once, from the estimate of its whole
  // text: the frames of one large value are not grown into by doubling.
  std::size_t room = 2 * wal::kRecordJsonRoom;  // Begin and Commit
  for (const auto& [_, edge] : w.deleted_edges) room += wal::json_size_hint(edge);
  for (const auto& [_, node] : w.deleted_nodes) room += wal::json_size_hint(node);
  for (const Node& node : w.nodes) room += wal::json_size_hint(node);
  for (const Edge& edge : w.edges) room += wal::json_size_hint(edge);
  frames.reserve(room);

  const wal::FrameBatch::Mark start = frames.mark();
  auto added = [&]() -> DbResult<void> {
    if (auto r = frames.add(wal::Begin{w.tx_id, w.start_timestamp}); !r) return r;
    for (auto& [id, edge] : w.deleted_edges) {
      if (auto r = add_lent(frames, wal::DeleteEdge{w.tx_id, id, {}}, &wal::DeleteEdge::edge, edge); !r) return r;
    }
    for (auto& [id, node] : w.deleted_nodes) {
      if (auto r = add_lent(frames, wal::DeleteNode{w.tx_id, id, {}}, &wal::DeleteNode::node, node); !r) return r;
    }
    for (Node& node : w.nodes) {
      if (auto r = add_lent(frames, wal::InsertNode{w.tx_id, {}}, &wal::InsertNode::node, node); !r) return r;
    }
    for (Edge& edge : w.edges) {
      if (auto r = add_lent(frames, wal::InsertEdge{w.tx_id, {}}, &wal::InsertEdge::edge, edge); !r) return r;
    }
    return frames.add(wal::Commit{w.tx_id, commit_ts});
  }();
  if (!added) frames.rewind(start);
  return added;
}

}  // namespace zudizid::commit
