// The label map stored by a clean close, so that the next open loads it
// instead of walking every node record.
//
//   "meta:label_lists"   the manifest: u8 class_nodes (0 or 1), u32 number of
//                        labels, then per label u32 name length, the name's
//                        bytes and u64 number of ids; little-endian
//   "lbl:{l}:{p}"        piece p of label number l (storage/clean_close.h):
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

#include <cstdint>
#include <optional>

#include "graph/state/label_map.h"
#include "storage/storage.h"
#include "storage/write_set.h"

namespace zudizid::graph {

inline constexpr std::size_t kLabelPieceIds = 4096;

// Stages the manifest and the pieces of `lists` into `w`, with the removal
// of the pieces an earlier manifest listed that these do not overwrite.
DbResult<void> stage_label_lists(const storage::Storage& storage, const LabelMap::Lists& lists,
                                 storage::WriteSet& w);

// The stored lists; none when there is no manifest or it or a piece does not
// read back.
DbResult<std::optional<LabelMap::Lists>> read_label_lists(const storage::Storage& storage);

}  // namespace zudizid::graph
