/*
 * Encodes and decodes the hash index lists and the manifest that describes them. Writing packs
 * keys with their ids into pieces of bounded growth, and the manifest records each piece's size
 * and checksum. Reading parses the manifest, then fetches an index's pieces in order, checks them
 * against it, decodes them in parallel and joins the entries. Damaged content is reported as a
 * none or a reason, apart from the DbError of a failed engine read.
 */
#include "storage/hash_list_pieces.h"

#include <cstring>

#include "common/crc32c.h"
#include "common/le_bytes.h"
#include "common/msgpack.h"
#include "common/parallel.h"
#include "storage/clean_close.h"
#include "storage/manifest_reader.h"

namespace zudizid::storage {

namespace {

constexpr std::size_t kHashIdBytes = 16;

// The length goes first and no terminator follows, so the text may hold any byte. The length field
// is 32 bits wide, which bounds what can be stored.
void append_text(std::vector<uint8_t>& out, std::string_view text) {
  common::append_le<uint32_t>(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::vector<uint8_t> encode_hash_lists_manifest(const HashListsManifest& manifest) {
  std::vector<uint8_t> out;
  common::append_le<uint8_t>(out, kHashListsVersion);
  append_text(out, manifest.stamp);
  common::append_le<uint32_t>(out, static_cast<uint32_t>(manifest.indexes.size()));
  for (const HashListsManifest::Index& index : manifest.indexes) {
    append_text(out, index.name);
    append_text(out, index.label);
    append_text(out, index.property);
    common::append_le<uint64_t>(out, index.entries);
    common::append_le<uint32_t>(out, static_cast<uint32_t>(index.pieces.size()));
    for (const HashListsManifest::Piece& p : index.pieces) {
      common::append_le<uint32_t>(out, p.bytes);
      common::append_le<uint32_t>(out, p.crc);
    }
  }
  return out;
}

std::optional<HashListsManifest> parse_hash_lists_manifest(std::span<const uint8_t> bytes) {
  ManifestReader in(bytes);
  HashListsManifest out;
  auto version = in.number<uint8_t>();
  // The version is checked before anything else is read, since the layout of the remaining bytes
  // depends on it.
  if (!version || *version != kHashListsVersion) return std::nullopt;
  auto stamp = in.text();
  auto count = in.number<uint32_t>();
  if (!stamp || !count) return std::nullopt;
  out.stamp = std::move(*stamp);
  // Nothing is reserved from the stored counts. A count larger than the data runs out of bytes,
  // and the first empty read ends the parse.
  for (uint32_t i = 0; i < *count; ++i) {
    HashListsManifest::Index index;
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
  // Leftover bytes mean the counts and the content disagree, so the whole manifest is refused.
  if (!in.done()) return std::nullopt;
  return out;
}

void append_hash_list(std::vector<std::vector<uint8_t>>& pieces, const PropertyValue& key,
                      std::span<const common::Uuid> ids) {
  // The size is tested before appending, so a key and its ids are never split over two pieces. A
  // last piece of 1048575 bytes still takes the next key whole, however long its list; at 1048576
  // a new piece is started. `ids` must not be empty, because the decoder refuses a key with no
  // ids.
  if (pieces.empty() || pieces.back().size() >= kHashPieceBytes) pieces.emplace_back();
  std::vector<uint8_t>& out = pieces.back();
  common::msgpack::Writer writer(out);
  key.to_msgpack(writer);
  common::append_le<uint32_t>(out, static_cast<uint32_t>(ids.size()));
  for (const common::Uuid& id : ids) out.insert(out.end(), id.bytes().begin(), id.bytes().end());
}

std::optional<HashListEntries> decode_hash_list_piece(std::span<const uint8_t> bytes) {
  std::vector<std::pair<PropertyValue, common::Uuid>> out;
  common::msgpack::Reader reader(bytes);
  while (reader.remaining() > 0) {
    auto head = reader.read_head();
    if (!head) return std::nullopt;
    auto key = PropertyValue::read_msgpack(reader, *head);
    if (!key) return std::nullopt;
    std::span<const uint8_t> rest = reader.rest();
    if (rest.size() < 4) return std::nullopt;
    const uint32_t n = common::load_le<uint32_t>(rest.data());
    // Dividing the space left avoids the overflow that multiplying `n` could bring. With 36 bytes
    // left, 32 remain after the count, which is room for 2 ids, so n = 3 is refused.
    if (n == 0 || (rest.size() - 4) / kHashIdBytes < n) return std::nullopt;
    const uint8_t* at = rest.data() + 4;
    for (uint32_t i = 0; i < n; ++i, at += kHashIdBytes) {
      common::Uuid::Bytes id;
      std::memcpy(id.data(), at, kHashIdBytes);
      // Each entry owns its key: the earlier ids get clones and the last one takes the original.
      // Since `n` is at least 1, the key is moved exactly once, after its last clone.
      out.emplace_back(i + 1 == n ? std::move(*key) : key->clone(), common::Uuid(id));
    }
    // The count and ids are raw bytes, not MessagePack, so a new reader starts behind them: for n
    // = 2 that is 4 + 32 = 36 bytes into `rest`.
    reader = common::msgpack::Reader(rest.subspan(4 + std::size_t{n} * kHashIdBytes));
  }
  return out;
}

DbResult<std::optional<std::optional<HashListsManifest>>> stored_hash_lists_manifest(const Storage& storage) {
  auto value = read_hash_lists_manifest(storage);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  // The extra optional keeps "stored but unreadable" (inner none) apart from "not stored" (outer
  // none, above).
  return std::optional<std::optional<HashListsManifest>>(parse_hash_lists_manifest((*value)->bytes()));
}

DbResult<std::expected<HashListEntries, std::string>> read_hash_list_entries(const Storage& storage, uint32_t i,
                                                                           const HashListsManifest::Index& listed) {
  using Read = std::expected<HashListEntries, std::string>;
  // A fault is a successful DbResult that holds a reason; only a failed engine read becomes a
  // DbError.
  auto fault = [](const char* why) { return Read(std::unexpect, why); };
  std::vector<std::optional<StoredValue>> raw(listed.pieces.size());
  for (uint32_t p = 0; p < listed.pieces.size(); ++p) {
    auto piece = read_hash_list_piece(storage, i, p);
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) return fault("a piece is missing");
    // The size is compared first, so the checksum is computed only over a piece of the listed
    // length.
    if ((*piece)->size() != listed.pieces[p].bytes ||
        common::crc32c(0, (*piece)->data(), (*piece)->size()) != listed.pieces[p].crc) {
      return fault("a piece does not match its checksum");
    }
    raw[p] = std::move(*piece);
  }
  std::vector<std::optional<HashListEntries>> decoded(raw.size());
  // The vector already has its full size and each task writes only its own slot, so the tasks need
  // no lock.
  common::parallel_for(raw.size(), [&](std::size_t p) { decoded[p] = decode_hash_list_piece(raw[p]->bytes()); });
  // The raw pieces are released before the joined list is allocated, which keeps the peak of
  // memory down.
  raw.clear();
  std::size_t total = 0;
  for (const auto& piece : decoded) {
    if (!piece) return fault("a piece does not decode");
    total += piece->size();
  }
  // The sum is checked against the manifest before joining, and then serves as the exact size to
  // reserve.
  if (total != listed.entries) return fault("the entries do not add up to the count");
  HashListEntries entries;
  entries.reserve(total);
  for (auto& piece : decoded) {
    for (auto& entry : *piece) entries.push_back(std::move(entry));
    // Frees each piece as soon as its entries have moved, so the decoded pieces and the joined
    // list do not stay in memory together.
    piece.reset();
  }
  return Read(std::move(entries));
}

}  // namespace zudizid::storage
