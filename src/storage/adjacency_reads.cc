/*
 * Matches an ascending run of nodes against the stored keys of one side, as in merging two sorted
 * lists, so one range read replaces a lookup per node. The comparing function runs the same pass
 * and reports the indexes whose stored bytes already encode the given list. Node order and key
 * order must agree, or matches are missed.
 */
#include "storage/adjacency_reads.h"

#include <string>
#include <string_view>

#include "storage/engine_access.h"
#include "storage/storage.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"

namespace zudizid::storage {

bool visit_stored_adjacency_lists(const Storage& storage, bool outgoing, size_t count,
                                  const std::function<const common::Uuid&(size_t)>& node_at,
                                  const std::function<void(size_t i, std::span<const uint8_t> list)>& visit) {
  // The upper bound below uses count - 1, which would wrap for 0.
  if (count == 0) return true;
  auto key_of = [outgoing](const common::Uuid& node) {
    return outgoing ? keys::out_adjacency(node) : keys::in_adjacency(node);
  };
  const kelm::Tree& tree = engine_of(storage).default_tree();
  kelm::Iter it = tree.range(kelm::Bound::included(kelm::IVec::from_slice(key_of(node_at(0)))),
                             kelm::Bound::included(kelm::IVec::from_slice(key_of(node_at(count - 1)))));
  size_t at = 0;
  std::string key = key_of(node_at(at));
  while (auto next = it.next()) {
    if (!*next) return false;
    const std::string_view stored = (*next)->first.view();
    // Nodes whose keys sort before the stored one have no list and are passed over. With nodes A,
    // C, D and stored keys A and D, C is skipped and D is visited.
    while (std::string_view(key) < stored) {
      if (++at == count) return true;
      key = key_of(node_at(at));
    }
    if (std::string_view(key) == stored) visit(at, (*next)->second.bytes());
  }
  return true;
}

bool visit_lists_stored_as_is(const Storage& storage, bool outgoing, size_t count,
                              const std::function<const common::Uuid&(size_t)>& node_at,
                              const std::function<std::span<const AdjacencyEntry>(size_t)>& list_at,
                              const std::function<void(size_t i)>& stored_as_is) {
  return visit_stored_adjacency_lists(storage, outgoing, count, node_at, [&](size_t i, std::span<const uint8_t> list) {
    if (records::edge_id_list_encodes(list, list_at(i))) stored_as_is(i);
  });
}

}  // namespace zudizid::storage
