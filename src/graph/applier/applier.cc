#include "graph/applier/applier.h"

#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/thread_name.h"
#include "graph/checkpoint.h"
#include "transaction/commit_group.h"

namespace zudizid::graph::applier {

// The applier's way to a graph's write application (private to the handle).
struct WriteOpApplier {
  static DbResult<void> apply(Graph& graph, const WriteOp& op) { return graph.apply_write_op(op); }
  static transaction::CommitGroup::Finish stage_ahead(Graph& graph, const WriteOp& op) {
    return graph.stage_write_ahead(op);
  }
};

namespace {

constexpr const char* kTarget = "zudizid::graph::applier";

// What a single write does to node existence, for the applicability checks
// of the commits queued after it.
transaction::PendingNodes node_writes(const WriteOp& op) {
  transaction::PendingNodes out;
  if (const auto* put = std::get_if<WriteOp::PutNode>(&op.op)) out[put->node.id] = true;
  if (const auto* puts = std::get_if<WriteOp::PutNodes>(&op.op)) {
    for (const Node& node : puts->nodes) out[node.id] = true;
  }
  if (const auto* del = std::get_if<WriteOp::DeleteNode>(&op.op)) out[del->node_id] = false;
  return out;
}

// A record that carries only its id: what a logged delete carries when the
// stored record is gone or does not fit the log.
Node node_with_id(const common::Uuid& id) {
  Node node;
  node.id = id;
  return node;
}
Edge edge_with_id(const common::Uuid& id) {
  Edge edge;
  edge.id = id;
  return edge;
}

// The log records of a single write that is logged as a commit of its own
// (write_op.h); none for the others. The deleted record rides along as a
// commit's delete carries it; the replay needs only its id, so a record the
// log cannot carry is logged bare.
std::vector<wal::WalRecord> log_records(Graph& graph, const WriteOp& op) {
  const bool node_delete = std::holds_alternative<WriteOp::DeleteNode>(op.op);
  if (!op.log || !(node_delete || std::holds_alternative<WriteOp::DeleteEdge>(op.op))) return {};
  std::optional<wal::WalRecord> change;
  const std::uint64_t tx_id = graph.next_tx_id().fetch_add(1);
  if (node_delete) {
    const auto* del = std::get_if<WriteOp::DeleteNode>(&op.op);
    Node node = node_with_id(del->node_id);
    if (auto stored = graph.get_node(del->node_id)) node = std::move(*stored);
    change.emplace(wal::DeleteNode{tx_id, del->node_id, std::move(node)});
    if (!change->validate_for_log()) change.emplace(wal::DeleteNode{tx_id, del->node_id, node_with_id(del->node_id)});
  } else {
    const auto* del = std::get_if<WriteOp::DeleteEdge>(&op.op);
    Edge edge = edge_with_id(del->edge_id);
    if (auto stored = graph.get_edge(del->edge_id)) edge = std::move(*stored);
    change.emplace(wal::DeleteEdge{tx_id, del->edge_id, std::move(edge)});
    if (!change->validate_for_log()) change.emplace(wal::DeleteEdge{tx_id, del->edge_id, edge_with_id(del->edge_id)});
  }
  const std::uint64_t ts = graph.next_timestamp().fetch_add(1);
  std::vector<wal::WalRecord> records;
  records.reserve(3);
  records.push_back(wal::Begin{tx_id, ts});
  records.push_back(std::move(*change));
  records.push_back(wal::Commit{tx_id, ts});
  return records;
}

}  // namespace

void apply_batch(std::vector<ApplierMessage>& batch) {
  Graph graph = batch.front().graph.clone();
  std::lock_guard lock(graph.storage_write_lock());
  transaction::CommitGroup group(
      graph, {.append_failure_prefix = "group WAL fsync failed, commit aborted before apply: ",
              .on_append = [](size_t commits, size_t records) {
                if (commits >= 2) {
                  ZLOG(Debug, kTarget, "Group commit: {} transactions, {} WAL records, 1 fsync", commits, records);
                }
              }});
  for (ApplierMessage& m : batch) {
    auto done = [&m](DbResult<void> result) { m.reply.send(std::move(result)); };
    if (auto stop = graph.write_stop()) {
      done(std::unexpected(*stop));
    } else if (auto* commit = std::get_if<transaction::CommitRequest>(&m.payload)) {
      group.add_commit(*commit, std::move(done));
    } else {
      const WriteOp& op = std::get<WriteOp>(m.payload);
      auto step = [&m, &op] { return WriteOpApplier::apply(m.graph, op); };
      if (auto records = log_records(graph, op); !records.empty()) {
        // Alone in its group, the write is staged while its records sync.
        group.add_logged_step(std::move(records), std::move(step), std::move(done), node_writes(op),
                              [&m, &op] { return WriteOpApplier::stage_ahead(m.graph, op); });
      } else {
        group.add_step(std::move(step), std::move(done), node_writes(op));
      }
    }
  }
  group.flush();
  if (auto persisted = graph.persist_clocks(); !persisted) {
    ZLOG(Warn, kTarget, "applier: failed to persist logical clocks after batch: {}", persisted.error().display());
  }
  checkpoint_wal_if_large(graph);
}

void run_write_applier(const std::shared_ptr<ApplierQueue>& queue) {
  for (;;) {
    std::vector<ApplierMessage> batch = queue->receive_batch(kMaxBatch);
    if (batch.empty()) break;
    apply_batch(batch);
    queue->end_turn();
    // The batch (and the graph handles it carries) is dropped here, outside
    // every lock.
  }
  ZLOG(Debug, kTarget, "Write applier task exited (all graph handles dropped)");
  queue->close_receiver();
}

std::shared_ptr<Sender> spawn_write_applier() {
  auto queue = std::make_shared<ApplierQueue>();
  auto sender = std::make_shared<Sender>(queue);
  try {
    queue->set_thread(std::thread([queue] {
      common::set_current_thread_name("zudizid-applier");
      run_write_applier(queue);
    }));
  } catch (const std::system_error& e) {
    ZLOG(Error, kTarget, "could not start the write applier thread: {}; writers apply their own writes", e.what());
    queue->close_receiver();
  }
  return sender;
}

std::shared_ptr<Sender> closed_write_applier() {
  auto queue = std::make_shared<ApplierQueue>();
  queue->close_receiver();
  return std::make_shared<Sender>(queue);
}

}  // namespace zudizid::graph::applier
