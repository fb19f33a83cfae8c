/*
 * Turns the FIND projections of a path query into column names, row keys and lists of
 * path-function calls to evaluate. Each list function walks the projections on its own and keeps
 * the kinds it handles, so one projection can show up in several results. Default names must come
 * out the same in the column list and in the call lists, because row values are stored under them.
 * Functions returning DbResult stop at the first call they refuse, while the plain name lists
 * leave out what they cannot name.
 */
#include "query/executor/paths/path_keys.h"

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/float_text.h"
#include "common/utf8.h"
#include "query/executor/find/find_helpers.h"
#include "query/executor/paths/path_functions.h"
#include "query/functions/function_registry.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Expr;
using Kind = PropertyValue::Kind;

DbError exec_error(std::string text) { return DbError::query_execution(std::move(text)); }

const ast::ExpressionProjection* expression(const ast::Projection& p) {
  return std::get_if<ast::ExpressionProjection>(&p);
}

// The pointer goes into the expression itself, so it is good only while that expression lives. A
// literal of another kind, such as the number 5, gives null just as a non-literal does.
const std::string* string_literal(const Expr& e) {
  const auto* lit = e.get_if<Expr::Literal>();
  return lit != nullptr && lit->value.kind() == Kind::String ? &lit->value.as_string() : nullptr;
}

// all(x) with one bare variable: x.
const std::string* all_call_variable(const Expr& e) {
  // The call is known by the all_properties flag of its bound function, not by its spelling. An
  // argument with a property, as in all(x.p), gives null.
  const auto* call = e.get_if<Expr::FunctionCall>();
  const functions::FunctionDef* f = call ? functions::function_of(*call) : nullptr;
  if (f == nullptr || !f->all_properties || call->args.size() != 1) return nullptr;
  const auto* p = call->args[0].get_if<Expr::Property>();
  return p != nullptr && p->property.empty() ? &p->variable : nullptr;
}

// The property goes between the quotes as it is, without the escaping of canonical_literal. If
// lower-casing gives no value, the name is kept as written.
std::string reducer_column(const std::string& name, const std::string& property) {
  return fmt::format("{}(\"{}\")", common::ascii_lowered(name).value_or(name), property);
}

DbResult<std::string> canonical_literal(const std::string& function, const Expr& arg) {
  const auto* lit = arg.get_if<Expr::Literal>();
  if (lit == nullptr) {
    return std::unexpected(exec_error(
        fmt::format("{} requires literal arguments for canonical projection keys; got {}", function, arg.debug_string())));
  }
  const PropertyValue& v = lit->value;
  switch (v.kind()) {
    case Kind::Null: return std::string("null");
    case Kind::Bool: return std::string(v.as_bool() ? "true" : "false");
    case Kind::Int: return std::to_string(v.as_int());
    case Kind::Float: return common::float_display(v.as_float());
    case Kind::String: {
      std::string out = "\"";
      // Escaping keeps keys apart: the single argument a", "b becomes "a\", \"b", while the two
      // arguments a and b become "a", "b".
      for (char c : v.as_string()) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    default:
      return std::unexpected(exec_error(fmt::format(
          "{} uses unsupported projection literal {} in path/pattern embedding projections", function, v.debug_string())));
  }
}

}  // namespace

DbResult<std::string> canonical_call_key(const std::string& name, std::span<const Expr> args) {
  std::string joined;
  for (const Expr& arg : args) {
    auto text = canonical_literal(name, arg);
    if (!text) return std::unexpected(std::move(text.error()));
    // An empty joined text means that no argument has been added yet, since even an empty string
    // literal adds its two quotes. A call without arguments gives name().
    if (!joined.empty()) joined += ", ";
    joined += *text;
  }
  return fmt::format("{}({})", name, joined);
}

DbResult<std::vector<ReducerProjection>> path_reducer_projections(std::span<const ast::Projection> projections) {
  std::vector<ReducerProjection> out;
  for (const auto& p : projections) {
    const auto* e = expression(p);
    const auto* call = e != nullptr ? e->expr.get_if<Expr::FunctionCall>() : nullptr;
    if (call == nullptr || !is_path_reducer(*call)) continue;
    auto property = reducer_property_arg(*call);
    if (!property) return std::unexpected(std::move(property.error()));
    // is_path_reducer has already tested the bound function, so function_of is dereferenced
    // without a null check.
    out.push_back({e->alias.value_or(reducer_column(call->name, *property)), functions::function_of(*call)->fold,
                   *property});
  }
  return out;
}

DbResult<std::vector<PathEvalProjection>> path_eval_projections(std::span<const ast::Projection> projections) {
  std::vector<PathEvalProjection> out;
  for (const auto& p : projections) {
    const auto* e = expression(p);
    const auto* call = e != nullptr ? e->expr.get_if<Expr::FunctionCall>() : nullptr;
    if (call == nullptr || !is_path_eval(*call)) continue;
    auto text = path_eval_text_arg(*call);
    if (!text) return std::unexpected(std::move(text.error()));
    // path_projection_columns builds this default name with its own format string. Change both
    // together, or the pipeline lists two columns for one projection.
    out.push_back({e->alias.value_or(fmt::format("path_eval(\"{}\")", *text)), *text});
  }
  return out;
}

DbResult<std::vector<EmbeddingProjection>> path_embedding_projections(std::span<const ast::Projection> projections) {
  std::vector<EmbeddingProjection> out;
  for (const auto& p : projections) {
    const auto* e = expression(p);
    const auto* call = e != nullptr ? e->expr.get_if<Expr::FunctionCall>() : nullptr;
    if (call == nullptr || !is_path_embedding_function(*call)) continue;
    std::string column;
    if (e->alias) {
      column = *e->alias;
    } else {
      // Only an unaliased call needs literal arguments here. With an alias the key is not built,
      // so an argument such as a.name passes this step.
      auto key = canonical_call_key(call->name, call->args);
      if (!key) return std::unexpected(std::move(key.error()));
      column = std::move(*key);
    }
    out.push_back({std::move(column), functions::function_of(*call), call->args});
  }
  return out;
}

std::vector<MetadataProjection> path_metadata_projections(std::span<const ast::Projection> projections) {
  std::vector<MetadataProjection> out;
  for (const auto& p : projections) {
    const auto* e = expression(p);
    const auto* prop = e != nullptr ? e->expr.get_if<Expr::Property>() : nullptr;
    if (prop == nullptr || prop->variable != "path") continue;
    // Any other path.x gives no entry and no error. The four accepted ones are also listed by
    // path_plain_keys, which takes every property projection.
    if (prop->property == "start" || prop->property == "end" || prop->property == "state" || prop->property == "result") {
      out.push_back({e->alias.value_or(property_key(*prop)), prop->property});
    }
  }
  return out;
}

std::vector<std::string> path_projection_columns(std::span<const ast::Projection> projections) {
  std::vector<std::string> out;
  for (const auto& p : projections) {
    if (std::holds_alternative<ast::WildcardProjection>(p)) {
      out.emplace_back("*");
      continue;
    }
    if (const auto* all = std::get_if<ast::AllProjection>(&p)) {
      out.push_back(all->variable + ".*");
      continue;
    }
    const auto& e = std::get<ast::ExpressionProjection>(p);
    if (e.alias) {
      out.push_back(*e.alias);
    } else if (const auto* prop = e.expr.get_if<Expr::Property>()) {
      out.push_back(property_key(*prop));
    } else if (const std::string* var = all_call_variable(e.expr)) {
      out.push_back(*var + ".*");
    } else if (const auto* call = e.expr.get_if<Expr::FunctionCall>()) {
      const std::string* literal = call->args.size() == 1 ? string_literal(call->args[0]) : nullptr;
      if (is_path_reducer(*call)) {
        // A bad argument adds no column and raises nothing here; path_reducer_projections refuses
        // the same call with an error.
        if (literal != nullptr) out.push_back(reducer_column(call->name, *literal));
      } else if (is_path_eval(*call)) {
        if (literal != nullptr) out.push_back(fmt::format("path_eval(\"{}\")", *literal));
      } else if (is_path_embedding_function(*call)) {
        // A key that cannot be built is left out, because path_embedding_projections reports that
        // failure.
        if (auto key = canonical_call_key(call->name, call->args)) out.push_back(std::move(*key));
      }
    }
  }
  return out;
}

std::vector<std::string> path_plain_keys(std::span<const ast::Projection> projections) {
  std::vector<std::string> out;
  for (const auto& p : projections) {
    if (std::holds_alternative<ast::WildcardProjection>(p)) {
      out.emplace_back("*");
    } else if (const auto* all = std::get_if<ast::AllProjection>(&p)) {
      out.push_back(all->variable + ".*");
    } else {
      const auto& e = std::get<ast::ExpressionProjection>(p);
      if (const auto* prop = e.expr.get_if<Expr::Property>()) {
        // For a.name AS n the key is a.name, not n, so the value is first stored under its source
        // name and the alias can be copied from it later.
        out.push_back(property_key(*prop));
      } else if (const std::string* var = all_call_variable(e.expr)) {
        out.push_back(*var + ".*");
      }
    }
  }
  return out;
}

}  // namespace zudizid::query::zql::executor
