/*
 * Stores a map from label to ids as one manifest and a run of pieces per label, and reads it back.
 * The writer stages everything into one write set and uses the manifest already stored to find the
 * pieces the new lists leave behind. The reader takes the number and exact size of the pieces from
 * the manifest's counts. A store read that fails is an error, while contents that do not fit give
 * none, so the caller can fall back on the records.
 */
#include "storage/label_lists.h"

#include <cstring>
#include <span>

#include "common/le_bytes.h"
#include "common/log.h"
#include "storage/clean_close.h"
#include "storage/manifest_reader.h"
#include "storage/storage.h"
#include "storage/write_set.h"

namespace zudizid::storage {

namespace {

constexpr const char* kTarget = "zudizid::graph";
constexpr std::size_t kIdBytes = 16;

struct ManifestEntry {
  std::string label;
  std::uint64_t ids = 0;
};

struct Manifest {
  bool class_nodes = false;
  std::vector<ManifestEntry> labels;
};

std::optional<Manifest> parse_manifest(std::span<const uint8_t> bytes) {
  ManifestReader in(bytes);
  Manifest out;
  auto flag = in.number<uint8_t>();
  auto count = in.number<uint32_t>();
  if (!flag || *flag > 1 || !count) return std::nullopt;
  out.class_nodes = *flag == 1;
  // Nothing is reserved from the count, which is not yet proven: a count too large fails at the
  // first entry that the remaining bytes cannot fill.
  for (uint32_t i = 0; i < *count; ++i) {
    auto label = in.text();
    auto ids = in.number<uint64_t>();
    if (!label || !ids) return std::nullopt;
    out.labels.push_back({std::move(*label), *ids});
  }
  // Bytes left after the last entry mean the count and the contents disagree, so the whole
  // manifest is refused.
  if (!in.done()) return std::nullopt;
  return out;
}

// Rounds up: 0 ids need no piece, 4096 need one and 4097 need two.
std::size_t pieces_of(std::uint64_t ids) { return static_cast<std::size_t>((ids + kLabelPieceIds - 1) / kLabelPieceIds); }

// None stands both for no manifest and for one that does not parse; only a failed read is an
// error.
DbResult<std::optional<Manifest>> stored_manifest(const storage::Storage& storage) {
  auto value = storage::read_label_lists_manifest(storage);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<Manifest>();
  return parse_manifest((*value)->bytes());
}

}  // namespace

DbResult<void> stage_label_lists(const storage::Storage& storage, const LabelLists& lists,
                                 storage::WriteSet& w) {
  auto old = stored_manifest(storage);
  if (!old) return std::unexpected(std::move(old.error()));
  std::vector<uint8_t> manifest;
  common::append_le<uint8_t>(manifest, lists.class_nodes ? 1 : 0);
  common::append_le<uint32_t>(manifest, static_cast<uint32_t>(lists.labels.size()));
  for (uint32_t l = 0; l < lists.labels.size(); ++l) {
    const auto& [label, ids] = lists.labels[l];
    common::append_le<uint32_t>(manifest, static_cast<uint32_t>(label.size()));
    manifest.insert(manifest.end(), label.begin(), label.end());
    common::append_le<uint64_t>(manifest, ids.size());
    for (std::size_t p = 0; p < pieces_of(ids.size()); ++p) {
      const std::size_t from = p * kLabelPieceIds;
      // The last piece may be short: 5000 ids make one piece of 4096 and one of 904, which is
      // 14464 bytes.
      const std::size_t n = std::min(kLabelPieceIds, ids.size() - from);
      std::vector<uint8_t> piece(n * kIdBytes);
      for (std::size_t i = 0; i < n; ++i) std::memcpy(piece.data() + i * kIdBytes, ids[from + i].bytes().data(), kIdBytes);
      if (auto r = storage::stage_label_list_piece(w, l, static_cast<uint32_t>(p), std::move(piece)); !r) {
        return r;
      }
    }
  }
  if (*old) {
    for (uint32_t l = 0; l < (*old)->labels.size(); ++l) {
      // Pieces below this number were staged above under the same keys and must stay. If a label
      // number had 3 pieces and now needs 1, pieces 1 and 2 go; a label number past the new count
      // loses all of its pieces.
      const std::size_t kept = l < lists.labels.size() ? pieces_of(lists.labels[l].second.size()) : 0;
      for (std::size_t p = kept; p < pieces_of((*old)->labels[l].ids); ++p) {
        if (auto r = storage::remove_label_list_piece(w, l, static_cast<uint32_t>(p)); !r) return r;
      }
    }
  }
  return storage::stage_label_lists_manifest(w, std::move(manifest));
}

DbResult<std::optional<LabelLists>> read_label_lists(const storage::Storage& storage) {
  auto manifest = stored_manifest(storage);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!*manifest) return std::optional<LabelLists>();
  auto unreadable = [](std::string_view why) {
    ZLOG(Warn, kTarget, "Stored label lists ignored ({}): the records are walked instead", why);
    return std::optional<LabelLists>();
  };
  LabelLists out;
  out.class_nodes = (*manifest)->class_nodes;
  out.labels.reserve((*manifest)->labels.size());
  ReadOnce once(storage);  // read back once, at an open
  for (uint32_t l = 0; l < (*manifest)->labels.size(); ++l) {
    ManifestEntry& entry = (*manifest)->labels[l];
    std::vector<Uuid> ids;
    for (std::size_t p = 0; p < pieces_of(entry.ids); ++p) {
      auto piece = storage::read_label_list_piece(storage, l, static_cast<uint32_t>(p));
      if (!piece) return std::unexpected(std::move(piece.error()));
      // The same split as in stage_label_lists, so any other size means the piece and the manifest
      // do not belong together.
      const std::size_t want = std::min<std::uint64_t>(kLabelPieceIds, entry.ids - p * kLabelPieceIds);
      if (!*piece || (*piece)->size() != want * kIdBytes) return unreadable("a piece is missing or of another size");
      // The pieces exist, so the count is real: reserve once.
      if (p == 0) ids.reserve(static_cast<std::size_t>(entry.ids));
      const uint8_t* at = (*piece)->data();
      for (std::size_t i = 0; i < want; ++i, at += kIdBytes) {
        Uuid::Bytes bytes;
        std::memcpy(bytes.data(), at, kIdBytes);
        const Uuid id(bytes);
        // The comparison runs across piece boundaries too, and an equal id is refused like a
        // smaller one.
        if (!ids.empty() && !(ids.back() < id)) return unreadable("ids out of order");
        ids.push_back(id);
      }
    }
    // A label with a count of 0 has no pieces and comes back with an empty list.
    out.labels.emplace_back(std::move(entry.label), std::move(ids));
  }
  return std::optional<LabelLists>(std::move(out));
}

}  // namespace zudizid::storage
