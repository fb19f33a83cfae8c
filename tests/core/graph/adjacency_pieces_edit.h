// Test helpers that rewrite the adjacency pieces a clean close stored
// (storage/adjacency_pieces.h), keeping sizes and checksums in step so that
// only the change under test is wrong.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/crc32c.h"
#include "kv/kelm.h"
#include "storage/adjacency_pieces.h"
#include "storage/storage_keys.h"

namespace zudizid::graph::testing {

inline storage::AdjacencyManifest adjacency_manifest(const kelm::Tree& t) {
  auto v = t.get(storage::keys::kAdjacencyLists);
  EXPECT_TRUE(v && *v);
  std::string why;
  auto m = storage::decode_adjacency_manifest((*v)->bytes(), why);
  EXPECT_TRUE(m) << why;
  return m ? *m : storage::AdjacencyManifest{};
}

inline void put_adjacency_manifest(const kelm::Tree& t, const storage::AdjacencyManifest& m) {
  const std::vector<uint8_t> b = storage::encode_adjacency_manifest(m);
  ASSERT_TRUE(t.insert(storage::keys::kAdjacencyLists, std::string(b.begin(), b.end())));
}

inline std::string adjacency_piece_bytes(const kelm::Tree& t, bool outgoing, uint32_t p) {
  auto v = t.get(storage::keys::adjacency_piece(outgoing, p));
  EXPECT_TRUE(v && *v);
  return v && *v ? std::string((*v)->view()) : std::string();
}

// Stores `bytes` as piece `p` of a side, with its size and checksum in `m`
// (which the caller then stores).
inline void put_adjacency_piece_bytes(const kelm::Tree& t, storage::AdjacencyManifest& m, bool outgoing, uint32_t p,
                      const std::string& bytes, uint32_t lists) {
  ASSERT_TRUE(t.insert(storage::keys::adjacency_piece(outgoing, p), bytes));
  auto& side = m.sides[outgoing ? 0 : 1];
  if (side.size() <= p) side.resize(p + 1);
  side[p] = storage::AdjacencyPieceInfo{lists, common::crc32c(bytes), bytes.size()};
}

// Rewrites the stored manifest and pieces in the first format: edge ids
// alone, no tag, no version. A close of that format wrote no mapped lists:
// their record goes too, so that the open reads the pieces.
inline void store_first_format(const kelm::Tree& t) {
  ASSERT_TRUE(t.remove(storage::keys::kMappedLists));
  storage::AdjacencyManifest m = adjacency_manifest(t);
  storage::AdjacencyManifest first;
  first.ends = false;
  for (const bool outgoing : {true, false}) {
    const auto& side = m.sides[outgoing ? 0 : 1];
    for (uint32_t p = 0; p < side.size(); ++p) {
      const std::string bytes = adjacency_piece_bytes(t, outgoing, p);
      auto piece = storage::decode_adjacency_piece(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), side[p], m);
      ASSERT_TRUE(piece);
      std::string out;
      for (const auto& list : piece->lists) {
        out.append(reinterpret_cast<const char*>(list.node.bytes().data()), 16);
        for (int i = 0; i < 4; ++i) out += static_cast<char>(list.count >> (8 * i));
        for (uint32_t i = 0; i < list.count; ++i) {
          out.append(reinterpret_cast<const char*>(piece->arena[list.first + i].edge.bytes().data()), 16);
        }
      }
      put_adjacency_piece_bytes(t, first, outgoing, p, out, static_cast<uint32_t>(piece->lists.size()));
    }
  }
  put_adjacency_manifest(t, first);
}

}  // namespace zudizid::graph::testing
