// Turtle import into an open graph: what is written, the counters, the
// installed hierarchy, refusals that write nothing, and serialised imports.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "graph/open.h"
#include "index/index_manager.h"
#include "rdf_owl/importer/import_turtle.h"
#include "tests/support/temp_dir.h"

namespace zudizid::rdf_owl::importer {
namespace {

using graph::Graph;
using graph::Profile;

// The expected tables fill this by position: classes, links, instances, skipped. Reordering the
// fields would change what rows such as {1, 0, 1, 2} mean while still compiling. The defaulted
// comparison covers all four fields, so a counter that moves unexpectedly fails a row.
struct Counts {
  uint64_t classes, links, instances, skipped;
  friend bool operator==(const Counts&, const Counts&) = default;
};

Counts counts(const ImportStats& s) {
  return {s.classes_added, s.subclass_edges_added, s.instances_added, s.triples_skipped};
}

// Returns the nodes by value. Keep the vector in a named variable when calling find on it, because
// find returns pointers into it.
std::vector<Node> nodes_of(Graph& g) { return *g.scan_current_nodes(); }

// Label and kind are both needed, because an individual is stored under the label of its class:
// after "ex:rex a ex:Dog" there is a Class node and an Individual node, both labelled "Dog". The
// pointer refers into the caller's vector and is null when nothing matches.
const Node* find(const std::vector<Node>& nodes, std::string_view label, NodeKind kind) {
  for (const Node& n : nodes) {
    if (n.label == label && n.kind == kind) return &n;
  }
  return nullptr;
}

constexpr const char* kPrefixes =
    "@prefix ex: <http://example.org/> . @prefix other: <http://other.org/> .\n"
    "@prefix owl: <http://www.w3.org/2002/07/owl#> . @prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> . @prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n";

TEST(TurtleImport, CountersAndRecords) {
  // A class that is only named in a link is written but not counted under classes. Two names that
  // share a local name, such as ex:A and other:A, give no link and one skip. Triples touching a
  // blank node are skipped; the bracket row has three of them. Literal properties of an individual
  // count as skipped, which is where the 2 for rex comes from. An instance of a class that is not
  // declared, ex:Cat, moves no counter at all.
  const struct {
    const char* text;
    Counts counts;
  } cases[] = {
      {"ex:Dog rdf:type owl:Class .", {1, 0, 0, 0}},
      {"ex:Dog a owl:Class .", {1, 0, 0, 0}},
      {"ex:Dog rdfs:subClassOf ex:Animal .", {0, 1, 0, 0}},
      {"ex:A rdfs:subClassOf other:A .", {0, 0, 0, 1}},
      {"_:b a owl:Class . ex:A rdfs:subClassOf [ a owl:Class ] .", {0, 0, 0, 3}},
      {"ex:Dog a owl:Class . ex:rex a ex:Dog ; ex:age \"3\"^^xsd:int ; ex:name \"Rex\"@en .", {1, 0, 1, 2}},
      {"ex:rex a ex:Cat .", {0, 0, 0, 0}},
      {"ex:Dog a owl:Class . ex:Dog a ex:Dog .", {1, 0, 0, 0}},
      // The same triple twice writes its class or link once.
      {"ex:Dog a owl:Class . ex:Dog a owl:Class .", {1, 0, 0, 0}},
      {"ex:Dog rdfs:subClassOf ex:Animal . ex:Dog rdfs:subClassOf ex:Animal .", {0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    // A new graph for each row, so that classes left by an earlier row cannot turn an addition
    // into a repeat.
    auto g = graph::open_in_memory(Profile::Server);
    ASSERT_TRUE(g);
    auto stats = graph::import_turtle(*g, std::string(kPrefixes) + c.text);
    ASSERT_TRUE(stats) << c.text << ": " << stats.error().display();
    EXPECT_EQ(counts(*stats), c.counts) << c.text;
  }
}

TEST(TurtleImport, WritesClassesLinksAndIndividuals) {
  auto g = graph::open_in_memory(Profile::Server);
  ASSERT_TRUE(g);
  const std::string text = std::string(kPrefixes) +
                           "ex:Dog a owl:Class ; rdfs:subClassOf ex:Animal .\n"
                           "ex:rex a ex:Dog , ex:Animal ; ex:age 3 ; ex:weight \"4.5\"^^xsd:decimal ;\n"
                           "  ex:zip \"02134\" ; ex:ok true .\n";
  ASSERT_TRUE(graph::import_turtle(*g, text));
  auto nodes = nodes_of(*g);
  const Node* dog = find(nodes, "Dog", NodeKind::Class);
  const Node* animal = find(nodes, "Animal", NodeKind::Class);
  // rex is looked up by its class label, "Dog", the first of its two types. Its own name survives
  // only in the "iri" property, in the prefixed form used in the text.
  const Node* rex = find(nodes, "Dog", NodeKind::Individual);
  ASSERT_TRUE(dog && animal && rex);
  // The quoted "02134" keeps its leading zero because a plain string is not converted, while the
  // bare 3 and true and the xsd:decimal value become typed values.
  EXPECT_EQ(rex->properties, (PropertyMap{{"iri", PropertyValue::string("ex:rex")},
                                          {"age", PropertyValue::integer(3)},
                                          {"weight", PropertyValue::float64(4.5)},
                                          {"zip", PropertyValue::string("02134")},
                                          {"ok", PropertyValue::boolean(true)}}));
  auto out = *g->get_outgoing_edges(dog->id);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].edge_type, "subClassOf");
  EXPECT_EQ(out[0].target, animal->id);

  // The import itself has to install the hierarchy in the index manager; nothing in the test asks
  // for a rebuild.
  auto hierarchy = g->state().index_manager->get_taxonomy();
  ASSERT_TRUE(hierarchy);
  EXPECT_EQ(hierarchy->all_superclasses(dog->id), std::vector<Uuid>{animal->id});

  // Importing again finds the classes, the link and the individual: it adds
  // nothing and says so.
  auto again = graph::import_turtle(*g, text);
  ASSERT_TRUE(again);
  // The four skips are the age, weight, zip and ok triples, which count as skipped on every run
  // even though their values are on rex.
  EXPECT_EQ(counts(*again), (Counts{0, 0, 0, 4}));
  EXPECT_EQ(nodes_of(*g).size(), nodes.size());
  EXPECT_EQ(g->get_outgoing_edges(dog->id)->size(), 1u);
  // One edge in the whole graph: the two types of rex are not stored as edges, only the subclass
  // link is.
  EXPECT_EQ(*g->edge_count(), 1u);
  // Fetched again so that the check looks at the hierarchy in place after the second import, not
  // at the one held from before.
  hierarchy = g->state().index_manager->get_taxonomy();
  ASSERT_TRUE(hierarchy);
  EXPECT_EQ(hierarchy->all_superclasses(dog->id), std::vector<Uuid>{animal->id});
}

TEST(TurtleImport, ManyIndividualsSpanningSeveralWriteGroups) {
  // More individuals than one write group holds, all sharing one value.
  constexpr int kIndividuals = 9000;
  std::string text = std::string(kPrefixes) + "ex:Dog a owl:Class .\n";
  for (int i = 0; i < kIndividuals; ++i) text += "ex:d" + std::to_string(i) + " a ex:Dog ; ex:ok true .\n";
  auto g = graph::open_in_memory(Profile::Server);
  ASSERT_TRUE(g);
  auto stats = graph::import_turtle(*g, text);
  ASSERT_TRUE(stats) << stats.error().display();
  // The second 9000 is the skipped counter: each individual carries one literal triple, "ex:ok
  // true".
  EXPECT_EQ(counts(*stats), (Counts{1, 0, kIndividuals, kIndividuals}));
  // The extra node is the class Dog.
  EXPECT_EQ(*g->node_count(), kIndividuals + 1u);
  // Every individual has the same value, so one index entry must collect matches from all the
  // write groups. An entry lost between two groups would make the result shorter than 9000.
  EXPECT_EQ(g->lookup_property_index("ok", PropertyValue::boolean(true))->size(), size_t{kIndividuals});
  auto again = graph::import_turtle(*g, text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->instances_added, 0u);
  EXPECT_EQ(*g->node_count(), kIndividuals + 1u);
}

TEST(TurtleImport, RefusedTextWritesNothingAndKeepsTheHierarchy) {
  auto g = graph::open_in_memory(Profile::Server);
  ASSERT_TRUE(g);
  ASSERT_TRUE(graph::import_turtle(*g, std::string(kPrefixes) + "ex:A rdfs:subClassOf ex:B ."));
  const auto before = g->state().index_manager->get_taxonomy();
  auto bad = graph::import_turtle(*g, std::string(kPrefixes) + "ex:C a owl:Class .\nex:D a owl:Class ; junk here");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Turtle syntax error at line 5, column 20: unexpected word 'junk'");
  // The two nodes are A and B from the import that succeeded.
  EXPECT_EQ(nodes_of(*g).size(), 2u);
  EXPECT_EQ(g->state().index_manager->get_taxonomy()->class_ids().size(), before->class_ids().size());
}

TEST(TurtleImport, SurvivesAReopen) {
  // Declared before both graphs, so the directory is removed only after the last of them is
  // closed. The inner block closes the first graph before the same path is opened again.
  zudizid::testing::TempDir dir;
  {
    auto g = graph::open_graph(dir.path() / "db", Profile::Server);
    ASSERT_TRUE(g);
    ASSERT_TRUE(graph::import_turtle(*g, std::string(kPrefixes) + "ex:Dog rdfs:subClassOf ex:Animal . ex:rex a ex:Dog ."));
  }
  auto g = graph::open_graph(dir.path() / "db", Profile::Server);
  ASSERT_TRUE(g);
  auto nodes = nodes_of(*g);
  EXPECT_TRUE(find(nodes, "Dog", NodeKind::Class) && find(nodes, "Animal", NodeKind::Class) &&
              find(nodes, "Dog", NodeKind::Individual));
}

TEST(TurtleImport, OverlappingImportsWriteOneClassPerName) {
  auto g = graph::open_in_memory(Profile::Server);
  ASSERT_TRUE(g);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&, t] {
      std::string text = kPrefixes;
      for (int i = 0; i < 20; ++i) {
        // Thread t covers 20 links starting at C(5t), so neighbouring threads share 15 of them.
        // Adding 1 after the modulo links C29 to C30 and not back to C0, which keeps the chain
        // free of cycles.
        text += "ex:C" + std::to_string((i + t * 5) % 30) + " rdfs:subClassOf ex:C" + std::to_string((i + t * 5) % 30 + 1) + " .\n";
      }
      EXPECT_TRUE(graph::import_turtle(*g, text));
    });
  }
  for (auto& t : threads) t.join();
  std::map<std::string, int> per_label;
  for (const Node& n : nodes_of(*g)) ++per_label[n.label];
  for (const auto& [label, count] : per_label) EXPECT_EQ(count, 1) << label;
  auto hierarchy = g->state().index_manager->get_taxonomy();
  for (int i = 0; i < 30; ++i) {
    auto sub = hierarchy->class_id_by_name("C" + std::to_string(i));
    auto super_class = hierarchy->class_id_by_name("C" + std::to_string(i + 1));
    if (!sub || !super_class) continue;
    auto above = hierarchy->all_superclasses(*sub);
    // The list holds all ancestors, not just the direct parent, so the test searches it instead of
    // comparing it whole.
    EXPECT_NE(std::find(above.begin(), above.end(), *super_class), above.end()) << i;
  }
}

}  // namespace
}  // namespace zudizid::rdf_owl::importer
