// Which elements of a pattern the statement looks at beyond their id.
//
//   std::vector<bool> unread = unreferenced_elements(query, pattern, 0, names_read(query));
//   // unread[k], a node: it may be bound by id only (operators/node_presence.h)
//   // once its label and map are taken care of; a relationship without a
//   // map: its edges may come from the adjacency entries, unread
//
// A node element is unreferenced when its variable is anonymous or named
// nowhere else: in no expression of any clause (projections, WHERE, ORDER
// BY, GROUP BY, HAVING), by no all(v), by no other element of its own
// pattern (a repeated variable is rebound), by no edge of another pattern.
// Another pattern's node of that name joins on the id alone. A
// relationship is unreferenced when its variable is anonymous or named
// nowhere else, in no clause and by no other element of any pattern.
//
// Nothing is unreferenced in a statement that projects `*`, runs a path
// program (INIT/GATHER/RETURN, path_eval), uses path metadata, reducers,
// semantic filters or embedding functions (they hand the path's nodes and
// edges out), names `path` or travels in time; nor is the node
// that ends a quantified hop (its hop reads the nodes it walks through).
// EXPORT writes out the rows a plain run gives, so it reads what they need.
//
// The caller still decides on the label and the property map: a node read
// by id only has its label checked through node_present and no map at all,
// unless an index seek on that label and property produced it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/parser/ast.h"
#include "query/planner/plan.h"

namespace zudizid::query::zql::executor {

// What a statement's expressions read, found in one walk of its clauses
// and shared by the calls below that take it (each one without it walks
// the statement again). `known` false: the statement may hand out every
// element whole (see above), and nothing is unreferenced.
struct NamesRead {
  bool known = false;
  // Per variable an expression names: the properties read as
  // variable.property, first use first; none when it is read whole (a bare
  // `variable` but as the one argument of count(), or all(variable)).
  std::unordered_map<std::string, std::optional<std::vector<std::string>>> properties;
  bool names(const std::string& variable) const { return properties.contains(variable); }
};
NamesRead names_read(const ast::Query& query);

// One entry per element of `pattern`, which stands for FROM's pattern
// number `index`, possibly with names given to its unnamed ends (the
// single-hop road's end names) or node patterns folded into it.
std::vector<bool> unreferenced_elements(const ast::Query& query, const ast::Pattern& pattern, size_t index,
                                        const NamesRead& read);

// The properties of the nodes bound to `variable` (empty: an anonymous
// node, `node` alone) that the statement reads: those its expressions name
// as variable.property and the keys of the maps of its node elements in
// every pattern of FROM. None (every property) where the node may be read
// whole: a bare `variable` anywhere (an argument, a projection) but as the
// one argument of count(), which asks only whether it is bound, `v.*`, or
// a statement unreferenced_elements reads in full. A record decoded with
// just these answers every expression as the whole record does (a property
// it lacks is absent either way).
std::optional<std::vector<std::string>> node_properties_read(const ast::Query& query, const std::string& variable,
                                                        const ast::NodePattern& node);
std::optional<std::vector<std::string>> node_properties_read(const ast::Query& query, const std::string& variable,
                                                        const ast::NodePattern& node, const NamesRead& read);

// What `query` reads of each element of `pattern` (FROM's pattern number
// `index`, as unreferenced_elements takes it): whether it is unreferenced,
// and for a node not past a quantified hop the properties its records
// keep. Decided once per pattern as the statement is planned, before it
// runs; the pattern road reads the result from the plan
// (planner::Plan::reads) and never walks the statement itself.
planner::PatternReads pattern_reads(const ast::Query& query, const ast::Pattern& pattern, size_t index);

// The number of pattern_reads calls in this process so far (tests: none
// while a planned statement runs).
uint64_t pattern_reads_for_test();

}  // namespace zudizid::query::zql::executor
