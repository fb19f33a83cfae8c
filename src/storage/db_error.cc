/*
 * Renders an error value as display or debug text, and decides whether it comes from a full disk.
 * Both texts look the kind up in one table, then append whatever the payload variant holds: the
 * engine's error, an IO error or plain text. The disk check looks at the typed payloads first and
 * falls back to the display text.
 */
#include "storage/db_error.h"

#include "kv/kelm.h"

namespace zudizid {
namespace {

struct KindInfo {
  const char* name;
  const char* prefix;
};

// Indexed by the numeric value of DbError::Kind, so the rows must keep the enum's order: Kind::Io
// is 3 and reads the fourth row. The array's size is deduced, so the compiler does not notice a
// missing row.
constexpr KindInfo kKinds[] = {
    {"NodeNotFound", "Node not found: "},
    {"EdgeNotFound", "Edge not found: "},
    {"Storage", "Storage error: "},
    {"Io", "IO error: "},
    {"Serialization", "Serialization error: "},
    {"InvalidKeyFormat", "Invalid key format: "},
    {"TransactionNotActive", "Transaction is not active"},
    {"TransactionConflict", "Transaction conflict: "},
    {"Deadlock", "Deadlock detected: "},
    {"Concurrency", "Concurrency error: "},
    {"QueryParse", "Query parse error: "},
    {"QueryExecution", "Query execution error: "},
    {"QueryPlanning", "Query planning error: "},
    {"SketchNotFound", "Sketch not found: "},
    {"InvalidSketch", "Invalid sketch: "},
    {"InvalidCommit", "Invalid commit: "},
    {"SemanticValidation", "Semantic validation error: "},
    {"Index", "Index error: "},
    {"AmbiguousUpsertKey", "Ambiguous upsert key: "},
    {"Message", ""},
};

}  // namespace

DbError::DbError(kelm::Error e)
    : kind_(Kind::Storage), payload_(std::make_shared<const kelm::Error>(std::move(e))) {}

const kelm::Error* DbError::storage() const {
  const auto* e = std::get_if<std::shared_ptr<const kelm::Error>>(&payload_);
  return e ? e->get() : nullptr;
}

const std::string& DbError::text() const {
  // The function returns a reference, so the empty result must outlive the call.
  static const std::string kEmpty;
  const std::string* s = std::get_if<std::string>(&payload_);
  return s ? *s : kEmpty;
}

void DbError::fmt(std::string& out) const {
  out += kKinds[static_cast<size_t>(kind_)].prefix;
  if (const auto* e = storage())
    out += e->display();
  else if (const auto* e = io())
    out += e->display();
  else
    out += text();
}

std::string DbError::display() const {
  std::string out;
  fmt(out);
  return out;
}

std::string DbError::debug() const {
  std::string out = kKinds[static_cast<size_t>(kind_)].name;
  if (kind_ == Kind::TransactionNotActive) return out;
  out += '(';
  if (const auto* e = storage())
    out += e->debug();
  else if (const auto* e = io())
    out += e->debug();
  else
    out += common::debug_quote(text());
  out += ')';
  return out;
}

bool storage_full(const DbError& error) {
  if (const auto* io = error.io(); io && io->kind() == common::IoErrorKind::StorageFull) return true;
  if (const auto* engine = error.storage()) {
    const auto* io = engine->get_if<kelm::Error::Io>();
    if (io && io->error.kind() == common::IoErrorKind::StorageFull) return true;
  }
  // Catches a failure that was already turned into text, where no typed IO error is left to ask.
  return common::text_names_storage_full(error.display());
}

}  // namespace zudizid
