/*
 * Carries the schema cache's counts over a close and the next open. The close side stages the
 * current tally under a stamp, and can first compare it with the stored copy. The open side reads
 * the copy back with the same stamp, checks it against what is already known, and only then
 * installs it. A copy that is absent or does not fit is logged and gives false, while a failed
 * storage read is returned as an error.
 */
#include "graph/stored_schema.h"

#include "common/log.h"
#include "state/label_map.h"
#include "storage/clean_close.h"
#include "storage/stored_tallies.h"

namespace zudizid::graph {

namespace stored_schema_internal {

constexpr const char* kTarget = "zudizid::graph";

// Why the tally does not fit what the open knows; none when it does.
std::optional<std::string> disagreement(const schema::SchemaTally& tally, const SchemaFacts& facts) {
  // A fact that is not set is not checked.
  if (facts.nodes && *facts.nodes != tally.nodes.total) return "its node total is not the stored node count";
  if (facts.edges && *facts.edges != tally.edges.total) return "its edge total is not the stored edge count";
  if (facts.labels != nullptr) {
    std::uint64_t listed = 0;
    for (const std::string& label : tally.nodes.order) {
      const std::uint64_t records = tally.nodes.kinds.at(label).records;
      if (facts.labels->count(label).value_or(0) != records) return "a label's count is not its stored list's";
      listed += records;
    }
    // The loop sees only labels the tally names, so the sum finds the rest: with A 3 and B 2 in
    // the tally and A 3, B 2, C 4 in the lists, every label matches but 5 is not 9.
    if (listed != facts.labels->total()) return "the stored label lists hold other labels";
  }
  return std::nullopt;
}

}  // namespace stored_schema_internal

DbResult<void> stage_schema_tally(const schema::SchemaCache& cache, std::string_view stamp, storage::WriteSet& w) {
  auto tally = cache.current_tally();
  // An older copy must not outlive counts that are no longer known.
  if (!tally) return storage::remove_schema_tally(w);
  return storage::stage_schema_tally(w, tally->nodes, tally->edges, stamp);
}

namespace {
// Equal counts, kinds in the same order (the names of a kind have none).
bool same_side(const schema::SideCounts& a, const schema::SideCounts& b) {
  if (a.total != b.total || a.order != b.order || a.kinds.size() != b.kinds.size()) return false;
  // The sizes are equal, so looking up a's kinds in b is enough: b cannot hold an extra one.
  for (const auto& [kind, counts] : a.kinds) {
    auto it = b.kinds.find(kind);
    if (it == b.kinds.end() || it->second.records != counts.records || it->second.names != counts.names) return false;
  }
  return true;
}
}  // namespace

DbResult<bool> schema_tally_stored_as_is(const storage::Storage& storage, const schema::SchemaCache& cache,
                                         std::string_view stamp) {
  auto tally = cache.current_tally();
  if (!tally) return false;
  auto stored = storage::stored_schema_tally(storage, stamp);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Three layers are opened in turn: a copy exists, it could be used, and both its sides equal the
  // cache's.
  return *stored && **stored && same_side((**stored)->nodes, tally->nodes) && same_side((**stored)->edges, tally->edges);
}

DbResult<bool> load_stored_schema_tally(const storage::Storage& storage, std::string_view stamp,
                                        const SchemaFacts& facts, schema::SchemaCache& cache) {
  using stored_schema_internal::kTarget;
  auto value = storage::stored_schema_tally(storage, stamp);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) {
    ZLOG(Warn, kTarget, "No stored schema summary: the first schema read counts the records");
    return false;
  }
  auto& sides = **value;
  if (!sides) {
    // An empty reason marks a copy with another stamp, which is logged as information and not as a
    // warning.
    if (sides.error().empty()) {
      ZLOG(Info, kTarget, "The stored schema summary is of another state of the store: the first schema read counts the records");
    } else {
      ZLOG(Warn, kTarget, "Stored schema summary ignored ({}): the first schema read counts the records", sides.error());
    }
    return false;
  }
  schema::SchemaTally tally{std::move(sides->nodes), std::move(sides->edges)};
  // Checked before the install, so a tally that does not fit never reaches the cache.
  if (auto why = stored_schema_internal::disagreement(tally, facts)) {
    ZLOG(Warn, kTarget, "Stored schema summary ignored ({}): the first schema read counts the records", *why);
    return false;
  }
  cache.install(std::move(tally));
  return true;
}

}  // namespace zudizid::graph
