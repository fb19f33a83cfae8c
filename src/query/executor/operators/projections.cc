/*
 * Turns nodes and hop bindings into rows keyed by column text. Each projection pulls one item from
 * its input, passes an end or an error straight on, and otherwise hands the item to the row
 * builders. Those split each column into variable and field, skip what does not match, and either
 * expand all fields or store one value. The projections hold no state between calls beyond their
 * input, so the call after an error simply pulls again.
 */
#include "query/executor/operators/projections.h"

#include <fmt/format.h>

#include "query/executor/where/scopes.h"

namespace zudizid::query::zql::executor::operators {

namespace {

// A column "v" or "v.rest": the variable and what follows the first '.'
// (none for a bare name). Texts with a second '.' name nothing.
struct ColumnRef {
  std::string_view variable;
  std::optional<std::string_view> field;
};

// "n.name" gives variable n and field name, "n" gives no field, "n." gives an empty field and
// "n.a.b" gives nothing. The views point into `column`, which must outlive the result.
std::optional<ColumnRef> parse_column(std::string_view column) {
  const size_t dot = column.find('.');
  if (dot == std::string_view::npos) return ColumnRef{column, std::nullopt};
  std::string_view field = column.substr(dot + 1);
  if (field.find('.') != std::string_view::npos) return std::nullopt;
  return ColumnRef{column.substr(0, dot), field};
}

// An absent value stores no key at all, rather than a null under that key.
void put(Row& row, std::string key, MaybeValue value) {
  if (value) row.insert_or_assign(std::move(key), std::move(*value));
}

}  // namespace

void expand_node(Row& row, std::string_view variable, const Node& node) {
  for (const auto& [name, value] : node.properties) row.insert_or_assign(fmt::format("{}.{}", variable, name), value);
  // Label and id are written after the properties, so they replace a property that is itself named
  // "label" or "id".
  row.insert_or_assign(fmt::format("{}.label", variable), PropertyValue::string(node.label));
  row.insert_or_assign(fmt::format("{}.id", variable), PropertyValue::string(node.id.to_string()));
}

void expand_edge(Row& row, std::string_view variable, const Edge& edge) {
  for (const auto& [name, value] : edge.properties) row.insert_or_assign(fmt::format("{}.{}", variable, name), value);
  // As in expand_node, the edge's own type and id win over properties of those names.
  row.insert_or_assign(fmt::format("{}.type", variable), PropertyValue::string(edge.edge_type));
  row.insert_or_assign(fmt::format("{}.id", variable), PropertyValue::string(edge.id.to_string()));
}

Row node_row(const Node& node, std::string_view variable, const std::vector<std::string>& columns) {
  Row row;
  row.reserve(columns.size());
  for (const std::string& column : columns) {
    auto ref = parse_column(column);
    if (!ref || ref->variable != variable) continue;
    if (ref->field == "*") {
      expand_node(row, variable, node);
    } else {
      put(row, column, node_field(node, ref->field.value_or("")));
    }
  }
  return row;
}

Row binding_row(const Binding& b, std::string_view source_var, std::string_view target_var,
                const std::optional<std::string>& edge_var, const std::vector<std::string>& columns) {
  // Edge columns need both a named edge variable and an edge in the binding; otherwise they add
  // nothing.
  const Edge* edge = edge_var && b.edge ? &*b.edge : nullptr;
  Row row;
  for (const std::string& column : columns) {
    // Handled before parsing, since "*" would otherwise be read as a variable of that name.
    if (column == "*") {
      expand_node(row, source_var, b.source);
      expand_node(row, target_var, b.target);
      if (edge) expand_edge(row, *edge_var, *edge);
      continue;
    }
    auto ref = parse_column(column);
    if (!ref) continue;
    // A bare "v" and "v." both become the empty field here.
    const std::string_view field = ref->field.value_or("");
    const bool all = ref->field == "*";
    if (ref->variable == source_var || ref->variable == target_var) {
      // When source and target share one variable name, a named column reads the source.
      const Node& node = ref->variable == source_var ? b.source : b.target;
      if (all) {
        expand_node(row, ref->variable, node);
      } else {
        put(row, column, node_field(node, field));
      }
    } else if (edge && ref->variable == *edge_var) {
      if (all) {
        expand_edge(row, ref->variable, *edge);
      } else {
        put(row, column, edge_field(*edge, field));
      }
    }
  }
  return row;
}

std::optional<DbResult<Row>> NodeColumnProjection::next() {
  auto node = input_->next();
  if (!node) return std::nullopt;
  if (!*node) return DbResult<Row>(std::unexpected(std::move(node->error())));
  return DbResult<Row>(node_row(**node, variable_, columns_));
}

std::optional<DbResult<Row>> NodeExpandProjection::next() {
  auto node = input_->next();
  if (!node) return std::nullopt;
  if (!*node) return DbResult<Row>(std::unexpected(std::move(node->error())));
  Row row;
  expand_node(row, variable_, **node);
  return DbResult<Row>(std::move(row));
}

std::optional<DbResult<Row>> BindingProjection::next() {
  auto b = input_->next();
  if (!b) return std::nullopt;
  if (!*b) return DbResult<Row>(std::unexpected(std::move(b->error())));
  return DbResult<Row>(binding_row(**b, source_var_, target_var_, edge_var_, columns_));
}

}  // namespace zudizid::query::zql::executor::operators
