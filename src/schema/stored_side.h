// The stored form of one side of a SchemaTally (schema/schema_tally.h), and
// of the edge tally that every stored batch keeps in step with the edge
// records.
//
//   side         little-endian: u64 records, u32 kinds and per kind (in
//                first-appearance order) its name (u32 length, bytes), u64
//                records, u32 property names and per name the name and u64
//                records carrying it
//   edge tally   u8 version (kEdgeTallyVersion), the edge side, then a
//                u32 CRC-32C of every byte before it
//
// A side reads back only when it adds up: every kind once with at least one
// record, the records summing to the total, each name carried by at least
// one of its kind's records and by no more than all of them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema_tally.h"
#include "storage/manifest_reader.h"

namespace zudizid::schema {

void append_text(std::vector<uint8_t>& out, std::string_view text);
void append_side(std::vector<uint8_t>& out, const SideCounts& side);
std::optional<SideCounts> read_side(storage::ManifestReader& in);

// A stored copy sealed as u8 version, body, u32 CRC-32C of every byte
// before it: `begin_sealed` starts one, `seal` appends the checksum, and
// `open_sealed` gives a reader over the body, or why the bytes are no such
// copy ("it does not match its checksum", "it is of another version").
std::vector<uint8_t> begin_sealed(std::uint8_t version);
void seal(std::vector<uint8_t>& out);
std::expected<storage::ManifestReader, std::string> open_sealed(std::span<const uint8_t> bytes, std::uint8_t version);

inline constexpr std::uint8_t kEdgeTallyVersion = 1;

std::vector<uint8_t> encode_edge_tally(const SideCounts& edges);
// The side, or why the bytes are not an edge tally ("it does not match its
// checksum", "it is of another version", "it does not read back").
std::expected<SideCounts, std::string> decode_edge_tally(std::span<const uint8_t> bytes);

}  // namespace zudizid::schema
