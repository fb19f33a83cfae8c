// Vantor: the HNSW vector index, as the graph database sees it.
//
// This header is the engine's whole public face for src/; nothing there
// includes another header of hnsw/ (scripts/check-layers rejects it). The
// graph database uses one instance of the index, f32 vectors under the
// cosine distance, through CosineIndex below; the index template itself
// (hnsw/hnsw/hnsw.h) and its other instances stay behind it. The C interface
// for other languages is hnsw/libext/vantor.h, not this header.
//
//   if (auto bad = vantor::CosineIndex::check(v)) return *bad;   // refused vector
//   auto index = vantor::CosineIndex::create(24, n, 16, 400);     // Result<unique_ptr>
//   (*index)->insert(v, 0);                                       // data id 0
//   auto hits = (*index)->search(query, 10, 30);                  // nearest first
//   for (const vantor::NeighbourHit& h : *hits) use(h.d_id, h.distance);
//
// Rules:
//   - Every fallible call returns vantor::Result<T>; Error::message is the
//     text for the caller, unchanged on its way up.
//   - All vectors of an index have the length of its first vector. A vector
//     of another length, or one the cosine distance refuses (check), is
//     refused with an error and leaves the index unchanged; parallel_insert
//     checks every item first and refuses the whole batch for one bad item.
//   - Any number of insert, parallel_insert and search calls may run at
//     once. parallel_insert runs on the process-wide data-parallel pool.
//   - Data ids are the caller's; a search hit carries the data id given at
//     insert.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hnsw/hnsw/error.h"
#include "hnsw/hnsw/point_id.h"

namespace vantor {

template <class T, class D>
class Hnsw;
namespace dist {
struct DistCosine;
}

// An HNSW index of f32 vectors compared by the cosine distance (1 - cos).
class CosineIndex {
 public:
  // A vector and its data id, for parallel_insert.
  using InsertItem = std::pair<std::span<const float>, uint64_t>;

  // max_nb_connection: neighbour limit per layer (twice it on layer 0), at
  // most 256. nb_elements: expected number of vectors (a capacity hint).
  // max_layer: number of layers wanted, clamped to 16; at least 1.
  static Result<std::unique_ptr<CosineIndex>> create(uint64_t max_nb_connection, uint64_t nb_elements,
                                                     uint64_t max_layer, uint64_t ef_construction);
  // Why the cosine distance refuses `v` (a non-finite component, or one
  // whose square is not finite); nullopt when it is usable.
  static std::optional<std::string> check(std::span<const float> v);

  CosineIndex(const CosineIndex&) = delete;
  CosineIndex& operator=(const CosineIndex&) = delete;
  ~CosineIndex();

  // Adds one vector with the caller's data id. The index keeps its own copy.
  Result<void> insert(std::span<const float> v, uint64_t data_id);
  // Inserts every item on the data-parallel pool.
  Result<void> parallel_insert(std::span<const InsertItem> items);
  // Up to k hits by increasing distance, searching with the given ef.
  Result<std::vector<NeighbourHit>> search(std::span<const float> query, uint64_t k, uint64_t ef) const;
  // True until the first vector is inserted.
  bool empty() const;

 private:
  using Impl = Hnsw<float, dist::DistCosine>;
  explicit CosineIndex(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor
