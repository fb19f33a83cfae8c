/*
 * Turns the adjacency that a clean close stores into bytes and back: a manifest describing both
 * sides, and pieces that hold the lists. Both manifest formats share one pair of functions for the
 * piece tables. The manifest has to be decoded first, because decoding a piece needs its table
 * entry and the manifest's format, type count and node count. A piece's size and checksum are
 * tested before its content is parsed, and counts are held against the bytes left before memory is
 * taken for them. A mismatch rejects the whole input, with no partial result.
 */
#include "storage/adjacency_pieces.h"

#include <climits>
#include <cstring>

#include "common/crc32c.h"
#include "common/le_bytes.h"
#include "storage/manifest_reader.h"

namespace zudizid::storage {

namespace {

constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kPieceEntryBytes = 16;  // one piece in a manifest's table

common::Uuid id_at(const uint8_t* at) {
  common::Uuid::Bytes bytes;
  std::memcpy(bytes.data(), at, kIdBytes);
  return common::Uuid(bytes);
}

// The field order must stay the same as in read_sides; the widths 4 + 4 + 8 add up to
// kPieceEntryBytes.
void append_sides(std::vector<uint8_t>& out, const AdjacencyManifest& m) {
  for (const auto& side : m.sides) {
    common::append_le<uint32_t>(out, static_cast<uint32_t>(side.size()));
    for (const AdjacencyPieceInfo& p : side) {
      common::append_le<uint32_t>(out, p.lists);
      common::append_le<uint32_t>(out, p.crc);
      common::append_le<uint64_t>(out, p.bytes);
    }
  }
}

bool read_sides(ManifestReader& in, AdjacencyManifest& m) {
  for (auto& side : m.sides) {
    auto pieces = in.number<uint32_t>();
    // Dividing the bytes left avoids an overflow from a huge count, and testing before the resize
    // keeps a damaged count from claiming memory. With 40 bytes left, 2 pieces pass and 3 fail.
    // The reads below rely on this test, as they dereference without one of their own.
    if (!pieces || in.remaining() / kPieceEntryBytes < *pieces) return false;
    side.resize(*pieces);
    for (AdjacencyPieceInfo& p : side) {
      p.lists = *in.number<uint32_t>();
      p.crc = *in.number<uint32_t>();
      p.bytes = *in.number<uint64_t>();
    }
  }
  return true;
}

// Whether `word` is an ends word a piece of `m` may hold.
bool stored_word_valid(uint64_t word, const AdjacencyManifest& m) {
  const uint32_t far = AdjacencyEntry::far_of(word), type = AdjacencyEntry::type_of(word);
  // These two types name no entry of the manifest, so they are tested before the range check.
  if (type == kUnknownEnds || type == kUnlearnableEnds) return far == 0;
  return type < m.types.size() && far < m.nodes;
}

}  // namespace

std::vector<uint8_t> encode_adjacency_manifest(const AdjacencyManifest& m) {
  std::vector<uint8_t> out;
  if (!m.ends) {
    append_sides(out, m);
    return out;
  }
  common::append_le<uint32_t>(out, kAdjacencyManifestTag);
  out.push_back(kAdjacencyPiecesVersion);
  common::append_le<uint32_t>(out, m.nodes);
  common::append_le<uint32_t>(out, static_cast<uint32_t>(m.types.size()));
  for (const std::string& t : m.types) {
    common::append_le<uint32_t>(out, static_cast<uint32_t>(t.size()));
    out.insert(out.end(), t.begin(), t.end());
  }
  append_sides(out, m);
  common::append_le<uint32_t>(out, common::crc32c(0, out.data(), out.size()));
  return out;
}

std::optional<AdjacencyManifest> decode_adjacency_manifest(std::span<const uint8_t> bytes, std::string& why) {
  AdjacencyManifest m;
  const bool tagged = bytes.size() >= 4 && common::load_le<uint32_t>(bytes.data()) == kAdjacencyManifestTag;
  if (!tagged) {
    m.ends = false;
    ManifestReader in(bytes);
    if (!read_sides(in, m) || !in.done()) {
      why = "it does not read back";
      return std::nullopt;
    }
    return m;
  }
  // Nine bytes hold the tag, version and checksum; with fewer, the length given to subspan below
  // would wrap. The checksum is tested before the version, so a damaged version byte is reported
  // as a checksum mismatch.
  if (bytes.size() < 4 + 1 + 4 ||
      common::crc32c(0, bytes.data(), bytes.size() - 4) != common::load_le<uint32_t>(bytes.data() + bytes.size() - 4)) {
    why = "it does not match its checksum";
    return std::nullopt;
  }
  if (bytes[4] != kAdjacencyPiecesVersion) {
    why = "it is of another version";
    return std::nullopt;
  }
  ManifestReader in(bytes.subspan(5, bytes.size() - 5 - 4));
  auto nodes = in.number<uint32_t>();
  auto types = in.number<uint32_t>();
  // Every name takes at least its length.
  if (!nodes || !types || *types > in.remaining() / 4) {
    why = "it does not read back";
    return std::nullopt;
  }
  m.nodes = *nodes;
  m.types.reserve(*types);
  for (uint32_t i = 0; i < *types; ++i) {
    auto name = in.text();
    if (!name) {
      why = "it does not read back";
      return std::nullopt;
    }
    m.types.push_back(std::move(*name));
  }
  if (!read_sides(in, m) || !in.done()) {
    why = "it does not read back";
    return std::nullopt;
  }
  return m;
}

void put_adjacency_head(uint8_t* at, const common::Uuid& node, uint32_t count) {
  std::memcpy(at, node.bytes().data(), kIdBytes);
  common::store_le<uint32_t>(at + kIdBytes, count);
}

void put_adjacency_entry(uint8_t* at, const common::Uuid& edge, uint64_t word) {
  std::memcpy(at, edge.bytes().data(), kIdBytes);
  common::store_le<uint32_t>(at + kIdBytes, AdjacencyEntry::far_of(word));
  common::store_le<uint32_t>(at + kIdBytes + 4, AdjacencyEntry::type_of(word));
}

std::optional<DecodedAdjacencyPiece> decode_adjacency_piece(std::span<const uint8_t> bytes,
                                                            const AdjacencyPieceInfo& info,
                                                            const AdjacencyManifest& m) {
  if (bytes.size() != info.bytes || common::crc32c(0, bytes.data(), bytes.size()) != info.crc) return std::nullopt;
  const std::size_t head = kAdjacencyHeadBytes;
  const std::size_t entry = m.ends ? kAdjacencyEntryBytes : kIdBytes;
  DecodedAdjacencyPiece out;
  // Every list takes at least its head: the count is bounded by the size.
  if (info.lists > bytes.size() / head) return std::nullopt;
  out.lists.reserve(info.lists);
  // First the heads, checked, so that the entries go to one arena of the
  // exact size.
  for (std::span<const uint8_t> rest = bytes; !rest.empty();) {
    if (rest.size() < head || out.lists.size() == info.lists) return std::nullopt;
    const common::Uuid node = id_at(rest.data());
    // Strictly less, so a repeated node is refused too. Only neighbours within this piece are
    // compared, not the last node of the piece before.
    if (!out.lists.empty() && !(out.lists.back().node < node)) return std::nullopt;
    const uint32_t n = common::load_le<uint32_t>(rest.data() + kIdBytes);
    rest = rest.subspan(head);
    if (rest.size() / entry < n || n > AdjacencyList::kMaxSize) return std::nullopt;
    // `first` is the running total: lists of 2 and 3 entries start at 0 and 2. The limit tested
    // below keeps this cast lossless for the next list.
    out.lists.push_back({node, static_cast<uint32_t>(out.entries), n});
    out.entries += n;
    if (out.entries > UINT32_MAX) return std::nullopt;
    rest = rest.subspan(std::size_t{n} * entry);
  }
  if (out.lists.size() != info.lists) return std::nullopt;
  out.arena = new_arena(out.entries);
  AdjacencyEntry* at = out.arena.get();
  const uint8_t* in = bytes.data();
  // The first pass proved that heads and entries fill the input exactly, so this walk repeats its
  // steps without length tests.
  for (const DecodedAdjacencyPiece::List& list : out.lists) {
    in += head;
    for (uint32_t i = 0; i < list.count; ++i, in += entry) {
      uint64_t word = AdjacencyEntry::kUnknown;
      if (m.ends) {
        word = pack_ends(common::load_le<uint32_t>(in + kIdBytes), common::load_le<uint32_t>(in + kIdBytes + 4));
        // The checksum shows only that the bytes are the ones described; the numbers must still
        // fit this manifest's types and nodes.
        if (!stored_word_valid(word, m)) return std::nullopt;
      }
      *at++ = AdjacencyEntry{id_at(in), word};
    }
  }
  return out;
}

}  // namespace zudizid::storage
