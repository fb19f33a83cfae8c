/*
 * Decides what a batch does to the stored edge tally and returns the state the key will have once
 * the batch is stored. A batch that moves edges stages either the summary's counts with its own
 * delta added or the key's removal. Nothing here updates state.edge_tally; the result goes back to
 * the caller.
 */
#include "commit/edge_tally.h"

#include <optional>

#include "schema/schema_cache.h"
#include "schema/stored_side.h"
#include "storage/lists_mark.h"

namespace zudizid::commit {

using graph::EdgeTallyKey;

DbResult<EdgeTallyKey> stage_edge_tally(graph::GraphState& state, const schema::SchemaDelta& delta,
                                        storage::WriteSet& w) {
  if (!delta.moves_edges()) return stage_current_edge_tally(state, w);
  std::optional<schema::SideCounts> after;
  // The delta goes onto a copy, so the shared summary stays unchanged. `after` stays empty if the
  // summary is not current or the delta does not apply.
  state.schema_cache->read_if_current([&](const schema::SchemaTally& tally) {
    schema::SideCounts edges = tally.edges;
    if (delta.apply_to_edges(edges)) after = std::move(edges);
  });
  if (!after) return stage_edge_tally_removal(state, w);
  if (auto r = storage::stage_edge_tally(w, schema::encode_edge_tally(*after)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return EdgeTallyKey::kCurrent;
}

DbResult<EdgeTallyKey> stage_current_edge_tally(graph::GraphState& state, storage::WriteSet& w) {
  if (state.edge_tally == EdgeTallyKey::kCurrent) return EdgeTallyKey::kCurrent;
  std::optional<std::vector<uint8_t>> bytes;
  state.schema_cache->read_if_current(
      [&](const schema::SchemaTally& tally) { bytes = schema::encode_edge_tally(tally.edges); });
  // Without a current summary there is nothing exact to write, and since no edge moved, the key's
  // state stands.
  if (!bytes) return state.edge_tally;
  if (auto r = storage::stage_edge_tally(w, std::move(*bytes)); !r) return std::unexpected(std::move(r.error()));
  return EdgeTallyKey::kCurrent;
}

DbResult<EdgeTallyKey> stage_edge_tally_removal(graph::GraphState& state, storage::WriteSet& w) {
  // A key known to be absent costs the batch no write.
  if (state.edge_tally == EdgeTallyKey::kAbsent) return EdgeTallyKey::kAbsent;
  if (auto r = storage::remove_edge_tally(w); !r) return std::unexpected(std::move(r.error()));
  return EdgeTallyKey::kAbsent;
}

}  // namespace zudizid::commit
