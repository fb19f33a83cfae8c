/*
 * Backs the transactions under test with maps held in memory and a real write-ahead log.
 * submit_commit passes a request to commit_in_order together with the stages wired up in the
 * constructor; their store stage leads back to apply_commits and apply_commit, where the maps
 * change. Reads copy out of the same maps. The reads and apply_commit each take the non-recursive
 * mu_ themselves, so none of them may be called with it held; commit_mu_ is a separate lock for
 * committing and for the clocks. The free functions at the end build records with predictable ids
 * and commit them through a Transaction.
 */
#include "fake_graph.h"

#include "commit/commit_group.h"
#include "common/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zudizid::transaction::testing {

FakeGraph::FakeGraph(const std::filesystem::path& dir, lock_manager::LockManagerOptions locks) : locks_(locks) {
  auto opened = wal::Wal::open(dir / "zovov.wal");
  if (!opened) {
    // A constructor has no result to return, so the error is recorded for the test report before
    // the process stops.
    ADD_FAILURE() << opened.error().display();
    std::abort();
  }
  wal_ = std::move(*opened);
  // The stages keep raw pointers to members and lambdas that capture this, so they are valid only
  // while this object lives at this address. wal_ must be set before its pointer is taken here.
  stages_.commit_lock = &commit_mu_;
  stages_.timestamps = &next_timestamp_;
  stages_.wal = wal_.get();
  stages_.store = [this](std::span<const LoggedCommit> run, std::unique_ptr<commit::StagedCommits>) {
    return apply_commits(run);
  };
  stages_.persist_clocks = [this] { return persist_clocks(); };
}

DbResult<Node> FakeGraph::get_node(const NodeId& id) {
  std::lock_guard lock(mu_);
  auto it = current_.find(id);
  if (it == current_.end()) return std::unexpected(DbError::node_not_found(id.to_string()));
  return it->second;
}

DbResult<std::vector<Node>> FakeGraph::get_nodes_by_label(std::string_view label) {
  std::lock_guard lock(mu_);
  std::vector<Node> out;
  for (const auto& [_, n] : current_) {
    if (n.label == label) out.push_back(n);
  }
  return out;
}

DbResult<Node> FakeGraph::get_node_version_at(const NodeId& id, std::uint64_t t) {
  std::lock_guard lock(mu_);
  auto it = versions_.find(id);
  if (it == versions_.end()) return std::unexpected(DbError::node_not_found(id.to_string()));
  for (const Version& v : it->second) {
    // Intervals are half-open. With versions written at 5 and 8, a read at 7 gets the first, a
    // read at 8 the second, and a read at 4 falls through to the error below.
    if (v.valid_from <= t && (!v.valid_to || *v.valid_to > t)) return v.node;
  }
  return std::unexpected(DbError::message(fmt::format("No version of node {} valid at timestamp {}", id.to_string(), t)));
}

std::optional<std::uint64_t> FakeGraph::last_commit_timestamp(const NodeId& id) {
  // Runs before mu_ is taken, so the callback can itself call graph methods that lock mu_ without
  // deadlocking.
  if (on_commit_timestamp_lookup) on_commit_timestamp_lookup(id);
  std::lock_guard lock(mu_);
  auto it = commit_ts_.find(id);
  if (it == commit_ts_.end()) return std::nullopt;
  return it->second;
}

DbResult<std::vector<Node>> FakeGraph::scan_current_nodes() {
  std::lock_guard lock(mu_);
  std::vector<Node> out;
  for (const auto& [_, n] : current_) out.push_back(n);
  return out;
}

DbResult<std::vector<NodeId>> FakeGraph::lookup_property_index(std::string_view property, const PropertyValue& value) {
  std::lock_guard lock(mu_);
  std::vector<NodeId> out;
  for (const auto& [id, n] : current_) {
    auto it = n.properties.find(std::string(property));
    if (it != n.properties.end() && it->second == value) out.push_back(id);
  }
  return out;
}

DbResult<std::vector<Edge>> FakeGraph::scan_edges() {
  std::lock_guard lock(mu_);
  std::vector<Edge> out;
  for (const auto& [_, e] : edges_) out.push_back(e);
  return out;
}

DbResult<Edge> FakeGraph::get_edge(const EdgeId& id) {
  std::lock_guard lock(mu_);
  auto it = edges_.find(id);
  if (it == edges_.end()) return std::unexpected(DbError::edge_not_found(id.to_string()));
  return it->second;
}

DbResult<void> FakeGraph::submit_commit(CommitRequest request) {
  // Counted before the outcome is known, so failed commits are included.
  submitted.fetch_add(1);
  return commit::commit_in_order(stages_, std::move(request));
}

DbResult<void> FakeGraph::append_abort(std::uint64_t tx_id) {
  std::vector<wal::WalRecord> abort{wal::Abort{tx_id}};
  auto appended = wal_->append_unsynced(abort);
  if (!appended) return std::unexpected(std::move(appended.error()));
  return {};
}

DbResult<void> FakeGraph::store_clocks() {
  // persist_clocks takes no lock of its own; this entry point adds the mutex that the commit
  // stages are also given.
  std::lock_guard lock(commit_mu_);
  return persist_clocks();
}

DbResult<void> FakeGraph::persist_clocks() {
  // Attempts are counted, including those that fail_persist turns into errors.
  persisted.fetch_add(1);
  if (fail_persist) return std::unexpected(DbError::message("persist failed"));
  return {};
}

DbResult<void> FakeGraph::apply_commits(std::span<const LoggedCommit> commits) {
  for (const LoggedCommit& c : commits) {
    // A failure is only logged and the loop goes on: one commit that cannot be applied neither
    // stops the ones after it nor turns the result into an error.
    if (auto applied = apply_commit(*c.writes, c.commit_ts); !applied) {
      ZLOG(Error, "zudizid::transaction", "Transaction {}: commit is logged but applying it failed: {}",
           c.writes->tx_id, applied.error().display());
    }
  }
  return {};
}

DbResult<void> FakeGraph::apply_commit(const CommitWrites& w, std::uint64_t t) {
  if (fail_apply) return std::unexpected(DbError::message("apply failed"));
  std::lock_guard lock(mu_);
  tx_commit_ts_[w.tx_id] = t;
  // Deletions run before insertions because a transaction may hold the same node in both sets,
  // when it deletes a node and adds it again. In this order the new node survives.
  for (const auto& [id, _] : w.deleted_edges) {
    auto it = edges_.find(id);
    if (it == edges_.end()) return std::unexpected(DbError::edge_not_found(id.to_string()));
    // Changing an edge counts as a commit on both its endpoints. The timestamps are set before the
    // erase, which invalidates the iterator.
    commit_ts_[it->second.source] = t;
    commit_ts_[it->second.target] = t;
    edges_.erase(it);
  }
  for (const auto& [id, _] : w.deleted_nodes) {
    if (!current_.erase(id)) return std::unexpected(DbError::node_not_found(id.to_string()));
    // Edges that touch the node go with it, so edges_ keeps none with a deleted endpoint.
    std::erase_if(edges_, [&](const auto& kv) { return kv.second.source == id || kv.second.target == id; });
    commit_ts_[id] = t;
  }
  for (const Node& n : w.nodes) {
    auto& chain = versions_[n.id];
    // The open version ends at the timestamp where the new one starts, which leaves neither gap
    // nor overlap between the two.
    if (!chain.empty() && !chain.back().valid_to) chain.back().valid_to = t;
    chain.push_back({t, std::nullopt, n});
    current_[n.id] = n;
    commit_ts_[n.id] = t;
  }
  // Edges come after nodes so that an edge may join nodes added in the same commit.
  for (const Edge& e : w.edges) {
    if (!current_.contains(e.source)) return std::unexpected(DbError::node_not_found(e.source.to_string()));
    if (!current_.contains(e.target)) return std::unexpected(DbError::node_not_found(e.target.to_string()));
    edges_[e.id] = e;
    commit_ts_[e.source] = t;
    commit_ts_[e.target] = t;
  }
  return {};
}

std::optional<std::uint64_t> FakeGraph::commit_ts_of(std::uint64_t tx_id) const {
  std::lock_guard lock(mu_);
  auto it = tx_commit_ts_.find(tx_id);
  if (it == tx_commit_ts_.end()) return std::nullopt;
  return it->second;
}

NodeId id(int n) {
  common::Uuid::Bytes b{};
  b[0] = 0xa0;
  // The low 16 bits of n go into the last two bytes, high byte first: 1001 is 0x03e9 and gives
  // 0x03, 0xe9. Numbers that differ by 65536 would share an id.
  b[14] = static_cast<std::uint8_t>(n >> 8);
  b[15] = static_cast<std::uint8_t>(n);
  return common::Uuid(b);
}

Node node(int n, std::string label, PropertyMap properties) {
  return Node{id(n), std::move(label), std::move(properties), NodeKind::Individual};
}

Edge edge(int n, int source, int target, std::string type) {
  // The offset keeps small edge numbers apart from small node numbers: edge 1 has the id of number
  // 1001, not that of node 1.
  return Edge{id(1000 + n), id(source), id(target), std::move(type), {}};
}

std::uint64_t commit_nodes(const std::shared_ptr<FakeGraph>& g, std::vector<Node> nodes, std::vector<Edge> edges) {
  auto tx = Transaction::begin(g);
  // Read now because commit takes ownership of the transaction.
  std::uint64_t tx_id = tx->tx_id();
  for (Node& n : nodes) EXPECT_TRUE(tx->add_node(std::move(n)));
  for (Edge& e : edges) EXPECT_TRUE(tx->add_edge(std::move(e)));
  auto r = Transaction::commit(std::move(tx));
  EXPECT_TRUE(r) << r.error().display();
  // 0 stands for a transaction that has no recorded commit timestamp.
  return g->commit_ts_of(tx_id).value_or(0);
}

}  // namespace zudizid::transaction::testing
