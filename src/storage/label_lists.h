// The label map stored by a clean close, so that the next open loads it
// instead of walking every node record.
//
//   "meta:label_lists"   the manifest: u8 class_nodes (0 or 1), u32 number of
//                        labels, then per label u32 name length, the name's
//                        bytes and u64 number of ids; little-endian
//   "lbl:{l}:{p}"        piece p of label number l (clean_close.h):
//                        the label's ids from p * kLabelPieceIds on, up to
//                        kLabelPieceIds of them, 16 bytes each, ascending
//
// The lists are read only while the clean-close marker says they went with
// it (storage::keys::marker_has_labels: the marker goes in the same batch, and the
// first write after it removes it): then they are the map as the close left
// it. A manifest or piece that does
// not read back exactly (sizes, order) is ignored, and the open walks the
// records instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/uuid.h"
#include "storage/db_error.h"

namespace zudizid::storage {

class Storage;
class WriteSet;

inline constexpr std::size_t kLabelPieceIds = 4096;

// The label map as a clean close stores it: each label's ids ascending;
// `class_nodes` is false only when no Class node was loaded or added since
// the map was built.
struct LabelLists {
  std::vector<std::pair<std::string, std::vector<common::Uuid>>> labels;
  bool class_nodes = false;
};

// Stages the manifest and the pieces of `lists` into `w`, with the removal
// of the pieces an earlier manifest listed that these do not overwrite.
DbResult<void> stage_label_lists(const Storage& storage, const LabelLists& lists,
                                 WriteSet& w);

// The stored lists; none when there is no manifest or it or a piece does not
// read back.
DbResult<std::optional<LabelLists>> read_label_lists(const Storage& storage);

}  // namespace zudizid::storage
