/*
 * Keeps one set of counts and tells whether it still describes the store by comparing built_ with
 * generation_. Writers move generation_ before and after each batch, and a count or an applied
 * delta becomes current when built_ is set to the generation it belongs to. A reader that finds
 * the two different goes through rebuild to count_and_install. mu_ guards the counts and built_,
 * while the slow count itself runs outside the lock.
 */
#include "schema/schema_cache.h"

#include <mutex>

#include "common/log.h"

namespace zudizid::schema {

namespace {

constexpr const char* kLog = "zudizid::schema";

}  // namespace

DbResult<SchemaTally> SchemaCache::count(index::RecordSource& source) const {
  if (scan_) {
    auto tally = scan_();
    if (tally) {
      ZLOG(Debug, kLog, "Scanning {} nodes for schema", tally->nodes.total);
      ZLOG(Debug, kLog, "Scanning {} edges for schema", tally->edges.total);
    }
    return tally;
  }
  SchemaTally tally;
  auto nodes = source.scan_current_nodes();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  ZLOG(Debug, kLog, "Scanning {} nodes for schema", nodes->size());
  // One buffer serves both loops. It holds views into the property names of the record at hand, so
  // it is cleared before each record.
  std::vector<std::string_view> names;
  for (const auto& node : *nodes) {
    names.clear();
    for (const auto& [name, value] : node.properties) names.push_back(name);
    tally.nodes.add(node.label, names);
  }
  auto edges = source.scan_edges();
  if (!edges) return std::unexpected(std::move(edges.error()));
  ZLOG(Debug, kLog, "Scanning {} edges for schema", edges->size());
  for (const auto& edge : *edges) {
    names.clear();
    for (const auto& [name, value] : edge.properties) names.push_back(name);
    tally.edges.add(edge.edge_type, names);
  }
  return tally;
}

DbResult<bool> SchemaCache::count_and_install(index::RecordSource& source) {
  // Read before counting: a write stored after this point may be missed by
  // the count, and then it is not installed.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  auto tally = count(source);
  if (!tally) return std::unexpected(std::move(tally.error()));
  std::unique_lock lock(mu_);
  if (generation_.load(std::memory_order_acquire) != generation) return false;
  tally_ = std::move(*tally);
  // This stores the generation read before the count, not a fresh load. invalidate moves
  // generation_ without taking mu_, so a bump that lands after the check above must still leave
  // the counts stale.
  built_ = generation;
  return true;
}

DbResult<void> SchemaCache::rebuild(index::RecordSource& source) {
  ZLOG(Info, kLog, "Rebuilding schema from graph...");
  auto installed = count_and_install(source);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!*installed) {
    // Writes were stored while counting: count again where none can be.
    auto again = source.between_writes([&]() -> DbResult<void> {
      auto r = count_and_install(source);
      if (!r) return std::unexpected(std::move(r.error()));
      return {};
    });
    if (!again) return again;
  }
  ZLOG(Info, kLog, "Schema rebuilt successfully");
  return {};
}

bool SchemaCache::needs_rebuild() const {
  std::shared_lock lock(mu_);
  return built_ != generation_.load(std::memory_order_acquire);
}

DbResult<void> SchemaCache::ensure_built(index::RecordSource& source) {
  if (needs_rebuild()) return rebuild(source);
  return {};
}

// Moving the generation here makes the counts stale while the batch is being stored. With built_
// and generation_ both 5, the ticket is {true, 6}; after_store then moves generation_ to 7 and, if
// the delta applies, built_ to 7 as well.
SchemaCache::Ticket SchemaCache::before_store() {
  std::unique_lock lock(mu_);
  const bool current = built_ == generation_.load(std::memory_order_acquire);
  return {current, generation_.fetch_add(1, std::memory_order_acq_rel) + 1};
}

void SchemaCache::after_store(const Ticket& ticket, const SchemaDelta* delta) {
  std::unique_lock lock(mu_);
  // A count installed since before_store may have read the store before the
  // batch landed or after: the bump below leaves it stale either way.
  const bool untouched = ticket.current && built_ == ticket.after - 1;
  const std::uint64_t now = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!untouched) return;
  // apply_to can fail after changing part of tally_. Returning before built_ moves leaves the
  // counts marked stale, and the next installed count replaces the whole tally.
  if (delta != nullptr && (!delta->exact() || !delta->apply_to(tally_))) return;
  built_ = now;
}

void SchemaCache::install(SchemaTally tally) {
  std::unique_lock lock(mu_);
  // Generation 1 is the store as the cache found it: nothing stored since.
  if (generation_.load(std::memory_order_acquire) != 1) return;
  tally_ = std::move(tally);
  built_ = 1;
  walked_nodes_.reset();
}

void SchemaCache::hold_walked_nodes(SideCounts nodes) {
  std::unique_lock lock(mu_);
  if (generation_.load(std::memory_order_acquire) != 1) return;
  walked_nodes_ = std::move(nodes);
}

bool SchemaCache::install_walked_edges(SideCounts edges) {
  std::unique_lock lock(mu_);
  if (!walked_nodes_ || generation_.load(std::memory_order_acquire) != 1) return false;
  tally_.nodes = std::move(*walked_nodes_);
  tally_.edges = std::move(edges);
  // A moved-from optional still holds a value, so without this reset a second call would install
  // an emptied node side.
  walked_nodes_.reset();
  built_ = 1;
  return true;
}

std::optional<SchemaTally> SchemaCache::current_tally() const {
  std::shared_lock lock(mu_);
  if (built_ != generation_.load(std::memory_order_acquire)) return std::nullopt;
  return tally_;
}

DbResult<SchemaInfo> SchemaCache::get_schema(index::RecordSource& source) {
  if (auto r = ensure_built(source); !r) return std::unexpected(std::move(r.error()));
  std::shared_lock lock(mu_);
  return tally_.info();
}

DbResult<void> SchemaCache::read(index::RecordSource& source, const std::function<void(const SchemaTally&)>& read) {
  if (auto r = ensure_built(source); !r) return r;
  std::shared_lock lock(mu_);
  // The callback runs with mu_ held shared: it must not call back into methods that lock mu_, and
  // writers wait until it returns.
  read(tally_);
  return {};
}

// The check and the callback share one lock hold, so before_store and after_store cannot change
// the counts between them.
bool SchemaCache::read_if_current(const std::function<void(const SchemaTally&)>& read) const {
  std::shared_lock lock(mu_);
  if (built_ != generation_.load(std::memory_order_acquire)) return false;
  read(tally_);
  return true;
}

DbResult<std::vector<std::string>> SchemaCache::get_label_properties(
    index::RecordSource& source, std::string_view label) {
  std::vector<std::string> out;
  // The names are copied out because the tally may only be touched while the callback runs. A
  // label without an entry leaves the result empty, which is a success.
  auto r = read(source, [&](const SchemaTally& t) {
    auto it = t.nodes.kinds.find(std::string(label));
    if (it == t.nodes.kinds.end()) return;
    out.reserve(it->second.names.size());
    for (const auto& [name, carriers] : it->second.names) out.push_back(name);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace zudizid::schema
