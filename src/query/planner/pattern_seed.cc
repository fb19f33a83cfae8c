/*
 * Chooses the node element from which a pattern is read first and turns that choice into plan
 * nodes. plan_pattern_seed hands WHERE comparisons to the elements whose variable they test, ranks
 * the candidate elements with rank_element and keeps the best; pattern_seed_plan then builds a
 * source for it and, if the pattern has hops, puts one or two Expand nodes on top. Counts come
 * from PlannerStats, and a missing one leads to a more general choice, not an error. Seeds point
 * to values in the pattern and the WHERE expression, so both must outlive them.
 */
#include "query/planner/pattern_seed.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "query/parser/expr_walk.h"

namespace zudizid::query::planner {

namespace {

using ast::BinaryOperator;
using ast::Expr;
using ast::NodePattern;
using ast::RelationshipPattern;
using ast::node_at;

// Counts the calls of plan_pattern_seed. Relaxed order is enough because no other data depends on
// the number.
std::atomic<uint64_t> g_seeds_planned{0};

// Smaller is better, since strictly_better compares the numbers; reordering them changes which
// element is chosen. kIdSeek and kIdSet come with a seed to read from, while the last three only
// record what a scan would have to go on.
enum Rank { kIdSeek = 0, kIdSet = 1, kEquality = 2, kLabel = 3, kNothing = 4 };

struct Ranked {
  Rank rank = kNothing;
  ElementSeed seed;
};

// The Labels seed of an unlabelled element with the equality `property` =
// `value`; none when the labels carrying it are not known or hold more
// than half of all nodes (a scan reads them as fast).
std::optional<ElementSeed> carrying_labels(const std::string& property, const PropertyValue& value,
                                           const PlannerStats& stats) {
  auto carriers = stats.labels_carrying(property);
  if (!carriers) return std::nullopt;
  // Keeps the address of value, not a copy. An empty carrier list still gives a seed, with no
  // labels and 0 rows, as there is nothing to read.
  ElementSeed seed{SeedKind::Labels, {}, property, &value, 0, {}};
  for (const LabelCarriers& c : *carriers) {
    std::optional<uint64_t> rows = stats.equal_count(c.label, property, value);
    // A number's index count is used only when its twin could be counted too; otherwise the label
    // is marked as scanned and adds all its nodes.
    if (auto twin = value.numeric_twin(); rows && twin) {
      auto more = stats.equal_count(c.label, property, *twin);
      rows = more ? std::optional<uint64_t>(*rows + *more) : std::nullopt;
    }
    seed.labels.push_back(LabelPart{c.label, rows.has_value()});
    seed.rows += rows.value_or(c.nodes);
  }
  // Of 1000 nodes, 30 index ids and 470 scanned ones make 500 and keep the seed; one more row
  // drops it.
  if (2 * seed.rows > stats.total_nodes()) return std::nullopt;
  return seed;
}

// Finds the cheapest start at one element. An id equality in WHERE ends the search at once.
// Otherwise known ids and the usable equalities compete on row count, and if none of them gives a
// seed, the rank alone is returned.
Ranked rank_element(const NodePattern& node, const std::vector<const Expr*>& conjuncts,
                    const std::optional<std::string>& variable, const PlannerStats& stats, const KnownSizes* known) {
  Ranked out;
  std::vector<std::pair<const std::string*, const PropertyValue*>> equalities;
  for (const auto& [name, value] : node.properties) equalities.emplace_back(&name, &value);
  for (const Expr* c : conjuncts) {
    auto cmp = pattern_comparison(*c);
    if (!cmp || cmp->op != BinaryOperator::Eq) continue;
    if (is_id_property(cmp->property->property)) {
      ElementSeed seed;
      seed.kind = SeedKind::NodeId;
      // A literal that is not a string, or does not parse as a UUID, leaves the id unset with 0
      // rows, so the element is planned as matching nothing.
      if (cmp->literal->kind() == PropertyValue::Kind::String)
        if (auto id = common::Uuid::parse(cmp->literal->as_string())) seed.id = *id;
      seed.rows = seed.id ? 1 : 0;
      return Ranked{kIdSeek, std::move(seed)};
    }
    equalities.emplace_back(&cmp->property->property, cmp->literal);
  }
  // On equal rows the earlier candidate stays, so known ids, offered first, win a tie against an
  // index.
  auto better = [&out](ElementSeed seed) {
    if (out.rank == kIdSet && out.seed.rows <= seed.rows) return;
    out = Ranked{kIdSet, std::move(seed)};
  };
  if (known != nullptr && variable) {
    if (auto it = known->find(*variable); it != known->end()) better(ElementSeed{SeedKind::KnownIds, {}, {}, nullptr, it->second, {}});
  }
  if (node.label) {
    for (const auto& [property, value] : equalities) {
      if (is_id_property(*property) || *property == "label") continue;
      auto rows = stats.equal_count(*node.label, *property, *value);
      if (!rows) continue;
      // "=" takes Int 7 and Float 7.0 as equal; an index keys them apart.
      if (auto twin = value->numeric_twin()) {
        // A seed without the twin's ids would lose matches, so the property is passed over when
        // that count is missing. 3 ids under Int 7 and 2 under Float 7.0 make 5 rows.
        auto more = stats.equal_count(*node.label, *property, *twin);
        if (!more) continue;
        *rows += *more;
      }
      better(ElementSeed{SeedKind::Index, {}, *property, value, *rows, {}});
    }
  } else {
    for (const auto& [property, value] : equalities) {
      if (is_id_property(*property) || *property == "label") continue;
      if (auto seed = carrying_labels(*property, *value, stats)) better(std::move(*seed));
    }
  }
  if (out.rank == kIdSet) return out;
  Ranked none;
  // An equality outranks a label even when no index serves it: (a {age: 30}) then gets kEquality,
  // while a plain (b:Person) gets kLabel.
  none.rank = !equalities.empty() ? kEquality : node.label ? kLabel : kNothing;
  return none;
}

// A tie is not better, which leaves the element nearer the pattern's start in place. Row counts
// matter only within kIdSet.
bool strictly_better(const Ranked& a, const Ranked& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  return a.rank == kIdSet && a.seed.rows < b.seed.rows;
}

// An index equality listing at most this many ids has their adjacency
// entries counted one by one; more are estimated by the average degree.
constexpr uint64_t kMostIdsCounted = 64;

// The ids `label`'s index lists under `value` and its numeric twin; none
// when either is not known.
std::optional<std::vector<common::Uuid>> listed_ids(const std::string& label, const ElementSeed& seed,
                                                    const PlannerStats& stats) {
  auto ids = stats.equal_id_list(label, seed.property, *seed.value);
  if (!ids) return std::nullopt;
  if (auto twin = seed.value->numeric_twin()) {
    auto more = stats.equal_id_list(label, seed.property, *twin);
    if (!more) return std::nullopt;
    ids->insert(ids->end(), more->begin(), more->end());
  }
  return ids;
}

// The work of seeding one hop at `node` with `seed` (an Index or Labels
// seed): the ids it lists plus the adjacency entries the hop then reads on
// `side`. Index-listed ids, when at most kMostIdsCounted, count their own
// entries; the rest (scanned labels' nodes, larger sets) count the average
// degree each. None when that average is needed and the number of edges
// is not known.
std::optional<double> hop_work(const NodePattern& node, const ElementSeed& seed, HopSide side,
                               const PlannerStats& stats) {
  std::optional<double> degree;
  // With 3000 edges and 1000 nodes the average degree is 3 for one side and 6 for both.
  if (auto edges = stats.total_edges(); edges && stats.total_nodes() > 0) {
    const double sides = side == HopSide::Both ? 2.0 : 1.0;
    degree = static_cast<double>(*edges) / static_cast<double>(stats.total_nodes()) * sides;
  }
  auto averaged = [&](uint64_t ids) -> std::optional<double> {
    if (!degree) return std::nullopt;
    return static_cast<double>(ids) * *degree;
  };
  const auto everything = [&] {
    auto edges = averaged(seed.rows);
    return edges ? std::optional<double>(static_cast<double>(seed.rows) + *edges) : std::nullopt;
  };
  std::vector<std::string> indexed;
  if (seed.kind == SeedKind::Index && node.label) indexed.push_back(*node.label);
  for (const LabelPart& part : seed.labels)
    if (part.indexed) indexed.push_back(part.label);
  uint64_t listed = 0;
  // Counts are added up before any id list is asked for, so a large index is turned away without
  // fetching its ids.
  for (const std::string& label : indexed) {
    auto n = stats.equal_count(label, seed.property, *seed.value);
    if (auto twin = seed.value->numeric_twin(); n && twin) {
      auto more = stats.equal_count(label, seed.property, *twin);
      n = more ? std::optional<uint64_t>(*n + *more) : std::nullopt;
    }
    if (!n) return everything();
    listed += *n;
  }
  if (listed > kMostIdsCounted || listed > seed.rows) return everything();
  std::vector<common::Uuid> ids;
  for (const std::string& label : indexed) {
    auto more = listed_ids(label, seed, stats);
    if (!more) return everything();
    ids.insert(ids.end(), more->begin(), more->end());
  }
  auto entries = stats.hop_edges(ids, side);
  if (!entries) return everything();
  // Rows that no index listed are the nodes of scanned labels. For 110 rows, 10 of them listed
  // with 40 entries, and a degree of 3, the work is 110 + 40 + 100 * 3 = 450. The min keeps the
  // unsigned subtraction from wrapping if the lists hold more ids than the seed counted.
  const uint64_t whole = seed.rows - std::min<uint64_t>(seed.rows, ids.size());
  auto whole_edges = whole == 0 ? std::optional<double>(0.0) : averaged(whole);
  if (!whole_edges) return std::nullopt;
  return static_cast<double>(seed.rows) + static_cast<double>(*entries) + *whole_edges;
}

// A hop's first element keeps the seed a far end with fewer ids would take
// (both index or carrying-labels equalities) when reading the first
// element's ids and their entries is estimated to be less work.
bool first_reads_less(const ast::Pattern& pattern, const Ranked& first, const Ranked& far,
                      const PlannerStats& stats) {
  auto equality = [](const Ranked& r) {
    return r.rank == kIdSet && (r.seed.kind == SeedKind::Index || r.seed.kind == SeedKind::Labels);
  };
  if (!equality(first) || !equality(far)) return false;
  // Needs a pattern of exactly one hop, with nodes at 0 and 2. The same arrow is followed from
  // opposite ends, so an outgoing one is read as incoming from the far node.
  const auto direction = std::get<RelationshipPattern>(pattern.elements[1]).direction;
  HopSide from_first = HopSide::Both;
  HopSide from_far = HopSide::Both;
  if (direction == ast::Direction::Outgoing) {
    from_first = HopSide::Outgoing;
    from_far = HopSide::Incoming;
  } else if (direction == ast::Direction::Incoming) {
    from_first = HopSide::Incoming;
    from_far = HopSide::Outgoing;
  }
  auto first_work = hop_work(*node_at(pattern, 0), first.seed, from_first, stats);
  auto far_work = hop_work(*node_at(pattern, 2), far.seed, from_far, stats);
  // Both figures must be known, and a tie goes to the far end. 20 first ids with 20 entries come
  // to 40, against 502 for 2 far ids with 500 entries, so the first element is kept.
  return first_work && far_work && *first_work < *far_work;
}

// Alternating node, relationship, ..., node with bounded quantifiers of at
// least one hop: anything else the traversal refuses, unplanned.
bool plannable(const ast::Pattern& pattern) {
  const auto& elements = pattern.elements;
  if (elements.size() % 2 == 0) return false;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i % 2 == 0) {
      if (!std::holds_alternative<NodePattern>(elements[i])) return false;
      continue;
    }
    const auto* rel = std::get_if<RelationshipPattern>(&elements[i]);
    if (rel == nullptr) return false;
    // {1,3} passes; {1,}, {0,3} and {3,1} do not, and neither does a quantified relationship that
    // has a variable.
    if (rel->quantifier && (!rel->quantifier->max || rel->quantifier->min == 0 ||
                                *rel->quantifier->max < rel->quantifier->min || rel->variable)) return false;
  }
  return true;
}

// "(v:L)", appended to `out`.
void append_node_text(std::string& out, const NodePattern& node) {
  out += '(';
  if (node.variable) out += *node.variable;
  if (node.label) out.append(1, ':').append(*node.label);
  out += ')';
}

std::string node_text(const NodePattern& node) {
  std::string out;
  append_node_text(out, node);
  return out;
}

// "-[r:T]->", "<-[r:T]-" or "-[r:T]-", then "{min,max}" when quantified,
// appended to `out`.
void append_rel_text(std::string& out, const RelationshipPattern& rel) {
  out += rel.direction == ast::Direction::Incoming ? "<-[" : "-[";
  if (rel.variable) out += *rel.variable;
  if (rel.rel_type) out.append(1, ':').append(*rel.rel_type);
  out += rel.direction == ast::Direction::Outgoing ? "]->" : "]-";
  if (const auto& q = rel.quantifier) out += fmt::format("{{{},{}}}", q->min, q->max ? std::to_string(*q->max) : "");
}

// "P_name" for the labels read through their index, then "+ M, S scanned"
// for those read whole; "(no label carries name)" for none.
std::string labels_seek_text(const ElementSeed& seed) {
  // For the property name, with an index on Person alone, the text is "Person_name + City, Town
  // scanned".
  std::string indexed, scanned;
  for (const LabelPart& part : seed.labels) {
    std::string& into = part.indexed ? indexed : scanned;
    into += (into.empty() ? "" : ", ") + (part.indexed ? fmt::format("{}_{}", part.label, seed.property) : part.label);
  }
  if (indexed.empty() && scanned.empty()) return fmt::format("(no label carries {})", seed.property);
  if (scanned.empty()) return indexed;
  return fmt::format("{}{}{} scanned", indexed, indexed.empty() ? "" : " + ", scanned);
}

// The Index or Labels seed node element `element` of a planned pattern
// ranks with by its own map and pushed equalities; none when it has none.
std::optional<ElementSeed> element_equality_seed(const ast::Pattern& pattern, const PatternSeedPlan& plan,
                                                 size_t element, const PlannerStats& stats) {
  const NodePattern* node = node_at(pattern, element);
  if (!plan.plannable || node == nullptr || element >= plan.conjuncts.size()) return std::nullopt;
  // With null for the known ids, ids bound by earlier patterns cannot win here; an id equality is
  // turned down by the rank test below.
  Ranked ranked = rank_element(*node, plan.conjuncts[element], plan.variables[element], stats, nullptr);
  if (ranked.rank != kIdSet || (ranked.seed.kind != SeedKind::Index && ranked.seed.kind != SeedKind::Labels))
    return std::nullopt;
  return std::move(ranked.seed);
}

}  // namespace

std::string pattern_text(const ast::Pattern& pattern) {
  std::string out;
  for (const auto& e : pattern.elements) {
    if (const auto* n = std::get_if<NodePattern>(&e)) append_node_text(out, *n);
    else append_rel_text(out, std::get<RelationshipPattern>(e));
  }
  return out;
}

// A comparison is pushed to an element only if its variable names that element alone within the
// pattern. A name used twice, as in (a)-[:T]->(a), or shared with a relationship gives none, and
// so does the name path.
std::optional<std::string> pushable_variable(const ast::Pattern& pattern, size_t element) {
  const NodePattern* node = node_at(pattern, element);
  if (node == nullptr || !node->variable || *node->variable == "path") return std::nullopt;
  size_t seen = 0;
  for (const auto& e : pattern.elements) {
    if (const auto* n = std::get_if<NodePattern>(&e)) seen += n->variable == node->variable;
    if (const auto* r = std::get_if<RelationshipPattern>(&e); r != nullptr && r->variable == node->variable)
      return std::nullopt;
  }
  if (seen != 1) return std::nullopt;
  return node->variable;
}

// The order matters: variables come first, then the conjuncts that test them, then the ranking
// that uses both. far_seed is last because it needs the finished lists and the winning element.
PatternSeedPlan plan_pattern_seed(const ast::Pattern& pattern, const Expr* where, const PlannerStats& stats,
                                  const KnownSizes* known) {
  g_seeds_planned.fetch_add(1, std::memory_order_relaxed);
  PatternSeedPlan plan;
  const auto& elements = pattern.elements;
  // The plan goes back with plannable false, on which pattern_rows and pattern_seed_plan fall back
  // to a scan at element 0.
  if (node_at(pattern, 0) == nullptr || !plannable(pattern)) return plan;
  plan.plannable = true;
  plan.variables.resize(elements.size());
  plan.conjuncts.resize(elements.size());
  for (size_t k = 0; k < elements.size(); k += 2) plan.variables[k] = pushable_variable(pattern, k);
  if (where != nullptr) {
    for (const Expr* c : ast::and_conjuncts(*where)) {
      auto cmp = pattern_comparison(*c);
      if (!cmp) continue;
      for (size_t k = 0; k < elements.size(); k += 2)
        if (plan.variables[k] == cmp->property->variable) plan.conjuncts[k].push_back(c);
    }
  }
  bool quantified = false;
  for (size_t k = 1; k < elements.size(); k += 2)
    quantified = quantified || std::get<RelationshipPattern>(elements[k]).quantifier.has_value();
  Ranked best = rank_element(*node_at(pattern, 0), plan.conjuncts[0], plan.variables[0], stats, known);
  // One quantifier anywhere in the pattern keeps the start at the first element. Otherwise each
  // further node must beat the best so far and, in a single hop, also pass the comparison of
  // adjacency work.
  for (size_t k = 2; !quantified && k < elements.size(); k += 2) {
    Ranked ranked = rank_element(*node_at(pattern, k), plan.conjuncts[k], plan.variables[k], stats, known);
    if (!strictly_better(ranked, best)) continue;
    if (elements.size() == 3 && first_reads_less(pattern, best, ranked, stats)) continue;
    best = std::move(ranked);
    plan.element = k;
  }
  plan.seed = std::move(best.seed);
  // Only a single unquantified hop read from its first node gets a far seed, and only when the far
  // list is short enough.
  if (elements.size() == 3 && !quantified && plan.element == 0)
    if (auto far = element_equality_seed(pattern, plan, 2, stats); far && far->rows <= kMostFarIdsListed)
      plan.far_seed = std::move(far);
  return plan;
}

// A lone node gives a bare source. A start at element 0, or a single hop, adds one Expand; a start
// further along a longer pattern adds two, back to the candidate starts and then forward. The
// result is null when the element to read is not a node.
std::unique_ptr<PlanNode> pattern_seed_plan(const ast::Pattern& pattern, const PatternSeedPlan& seed,
                                            const PlannerStats& stats, double forward_rows, size_t index) {
  const size_t element = seed.plannable ? seed.element : 0;
  const NodePattern* seeded = node_at(pattern, element);
  const NodePattern* first = node_at(pattern, 0);
  if (seeded == nullptr || first == nullptr) return nullptr;
  const NodePattern& node = *seeded;
  const SeedKind kind = seed.plannable ? seed.seed.kind : SeedKind::Scan;
  std::unique_ptr<PlanNode> source;
  switch (kind) {
    case SeedKind::NodeId:
      source = make_plan_node(IdSeek{seed.seed.id, node.label, {}}, nullptr, seed.seed.rows, 1.0);
      break;
    case SeedKind::KnownIds:
      // variables[element] is set here, since rank_element offers known ids only for an element
      // with a variable.
      source = make_plan_node(IdSeek{std::nullopt, node.label, seed.variables[element]}, nullptr, seed.seed.rows,
                              static_cast<double>(seed.seed.rows));
      break;
    case SeedKind::Index:
      // Index seeds arise only for labelled elements, which is why the label can be dereferenced.
      // The value is cloned because the seed merely points to it. One row costs 0.1 + 10 = 10.1.
      source = make_plan_node(IndexSeek{fmt::format("{}_{}", *node.label, seed.seed.property), *node.label,
                                        seed.seed.property, seed.seed.value->clone(), {}, {}},
                              nullptr, seed.seed.rows, static_cast<double>(seed.seed.rows) * 0.1 + 10.0);
      break;
    case SeedKind::Labels:
      source = make_plan_node(IndexSeek{labels_seek_text(seed.seed), std::string(), seed.seed.property,
                                        seed.seed.value->clone(), {}, {}},
                              nullptr, seed.seed.rows, static_cast<double>(seed.seed.rows) * 0.1 + 10.0);
      break;
    default: {
      uint64_t rows = stats.total_nodes();
      // A label whose count is not known is taken to cover every node.
      if (node.label)
        if (auto n = stats.label_count(*node.label)) rows = *n;
      source = make_plan_node(LabelScan{node.label, std::nullopt, {}}, nullptr, rows, static_cast<double>(rows));
    }
  }
  if (pattern.elements.size() == 1) return source;
  bool quantified = false;
  for (size_t k = 1; k < pattern.elements.size(); k += 2)
    quantified = quantified || std::get<RelationshipPattern>(pattern.elements[k]).quantifier.has_value();
  auto shared = std::make_shared<const PatternSeedPlan>(seed);
  auto expand = [&](std::string detail, std::unique_ptr<PlanNode> input, uint64_t rows, bool back) {
    const double cost = input->cost + static_cast<double>(rows);
    const std::string what = back ? fmt::format("{} back to {}", node_text(node), node_text(*first))
                                  : pattern_text(pattern);
    return make_plan_node(Expand{what, std::move(detail), index, back, quantified && !back, back ? nullptr : shared},
                          std::move(input), rows, cost);
  };
  if (element == 0) {
    const auto rows = static_cast<uint64_t>(std::llround(std::max(0.0, forward_rows)));
    return expand(quantified ? "forward, quantified" : "forward", std::move(source), rows, false);
  }
  // Each hop keeps the estimate of what reaches it: fan-out is not known.
  const uint64_t rows = source->rows;
  if (pattern.elements.size() == 3)
    return expand(fmt::format("read from the far end {}", node_text(node)), std::move(source), rows, false);
  const size_t hops = element / 2;
  // From a source of 5 rows costing 10.5, this step brings the cost to 15.5 and the forward one to
  // 20.5, with 5 rows kept throughout.
  auto back = expand(fmt::format("{} hop{}, candidate starts", hops, hops == 1 ? "" : "s"), std::move(source), rows,
                     true);
  return expand("forward from the candidate starts", std::move(back), rows, false);
}

uint64_t pattern_seeds_planned_for_test() { return g_seeds_planned.load(std::memory_order_relaxed); }

}  // namespace zudizid::query::planner
