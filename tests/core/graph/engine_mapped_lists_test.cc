// A clean close writes the adjacency as the maps lay it out into a file
// that the next open maps. The open takes it only whole and named by the
// marker's record; any other file is passed over with a note at INFO and the
// lists load from the store, never as a different graph. Writes after a
// mapped open change the lists as any write does; the next close writes a
// new file for them, and a crash after them reopens from the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "graph/close.h"
#include "graph/open.h"
#include "graph_fixture.h"
#include "storage/clean_close.h"
#include "storage/mapped_lists.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"
#include "tests/support/graph_checks.h"

namespace zudizid::graph::testing {
namespace {

namespace fs = std::filesystem;

Graph open_dir(const fs::path& dir) { return ::zudizid::testing::open_or_abort(dir); }

using Lists = std::map<Uuid, std::vector<Uuid>>;

// Each side's lists: every node's edge ids in list order.
struct Maps {
  Lists out, in;
  explicit Maps(const Graph& g) : out(read(g, true)), in(read(g, false)) {}
  static Lists read(const Graph& g, bool outgoing) {
    const AdjacencyLock& side = outgoing ? g.state().outgoing_adjacency : g.state().incoming_adjacency;
    std::shared_lock lock(side.mu);
    Lists lists;
    // An empty list and none answer alike (a crash open finds the empty
    // "idx:" keys a deleted node leaves).
    for (const auto& [node, list] : side.map)
      if (!list.empty()) lists.emplace(node, storage::edge_ids(list));
    return lists;
  }
  bool operator==(const Maps&) const = default;
};

std::string difference(const Lists& a, const Lists& b) {
  for (const auto& [node, ids] : a) {
    auto it = b.find(node);
    if (it == b.end()) return node.to_string() + " only in the first (" + std::to_string(ids.size()) + ")";
    if (it->second != ids) return node.to_string() + " listed differently";
  }
  for (const auto& [node, ids] : b)
    if (!a.count(node)) return node.to_string() + " only in the second (" + std::to_string(ids.size()) + ")";
  return "";
}

void expect_maps(const Graph& g, const Maps& want) {
  const Maps got(g);
  EXPECT_EQ(difference(got.out, want.out), "") << "outgoing";
  EXPECT_EQ(difference(got.in, want.in), "") << "incoming";
}

// Every count, index and hop entry (far end and type where known) against
// a scan of the records.
void expect_ends_as_records(Graph& g) { ::zudizid::testing::expect_graph_answers_as_scan(g); }

std::vector<fs::path> mapped_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(storage::kMappedListsPrefix)) files.push_back(e.path());
  }
  return files;
}

fs::path the_mapped_file(const fs::path& dir) {
  auto files = mapped_files(dir);
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? fs::path() : files[0];
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A star, a chain, a self-loop, two edge types, nodes without edges and a
// hash index: lists long and short on both sides.
void fill(const Graph& g, int base = 0) {
  std::vector<Node> nodes;
  for (int i = 1; i <= 60; ++i) nodes.push_back(node(base + i, {{"n", PropertyValue::integer(base + i)}}));
  std::vector<Edge> edges;
  for (int i = 2; i <= 40; ++i) edges.push_back(edge(base + i, base + 1, base + i));
  for (int i = 2; i < 40; ++i) {
    Edge e = edge(base + 100 + i, base + i, base + i + 1);
    e.edge_type = "F";
    edges.push_back(e);
  }
  edges.push_back(edge(base + 99, base + 1, base + 1));
  ASSERT_TRUE(commit(g, std::move(nodes), std::move(edges)));
}

bool noted_unused(const log::ScopedCapture& capture) {
  for (const log::Record& r : capture.records()) {
    if (r.level == log::Level::Info && r.message.starts_with("Mapped lists not used")) return true;
  }
  return false;
}

TEST(EngineMappedLists, DamagedFilesOpenFromTheStoreWithANote) {
  struct Case {
    const char* name;
    // Damages the file (or its record) that the close at `dir` wrote.
    std::function<void(const fs::path& dir, const fs::path& file)> damage;
    bool mapped = false;
  };
  auto edit = [](const fs::path& file, const std::function<void(std::string&)>& f) {
    std::string b = file_bytes(file);
    f(b);
    put_file_bytes(file, b);
  };
  const Case cases[] = {
      {"as written", [](const fs::path&, const fs::path&) {}, true},
      {"missing", [](const fs::path&, const fs::path& f) { fs::remove(f); }},
      {"cut", [&](const fs::path&, const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 4096); }},
      {"cut to nothing", [&](const fs::path&, const fs::path& f) { fs::resize_file(f, 0); }},
      {"grown", [&](const fs::path&, const fs::path& f) { edit(f, [](std::string& b) { b += std::string(4096, '\0'); }); }},
      {"zeroed", [&](const fs::path&, const fs::path& f) { edit(f, [](std::string& b) { std::fill(b.begin(), b.end(), '\0'); }); }},
      {"a byte flipped in the header", [&](const fs::path&, const fs::path& f) { edit(f, [](std::string& b) { b[64] ^= 1; }); }},
      {"a byte flipped in the entries", [&](const fs::path&, const fs::path& f) { edit(f, [](std::string& b) { b[b.size() - 4096 + 30] ^= 0x20; }); }},
      {"a byte flipped in the numbering", [&](const fs::path&, const fs::path& f) { edit(f, [](std::string& b) { b[4096 + 3] ^= 0x01; }); }},
      {"of another version",
       [&](const fs::path&, const fs::path& f) { edit(f, [](std::string& b) { b[8] = static_cast<char>(storage::kMappedListsVersion + 1); }); }},
      {"renamed (the record names another)",
       [](const fs::path&, const fs::path& f) { fs::rename(f, f.parent_path() / (f.filename().string() + "0")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::optional<Maps> at_close;
    {
      Graph g = open_dir(tmp.path());
      ASSERT_TRUE(create_index(g, "L", "n", index::IndexType::Hash));
      fill(g);
      at_close.emplace(g);
      ASSERT_TRUE(close_graph(g));
    }
    c.damage(tmp.path(), the_mapped_file(tmp.path()));
    {
      log::ScopedCapture capture(log::Level::Info);
      Graph g = open_dir(tmp.path());
      EXPECT_EQ(g.state().record_counts.mapped_lists_current, c.mapped);
      EXPECT_EQ(noted_unused(capture), !c.mapped);
      expect_maps(g, *at_close);
      expect_ends_as_records(g);
      ASSERT_TRUE(close_graph(g));
    }
    // The close after an open that could not map it writes a good one.
    Graph again = open_dir(tmp.path());
    EXPECT_TRUE(again.state().record_counts.mapped_lists_current);
    expect_maps(again, *at_close);
  }
}

TEST(EngineMappedLists, StaleFileOrRecordIsNotTaken) {
  // An earlier close's file where the named one should be, a record that
  // does not read back, and a record of another state of the store (the
  // clocks moved behind the marker, as writes of a build that knows no
  // mapped lists move them): each would give the graph as it was then.
  enum class Stale { EarlierFile, RecordDamaged, OtherStamp };
  for (const Stale stale : {Stale::EarlierFile, Stale::RecordDamaged, Stale::OtherStamp}) {
    const bool record = stale != Stale::EarlierFile;
    SCOPED_TRACE(static_cast<int>(stale));
    TempDir tmp;
    std::string earlier;
    {
      Graph g = open_dir(tmp.path());
      fill(g);
      ASSERT_TRUE(close_graph(g));
      earlier = file_bytes(the_mapped_file(tmp.path()));
    }
    std::optional<Maps> at_close;
    {
      Graph g = open_dir(tmp.path());
      ASSERT_TRUE(commit(g, {node(500)}, {edge(500, 500, 2), edge(501, 3, 500)}, {}, {edge(7, 1, 7).id}));
      at_close.emplace(g);
      ASSERT_TRUE(close_graph(g));
    }
    if (record) {
      // Behind the marker's back, from a handle dropped without a write.
      Graph g = open_dir(tmp.path());
      auto ts = g.state().storage->read_counter(storage::Storage::Counter::NextTimestamp);
      ASSERT_TRUE(ts && *ts);
      ::zudizid::testing::write_behind_the_marker(g, [&](storage::WriteSet& w) {
        if (stale == Stale::RecordDamaged) {
          ASSERT_TRUE(storage::stage_mapped_lists_record(w, {1, 2, 3}));
        } else {
          ASSERT_TRUE(w.put("", storage::keys::kNextTimestamp, records::encode_counter(**ts + 10)));
        }
      });
    }
    if (!record) put_file_bytes(the_mapped_file(tmp.path()), earlier);
    log::ScopedCapture capture(log::Level::Info);
    Graph g = open_dir(tmp.path());
    EXPECT_FALSE(g.state().record_counts.mapped_lists_current);
    EXPECT_TRUE(noted_unused(capture));
    expect_maps(g, *at_close);
    expect_ends_as_records(g);
  }
}

TEST(EngineMappedLists, WritesAfterAMappedOpenReachTheNextCloseAndSurviveACrash) {
  TempDir tmp;
  {
    Graph g = open_dir(tmp.path());
    ASSERT_TRUE(create_index(g, "L", "n", index::IndexType::Hash));
    fill(g);
    ASSERT_TRUE(close_graph(g));
  }
  std::optional<Maps> at_close;
  {
    Graph g = open_dir(tmp.path());
    ASSERT_TRUE(g.state().record_counts.mapped_lists_current);
    // A long list grown past its range, a list shrunk in place, a node
    // and its lists gone, new nodes and lists, a new edge type.
    std::vector<Edge> more;
    for (int i = 41; i <= 50; ++i) more.push_back(edge(200 + i, 1, i));
    Edge typed = edge(300, 45, 2);
    typed.edge_type = "G";
    more.push_back(typed);
    ASSERT_TRUE(commit(g, {node(70, {{"n", PropertyValue::integer(70)}})}, std::move(more), {id(55)}, {edge(103, 3, 4).id}));
    ASSERT_TRUE(commit(g, {}, {edge(400, 70, 70)}));
    expect_ends_as_records(g);
    at_close.emplace(g);
    ASSERT_TRUE(close_graph(g));
  }
  EXPECT_EQ(mapped_files(tmp.path()).size(), 1u);  // the earlier file is gone
  {
    Graph g = open_dir(tmp.path());
    EXPECT_TRUE(g.state().record_counts.mapped_lists_current);
    expect_maps(g, *at_close);
    expect_ends_as_records(g);
    // Then writes and no close: the next open is a crash open, which reads
    // the store and passes over the file (its marker went with the first
    // write).
    ASSERT_TRUE(commit(g, {node(80)}, {edge(500, 80, 1), edge(501, 2, 80)}, {id(56)}));
    at_close.emplace(g);
  }
  log::ScopedCapture capture(log::Level::Info);
  Graph g = open_dir(tmp.path());
  EXPECT_FALSE(g.state().record_counts.mapped_lists_current);
  expect_maps(g, *at_close);
  expect_ends_as_records(g);
  ASSERT_TRUE(close_graph(g));
}

}  // namespace
}  // namespace zudizid::graph::testing
