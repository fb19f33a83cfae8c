// The in-memory adjacency seen as edge ids alone, for tests that compare
// lists with the ids they expect.
#pragma once

#include <unordered_map>
#include <vector>

#include "storage/storage.h"

namespace zudizid::graph::testing_ids {

using common::Uuid;
using IdLists = std::unordered_map<Uuid, std::vector<Uuid>>;
// Turns adjacency lists and maps into plain edge ids through the ids_of overloads, which also
// accept ids as they are; entries_of goes the other way.
struct IdAdjacency {
  IdLists outgoing, incoming;
};

inline std::vector<Uuid> ids_of(const storage::AdjacencyList& list) { return storage::edge_ids(list); }
// Returns its argument by reference, so a result bound from a temporary dangles after the full
// expression.
inline const std::vector<Uuid>& ids_of(const std::vector<Uuid>& ids) { return ids; }
inline IdLists ids_of(const storage::AdjacencyMap& map) {
  IdLists out;
  for (const auto& [node, list] : map) out.emplace(node, storage::edge_ids(list));
  return out;
}
inline const IdLists& ids_of(const IdLists& lists) { return lists; }
inline IdAdjacency ids_of(const storage::Adjacency& adj) { return {ids_of(adj.outgoing), ids_of(adj.incoming)}; }
// Entries are built from ids alone, so anything else the original entries held is not restored.
inline storage::AdjacencyMap entries_of(const IdLists& lists) {
  storage::AdjacencyMap out;
  for (const auto& [node, ids] : lists) out.emplace(node, storage::unknown_entries(ids));
  return out;
}

}  // namespace zudizid::graph::testing_ids
