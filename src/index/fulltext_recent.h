// The documents of a full-text index that commits gave it but its files do
// not hold yet, searchable from memory.
//
// Each node changed since the last flush of the index has one entry: the
// text its document holds now, or none when its document went. Over the
// committed segments they give exactly the index the commits made: a
// searcher hides every committed document of a listed node and adds one
// segment built in memory from the listed texts. The same entries, written
// to the engine as one delete of the listed nodes followed by their texts,
// give the files that index however often they are written (a flush that
// failed half-way, a replay over files that hold part of it).
//
//   RecentChanges recent;
//   recent[id] = "big cat";                       // the node's text now
//   auto searcher = searcher_with_recent(index, *committed, merged, ids, text);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "fulltext/fendral.h"
#include "storage/node.h"

namespace zudizid::index {

// Node id -> its text now (none: no document).
using RecentChanges = std::unordered_map<Uuid, std::optional<std::string>>;
// The same over several layers, the later layer's entry winning; the texts
// belong to the layers.
using RecentView = std::unordered_map<Uuid, const std::optional<std::string>*>;

// A document of a full-text index: the node id's 16 bytes in `node_id`,
// the text in `content`.
fendral::Result<fendral::schema::CompactDoc> fulltext_document(const Uuid& node_id, const std::string& text,
                                                                fendral::schema::Field node_id_field,
                                                                fendral::schema::Field content_field);

// `committed`'s segments with every document of a node in `recent` hidden,
// and one in-memory segment of `recent`'s texts. Reads no file that a merge
// could have removed: the committed segments are shared, not reopened.
fendral::Result<std::shared_ptr<const fendral::core::Searcher>> searcher_with_recent(
    const fendral::index::FendralIndex& index, const fendral::core::Searcher& committed, const RecentView& recent,
    fendral::schema::Field node_id_field, fendral::schema::Field content_field);

}  // namespace zudizid::index
