/*
 * Lends the name tables to a close and takes the stored numbering back at an open, falling back to
 * unknown ends when the numbers cannot be kept.
 */
#include "graph/stored_ends.h"

#include <utility>

namespace zudizid::graph {

namespace {

void forget_known_ends(storage::AdjacencyMap& map) {
  for (auto& [node, list] : map) {
    for (storage::AdjacencyEntry& e : list) {
      if (storage::AdjacencyEntry::known(e.ends)) e.ends = storage::AdjacencyEntry::kUnknown;
    }
  }
}

}  // namespace

storage::EndsTables stored_ends_tables(const AdjacencyNames& names) {
  return storage::EndsTables{names.nodes.size(), [&names](uint32_t n) -> const Uuid& { return names.nodes.id(n); },
                             names.types.names()};
}

bool adopt_stored_ends(AdjacencyNames& names, storage::StoredAdjacency& stored) {
  if (!stored.ends) return false;
  bool fits = names.nodes.size() == 0 && names.types.names().empty();
  // Each stored type must get its own position as its id: with A, B, A the third asks for 2 but
  // gets 0, so the tables do not fit.
  for (size_t i = 0; fits && i < stored.types.size(); ++i) fits = names.types.id(stored.types[i]) == i;
  if (!fits) {
    // These words count by the stored numbering, which `names` does not follow here, so they would
    // point at wrong nodes or types.
    forget_known_ends(stored.lists.outgoing);
    forget_known_ends(stored.lists.incoming);
    return false;
  }
  names.nodes.adopt_stored(std::move(stored.nodes));
  return true;
}

}  // namespace zudizid::graph
