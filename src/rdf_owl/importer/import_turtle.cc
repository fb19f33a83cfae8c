#include "rdf_owl/importer/import_turtle.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/cancel.h"
#include "commit/write_op.h"
#include "graph/indexes.h"
#include "rdf_owl/importer/term_values.h"
#include "rdf_owl/importer/turtle_reader.h"
#include "storage/statement_cancelled.h"
#include "storage/storage.h"

namespace zudizid::rdf_owl::importer {

namespace {

using graph::WriteOp;

// Class nodes, links and individuals are written in groups, each one store
// batch and one exchange with the write applier instead of one per record;
// a group of individuals stages every shared property-index list once
// instead of once per node. Every
// group reads and rewrites the lists it shares with the ones before (a
// value most individuals have), so groups double in size up to a bound on
// the memory one batch takes: such a list is rewritten a few times, not
// once per few thousand nodes. A few groups are sent ahead of their
// replies so that the applier always has the next one.
constexpr size_t kFirstGroup = 4096;
constexpr size_t kLargestGroup = 65536;
constexpr size_t kGroupsInFlight = 2;

// While the import works out what to write, it looks for a cancel every
// this many triples of a pass: a few milliseconds of work.
constexpr size_t kPollEvery = 4096;

bool cancel_due(size_t i) { return i % kPollEvery == 0 && common::cancel_requested(); }

bool is_blank(std::string_view term) { return term.starts_with("_:"); }

// The graph's current Class nodes by label and individuals by label and
// "iri", read once and kept current with the import's own writes.
class KnownNodes {
 public:
  static DbResult<KnownNodes> read(graph::Graph& graph) {
    auto nodes = graph.scan_current_nodes();
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    KnownNodes known;
    for (const Node& node : *nodes) {
      if (node.kind == NodeKind::Class) {
        known.classes_.try_emplace(node.label, node.id);  // the first in scan order wins
      } else if (auto iri = node.properties.find("iri");
                 iri != node.properties.end() && iri->second.kind() == PropertyValue::Kind::String) {
        known.individuals_.insert(individual_key(node.label, iri->second.as_string()));
      }
    }
    return known;
  }

  const Uuid* class_id(std::string_view label) const {
    auto it = classes_.find(label);
    return it == classes_.end() ? nullptr : &it->second;
  }
  void add_class(std::string_view label, const Uuid& id) { classes_.try_emplace(std::string(label), id); }
  bool has_individual(std::string_view label, std::string_view iri) const {
    return !individuals_.empty() && individuals_.contains(individual_key(label, iri));
  }
  void add_individual(std::string_view label, std::string_view iri) {
    individuals_.insert(individual_key(label, iri));
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  static std::string individual_key(std::string_view label, std::string_view iri) {
    std::string key(label);
    key += '\0';
    key += iri;
    return key;
  }

  std::unordered_map<std::string, Uuid, Hash, std::equal_to<>> classes_;
  std::unordered_set<std::string> individuals_;
};

// Each triple's role, from its predicate's local name.
enum class Role : uint8_t { Type, SubClassOf, Other };

// Which records of one write_in_groups call were stored, one flag each.
struct Written {
  std::vector<bool> stored;
};

class Importer {
 public:
  Importer(graph::Graph& graph, taxonomy::TaxonomyIndex& hierarchy, KnownNodes known)
      : graph_(graph), hierarchy_(hierarchy), known_(std::move(known)) {}

  // The terms view text that outlives the import.
  DbResult<ImportStats> run(const std::vector<TripleView>& triples);

 private:
  // A change of the hierarchy, made once the record it follows is stored:
  // the class node `record` of its stage's classes (none for a class found
  // in the graph), or the link `record` of its stage's links.
  struct HierarchyStep {
    enum class Kind : uint8_t { Register, Link } kind;
    Uuid first;   // Register: the class; Link: the superclass
    Uuid second;  // Link: the subclass
    std::string_view name;
    std::optional<size_t> record;
  };

  // The records of one pass, written class nodes first, then links, and the
  // hierarchy changes that follow them. A link's timestamp is drawn when the
  // stage is written.
  struct Stage {
    std::vector<Node> classes;
    std::vector<WriteOp::PutEdge> links;
    std::vector<HierarchyStep> steps;
  };

  // The id of class `name`: from this import, a current Class node, or a
  // new Class node queued in new_classes_; its registration in the
  // hierarchy is queued either way. `created` tells whether a node was queued.
  Uuid ensure_class(std::string_view name, bool* created = nullptr);
  // Whether the graph or this import already links `sub` to `super_class`
  // with a "subClassOf" edge; the stored edges of `sub` are read once.
  DbResult<bool> linked(const Uuid& sub, const Uuid& super_class);
  // The class nodes and hierarchy changes queued so far, with `links`.
  Stage take_stage(std::vector<WriteOp::PutEdge> links);
  // Writes the stage's class nodes, then its links, and then makes its
  // hierarchy changes in order, up to the first whose record was not stored.
  DbResult<void> write_stage(Stage stage);
  // Sends the groups in order without waiting for each reply in turn; the
  // first failure ends the sending and is returned once every group sent
  // has replied. `written` gets one flag per group.
  DbResult<void> write_groups(std::vector<WriteOp> groups, std::vector<bool>& written);
  // Splits records into groups that double in size up to a bound.
  template <class T, class MakeOp>
  DbResult<void> write_in_groups(std::vector<T> records, MakeOp make_op, Written* written);

  graph::Graph& graph_;
  taxonomy::TaxonomyIndex& hierarchy_;
  KnownNodes known_;
  std::unordered_map<std::string_view, Uuid> class_ids_;
  std::vector<Node> new_classes_;
  std::vector<HierarchyStep> steps_;
  std::set<std::pair<Uuid, Uuid>> links_;  // (sub, super), stored or queued
  std::unordered_set<Uuid> links_read_;    // classes whose stored edges are in links_
  ImportStats stats_;
};

Uuid Importer::ensure_class(std::string_view name, bool* created) {
  if (created != nullptr) *created = false;
  if (auto it = class_ids_.find(name); it != class_ids_.end()) return it->second;
  Uuid id;
  std::optional<size_t> record;
  if (const Uuid* existing = known_.class_id(name)) {
    id = *existing;
  } else {
    id = Uuid::new_v4();
    record = new_classes_.size();
    new_classes_.push_back(Node{id, std::string(name), {}, NodeKind::Class});
    known_.add_class(name, id);
    if (created != nullptr) *created = true;
  }
  steps_.push_back({HierarchyStep::Kind::Register, id, {}, name, record});
  class_ids_[name] = id;
  return id;
}

DbResult<bool> Importer::linked(const Uuid& sub, const Uuid& super_class) {
  if (links_read_.insert(sub).second) {
    auto stored = graph_.get_outgoing_edges(sub);
    if (!stored) return std::unexpected(std::move(stored.error()));
    for (const Edge& edge : *stored) {
      if (edge.edge_type == "subClassOf") links_.emplace(sub, edge.target);
    }
  }
  return links_.contains({sub, super_class});
}

DbResult<void> Importer::write_groups(std::vector<WriteOp> groups, std::vector<bool>& written) {
  written.assign(groups.size(), false);
  std::deque<std::pair<size_t, graph::Graph::PendingWrite>> in_flight;
  std::optional<DbError> failure;
  auto settle = [&](size_t keep) {
    while (in_flight.size() > keep) {
      auto r = in_flight.front().second.wait();
      if (r) {
        written[in_flight.front().first] = true;
      } else if (!failure) {
        failure = std::move(r.error());
      }
      in_flight.pop_front();
    }
  };
  for (size_t i = 0; i < groups.size() && !failure; ++i) {
    // Done here, while the groups sent before are applied, and not by the
    // applier.
    graph::prepare_put_nodes(groups[i]);
    in_flight.emplace_back(i, graph_.send_write(std::move(groups[i])));
    settle(kGroupsInFlight);
  }
  settle(0);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

template <class T, class MakeOp>
DbResult<void> Importer::write_in_groups(std::vector<T> records, MakeOp make_op, Written* written) {
  std::vector<WriteOp> groups;
  std::vector<size_t> sizes;
  for (size_t from = 0, size = kFirstGroup; from < records.size();
       from += size, size = std::min(2 * size, kLargestGroup)) {
    const size_t to = std::min(records.size(), from + size);
    groups.push_back(make_op(std::vector<T>(std::make_move_iterator(records.begin() + from),
                                            std::make_move_iterator(records.begin() + to))));
    sizes.push_back(to - from);
  }
  std::vector<bool> group_written;
  auto r = write_groups(std::move(groups), group_written);
  if (written != nullptr) {
    written->stored.clear();
    for (size_t g = 0; g < sizes.size(); ++g) written->stored.insert(written->stored.end(), sizes[g], group_written[g]);
  }
  return r;
}

Importer::Stage Importer::take_stage(std::vector<WriteOp::PutEdge> links) {
  Stage stage{std::move(new_classes_), std::move(links), std::move(steps_)};
  new_classes_.clear();
  steps_.clear();
  return stage;
}

DbResult<void> Importer::write_stage(Stage stage) {
  Written classes, edges;
  auto r = write_in_groups(
      std::move(stage.classes), [](std::vector<Node> nodes) { return WriteOp{WriteOp::PutNodes{std::move(nodes)}}; },
      &classes);
  if (r && !stage.links.empty()) {
    // Each link its own timestamp, in the order of the text.
    for (WriteOp::PutEdge& link : stage.links) link.timestamp = graph_.next_timestamp().fetch_add(1);
    r = write_in_groups(
        std::move(stage.links),
        [](std::vector<WriteOp::PutEdge> e) { return WriteOp{WriteOp::PutEdges{std::move(e)}}; }, &edges);
  }
  for (const HierarchyStep& step : stage.steps) {
    if (step.kind == HierarchyStep::Kind::Register) {
      if (step.record && !classes.stored[*step.record]) break;
      hierarchy_.register_class(step.first, step.name);
    } else {
      if (!(*step.record < edges.stored.size() && edges.stored[*step.record])) break;
      if (auto added = hierarchy_.add_subclass(step.first, step.second); !added) return added;
    }
  }
  return r;
}

DbResult<ImportStats> Importer::run(const std::vector<TripleView>& triples) {
  // Every record is worked out before the first is written, looking for a
  // cancel as it goes. The last look is just before the first write: from
  // there on the import runs to its end, so a cancel never leaves part of
  // it stored.
  std::vector<Role> roles;
  roles.reserve(triples.size());
  for (size_t i = 0; i < triples.size(); ++i) {
    if (cancel_due(i)) return std::unexpected(statement_cancelled());
    const std::string_view p = local_name(triples[i].predicate);
    roles.push_back(p == "type" ? Role::Type : p == "subClassOf" ? Role::SubClassOf : Role::Other);
  }

  // Pass 1: class declarations.
  std::unordered_set<std::string_view> class_subjects;
  for (size_t i = 0; i < triples.size(); ++i) {
    if (cancel_due(i)) return std::unexpected(statement_cancelled());
    const TripleView& t = triples[i];
    if (roles[i] != Role::Type || local_name(t.object) != "Class") continue;
    if (is_blank(t.subject)) {
      ++stats_.triples_skipped;
      continue;
    }
    const std::string_view name = local_name(t.subject);
    if (name.empty()) continue;
    class_subjects.insert(t.subject);
    bool created = false;
    ensure_class(name, &created);
    if (created) ++stats_.classes_added;
  }
  Stage declared = take_stage({});

  // Pass 2: subclass links, each an edge from the subclass to the
  // superclass, in the order of the text.
  std::vector<WriteOp::PutEdge> links;
  for (size_t i = 0; i < triples.size(); ++i) {
    if (cancel_due(i)) return std::unexpected(statement_cancelled());
    if (roles[i] == Role::Type) continue;
    const TripleView& t = triples[i];
    const std::string_view sub_name = local_name(t.subject);
    const std::string_view super_name = local_name(t.object);
    if (roles[i] != Role::SubClassOf || sub_name.empty() || super_name.empty() || is_blank(t.subject) ||
        is_blank(t.object) || sub_name == super_name) {
      ++stats_.triples_skipped;
      continue;
    }
    const Uuid sub = ensure_class(sub_name);
    const Uuid super_class = ensure_class(super_name);
    // A link the graph already has (an import of the same text again) is
    // not written twice.
    auto known_link = linked(sub, super_class);
    if (!known_link) return std::unexpected(std::move(known_link.error()));
    if (*known_link) continue;
    links_.emplace(sub, super_class);
    steps_.push_back({HierarchyStep::Kind::Link, super_class, sub, {}, links.size()});
    links.push_back({Edge{Uuid::new_v4(), sub, super_class, "subClassOf", {}}, 0});
    ++stats_.subclass_edges_added;
  }
  Stage linked = take_stage(std::move(links));

  // Pass 3: individuals, in order of first appearance; the first type wins.
  // Each becomes its node, "iri" first.
  // At most one individual per "type" triple: room for them up front.
  const size_t typed = static_cast<size_t>(std::count(roles.begin(), roles.end(), Role::Type));
  std::unordered_map<std::string_view, size_t> individual_of;
  std::vector<std::string_view> subjects;
  std::vector<Node> nodes;
  individual_of.reserve(typed);
  subjects.reserve(typed);
  nodes.reserve(typed);
  for (size_t i = 0; i < triples.size(); ++i) {
    if (cancel_due(i)) return std::unexpected(statement_cancelled());
    const TripleView& t = triples[i];
    if (roles[i] != Role::Type) continue;
    const std::string_view class_name = local_name(t.object);
    if (class_name == "Class" || class_subjects.contains(t.subject) || !class_ids_.contains(class_name)) continue;
    if (!individual_of.try_emplace(t.subject, nodes.size()).second) continue;
    subjects.push_back(t.subject);
    Node& node = nodes.emplace_back(Node{Uuid::new_v4(), std::string(class_name), {}, NodeKind::Individual});
    node.properties.emplace("iri", PropertyValue::string(std::string(t.subject)));
  }

  // Pass 4: their properties; a later value of one name replaces an
  // earlier, and a property "iri" the subject text.
  if (!nodes.empty()) {
    for (size_t i = 0; i < triples.size(); ++i) {
      if (cancel_due(i)) return std::unexpected(statement_cancelled());
      if (roles[i] == Role::Type) continue;
      const TripleView& t = triples[i];
      auto it = individual_of.find(t.subject);
      if (it == individual_of.end()) continue;
      nodes[it->second].properties.insert_or_assign(std::string(local_name(t.predicate)), literal_value(t.object));
    }
  }

  // Pass 5: the individuals not already present.
  std::vector<Node> fresh;
  fresh.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (cancel_due(i)) return std::unexpected(statement_cancelled());
    Node& node = nodes[i];
    if (known_.has_individual(node.label, subjects[i])) continue;
    const PropertyValue& iri = node.properties.at("iri");
    known_.add_individual(node.label, iri.kind() == PropertyValue::Kind::String ? iri.as_string() : subjects[i]);
    fresh.push_back(std::move(node));
  }
  stats_.instances_added = fresh.size();

  if (common::cancel_requested()) return std::unexpected(statement_cancelled());
  if (auto r = write_stage(std::move(declared)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = write_stage(std::move(linked)); !r) return std::unexpected(std::move(r.error()));
  auto written = write_in_groups(
      std::move(fresh), [](std::vector<Node> nodes) { return WriteOp{WriteOp::PutNodes{std::move(nodes)}}; }, nullptr);
  if (!written) return std::unexpected(std::move(written.error()));

  // Single writes are not logged: make them durable before reporting success.
  // Each write stored the adjacency lists it changed with its own batch, so
  // flushing the store is enough.
  if (auto r = graph_.flush_records(); !r) return std::unexpected(std::move(r.error()));
  return stats_;
}

}  // namespace

DbResult<ImportStats> import_turtle(graph::Graph& graph, std::string_view text, taxonomy::TaxonomyIndex& hierarchy) {
  auto document = read_turtle_views(text);
  if (common::cancel_requested()) return std::unexpected(statement_cancelled());
  if (!document) return std::unexpected(DbError::message(document.error().display()));
  auto known = KnownNodes::read(graph);
  if (!known) return std::unexpected(std::move(known.error()));
  if (common::cancel_requested()) return std::unexpected(statement_cancelled());
  return Importer(graph, hierarchy, std::move(*known)).run(document->triples);
}

}  // namespace zudizid::rdf_owl::importer

namespace zudizid::graph {

DbResult<rdf_owl::importer::ImportStats> import_turtle(Graph& graph, std::string_view text) {
  // One import at a time: each works on a copy of the hierarchy and installs
  // it whole, so overlapping imports would drop each other's classes.
  static std::mutex serial;
  std::lock_guard lock(serial);
  std::shared_ptr<const taxonomy::TaxonomyIndex> current = class_hierarchy(graph);
  taxonomy::TaxonomyIndex hierarchy = current ? *current : taxonomy::TaxonomyIndex();
  auto stats = rdf_owl::importer::import_turtle(graph, text, hierarchy);
  if (!stats) return stats;
  install_class_hierarchy(graph, std::move(hierarchy));
  return stats;
}

}  // namespace zudizid::graph
