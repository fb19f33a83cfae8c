/*
 * Writes one side's counts as bytes and reads them back with checks. Sealed bytes are a version
 * byte, the body and a CRC-32C over everything before it. Encoding runs begin_sealed, append_side,
 * then seal; decoding runs open_sealed, then read_side. append_side and read_side must agree on
 * field order and widths, since the bytes carry no field tags.
 */
#include "schema/stored_side.h"

#include "common/crc32c.h"
#include "common/le_bytes.h"

namespace zudizid::schema {

void append_text(std::vector<uint8_t>& out, std::string_view text) {
  common::append_le<uint32_t>(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void append_side(std::vector<uint8_t>& out, const SideCounts& side) {
  common::append_le<uint64_t>(out, side.total);
  common::append_le<uint32_t>(out, static_cast<uint32_t>(side.order.size()));
  for (const std::string& kind : side.order) {
    // at throws if a listed kind has no counts. Names below follow hash map order, so equal counts
    // may give different bytes.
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

std::optional<SideCounts> read_side(storage::ManifestReader& in) {
  SideCounts side;
  auto total = in.number<uint64_t>();
  auto kinds = in.number<uint32_t>();
  if (!total || !kinds) return std::nullopt;
  std::uint64_t sum = 0;
  // Nothing is reserved from the stored number of kinds; the loop stops at the first read that
  // fails.
  for (uint32_t k = 0; k < *kinds; ++k) {
    auto kind = in.text();
    auto records = in.number<uint64_t>();
    auto names = in.number<uint32_t>();
    if (!kind || !records || !names || *records == 0) return std::nullopt;
    auto [it, fresh] = side.kinds.try_emplace(*kind);
    if (!fresh) return std::nullopt;
    side.order.push_back(std::move(*kind));
    it->second.records = *records;
    // An unsigned sum that wraps comes out smaller than before, so a wrapped sum cannot pass for
    // the stored total.
    if (sum + *records < sum) return std::nullopt;
    sum += *records;
    for (uint32_t n = 0; n < *names; ++n) {
      auto name = in.text();
      auto carriers = in.number<uint64_t>();
      // A record counts at most once per name, so a name cannot have more carriers than its kind
      // has records.
      if (!name || !carriers || *carriers == 0 || *carriers > *records) return std::nullopt;
      if (!it->second.names.emplace(std::move(*name), *carriers).second) return std::nullopt;
    }
  }
  if (sum != *total) return std::nullopt;
  side.total = *total;
  return side;
}

std::vector<uint8_t> begin_sealed(std::uint8_t version) {
  std::vector<uint8_t> out;
  common::append_le<uint8_t>(out, version);
  return out;
}

// This must come last: bytes appended afterwards would not be covered.
void seal(std::vector<uint8_t>& out) { common::append_le<uint32_t>(out, common::crc32c(0, out.data(), out.size())); }

std::expected<storage::ManifestReader, std::string> open_sealed(std::span<const uint8_t> bytes, std::uint8_t version) {
  // Five bytes are the least possible, one for the version and four for the checksum; testing the
  // size first keeps the subtraction from wrapping.
  if (bytes.size() < 5 || common::load_le<uint32_t>(bytes.data() + bytes.size() - 4) !=
                              common::crc32c(0, bytes.data(), bytes.size() - 4)) {
    return std::unexpected("it does not match its checksum");
  }
  storage::ManifestReader in(bytes.first(bytes.size() - 4));
  auto stored = in.number<uint8_t>();
  if (!stored || *stored != version) return std::unexpected("it is of another version");
  return in;
}

std::vector<uint8_t> encode_edge_tally(const SideCounts& edges) {
  std::vector<uint8_t> out = begin_sealed(kEdgeTallyVersion);
  append_side(out, edges);
  seal(out);
  return out;
}

std::expected<SideCounts, std::string> decode_edge_tally(std::span<const uint8_t> bytes) {
  auto in = open_sealed(bytes, kEdgeTallyVersion);
  if (!in) return std::unexpected(std::move(in.error()));
  auto side = read_side(*in);
  // The reader was given the bytes without the checksum, so done also refuses leftovers after the
  // side. An empty side seals to 17 bytes: 1 for the version, 12 for the body and 4 for the
  // checksum.
  if (!side || !in->done()) return std::unexpected("it does not read back");
  return std::move(*side);
}

}  // namespace zudizid::schema
