// The format version of a full-text index directory: an index of an earlier
// format (the node id as text, or as a 16-byte term) is emptied at open (its
// owner refills it), a current one is kept, a newer one is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "fixtures.h"
#include "fulltext/fendral.h"
#include "index/fulltext_index.h"
#include "tests/support/temp_dir.h"

namespace zudizid::index {
namespace {

using namespace zudizid::testing;
namespace fs = std::filesystem;

// An index as an earlier format wrote it, holding one document: version 1
// (no format file) had "node_id" as 36 characters of text, version 2 as an
// indexed 16-byte term.
void write_earlier_format(const fs::path& dir, int version) {
  fendral::schema::SchemaBuilder b;
  if (version == 1) {
    fendral::schema::TextOptions as_text;
    as_text.indexing = fendral::schema::TextFieldIndexing{fendral::schema::RecordOption::Basic, true, "raw"};
    as_text.stored = true;
    b.add_field({"node_id", fendral::schema::FieldType::str(as_text)});
  } else {
    fendral::schema::BytesOptions as_term;
    as_term.indexed = true;
    as_term.stored = true;
    b.add_field({"node_id", fendral::schema::FieldType::bytes(as_term)});
  }
  fendral::schema::TextOptions content;
  content.indexing =
      fendral::schema::TextFieldIndexing{fendral::schema::RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_field({"content", fendral::schema::FieldType::str(content)});
  auto mmap = fendral::MmapDirectory::open(dir.string());
  ASSERT_TRUE(mmap);
  auto managed = fendral::ManagedDirectory::wrap(std::make_unique<fendral::MmapDirectory>(std::move(*mmap)));
  ASSERT_TRUE(managed);
  auto index = fendral::index::FendralIndex::create(*managed, b.build(), {});
  ASSERT_TRUE(index);
  auto writer = fendral::indexer::IndexWriter::create_with_workers(*index, FullTextIndex::kWriterBudget, 1);
  ASSERT_TRUE(writer);
  fendral::schema::CompactDoc doc;
  if (version == 1) {
    ASSERT_TRUE(doc.add_text(0, id(1).to_string()));
  } else {
    const Uuid node = id(1);
    const auto& bytes = node.bytes();
    ASSERT_TRUE(doc.add_field_value(
        0, fendral::schema::OwnedValue(fendral::schema::BytesValue{std::vector<std::uint8_t>(bytes.begin(), bytes.end())})));
  }
  ASSERT_TRUE(doc.add_text(1, "cat"));
  ASSERT_TRUE((*writer)->add_document(std::move(doc)));
  auto prepared = (*writer)->prepare_commit();
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(prepared->commit());
  if (version > 1) std::ofstream(dir / "zudizid_format", std::ios::trunc) << version << "\n";
}

std::string format_of(const fs::path& dir) {
  std::ifstream in(dir / "zudizid_format");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FullTextFormat, EarlierFormatsAreEmptiedCurrentIsKeptNewerIsRefused) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    TempDir tmp("zudizid-fulltext-format");
    const fs::path dir = tmp.path() / "fulltext_Doc_body";
    fs::create_directories(dir);
    write_earlier_format(dir, version);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    {
      auto index = FullTextIndex::open(dir);
      ASSERT_TRUE(index) << index.error().display();
      EXPECT_TRUE((*index)->holds_nothing());
      EXPECT_EQ((*index)->len(), 0u);
      EXPECT_EQ(format_of(dir), "3\n");
      ASSERT_TRUE((*index)->insert(Str("big cat"), id(2)));
      ASSERT_TRUE((*index)->insert(Str("small cat"), id(3)));
      // Written to the files (an index left without a flush is refilled by
      // its owner).
      ASSERT_TRUE((*index)->flush());
    }
    {
      auto index = FullTextIndex::open(dir);
      ASSERT_TRUE(index) << index.error().display();
      EXPECT_EQ((*index)->len(), 2u);
      auto hits = (*index)->query({IndexQuery::FullText{"cat"}});
      ASSERT_TRUE(hits);
      EXPECT_EQ(*hits, (std::vector<Uuid>{id(2), id(3)}));
      // A delete by id reaches exactly that node's document.
      ASSERT_TRUE((*index)->remove(Null(), id(2)));
      EXPECT_EQ((*index)->len(), 1u);
      hits = (*index)->query({IndexQuery::FullText{"cat"}});
      ASSERT_TRUE(hits);
      EXPECT_EQ(*hits, std::vector<Uuid>{id(3)});
    }
    std::ofstream(dir / "zudizid_format", std::ios::trunc) << "4\n";
    auto newer = FullTextIndex::open(dir);
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error().display(),
              "Index error: Failed to open or create index: format version 4 is newer than this build's 3");
  }
}

}  // namespace
}  // namespace zudizid::index
