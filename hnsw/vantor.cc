/*
 * Forwards each CosineIndex call to one Hnsw over floats with the cosine distance, so that callers
 * of the class never need the template's definition.
 */
#include "hnsw/vantor.h"

#include "hnsw/hnsw/hnsw.h"

namespace vantor {

Result<std::unique_ptr<CosineIndex>> CosineIndex::create(uint64_t max_nb_connection, uint64_t nb_elements,
                                                         uint64_t max_layer, uint64_t ef_construction) {
  auto impl = Impl::create(max_nb_connection, nb_elements, max_layer, ef_construction);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return std::unique_ptr<CosineIndex>(new CosineIndex(std::move(*impl)));
}

std::optional<std::string> CosineIndex::check(std::span<const float> v) { return dist::DistCosine::check(v); }

CosineIndex::CosineIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting impl_ needs the complete Hnsw type, which the header only
// declares.
CosineIndex::~CosineIndex() = default;

Result<void> CosineIndex::insert(std::span<const float> v, uint64_t data_id) { return impl_->insert(v, data_id); }

Result<void> CosineIndex::parallel_insert(std::span<const InsertItem> items) {
  // The span passes through without conversion, so both item types must be one and the same.
  static_assert(std::is_same_v<InsertItem, Impl::InsertItem>);
  return impl_->parallel_insert(items);
}

Result<std::vector<NeighbourHit>> CosineIndex::search(std::span<const float> query, uint64_t k, uint64_t ef) const {
  return impl_->search(query, k, ef);
}

bool CosineIndex::empty() const { return !impl_->entry_index(); }

}  // namespace vantor
