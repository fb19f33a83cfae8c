// The keys that storage functions build for their callers, checked against
// the literal key texts of the layout, and the key parts the embedding walks
// hand back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kv/kelm.h"
#include "storage/clean_close.h"
#include "storage/embedding_records.h"
#include "storage/engine_access.h"
#include "storage/load_writes.h"
#include "storage/storage.h"
#include "storage/storage_lists.h"
#include "storage/write_set.h"

namespace zudizid::storage {
namespace {

// Checks key texts from both sides: what the storage functions write is read straight from the
// engine under literal keys, and what is inserted under literal keys is read back through the
// storage functions. A key builder that changes its text therefore fails here even if its own
// reads and writes still agree. The fixture gives each test a fresh temporary database, and raw()
// is the way around the storage functions. Staged writes have to be applied before raw() can find
// them.
const Uuid kId = *Uuid::parse("5e000000-0000-0000-0000-000000000007");
// Spelled out instead of calling to_string(), so the expected keys do not depend on the formatting
// under test.
const std::string kIdText = "5e000000-0000-0000-0000-000000000007";

class KeyOwnersTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use storage_
  // without checking it.
  void SetUp() override {
    auto db = kelm::config::Config().temporary(true).flush_every_ms(std::nullopt).open();
    ASSERT_TRUE(db) << db.error().display();
    storage_.emplace(std::move(*db));
  }
  // An empty tree name means the default tree. An absent key gives nullopt; a failed read does
  // too, but also fails the test.
  std::optional<std::string> raw(std::string_view tree, std::string_view key) {
    auto t = tree.empty() ? kelm::Result<kelm::Tree>(storage::engine_of(*storage_).default_tree()) : storage::engine_of(*storage_).open_tree(tree);
    EXPECT_TRUE(t);
    auto v = t->get(key);
    EXPECT_TRUE(v);
    if (!v || !*v) return std::nullopt;
    return std::string((*v)->view());
  }
  // Optional because a Storage can only be built once SetUp has opened the engine.
  std::optional<Storage> storage_;
};

TEST_F(KeyOwnersTest, StagedAndLoadedWritesUseTheLayoutKeys) {
  WriteSet w = storage_->write_set();
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // With these two flags the stored marker is the number 2, as the first row below expects.
  ASSERT_TRUE(stage_clean_close_marker(w, true, false));
  ASSERT_TRUE(stage_label_lists_manifest(w, bytes("m1")));
  // Numbers in piece keys are eight lowercase hex digits: 10 and 2 give "lbl:0000000a:00000002".
  ASSERT_TRUE(stage_label_list_piece(w, 10, 2, bytes("p1")));
  ASSERT_TRUE(stage_adjacency_manifest(w, bytes("m2")));
  // The flag selects the direction: true writes under "adj:out:", false under "adj:in:".
  ASSERT_TRUE(stage_adjacency_piece(w, true, 0x1f, bytes("p2")));
  ASSERT_TRUE(stage_adjacency_piece(w, false, 3, bytes("p3")));
  ASSERT_TRUE(stage_hash_lists_manifest(w, bytes("m3")));
  ASSERT_TRUE(stage_hash_list_piece(w, 2, 0x11, bytes("p4")));
  ASSERT_TRUE(stage_schema_tally(w, bytes("s1")));
  // raw() reads the engine and not the set, so this must come before the table is checked.
  ASSERT_TRUE(w.apply());
  LoadWrites nodes;
  nodes.push_back(node_record_write(kId, bytes("n")));
  nodes.push_back(adjacency_list_write(true, kId, bytes("o")));
  nodes.push_back(adjacency_list_write(false, kId, bytes("i")));
  ASSERT_TRUE(load_node_and_list_writes(*storage_, std::move(nodes)));
  // Edge records go through their own load function and land in the "edges" tree under the bare
  // id, without a prefix.
  LoadWrites edges;
  edges.push_back(edge_record_write(kId, bytes("e")));
  ASSERT_TRUE(load_edge_writes(*storage_, std::move(edges)));

  // The marker's value is built with an explicit length of 8, as a plain literal would end at its
  // first NUL.
  struct Case {
    std::string_view tree;
    std::string key;
    std::string value;
  } cases[] = {
      {"", "meta:clean_close", std::string("\0\0\0\0\0\0\0\2", 8)},
      {"", "meta:label_lists", "m1"},
      {"", "lbl:0000000a:00000002", "p1"},
      {"", "meta:adjacency_lists", "m2"},
      {"", "adj:out:0000001f", "p2"},
      {"", "adj:in:00000003", "p3"},
      {"", "meta:hash_lists", "m3"},
      {"", "hix:00000002:00000011", "p4"},
      {"", "meta:schema_tally", "s1"},
      {"", "node:" + kIdText, "n"},
      {"", "idx:out:" + kIdText, "o"},
      {"", "idx:in:" + kIdText, "i"},
      {"edges", kIdText, "e"},
  };
  for (const Case& c : cases) EXPECT_EQ(raw(c.tree, c.key), c.value) << c.key;

  // Removals and reads go to the same keys.
  auto piece = read_label_list_piece(*storage_, 10, 2);
  // Two layers to check: the result says whether the read worked, the optional inside whether the
  // key exists.
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ((*piece)->view(), "p1");
  std::vector<std::pair<uint32_t, std::string>> pieces;
  // Only the outgoing piece 0x1f is handed over; the incoming piece 3 lies under the other prefix.
  ASSERT_TRUE(read_adjacency_pieces(*storage_, true, 0x20, [&](uint32_t p, StoredValue&& v) {
    pieces.emplace_back(p, std::string(v.view()));
  }));
  EXPECT_EQ(pieces, (std::vector<std::pair<uint32_t, std::string>>{{0x1f, "p2"}}));
  WriteSet gone = storage_->write_set();
  ASSERT_TRUE(remove_label_lists_manifest(gone));
  ASSERT_TRUE(remove_label_list_piece(gone, 10, 2));
  ASSERT_TRUE(remove_adjacency_piece(gone, false, 3));
  // Read before gone is applied, since afterwards the key no longer exists.
  auto hash_piece = read_hash_list_piece(*storage_, 2, 0x11);
  ASSERT_TRUE(hash_piece && *hash_piece);
  EXPECT_EQ((*hash_piece)->view(), "p4");
  ASSERT_TRUE(remove_hash_lists_manifest(gone));
  ASSERT_TRUE(remove_hash_list_piece(gone, 2, 0x11));
  auto tally = read_schema_tally(*storage_);
  ASSERT_TRUE(tally && *tally);
  EXPECT_EQ((*tally)->view(), "s1");
  ASSERT_TRUE(remove_schema_tally(gone));
  ASSERT_TRUE(gone.apply());
  // The adjacency manifest and the outgoing piece were not removed, so they are not listed here.
  for (std::string_view key : {"meta:label_lists", "lbl:0000000a:00000002", "adj:in:00000003", "meta:hash_lists",
                               "hix:00000002:00000011", "meta:schema_tally"}) {
    EXPECT_EQ(raw("", key), std::nullopt) << key;
  }
}

TEST_F(KeyOwnersTest, CountersReadTheirKeys) {
  struct Case {
    std::optional<Storage::Counter> counter;  // none: the replay mark
    std::string_view key;
    uint64_t value;
  } cases[] = {
      {Storage::Counter::NextTimestamp, "meta:next_timestamp", 11},
      {Storage::Counter::NextTxId, "meta:next_tx_id", 12},
      {Storage::Counter::NodeCount, "meta:node_count", 13},
      {Storage::Counter::EdgeCount, "meta:edge_count", 14},
      {std::nullopt, "meta:wal_replayed_through", 15},
  };
  // Each counter is read before and after its key is written by hand: nullopt shows that the key
  // starts out absent, the value that the reader uses this very key.
  for (const Case& c : cases) {
    auto absent = c.counter ? storage_->read_counter(*c.counter) : storage_->wal_replayed_through();
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, std::nullopt) << c.key;
    ASSERT_TRUE(storage::engine_of(*storage_).default_tree().insert(kelm::Tree::as_bytes(c.key), records::encode_counter(c.value)));
    auto read = c.counter ? storage_->read_counter(*c.counter) : storage_->wal_replayed_through();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.value) << c.key;
  }
  // Raises 12 to 40 directly, while the staged call below raises 11 to 30 through a write set.
  ASSERT_TRUE(storage_->store_counter_max(Storage::Counter::NextTxId, 40));
  WriteSet staged = storage_->write_set();
  ASSERT_TRUE(storage_->stage_counter_max(staged, Storage::Counter::NextTimestamp, 30));
  ASSERT_TRUE(staged.apply());
  EXPECT_EQ(*storage_->read_counter(Storage::Counter::NextTimestamp), 30u);
  EXPECT_EQ(*storage_->read_counter(Storage::Counter::NextTxId), 40u);
  // The counts are stored as given and not as a maximum: 3 and 4 replace the larger 13 and 14 from
  // the table.
  ASSERT_TRUE(storage_->store_record_counts(3, 4));
  EXPECT_EQ(raw("", "meta:node_count"), std::string("\0\0\0\0\0\0\0\3", 8));
  EXPECT_EQ(raw("", "meta:edge_count"), std::string("\0\0\0\0\0\0\0\4", 8));
  // Planted so that the removal below has a marker to delete along with the two counts.
  ASSERT_TRUE(storage::engine_of(*storage_).default_tree().insert(kelm::Tree::as_bytes(std::string_view("meta:clean_close")),
                                                   records::encode_counter(1)));
  WriteSet drop = storage_->write_set();
  ASSERT_TRUE(storage_->stage_removal_of_close_state(drop));
  ASSERT_TRUE(drop.apply());
  for (std::string_view key : {"meta:node_count", "meta:edge_count", "meta:clean_close"}) {
    EXPECT_EQ(raw("", key), std::nullopt) << key;
  }
  ASSERT_TRUE(storage_->mark_wal_replayed_through(9));  // never lowers the mark
  // 15 is the mark the table loop wrote.
  EXPECT_EQ(*storage_->wal_replayed_through(), 15u);
  // Written again because the removal above deleted it.
  ASSERT_TRUE(storage::engine_of(*storage_).default_tree().insert(kelm::Tree::as_bytes(std::string_view("meta:clean_close")), records::encode_counter(keys::kCleanCloseWithAdjacency)));
  EXPECT_EQ(*read_clean_close_marker(*storage_), keys::kCleanCloseWithAdjacency);
}

TEST_F(KeyOwnersTest, EmbeddingKeysNameTheirOwnerAndModel) {
  auto tree = storage::engine_of(*storage_).open_tree("embeddings");
  ASSERT_TRUE(tree);
  // The model is all that follows the colon after the id, further colons included, so ":m:x" gives
  // "m:x". A key ending in that colon has an empty model, which is not the same as none.
  struct Case {
    std::string key;
    bool edge;
    std::optional<std::string> model;
  } cases[] = {
      {kIdText + ":m", false, "m"},
      {kIdText + ":m:x", false, "m:x"},
      {kIdText + ":", false, ""},
      {"e:" + kIdText + ":m", true, "m"},
      {"e:" + kIdText, true, std::nullopt},
      {"nocolon", false, std::nullopt},
  };
  for (const Case& c : cases) ASSERT_TRUE(tree->insert(c.key, std::string_view("r")));
  std::vector<std::string> seen;
  ASSERT_TRUE(visit_embedding_records(*storage_, [&](const EmbeddingEntry& e) -> DbResult<bool> {
    for (const Case& c : cases) {
      // Entries are matched to rows by key, so the order of the walk does not matter here.
      if (c.key != e.key) continue;
      EXPECT_EQ(e.edge, c.edge) << c.key;
      EXPECT_EQ(e.model ? std::optional<std::string>(*e.model) : std::nullopt, c.model) << c.key;
    }
    seen.emplace_back(e.key);
    // True for every entry; the count after the walk shows that no key was left out.
    return true;
  }));
  EXPECT_EQ(seen.size(), std::size(cases));

  auto node = read_node_embedding_record(*storage_, kId, "m");
  ASSERT_TRUE(node && *node);
  // Same id and model as the node read above, told apart by the "e:" prefix alone.
  auto edge = read_edge_embedding_record(*storage_, kId, "m");
  ASSERT_TRUE(edge && *edge);

  auto refs = storage::engine_of(*storage_).open_tree("path_ref_embeddings");
  ASSERT_TRUE(refs);
  // The length 5 keeps both NUL separators, which a plain literal would cut at.
  ASSERT_TRUE(refs->insert(std::string("n\0a\0b", 5), std::string_view("r")));
  ASSERT_TRUE(refs->insert(std::string("n\0a", 3), std::string_view("r")));
  auto ref = read_path_reference_record(*storage_, "n", "a", "b");
  ASSERT_TRUE(ref && *ref);
  auto with_nul = read_path_reference_record(*storage_, std::string_view("n\0", 2), "a", "b");
  ASSERT_TRUE(with_nul);
  // A name holding a NUL reads as absent, not as an error.
  EXPECT_FALSE(*with_nul);
  std::vector<std::optional<std::array<std::string_view, 3>>> names;
  ASSERT_TRUE(visit_path_reference_records(*storage_, [&](const PathReferenceEntry& e) -> DbResult<bool> {
    names.push_back(e.names);
    return true;
  }));
  // The shorter key was inserted last but is visited first, as a prefix sorts before the longer
  // key.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_FALSE(names[0]);  // "n\0a": one separator only
  ASSERT_TRUE(names[1]);
  EXPECT_EQ((*names[1])[0], "n");
  EXPECT_EQ((*names[1])[2], "b");
}

}  // namespace
}  // namespace zudizid::storage
