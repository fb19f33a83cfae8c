#include "graph/hash_lists.h"

#include <atomic>
#include <cstring>
#include <span>

#include "common/crc32c.h"
#include "common/le_bytes.h"
#include "common/log.h"
#include "common/msgpack.h"
#include "common/parallel.h"
#include "graph/manifest_reader.h"
#include "storage/clean_close.h"

namespace zudizid::graph {

// Named, not anonymous: the label lists' file has helpers of the same names
// in the same unity build.
namespace hash_lists_internal {

constexpr const char* kTarget = "zudizid::graph";
constexpr std::size_t kIdBytes = 16;

void append_text(std::vector<uint8_t>& out, std::string_view text) {
  common::append_le<uint32_t>(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

struct PieceInfo {
  uint32_t bytes = 0;
  uint32_t crc = 0;
};

struct ManifestIndex {
  std::string name, label, property;
  std::uint64_t entries = 0;
  std::vector<PieceInfo> pieces;
};

struct Manifest {
  std::string stamp;
  std::vector<ManifestIndex> indexes;
};

// None when the bytes are not a manifest of this version.
std::optional<Manifest> parse_manifest(std::span<const uint8_t> bytes) {
  ManifestReader in(bytes);
  Manifest out;
  auto version = in.number<uint8_t>();
  if (!version || *version != kHashListsVersion) return std::nullopt;
  auto stamp = in.text();
  auto count = in.number<uint32_t>();
  if (!stamp || !count) return std::nullopt;
  out.stamp = std::move(*stamp);
  for (uint32_t i = 0; i < *count; ++i) {
    ManifestIndex index;
    auto name = in.text();
    auto label = in.text();
    auto property = in.text();
    auto entries = in.number<uint64_t>();
    auto pieces = in.number<uint32_t>();
    if (!name || !label || !property || !entries || !pieces) return std::nullopt;
    index.name = std::move(*name);
    index.label = std::move(*label);
    index.property = std::move(*property);
    index.entries = *entries;
    for (uint32_t p = 0; p < *pieces; ++p) {
      auto size = in.number<uint32_t>();
      auto crc = in.number<uint32_t>();
      if (!size || !crc) return std::nullopt;
      index.pieces.push_back({*size, *crc});
    }
    out.indexes.push_back(std::move(index));
  }
  if (!in.done()) return std::nullopt;
  return out;
}

// The pieces of one index: whole keys, a new piece once one passes
// kHashPieceBytes.
std::vector<std::vector<uint8_t>> encode_pieces(const index::HashIndex& index, std::uint64_t& entries) {
  std::vector<std::vector<uint8_t>> pieces(1);
  entries = 0;
  index.visit_lists([&](const PropertyValue& key, std::span<const Uuid> ids) {
    if (pieces.back().size() >= kHashPieceBytes) pieces.emplace_back();
    std::vector<uint8_t>& out = pieces.back();
    common::msgpack::Writer writer(out);
    key.to_msgpack(writer);
    common::append_le<uint32_t>(out, static_cast<uint32_t>(ids.size()));
    for (const Uuid& id : ids) out.insert(out.end(), id.bytes().begin(), id.bytes().end());
    entries += ids.size();
  });
  if (pieces.back().empty()) pieces.pop_back();
  return pieces;
}

// The entries of one piece, in its order; none when it does not decode.
std::optional<index::RecordSource::ValueEntries> decode_piece(std::span<const uint8_t> bytes) {
  index::RecordSource::ValueEntries out;
  common::msgpack::Reader reader(bytes);
  while (reader.remaining() > 0) {
    auto head = reader.read_head();
    if (!head) return std::nullopt;
    auto key = PropertyValue::read_msgpack(reader, *head);
    if (!key) return std::nullopt;
    std::span<const uint8_t> rest = reader.rest();
    if (rest.size() < 4) return std::nullopt;
    const uint32_t n = common::load_le<uint32_t>(rest.data());
    if (n == 0 || (rest.size() - 4) / kIdBytes < n) return std::nullopt;
    const uint8_t* at = rest.data() + 4;
    for (uint32_t i = 0; i < n; ++i, at += kIdBytes) {
      Uuid::Bytes id;
      std::memcpy(id.data(), at, kIdBytes);
      out.emplace_back(i + 1 == n ? std::move(*key) : key->clone(), Uuid(id));
    }
    reader = common::msgpack::Reader(rest.subspan(4 + std::size_t{n} * kIdBytes));
  }
  return out;
}

}  // namespace hash_lists_internal

DbResult<void> stage_hash_lists(const storage::Storage& storage, const index::IndexManager& indexes,
                                const std::string& stamp, storage::WriteSet& w) {
  auto old = storage::read_hash_lists_manifest(storage);
  if (!old) return std::unexpected(std::move(old.error()));
  std::optional<hash_lists_internal::Manifest> previous = *old ? hash_lists_internal::parse_manifest((*old)->bytes()) : std::nullopt;
  std::vector<uint8_t> manifest;
  common::append_le<uint8_t>(manifest, kHashListsVersion);
  hash_lists_internal::append_text(manifest, stamp);
  std::vector<uint8_t> listing;
  uint32_t count = 0;
  std::vector<std::size_t> kept;  // pieces written, per index number
  auto visited = indexes.visit_hash_indexes([&](const std::string& name, const std::string& label,
                                                const std::string& property,
                                                const index::HashIndex& index) -> DbResult<void> {
    std::uint64_t entries = 0;
    auto pieces = hash_lists_internal::encode_pieces(index, entries);
    hash_lists_internal::append_text(listing, name);
    hash_lists_internal::append_text(listing, label);
    hash_lists_internal::append_text(listing, property);
    common::append_le<uint64_t>(listing, entries);
    common::append_le<uint32_t>(listing, static_cast<uint32_t>(pieces.size()));
    for (uint32_t p = 0; p < pieces.size(); ++p) {
      common::append_le<uint32_t>(listing, static_cast<uint32_t>(pieces[p].size()));
      common::append_le<uint32_t>(listing, common::crc32c(0, pieces[p].data(), pieces[p].size()));
      if (auto r = storage::stage_hash_list_piece(w, count, p, std::move(pieces[p])); !r) return r;
    }
    kept.push_back(pieces.size());
    ++count;
    return {};
  });
  if (!visited) return visited;
  if (previous) {
    for (uint32_t i = 0; i < previous->indexes.size(); ++i) {
      for (std::size_t p = i < kept.size() ? kept[i] : 0; p < previous->indexes[i].pieces.size(); ++p) {
        if (auto r = storage::remove_hash_list_piece(w, i, static_cast<uint32_t>(p)); !r) return r;
      }
    }
  }
  if (count == 0) return storage::remove_hash_lists_manifest(w);
  common::append_le<uint32_t>(manifest, count);
  manifest.insert(manifest.end(), listing.begin(), listing.end());
  return storage::stage_hash_lists_manifest(w, std::move(manifest));
}

DbResult<std::optional<StoredHashLists>> read_hash_lists(const storage::Storage& storage, const std::string& stamp) {
  auto value = storage::read_hash_lists_manifest(storage);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<StoredHashLists>();
  auto manifest = hash_lists_internal::parse_manifest((**value).bytes());
  if (!manifest) {
    ZLOG(Warn, hash_lists_internal::kTarget, "Stored hash index lists ignored (the manifest does not read back): the records are read instead");
    return std::optional<StoredHashLists>();
  }
  if (manifest->stamp != stamp) {
    ZLOG(Info, hash_lists_internal::kTarget, "Stored hash index lists are of another state of the store: the records are read instead");
    return std::optional<StoredHashLists>();
  }
  StoredHashLists out;
  for (uint32_t i = 0; i < manifest->indexes.size(); ++i) {
    const hash_lists_internal::ManifestIndex& index = manifest->indexes[i];
    std::vector<std::optional<storage::StoredValue>> raw(index.pieces.size());
    std::optional<std::string> fault;
    for (uint32_t p = 0; p < index.pieces.size() && !fault; ++p) {
      auto piece = storage::read_hash_list_piece(storage, i, p);
      if (!piece) return std::unexpected(std::move(piece.error()));
      if (!*piece) {
        fault = "a piece is missing";
      } else if ((*piece)->size() != index.pieces[p].bytes ||
                 common::crc32c(0, (*piece)->data(), (*piece)->size()) != index.pieces[p].crc) {
        fault = "a piece does not match its checksum";
      }
      raw[p] = std::move(*piece);
    }
    std::vector<std::optional<index::RecordSource::ValueEntries>> decoded(raw.size());
    if (!fault) {
      common::parallel_for(raw.size(), [&](std::size_t p) { decoded[p] = hash_lists_internal::decode_piece(raw[p]->bytes()); });
      raw.clear();
      for (const auto& piece : decoded) {
        if (!piece) fault = "a piece does not decode";
      }
    }
    index::RecordSource::ValueEntries entries;
    if (!fault) {
      std::size_t total = 0;
      for (const auto& piece : decoded) total += piece->size();
      if (total != index.entries) {
        fault = "the entries do not add up to the count";
      } else {
        entries.reserve(total);
        for (auto& piece : decoded) {
          for (auto& entry : *piece) entries.push_back(std::move(entry));
          piece.reset();
        }
      }
    }
    if (fault) {
      ZLOG(Warn, hash_lists_internal::kTarget, "Stored lists of hash index {} ignored ({}): the records are read instead", index.name, *fault);
      continue;
    }
    out.entries.insert_or_assign(StoredHashLists::Key{index.label, index.property}, std::move(entries));
  }
  return std::optional<StoredHashLists>(std::move(out));
}

}  // namespace zudizid::graph
