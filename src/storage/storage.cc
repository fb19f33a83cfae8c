/*
 * Reads, writes and walks node records in the key-value engine, along with their versions,
 * counters and id lists, and turns engine failures into DbError. Point reads keep apart a failed
 * read, an absent key and a value that does not decode. Staged writes gather in a WriteSet and
 * reach the store at apply. Walks over the node prefix pass each key through is_current_node_key,
 * since other keys share that prefix. Serial walks let the callback stop early by returning false,
 * while parallel ones split the keys into kScanRanges and report the first failing range.
 */
#include "storage/storage.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "kv/kelm.h"
#include "storage/engine_access.h"
#include "storage/key_ranges.h"
#include "storage/node_fields.h"
#include "storage/ordered_reads.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"

namespace zudizid::storage {

namespace {

constexpr const char* kTarget = "zudizid::storage";

// With `only`, just the properties named there (node_fields.h).
DbResult<Node> decode_node(std::span<const uint8_t> value, const std::vector<std::string>* only = nullptr) {
  common::msgpack::Reader reader(value);
  auto node = only ? node_from_msgpack_with(reader, *only) : Node::from_msgpack(reader);
  if (!node) return std::unexpected(DbError::msgpack_decode(node.error().message));
  return std::move(*node);
}

// Text for the debug log of get_node_version_at: 20 gives "Some(20)", an empty optional gives
// "None".
std::string optional_text(const std::optional<uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

// Stages the node through the overload that takes a WriteSet. If staging fails, apply is not
// reached and nothing is written.
DbResult<void> Storage::put_node(const Node& node) const {
  WriteSet w(db_);
  if (auto r = put_node(w, node); !r) return r;
  return w.apply();
}

// An absent record is an error here; find_node is the variant for callers to whom absence is a
// normal answer.
DbResult<Node> Storage::get_node(const Uuid& id) const {
  auto value = db_.get(keys::node(id));
  if (!value) return std::unexpected(DbError(value.error()));
  if (!*value) return std::unexpected(DbError::node_not_found(id.to_string()));
  return decode_node((*value)->bytes());
}

// The outer result carries read and decode failures, the inner optional says whether the record
// exists.
DbResult<std::optional<Node>> Storage::find_node(const Uuid& id) const {
  auto value = db_.get(keys::node(id));
  if (!value) return std::unexpected(DbError(value.error()));
  if (!*value) return std::optional<Node>{};
  auto node = decode_node((*value)->bytes());
  if (!node) return std::unexpected(std::move(node.error()));
  return std::optional<Node>(std::move(*node));
}

// Looks only for the key: a record that no longer decodes still exists by this test, while
// node_decodes answers false for it.
DbResult<bool> Storage::node_exists(const Uuid& id) const {
  auto value = db_.get(keys::node(id));
  if (!value) return std::unexpected(DbError(value.error()));
  return value->has_value();
}

// False covers both an absent record and one that does not decode; only a failed read is an error.
// The empty visitor makes the decoder walk every property without building a Node.
DbResult<bool> Storage::node_decodes(const Uuid& id) const {
  auto value = db_.get(keys::node(id));
  if (!value) return std::unexpected(DbError(value.error()));
  if (!*value) return false;
  common::msgpack::Reader reader((*value)->bytes());
  Uuid node_id;
  std::string label;
  return visit_node_msgpack(reader, node_id, label, [](std::string_view, PropertyValue&&) {}).has_value();
}

DbResult<void> Storage::remove_node(const Uuid& id, bool* existed) const {
  auto old = db_.remove(keys::node(id));
  if (!old) return std::unexpected(DbError(old.error()));
  // Taken from the value that the removal itself returned, so no separate lookup is needed. On a
  // failed removal the caller's flag is left untouched, and removing an absent node succeeds.
  if (existed) *existed = old->has_value();
  return {};
}

DbResult<void> Storage::commit_node_version(const Node& node, const VersionedNode& version,
                                            const VersionedNode* superseded) const {
  // One WriteSet carries everything the staging overload writes for this commit, so a staging
  // failure returns before any of it is applied.
  WriteSet w(db_);
  if (auto r = commit_node_version(w, node, version, superseded); !r) return r;
  if (auto r = w.apply(); !r) return r;
  // The version is stored; the clock is also restored from the log and the
  // applier persists it after every batch, so a failure here is not the
  // commit's failure.
  (void)raise_clock_past(version.timestamp);
  ZLOG(Debug, kTarget, "Committed node {} v{} atomically", version.id.to_string(), version.version);
  return {};
}

DbResult<VersionedNode> Storage::get_node_version(const Uuid& id, uint64_t version) const {
  auto value = db_.get(keys::node_version(id, version));
  if (!value) return std::unexpected(DbError(value.error()));
  // The error names the version as well as the node, for example "{id}:v3", which tells a missing
  // version from a missing node.
  if (!*value) return std::unexpected(DbError::node_not_found(fmt::format("{}:v{}", id.to_string(), version)));
  return VersionedNode::from_msgpack((*value)->bytes());
}

// An empty optional means that the node has no current-version key. A key whose value cannot be
// read as a version is an error, not an absence.
DbResult<std::optional<uint64_t>> Storage::find_current_version(const Uuid& id) const {
  auto value = db_.get(keys::node_current(id));
  if (!value) return std::unexpected(DbError(value.error()));
  if (!*value) return std::optional<uint64_t>{};
  auto v = records::read_current_version((*value)->bytes());
  if (!v) return std::unexpected(DbError::message("Invalid version format"));
  return v;
}

DbResult<uint64_t> Storage::get_current_version(const Uuid& id) const {
  auto v = find_current_version(id);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::unexpected(DbError::node_not_found(id.to_string()));
  // The first dereference opens the result, the second the optional; both were checked above.
  return **v;
}

// Reads the node's version list, then fetches the listed versions one by one in stored order and
// returns the first that was valid at t. The cost grows with the number of versions tried, each
// being a read of its own.
DbResult<VersionedNode> Storage::get_node_version_at(const Uuid& id, uint64_t t) const {
  auto stored = db_.get(keys::node_versions(id));
  if (!stored) return std::unexpected(DbError(stored.error()));
  if (!*stored) {
    ZLOG(Debug, kTarget, "No versions found for node {}", id.to_string());
    return std::unexpected(DbError::node_not_found(id.to_string()));
  }
  auto versions = records::decode_version_list((*stored)->bytes());
  if (!versions) return std::unexpected(std::move(versions.error()));
  ZLOG(Debug, kTarget, "Searching version for node {} at t={}, available versions: {}", id.to_string(), t,
       *versions);
  for (uint64_t v : *versions) {
    auto record = get_node_version(id, v);
    // A listed version whose record is missing or damaged ends the search with that error, even if
    // a later one would match.
    if (!record) return std::unexpected(std::move(record.error()));
    // The interval is half open. With valid_from 10 and valid_to 20, t = 10 and t = 19 match but t
    // = 20 does not, so a version that starts at 20 takes over without overlap. A version without
    // valid_to has no upper end.
    const bool valid = record->valid_from <= t && (!record->valid_to || t < *record->valid_to);
    ZLOG(Debug, kTarget, "  Checking v{}: valid_from={}, valid_to={}, is_valid={}", v, record->valid_from,
         optional_text(record->valid_to), valid);
    if (valid) {
      ZLOG(Debug, kTarget, "  \u2713 Found valid version: v{}", v);
      return std::move(*record);
    }
  }
  // Reached when the node has a version list but t falls before, between or after its intervals; a
  // node without a list got node_not_found above.
  return std::unexpected(DbError::message(fmt::format("No version of node {} valid at timestamp {}", id.to_string(), t)));
}

DbResult<bool> Storage::close_node_version(const Uuid& id, uint64_t t) const {
  WriteSet w(db_);
  auto closed = close_node_version(w, id, t);
  if (!closed) return closed;
  // Apply runs whether the staging overload answered true or false, and that answer is returned
  // only once apply has succeeded.
  if (auto r = w.apply(); !r) return std::unexpected(std::move(r.error()));
  return closed;
}

using keys::is_current_node_key;

Cursor<Node> Storage::node_records() const {
  // The cursor outlives this call, so the closure shares ownership of the iterator; copies of the
  // closure would advance the same position.
  auto it = std::make_shared<kelm::Iter>(db_.scan_prefix(keys::kNodePrefix));
  return Cursor<Node>([it]() -> std::optional<DbResult<Node>> {
    while (auto next = it->next()) {
      if (!*next) return DbResult<Node>(std::unexpected(DbError((*next).error())));
      const auto& [key, value] = **next;
      if (!is_current_node_key(key.view())) continue;
      // Records are decoded one per call. A decode failure is handed out as an item, and the
      // iterator has already moved past that record.
      return decode_node(value.bytes());
    }
    return std::nullopt;
  });
}

namespace {

// Calls `visit(key, value)` for each current node record after `after`
// (from the first when absent) in key order, until it returns false or an
// error.
template <class Visit>
DbResult<void> walk_node_records(const kelm::Db& db, const std::optional<std::string>& after, Visit&& visit) {
  // The excluded bound makes a resumed walk start after the key it is given, so the last record of
  // one batch is not repeated in the next.
  kelm::Bound lo = after ? kelm::Bound::excluded(kelm::IVec::from_slice(*after))
                         : kelm::Bound::included(kelm::IVec::from_slice(keys::kNodePrefix));
  // The range has no upper end, so the prefix test in the loop is what keeps the walk out of the
  // keys that follow.
  auto it = db.default_tree().range(std::move(lo), kelm::Bound::unbounded());
  while (auto next = it.next()) {
    if (!*next) return std::unexpected(DbError((*next).error()));
    const auto& [key, value] = **next;
    if (!key.view().starts_with(keys::kNodePrefix)) break;  // past the node records
    if (!is_current_node_key(key.view())) continue;
    DbResult<bool> more = visit(key, value);
    if (!more) return std::unexpected(std::move(more.error()));
    // A false from the visitor is a normal stop and the walk still returns success.
    if (!*more) break;
  }
  return {};
}

// node_record_batch, with `only` as in decode_node.
DbResult<Storage::NodeBatch> record_batch(const kelm::Db& db, const std::optional<std::string>& after, size_t limit,
                                          const std::optional<std::string>& label,
                                          const std::vector<std::string>* only) {
  Storage::NodeBatch batch;
  // Without this test a limit of 0 would return one node: the first match is pushed, and 1 < 0 is
  // false, so the walk stops only then.
  if (limit == 0) return batch;
  auto walked = walk_node_records(db, after, [&](const kelm::IVec& key, const kelm::IVec& value) -> DbResult<bool> {
    // Decoding comes before the label test, because the label is inside the record. A damaged
    // record therefore fails the batch whatever its label was.
    auto node = decode_node(value.bytes(), only);
    if (!node) return std::unexpected(std::move(node.error()));
    // Records with another label do not count towards the limit, so a batch for a rare label can
    // walk far more records than it returns.
    if (label && node->label != *label) return true;
    batch.nodes.push_back(std::move(*node));
    if (batch.nodes.size() < limit) return true;
    // Set only when the limit is reached. With limit 2, five matches come as 2, 2 and 1, the last
    // without a resume key; four come as 2, 2 and an empty batch, since a full batch cannot tell
    // that nothing follows.
    batch.resume_key = std::string(key.view());
    return false;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return batch;
}

}  // namespace

DbResult<Storage::NodeBatch> Storage::node_record_batch(const std::optional<std::string>& after, size_t limit,
                                                        const std::optional<std::string>& label) const {
  return record_batch(db_, after, limit, label, nullptr);
}

DbResult<Storage::NodeBatch> node_record_batch_with(const Storage& storage, const std::optional<std::string>& after,
                                                    size_t limit, const std::optional<std::string>& label,
                                                    const std::vector<std::string>& properties) {
  // Passing the property names makes decode_node keep just those, where node_record_batch passes
  // null and gets whole nodes.
  return record_batch(engine_of(storage), after, limit, label, &properties);
}

DbResult<void> visit_node_fields(const Storage& storage, const std::optional<std::string>& label,
                                 const std::vector<std::string>& properties,
                                 const std::function<DbResult<void>(const NodeFields&)>& visit) {
  // One object is refilled for each record, so a visitor that wants to keep anything has to copy
  // it before it returns.
  NodeFields fields;
  return visit_node_records_after(storage, {}, [&](std::string_view, NodeRecord record) -> DbResult<bool> {
    if (auto read = record.fields(properties, fields); !read) return std::unexpected(std::move(read.error()));
    // The label is known only after the fields are read, so records of other labels are read too
    // and then passed over.
    if (label && fields.label != *label) return true;
    if (auto r = visit(fields); !r) return std::unexpected(std::move(r.error()));
    return true;
  });
}

namespace {

// Reads the record of each of `ids` (ascending) in one ordered pass and
// hands `visit(id, value)` the stored value, none when the id has no
// record, or the read's failure; the walk stops when `visit` returns false.
// Values live for the call only.
template <class Visit>
void for_each_node_value(const Storage& storage, std::span<const Uuid> ids, Visit&& visit) {
  kelm::PinnedAscendingReader reader(engine_of(storage).default_tree());
  std::string key;  // keys::node(id), built in one buffer for every id
  for (const Uuid& id : ids) {
    // Assigning the prefix drops the previous id from the buffer, which then takes the next one.
    key.assign(keys::kNodePrefix);
    id.append_to(key);
    // A failed read goes to the visitor like any value; the visitor alone decides whether the walk
    // goes on.
    if (!visit(id, reader.get(kelm::Tree::as_bytes(key)))) return;
  }
}

}  // namespace

// The cursor owns the ids and shares ownership of the reader, and it reads lazily, one found
// record per call. Ids without a record are passed over, so the cursor can yield fewer nodes than
// ids and does not say which were missing.
Cursor<Node> node_records_of(const Storage& storage, std::vector<Uuid> ids) {
  auto reader = std::make_shared<kelm::AscendingReader>(engine_of(storage).default_tree());
  return Cursor<Node>([reader, ids = std::move(ids), i = size_t{0}]() mutable -> std::optional<DbResult<Node>> {
    while (i < ids.size()) {
      // The index moves on before the outcome is known, so a call after a failure continues with
      // the next id and does not retry the same one.
      auto value = reader->get(kelm::Tree::as_bytes(keys::node(ids[i++])));
      if (!value) return DbResult<Node>(std::unexpected(DbError(value.error())));
      if (*value) return decode_node((*value)->bytes());
    }
    return std::nullopt;
  });
}

DbResult<void> visit_node_records_of(const Storage& storage, std::span<const Uuid> ids,
                                     const std::function<DbResult<void>(NodeRecord record)>& visit) {
  // Starts as success, so an empty id list or one without any records returns success.
  DbResult<void> out;
  for_each_node_value(storage, ids, [&](const Uuid&, kelm::Result<std::optional<kelm::Bytes>>&& value) {
    if (!value) out = std::unexpected(DbError(value.error()));
    else if (*value) out = visit(NodeRecord(**value));
    // The first failure, from the read or from visit, turns this false and ends the walk; out then
    // still holds that failure.
    return out.has_value();
  });
  return out;
}

// Unlike visit_node_records_of, a failure does not stop the walk: it is handed to visit with its
// id and the next id follows. An id without a record gets no call.
void visit_nodes_of(const Storage& storage, std::span<const Uuid> ids,
                    const std::function<void(const Uuid& id, DbResult<Node>&& node)>& visit,
                    const std::vector<std::string>* only) {
  for_each_node_value(storage, ids, [&](const Uuid& id, kelm::Result<std::optional<kelm::Bytes>>&& value) {
    if (!value) visit(id, std::unexpected(DbError(value.error())));
    else if (*value) visit(id, decode_node(**value, only));
    return true;
  });
}

void visit_node_fields_of(const Storage& storage, std::span<const Uuid> ids, const std::vector<std::string>& properties,
                          const std::function<void(const Uuid& id, DbResult<const NodeFields*> fields)>& visit) {
  // The pointer given to visit refers to this one object, which the next id overwrites and which
  // ends with the function.
  NodeFields fields;
  // Every text is left a view of the record.
  const std::vector<uint8_t> later(properties.size(), 1);
  for_each_node_value(storage, ids, [&](const Uuid& id, kelm::Result<std::optional<kelm::Bytes>>&& value) {
    if (!value) {
      visit(id, std::unexpected(DbError(value.error())));
    } else if (*value) {
      common::msgpack::Reader reader(**value);
      // A record that fails to decode is reported under its own id, and fields, perhaps partly
      // filled, is not handed out for it.
      if (auto read = node_fields_from_msgpack(reader, properties, fields, later); !read)
        visit(id, std::unexpected(DbError::msgpack_decode(read.error().message)));
      else
        visit(id, &fields);
    }
    return true;
  });
}

DbResult<void> visit_node_records_after(
    const Storage& storage, std::string_view after,
    const std::function<DbResult<bool>(std::string_view key, NodeRecord record)>& visit) {
  // An empty key means from the first record; any other key is itself left out, so a caller can
  // pass the last key it saw to continue.
  const kelm::Bound lo = after.empty() ? kelm::Bound::included(kelm::IVec::from_slice(keys::kNodePrefix))
                                       : kelm::Bound::excluded(kelm::IVec::from_slice(after));
  // "node;" is the first key past every "node:..." key.
  const kelm::Bound hi = kelm::Bound::excluded(kelm::IVec::from_slice(std::string_view("node;")));
  // The range callback can return only a bool, so the visitor's error is kept here and false is
  // returned to stop the walk.
  DbResult<void> failed;
  auto walked = kelm::visit_range(engine_of(storage).default_tree(), lo, hi, [&](kelm::Bytes k, kelm::Bytes v) {
    const std::string_view key(reinterpret_cast<const char*>(k.data()), k.size());
    if (!is_current_node_key(key)) return true;
    DbResult<bool> more = visit(key, NodeRecord(std::span<const uint8_t>(v.data(), v.size())));
    if (!more) {
      failed = std::unexpected(std::move(more.error()));
      return false;
    }
    return *more;
  });
  // A failure of the walk itself is returned first; otherwise the visitor's error, if there was
  // one, is the result.
  if (!walked) return std::unexpected(DbError(walked.error()));
  return failed;
}

namespace {

// Every leaf of the node records in the key ranges of key_ranges.h, on
// several threads: `on_leaf(r, entries)` gets the pairs of one leaf of
// range r in key order and returns whether to go on, or its failure, which
// ends that range. The result is the failure of the first failing range.
template <class OnLeaf>
DbResult<void> visit_node_leaves(const Storage& storage, OnLeaf&& on_leaf, ReadCache cache = ReadCache::Keep) {
  // One slot per range: each task writes only results[r], so the slots need no lock.
  std::vector<DbResult<void>> results(kScanRanges);
  const kelm::Tree tree = engine_of(storage).default_tree();
  common::parallel_for(kScanRanges, common::small_team(), [&](size_t r) {
    std::optional<kelm::ReadOnce> once;
    // Made inside the range's own task and kept in a local of it, so it covers the whole walk of
    // this range and ends with it.
    if (cache == ReadCache::Once) once.emplace(tree);
    auto [lo, hi] = scan_range(keys::kNodePrefix, r);
    auto walked = kelm::visit_leaves(tree, lo, hi, [&](kelm::LeafEntries& entries) {
      DbResult<bool> more = on_leaf(r, entries);
      if (!more) {
        results[r] = std::unexpected(std::move(more.error()));
        return false;
      }
      return *more;
    });
    // The slot is filled only if it is still a success, so an error already stored by on_leaf is
    // not replaced by one from the walk.
    if (!walked && results[r]) results[r] = std::unexpected(DbError(walked.error()));
  });
  // Goes by range order, not by time: if ranges 3 and 9 both fail, the result is that of range 3
  // even when 9 failed first. A failure in one range does not stop the others.
  for (auto& result : results)
    if (!result) return result;
  return {};
}

// Views the key's bytes without copying, so the text is valid only as long as the leaf entries
// are.
std::string_view key_text(kelm::Bytes k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

}  // namespace

DbResult<void> parallel_visit_node_records(
    const Storage& storage,
    const std::function<DbResult<void>(size_t range, std::string_view key, NodeRecord record)>& visit) {
  return visit_node_leaves(storage, [&](size_t r, kelm::LeafEntries& entries) -> DbResult<bool> {
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string_view key = key_text(entries.key(i));
      if (!is_current_node_key(key)) continue;
      // The first failing record ends its range at once; the rest of its leaf is not visited.
      if (auto ok = visit(r, key, NodeRecord(entries.value(i))); !ok) return std::unexpected(std::move(ok.error()));
    }
    return true;
  });
}

// Hands over the current records of one leaf in a single call, where parallel_visit_node_records
// makes one call per record.
DbResult<void> parallel_visit_node_record_runs(
    const Storage& storage,
    const std::function<DbResult<void>(size_t range, std::span<const NodeRecord> records)>& visit,
    ReadCache cache) {
  // Each range's run on cache lines of its own: the ranges write theirs at
  // every record, on several threads.
  struct alignas(64) Run {
    std::vector<NodeRecord> records;
  };
  std::vector<Run> runs(kScanRanges);
  return visit_node_leaves(
      storage,
      [&](size_t r, kelm::LeafEntries& entries) -> DbResult<bool> {
        std::vector<NodeRecord>& run = runs[r].records;
        // The views left from the previous leaf have to go before this leaf's are added, since
        // they point into entries that were lent for that call only. The vector keeps its capacity
        // for reuse.
        run.clear();
        for (size_t i = 0; i < entries.size(); ++i)
          if (is_current_node_key(key_text(entries.key(i)))) run.emplace_back(entries.value(i));
        // A leaf may hold no current record at all; it is passed over, so visit never gets an
        // empty span.
        if (run.empty()) return true;
        if (auto ok = visit(r, run); !ok) return std::unexpected(std::move(ok.error()));
        return true;
      },
      cache);
}

// Counts by key alone, without decoding any value, so a record that would fail to decode is
// counted too.
DbResult<uint64_t> Storage::count_node_records() const {
  return parallel_count(db_.default_tree(), keys::kNodePrefix, [](kelm::Bytes key) {
    return is_current_node_key(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  });
}

// Reads the keys of the given nodes and edges and drops every result, failures included. It
// returns nothing, so a caller cannot learn from it whether a record exists or a read failed.
void Storage::read_ahead(std::span<const Uuid> nodes, std::span<const Uuid> edges) const {
  // A version key of an edge, "{id}:v{n}", falls in the leaf of "{id}".
  for (const Uuid& id : nodes) {
    (void)db_.get(keys::node(id));
    (void)db_.get(keys::out_adjacency(id));
    (void)db_.get(keys::in_adjacency(id));
  }
  if (edges.empty()) return;
  for (std::string_view name : {keys::kEdgesTree, keys::kVersionedEdgesTree, keys::kVersionedEdgesCurrentTree}) {
    // A tree not opened yet is left alone: opening would create it.
    auto t = db_.opened_tree(name);
    if (!t) continue;
    // The same key is looked up in each of the three trees, whether or not it is stored there,
    // because the lookup still goes to the place where it would be.
    for (const Uuid& id : edges) (void)t->get(keys::edge(id));
  }
}

DbResult<std::vector<Node>> Storage::scan_current_nodes() const {
  // The key filter comes with the scan, so only values under current node keys are meant for
  // decoding; a failure gives an error and no partial list.
  auto nodes = parallel_scan<Node>(db_.default_tree(), keys::kNodePrefix, is_current_node_key,
                                   [](std::span<const uint8_t> value) { return decode_node(value); });
  if (!nodes) return nodes;
  ZLOG(Debug, kTarget, "Retrieved {} nodes for export", nodes->size());
  return nodes;
}

// Raises a stored counter and never lowers it, in one read-and-update call on the tree. With 7
// stored, a candidate of 5 leaves 7 and one of 9 stores 9; with nothing stored the candidate
// itself is written.
DbResult<void> Storage::store_counter_max(std::string_view key, uint64_t candidate) const {
  auto r = db_.default_tree().fetch_and_update(
      kelm::Tree::as_bytes(key), [candidate](const std::optional<kelm::IVec>& old) -> std::optional<kelm::IVec> {
        uint64_t v = candidate;
        if (old) v = std::max(v, records::read_counter(old->bytes()));
        return kelm::IVec::from_vec(records::encode_counter(v));
      });
  if (!r) return std::unexpected(DbError(r.error()));
  return {};
}

// The same maximum rule as store_counter_max, but staged in w: the returned value is what w will
// write, and it is not in the store until the caller applies w.
DbResult<uint64_t> Storage::stage_counter_max(WriteSet& w, std::string_view key, uint64_t candidate) const {
  auto old = w.get("", key);
  if (!old) return std::unexpected(std::move(old.error()));
  const uint64_t v = *old ? std::max(candidate, records::read_counter((*old)->bytes())) : candidate;
  if (auto r = w.put("", key, records::encode_counter(v)); !r) return std::unexpected(std::move(r.error()));
  return v;
}

DbResult<std::optional<uint64_t>> Storage::get_counter(const kelm::Db& db, std::string_view key) {
  auto value = db.get(key);
  if (!value) return std::unexpected(DbError(value.error()));
  // An absent counter is an empty optional, which keeps it apart from a stored counter of 0.
  if (!*value) return std::optional<uint64_t>{};
  return records::read_counter((*value)->bytes());
}

// Checks the list of names before opening, because open_tree would create a missing tree and a
// read must not write. Absence is an empty optional inside a success, so callers test the result
// first and the optional second.
DbResult<std::optional<kelm::Tree>> existing_tree(const Storage& storage, std::string_view name) {
  const auto names = engine_of(storage).tree_names();
  if (std::none_of(names.begin(), names.end(), [&](const kelm::IVec& n) { return n.view() == name; })) {
    return std::nullopt;
  }
  auto tree = engine_of(storage).open_tree(name);
  if (!tree) return std::unexpected(DbError(tree.error()));
  return std::optional<kelm::Tree>(std::move(*tree));
}

// Opens the tree by name without the check that existing_tree makes, so a name not yet in the
// store is created. Pure reads go through existing_tree instead.
DbResult<kelm::Tree> Storage::tree(std::string_view name) const {
  auto t = db_.open_tree(name);
  if (!t) return std::unexpected(DbError(t.error()));
  return std::move(*t);
}

DbResult<std::optional<std::vector<Uuid>>> Storage::read_id_list(std::string_view key) const {
  auto value = db_.get(key);
  if (!value) return std::unexpected(DbError(value.error()));
  // No list stored is an empty optional, apart from a stored list that decodes to no ids; a list
  // that does not decode is an error.
  if (!*value) return std::optional<std::vector<Uuid>>{};
  auto ids = records::decode_id_list((*value)->bytes());
  if (!ids) return std::unexpected(std::move(ids.error()));
  return std::optional<std::vector<Uuid>>(std::move(*ids));
}

}  // namespace zudizid::storage
