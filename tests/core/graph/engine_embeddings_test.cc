// Stored embeddings of nodes, edges and path references against an
// in-memory graph: the vector rule, existence checks, keys and scans.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph/embeddings.h"
#include "graph/open.h"
#include "graph/upsert/upsert.h"
#include "storage/engine_access.h"
#include "storage/storage.h"
#include "storage/storage_keys.h"
#include "transaction/transaction.h"

namespace zudizid::graph {
namespace {

// Tries the vector rule alone on plain vectors, then through the node, edge and path reference
// adds, the direct storage put and an upsert. The fixture tests each start from a new in-memory
// graph with two committed nodes and one edge, so a freshly drawn id is one the graph does not
// hold. Writes mostly go through the graph, while many reads take the storage beneath it, so they
// see what was really stored. After refusals, the tests read or scan again to show that earlier
// data stands. Most refusals are pinned by their exact message, so rewording one breaks a test.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class EngineEmbeddings : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can dereference g_ without
  // checking it.
  void SetUp() override {
    auto g = open_in_memory(Profile::Default);
    ASSERT_TRUE(g.has_value()) << g.error().display();
    g_.emplace(std::move(*g));
    a_ = Uuid::new_v4();
    b_ = Uuid::new_v4();
    e_ = Uuid::new_v4();
    auto tx = g_->begin_transaction();
    ASSERT_TRUE(tx->add_node(Node{a_, "L", {}, NodeKind::Individual}));
    ASSERT_TRUE(tx->add_node(Node{b_, "L", {}, NodeKind::Individual}));
    ASSERT_TRUE(tx->add_edge(Edge{e_, a_, b_, "E", {}}));
    // The commit takes the transaction by move, so tx must not be used after this line.
    auto r = transaction::Transaction::commit(std::move(tx));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // The reference points into the graph held by g_, so it is valid only after SetUp has filled the
  // optional and while that graph lives.
  const storage::Storage& st() const { return *g_->state().storage; }

  std::optional<Graph> g_;
  Uuid a_, b_, e_;
};

TEST(EmbeddingVectorRule, RefusesWhatCosineCannotCompare) {
  struct Case {
    std::vector<float> v;
    const char* fault;  // nullptr: accepted
  };
  // The limits are those of 32-bit floats. 1e-30 squared is 1e-60, which rounds to zero, yet
  // {1e-30, 1} passes because the other square keeps the sum at 1. 1e20 squared is 1e40, beyond
  // the float maximum of about 3.4e38, so that component is refused although it is finite itself.
  const Case cases[] = {
      {{1.0f}, nullptr},
      {{0.0f, -2.5f, 0.0f}, nullptr},
      {{1e-30f, 1.0f}, nullptr},
      {{}, "embedding vector is empty"},
      {{0.0f, 0.0f}, "embedding vector has zero norm (cosine distance is undefined for it)"},
      {{-0.0f}, "embedding vector has zero norm (cosine distance is undefined for it)"},
      // Every square rounds to zero in 32-bit floats: the kernels see a zero norm.
      {{1e-30f, -1e-30f}, "embedding vector has zero norm (cosine distance is undefined for it)"},
      {{1.0f, kNaN}, "embedding vector component 1 is not finite"},
      {{kInf}, "embedding vector component 0 is not finite"},
      {{0.0f, 0.0f, -kInf}, "embedding vector component 2 is not finite"},
      {{1.0f, 1e20f}, "embedding vector component 1 is too large (its square overflows 32-bit floats)"},
  };
  for (const Case& c : cases) {
    auto fault = embedding_vector_fault(c.v);
    if (c.fault) {
      EXPECT_EQ(fault, std::optional<std::string>(c.fault));
    } else {
      // The streamed *fault is evaluated only when the expectation fails, which is just when the
      // optional holds a text.
      EXPECT_EQ(fault, std::nullopt) << *fault;
    }
  }
}

TEST_F(EngineEmbeddings, NodeEmbeddingStoreReplaceAndRefusals) {
  ASSERT_TRUE(add_node_embedding(*g_, a_, {1, 2, 0}, "m"));
  ASSERT_TRUE(add_node_embedding(*g_, a_, {3, 4, 5}, "m"));
  // Length is fixed per model, so one component is accepted here although "m" holds three on the
  // same node.
  ASSERT_TRUE(add_node_embedding(*g_, a_, {9}, "other"));
  auto got = get_node_embedding(*g_, a_, "m");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->vector, (std::vector<float>{3, 4, 5}));
  // Replacing a vector does not raise the version: it is still 1 after the second write.
  EXPECT_EQ(got->version, 1u);
  EXPECT_EQ(get_node_embedding(*g_, a_, "other")->vector, std::vector<float>{9});
  EXPECT_FALSE(*has_node_embedding(st(), a_, "M")) << "model names are case-sensitive";

  // A refused vector leaves the stored one in place.
  auto zero = add_node_embedding(*g_, a_, {0, 0, 0}, "m");
  ASSERT_FALSE(zero.has_value());
  // The refused vector has the model's length of 3, so only its norm can be at fault.
  EXPECT_EQ(zero.error().display(), "embedding vector has zero norm (cosine distance is undefined for it)");
  auto nan = add_node_embedding(*g_, a_, {kNaN}, "m");
  ASSERT_FALSE(nan.has_value());
  // The model's first vector set its length.
  auto shorter = add_node_embedding(*g_, a_, {1, 2}, "m");
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().display(), "embedding vector has length 2, but model 'm' holds node vectors of length 3");
  EXPECT_EQ(get_node_embedding(*g_, a_, "m")->vector, (std::vector<float>{3, 4, 5}));

  Uuid ghost = Uuid::new_v4();
  auto missing = add_node_embedding(*g_, ghost, {1}, "m");
  ASSERT_FALSE(missing.has_value());
  // The vector {1} would also break the length of 3 that "m" holds; the message shows that the
  // missing node is reported first.
  EXPECT_EQ(missing.error().display(), "Node not found: " + ghost.to_string());
  auto absent = get_node_embedding(*g_, ghost, "m");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().display(), "Embedding not found for node " + ghost.to_string() + " model m");
}

TEST_F(EngineEmbeddings, EdgeEmbeddingNeedsTheEdgeAndKeepsItsOwnKey) {
  ASSERT_TRUE(add_edge_embedding(*g_, e_, {1, 2}, "m"));
  ASSERT_TRUE(add_edge_embedding(*g_, e_, {2, 1}, "m"));
  auto got = get_edge_embedding(st(), e_, "m");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->edge_id, e_);
  EXPECT_EQ(got->vector, (std::vector<float>{2, 1}));
  EXPECT_EQ(got->version, 1u);
  // The "e:" prefix keeps the edge's record apart from a node's under the same id text.
  EXPECT_FALSE(*has_node_embedding(st(), e_, "m"));
  EXPECT_TRUE(*has_edge_embedding(st(), e_, "m"));

  Uuid ghost = Uuid::new_v4();
  auto missing = add_edge_embedding(*g_, ghost, {1}, "m");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Edge not found: " + ghost.to_string());
  // For an id with no record, the existence check succeeds with false, whereas the getter returns
  // an error.
  EXPECT_FALSE(*has_edge_embedding(st(), ghost, "m"));

  auto empty = add_edge_embedding(*g_, e_, {}, "m");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "embedding vector is empty");
  EXPECT_EQ(get_edge_embedding(st(), e_, "m")->vector, (std::vector<float>{2, 1}));
  auto absent = get_edge_embedding(st(), e_, "x");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().display(), "Embedding not found for edge " + e_.to_string() + " model x");
}

TEST_F(EngineEmbeddings, PathReferenceVectorRule) {
  struct Case {
    std::vector<float> v;
    const char* error;  // nullptr: stored
  };
  // This rule judges the norm as a whole and names no component. 3e19 is finite, but its square,
  // 9e38, overflows a 32-bit float, so it gets the same message as NaN and infinity.
  const Case cases[] = {
      {{0.5f, -1.0f}, nullptr},
      {{}, "Query execution error: PathReferenceEmbedding E-8 cannot persist an empty vector"},
      {{0.0f, -0.0f}, "Query execution error: PathReferenceEmbedding E-8 cannot persist a zero-norm vector"},
      {{1e-30f, 1e-30f}, "Query execution error: PathReferenceEmbedding E-8 cannot persist a zero-norm vector"},
      {{1.0f, kNaN},
       "Query execution error: PathReferenceEmbedding E-8 cannot persist a vector with a non-finite norm"},
      {{kInf}, "Query execution error: PathReferenceEmbedding E-8 cannot persist a vector with a non-finite norm"},
      {{3e19f}, "Query execution error: PathReferenceEmbedding E-8 cannot persist a vector with a non-finite norm"},
  };
  for (const Case& c : cases) {
    // Every case writes the same name and model pair. The first stores length 2, so the later
    // one-component cases show that the norm is judged before the length.
    auto r = add_path_reference_embedding(*g_, "ref", "nm", "em", c.v);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
      // The storage write applies the same rule to records built elsewhere.
      auto direct = st().put_path_reference_embedding(PathReferenceEmbedding{"direct", "nm", "em", c.v, 1});
      ASSERT_FALSE(direct.has_value());
      EXPECT_EQ(direct.error().display(), c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    }
  }
  // The direct puts used the same pair under another name, so a size of 1 covers both write
  // routes, and the vector checked below shows that no refused write replaced "ref".
  auto scanned = scan_path_reference_embeddings(st(), "nm", "em");
  ASSERT_TRUE(scanned.has_value());
  ASSERT_EQ(scanned->size(), 1u) << "only the accepted vector was stored";
  EXPECT_EQ(scanned->front().vector, (std::vector<float>{0.5f, -1.0f}));
}

TEST_F(EngineEmbeddings, PathReferencesReadAndScanByModelPair) {
  // Times are whole seconds, so the write may fall in the same second as either reading; the
  // bounds below therefore include equality.
  uint64_t before = unix_seconds_now();
  for (const char* name : {"zeta", "alpha", "mid"}) ASSERT_TRUE(add_path_reference_embedding(*g_, name, "n", "e", {1}));
  // Model names that extend or share a prefix with the requested pair.
  ASSERT_TRUE(add_path_reference_embedding(*g_, "alpha", "n2", "e", {2}));
  ASSERT_TRUE(add_path_reference_embedding(*g_, "alpha", "n", "e2", {3}));
  ASSERT_TRUE(add_path_reference_embedding(*g_, "beta", "", "", {4}));
  // Same three names: replaced.
  ASSERT_TRUE(add_path_reference_embedding(*g_, "mid", "n", "e", {5}));
  EXPECT_FALSE(add_path_reference_embedding(*g_, "mid", "n", "e", {5, 6})) << "the pair's references have length 1";

  auto got = get_path_reference_embedding(st(), "mid", "n", "e");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->name, "mid");
  EXPECT_EQ(got->node_model, "n");
  EXPECT_EQ(got->edge_model, "e");
  // The value is from the replacement, and the refused {5, 6} did not disturb it.
  EXPECT_EQ(got->vector, (std::vector<float>{5}));
  EXPECT_GE(got->created_at, before);
  EXPECT_LE(got->created_at, unix_seconds_now());

  auto scanned = scan_path_reference_embeddings(st(), "n", "e");
  ASSERT_TRUE(scanned.has_value()) << scanned.error().display();
  std::vector<std::string> names;
  for (const auto& p : *scanned) names.push_back(p.name);
  // The names were added as zeta, alpha, mid but come back sorted, and the replaced "mid" appears
  // once.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_EQ(scan_path_reference_embeddings(st(), "n2", "e")->size(), 1u);
  EXPECT_EQ(scan_path_reference_embeddings(st(), "", "")->size(), 1u);
  // A pair with no references scans as an empty success, unlike the single read below, which
  // fails.
  EXPECT_TRUE(scan_path_reference_embeddings(st(), "x", "e")->empty());

  auto missing = get_path_reference_embedding(st(), "mid", "n", "e3");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "Query execution error: PathReferenceEmbedding 'mid' (node_model=n, edge_model=e3) not found");
}

TEST_F(EngineEmbeddings, ScanStopsAtAKeyThatIsNotUtf8) {
  ASSERT_TRUE(add_path_reference_embedding(*g_, "ok", "n", "e", {1}));
  // Writing to the tree directly puts in a key of the test's own making, without going through the
  // add function.
  auto tree = storage::engine_of(st()).open_tree(storage::keys::kPathRefEmbeddingsTree);
  ASSERT_TRUE(tree.has_value());
  // The record itself is well formed and carries the scanned pair, so the error can come only from
  // the key.
  auto bytes = PathReferenceEmbedding{"x", "n", "e", {1}, 0}.to_msgpack();
  // The key is name, node model and edge model with a zero byte between them: ff 00 'n' 00 'e',
  // five bytes. The length must be given, since a view built from the bare literal would end at
  // the first zero. The byte ff cannot occur in UTF-8.
  ASSERT_TRUE(tree->insert(std::string_view("\xff\0n\0e", 5),
                           std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
  auto scanned = scan_path_reference_embeddings(st(), "n", "e");
  // One unreadable key fails the whole scan; the good record "ok" is not returned as a partial
  // result.
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error().display(), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(EngineEmbeddings, UpsertRefusesABadVectorBeforeWritingTheNode) {
  using namespace upsert;
  UpsertRequest req{"Doc", "k", {{"k", PropertyValue::string("d1")}}, UpsertEmbedding{{0, 0}, "m"}, {}};
  auto r = upsert_one(*g_, req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "embedding vector has zero norm (cosine distance is undefined for it)");
  auto nodes = g_->scan_current_nodes();
  ASSERT_TRUE(nodes.has_value());
  // The two nodes are those SetUp committed; a third would mean the upsert wrote its node before
  // judging the vector.
  EXPECT_EQ(nodes->size(), 2u) << "nothing written";
}

}  // namespace
}  // namespace zudizid::graph
