/*
 * Turns a finished query result into CSV or JSON text and, on request, stores that text on disk.
 * The clause's format picks a renderer, which walks rows and columns in order and looks up each
 * cell by column name and position. Both renderers share one recursive JSON writer, since CSV
 * cells holding objects or lists carry JSON text. The complete text is built in memory before the
 * file is written, so the returned content and the file hold the same bytes.
 */
#include "query/executor/export/export_writer.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "common/durable_file.h"
#include "common/float_text.h"
#include "common/json.h"

namespace zudizid::query::zql::executor {

namespace {

// The pointer refers into the clause's own option map, so it is valid only while the clause lives
// and its options stay unchanged. Null means missing or not a String.
const std::string* string_option(const ast::ExportClause& clause, std::string_view name) {
  auto it = clause.options.find(std::string(name));
  if (it == clause.options.end() || it->second.kind() != PropertyValue::Kind::String) return nullptr;
  return &it->second.as_string();
}

bool flag_option(const ast::ExportClause& clause, std::string_view name, bool fallback) {
  auto it = clause.options.find(std::string(name));
  if (it == clause.options.end()) return fallback;
  if (it->second.kind() == PropertyValue::Kind::Bool) return it->second.as_bool();
  // The comparison is case-sensitive, so "FALSE", "0" and "no" all switch a flag on.
  if (it->second.kind() == PropertyValue::Kind::String) return it->second.as_string() != "false";
  return fallback;
}

void append_json(std::string& out, const PropertyValue& v);

// Appends to the caller's buffer and calls itself for members of objects and lists, so nested
// values need no temporary strings, while stack use grows with the nesting depth.
void append_json(std::string& out, const PropertyValue& v) {
  switch (v.kind()) {
    case PropertyValue::Kind::Null:
      out += "null";
      return;
    case PropertyValue::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case PropertyValue::Kind::Int:
      out += std::to_string(v.as_int());
      return;
    case PropertyValue::Kind::Float:
      if (std::isfinite(v.as_float())) {
        common::append_float_display(out, v.as_float());
      } else {
        out += "null";
      }
      return;
    case PropertyValue::Kind::String:
      common::json::append_string(out, v.as_string());
      return;
    case PropertyValue::Kind::Bytes:
      // Only the size survives: three bytes become the JSON string "<3 bytes>", from which the
      // data cannot be restored.
      common::json::append_string(out, fmt::format("<{} bytes>", v.as_bytes().size()));
      return;
    case PropertyValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [name, value] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        common::json::append_string(out, name);
        out += ':';
        append_json(out, value);
      }
      out += '}';
      return;
    }
    case PropertyValue::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& value : v.as_list()) {
        if (!first) out += ',';
        first = false;
        append_json(out, value);
      }
      out += ']';
      return;
    }
  }
}

// A missing cell and a Null both give an empty field, just as an empty String does, so a reader of
// the CSV cannot tell them apart. The text returned is raw; quoting is left to append_csv_field.
std::string csv_cell(const PropertyValue* v) {
  if (!v) return {};
  switch (v->kind()) {
    case PropertyValue::Kind::Null: return {};
    case PropertyValue::Kind::Bool: return v->as_bool() ? "true" : "false";
    case PropertyValue::Kind::Int: return std::to_string(v->as_int());
    case PropertyValue::Kind::Float: return common::float_display(v->as_float());
    case PropertyValue::Kind::String: return v->as_string();
    case PropertyValue::Kind::Bytes: return fmt::format("<{} bytes>", v->as_bytes().size());
    case PropertyValue::Kind::Object:
    // The JSON text may hold commas and quotes. With the default separator the list [1,2] is
    // therefore quoted as a whole and stays one field.
    case PropertyValue::Kind::List: return value_to_json(*v);
  }
  return {};
}

// Text that needs no quoting is copied as it is. Otherwise it is wrapped and its quotes doubled,
// so a"b is written as "a""b".
void append_csv_field(std::string& out, std::string_view text, std::string_view separator) {
  const bool quote = separator.empty() || text.find(separator) != std::string_view::npos ||
                     text.find_first_of("\"\n\r") != std::string_view::npos;
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}


std::string render_csv(const QueryResult& result, const ast::ExportClause& clause) {
  const std::string* sep_option = string_option(clause, "separator");
  const std::string separator = sep_option ? *sep_option : ",";
  std::string out;
  // Shared by the header and the rows. field_of may return a view or a temporary string; the
  // temporary lives until append_csv_field returns, so the view taken of it stays valid for the
  // call.
  auto line = [&](auto&& field_of) {
    for (size_t i = 0; i < result.columns.size(); ++i) {
      if (i) out += separator;
      append_csv_field(out, field_of(i), separator);
    }
    out += '\n';
  };
  if (flag_option(clause, "header", true)) line([&](size_t i) { return std::string_view(result.columns[i]); });
  for (const Row& row : result.rows) line([&](size_t i) { return csv_cell(row.get(result.columns[i], i)); });
  return out;
}

// Builds each row as a complete object first, so the three layouts below differ only in how they
// join the same strings.
std::string render_json(const QueryResult& result, const ast::ExportClause& clause) {
  std::vector<std::string> objects;
  objects.reserve(result.rows.size());
  for (const Row& row : result.rows) {
    std::string o = "{";
    for (size_t i = 0; i < result.columns.size(); ++i) {
      if (i) o += ',';
      common::json::append_string(o, result.columns[i]);
      o += ':';
      const PropertyValue* v = row.get(result.columns[i], i);
      if (v) {
        append_json(o, *v);
      } else {
        // A missing cell is written as null, so each object carries every column.
        o += "null";
      }
    }
    o += '}';
    objects.push_back(std::move(o));
  }
  std::string out;
  if (flag_option(clause, "jsonl", false)) {
    for (size_t i = 0; i < objects.size(); ++i) {
      // The line feed goes between objects, not after the last one: two rows give one line feed,
      // and no rows give empty text.
      if (i) out += '\n';
      out += objects[i];
    }
  } else if (flag_option(clause, "pretty", false)) {
    out = "[\n";
    for (size_t i = 0; i < objects.size(); ++i) {
      out += "  ";
      out += objects[i];
      // The comma follows every object but the last, as JSON allows no trailing comma. With no
      // rows the text is an opening bracket, a line feed and a closing bracket.
      if (i + 1 < objects.size()) out += ',';
      out += '\n';
    }
    out += ']';
  } else {
    out = "[";
    for (size_t i = 0; i < objects.size(); ++i) {
      if (i) out += ',';
      out += objects[i];
    }
    out += ']';
  }
  return out;
}

}  // namespace

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  common::json::append_escaped(out, text);
  return out;
}

std::string value_to_json(const PropertyValue& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// Rendering comes first and the file second. The refused formats return before the path option is
// read, so they never touch a file.
DbResult<ExportResult> render_export(const QueryResult& result, const ast::ExportClause& clause) {
  using Kind = ast::ExportFormat::Kind;
  ExportResult out;
  // Counts result rows only; the CSV header line is not included.
  out.rows = result.rows.size();
  switch (clause.format.kind) {
    case Kind::Csv:
      out.format = "CSV";
      out.content = render_csv(result, clause);
      break;
    case Kind::Json:
      out.format = "JSON";
      out.content = render_json(result, clause);
      break;
    case Kind::Arrow:
      return std::unexpected(DbError::query_execution(
          "EXPORT ARROW is not supported: use Graph.to_arrow, edges_to_arrow or to_arrow_complete for Arrow IPC "
          "bytes"));
    case Kind::Parquet:
      return std::unexpected(DbError::query_execution("EXPORT PARQUET is not supported: export as CSV or JSON"));
  }
  if (const std::string* path = string_option(clause, "path")) {
    common::DurableWriteOptions options;
    // A unique temporary name keeps two exports to the same path from sharing one temporary file.
    options.temp_name = common::DurableWriteOptions::TempName::Unique;
    // The span borrows the content's buffer, so the content must not be changed or moved until the
    // write has returned.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out.content.data()), out.content.size());
    auto written = common::write_file_durably(*path, bytes, options);
    // A failed write fails the whole export: the caller gets the error, and the rendered text is
    // dropped.
    if (!written)
      return std::unexpected(DbError::query_execution(
          fmt::format("Failed to write {} export to '{}': {}", out.format, *path, written.error().error.display())));
  }
  return out;
}

}  // namespace zudizid::query::zql::executor
