#include "graph/stored_schema.h"

#include "common/crc32c.h"
#include "common/le_bytes.h"
#include "common/log.h"
#include "storage/manifest_reader.h"
#include "graph/state/label_map.h"
#include "storage/clean_close.h"

namespace zudizid::graph {

namespace stored_schema_internal {

constexpr const char* kTarget = "zudizid::graph";

void put_text(std::vector<uint8_t>& out, std::string_view text) {
  common::append_le<uint32_t>(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void put_side(std::vector<uint8_t>& out, const schema::SideCounts& side) {
  common::append_le<uint64_t>(out, side.total);
  common::append_le<uint32_t>(out, static_cast<uint32_t>(side.order.size()));
  for (const std::string& kind : side.order) {
    const schema::KindCounts& counts = side.kinds.at(kind);
    put_text(out, kind);
    common::append_le<uint64_t>(out, counts.records);
    common::append_le<uint32_t>(out, static_cast<uint32_t>(counts.names.size()));
    for (const auto& [name, carriers] : counts.names) {
      put_text(out, name);
      common::append_le<uint64_t>(out, carriers);
    }
  }
}

// None unless the side reads back whole and adds up: every kind once with
// at least one record, the records summing to the total, each name carried
// by at least one of its kind's records and by no more than all of them.
std::optional<schema::SideCounts> read_side(storage::ManifestReader& in) {
  schema::SideCounts side;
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
    if (!fresh) return std::nullopt;
    side.order.push_back(std::move(*kind));
    it->second.records = *records;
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

// Why the tally does not fit what the open knows; none when it does.
std::optional<std::string> disagreement(const schema::SchemaTally& tally, const SchemaFacts& facts) {
  if (facts.nodes && *facts.nodes != tally.nodes.total) return "its node total is not the stored node count";
  if (facts.edges && *facts.edges != tally.edges.total) return "its edge total is not the stored edge count";
  if (facts.labels != nullptr) {
    std::uint64_t listed = 0;
    for (const std::string& label : tally.nodes.order) {
      const std::uint64_t records = tally.nodes.kinds.at(label).records;
      if (facts.labels->count(label).value_or(0) != records) return "a label's count is not its stored list's";
      listed += records;
    }
    if (listed != facts.labels->total()) return "the stored label lists hold other labels";
  }
  return std::nullopt;
}

}  // namespace stored_schema_internal

std::vector<uint8_t> encode_schema_tally(const schema::SchemaTally& tally, std::string_view stamp) {
  std::vector<uint8_t> out;
  common::append_le<uint8_t>(out, kSchemaTallyVersion);
  stored_schema_internal::put_text(out, stamp);
  stored_schema_internal::put_side(out, tally.nodes);
  stored_schema_internal::put_side(out, tally.edges);
  common::append_le<uint32_t>(out, common::crc32c(0, out.data(), out.size()));
  return out;
}

std::expected<schema::SchemaTally, std::string> decode_schema_tally(std::span<const uint8_t> bytes,
                                                                    std::string_view stamp) {
  if (bytes.size() < 5 || common::load_le<uint32_t>(bytes.data() + bytes.size() - 4) !=
                              common::crc32c(0, bytes.data(), bytes.size() - 4)) {
    return std::unexpected("it does not match its checksum");
  }
  storage::ManifestReader in(bytes.first(bytes.size() - 4));
  auto version = in.number<uint8_t>();
  if (!version || *version != kSchemaTallyVersion) return std::unexpected("it is of another version");
  auto stored_stamp = in.text();
  if (!stored_stamp) return std::unexpected("it does not read back");
  if (*stored_stamp != stamp) return std::unexpected(std::string());
  schema::SchemaTally tally;
  auto nodes = stored_schema_internal::read_side(in);
  auto edges = nodes ? stored_schema_internal::read_side(in) : std::nullopt;
  if (!nodes || !edges || !in.done()) return std::unexpected("it does not read back");
  tally.nodes = std::move(*nodes);
  tally.edges = std::move(*edges);
  return tally;
}

DbResult<void> stage_schema_tally(const schema::SchemaCache& cache, std::string_view stamp, storage::WriteSet& w) {
  auto tally = cache.current_tally();
  if (!tally) return storage::remove_schema_tally(w);
  return storage::stage_schema_tally(w, encode_schema_tally(*tally, stamp));
}

DbResult<bool> load_stored_schema_tally(const storage::Storage& storage, std::string_view stamp,
                                        const SchemaFacts& facts, schema::SchemaCache& cache) {
  using stored_schema_internal::kTarget;
  auto value = storage::read_schema_tally(storage);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) {
    ZLOG(Warn, kTarget, "No stored schema summary: the first schema read counts the records");
    return false;
  }
  auto tally = decode_schema_tally((**value).bytes(), stamp);
  if (!tally) {
    if (tally.error().empty()) {
      ZLOG(Info, kTarget, "The stored schema summary is of another state of the store: the first schema read counts the records");
    } else {
      ZLOG(Warn, kTarget, "Stored schema summary ignored ({}): the first schema read counts the records", tally.error());
    }
    return false;
  }
  if (auto why = stored_schema_internal::disagreement(*tally, facts)) {
    ZLOG(Warn, kTarget, "Stored schema summary ignored ({}): the first schema read counts the records", *why);
    return false;
  }
  cache.install(std::move(*tally));
  return true;
}

}  // namespace zudizid::graph
