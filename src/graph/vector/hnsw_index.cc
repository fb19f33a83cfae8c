/*
 * Builds an in-memory nearest-neighbour index over the stored node embeddings of one model and
 * answers cosine searches on it. build_embedding_index scans storage for the model's vectors,
 * hands them to build_batch on a blocking-pool thread and waits for the reply. build_batch checks
 * every vector before inserting any, and numbers them by their position in the batch. Searches get
 * those positions back from the library, and id_to_node_ turns them into node ids. Scan and build
 * both poll for cancellation.
 */
#include "graph/vector/hnsw_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <span>

#include "common/cancel.h"
#include "common/log.h"
#include "common/visibility.h"
#include "common/oneshot.h"
#include "common/runtime.h"
#include "common/utf8.h"
#include "graph/graph.h"
#include "storage/statement_cancelled.h"
#include "storage/embedding_records.h"
#include "storage/versioned.h"

namespace zudizid::graph {

namespace {

constexpr const char* kTarget = "zudizid::graph";

DbError message(std::string text) { return DbError(DbError::Kind::Message, std::move(text)); }

// The stored (node id, vector) pairs of `model`, in key order.
DbResult<std::vector<HnswIndex::Pair>> scan_model(const storage::Storage& storage, std::string_view model) {
  std::vector<HnswIndex::Pair> pairs;
  auto walked = storage::visit_embedding_records(storage, [&](const storage::EmbeddingEntry& entry) -> DbResult<bool> {
    if (common::cancel_requested()) return std::unexpected(statement_cancelled());
    // Comes before the model filter, so a key that is not UTF-8 fails the scan even when its
    // record belongs to another model.
    if (auto bad = common::validate_utf8(entry.key)) return std::unexpected(message(bad->message()));
    if (entry.edge || entry.model != model) return true;
    auto e = entry.embedding();
    if (!e) return std::unexpected(std::move(e.error()));
    pairs.emplace_back(e->node_id, std::move(e->vector));
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return pairs;
}

}  // namespace

// Takes the batch by value; a pair's index in it becomes its point id. Any failure or cancellation
// returns no index at all, never a partly filled one.
DbResult<std::unique_ptr<HnswIndex>> HnswIndex::build_batch(std::string model, size_t dimension,
                                                            std::vector<Pair> pairs) {
  for (const auto& [node, v] : pairs) {
    if (v.size() != dimension) {
      return std::unexpected(message(fmt::format("HnswIndex::build_batch: node {} has dimension {}, expected {}",
                                                 node.to_string(), v.size(), dimension)));
    }
  }
  // The cosine distance is defined only on finite vectors whose squares stay
  // finite; one such vector would poison every comparison with it.
  for (const auto& [node, v] : pairs) {
    if (auto bad = vantor::CosineIndex::check(v)) {
      return std::unexpected(
          message(fmt::format("HnswIndex::build_batch: node {} has an unusable vector: {}", node.to_string(), *bad)));
    }
  }
  auto created = vantor::CosineIndex::create(kIndexMaxNbConnection, pairs.size(), kIndexLayers, kIndexEfConstruction);
  if (!created) return std::unexpected(message(created.error().message));
  std::unique_ptr<vantor::CosineIndex> hnsw = std::move(*created);

  // Filled in batch order, so id_to_node[i] is the node of the vector inserted with id i.
  std::vector<common::Uuid> id_to_node;
  id_to_node.reserve(pairs.size());
  for (const auto& p : pairs) id_to_node.push_back(p.first);

  vantor::Result<void> inserted;
  if (pairs.size() < kParallelBuildThreshold) {
    // Stops at the first failed insert, and the shared check after both branches reports it.
    for (size_t i = 0; i < pairs.size() && inserted; ++i) {
      if (common::cancel_requested()) return std::unexpected(statement_cancelled());
      inserted = hnsw->insert(pairs[i].second, i);
    }
  } else {
    std::vector<vantor::CosineIndex::InsertItem> items;
    items.reserve(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) items.emplace_back(pairs[i].second, i);
    // In slices, so that a cancelled statement stops within one: each slice
    // is sized from the last to take about a tenth of a second.
    using Clock = std::chrono::steady_clock;
    size_t slice = kParallelBuildThreshold;
    for (size_t from = 0; from < items.size() && inserted;) {
      if (common::cancel_requested()) return std::unexpected(statement_cancelled());
      const size_t to = std::min(items.size(), from + slice);
      const auto started = Clock::now();
      inserted = hnsw->parallel_insert(std::span(items).subspan(from, to - from));
      const double took = std::chrono::duration<double>(Clock::now() - started).count();
      from = to;
      // Under 0.05 s the next slice doubles, over 0.2 s it halves, and in between it stays: a
      // slice of 0.03 s is followed by one of about 0.06 s, which is kept. The size starts at the
      // threshold and only doubles or halves while above it, so it never falls below the
      // threshold.
      if (took < 0.05) slice *= 2;
      if (took > 0.2 && slice > kParallelBuildThreshold) slice /= 2;
    }
  }
  if (!inserted) return std::unexpected(message(inserted.error().message));
  // Logged before the return below moves `model` away.
  ZLOG(Debug, kTarget, "built HnswIndex for model '{}': {} vectors of dimension {}", model, pairs.size(), dimension);
  return std::unique_ptr<HnswIndex>(new HnswIndex(std::move(model), dimension, std::move(hnsw), std::move(id_to_node)));
}

DbResult<std::vector<HnswIndex::PointHit>> HnswIndex::search_points(std::span<const float> query, uint64_t k,
                                                                    uint64_t ef) const {
  if (query.size() != dimension_) {
    return std::unexpected(message(
        fmt::format("HnswIndex({}): query dimension {} != index dimension {}", model_, query.size(), dimension_)));
  }
  std::vector<PointHit> out;
  // An empty index gives no hits and no error, but the query's dimension has been checked by then.
  if (id_to_node_.empty() || hnsw_->empty()) return out;
  // The search width is raised to at least k, since a narrower one could not yield k hits: k 10
  // with ef 5 searches with 10.
  auto hits = hnsw_->search(query, k, std::max(ef, k));
  if (!hits) return std::unexpected(message(fmt::format("HnswIndex({}): {}", model_, hits.error().message)));
  out.reserve(hits->size());
  for (const auto& h : *hits) {
    // Drops ids outside the table; search() relies on this when it indexes id_to_node_ without a
    // check of its own.
    if (h.d_id < id_to_node_.size()) out.emplace_back(h.d_id, h.distance);
  }
  return out;
}

DbResult<std::vector<HnswIndex::Hit>> HnswIndex::search(std::span<const float> query, uint64_t k, uint64_t ef) const {
  auto hits = search_points(query, k, ef);
  if (!hits) return std::unexpected(std::move(hits.error()));
  std::vector<Hit> out;
  out.reserve(hits->size());
  for (const auto& [id, distance] : *hits) out.emplace_back(id_to_node_[id], distance);
  return out;
}

DbResult<std::unique_ptr<HnswIndex>> build_embedding_index(const Graph& graph, std::string_view model) {
  auto pairs = scan_model(*graph.state().storage, model);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  // Must come before front() below, which needs at least one pair.
  if (pairs->empty()) {
    return std::unexpected(message(fmt::format("build_embedding_index: no embeddings found for model '{}'", model)));
  }
  // The first record sets the dimension, and build_batch refuses the batch if another vector
  // differs. It is read here because the pairs are moved into the task next.
  size_t dimension = pairs->front().second.size();

  // The build runs as one task of the blocking pool; this thread waits.
  using Reply = DbResult<std::unique_ptr<HnswIndex>>;
  auto [tx, rx] = common::OneShot<Reply>::make();
  auto task = std::make_shared<std::tuple<common::OneShot<Reply>::Sender, std::string, std::vector<HnswIndex::Pair>>>(
      std::move(tx), std::string(model), std::move(*pairs));
  // Written by the task before it gives up its sender, and read here only after the wait has ended
  // without a reply.
  auto failure_slot = std::make_shared<std::string>();
  // The cancel token and held views are taken on this thread and set up again on the worker, so
  // that the cancellation checks inside build_batch follow the calling statement.
  common::Runtime::get().spawn_blocking([task, failure_slot, dimension, token = common::current_cancel_token(),
                                         views = common::held_views()] {
    common::CancelScope scope(token);
    common::InheritViews inherited(views);
    auto& [sender, name, batch] = *task;
    try {
      sender.send(HnswIndex::build_batch(std::move(name), dimension, std::move(batch)));
    } catch (const std::exception& e) {
      *failure_slot = fmt::format("task panicked: {}", e.what());
    } catch (...) {
      *failure_slot = "task panicked";
    }
    // Whatever happened, the sender goes now, so the waiter never hangs.
    sender = common::OneShot<Reply>::Sender();
  });
  // Comes back empty when the sender is dropped without having sent, as after an exception in the
  // build.
  std::optional<Reply> reply = rx.wait();
  if (!reply) {
    // No noted exception means the task ended without running the build to a reply.
    std::string why = failure_slot->empty() ? "task was cancelled" : *failure_slot;
    return std::unexpected(message(fmt::format("build_embedding_index join error: {}", why)));
  }
  return std::move(*reply);
}

}  // namespace zudizid::graph
