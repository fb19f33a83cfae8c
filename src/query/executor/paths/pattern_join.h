// FIND over several patterns: each pattern's matches (PathBinding), joined
// left to right on the variables they share.
//
//   auto joined = join_patterns(context, query);   // PathCursor
//   if (!joined) return std::unexpected(joined.error());
//   return run_path_pipeline(context, std::move(*joined), query);
//
// - A pattern of one node pattern matches every node it fits; a longer one
//   is a linear pattern (traversal.h), planned by pattern_plan.h. From the
//   second pattern on, the node ids the running list binds to a variable the
//   pattern shares are known ids there: its seed when they are the narrowest
//   set, else a restriction on that element (a binding outside them could
//   not join). With an empty running list, every node variable an earlier
//   pattern names is known to be bound to no node.
// - Two bindings join when every node variable both bind names the same
//   node (by id) and every edge variable both bind the same edge; a name
//   that is a node in one and an edge in the other never joins. Without a
//   shared name every pair joins.
// - Order: the running list first, then the new pattern's order. The join
//   is a hash join on the shared variables' ids; the planner's HASH JOIN
//   step (query/planner/join_plan.h) says which side is hashed, the one
//   estimated smaller (the plain plan hashes the new pattern's matches);
//   the order is the same either way. The last step streams into the
//   caller; under PROFILE each step is its plan's HASH JOIN line.
// - A node pattern the planner folds into the earlier pattern that binds
//   its variable (fold_node_patterns) is tested there; its step adds that
//   node to each running binding, as the join would, and reads nothing.
//   Not under the plain plan.
// - The joined binding lists the running binding's nodes and edges, then
//   the new pattern's; a shared name keeps its earlier position.
// - Each pattern is evaluated, also after the running list became empty
//   (its errors still fail the query). A pattern's matches or an
//   intermediate join holding more than kMaxHeldPathRows bindings fails with
//   QueryExecution "Pattern join holds more than 1000000 bindings; share a
//   variable between the patterns or narrow them".
#pragma once

#include <vector>

#include "query/executor/paths/path_pipeline.h"
#include "query/executor/paths/pattern_plan.h"
#include "query/executor/query_context.h"
#include "query/parser/ast.h"

namespace zudizid::query::zql::executor {

// The matches of one pattern of `query`, in traversal order, as planned by
// plan_pattern (`known` may be null): one plain hop seeded at its far end
// is read from there (far_end_hop.h), everything else by LinearBindings.
// `pattern` stands for FROM's pattern number `index`.
DbResult<PathCursor> match_pattern(QueryContext& context, const ast::Pattern& pattern, const ast::Query& query,
                                   const KnownIds* known, size_t index = 0);

// match_pattern's matches, all of them.
DbResult<std::vector<PathBinding>> collect_pattern_bindings(QueryContext& context, const ast::Pattern& pattern,
                                                            const ast::Query& query, const KnownIds* known,
                                                            size_t index = 0);

DbResult<PathCursor> join_patterns(QueryContext& context, const ast::Query& query);

}  // namespace zudizid::query::zql::executor
