/*
 * Works out, from a parsed statement alone, which pattern elements are looked at beyond their id
 * and which node properties are read. One walk over the clauses fills a NamesRead, and both
 * unreferenced_elements and node_properties_read answer from it, so pattern_reads walks the
 * expressions once per call. When the walk gives up, `known` stays false and the answers fall back
 * to the widest need: no element is unreferenced and no property list is given. The one piece of
 * state kept between calls is an atomic counter of pattern_reads calls.
 */
#include "query/executor/paths/record_needs.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/ascii.h"
#include "query/executor/paths/path_functions.h"
#include "query/parser/expr_walk.h"
#include "query/functions/function_registry.h"

namespace zudizid::query::zql::executor {

namespace {

// Hands `take` the expression of each clause after FROM other than the
// projections: WHERE, ORDER BY, GROUP BY and HAVING.
template <class Take>
void take_clauses(const ast::Query& query, Take&& take) {
  if (query.filter) take(query.filter->condition);
  if (query.order_by)
    for (const auto& item : query.order_by->items) take(item.expression);
  if (query.group_by)
    for (const auto& g : query.group_by->expressions) take(g);
  if (query.having) take(query.having->condition);
}

using ast::Expr;
using ast::Walk;

// count(v) of a bare name asks only whether v is bound: no property of it.
bool counts_bound_name(const Expr& e) {
  const auto* call = e.get_if<Expr::FunctionCall>();
  const functions::FunctionDef* f = call ? functions::function_of(*call) : nullptr;
  if (f == nullptr || call->args.size() != 1 || f->kind != functions::FunctionKind::Aggregate ||
      f->fold != functions::Fold::Count)
    return false;
  // A bare name is a Property whose property part is empty, so count(a) passes while count(a.age)
  // does not and has its property recorded as usual.
  const auto* p = call->args[0].get_if<Expr::Property>();
  return p != nullptr && p->property.empty();
}

void add_name(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// The variables, and the properties of each, the expressions of `query`
// name; false when the statement hands out the path's nodes in a way no
// variable shows.
bool referenced_names(const ast::Query& query, NamesRead& read) {
  if (query.time_travel || !query.init.empty() || !query.gather.empty() || query.return_expr)
    return false;
  bool path_feature = false;
  // A new entry starts as an empty list: named, but no property read yet. try_emplace leaves an
  // existing entry as it is, so a variable already marked as read whole stays so.
  auto named = [&](const std::string& variable) -> std::optional<std::vector<std::string>>& {
    return read.properties.try_emplace(variable, std::vector<std::string>{}).first->second;
  };
  auto take = [&](const Expr& root) {
    if (path_feature) return;
    if (expr_uses_path_reducer(root) || expr_uses_path_eval(root) || expr_uses_semantic_path_filter(root) ||
        expr_uses_path_embedding_function(root)) {
      path_feature = true;
      return;
    }
    walk_expr(root, [&](const Expr& e) {
      // Has to come before the Property test below: Skip keeps the walk off the argument, whose
      // bare name would otherwise mark the variable as read whole. The variable is still entered,
      // so after count(a) alone names("a") holds with an empty list.
      if (counts_bound_name(e)) {
        named(e.get_if<Expr::FunctionCall>()->args[0].get_if<Expr::Property>()->variable);
        return Walk::Skip;
      }
      if (const auto* p = e.get_if<Expr::Property>()) {
        auto& properties = named(p->variable);
        // Reading whole wins whatever the order. For a.x, a, a.y the list becomes [x], is then
        // reset, and a.y adds nothing because there is no list left.
        if (p->property.empty()) properties.reset();
        else if (properties) add_name(*properties, p->property);
      }
      return Walk::Descend;
    });
  };
  for (const auto& projection : query.find.projections) {
    if (std::holds_alternative<ast::WildcardProjection>(projection)) return false;
    if (const auto* all = std::get_if<ast::AllProjection>(&projection)) named(all->variable).reset();
    if (const auto* e = std::get_if<ast::ExpressionProjection>(&projection)) take(e->expr);
  }
  take_clauses(query, take);
  return !path_feature && !read.names("path");
}

// Counts each named element of `pattern` in `uses`; its nodes only when
// `with_nodes`.
void count_variables(const ast::Pattern& pattern, std::unordered_map<std::string, size_t>& uses, bool with_nodes) {
  for (const auto& e : pattern.elements) {
    if (const auto* n = std::get_if<ast::NodePattern>(&e); with_nodes && n != nullptr && n->variable) ++uses[*n->variable];
    if (const auto* r = std::get_if<ast::RelationshipPattern>(&e); r != nullptr && r->variable) ++uses[*r->variable];
  }
}

std::atomic<uint64_t> g_pattern_reads{0};

}  // namespace

NamesRead names_read(const ast::Query& query) {
  NamesRead out;
  out.known = referenced_names(query, out);
  return out;
}

std::optional<std::vector<std::string>> node_properties_read(const ast::Query& query, const std::string& variable,
                                                        const ast::NodePattern& node) {
  return node_properties_read(query, variable, node, names_read(query));
}

std::optional<std::vector<std::string>> node_properties_read(const ast::Query& query, const std::string& variable,
                                                        const ast::NodePattern& node, const NamesRead& read) {
  if (!read.known) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& [key, value] : node.properties) add_name(out, key);
  // No expression can name an anonymous node, so the keys of its own map are all that is read of
  // it.
  if (variable.empty()) return out;
  if (auto named = read.properties.find(variable); named != read.properties.end()) {
    if (!named->second) return std::nullopt;
    for (const std::string& property : *named->second) add_name(out, property);
  }
  // Every element of this name puts its map to the same variable, so the keys of all of them are
  // kept: (a {x: 1}) in one pattern and (a {y: 2}) in another give x and y.
  for (const auto& pattern : query.from.patterns)
    for (const auto& element : pattern.elements)
      if (const auto* n = std::get_if<ast::NodePattern>(&element); n != nullptr && n->variable == variable)
        for (const auto& [key, value] : n->properties) add_name(out, key);
  return out;
}

planner::PatternReads pattern_reads(const ast::Query& query, const ast::Pattern& pattern, size_t index) {
  // Relaxed order is enough: the counter guards no other data.
  g_pattern_reads.fetch_add(1, std::memory_order_relaxed);
  const NamesRead read = names_read(query);
  const std::vector<bool> unread = unreferenced_elements(query, pattern, index, read);
  const auto& elements = pattern.elements;
  planner::PatternReads out(elements.size());
  for (size_t k = 0; k < elements.size(); ++k) {
    out[k].unreferenced = unread[k];
    const auto* node = std::get_if<ast::NodePattern>(&elements[k]);
    if (node == nullptr) continue;
    // A quantified hop reads the nodes it reaches whole.
    if (k > 0) {
      const auto* rel = std::get_if<ast::RelationshipPattern>(&elements[k - 1]);
      if (rel != nullptr && rel->quantifier) continue;
    }
    out[k].properties = node_properties_read(query, node->variable.value_or(""), *node, read);
  }
  return out;
}

uint64_t pattern_reads_for_test() { return g_pattern_reads.load(std::memory_order_relaxed); }

std::vector<bool> unreferenced_elements(const ast::Query& query, const ast::Pattern& pattern, size_t index,
                                        const NamesRead& read) {
  const auto& elements = pattern.elements;
  std::vector<bool> out(elements.size(), false);
  if (!read.known) return out;
  std::unordered_map<std::string, size_t> uses;
  // A name repeated inside the pattern reaches 2 here, so in (a)-[r]->(b)-[s]->(a) neither `a`
  // counts as unreferenced.
  count_variables(pattern, uses, true);
  // Another pattern naming the variable joins on its id alone; an edge of
  // that name never joins a node.
  // An edge named by another pattern joins on its id, but as a rule of its
  // own: counted in full.
  std::unordered_map<std::string, size_t> edge_uses = uses;
  for (size_t k = 0; k < query.from.patterns.size(); ++k) {
    // `pattern` stands for this one and is counted already; counting it again would bring each of
    // its names to at least 2.
    if (k == index) continue;
    // With FROM (a)-[r]->(b), (b)-[s]->(c) and index 0, uses[b] stays 1 and edge_uses[b] becomes
    // 2. Node `b` can still be unreferenced, whereas an edge of that name could not.
    count_variables(query.from.patterns[k], uses, false);
    count_variables(query.from.patterns[k], edge_uses, true);
  }
  for (size_t k = 1; k < elements.size(); k += 2) {
    const auto* rel = std::get_if<ast::RelationshipPattern>(&elements[k]);
    if (rel == nullptr) continue;
    out[k] = !rel->variable || (edge_uses[*rel->variable] == 1 && !read.names(*rel->variable));
  }
  for (size_t k = 0; k < elements.size(); k += 2) {
    const auto* node = std::get_if<ast::NodePattern>(&elements[k]);
    if (node == nullptr) continue;
    // The first node has no hop before it. A node that ends a quantified hop is skipped and so
    // keeps the initial false.
    if (k > 0) {
      const auto* rel = std::get_if<ast::RelationshipPattern>(&elements[k - 1]);
      if (rel == nullptr || rel->quantifier) continue;
    }
    out[k] = !node->variable || (uses[*node->variable] == 1 && !read.names(*node->variable));
  }
  return out;
}

}  // namespace zudizid::query::zql::executor
