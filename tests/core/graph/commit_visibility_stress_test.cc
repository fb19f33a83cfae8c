// Readers see whole commits. One writer runs a fixed script of commits that
// each change what a read can see by whole units: a transaction adds a
// group of kGroup `Batch` nodes chained by kGroup - 1 `NEXT` edges, an
// UPDATE statement sets `v` on every node of one group, a DELETE statement
// removes one group with its edges, an upsert adds a `Keyed` node with two
// `LINK` edges into a group (or changes one), a delete by key removes one
// `Keyed` node with its links. Readers meanwhile go round every read API the
// binding offers, through the very functions it calls, and check what they
// saw:
// - against the script: before each commit the writer appends the state the
//   commit leads to, so a read that began when the history held h0 states
//   and ended when it held h1 must have seen one of the states h0 - 2 ..
//   h1 - 1 (the commit of state h0 - 1 may still have been running as the
//   read began; that of h0 - 2 had returned). Every figure one call returns
//   must come from one and the same state;
// - by shape, with no history: a group is seen with all its members, all
//   with one `v`, all its chain edges and paths, or not at all; where one
//   statement reads the label twice, both reads agree.
//
// The script's length scales with ZUDIZID_STRESS_SCALE (default 1; a run
// outside CI uses 100). The writer's choices come from a fixed seed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "arrow_export/graph_tables.h"
#include "graph/hybrid/hybrid.h"
#include "graph/indexes.h"
#include "graph/node_count.h"
#include "graph/open.h"
#include "graph/schema_queries.h"
#include "graph/upsert/upsert.h"
#include "query/statement/execute_statement.h"
#include "transaction/transaction.h"

namespace zudizid::graph {
namespace {

using query::zql::executor::QueryResult;

constexpr int64_t kGroup = 16;       // nodes a group has; its chain has kGroup - 1 edges
constexpr int64_t kQuantified = 3;   // the pattern -[:NEXT]->{1,3}
constexpr size_t kMaxGroups = 8;     // the script deletes a group beyond this many
constexpr size_t kMaxKeyed = 6;      // and a keyed node beyond this many
constexpr int kReaders = 4;
// Script rounds at scale 1: a few seconds in a release build; fewer under
// the thread sanitizer, which runs every read some ten times slower.
#ifdef __SANITIZE_THREAD__
constexpr int kRoundsPerScale = 40;
#else
constexpr int kRoundsPerScale = 100;
#endif

// Paths of 1..3 hops along one chain of kGroup nodes.
constexpr int64_t kPathsPerGroup = [] {
  int64_t n = 0;
  for (int64_t len = 1; len <= kQuantified; ++len) n += kGroup - len;
  return n;
}();

int scale() {
  const char* env = std::getenv("ZUDIZID_STRESS_SCALE");
  const int s = env ? std::atoi(env) : 1;
  return s > 0 ? s : 1;
}

// The id of member i of group g: both are readable back from the id alone.
Uuid member_id(int64_t g, int64_t i) {
  Uuid::Bytes b{};
  b[0] = 0xb7;
  b[6] = 0x40;  // version 4
  b[8] = 0x80;  // variant
  for (int k = 0; k < 4; ++k) {
    b[9 + k] = static_cast<uint8_t>(g >> (8 * (3 - k)));
  }
  b[14] = static_cast<uint8_t>(i >> 8);
  b[15] = static_cast<uint8_t>(i);
  return Uuid(b);
}

std::optional<std::pair<int64_t, int64_t>> member_of(const Uuid& id) {
  const Uuid::Bytes& b = id.bytes();
  if (b[0] != 0xb7) return std::nullopt;
  int64_t g = 0;
  for (int k = 0; k < 4; ++k) g = (g << 8) | b[9 + k];
  return std::pair<int64_t, int64_t>(g, (int64_t{b[14]} << 8) | b[15]);
}

int64_t uid(int64_t g, int64_t i) { return g * kGroup + i; }

// What every read can see after one commit of the script.
struct State {
  std::map<int64_t, int64_t> groups;  // group -> its v
  std::map<int64_t, int64_t> keyed;   // key -> the group its two links reach, -1 once that group is gone

  uint64_t batch_nodes() const { return groups.size() * kGroup; }
  uint64_t next_edges() const { return groups.size() * (kGroup - 1); }
  uint64_t link_edges() const {
    uint64_t n = 0;
    for (const auto& [key, target] : keyed) n += target >= 0 ? 2 : 0;
    return n;
  }
  uint64_t total_nodes() const { return batch_nodes() + keyed.size(); }
  uint64_t total_edges() const { return next_edges() + link_edges(); }
  std::set<int64_t> group_set() const {
    std::set<int64_t> out;
    for (const auto& [g, v] : groups) out.insert(g);
    return out;
  }
};

// The states of the script so far: entry 0 before any commit, entry n after
// commit n (appended just before that commit starts).
class History {
 public:
  History() { states_.push_back(std::make_shared<const State>()); }

  void append(State s) {
    std::lock_guard hold(mu_);
    states_.push_back(std::make_shared<const State>(std::move(s)));
  }
  size_t size() const {
    std::lock_guard hold(mu_);
    return states_.size();
  }
  std::shared_ptr<const State> latest() const {
    std::lock_guard hold(mu_);
    return states_.back();
  }
  // The states a read may have seen that began at `h0` and ended at `h1`.
  std::vector<std::shared_ptr<const State>> window(size_t h0, size_t h1) const {
    std::lock_guard hold(mu_);
    const size_t from = h0 >= 2 ? h0 - 2 : 0;
    return {states_.begin() + static_cast<ptrdiff_t>(from), states_.begin() + static_cast<ptrdiff_t>(h1)};
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const State>> states_;
};

// Which checks fired how often, with the first few cases shown.
class Findings {
 public:
  void fire(const std::string& check, const std::string& detail) {
    std::lock_guard hold(mu_);
    if (++fired_[check] <= 3) examples_.push_back(fmt::format("{}: {}", check, detail));
  }
  void ran(const std::string& probe) {
    std::lock_guard hold(mu_);
    ++runs_[probe];
  }
  size_t total() const {
    std::lock_guard hold(mu_);
    size_t n = 0;
    for (const auto& [check, count] : fired_) n += count;
    return n;
  }
  std::string report() const {
    std::lock_guard hold(mu_);
    std::string out = "reads:";
    for (const auto& [probe, n] : runs_) out += fmt::format(" {}={}", probe, n);
    out += "\nfired:";
    for (const auto& [check, n] : fired_) out += fmt::format("\n  {} x{}", check, n);
    out += "\nfirst cases:";
    for (const std::string& e : examples_) out += "\n  " + e;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, size_t> fired_;
  std::map<std::string, size_t> runs_;
  std::vector<std::string> examples_;
};

std::string show(const std::set<int64_t>& s) {
  std::string out = "{";
  for (int64_t g : s) out += fmt::format("{}{}", out.size() > 1 ? "," : "", g);
  return out + "}";
}

// A query result's cells by row and column name, whichever way it holds its rows.
class Cells {
 public:
  explicit Cells(const QueryResult& r) : r_(r) {}
  size_t rows() const { return r_.row_count(); }
  std::optional<int64_t> integer(size_t row, std::string_view column) const {
    const PropertyValue* v = nullptr;
    if (!r_.by_column) {
      v = r_.rows[row].get(column);
    } else {
      const auto& c = *r_.by_column;
      for (size_t k = 1; k < c.keys.size(); ++k) {
        if (c.keys[k] == column) v = &c.cells[k - 1][row];
      }
    }
    if (!v || v->kind() != PropertyValue::Kind::Int) return std::nullopt;
    return v->as_int();
  }

 private:
  const QueryResult& r_;
};

// The group members a read listed, by group: (member index, v) pairs.
using Members = std::map<int64_t, std::vector<std::pair<int64_t, int64_t>>>;

// Every group listed has all kGroup members, once each, with one v; the
// groups with their v are returned, or a description of the fault.
std::variant<std::map<int64_t, int64_t>, std::string> whole_groups(const Members& members) {
  std::map<int64_t, int64_t> out;
  for (const auto& [g, list] : members) {
    std::set<int64_t> seen;
    std::set<int64_t> vs;
    for (const auto& [i, v] : list) {
      seen.insert(i);
      vs.insert(v);
    }
    if (list.size() != static_cast<size_t>(kGroup) || seen.size() != static_cast<size_t>(kGroup) ||
        *seen.begin() != 0 || *seen.rbegin() != kGroup - 1) {
      return fmt::format("group {} seen with {} of its {} members", g, list.size(), kGroup);
    }
    if (vs.size() != 1) return fmt::format("group {} seen with {} different v", g, vs.size());
    out[g] = *vs.begin();
  }
  return out;
}

class Script {
 public:
  explicit Script(Graph& g) : g_(g) {}

  const History& history() const { return history_; }

  // Runs the script; false after the first failed write (reported).
  bool run(int rounds) {
    std::mt19937 rng(94);
    for (int round = 0; round < rounds; ++round) {
      if (!add_group()) return false;
      if (rng() % 2 == 0 && !update_group(pick(rng))) return false;
      if (!upsert_new_key(pick(rng))) return false;
      if (rng() % 3 == 0 && !upsert_again(rng)) return false;
      if ((state_.keyed.size() > kMaxKeyed || rng() % 4 == 0) && !delete_key(rng)) return false;
      if (state_.groups.size() > kMaxGroups && !delete_group(pick(rng))) return false;
    }
    return true;
  }

 private:
  int64_t pick(std::mt19937& rng) const {
    auto it = state_.groups.begin();
    std::advance(it, rng() % state_.groups.size());
    return it->first;
  }

  template <class T>
  bool check(const char* step, const DbResult<T>& r) {
    if (!r) ADD_FAILURE() << step << ": " << r.error().display();
    return static_cast<bool>(r);
  }

  // One transaction: the group's nodes, then its chain.
  bool add_group() {
    const int64_t g = next_group_++;
    state_.groups[g] = 0;
    history_.append(state_);
    auto tx = g_.begin_transaction();
    for (int64_t i = 0; i < kGroup; ++i) {
      PropertyMap props{{"g", PropertyValue::integer(g)},
                        {"i", PropertyValue::integer(i)},
                        {"uid", PropertyValue::integer(uid(g, i))},
                        {"v", PropertyValue::integer(0)},
                        {"body", PropertyValue::string(fmt::format("alpha member {}", i))}};
      if (!check("add node", tx->add_node(Node{member_id(g, i), "Batch", std::move(props), NodeKind::Individual}))) {
        return false;
      }
    }
    for (int64_t i = 0; i + 1 < kGroup; ++i) {
      Uuid::Bytes b = member_id(g, i).bytes();
      b[0] = 0xe7;
      if (!check("add edge", tx->add_edge(Edge{Uuid(b), member_id(g, i), member_id(g, i + 1), "NEXT", {}}))) {
        return false;
      }
    }
    return check("commit group", transaction::Transaction::commit(std::move(tx)));
  }

  // A write statement that must touch a whole group.
  bool statement(const std::string& text) {
    auto r = query::zql::executor::execute_statement_by_column(g_, text);
    if (!check(text.c_str(), r)) return false;
    const auto* counts = r->write_summary();
    EXPECT_TRUE(counts && counts->nodes_updated + counts->nodes_deleted == static_cast<uint64_t>(kGroup)) << text;
    return true;
  }

  bool update_group(int64_t g) {
    state_.groups[g] = ++next_v_;
    history_.append(state_);
    return statement(fmt::format("UPDATE (n:Batch {{g: {}}}) SET n.v = {}", g, next_v_));
  }

  bool delete_group(int64_t g) {
    state_.groups.erase(g);
    for (auto& [key, target] : state_.keyed) {
      if (target == g) target = -1;
    }
    history_.append(state_);
    return statement(fmt::format("DELETE (n:Batch {{g: {}}})", g));
  }

  upsert::UpsertRequest keyed_request(int64_t key, int64_t group) {
    upsert::UpsertRequest req;
    req.label = "Keyed";
    req.key = "key";
    req.props = {{"key", PropertyValue::integer(key)}, {"w", PropertyValue::integer(++next_w_)}};
    for (int64_t i : {int64_t{0}, kGroup - 1}) {
      req.links.push_back(upsert::UpsertLink{"LINK", "Batch", "uid", PropertyValue::integer(uid(group, i)), {}, false});
    }
    return req;
  }

  // A new node and its two links, in one commit.
  bool upsert_new_key(int64_t group) {
    const int64_t key = next_key_++;
    state_.keyed[key] = group;
    history_.append(state_);
    auto r = upsert::upsert_one(g_, keyed_request(key, group));
    if (!check("upsert", r)) return false;
    EXPECT_EQ(r->outcome, upsert::UpsertOutcome::Created);
    return true;
  }

  // Changes `w` of a keyed node whose links stand: nothing a count sees.
  bool upsert_again(std::mt19937& rng) {
    std::vector<std::pair<int64_t, int64_t>> linked;
    for (const auto& [key, target] : state_.keyed) {
      if (target >= 0) linked.emplace_back(key, target);
    }
    if (linked.empty()) return true;
    const auto [key, group] = linked[rng() % linked.size()];
    history_.append(state_);
    auto r = upsert::upsert_one(g_, keyed_request(key, group));
    if (!check("upsert again", r)) return false;
    EXPECT_EQ(r->outcome, upsert::UpsertOutcome::Updated);
    return true;
  }

  bool delete_key(std::mt19937& rng) {
    if (state_.keyed.empty()) return true;
    auto it = state_.keyed.begin();
    std::advance(it, rng() % state_.keyed.size());
    const int64_t key = it->first;
    state_.keyed.erase(it);
    history_.append(state_);
    auto r = upsert::delete_by_key(g_, "Keyed", "key", PropertyValue::integer(key));
    if (!check("delete by key", r)) return false;
    EXPECT_TRUE(r->has_value()) << "key " << key;
    return true;
  }

  Graph& g_;
  History history_;
  State state_;
  int64_t next_group_ = 0;
  int64_t next_v_ = 0;
  int64_t next_w_ = 0;
  int64_t next_key_ = 0;
};

// One read of one API and its checks. `h0` and `h1` bound the history as
// the read began and ended; `fire` reports a fault under the check's name.
class Probes {
 public:
  Probes(Graph& g, const History& history, Findings& findings, unsigned seed)
      : g_(g), history_(history), findings_(findings), rng_(seed) {}

  void fire(const std::string& check, const std::string& detail) { findings_.fire(check, detail); }

  // Reads with the history's bounds around the read.
  template <class Read>
  auto bounded(Read&& read) {
    h0_ = history_.size();
    auto r = read();
    h1_ = history_.size();
    return r;
  }

  // True when some state the read may have seen satisfies `pred`.
  template <class Pred>
  bool seen_state(Pred&& pred) const {
    for (const auto& s : history_.window(h0_, h1_)) {
      if (pred(*s)) return true;
    }
    return false;
  }

  std::string window_text() const { return fmt::format("(history {}..{})", h0_ >= 2 ? h0_ - 2 : 0, h1_ - 1); }

  std::optional<QueryResult> zql(const char* probe, const std::string& text) {
    auto r = bounded([&] { return query::zql::executor::execute_statement_by_column(g_, text); });
    if (!r) {
      fire(fmt::format("{}: statement failed", probe), r.error().display());
      return std::nullopt;
    }
    if (!r->query_result()) {
      fire(fmt::format("{}: no rows", probe), text);
      return std::nullopt;
    }
    return *r->query_result();
  }

  void zql_count() {
    auto r = zql("zql count", "FIND count(*) AS c FROM (n:Batch)");
    if (!r) return;
    auto c = Cells(*r).integer(0, "c");
    if (!c) return fire("zql count: no count", "");
    if (*c % kGroup != 0) fire("zql count: not whole groups", fmt::format("{} nodes", *c));
    if (!seen_state([&](const State& s) { return s.batch_nodes() == static_cast<uint64_t>(*c); })) {
      fire("zql count: no such state", fmt::format("{} nodes {}", *c, window_text()));
    }
  }

  // Members as rows: whole groups, and the groups with their v of one state.
  void check_groups(const std::string& probe, const Members& members) {
    auto groups = whole_groups(members);
    if (auto* fault = std::get_if<std::string>(&groups)) return fire(probe + ": partial group", *fault);
    const auto& seen = std::get<0>(groups);
    if (!seen_state([&](const State& s) { return s.groups == seen; })) {
      std::set<int64_t> keys;
      for (const auto& [g, v] : seen) keys.insert(g);
      fire(probe + ": no such state", fmt::format("groups {} {}", show(keys), window_text()));
    }
  }

  void zql_rows() {
    auto r = zql("zql rows", "FIND n.g AS g, n.i AS i, n.v AS v FROM (n:Batch)");
    if (!r) return;
    Cells cells(*r);
    Members members;
    for (size_t row = 0; row < cells.rows(); ++row) {
      auto g = cells.integer(row, "g"), i = cells.integer(row, "i"), v = cells.integer(row, "v");
      if (!g || !i || !v) return fire("zql rows: missing cell", fmt::format("row {}", row));
      members[*g].emplace_back(*i, *v);
    }
    check_groups("zql rows", members);
  }

  void zql_group_by() {
    auto r = zql("zql group by",
                 "FIND n.g AS g, count(*) AS c, min(n.v) AS lo, max(n.v) AS hi FROM (n:Batch) GROUP BY n.g");
    if (!r) return;
    Cells cells(*r);
    std::map<int64_t, int64_t> seen;
    for (size_t row = 0; row < cells.rows(); ++row) {
      auto g = cells.integer(row, "g"), c = cells.integer(row, "c");
      auto lo = cells.integer(row, "lo"), hi = cells.integer(row, "hi");
      if (!g || !c || !lo || !hi) return fire("zql group by: missing cell", fmt::format("row {}", row));
      if (*c != kGroup) fire("zql group by: partial group", fmt::format("group {} counted {}", *g, *c));
      if (*lo != *hi) fire("zql group by: mixed v", fmt::format("group {} v {}..{}", *g, *lo, *hi));
      seen[*g] = *lo;
    }
    if (!seen_state([&](const State& s) { return s.groups == seen; })) {
      fire("zql group by: no such state", fmt::format("{} groups {}", seen.size(), window_text()));
    }
  }

  // The group set of one state, as `probe` found it.
  void check_group_set(const std::string& probe, const std::set<int64_t>& seen) {
    if (!seen_state([&](const State& s) { return s.group_set() == seen; })) {
      fire(probe + ": no such state", fmt::format("groups {} {}", show(seen), window_text()));
    }
  }

  void zql_one_hop() {
    auto r = zql("zql one hop",
                 "FIND a.g AS g, count(*) AS c FROM (a:Batch)-[:NEXT]->(b:Batch) GROUP BY a.g");
    if (!r) return;
    Cells cells(*r);
    std::set<int64_t> seen;
    for (size_t row = 0; row < cells.rows(); ++row) {
      auto g = cells.integer(row, "g"), c = cells.integer(row, "c");
      if (!g || !c) return fire("zql one hop: missing cell", fmt::format("row {}", row));
      if (*c != kGroup - 1) fire("zql one hop: partial chain", fmt::format("group {}: {} edges", *g, *c));
      seen.insert(*g);
    }
    check_group_set("zql one hop", seen);
  }

  void zql_quantified() {
    auto r = zql("zql quantified",
                 "FIND a.g AS ga, a.i AS ia, b.g AS gb, b.i AS ib FROM (a:Batch)-[:NEXT]->{1,3}(b:Batch)");
    if (!r) return;
    Cells cells(*r);
    std::map<int64_t, std::set<std::pair<int64_t, int64_t>>> paths;
    for (size_t row = 0; row < cells.rows(); ++row) {
      auto ga = cells.integer(row, "ga"), ia = cells.integer(row, "ia");
      auto gb = cells.integer(row, "gb"), ib = cells.integer(row, "ib");
      if (!ga || !ia || !gb || !ib) return fire("zql quantified: missing cell", fmt::format("row {}", row));
      if (*ga != *gb || *ib - *ia < 1 || *ib - *ia > kQuantified) {
        return fire("zql quantified: path off the chain", fmt::format("{}.{} -> {}.{}", *ga, *ia, *gb, *ib));
      }
      paths[*ga].emplace(*ia, *ib);
    }
    std::set<int64_t> seen;
    for (const auto& [g, pairs] : paths) {
      if (static_cast<int64_t>(pairs.size()) != kPathsPerGroup) {
        fire("zql quantified: partial chain", fmt::format("group {}: {} of {} paths", g, pairs.size(), kPathsPerGroup));
      }
      seen.insert(g);
    }
    size_t distinct = 0;
    for (const auto& [g, pairs] : paths) distinct += pairs.size();
    if (cells.rows() != distinct) {
      fire("zql quantified: paths listed twice", fmt::format("{} rows for {} paths", cells.rows(), distinct));
    }
    check_group_set("zql quantified", seen);
  }

  // One group through the hash index on g: a group being added or deleted
  // is the likeliest pick.
  void zql_by_index() {
    const auto latest = history_.latest();
    std::vector<int64_t> candidates;
    for (const auto& [g, v] : latest->groups) candidates.push_back(g);
    candidates.push_back(candidates.empty() ? 0 : candidates.back() + 1);
    const int64_t g = rng_() % 2 ? candidates.back() : candidates[rng_() % candidates.size()];
    auto r = zql("zql by index", fmt::format("FIND n.i AS i, n.v AS v FROM (n:Batch {{g: {}}})", g));
    if (!r) return;
    Cells cells(*r);
    Members members;
    for (size_t row = 0; row < cells.rows(); ++row) {
      auto i = cells.integer(row, "i"), v = cells.integer(row, "v");
      if (!i || !v) return fire("zql by index: missing cell", fmt::format("row {}", row));
      members[g].emplace_back(*i, *v);
    }
    auto groups = whole_groups(members);
    if (auto* fault = std::get_if<std::string>(&groups)) return fire("zql by index: partial group", *fault);
    const auto& seen = std::get<0>(groups);
    if (!seen_state([&](const State& s) {
          auto it = s.groups.find(g);
          return seen.empty() ? it == s.groups.end() : it != s.groups.end() && it->second == seen.at(g);
        })) {
      fire("zql by index: no such state", fmt::format("group {}: {} rows {}", g, cells.rows(), window_text()));
    }
  }

  // Two patterns over the label in one statement: each reads it; both must
  // see the same groups, heads and tails alike.
  void zql_twice() {
    auto r = zql("zql label read twice",
                 fmt::format("FIND a.g AS ga, b.g AS gb FROM (a:Batch {{i: 0}}), (b:Batch {{i: {}}})", kGroup - 1));
    if (!r) return;
    Cells cells(*r);
    std::set<int64_t> heads, tails;
    for (size_t row = 0; row < cells.rows(); ++row) {
      auto ga = cells.integer(row, "ga"), gb = cells.integer(row, "gb");
      if (!ga || !gb) return fire("zql label read twice: missing cell", fmt::format("row {}", row));
      heads.insert(*ga);
      tails.insert(*gb);
    }
    if (heads != tails) fire("zql label read twice: reads differ", fmt::format("{} vs {}", show(heads), show(tails)));
    if (cells.rows() != heads.size() * tails.size()) {
      fire("zql label read twice: not a product", fmt::format("{} rows for {} x {}", cells.rows(), heads.size(), tails.size()));
    }
    check_group_set("zql label read twice", heads);
  }

  void label_counts() {
    auto both = bounded([&] {
      auto batch = get_label_count(g_, "Batch");
      auto keyed = get_label_count(g_, "Keyed");
      return std::pair(std::move(batch), std::move(keyed));
    });
    if (!both.first || !both.second) return fire("get_label_count: failed", "");
    const uint64_t batch = *both.first;
    if (batch % kGroup != 0) fire("get_label_count: not whole groups", fmt::format("Batch {}", batch));
    if (!seen_state([&](const State& s) { return s.batch_nodes() == batch; })) {
      fire("get_label_count: no such state", fmt::format("Batch {} {}", batch, window_text()));
    }
    // Two calls: each alone must match a state of the window.
    if (!seen_state([&](const State& s) { return s.keyed.size() == *both.second; })) {
      fire("get_label_count: no such state", fmt::format("Keyed {} {}", *both.second, window_text()));
    }
  }

  void edge_type_counts() {
    auto both = bounded([&] {
      auto next = get_edge_type_count(g_, "NEXT");
      auto link = get_edge_type_count(g_, "LINK");
      return std::pair(std::move(next), std::move(link));
    });
    if (!both.first || !both.second) return fire("get_edge_type_count: failed", "");
    const uint64_t next = *both.first, link = *both.second;
    if (next % (kGroup - 1) != 0) fire("get_edge_type_count: not whole chains", fmt::format("NEXT {}", next));
    if (link % 2 != 0) fire("get_edge_type_count: half a link pair", fmt::format("LINK {}", link));
    if (!seen_state([&](const State& s) { return s.next_edges() == next; })) {
      fire("get_edge_type_count: no such state", fmt::format("NEXT {} {}", next, window_text()));
    }
    if (!seen_state([&](const State& s) { return s.link_edges() == link; })) {
      fire("get_edge_type_count: no such state", fmt::format("LINK {} {}", link, window_text()));
    }
  }

  void node_count() {
    auto n = bounded([&] { return count_current_nodes(g_); });
    if (!n) return fire("node_count: failed", n.error().display());
    if (!seen_state([&](const State& s) { return s.total_nodes() == *n; })) {
      fire("node_count: no such state", fmt::format("{} nodes {}", *n, window_text()));
    }
  }

  // Every figure of one call from one state.
  void stats() { check_stats("get_stats", bounded([&] { return get_stats(g_); })); }

  // A recount of the summary runs while commits are stored: it must count
  // whole commits too.
  void recount() {
    auto st = bounded([&]() -> DbResult<GraphStats> {
      if (auto r = rebuild_schema(g_); !r) return std::unexpected(std::move(r.error()));
      return get_stats(g_);
    });
    check_stats("rebuild_schema", st);
  }

  void check_stats(const std::string& probe, const DbResult<GraphStats>& st) {
    if (!st) return fire(probe + ": failed", st.error().display());
    auto count = [](const auto& map, const char* key) -> uint64_t {
      auto it = map.find(key);
      return it == map.end() ? 0 : it->second;
    };
    const uint64_t batch = count(st->label_counts, "Batch"), keyed = count(st->label_counts, "Keyed");
    const uint64_t next = count(st->edge_type_counts, "NEXT"), link = count(st->edge_type_counts, "LINK");
    if (batch % kGroup != 0 || next % (kGroup - 1) != 0 || next / (kGroup - 1) != batch / kGroup) {
      fire(probe + ": not whole groups", fmt::format("Batch {} NEXT {}", batch, next));
    }
    if (!seen_state([&](const State& s) {
          return s.total_nodes() == st->total_nodes && s.total_edges() == st->total_edges &&
                 s.batch_nodes() == batch && s.keyed.size() == keyed && s.next_edges() == next &&
                 s.link_edges() == link;
        })) {
      fire(probe + ": no such state",
           fmt::format("nodes {} edges {} Batch {} Keyed {} NEXT {} LINK {} {}", st->total_nodes, st->total_edges,
                       batch, keyed, next, link, window_text()));
    }
  }

  // A text every member holds, k beyond the corpus: every member of a group
  // or none.
  void hybrid() {
    hybrid::HybridRequest request;
    request.text = "alpha";
    request.filter = hybrid::HybridFilter{"Batch", {}};
    request.k = 200;
    auto hits = bounded([&] { return hybrid::search_hybrid(g_, request); });
    if (!hits) return fire("search_hybrid: failed", hits.error().display());
    Members members;
    for (const hybrid::HybridHit& hit : *hits) {
      auto m = member_of(hit.node_id);
      if (!m) return fire("search_hybrid: not a member", hit.node_id.to_string());
      members[m->first].emplace_back(m->second, 0);
    }
    auto groups = whole_groups(members);
    if (auto* fault = std::get_if<std::string>(&groups)) return fire("search_hybrid: partial group", *fault);
    std::set<int64_t> seen;
    for (const auto& [g, v] : std::get<0>(groups)) seen.insert(g);
    check_group_set("search_hybrid", seen);
  }

  static const arrow_export::Column* column(const arrow_export::RecordBatch& batch, std::string_view name) {
    for (size_t c = 0; c < batch.fields.size(); ++c) {
      if (batch.fields[c].name == name) return &batch.columns[c];
    }
    return nullptr;
  }
  static std::optional<int64_t> int_cell(const arrow_export::Column& col, int64_t row) {
    if (col.type != arrow_export::ArrowType::Int64) return std::nullopt;
    if (!col.validity.empty() && !(col.validity[static_cast<size_t>(row / 8)] >> (row % 8) & 1)) return std::nullopt;
    int64_t v = 0;
    std::memcpy(&v, col.data.data() + row * 8, 8);
    return v;
  }
  static std::string_view text_cell(const arrow_export::Column& col, int64_t row) {
    return std::string_view(col.data).substr(static_cast<size_t>(col.offsets[static_cast<size_t>(row)]),
                                             static_cast<size_t>(col.offsets[static_cast<size_t>(row) + 1] -
                                                                 col.offsets[static_cast<size_t>(row)]));
  }

  void arrow_label() {
    auto batch = bounded([&] { return arrow_export::node_table(g_, std::string("Batch")); });
    if (!batch) return fire("to_arrow label: failed", batch.error().display());
    if (batch->num_rows == 0) {
      if (!seen_state([](const State& s) { return s.groups.empty(); })) {
        fire("to_arrow label: no such state", "no rows " + window_text());
      }
      return;
    }
    const auto *g = column(*batch, "g"), *i = column(*batch, "i"), *v = column(*batch, "v");
    if (!g || !i || !v) return fire("to_arrow label: missing column", "");
    Members members;
    for (int64_t row = 0; row < batch->num_rows; ++row) {
      auto gc = int_cell(*g, row), ic = int_cell(*i, row), vc = int_cell(*v, row);
      if (!gc || !ic || !vc) return fire("to_arrow label: missing cell", fmt::format("row {}", row));
      members[*gc].emplace_back(*ic, *vc);
    }
    check_groups("to_arrow label", members);
  }

  void arrow_summary() {
    auto batch = bounded([&] { return arrow_export::node_table(g_, std::nullopt); });
    if (!batch) return fire("to_arrow: failed", batch.error().display());
    const auto* label = column(*batch, "label");
    if (!label) return fire("to_arrow: missing column", "label");
    uint64_t batch_rows = 0, keyed_rows = 0;
    for (int64_t row = 0; row < batch->num_rows; ++row) {
      const std::string_view l = text_cell(*label, row);
      batch_rows += l == "Batch";
      keyed_rows += l == "Keyed";
    }
    if (batch_rows % kGroup != 0) fire("to_arrow: not whole groups", fmt::format("{} Batch rows", batch_rows));
    if (!seen_state([&](const State& s) {
          return s.total_nodes() == static_cast<uint64_t>(batch->num_rows) && s.batch_nodes() == batch_rows &&
                 s.keyed.size() == keyed_rows;
        })) {
      fire("to_arrow: no such state",
           fmt::format("{} rows, Batch {} Keyed {} {}", batch->num_rows, batch_rows, keyed_rows, window_text()));
    }
  }

  // Every probe, by name.
  static const std::vector<std::pair<const char*, void (Probes::*)()>>& all() {
    static const std::vector<std::pair<const char*, void (Probes::*)()>> probes = {
        {"zql count", &Probes::zql_count},
        {"zql rows", &Probes::zql_rows},
        {"zql group by", &Probes::zql_group_by},
        {"zql one hop", &Probes::zql_one_hop},
        {"zql quantified", &Probes::zql_quantified},
        {"zql label read twice", &Probes::zql_twice},
        {"zql by index", &Probes::zql_by_index},
        {"get_label_count", &Probes::label_counts},
        {"get_edge_type_count", &Probes::edge_type_counts},
        {"node_count", &Probes::node_count},
        {"get_stats", &Probes::stats},
        {"rebuild_schema", &Probes::recount},
        {"search_hybrid", &Probes::hybrid},
        {"to_arrow label", &Probes::arrow_label},
        {"to_arrow", &Probes::arrow_summary},
    };
    return probes;
  }

  void run(size_t which) {
    findings_.ran(all()[which].first);
    (this->*all()[which].second)();
  }

 private:
  Graph& g_;
  const History& history_;
  Findings& findings_;
  size_t h0_ = 0, h1_ = 0;
  std::mt19937 rng_;
};

TEST(CommitVisibilityStress, EveryReadSeesWholeCommits) {
  auto opened = open_in_memory(Profile::Default);
  ASSERT_TRUE(opened) << opened.error().display();
  Graph& g = *opened;
  ASSERT_TRUE(create_index(g, "Batch", "body", index::IndexType::FullText));
  // The keys statements, upserts and deletes look nodes up by: indexes too
  // are what a commit changes.
  ASSERT_TRUE(create_index(g, "Batch", "g", index::IndexType::Hash));
  ASSERT_TRUE(create_index(g, "Batch", "uid", index::IndexType::Hash));
  ASSERT_TRUE(create_index(g, "Keyed", "key", index::IndexType::Hash));

  Script script(g);
  Findings findings;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      Probes probes(g, script.history(), findings, 94 + t);
      const size_t n = Probes::all().size();
      // Each reader starts at its own probe: every API is read from the start.
      for (size_t k = static_cast<size_t>(t) * n / kReaders; !done.load(); ++k) probes.run(k % n);
    });
  }
  const bool wrote = script.run(kRoundsPerScale * scale());
  done.store(true);
  for (auto& th : readers) th.join();
  ASSERT_TRUE(wrote);

  // At rest every probe passes: a fault above is a fault of visibility.
  Findings at_rest;
  Probes probes(g, script.history(), at_rest, 94);
  for (size_t k = 0; k < Probes::all().size(); ++k) probes.run(k);
  EXPECT_EQ(at_rest.total(), 0u) << at_rest.report();

  std::cout << findings.report() << "\n";
  EXPECT_EQ(findings.total(), 0u) << "reads saw parts of commits (report above)";
}

}  // namespace
}  // namespace zudizid::graph
