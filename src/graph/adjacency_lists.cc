/*
 * Stores both adjacency maps as checksummed pieces of whole lists plus one manifest, and reads
 * them back. Staging cuts each side in node order, encodes the pieces in parallel, then puts the
 * pieces, the removal of surplus old ones and the manifest into the caller's write set. Reading
 * starts from the manifest, checks every piece against it and fills the two maps. Stored data that
 * is absent or does not match gives an empty optional with a warning, while a failed store read is
 * an error.
 */
#include "graph/adjacency_lists.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "common/crc32c.h"
#include "common/log.h"
#include "graph/adjacency_load.h"
#include "hnsw/hnsw/parallel.h"
#include "kv/tree/leaf_reads.h"
#include "storage/storage_keys.h"

namespace zudizid::graph {

namespace {

constexpr const char* kAdjTarget = "zudizid::graph";
constexpr std::size_t kAdjIdBytes = 16;
// What precedes a list's edge ids in a piece: the node's id, then the number of ids in four bytes.
constexpr std::size_t kAdjListHead = kAdjIdBytes + 4;

// The manifest's record of one piece. Decoding compares the piece with all three values before its
// lists are used.
struct AdjPieceInfo {
  std::uint32_t lists = 0;
  std::uint32_t crc = 0;
  std::uint64_t bytes = 0;
};

// Per side (0 outgoing, 1 incoming), its pieces.
using AdjManifest = std::array<std::vector<AdjPieceInfo>, 2>;

// Writes the lowest byte first whatever the machine's byte order: 0x0102 as a uint32_t becomes 02
// 01 00 00.
template <class T>
void adj_put_le(std::vector<uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads sizeof(T) bytes without a bounds check, so callers test the length first. Each byte is
// widened to T before the shift, which the upper half of a 64-bit value needs.
template <class T>
T adj_get_le(const uint8_t* at) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(at[i]) << (8 * i);
  return v;
}

std::vector<uint8_t> adj_encode_manifest(const AdjManifest& m) {
  std::vector<uint8_t> out;
  for (const auto& side : m) {
    adj_put_le<uint32_t>(out, static_cast<uint32_t>(side.size()));
    for (const AdjPieceInfo& p : side) {
      adj_put_le<uint32_t>(out, p.lists);
      adj_put_le<uint32_t>(out, p.crc);
      adj_put_le<uint64_t>(out, p.bytes);
    }
  }
  return out;
}

// Inverse of adj_encode_manifest: outgoing side first, then incoming. A short buffer, an
// impossible count or trailing bytes give nullopt.
std::optional<AdjManifest> adj_parse_manifest(std::span<const uint8_t> bytes) {
  constexpr std::size_t kPieceEntry = 16;
  AdjManifest m;
  for (auto& side : m) {
    if (bytes.size() < 4) return std::nullopt;
    const std::uint32_t pieces = adj_get_le<uint32_t>(bytes.data());
    bytes = bytes.subspan(4);
    // Checked before the resize, so a damaged count cannot ask for a huge allocation. With 40
    // bytes left, two entries fit and a count of 3 is refused.
    if (bytes.size() / kPieceEntry < pieces) return std::nullopt;
    side.resize(pieces);
    for (AdjPieceInfo& p : side) {
      p.lists = adj_get_le<uint32_t>(bytes.data());
      p.crc = adj_get_le<uint32_t>(bytes.data() + 4);
      p.bytes = adj_get_le<uint64_t>(bytes.data() + 8);
      bytes = bytes.subspan(kPieceEntry);
    }
  }
  if (!bytes.empty()) return std::nullopt;
  return m;
}

// A missing manifest and one that does not parse both come back as an empty optional; a failed
// read of the store is the error.
DbResult<std::optional<AdjManifest>> adj_stored_manifest(const storage::Storage& storage) {
  auto value = storage.db().default_tree().get(storage::keys::kAdjacencyLists);
  if (!value) return std::unexpected(DbError(value.error()));
  if (!*value) return std::optional<AdjManifest>();
  return adj_parse_manifest((*value)->bytes());
}

// The lists of one side in id order, cut into pieces of whole lists.
struct AdjSidePieces {
  // Entries point into the map, which must stay unchanged until the pieces are encoded.
  std::vector<ListEntry> lists;
  std::vector<std::size_t> starts;  // first list of each piece, then lists.size()
};

// Fills each piece until the next list would exceed `piece_bytes`; a list larger than that gets a
// piece of its own. With a limit of 100, lists of 1, 2 and 3 ids take 36, 52 and 68 bytes: the
// first two share a piece (88), the third opens another, and `starts` is {0, 2, 3}.
AdjSidePieces adj_cut_side(const storage::AdjacencyMap& map, std::size_t piece_bytes) {
  AdjSidePieces out{lists_by_id(map), {}};
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < out.lists.size(); ++i) {
    const std::size_t size = kAdjListHead + out.lists[i]->second.size() * kAdjIdBytes;
    if (out.starts.empty() || (bytes > 0 && bytes + size > piece_bytes)) {
      out.starts.push_back(i);
      bytes = 0;
    }
    bytes += size;
  }
  // This end mark lets piece p run from starts[p] to starts[p + 1]. For an empty map it is the
  // sole entry, which means no pieces.
  out.starts.push_back(out.lists.size());
  return out;
}

// Sizes the buffer in a first pass, then writes through a raw pointer, so both passes must count
// the same bytes. A node with two ids takes 20 + 32 = 52.
void adj_encode_piece(std::span<const ListEntry> lists, std::vector<uint8_t>& out, AdjPieceInfo& info) {
  std::size_t size = 0;
  for (ListEntry e : lists) size += kAdjListHead + e->second.size() * kAdjIdBytes;
  out.resize(size);
  uint8_t* at = out.data();
  for (ListEntry e : lists) {
    std::memcpy(at, e->first.bytes().data(), kAdjIdBytes);
    const auto n = static_cast<uint32_t>(e->second.size());
    for (std::size_t i = 0; i < 4; ++i) at[kAdjIdBytes + i] = static_cast<uint8_t>(n >> (8 * i));
    at += kAdjListHead;
    for (const Uuid& id : e->second) {
      std::memcpy(at, id.bytes().data(), kAdjIdBytes);
      at += kAdjIdBytes;
    }
  }
  info = AdjPieceInfo{static_cast<uint32_t>(lists.size()), common::crc32c(0, out.data(), out.size()), size};
}

Uuid adj_id_at(const uint8_t* at) {
  Uuid::Bytes bytes;
  std::memcpy(bytes.data(), at, kAdjIdBytes);
  return Uuid(bytes);
}

using AdjDecoded = std::vector<std::pair<Uuid, std::vector<Uuid>>>;

// A piece's lists, or none when it is not the piece `info` describes or
// its nodes are not ascending.
std::optional<AdjDecoded> adj_decode_piece(std::span<const uint8_t> bytes, const AdjPieceInfo& info) {
  // Size and checksum are compared before anything is parsed, so a piece left from another
  // manifest or damaged in the store is refused here.
  if (bytes.size() != info.bytes || common::crc32c(0, bytes.data(), bytes.size()) != info.crc) return std::nullopt;
  AdjDecoded out;
  // Every list takes at least its head: the count is bounded by the size.
  if (info.lists > bytes.size() / kAdjListHead) return std::nullopt;
  out.reserve(info.lists);
  while (!bytes.empty()) {
    if (bytes.size() < kAdjListHead || out.size() == info.lists) return std::nullopt;
    const Uuid node = adj_id_at(bytes.data());
    // Strictly ascending: a node that appears twice is refused too.
    if (!out.empty() && !(out.back().first < node)) return std::nullopt;
    const std::uint32_t n = adj_get_le<uint32_t>(bytes.data() + kAdjIdBytes);
    bytes = bytes.subspan(kAdjListHead);
    // Tested before the reserve and the reads below, which do no checking of their own.
    if (bytes.size() / kAdjIdBytes < n) return std::nullopt;
    std::vector<Uuid> ids;
    ids.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) ids.push_back(adj_id_at(bytes.data() + i * kAdjIdBytes));
    bytes = bytes.subspan(std::size_t{n} * kAdjIdBytes);
    out.emplace_back(node, std::move(ids));
  }
  if (out.size() != info.lists) return std::nullopt;
  return out;
}

}  // namespace

// Only adds to `w`; on an error `w` may already hold part of the writes.
DbResult<void> stage_adjacency_lists(const storage::Storage& storage, const storage::AdjacencyMap& outgoing,
                                     const storage::AdjacencyMap& incoming, storage::WriteSet& w,
                                     std::size_t piece_bytes) {
  // The old manifest tells how many pieces each side has in the store, which the removals below
  // need.
  auto old = adj_stored_manifest(storage);
  if (!old) return std::unexpected(std::move(old.error()));
  std::array<AdjSidePieces, 2> sides;
  vantor::parallel_for_each_index(2, [&](std::size_t s) { sides[s] = adj_cut_side(s == 0 ? outgoing : incoming, piece_bytes); });
  // Every piece of both sides, encoded in parallel.
  std::vector<std::pair<std::size_t, std::size_t>> all;  // (side, piece)
  for (std::size_t s = 0; s < 2; ++s) {
    for (std::size_t p = 0; p + 1 < sides[s].starts.size(); ++p) all.emplace_back(s, p);
  }
  AdjManifest manifest;
  // Sized before the parallel encoding, so that each task fills its own element and no vector
  // grows under another thread.
  for (std::size_t s = 0; s < 2; ++s) manifest[s].resize(sides[s].starts.size() - 1);
  std::vector<std::vector<uint8_t>> bytes(all.size());
  vantor::parallel_for_each_index(all.size(), [&](std::size_t i) {
    const auto [s, p] = all[i];
    const AdjSidePieces& side = sides[s];
    std::span<const ListEntry> lists(side.lists.data() + side.starts[p], side.starts[p + 1] - side.starts[p]);
    adj_encode_piece(lists, bytes[i], manifest[s][p]);
  });
  // The write set is shared, so the puts run one after another once the encoding is done.
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto [s, p] = all[i];
    if (auto r = w.put("", storage::keys::adjacency_piece(s == 0, static_cast<uint32_t>(p)), std::move(bytes[i])); !r) {
      return r;
    }
  }
  if (*old) {
    for (std::size_t s = 0; s < 2; ++s) {
      // New pieces overwrite the old ones of the same number, leaving those past the new count to
      // remove: going from 5 pieces to 3 removes numbers 3 and 4.
      for (std::size_t p = manifest[s].size(); p < (**old)[s].size(); ++p) {
        if (auto r = w.remove("", storage::keys::adjacency_piece(s == 0, static_cast<uint32_t>(p))); !r) return r;
      }
    }
  }
  // The manifest goes into the same write set as its pieces, since their sizes and checksums must
  // match it.
  return w.put("", storage::keys::kAdjacencyLists, adj_encode_manifest(manifest));
}

DbResult<std::optional<storage::Adjacency>> read_adjacency_lists(const storage::Storage& storage) {
  auto manifest = adj_stored_manifest(storage);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Logs why the lists cannot be used and returns a successful but empty result.
  auto unreadable = [](std::string_view why) {
    ZLOG(Warn, kAdjTarget, "Stored adjacency lists ignored ({}): the adjacency keys are read instead", why);
    return std::optional<storage::Adjacency>();
  };
  if (!*manifest) return unreadable("no manifest");
  const AdjManifest& m = **manifest;
  std::vector<std::pair<std::size_t, std::size_t>> all;  // (side, piece)
  for (std::size_t s = 0; s < 2; ++s) {
    for (std::size_t p = 0; p < m[s].size(); ++p) all.emplace_back(s, p);
  }
  // Each piece is decoded straight from the stored bytes, in place. A leaf
  // holds several pieces, so each side's pieces are read in a few runs of
  // consecutive keys, one ordered pass each, rather than one lookup per
  // piece that would read its whole leaf again.
  constexpr std::size_t kRunsPerSide = 4;
  std::vector<std::optional<AdjDecoded>> decoded(all.size());
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, last] of `all`
  for (std::size_t s = 0, first = 0; s < 2; first += m[s].size(), ++s) {
    const std::size_t n = m[s].size(), count = std::min(n, kRunsPerSide);
    // Bounds are inclusive. Ten pieces give the runs 0-1, 2-4, 5-6 and 7-9; as `count` is at most
    // `n`, no run is empty and the - 1 cannot wrap.
    for (std::size_t r = 0; r < count; ++r) runs.emplace_back(first + n * r / count, first + n * (r + 1) / count - 1);
  }
  // One slot per run, so the parallel reads report failures without a lock.
  std::vector<std::optional<DbError>> failed(runs.size());
  const kelm::Tree& tree = storage.db().default_tree();
  vantor::parallel_for_each_index(runs.size(), [&](std::size_t r) {
    const auto [first, last] = runs[r];
    const std::size_t s = all[first].first;
    const std::string lo = storage::keys::adjacency_piece(s == 0, static_cast<uint32_t>(all[first].second));
    const std::string hi = storage::keys::adjacency_piece(s == 0, static_cast<uint32_t>(all[last].second));
    const std::string_view prefix = std::string_view(lo).substr(0, lo.size() - 8);
    // The keys between lo and hi are the run's pieces, "{prefix}{8 hex digits}".
    auto visit = [&](kelm::Bytes key, kelm::Bytes v) {
      const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
      std::uint32_t p = 0;
      // Skips keys of another shape or outside this run. The lower bound is tested before the
      // subtraction, which is unsigned and would wrap.
      if (text.size() != lo.size() || !text.starts_with(prefix) ||
          std::from_chars(text.data() + prefix.size(), text.data() + text.size(), p, 16).ec != std::errc{} ||
          p < all[first].second || first + (p - all[first].second) > last) {
        return true;
      }
      // The piece number picks the slot, so a key absent from the store leaves its slot empty and
      // is found after the reads.
      decoded[first + (p - all[first].second)] = adj_decode_piece(v, m[s][p]);
      return true;
    };
    auto read = kelm::visit_range(tree, kelm::Bound::included(kelm::IVec::from_slice(lo)),
                                  kelm::Bound::included(kelm::IVec::from_slice(hi)), visit);
    if (!read) failed[r] = DbError(read.error());
  });
  // A failed read is returned as an error before the pieces are judged, or its empty slots would
  // pass for missing pieces.
  for (auto& f : failed) {
    if (f) return std::unexpected(std::move(*f));
  }
  // Every piece is checked before either map is filled, so the result holds both sides whole or
  // nothing.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!decoded[i]) return unreadable("a piece is missing or does not read back");
    // Nodes ascend across the pieces of a side too.
    if (i > 0 && all[i - 1].first == all[i].first && !decoded[i - 1]->empty() && !decoded[i]->empty() &&
        !(decoded[i - 1]->back().first < decoded[i]->front().first)) {
      return unreadable("nodes out of order");
    }
  }
  storage::Adjacency out;
  // The two maps are independent: filled side by side, each in id order.
  vantor::parallel_for_each_index(2, [&](std::size_t s) {
    storage::AdjacencyMap& map = s == 0 ? out.outgoing : out.incoming;
    std::size_t total = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].first == s) total += decoded[i]->size();
    }
    map.reserve(total);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].first != s) continue;
      for (auto& [node, ids] : *decoded[i]) map.emplace(node, std::move(ids));
      // Frees the emptied piece at once, so the decoded form shrinks while the map grows.
      decoded[i].reset();
    }
  });
  return std::optional<storage::Adjacency>(std::move(out));
}

}  // namespace zudizid::graph
