// An index for the explanation tests: "body" (text with positions), "id"
// (indexed u64, stored), "num" (fast u64, not indexed), "tag" (raw text);
// segments written from rows, with deleted rows gone from the searcher.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "fulltext/core/searcher.h"
#include "fulltext/directory/ram_directory.h"
#include "fulltext/indexer/segment_writer.h"
#include "fulltext/query/explanation.h"

namespace fendral::testing {

// One document of a segment. A deleted row is still written and keeps its doc id; it is only
// masked when the segment is opened.
struct ExplainRow {
  std::vector<std::string> words;
  uint64_t num = 0;
  std::string tag = "t";
  bool deleted = false;
};

struct ExplainCorpus {
  index::FendralIndex index;
  // These ids are positions in the order create() adds the fields, so the two must change
  // together.
  schema::Field body = 0, id = 1, num = 2, tag = 3;
  // Keeps the rows as given, deleted ones included, so tests can work out expected values from
  // them.
  std::vector<std::vector<ExplainRow>> segments{};
  std::shared_ptr<const core::Searcher> searcher{};

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. open() returns void
  // and can stop at the first failure.
  static ExplainCorpus create() {
    schema::SchemaBuilder b;
    schema::TextOptions text;
    text.indexing = schema::TextFieldIndexing{};
    text.indexing->record = schema::RecordOption::WithFreqsAndPositions;
    b.add_field({"body", schema::FieldType::str(text)});
    schema::NumericOptions id;
    id.indexed = id.stored = true;
    b.add_field({"id", schema::FieldType::u64(id)});
    schema::NumericOptions fast;
    fast.fast = true;
    b.add_field({"num", schema::FieldType::u64(fast)});
    schema::TextOptions raw;
    raw.indexing = schema::TextFieldIndexing{};
    raw.indexing->tokenizer = "raw";
    b.add_field({"tag", schema::FieldType::str(raw)});
    auto dir = ManagedDirectory::wrap(std::make_unique<RamDirectory>());
    EXPECT_TRUE(dir);
    index::IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;
    auto idx = index::FendralIndex::create(*dir, b.build(), settings);
    EXPECT_TRUE(idx);
    return ExplainCorpus{std::move(*idx)};
  }

  // Writes the segments (ids count across them) and opens the searcher.
  void open(std::vector<std::vector<ExplainRow>> segs) {
    segments = std::move(segs);
    std::vector<std::shared_ptr<const index::SegmentReader>> readers;
    // Deleted rows use up an id too, so segments of 2 and 3 rows get ids 0 to 1 and 2 to 4.
    uint64_t next_id = 0;
    for (const auto& seg : segments) {
      auto w = indexer::SegmentWriter::create(20'000'000, index, index.new_segment_meta());
      ASSERT_TRUE(w);
      // One bit per row, set for rows that stay. Rows are added in order, so bit i has to match
      // doc id i.
      BitSetBuilder alive(static_cast<uint32_t>(seg.size()));
      bool any_deleted = false;
      for (size_t i = 0; i < seg.size(); ++i) {
        schema::CompactDoc d;
        EXPECT_TRUE(d.add_field_value(id, schema::OwnedValue(next_id++)));
        // The words are joined with spaces into one text, so {"a", "b"} is indexed from "a b".
        EXPECT_TRUE(d.add_field_value(body, schema::OwnedValue(fmt::format("{}", fmt::join(seg[i].words, " ")))));
        EXPECT_TRUE(d.add_field_value(num, schema::OwnedValue(seg[i].num)));
        EXPECT_TRUE(d.add_field_value(tag, schema::OwnedValue(seg[i].tag)));
        EXPECT_TRUE((*w)->add_document({i, d}));
        if (seg[i].deleted) {
          any_deleted = true;
        } else {
          alive.insert(static_cast<uint32_t>(i));
        }
      }
      // Must come before finalize, which takes the writer over by move; the segment and its
      // document count are read from the writer here.
      auto meta = (*w)->segment().with_max_doc((*w)->max_doc());
      ASSERT_TRUE(indexer::SegmentWriter::finalize(std::move(*w)));
      // A placeholder error that both branches below overwrite.
      Result<std::shared_ptr<const index::SegmentReader>> reader = fail(FendralError::invalid_argument("unset"));
      if (any_deleted) {
        // The builder's bits are serialized and reopened as the read-only set that the reader
        // takes.
        auto set = ReadOnlyBitSet::open(OwnedBytes::from_vector(alive.serialize()));
        ASSERT_TRUE(set);
        reader = index::SegmentReader::open(index, meta, std::move(*set));
      } else {
        reader = index::SegmentReader::open(index, meta);
      }
      ASSERT_TRUE(reader) << reader.error().display();
      readers.push_back(*reader);
    }
    // Readers are passed in the order of the given segments, so a segment's position in segments
    // is also its position here.
    auto s = core::Searcher::create(index.schema(), std::move(readers), 0);
    ASSERT_TRUE(s);
    searcher = *s;
  }

  schema::Term word(std::string_view w) const { return schema::Term::from_field_text(body, w); }
};

// The descriptions of a tree: "desc [context] {child; child}".
inline std::string shape(const query::Explanation& e) {
  // Walks the tree depth first and reads no scores, so tests can compare structure without
  // depending on floating-point values.
  std::string out = e.description();
  if (e.context()) out += fmt::format(" [{}]", fmt::join(*e.context(), ", "));
  if (e.details()) {
    std::vector<std::string> children;
    for (const auto& c : *e.details()) children.push_back(shape(c));
    // Doubled braces are fmt's escape for literal ones, so children a and b print as " {a; b}".
    out += fmt::format(" {{{}}}", fmt::join(children, "; "));
  }
  return out;
}

}  // namespace fendral::testing
