// StatementResult: the one outcome of a ZQL statement that is not an error,
// and the payloads its kinds carry. Results own everything they hold and
// may move between threads; the Python result classes only read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/uuid.h"
#include "storage/property_value.h"

namespace zudizid::query::zql::executor {

// One result row: its keys and their values, flat, in the order they were
// first stored (builders store the columns in column order, so readers that
// walk the columns find each key at or near its column's place). A column
// without a value is absent: the row has no entry for it (never Null). A row
// may hold keys that are not columns (alias sources, every property under a
// "*" column). Rows are short: a key is found by a linear walk, which beats
// hashing and costs one allocation per row instead of one per key.
class Row {
 public:
  using value_type = std::pair<std::string, PropertyValue>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Row() = default;
  Row(std::initializer_list<value_type> items) {
    for (const value_type& item : items) insert_or_assign(item.first, item.second);
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Asks for the memory of the row's entries ahead of reading them: rows
  // read in an order other than that of their making (after a sort) would
  // otherwise miss the cache at every row.
  void prefetch() const { __builtin_prefetch(items_.data()); }
  void reserve(size_t n) { items_.reserve(n); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  iterator find(std::string_view key) { return items_.begin() + static_cast<ptrdiff_t>(index_of(key)); }
  const_iterator find(std::string_view key) const {
    return items_.begin() + static_cast<ptrdiff_t>(index_of(key));
  }
  // The value under `key`, or nullptr when the row has none.
  const PropertyValue* get(std::string_view key) const {
    const size_t i = index_of(key);
    return i < items_.size() ? &items_[i].second : nullptr;
  }
  // get() for a key that is usually the row's entry `hint` (a column's
  // position): one comparison when it is.
  const PropertyValue* get(std::string_view key, size_t hint) const {
    if (hint < items_.size() && items_[hint].first == key) return &items_[hint].second;
    return get(key);
  }
  // The value under `key`; std::out_of_range when the row has none.
  const PropertyValue& at(std::string_view key) const {
    const PropertyValue* v = get(key);
    if (!v) throw std::out_of_range("row has no such key");
    return *v;
  }
  bool contains(std::string_view key) const { return index_of(key) < items_.size(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  // The value under `key`, a Null one stored first when there is none.
  PropertyValue& operator[](std::string_view key) {
    const size_t i = index_of(key);
    if (i < items_.size()) return items_[i].second;
    return items_.emplace_back(std::string(key), PropertyValue()).second;
  }
  PropertyValue& operator[](std::string&& key) {
    const size_t i = index_of(key);
    if (i < items_.size()) return items_[i].second;
    return items_.emplace_back(std::move(key), PropertyValue()).second;
  }
  PropertyValue& operator[](const std::string& key) { return (*this)[std::string_view(key)]; }
  PropertyValue& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  // Stores `value` under `key` unless the key is there already.
  std::pair<iterator, bool> emplace(std::string key, PropertyValue value) {
    const size_t i = index_of(key);
    if (i < items_.size()) return {items_.begin() + static_cast<ptrdiff_t>(i), false};
    items_.emplace_back(std::move(key), std::move(value));
    return {items_.end() - 1, true};
  }
  std::pair<iterator, bool> try_emplace(std::string key, PropertyValue value) {
    return emplace(std::move(key), std::move(value));
  }
  // Stores `value` under `key`, replacing a value there; the key keeps its place.
  void insert_or_assign(std::string key, PropertyValue value) { (*this)[std::move(key)] = std::move(value); }
  // Stores under a key the caller knows the row lacks.
  void append(std::string key, PropertyValue value) { items_.emplace_back(std::move(key), std::move(value)); }
  // Stores a copy of the value under `from` under `to` too, when the row
  // holds `from` (copied before storing: storing may move the entries).
  void copy_key(std::string_view from, std::string to) {
    if (const PropertyValue* v = get(from)) insert_or_assign(std::move(to), PropertyValue(*v));
  }
  // Removes `key`; the other entries keep their order.
  size_t erase(std::string_view key) {
    const size_t i = index_of(key);
    if (i == items_.size()) return 0;
    items_.erase(items_.begin() + static_cast<ptrdiff_t>(i));
    return 1;
  }
  iterator erase(const_iterator at) { return items_.erase(at); }

  // The same keys with equal values, in any order.
  friend bool operator==(const Row& a, const Row& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
      const PropertyValue* other = b.get(key);
      if (!other || !(*other == value)) return false;
    }
    return true;
  }

 private:
  size_t index_of(std::string_view key) const {
    size_t i = 0;
    while (i < items_.size() && items_[i].first != key) ++i;
    return i;
  }

  std::vector<value_type> items_;
};

// Rows held by column, for a host that builds its own row objects: row i
// is `keys[0]` with the id text of `ids[i]`, then `keys[1 + c]` with
// `cells[c][i]` for each c. Every row has every key; the keys are distinct.
struct ColumnRows {
  std::vector<std::string> keys;
  std::vector<common::Uuid> ids;
  std::vector<std::vector<PropertyValue>> cells;

  size_t size() const { return ids.size(); }
};

struct QueryResult {
  std::vector<std::string> columns;  // in output order
  std::vector<Row> rows;
  // Only where the statement's caller asked for rows by column
  // (QueryContext::rows_by_column) and a result was made that way: its rows,
  // in `rows`' place (which is then empty). The keys are the columns.
  std::optional<ColumnRows> by_column;

  size_t row_count() const { return by_column ? by_column->size() : rows.size(); }
};

// Counts of a write statement, in the order the host program sees them.
struct WriteSummary {
  uint64_t nodes_created = 0;
  uint64_t edges_created = 0;
  uint64_t nodes_deleted = 0;
  uint64_t edges_deleted = 0;
  uint64_t nodes_updated = 0;
  uint64_t edges_updated = 0;
  uint64_t properties_changed = 0;
  std::vector<std::string> created_ids;  // ADD only, creation order, 36-character ids
};

struct ProfileResult {
  std::string plan;
  std::string statement_type = "query";
  std::vector<std::string> columns;
  // Object of five Int entries: bindings_examined, bindings_emitted,
  // frontier_states_visited, cycle_prunes, max_depth_observed.
  std::optional<PropertyValue> path_metrics;
  double execution_ms = 0.0;
  uint64_t rows_returned = 0;
  bool path_query = false;
};

struct ExportOutcome {
  std::string format;   // "CSV", "JSON", "Parquet" or "Arrow"
  std::string message;  // the export's own text
  uint64_t rows = 0;
};

class StatementResult {
 public:
  enum class Kind : uint8_t { Query, Write, Index, Explain, Profile, Export, Message };

  static StatementResult query(QueryResult r) { return StatementResult(Kind::Query, std::move(r)); }
  static StatementResult write(WriteSummary s) { return StatementResult(Kind::Write, std::move(s)); }
  static StatementResult index(std::string message) { return StatementResult(Kind::Index, std::move(message)); }
  static StatementResult explain(std::string plan) { return StatementResult(Kind::Explain, std::move(plan)); }
  static StatementResult profile(ProfileResult p) { return StatementResult(Kind::Profile, std::move(p)); }
  static StatementResult export_done(ExportOutcome e) { return StatementResult(Kind::Export, std::move(e)); }
  static StatementResult message(std::string text) { return StatementResult(Kind::Message, std::move(text)); }

  Kind kind() const { return kind_; }
  // "query", "write", "index", "explain", "profile", "export", "message".
  std::string_view kind_name() const;
  // One line describing the result (e.g. "3 rows returned").
  std::string summary() const;

  // The payload of the matching kind; nullptr for every other kind.
  const QueryResult* query_result() const { return kind_ == Kind::Query ? std::get_if<QueryResult>(&payload_) : nullptr; }
  const WriteSummary* write_summary() const { return std::get_if<WriteSummary>(&payload_); }
  const ProfileResult* profile_result() const { return std::get_if<ProfileResult>(&payload_); }
  const ExportOutcome* export_outcome() const { return std::get_if<ExportOutcome>(&payload_); }
  // The plan text of Explain.
  std::optional<std::string> plan() const;
  // Index and Message: their text; Export: its summary; else none.
  std::optional<std::string> message_text() const;

  // Frees a Query result's rows now, front to back, each row's memory asked
  // for a few rows ahead: for a host dropping a large result, whose rows
  // (after a sort) lie in memory in another order than their own. The
  // result then has no rows.
  void release_rows();

 private:
  using Payload = std::variant<QueryResult, WriteSummary, std::string, ProfileResult, ExportOutcome>;
  StatementResult(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace zudizid::query::zql::executor
