/*
 * Merges partial tallies and turns per-kind counts into sealed byte strings and back. Encoding
 * opens with begin_sealed, appends one or two sides and ends with seal. Decoding goes the other
 * way: open_sealed checks the checksum and version, read_side rebuilds and cross-checks each side,
 * and done() is asked after the last one. The stored_* functions keep three outcomes apart: a
 * failed store read is the outer error, an absent entry an empty optional, and a copy that is not
 * taken an inner error with its reason.
 */
#include "storage/stored_tallies.h"

#include "common/crc32c.h"
#include "common/le_bytes.h"
#include "storage/clean_close.h"
#include "storage/lists_mark.h"
#include "storage/manifest_reader.h"

namespace zudizid::storage {

// Kinds already here keep their place and new ones follow in the order of `later`: appending B, C
// to A, B gives A, B, C. Both tallies need every kind of `order` present in `kinds`, since at()
// throws otherwise.
void SideCounts::append(SideCounts&& later) {
  for (std::string& kind : later.order) {
    KindCounts& from = later.kinds.at(kind);
    auto [it, fresh] = kinds.try_emplace(kind);
    it->second.records += from.records;
    for (auto& [name, n] : from.names) it->second.names[name] += n;
    // The move comes last because `kind` is the lookup key for both maps above; try_emplace has
    // copied it into the map by then.
    if (fresh) order.push_back(std::move(kind));
  }
  total += later.total;
}

namespace {

void append_text(std::vector<uint8_t>& out, std::string_view text) {
  common::append_le<uint32_t>(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Kinds are written in `order`, but names come in hash-map order, so equal tallies may encode to
// different bytes. Compare decoded counts, not encodings.
void append_side(std::vector<uint8_t>& out, const SideCounts& side) {
  common::append_le<uint64_t>(out, side.total);
  common::append_le<uint32_t>(out, static_cast<uint32_t>(side.order.size()));
  for (const std::string& kind : side.order) {
    const KindCounts& counts = side.kinds.at(kind);
    append_text(out, kind);
    common::append_le<uint64_t>(out, counts.records);
    common::append_le<uint32_t>(out, static_cast<uint32_t>(counts.names.size()));
    for (const auto& [name, carriers] : counts.names) {
      append_text(out, name);
      common::append_le<uint64_t>(out, carriers);
    }
  }
}

// Nothing is reserved from the stored kind and name counts; the loops stop at the first read that
// yields no value. A side without kinds is accepted when its total is 0.
std::optional<SideCounts> read_side(ManifestReader& in) {
  SideCounts side;
  auto total = in.number<uint64_t>();
  auto kinds = in.number<uint32_t>();
  if (!total || !kinds) return std::nullopt;
  std::uint64_t sum = 0;
  for (uint32_t k = 0; k < *kinds; ++k) {
    auto kind = in.text();
    auto records = in.number<uint64_t>();
    auto names = in.number<uint32_t>();
    if (!kind || !records || !names || *records == 0) return std::nullopt;
    auto [it, fresh] = side.kinds.try_emplace(*kind);
    // A repeated kind would stand twice in `order` while `kinds` holds it once.
    if (!fresh) return std::nullopt;
    side.order.push_back(std::move(*kind));
    it->second.records = *records;
    // Unsigned addition wraps, so a smaller result means overflow: 2^64-1 plus 2 would give 1 and
    // could then match a false total.
    if (sum + *records < sum) return std::nullopt;
    sum += *records;
    for (uint32_t n = 0; n < *names; ++n) {
      auto name = in.text();
      auto carriers = in.number<uint64_t>();
      if (!name || !carriers || *carriers == 0 || *carriers > *records) return std::nullopt;
      if (!it->second.names.emplace(std::move(*name), *carriers).second) return std::nullopt;
    }
  }
  if (sum != *total) return std::nullopt;
  side.total = *total;
  return side;
}

// A copy sealed as u8 version, body, u32 CRC-32C of every byte before it.
std::vector<uint8_t> begin_sealed(std::uint8_t version) {
  std::vector<uint8_t> out;
  common::append_le<uint8_t>(out, version);
  return out;
}

// The checksum is computed before append_le grows the buffer, so it covers the version and body
// but not itself. Nothing may be appended afterwards.
void seal(std::vector<uint8_t>& out) { common::append_le<uint32_t>(out, common::crc32c(0, out.data(), out.size())); }

// Five bytes are the least a copy can have, one of version and four of checksum; testing that
// first keeps size() - 4 from wrapping. The checksum is compared before the version, so a damaged
// version byte is reported as a checksum mismatch.
std::expected<ManifestReader, std::string> open_sealed(std::span<const uint8_t> bytes, std::uint8_t version) {
  if (bytes.size() < 5 || common::load_le<uint32_t>(bytes.data() + bytes.size() - 4) !=
                              common::crc32c(0, bytes.data(), bytes.size() - 4)) {
    return std::unexpected("it does not match its checksum");
  }
  ManifestReader in(bytes.first(bytes.size() - 4));
  auto stored = in.number<uint8_t>();
  if (!stored || *stored != version) return std::unexpected("it is of another version");
  return in;
}

}  // namespace

std::vector<uint8_t> encode_edge_tally(const SideCounts& edges) {
  std::vector<uint8_t> out = begin_sealed(kEdgeTallyVersion);
  append_side(out, edges);
  seal(out);
  return out;
}

TallyRead<SideCounts> decode_edge_tally(std::span<const uint8_t> bytes) {
  auto in = open_sealed(bytes, kEdgeTallyVersion);
  if (!in) return std::unexpected(std::move(in.error()));
  auto side = read_side(*in);
  if (!side || !in->done()) return std::unexpected("it does not read back");
  return std::move(*side);
}

DbResult<std::optional<TallyRead<SideCounts>>> stored_edge_tally(const Storage& storage) {
  auto value = read_edge_tally(storage);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  return decode_edge_tally((*value)->bytes());
}

std::vector<uint8_t> encode_schema_tally(const SideCounts& nodes, const SideCounts& edges, std::string_view stamp) {
  std::vector<uint8_t> out = begin_sealed(kSchemaTallyVersion);
  append_text(out, stamp);
  append_side(out, nodes);
  append_side(out, edges);
  seal(out);
  return out;
}

TallyRead<SchemaSides> decode_schema_tally(std::span<const uint8_t> bytes, std::string_view stamp) {
  auto opened = open_sealed(bytes, kSchemaTallyVersion);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ManifestReader& in = *opened;
  auto stored_stamp = in.text();
  if (!stored_stamp) return std::unexpected("it does not read back");
  // The stamp is compared before either side is parsed, so a copy of another state costs no
  // decoding of its counts.
  if (*stored_stamp != stamp) return std::unexpected(std::string());
  auto nodes = read_side(in);
  // Both sides share one reader, so the edges start where the nodes ended and are tried only if
  // the nodes read back.
  auto edges = nodes ? read_side(in) : std::nullopt;
  if (!nodes || !edges || !in.done()) return std::unexpected("it does not read back");
  return SchemaSides{std::move(*nodes), std::move(*edges)};
}

DbResult<std::optional<TallyRead<SchemaSides>>> stored_schema_tally(const Storage& storage, std::string_view stamp) {
  auto value = read_schema_tally(storage);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  return decode_schema_tally((*value)->bytes(), stamp);
}

DbResult<void> stage_schema_tally(WriteSet& w, const SideCounts& nodes, const SideCounts& edges,
                                  std::string_view stamp) {
  return stage_schema_tally(w, encode_schema_tally(nodes, edges, stamp));
}

}  // namespace zudizid::storage
