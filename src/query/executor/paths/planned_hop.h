// One hop (a)-[r]-(b) matched as its plan says: the seed the planner chose
// (pattern_plan.h) read first, then the hop expanded from there. FIND's
// single-hop road and the match part of UPDATE and DELETE both run it.
//
//   const ast::Pattern named = named_hop_ends(pattern, names);   // ends named as WHERE names them
//   auto stream = planned_hop(context, named, query);           // context.plan: seed, pushdown, reads
//   while (auto b = (*stream)->next()) ...
//
// Seeded at the first node: the starts stream into a TraverseStream (a
// self-loop listed twice under <->; far nodes bound by id, or read with only
// the properties the statement reads; edges from the adjacency entries when
// nothing reads them), then the far element's pushed conjuncts. Seeded at
// the far node: far_end_hop reads the hop backwards from the seed's nodes
// and hands the bindings out in the forward hop's order. Either way the
// bindings and their order are those of a forward hop from a label scan of
// the first node, less those the pushed conjuncts drop; WHERE itself is
// left to the caller.
//
// The hop runs the plan in `context` (QueryContext::plan and plan_stats,
// made before the statement runs, plan_pattern_find): its seed, the
// conjuncts it pushes and what the statement reads of each element
// (planner::Plan::reads); nothing is planned here. `query` is the
// statement run: its FROM holds `named` (possibly a copy with the ends
// named). The plan's query and `named` must outlive the stream (the pushed
// conjuncts point into the WHERE). Each binding handed out counts in
// QueryContext::hop_bindings_pulled; under PROFILE the plan's EXPAND is
// measured.
#pragma once

#include "query/executor/operators/operator.h"
#include "query/executor/query_context.h"
#include "query/parser/ast.h"

namespace zudizid::query::zql::executor {

DbResult<operators::BindingStream> planned_hop(QueryContext& context, const ast::Pattern& named,
                                               const ast::Query& query);

// The number of bindings planned_hop would hand out, without building them;
// for a statement without WHERE.
DbResult<uint64_t> planned_hop_count(QueryContext& context, const ast::Pattern& named, const ast::Query& query);

}  // namespace zudizid::query::zql::executor
