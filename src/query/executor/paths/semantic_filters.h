// The semantic path filters: path_{start,end,any,all}_{instanceof,subclassof}
// test a path's nodes against the graph's class hierarchy.
//
// A node passes `instanceof` C when it is an Individual whose label names a
// proper subclass of C; `subclassof` C when it is a Class whose label does.
// Without a hierarchy, or when it does not know C, every filter is false.
// Argument errors come first:
//   "{} requires exactly 1 string literal class name in Path Queries F4-D.1"
//   "{} requires a string literal class name in Path Queries F4-D.1"
// (the function name as the query wrote it).
#pragma once

#include <span>
#include <string_view>

#include "index/taxonomy.h"
#include "query/functions/function_registry.h"
#include "query/executor/paths/path_binding.h"
#include "query/executor/paths/path_env.h"

namespace zudizid::query::zql::executor {

// The filter `filter` (a PathFilter) over `path`; `name` is the call's name
// as written, for the argument errors.
DbResult<bool> eval_semantic_path_filter(PathEnv& env, const PathBinding& path, const functions::FunctionDef& filter,
                                         std::string_view name, std::span<const ast::Expr> args);

}  // namespace zudizid::query::zql::executor
