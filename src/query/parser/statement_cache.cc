#include "query/parser/statement_cache.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "query/parser/build_expression.h"
#include "query/parser/build_statement.h"

namespace zudizid::query::zql::parser {

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A text with the content of its string literals taken out (`key`, quotes
// kept), and those literals in text order (`strings`, quotes included).
// Texts of one shape differ in their string literals alone.
struct Shape {
  std::string key;
  std::vector<std::string_view> strings;
};

// The shape of `text`, read as the grammar reads it: comments ("//" to the
// line's end, "/* ... */") are passed over, a quote opens a string that its
// like closes, a backslash escapes one of \ ' " n r t. None where a string
// has another escape or no end, or there is none: such texts are parsed.
std::optional<Shape> shape_of(std::string_view text) {
  Shape shape;
  shape.key.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      const bool line = text[i + 1] == '/';
      size_t end = text.find(line ? "\n" : "*/", i + 2);
      end = end == std::string_view::npos ? text.size() : end + (line ? 0 : 2);
      shape.key.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c != '\'' && c != '"') {
      shape.key += c;
      ++i;
      continue;
    }
    size_t j = i + 1;
    for (; j < text.size() && text[j] != c; ++j) {
      if (text[j] != '\\') continue;
      if (++j == text.size()) return std::nullopt;
      const char e = text[j];
      if (e != '\\' && e != '\'' && e != '"' && e != 'n' && e != 'r' && e != 't') return std::nullopt;
    }
    if (j == text.size()) return std::nullopt;
    shape.strings.push_back(text.substr(i, j + 1 - i));
    shape.key += c;
    shape.key += c;
    i = j + 1;
  }
  if (shape.strings.empty()) return std::nullopt;
  return shape;
}

// Every string value a query holds where a literal puts one (expression
// literals, pattern maps, export options), in a fixed order.
void string_values(ast::Expr& e, std::vector<PropertyValue*>& out) {
  std::vector<ast::Expr*> stack{&e};
  while (!stack.empty()) {
    ast::Expr& x = *stack.back();
    stack.pop_back();
    std::visit(
        [&](auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, ast::Expr::Literal>) {
            if (n.value.kind() == PropertyValue::Kind::String) out.push_back(&n.value);
          } else if constexpr (std::is_same_v<T, ast::Expr::BinaryOp>) {
            stack.push_back(n.right.get());
            stack.push_back(n.left.get());
          } else if constexpr (std::is_same_v<T, ast::Expr::UnaryOp>) {
            stack.push_back(n.expr.get());
          } else if constexpr (std::is_same_v<T, ast::Expr::FunctionCall>) {
            for (auto& a : n.args) stack.push_back(&a);
          }
        },
        x.node());
  }
}

void string_values(ast::PropertyMap& map, std::vector<PropertyValue*>& out) {
  for (auto& [key, value] : map)
    if (value.kind() == PropertyValue::Kind::String) out.push_back(&value);
}

// The string values of a FIND statement; none for any other statement.
std::optional<std::vector<PropertyValue*>> string_values(ast::Statement& statement) {
  auto* q = std::get_if<ast::Query>(&statement.node);
  if (q == nullptr) return std::nullopt;
  std::vector<PropertyValue*> out;
  for (auto& p : q->find.projections)
    if (auto* e = std::get_if<ast::ExpressionProjection>(&p)) string_values(e->expr, out);
  for (auto& pattern : q->from.patterns)
    for (auto& element : pattern.elements)
      std::visit([&](auto& el) { string_values(el.properties, out); }, element);
  if (q->filter) string_values(q->filter->condition, out);
  if (q->group_by)
    for (auto& e : q->group_by->expressions) string_values(e, out);
  if (q->having) string_values(q->having->condition, out);
  if (q->order_by)
    for (auto& item : q->order_by->items) string_values(item.expression, out);
  if (q->export_clause) string_values(q->export_clause->options, out);
  return out;
}

// A statement parsed from one text of a shape, and the values of that
// text's string literals. It serves every text of the shape when each of
// those values is distinct and stands exactly once among the statement's
// string values, and no other string value is there: each literal is then
// found by its value, and nothing else in the statement came from one.
struct Template {
  ast::Statement statement;
  std::vector<std::string> literals;
};

// The template `statement` (parsed from `shape`'s text) makes; none when it
// cannot serve the shape.
std::optional<Template> make_template(const ast::Statement& statement, const Shape& shape) {
  Template t{statement, {}};
  for (std::string_view s : shape.strings) t.literals.push_back(string_literal(s));
  std::unordered_map<std::string_view, int> seen;
  for (const auto& l : t.literals)
    if (!seen.emplace(l, 0).second) return std::nullopt;
  auto values = string_values(t.statement);
  if (!values || values->size() != t.literals.size()) return std::nullopt;
  for (PropertyValue* v : *values) {
    auto it = seen.find(v->as_string());
    if (it == seen.end() || ++it->second > 1) return std::nullopt;
  }
  return t;
}

// The statement of a text of `t`'s shape whose literals are `strings`.
ast::Statement fill(const Template& t, const std::vector<std::string_view>& strings) {
  ast::Statement out = t.statement;
  const auto values = string_values(out);  // a FIND statement, as the template's
  for (PropertyValue* v : *values) {
    for (size_t i = 0; i < t.literals.size(); ++i) {
      if (v->as_string() != t.literals[i]) continue;
      *v = PropertyValue::string(string_literal(strings[i]));
      break;
    }
  }
  return out;
}

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, ast::Statement, TextHash, std::equal_to<>> by_text;
  // Hashes of texts parsed once: a statement is kept when its text comes
  // again, so texts that never repeat cost no copy.
  std::unordered_set<size_t> seen_once;
  // By shape key; an empty optional for a shape no template serves.
  std::unordered_map<std::string, std::optional<Template>, TextHash, std::equal_to<>> by_shape;
  std::unordered_set<size_t> shapes_seen_once;
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: statements may run while the process exits
  return *c;
}

// Keeps `hash` in `once`, emptied when it grows past its bound; whether it
// was there already.
bool seen_before(std::unordered_set<size_t>& once, size_t hash) {
  if (!once.insert(hash).second) return true;
  if (once.size() > 4 * kMaxCachedStatements) once = {hash};
  return false;
}

}  // namespace

DbResult<ast::Statement> parse_statement_cached(std::string_view text) {
  if (text.size() > kMaxCachedText) return parse_statement(text);
  Cache& c = cache();
  const std::optional<Shape> shape = shape_of(text);
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.by_text.find(text); it != c.by_text.end()) return it->second;
    if (shape) {
      if (auto it = c.by_shape.find(shape->key); it != c.by_shape.end() && it->second)
        return fill(*it->second, shape->strings);
    }
  }
  auto statement = parse_statement(text);
  if (!statement) return statement;
  std::optional<Template> made;
  if (shape) made = make_template(*statement, *shape);
  std::lock_guard lock(c.mu);
  if (shape && seen_before(c.shapes_seen_once, TextHash{}(shape->key))) {
    if (c.by_shape.size() >= kMaxCachedStatements) c.by_shape.clear();
    c.by_shape.try_emplace(shape->key, std::move(made));
  }
  if (!seen_before(c.seen_once, TextHash{}(text))) return statement;
  if (c.by_text.size() >= kMaxCachedStatements) c.by_text.clear();
  c.by_text.try_emplace(std::string(text), *statement);
  return statement;
}

}  // namespace zudizid::query::zql::parser
