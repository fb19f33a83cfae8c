// The load writes (storage/load_writes.h) of many items whose encoding is
// independent: the encoding runs in parallel pieces on the data-parallel
// pool when there is enough of it.
//
//   auto writes = encode_batch(nodes, [](const Node& n) -> DbResult<storage::LoadWrite> {...});
//   storage::load_node_and_list_writes(storage, std::move(*writes));
//
// The writes are in item order (applied as a batch, a later key replaces an
// earlier one), and a failure is that of the first item in order that
// fails; nothing is returned but that error then.
#pragma once

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "storage/db_error.h"
#include "storage/load_writes.h"

namespace zudizid::graph {

using storage::LoadWrites;

template <class T, class F>
DbResult<LoadWrites> encode_batch(const std::vector<T>& items, F&& encode) {
  constexpr std::size_t kPiece = 1024;
  const std::size_t pieces = (items.size() + kPiece - 1) / kPiece;
  LoadWrites encoded(items.size());
  std::vector<std::optional<DbError>> failures(pieces);
  auto run_piece = [&](std::size_t p) {
    for (std::size_t i = p * kPiece, end = std::min(items.size(), i + kPiece); i < end; ++i) {
      auto kv = encode(items[i]);
      if (!kv) {
        failures[p] = std::move(kv.error());
        return;
      }
      encoded[i] = std::move(*kv);
    }
  };
  if (pieces <= 1) {
    if (pieces == 1) run_piece(0);
  } else {
    common::parallel_for(pieces, run_piece);
  }
  for (auto& f : failures) {
    if (f) return std::unexpected(std::move(*f));
  }
  return encoded;
}

}  // namespace zudizid::graph
