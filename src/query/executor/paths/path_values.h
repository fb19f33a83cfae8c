// Values of references over one matched path (PathBinding). Expressions
// and WHERE over a path are evaluated by paths/path_functions.h
// (eval_path_aware_expr).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/executor/where/algorithm_cache.h"
#include "query/executor/paths/path_binding.h"
#include "query/parser/ast_expr.h"
#include "storage/db_error.h"

namespace zudizid::graph {
class Graph;
}

namespace zudizid::query::zql::executor {

// A Literal's value, or a Property over the path:
//   path.depth  Int edge count      path.nodes / path.edges  Lists of reference values
//   x, x.id     the id text of node (first) or edge variable x
//   x.label     a node's label      x.type, x.edge_type      an edge's type
//   x.p         the property, when present
// Anything else (other path.* names included): no value.
std::optional<PropertyValue> path_binding_value(const PathBinding& path, const ast::Expr& expr);
std::optional<PropertyValue> path_property_value(const PathBinding& path, std::string_view variable,
                                                 std::string_view property);

// A node function (has_embedding, instanceof, subclassof) over the path's
// node its first argument names, as where/scopes.h node_function_call
// evaluates it on every road (no value when it names no node variable);
// nullopt for any other call.
std::optional<DbResult<std::optional<PropertyValue>>> path_node_function(const PathBinding& path,
                                                                         const ast::Expr::FunctionCall& call,
                                                                         const graph::Graph& graph);

}  // namespace zudizid::query::zql::executor
