#include "index/index_catchup.h"

#include <algorithm>

#include "index/value_keys.h"

namespace zudizid::index {

void IndexCatchup::record(const Uuid* old_id, const PropertyValue* before, const Uuid* new_id,
                          const PropertyValue* after) {
  auto note = [](Chain& chain, const PropertyValue& value) {
    const bool known = std::any_of(chain.seen.begin(), chain.seen.end(),
                                   [&](const PropertyValue& v) { return key_identical(v, value); });
    if (!known) chain.seen.push_back(value.clone());
  };
  if (before != nullptr) {
    Chain& chain = chains_[*old_id];
    note(chain, *before);
    // The node's value is gone unless the same node gets a new one below.
    chain.now.reset();
  }
  if (after != nullptr) {
    Chain& chain = chains_[*new_id];
    note(chain, *after);
    chain.now = after->clone();
  }
}

DbResult<std::int64_t> IndexCatchup::replay(Index& index, std::span<const Uuid> filled) const {
  std::int64_t net = 0;
  // One batch, so that a full-text index commits once for the whole log.
  std::vector<IndexChange> steps;
  for (const auto& [id, chain] : chains_) {
    for (const PropertyValue& value : chain.seen) steps.push_back({IndexChange::Kind::Remove, &value, id});
    // The fill gave a node one entry at most; its value is one of the
    // chain's, so it is gone now.
    if (std::binary_search(filled.begin(), filled.end(), id)) --net;
    if (chain.now) {
      steps.push_back({IndexChange::Kind::Insert, &*chain.now, id});
      ++net;
    }
  }
  if (auto r = index.apply_changes(steps); !r) return std::unexpected(std::move(r.error()));
  return net;
}

}  // namespace zudizid::index
