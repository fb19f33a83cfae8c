/*
 * Drives an index manager through creation, lookup, drop and reopening, with a fake record source
 * in place of the store. A creation saves a record to metadata.bin, then fills the index from the
 * source; a second manager on the same directory reads that list and refills the indexes. The
 * tests compare the file's bytes, the log and the query answers at these steps, and make the read,
 * the save or the fill fail in between. The last ones let writes and a drop land while an index is
 * being filled.
 */
#include "index/index_manager.h"

#include <gtest/gtest.h>

#include "common/crc32c.h"
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "common/log.h"
#include "fixtures.h"
#include "index/metadata_file.h"
#include "tests/support/bytes.h"
#include "tests/support/python.h"

namespace zudizid::index {
namespace {

// A file's entries as written: followed by the checksum trailer.
std::string with_checksum(std::string entries) {
  // The checksum is taken before the marker is added, so it covers the entries only. The marker's
  // 8 bytes and the checksum's 4, lowest first, follow: an empty list, 8 bytes of count, becomes a
  // 20-byte file.
  const std::uint32_t crc = common::crc32c(entries);
  entries += std::string("ZIDXCRC\x01", 8);
  for (int i = 0; i < 4; ++i) entries += static_cast<char>((crc >> (8 * i)) & 0xff);
  return entries;
}

using namespace zudizid::testing;
using Ids = std::vector<Uuid>;
namespace fs = std::filesystem;

// Person 1 and 2 carry age, Person 3 does not; Doc 4 has a title; Concept
// 10 <- 11 <- 12 are linked by subClassOf edges (source below target).
FakeSource graph() {
  FakeSource s;
  s.nodes = {node(1, "Person", {{"age", Int(30)}}), node(2, "Person", {{"age", Int(41)}}),
             node(3, "Person"), node(4, "Doc", {{"title", Str("x")}}),
             node(10, "Concept"), node(11, "Concept"), node(12, "Concept")};
  // The "knows" edge is there to be left out: a taxonomy on subClassOf counts 3 nodes and 2 edges.
  s.edges = {edge(100, 11, 10, "subClassOf"), edge(101, 12, 11, "subClassOf"),
             edge(102, 1, 2, "knows")};
  return s;
}

bool logged(const log::ScopedCapture& cap, log::Level level, const std::string& text) {
  auto records = cap.records();
  return std::any_of(records.begin(), records.end(), [&](const log::Record& r) {
    return r.level == level && r.message == text;
  });
}

// A file replaced by a rename from a temporary one gets another inode number even when the bytes
// are equal, so this shows a rewrite that comparing contents would miss. Gives 0 when stat fails.
ino_t inode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Files built with Python's struct; "expect" is the rewritten file, or "-"
// when the file must stay as it was.
constexpr const char* kLoadScript = R"PY(
import struct
def s(t):
    b = t.encode()
    return struct.pack('<Q', len(b)) + b
def e(name, label, prop, tag, secs, size):
    return s(name) + s(label) + s(prop) + struct.pack('<IqQ', tag, secs, size)
def f(*es): return struct.pack('<Q', len(es)) + b''.join(es)
age = e('Person_age', 'Person', 'age', 0, 1700000000, 2)
tax = e('Concept_subClassOf', 'Concept', 'subClassOf', 3, 1700000000, 3)
doc = e('Doc_title', 'Doc', 'title', 1, 1700000000, 1)
age_bt = e('Person_age', 'Person', 'age', 1, 1700000001, 2)
cases = [
  ('valid', f(age, tax), None),
  ('stale_size', f(e('Person_age', 'Person', 'age', 0, 1700000000, 0)), f(age)),
  ('blank', f(e('Person_  ', 'Person', '  ', 0, 5, 0), doc), f(doc)),
  ('dup', f(age, age_bt), f(age_bt)),
  ('dup_rev', f(age_bt, age), f(age_bt)),
  ('only_blank', f(e('x_y', '\u3000', 'y', 0, 5, 0)), f()),
  ('zero', f(), None),
  ('tag4', f(e('Person_age', 'Person', 'age', 4, 0, 0)), None),
  ('truncated', f(age)[:-3], None),
  ('secs', f(e('Person_age', 'Person', 'age', 0, -2**63, 0)), None),
]
for name, data, expect in cases:
    print(name, data.hex(), expect.hex() if expect is not None else '-')
)PY";

TEST(IndexManagerLoad, RepairsRebuildsAndRewritesOnlyWhenNeeded) {
  bool ok = false;
  // A script line holds three words: the case name, the input in hex, and the expected file in hex
  // or "-". Even an empty list has its 8-byte count, so no column is blank and the reads below
  // stay in step.
  std::istringstream in(run_python(kLoadScript, "", &ok));
  ASSERT_TRUE(ok);
  struct Expect {
    std::string error;       // empty: load succeeds
    std::vector<std::string> names;  // registered indexes afterwards
    std::vector<std::pair<log::Level, std::string>> logs;
  };
  // In "dup" and "dup_rev" the entry with the later created_at stays, whichever comes first in the
  // file. "stale_size" says 0 where two Person nodes have an age, so the file is corrected.
  // "truncated" cuts 3 bytes from 71: count 8, name 18, label 14, property 11, tag 4 and time 8
  // end at byte 63, where the 8-byte size has only 5 bytes left.
  const std::map<std::string, Expect> expect = {
      {"valid", {"", {"Concept_subClassOf", "Person_age"},
                 {{log::Level::Info, "Rebuilt index Person_age with 2 entries"},
                  {log::Level::Info, "Rebuilt taxonomy index Concept_subClassOf (label=Concept, edge_type=subClassOf)"}}}},
      {"stale_size", {"", {"Person_age"}, {{log::Level::Info, "Persisting repaired index metadata"}}}},
      {"blank", {"", {"Doc_title"},
                 {{log::Level::Warn, "Skipping malformed index metadata entry: IndexMetadata { name: \"Person_  \", "
                                     "label: \"Person\", property: \"  \", index_type: Hash, created_at: "
                                     "1970-01-01T00:00:05Z, size: 0 }"}}}},
      {"dup", {"", {"Person_age"}, {}}},
      {"dup_rev", {"", {"Person_age"}, {}}},
      {"only_blank", {"", {}, {{log::Level::Warn, "No valid index metadata entries after repair"}}}},
      {"zero", {"", {}, {{log::Level::Warn, "No valid index metadata entries after repair"}}}},
      {"tag4", {"Serialization error: Failed to deserialize metadata: {file} is damaged: invalid value: integer `4`, "
                "expected variant index 0 <= i < 4", {}, {}}},
      {"truncated", {"Serialization error: Failed to deserialize metadata: {file} is damaged: unexpected end of input at byte 63",
                     {}, {}}},
      {"secs", {"Serialization error: Failed to deserialize metadata: {file} is damaged: value is not a legal timestamp: "
                "-9223372036854775808", {}, {}}},
  };
  std::string name, data_hex, expect_hex;
  int seen = 0;
  while (in >> name >> data_hex >> expect_hex) {
    SCOPED_TRACE(name);
    ++seen;
    const Expect& want = expect.at(name);
    TempDir dir;
    const fs::path file = dir.path() / "metadata.bin";
    write_file(file, unhex_string(data_hex));
    const ino_t before = inode(file);

    log::ScopedCapture cap;
    IndexManager manager(dir.path());
    FakeSource source = graph();
    auto r = manager.load_metadata(source);
    if (want.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
    } else {
      std::string error = want.error;
      error.replace(error.find("{file}"), 6, file.string());
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), error);
      EXPECT_TRUE(logged(cap, log::Level::Error, "Failed to load index metadata: " + error));
    }
    EXPECT_TRUE(logged(cap, log::Level::Info, "Loading index metadata from " + file.string()));
    for (const auto& [level, text] : want.logs) EXPECT_TRUE(logged(cap, level, text)) << text;

    std::vector<std::string> names;
    for (const auto& m : manager.list()) names.push_back(m.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, want.names);

    // The inputs have no checksum trailer. A load that repairs nothing leaves such a file as it
    // is; a repaired list is written back with the trailer, so the expected bytes go through
    // with_checksum.
    if (expect_hex == "-") {
      EXPECT_EQ(read_file(file), unhex_string(data_hex));
      EXPECT_EQ(inode(file), before) << "file was rewritten";
    } else {
      EXPECT_EQ(read_file(file), with_checksum(unhex_string(expect_hex)));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "metadata.bin.tmp"));
  }
  // Catches a script that printed fewer cases than the table has, for which the loop would just
  // end early.
  EXPECT_EQ(seen, int(expect.size()));
}

TEST(IndexManagerLoad, RebuiltIndexesAnswerQueries) {
  TempDir dir;
  FakeSource source = graph();
  {
    IndexManager first(dir.path());
    ASSERT_TRUE(first.load_metadata(source));
    ASSERT_TRUE(first.create_index(source, "Person", "age", IndexType::BTree));
    ASSERT_TRUE(first.create_index(source, "Concept", "subClassOf", IndexType::Taxonomy));
  }
  IndexManager manager(dir.path());
  // The counter belongs to the source, which the first manager used as well, so only the
  // difference tells what this load did.
  const int scans = source.node_scans;
  ASSERT_TRUE(manager.load_metadata(source));
  EXPECT_EQ(source.node_scans - scans, 1);  // one read of the nodes serves both kinds
  // Int values are compared with a Float bound by number: 30 is below 40.5 and 41 is not, so only
  // node 1 is found.
  auto older = manager.get("Person_age", {IndexQuery::LessThan{Float(40.5)}});
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(*older, Ids{id(1)});
  auto concept_ids = manager.get("Concept_subClassOf", {IndexQuery::Equals{Str("Concept")}});
  ASSERT_TRUE(concept_ids.has_value());
  EXPECT_EQ(concept_ids->size(), 1u);
  auto tax = manager.get_taxonomy();
  ASSERT_NE(tax, nullptr);
  // Indirect subclasses count too: 11 lies directly under 10, and 12 under 11.
  EXPECT_EQ(tax->all_subclasses(id(10)).size(), 2u);
  auto missing = manager.get("Person_name", {IndexQuery::Equals{Str("x")}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Index error: Index not found: Person_name");
}

TEST(IndexManagerLoad, ScanFailureLeavesRegistryEmptyAndMissingFileIsFine) {
  TempDir dir;
  FakeSource source = graph();
  {
    IndexManager first(dir.path());
    ASSERT_TRUE(first.load_metadata(source));  // no file: nothing happens
    EXPECT_FALSE(fs::exists(dir.path() / "metadata.bin"));
    ASSERT_TRUE(first.create_index(source, "Person", "age", IndexType::Hash));
  }
  source.fail_nodes = DbError::message("disk on fire");
  IndexManager manager(dir.path());
  // The file lists Person_age by now, so this load gets past the list and fails while reading
  // nodes. The error comes back unchanged, and an index that could not be filled must not stay
  // registered.
  auto r = manager.load_metadata(source);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "disk on fire");
  EXPECT_TRUE(manager.list().empty());
  EXPECT_EQ(manager.find_by_label_property("Person", "age"), std::nullopt);

  // A list that exists but cannot be read fails the open too.
  TempDir other;
  fs::create_directory(other.path() / "metadata.bin");
  IndexManager unreadable(other.path());
  // The source still fails here, yet the error is the one from the list, which shows that the list
  // is read before the nodes.
  auto read = unreadable.load_metadata(source);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(), "Failed to read metadata: Is a directory (os error 21)");
}

TEST(IndexManagerCreate, NamesDuplicatesAndPersistedSizes) {
  TempDir dir;
  FakeSource source = graph();
  IndexManager manager(dir.path());
  ASSERT_TRUE(manager.load_metadata(source));
  log::ScopedCapture cap;
  auto name = manager.create_index(source, "Person", "age", IndexType::Hash);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "Person_age");
  // The name alone decides: the pair is refused for its own type and for the others.
  for (auto type : {IndexType::Hash, IndexType::BTree, IndexType::Taxonomy}) {
    auto again = manager.create_index(source, "Person", "age", type);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "Index error: Index Person_age already exists");
  }
  EXPECT_TRUE(logged(cap, log::Level::Info, "Creating index on Person.age"));
  EXPECT_TRUE(logged(cap, log::Level::Info, "Created Hash index: Person_age"));
  // Person 3 has no age and is not counted.
  EXPECT_TRUE(logged(cap, log::Level::Info, "✅ Indexed 2 nodes in Person_age"));
  auto found = manager.get("Person_age", {IndexQuery::Equals{Int(41)}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, Ids{id(2)});

  // The file was saved before the fill: size 0 there, 2 in memory; the next
  // open corrects it.
  auto on_disk = decode_metadata(read_file(dir.path() / "metadata.bin"));
  ASSERT_TRUE(on_disk.has_value());
  ASSERT_EQ(on_disk->size(), 1u);
  EXPECT_EQ((*on_disk)[0].size, 0u);
  EXPECT_EQ(manager.list().at(0).size, 2u);
  EXPECT_EQ(manager.list().at(0).created_at.seconds, (*on_disk)[0].created_at.seconds);

  // No node has this label. Creation still succeeds, and the empty index keeps its record, one of
  // the three expected after the reopen.
  ASSERT_TRUE(manager.create_index(source, "Nobody", "x", IndexType::BTree));
  EXPECT_TRUE(logged(cap, log::Level::Info, "✅ Indexed 0 nodes in Nobody_x"));
  ASSERT_TRUE(manager.create_index(source, "Concept", "subClassOf", IndexType::Taxonomy));
  EXPECT_TRUE(logged(cap, log::Level::Info, "✅ Taxonomy index Concept_subClassOf: 3 nodes, 2 edges"));

  IndexManager reopened(dir.path());
  ASSERT_TRUE(reopened.load_metadata(source));
  EXPECT_TRUE(logged(cap, log::Level::Info, "Rebuilt index Person_age with 2 entries"));
  auto rewritten = decode_metadata(read_file(dir.path() / "metadata.bin"));
  ASSERT_TRUE(rewritten.has_value());
  ASSERT_EQ(rewritten->size(), 3u);
  for (const auto& m : *rewritten) {
    EXPECT_EQ(m.size, m.name == "Person_age" ? 2u : m.name == "Concept_subClassOf" ? 3u : 0u);
  }
}

TEST(IndexManagerCreate, LabelPropertyPairsNotJoinedNames) {
  FakeSource source;
  source.nodes = {node(1, "a_b", {{"c", Int(1)}}), node(2, "a", {{"b_c", Int(1)}})};
  IndexManager manager(std::nullopt);
  // Both pairs join to a_b_c. Lookup goes by the pair, so ("a", "b_c") finds nothing; creation
  // goes by the name, so the second pair is refused although no index covers it.
  ASSERT_TRUE(manager.create_index(source, "a_b", "c", IndexType::Hash));
  EXPECT_EQ(manager.find_by_label_property("a_b", "c"), "a_b_c");
  EXPECT_EQ(manager.find_by_label_property("a", "b_c"), std::nullopt);
  auto clash = manager.create_index(source, "a", "b_c", IndexType::Hash);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().display(), "Index error: Index a_b_c already exists");

  taxonomy::TaxonomyIndex t;
  t.register_class(id(7), "Animal");
  manager.register_taxonomy(t);
  // A taxonomy handed in directly answers under an empty label, which create_index refuses, so no
  // created index can take this pair.
  EXPECT_EQ(manager.find_by_label_property("", "taxonomy"), "_taxonomy");
  auto animal = manager.get("_taxonomy", {IndexQuery::Equals{Str("Animal")}});
  ASSERT_TRUE(animal.has_value());
  EXPECT_EQ(*animal, Ids{id(7)});
  EXPECT_EQ(manager.list().size(), 1u);  // "_taxonomy" has no record

  ASSERT_TRUE(manager.drop_index("_taxonomy"));
  EXPECT_EQ(manager.get_taxonomy(), nullptr);
}

// The load drops entries with a blank field, so creation refuses them.
TEST(IndexManagerCreate, BlankLabelOrPropertyIsRefused) {
  FakeSource source = graph();
  IndexManager manager(std::nullopt);
  // Blank means more than empty: a space with a tab and the wide space U+3000 are refused as well.
  const std::pair<std::string, std::string> cases[] = {{"", ""}, {"", "age"}, {" \t", "age"}, {"Person", "\u3000"}};
  for (const auto& [label, property] : cases) {
    auto made = manager.create_index(source, label, property, IndexType::Hash);
    ASSERT_FALSE(made.has_value()) << label << "_" << property;
    EXPECT_EQ(made.error().kind(), DbError::Kind::Index);
  }
  EXPECT_EQ(manager.create_index(source, "", "age", IndexType::Hash).error().display(),
            "Index error: Index label must not be empty or whitespace only");
  EXPECT_EQ(manager.create_index(source, "Person", "", IndexType::Hash).error().display(),
            "Index error: Index property must not be empty or whitespace only");
  EXPECT_TRUE(manager.list().empty());
}

TEST(IndexManagerCreate, FailedSaveOrFillLeavesNothingRegistered) {
  TempDir dir;
  const fs::path idx = dir.path() / "indexes";
  FakeSource source = graph();
  IndexManager manager(idx);
  ASSERT_TRUE(manager.create_index(source, "Doc", "title", IndexType::Hash));

  // A fill that fails: unregistered, and taken out of the file again.
  source.fail_nodes = DbError::message("scan failed");
  auto failed = manager.create_index(source, "Person", "age", IndexType::Hash);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "scan failed");
  EXPECT_EQ(manager.find_by_label_property("Person", "age"), std::nullopt);
  EXPECT_EQ(manager.list().size(), 1u);
  // The record is saved before the fill, so undoing a failed fill takes a second save. Without it
  // the next open would bring Person_age back.
  auto listed = decode_metadata(read_file(idx / "metadata.bin"));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Doc_title");

  // A save that fails: the directory is gone and a file sits in its place.
  source.fail_nodes.reset();
  fs::remove_all(idx);
  write_file(idx, "not a directory");
  // A path whose parent is a plain file fails with "Not a directory" whatever rights the user has,
  // so this also fails when run as root.
  auto unsaved = manager.create_index(source, "Person", "age", IndexType::BTree);
  ASSERT_FALSE(unsaved.has_value());
  EXPECT_EQ(unsaved.error().display(), "Failed to write metadata: Not a directory (os error 20)");
  EXPECT_EQ(manager.find_by_label_property("Person", "age"), std::nullopt);
  EXPECT_EQ(manager.list().size(), 1u);
  // The same failure on drop: gone from memory, error returned.
  auto dropped = manager.drop_index("Doc_title");
  // Drop takes the index out of memory even when the save fails, so an error here does not mean
  // that the index is still there.
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(manager.list().empty());
}

TEST(IndexManagerCreate, DropAndInMemory) {
  TempDir dir;
  FakeSource source = graph();
  {
    IndexManager manager(dir.path());
    log::ScopedCapture cap;
    // Dropping an unknown name succeeds and still saves: the file appears with a count of 0, eight
    // zero bytes, plus the trailer.
    ASSERT_TRUE(manager.drop_index("never_created"));
    EXPECT_TRUE(logged(cap, log::Level::Info, "Dropped index: never_created"));
    EXPECT_EQ(read_file(dir.path() / "metadata.bin"), with_checksum(std::string(8, '\0')));
    ASSERT_TRUE(manager.create_index(source, "Person", "age", IndexType::Hash));
    ASSERT_TRUE(manager.drop_index("Person_age"));
    EXPECT_FALSE(manager.get("Person_age", {IndexQuery::Equals{Int(30)}}).has_value());
  }
  IndexManager reopened(dir.path());
  ASSERT_TRUE(reopened.load_metadata(source));
  EXPECT_TRUE(reopened.list().empty());

  // In memory: no directory, no file, indexes still work.
  IndexManager memory(std::nullopt);
  ASSERT_TRUE(memory.load_metadata(source));
  ASSERT_TRUE(memory.create_index(source, "Person", "age", IndexType::Hash));
  ASSERT_TRUE(memory.index_node("Person_age", Int(30), id(9)));
  // A write to a name that is not registered succeeds without effect: the size below is 3, from
  // ages 30 and 41 and the one entry added above.
  ASSERT_TRUE(memory.index_node("not_there", Int(30), id(9)));
  auto r = memory.get("Person_age", {IndexQuery::Equals{Int(30)}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Ids{id(1), id(9)}));
  EXPECT_EQ(memory.list().at(0).size, 3u);
  ASSERT_TRUE(memory.drop_index("Person_age"));
}


// A source whose label read lets writes land while the fill runs: `during`
// runs inside label_values, after the index is registered.
struct RacingSource : FakeSource {
  RecordSource::ValueEntries fill;  // what the read returns
  std::function<void()> during;
  int between = 0;

  DbResult<LabelValues> label_values(const LabelProperty&) override {
    // The writes run first, but `fill` was set before them, so a test can choose any point of a
    // node's history as the one the read saw.
    if (during) during();
    LabelValues out;
    for (const auto& [value, node_id] : fill) out.entries.emplace_back(value.clone(), node_id);
    out.nodes = out.entries.size();
    return out;
  }
  // Runs the step at once and counts it. These tests write from the creating thread only, so no
  // write can fall inside the step.
  DbResult<void> between_writes(const std::function<DbResult<void>()>& step) override {
    ++between;
    return step();
  }
};

// Each node's writes while the index is filled form a chain of values; the
// fill saw one of them. Once created, the index lists exactly the last one,
// and it answered no lookup before.
TEST(IndexManagerCreate, WritesDuringTheFillAreCaughtUpBeforeTheIndexAnswers) {
  struct Case {
    int node;
    std::optional<std::int64_t> seen;                    // what the fill read
    std::vector<std::optional<std::int64_t>> chain;      // values before and after each write
  };
  // The seven nodes end with 2, 2, none, 3, 1, 6 and 7. Node 5 is the hard one: the read saw 2,
  // but the writes went from 1 to 2 and back to 1, so the entry that was read has to go and 1 has
  // to be there once.
  const std::vector<Case> cases = {
      {1, 1, {1, 2}},                // changed after the read
      {2, 2, {1, 2}},                // changed before the read
      {3, 1, {1, std::nullopt}},     // deleted after the read
      {4, std::nullopt, {std::nullopt, 3}},  // created after the read
      {5, 2, {1, 2, 1}},             // read in the middle, back to the first value
      {6, 4, {4, 5, 6}},             // read at the start of a longer chain
      {7, 7, {}},                    // untouched
  };
  for (IndexType type : {IndexType::Hash, IndexType::BTree}) {
    IndexManager manager(std::nullopt);
    RacingSource source;
    for (const Case& c : cases) {
      if (c.seen) source.fill.emplace_back(Int(*c.seen), id(c.node));
    }
    source.during = [&] {
      EXPECT_EQ(manager.find_by_label_property("P", "k"), std::nullopt);
      EXPECT_EQ(manager.equal_ids("P", "k", Int(1)), std::nullopt);
      EXPECT_FALSE(manager.get("P_k", {IndexQuery::Equals{Int(1)}}).has_value());
      // The index answers nothing yet, but the manager already reports a value index. A writer
      // that asks this first must go on passing its changes, or those made during the fill would
      // be lost.
      EXPECT_TRUE(manager.has_value_indexes());
      for (const Case& c : cases) {
        // A chain of n values makes n - 1 writes, and starting at 1 lets the empty chain of node 7
        // make none.
        for (size_t i = 1; i < c.chain.size(); ++i) {
          auto as_node = [&](const std::optional<std::int64_t>& v) {
            // A missing value is played by a node with another label that still has k = 0. An
            // index that ignored the label would list it under 0, so the check below starts at 0.
            return v ? node(c.node, "P", {{"k", Int(*v)}}) : node(c.node, "Q", {{"k", Int(0)}});
          };
          Node before = as_node(c.chain[i - 1]), after = as_node(c.chain[i]);
          ASSERT_TRUE(manager.update_node(&before, &after));
        }
      }
    };
    ASSERT_TRUE(manager.create_index(source, "P", "k", type));
    EXPECT_EQ(source.between, 1);
    // Becomes 1: node 5, 2: nodes 1 and 2, 3: node 4, 6: node 6, 7: node 7, the 6 entries checked
    // at the end.
    std::map<std::int64_t, Ids> expected;
    for (const Case& c : cases) {
      auto last = c.chain.empty() ? c.seen : c.chain.back();
      if (last) expected[*last].push_back(id(c.node));
    }
    for (std::int64_t v = 0; v <= 8; ++v) {
      auto ids = manager.equal_ids("P", "k", Int(v));
      // Once created, the index gives an empty list for a value without nodes, unlike the missing
      // result during the fill. expected[v] likewise makes an empty list for 0, 4, 5 and 8.
      ASSERT_TRUE(ids.has_value());
      std::sort(ids->begin(), ids->end());
      EXPECT_EQ(*ids, expected[v]) << index_type_name(type) << " value " << v;
    }
    EXPECT_EQ(manager.list().at(0).size, 6u);  // one entry per node that has a value now
  }
}

// A drop while the index is being filled: the creation still returns the
// name, and nothing of it is left registered.
TEST(IndexManagerCreate, DropDuringTheFillLeavesNothing) {
  IndexManager manager(std::nullopt);
  RacingSource source;
  source.fill.emplace_back(Int(1), id(1));
  // The drop runs inside the read, when the index is registered but not yet filled; the rest of
  // the creation must not put it back.
  source.during = [&] { ASSERT_TRUE(manager.drop_index("P_k")); };
  EXPECT_EQ(manager.create_index(source, "P", "k", IndexType::Hash), "P_k");
  EXPECT_TRUE(manager.list().empty());
  EXPECT_EQ(manager.equal_ids("P", "k", Int(1)), std::nullopt);
  // A leftover of the dropped index would show here even if lookups hid it, since an index still
  // being filled makes this true as well.
  EXPECT_FALSE(manager.has_value_indexes());
}

}  // namespace
}  // namespace zudizid::index
