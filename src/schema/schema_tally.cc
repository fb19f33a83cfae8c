/*
 * Turns the counts into the summary callers see, and folds the signed changes of a batch into
 * those counts. change gathers additions and removals per kind and name while the batch is staged;
 * apply_side later adds the net figures to one side. Each side keeps a list for order and a map
 * for lookup, and both must hold the same kinds.
 */
#include "schema/schema_tally.h"

#include <algorithm>

#include "schema/schema_cache.h"

namespace zudizid::schema {

namespace {

template <class Names>
void side_info(const SideCounts& side, std::vector<std::string>& kinds,
               std::unordered_map<std::string, std::uint64_t>& counts, Names& names, std::uint64_t& total) {
  kinds = side.order;
  counts.reserve(side.kinds.size());
  names.reserve(side.kinds.size());
  for (const auto& [kind, c] : side.kinds) {
    counts.emplace(kind, c.records);
    auto& set = names[kind];
    set.reserve(c.names.size());
    for (const auto& [name, carriers] : c.names) set.insert(name);
  }
  total = side.total;
}

}  // namespace

SchemaInfo SchemaTally::info() const {
  SchemaInfo out;
  side_info(nodes, out.node_labels, out.node_counts, out.node_properties, out.total_nodes);
  side_info(edges, out.edge_types, out.edge_counts, out.edge_properties, out.total_edges);
  return out;
}

// Opposite changes cancel. Replacing a node that has name and age by one of the same label with
// only name nets 0 records, name 0 and age -1. The kind stays listed even at 0.
void SchemaDelta::change(Side& side, const std::string& kind, const PropertyMap& properties, std::int64_t by) {
  auto [it, fresh] = side.kinds.try_emplace(kind);
  if (fresh) side.order.push_back(kind);
  it->second.records += by;
  for (const auto& [name, value] : properties) it->second.names[name] += by;
}

bool SchemaDelta::apply_side(const Side& side, SideCounts& counts) {
  for (const std::string& kind : side.order) {
    const KindChange& change = side.kinds.at(kind);
    auto it = counts.kinds.find(kind);
    const std::uint64_t before = it == counts.kinds.end() ? 0 : it->second.records;
    if (change.records < 0 && before < static_cast<std::uint64_t>(-change.records)) return false;
    // A negative change works through unsigned wraparound: 5 plus the cast of -2 gives 3. The
    // check above rules out going below zero.
    const std::uint64_t after = before + static_cast<std::uint64_t>(change.records);
    if (change.records < 0 && counts.total < static_cast<std::uint64_t>(-change.records)) return false;
    counts.total += static_cast<std::uint64_t>(change.records);
    // Dropping the kind drops its names too, so their changes need no look. If the kind comes back
    // later, it joins the end of the order.
    if (after == 0) {
      if (it != counts.kinds.end()) {
        counts.kinds.erase(it);
        counts.order.erase(std::find(counts.order.begin(), counts.order.end(), kind));
      }
      continue;
    }
    if (it == counts.kinds.end()) {
      it = counts.kinds.try_emplace(kind).first;
      counts.order.push_back(kind);
    }
    it->second.records = after;
    for (const auto& [name, by] : change.names) {
      if (by == 0) continue;
      auto n = it->second.names.find(name);
      const std::uint64_t had = n == it->second.names.end() ? 0 : n->second;
      if (by < 0 && had < static_cast<std::uint64_t>(-by)) return false;
      const std::uint64_t now = had + static_cast<std::uint64_t>(by);
      // Since by is not 0, a result of 0 means had was not 0, so n points at a real entry.
      if (now == 0) {
        it->second.names.erase(n);
      } else if (n == it->second.names.end()) {
        it->second.names.emplace(name, now);
      } else {
        n->second = now;
      }
    }
  }
  return true;
}

// The node side is already changed when the edge side fails. Exactness is not checked here;
// after_store does that first.
bool SchemaDelta::apply_to(SchemaTally& tally) const {
  return apply_side(nodes_, tally.nodes) && apply_side(edges_, tally.edges);
}

}  // namespace zudizid::schema
