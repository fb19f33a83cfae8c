/*
 * Runs whole upserts and deletes by business key, then reads the graph back to check what was
 * stored. Each EngineUpsert test starts from an empty graph made by the fixture; requests go
 * through upsert_one or delete_by_key, and the returned outcome and id are compared with the
 * nodes, edges and embeddings read afterwards. BulkLoader prepares starting states such as two
 * nodes with one key or a node of kind Class. The last two tests open a graph of their own and
 * cover schema queries and lookup by property, both on bulk-loaded data.
 */
#include <algorithm>
// Upserts and deletes by business key, schema queries and statistics,
// against an in-memory graph.
#include <gtest/gtest.h>

#include <thread>

#include "graph/bulk_load.h"
#include "graph/embeddings.h"
#include "graph/open.h"
#include "graph/reads.h"
#include "graph/schema_queries.h"
#include "graph/upsert/upsert.h"
#include "transaction/transaction.h"

namespace zudizid::graph::upsert {
namespace {

PropertyValue I(std::int64_t v) { return PropertyValue::integer(v); }
PropertyValue S(std::string v) { return PropertyValue::string(std::move(v)); }

// GoogleTest builds a new fixture object for each TEST_F, so no test sees nodes or keys left by
// another.
class EngineUpsert : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = open_in_memory(Profile::Default);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // g_ without checking it.
    ASSERT_TRUE(g.has_value()) << g.error().display();
    g_.emplace(std::move(*g));
  }
  // Scans the current nodes and filters by label instead of looking a key up, so a duplicate or
  // leftover node is counted even if a key lookup would not report it.
  std::vector<Node> nodes_with(std::string_view label) {
    auto all = g_->scan_current_nodes();
    EXPECT_TRUE(all.has_value());
    std::vector<Node> out;
    for (auto& n : *all)
      if (n.label == label) out.push_back(n);
    return out;
  }
  std::optional<Graph> g_;
};

TEST_F(EngineUpsert, CreateThenUnchangedThenUpdated) {
  UpsertRequest req{"User", "email", {{"email", S("a@x")}, {"age", I(3)}}, UpsertEmbedding{{1, 2}, "m"}, {}};
  // The final true lets the upsert create the City node when none has the name Oslo. With false,
  // as in the error tests below, a missing target fails the request.
  req.links.push_back(UpsertLink{"IN", "City", "name", S("Oslo"), {}, true});

  auto first = upsert_one(*g_, req);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->outcome, UpsertOutcome::Created);
  auto emb = read_node_embedding(*g_->state().storage, first->id, "m");
  ASSERT_TRUE(emb.has_value());
  EXPECT_EQ(emb->vector, (std::vector<float>{1, 2}));
  ASSERT_EQ(nodes_with("City").size(), 1u) << "stub created";

  // Sending the identical request again must find properties, embedding and link all in place. It
  // must add neither a second City stub nor a second edge, so repeating a request is harmless.
  auto again = upsert_one(*g_, req);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->outcome, UpsertOutcome::Unchanged);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(nodes_with("City").size(), 1u);
  EXPECT_EQ(g_->get_outgoing_edges(first->id)->size(), 1u);

  // Properties and links stay the same here, so the outcome can become Updated only through the
  // comparison of the vectors.
  req.embedding->vector = {1, 3};
  auto vec = upsert_one(*g_, req);
  ASSERT_TRUE(vec.has_value());
  EXPECT_EQ(vec->outcome, UpsertOutcome::Updated) << "only the embedding changed";
  EXPECT_EQ(read_node_embedding(*g_->state().storage, first->id, "m")->vector, (std::vector<float>{1, 3}));

  // The request's props replace the stored ones instead of being merged into them: a property left
  // out of the request is removed from the node.
  req.props.erase("age");
  auto dropped = upsert_one(*g_, req);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->outcome, UpsertOutcome::Updated);
  EXPECT_FALSE(g_->get_node(first->id)->properties.contains("age"));
  EXPECT_EQ(nodes_with("User").size(), 1u);
}

TEST_F(EngineUpsert, ErrorsWriteNothingAndReleaseTheKey) {
  // The key property has to be among the props, because its value is what identifies the node.
  // Here only "name" is given, so the request fails.
  UpsertRequest no_key{"User", "email", {{"name", S("x")}}, std::nullopt, {}};
  auto r = upsert_one(*g_, no_key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "upsert: key 'email' missing from props for label 'User'");

  UpsertRequest missing_target{"User", "email", {{"email", S("b@x")}}, std::nullopt, {}};
  missing_target.links.push_back(UpsertLink{"IN", "City", "name", S("Nowhere"), {}, false});
  r = upsert_one(*g_, missing_target);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Node not found: link target City.name=String(\"Nowhere\") not found (set create_target_stub to create it)");
  // Covers both failures above. The second one had a valid key and failed on its link target, and
  // still no User node may remain.
  EXPECT_TRUE(nodes_with("User").empty()) << "a failed request writes nothing";

  {
    // Two nodes with the same label and key value come from the bulk loader, which takes nodes
    // with ids chosen by the caller and accepts both. The small scope ends the loader before the
    // upsert runs.
    BulkLoader loader(*g_, 10);
    loader.add_node(Node{Uuid::new_v4(), "Dup", {{"k", I(1)}}, NodeKind::Individual});
    loader.add_node(Node{Uuid::new_v4(), "Dup", {{"k", I(1)}}, NodeKind::Individual});
    ASSERT_TRUE(loader.finish());
  }
  r = upsert_one(*g_, UpsertRequest{"Dup", "k", {{"k", I(1)}}, std::nullopt, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("Ambiguous upsert key: 2 nodes match Dup.k=")) << r.error().display();
  // Deleting by an ambiguous key is refused as well, instead of picking one of the two nodes, so
  // both must still be there.
  auto d = delete_by_key(*g_, "Dup", "k", I(1));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(nodes_with("Dup").size(), 2u);

  // The same key works right after the failures: the key mutex was released.
  missing_target.links.clear();
  ASSERT_TRUE(upsert_one(*g_, missing_target).has_value());
}

// An update that fails after its node was written into the transaction
// leaves the stored node as it was and holds no lock on it: a serializable
// writer of the same node commits right away.
TEST_F(EngineUpsert, FailedUpdateWritesNothingAndLeavesTheNodeUnlocked) {
  auto made = upsert_one(*g_, UpsertRequest{"User", "email", {{"email", S("c@x")}, {"age", I(1)}}, std::nullopt, {}});
  ASSERT_TRUE(made.has_value()) << made.error().display();
  // The age goes from 1 to 2 so that the node itself needs a write, while the link to a missing
  // City makes the request fail. Reading age 1 afterwards shows that the new value was not kept.
  UpsertRequest update{"User", "email", {{"email", S("c@x")}, {"age", I(2)}}, std::nullopt, {}};
  update.links.push_back(UpsertLink{"IN", "City", "name", S("Nowhere"), {}, false});
  ASSERT_FALSE(upsert_one(*g_, update).has_value());
  EXPECT_EQ(g_->get_node(made->id)->properties.at("age"), I(1));
  EXPECT_FALSE(g_->committer().lock_manager().holder(made->id).has_value());

  auto tx = g_->begin_transaction();
  tx->set_isolation(transaction::IsolationLevel::Serializable);
  // Adding a node under an existing id replaces its content. The age 3 differs from both the
  // stored 1 and the failed 2, so the last check can tell which write took effect.
  ASSERT_TRUE(tx->add_node(Node{made->id, "User", {{"email", S("c@x")}, {"age", I(3)}}, NodeKind::Individual}));
  ASSERT_TRUE(transaction::Transaction::commit(std::move(tx)));
  EXPECT_EQ(g_->get_node(made->id)->properties.at("age"), I(3));
}

TEST_F(EngineUpsert, UpdatingAClassKeepsItsKind) {
  Uuid cls = Uuid::new_v4();
  {
    BulkLoader loader(*g_, 10);
    loader.add_node(Node{cls, "Concept", {{"name", S("Animal")}}, NodeKind::Class});
    ASSERT_TRUE(loader.finish());
  }
  // The extra property x forces a real update. Without it the node would already match, and the
  // test would not show that rewriting it keeps its kind.
  auto r = upsert_one(*g_, UpsertRequest{"Concept", "name", {{"name", S("Animal")}, {"x", I(1)}}, std::nullopt, {}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->outcome, UpsertOutcome::Updated);
  EXPECT_EQ(r->id, cls);
  EXPECT_EQ(g_->get_node(cls)->kind, NodeKind::Class);
}

TEST_F(EngineUpsert, DeleteByKey) {
  // The result has two layers: the outer one tells whether the call failed, the inner one holds
  // the id of the deleted node. A key without a node is a success with an empty inner value.
  auto none = delete_by_key(*g_, "User", "id", I(1));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto made = upsert_one(*g_, UpsertRequest{"User", "id", {{"id", I(1)}}, std::nullopt, {}});
  ASSERT_TRUE(made.has_value());
  auto gone = delete_by_key(*g_, "User", "id", I(1));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(**gone, made->id);
  EXPECT_FALSE(g_->get_node(made->id).has_value());
}

// 8 threads x 200 upserts over 25 overlapping keys: exactly one node per key.
TEST_F(EngineUpsert, ConcurrentOverlappingKeysOneNodeEach) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread t starts at key 3t mod 25 and walks through the keys in order, so 200 steps visit
        // each of the 25 keys 8 times. Thread 0 reaches key 3 at i = 3, thread 1 already at i = 0,
        // so threads meet on the same keys.
        std::int64_t k = (i + t * 3) % 25;
        // The value v depends on k alone, so the final content is the same whichever thread
        // creates the node.
        auto r = upsert_one(*g_, UpsertRequest{"Item", "k", {{"k", I(k)}, {"v", I(k * 10)}}, std::nullopt, {}});
        if (!r) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::map<std::int64_t, int> per_key;
  for (const Node& n : nodes_with("Item")) ++per_key[n.properties.at("k").as_int()];
  // Checking the number of keys as well as each count catches a lost key, which would simply be
  // absent from the map.
  ASSERT_EQ(per_key.size(), 25u);
  for (auto [k, count] : per_key) EXPECT_EQ(count, 1) << k;
  // For key 3 the threads wrote v = 3 * 10 = 30, so this request matches the stored node exactly.
  auto again = upsert_one(*g_, UpsertRequest{"Item", "k", {{"k", I(3)}, {"v", I(30)}}, std::nullopt, {}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->outcome, UpsertOutcome::Unchanged);
}

}  // namespace
}  // namespace zudizid::graph::upsert

// Schema queries and statistics over the handle: answered as of the last
// rebuild; unknown names give 0 and empty lists.

namespace zudizid::graph {
namespace {

TEST(EngineSchema, QueriesAnswerFromTheCacheAndFollowWrites) {
  auto g = open_in_memory(Profile::Default);
  ASSERT_TRUE(g.has_value());
  Uuid a = Uuid::new_v4(), b = Uuid::new_v4(), c = Uuid::new_v4();
  {
    BulkLoader loader(*g, 10);
    loader.add_node(Node{a, "P", {{"name", PropertyValue::string("x")}}, NodeKind::Individual});
    loader.add_node(Node{b, "P", {}, NodeKind::Individual});
    loader.add_node(Node{c, "Q", {}, NodeKind::Individual});
    loader.add_edge(Edge{Uuid::new_v4(), a, b, "KNOWS", {{"since", PropertyValue::integer(1)}}});
    ASSERT_TRUE(loader.finish());
  }
  // Labels come in scan order, which follows the random node ids.
  auto labels = get_labels(*g).value();
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"P", "Q"}));
  EXPECT_EQ(get_label_count(*g, "P").value(), 2u);
  EXPECT_EQ(get_label_count(*g, "missing").value(), 0u);
  EXPECT_EQ(get_edge_types(*g).value(), std::vector<std::string>{"KNOWS"});
  EXPECT_EQ(get_edge_type_count(*g, "KNOWS").value(), 1u);
  EXPECT_EQ(get_edge_type_properties(*g, "KNOWS").value(), std::vector<std::string>{"since"});
  EXPECT_TRUE(get_edge_type_properties(*g, "nope").value().empty());
  auto stats = get_stats(*g);
  ASSERT_TRUE(stats.has_value());
  // One edge over three nodes gives 1 / 3 = 0.333..., formatted with two decimals.
  EXPECT_EQ(format_avg_degree(stats->avg_degree), "0.33");
  // Entries are keyed by label and property joined with an underscore. Just one P node has a name,
  // so there is one distinct value.
  EXPECT_EQ(stats->property_cardinality.at("P_name"), 1u);

  {
    BulkLoader loader(*g, 10);
    loader.add_node(Node{Uuid::new_v4(), "R", {}, NodeKind::Individual});
    ASSERT_TRUE(loader.finish());
  }
  // Checked before rebuild_schema is called; the explicit rebuild afterwards must give the same
  // count.
  EXPECT_EQ(get_label_count(*g, "R").value(), 1u) << "a bulk load's finish is seen at once";
  ASSERT_TRUE(rebuild_schema(*g).has_value());
  EXPECT_EQ(get_label_count(*g, "R").value(), 1u);
}

}  // namespace
}  // namespace zudizid::graph

namespace zudizid::graph {
namespace {

TEST(EngineReads, MissingIdsAndPropertyLookup) {
  auto g = open_in_memory(Profile::Default);
  ASSERT_TRUE(g.has_value());
  Uuid missing = Uuid::new_v4();
  auto n = g->get_node(missing);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().display(), "Node not found: " + missing.to_string());
  // Asking for the edges of an unknown node succeeds with an empty list, unlike get_node, which
  // reports an error.
  EXPECT_TRUE(g->get_outgoing_edges(missing).value().empty());
  EXPECT_TRUE(g->get_incoming_edges(missing).value().empty());

  auto none = find_node_by_property(*g, "name", "Ada");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "Node not found: with property name=Ada");
  auto made = upsert::upsert_one(*g, upsert::UpsertRequest{"P", "name", {{"name", PropertyValue::string("Ada")}},
                                                           std::nullopt, {}});
  ASSERT_TRUE(made.has_value());
  auto found = find_node_by_property(*g, "name", "Ada");
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(found->id, made->id);

  // Bulk-loaded nodes are not in the property index, yet they are found:
  // the first in id order of those whose value text matches.
  BulkLoader loader(*g, 4);
  // Fixed ids make the expected order known. The higher id is loaded first and the two nodes have
  // different labels, so neither load order nor label can explain why the lower one is returned.
  const Uuid low = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
  const Uuid high = Uuid::parse("ffffffff-0000-4000-8000-000000000001").value();
  loader.add_node(Node{high, "P", {{"name", PropertyValue::string("Bob")}}, NodeKind::Individual});
  loader.add_node(Node{low, "Q", {{"name", PropertyValue::string("Bob")}}, NodeKind::Individual});
  loader.add_node(Node{Uuid::new_v4(), "P", {{"name", PropertyValue::integer(5)}}, NodeKind::Individual});
  ASSERT_TRUE(loader.finish());
  auto bob = find_node_by_property(*g, "name", "Bob");
  ASSERT_TRUE(bob.has_value()) << bob.error().display();
  EXPECT_EQ(bob->id, low);
  // The stored value is the integer 5, yet the search text "5" finds it, since the match is on the
  // value's text and not on its type.
  EXPECT_TRUE(find_node_by_property(*g, "name", "5").has_value());
  EXPECT_EQ(find_node_by_property(*g, "name", "Eve").error().display(), "Node not found: with property name=Eve");
}

}  // namespace
}  // namespace zudizid::graph
