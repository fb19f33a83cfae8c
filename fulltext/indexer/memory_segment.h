// Segments read beside a committed index without a commit: documents not
// yet written to the index's files, and committed segments with documents
// deleted since. Neither touches the index's directory, so both work on a
// full disk.
//
//   auto recent = memory_segment(index, std::move(docs));    // in RAM
//   auto trimmed = hide_matches(*committed_reader, weight);  // same files
//   Searcher::create(schema, {trimmed, recent}, opstamp);
#pragma once

#include <memory>
#include <vector>

#include "fulltext/index/index.h"
#include "fulltext/index/segment_reader.h"
#include "fulltext/query/weight.h"
#include "fulltext/schema/document/compact_doc.h"

namespace fendral::indexer {

// One segment of `docs` (doc ids in their order), built on the calling
// thread in a directory in memory with `like`'s schema and analyzers; null
// for no documents. A document the schema refuses fails the whole segment.
Result<std::shared_ptr<const index::SegmentReader>> memory_segment(const index::FendralIndex& like,
                                                                   std::vector<schema::CompactDoc> docs);

// `reader`'s segment with the live documents `weight` matches hidden as
// well (weight built with scoring disabled); `reader` itself when it
// matches none of them.
Result<std::shared_ptr<const index::SegmentReader>> hide_matches(const std::shared_ptr<const index::SegmentReader>& reader,
                                                                 const query::Weight& weight);

}  // namespace fendral::indexer
