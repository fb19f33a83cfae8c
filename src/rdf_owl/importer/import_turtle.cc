#include "rdf_owl/importer/import_turtle.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rdf_owl/importer/term_values.h"
#include "rdf_owl/importer/turtle_reader.h"

namespace zudizid::rdf_owl::importer {

namespace {

using graph::WriteOp;

// Individuals are written in groups, each one store batch: a group stages
// every shared property-index list once instead of once per node. Every
// group reads and rewrites the lists it shares with the ones before (a
// value most individuals have), so groups double in size up to a bound on
// the memory one batch takes: such a list is rewritten a few times, not
// once per few thousand nodes. A few groups are sent ahead of their
// replies so that the applier always has the next one.
constexpr size_t kFirstGroup = 4096;
constexpr size_t kLargestGroup = 32768;
constexpr size_t kGroupsInFlight = 2;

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

class Importer {
 public:
  Importer(graph::Graph& graph, taxonomy::TaxonomyIndex& hierarchy, KnownNodes known)
      : graph_(graph), hierarchy_(hierarchy), known_(std::move(known)) {}

  // The terms view text that outlives the import.
  DbResult<ImportStats> run(const std::vector<TripleView>& triples);

 private:
  // The id of class `name`: from this import, a current Class node, or a
  // new Class node; registered in the hierarchy either way.
  DbResult<Uuid> ensure_class(std::string_view name);
  DbResult<void> write(WriteOp op) { return graph_.submit_write(std::move(op)); }
  // Writes the individuals in groups sent without waiting for each reply
  // in turn; the first failure ends the import.
  DbResult<void> write_individuals(std::vector<Node> nodes);

  graph::Graph& graph_;
  taxonomy::TaxonomyIndex& hierarchy_;
  KnownNodes known_;
  std::unordered_map<std::string_view, Uuid> class_ids_;
  ImportStats stats_;
};

DbResult<Uuid> Importer::ensure_class(std::string_view name) {
  if (auto it = class_ids_.find(name); it != class_ids_.end()) return it->second;
  Uuid id;
  if (const Uuid* existing = known_.class_id(name)) {
    id = *existing;
  } else {
    Node node{Uuid::new_v4(), std::string(name), {}, NodeKind::Class};
    if (auto r = write(WriteOp{WriteOp::PutNode{node}}); !r) return std::unexpected(std::move(r.error()));
    id = node.id;
    known_.add_class(name, id);
  }
  hierarchy_.register_class(id, name);
  class_ids_[name] = id;
  return id;
}

DbResult<ImportStats> Importer::run(const std::vector<TripleView>& triples) {
  std::vector<Role> roles;
  roles.reserve(triples.size());
  for (const TripleView& t : triples) {
    const std::string_view p = local_name(t.predicate);
    roles.push_back(p == "type" ? Role::Type : p == "subClassOf" ? Role::SubClassOf : Role::Other);
  }

  // Pass 1: class declarations.
  std::unordered_set<std::string_view> class_subjects;
  for (size_t i = 0; i < triples.size(); ++i) {
    const TripleView& t = triples[i];
    if (roles[i] != Role::Type || local_name(t.object) != "Class") continue;
    if (is_blank(t.subject)) {
      ++stats_.triples_skipped;
      continue;
    }
    const std::string_view name = local_name(t.subject);
    if (name.empty()) continue;
    class_subjects.insert(t.subject);
    auto id = ensure_class(name);
    if (!id) return std::unexpected(std::move(id.error()));
    ++stats_.classes_added;
  }

  // Pass 2: subclass links.
  for (size_t i = 0; i < triples.size(); ++i) {
    if (roles[i] == Role::Type) continue;
    const TripleView& t = triples[i];
    const std::string_view sub_name = local_name(t.subject);
    const std::string_view super_name = local_name(t.object);
    if (roles[i] != Role::SubClassOf || sub_name.empty() || super_name.empty() || is_blank(t.subject) ||
        is_blank(t.object) || sub_name == super_name) {
      ++stats_.triples_skipped;
      continue;
    }
    auto sub = ensure_class(sub_name);
    if (!sub) return std::unexpected(std::move(sub.error()));
    auto super_class = ensure_class(super_name);
    if (!super_class) return std::unexpected(std::move(super_class.error()));
    Edge edge{Uuid::new_v4(), *sub, *super_class, "subClassOf", {}};
    const uint64_t ts = graph_.next_timestamp().fetch_add(1);
    if (auto r = write(WriteOp{WriteOp::PutEdge{edge, ts}}); !r) return std::unexpected(std::move(r.error()));
    if (auto r = hierarchy_.add_subclass(*super_class, *sub); !r) return std::unexpected(std::move(r.error()));
    ++stats_.subclass_edges_added;
  }

  // Pass 3: individuals, in order of first appearance; the first type wins.
  // Each becomes its node, "iri" first.
  std::unordered_map<std::string_view, size_t> individual_of;
  std::vector<std::string_view> subjects;
  std::vector<Node> nodes;
  for (size_t i = 0; i < triples.size(); ++i) {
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
    Node& node = nodes[i];
    if (known_.has_individual(node.label, subjects[i])) continue;
    const PropertyValue& iri = node.properties.at("iri");
    known_.add_individual(node.label, iri.kind() == PropertyValue::Kind::String ? iri.as_string() : subjects[i]);
    fresh.push_back(std::move(node));
  }
  stats_.instances_added = fresh.size();
  if (auto r = write_individuals(std::move(fresh)); !r) return std::unexpected(std::move(r.error()));

  // Single writes are not logged: make them durable before reporting success.
  // Each write stored the adjacency lists it changed with its own batch, so
  // flushing the store is enough.
  const kelm::Tree& tree = graph_.storage()->db().default_tree();
  if (auto r = kelm::Tree::wait_flush(tree.flush_async_job()); !r) {
    return std::unexpected(DbError::message("Storage flush failed: " + r.error().display()));
  }
  return stats_;
}

DbResult<void> Importer::write_individuals(std::vector<Node> nodes) {
  std::deque<graph::Graph::PendingWrite> in_flight;
  auto settle = [&](size_t keep) -> DbResult<void> {
    while (in_flight.size() > keep) {
      auto r = in_flight.front().wait();
      in_flight.pop_front();
      if (!r) {
        while (!in_flight.empty()) {
          (void)in_flight.front().wait();
          in_flight.pop_front();
        }
        return r;
      }
    }
    return {};
  };
  for (size_t from = 0, size = kFirstGroup; from < nodes.size(); from += size, size = std::min(2 * size, kLargestGroup)) {
    const size_t to = std::min(nodes.size(), from + size);
    std::vector<Node> group(std::make_move_iterator(nodes.begin() + from), std::make_move_iterator(nodes.begin() + to));
    in_flight.push_back(graph_.send_write(WriteOp{WriteOp::PutNodes{std::move(group)}}));
    if (auto r = settle(kGroupsInFlight); !r) return r;
  }
  return settle(0);
}

}  // namespace

DbResult<ImportStats> import_turtle(graph::Graph& graph, std::string_view text, taxonomy::TaxonomyIndex& hierarchy) {
  auto document = read_turtle_views(text);
  if (!document) return std::unexpected(DbError::message(document.error().display()));
  auto known = KnownNodes::read(graph);
  if (!known) return std::unexpected(std::move(known.error()));
  return Importer(graph, hierarchy, std::move(*known)).run(document->triples);
}

}  // namespace zudizid::rdf_owl::importer

namespace zudizid::graph {

DbResult<rdf_owl::importer::ImportStats> import_turtle(Graph& graph, std::string_view text) {
  // One import at a time: each works on a copy of the hierarchy and installs
  // it whole, so overlapping imports would drop each other's classes.
  static std::mutex serial;
  std::lock_guard lock(serial);
  index::IndexManager* indexes = graph.index_manager();
  std::shared_ptr<const taxonomy::TaxonomyIndex> current = indexes ? indexes->get_taxonomy() : nullptr;
  taxonomy::TaxonomyIndex hierarchy = current ? *current : taxonomy::TaxonomyIndex();
  auto stats = rdf_owl::importer::import_turtle(graph, text, hierarchy);
  if (!stats) return stats;
  if (indexes) indexes->register_taxonomy(std::move(hierarchy));
  return stats;
}

}  // namespace zudizid::graph
