// Node records read by id in one ordered pass.
//
//   auto nodes = storage::node_records_of(storage, ids).collect();  // ids ascending
//
// "node:{id}" keys sort as the ids do, so reading ascending ids visits each
// tree leaf once instead of descending from the root per id.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/cursor.h"
#include "storage/node_fields.h"
#include "storage/record_scans.h"
#include "storage/record_view.h"
#include "storage/storage.h"

namespace zudizid::storage {

// The current records of `ids` (ascending), one decoded per step; an id
// without a record is skipped. A record that does not decode is the
// cursor's error. Ids out of order are still read, each with a descent.
Cursor<Node> node_records_of(const Storage& storage, std::vector<Uuid> ids);

// The same records, read in the same way, each handed to `visit`
// undecoded (the view lives for the call only). The first failure of a read
// or of `visit` ends the walk.
DbResult<void> visit_node_records_of(const Storage& storage, std::span<const Uuid> ids,
                                     const std::function<DbResult<void>(NodeRecord record)>& visit);

// The records of `ids` (ascending) decoded, as point reads in one ordered
// pass that copies nothing but the decoded nodes: `visit(id, node)` gets
// each id's node or the failure of its read or decoding (the walk goes on
// past it); an id without a record is skipped. With `only`, each node
// keeps just the properties it names (node_fields.h).
void visit_nodes_of(const Storage& storage, std::span<const Uuid> ids,
                    const std::function<void(const Uuid& id, DbResult<Node>&& node)>& visit,
                    const std::vector<std::string>* only = nullptr);

// The same reads keeping only the values of `properties`, as visit_nodes_of
// with `only` does, so the same records fail with the same errors, but
// without building a node: visit(id, fields) gets each id's fields (one
// NodeFields reused from record to record; a text value may be left in
// fields->texts as a view of the record, valid for the call) or the failure
// of its read or decoding (the walk goes on past it); an id without a
// record is skipped.
void visit_node_fields_of(const Storage& storage, std::span<const Uuid> ids, const std::vector<std::string>& properties,
                          const std::function<void(const Uuid& id, DbResult<const NodeFields*> fields)>& visit);

// Every current node record after the key `after` (from the first when
// empty), in key order, read leaf by leaf in place: `visit` gets the
// record's key and the record (both live for the call only) and returns
// whether to go on. For reads that take most of the records: one pass, no
// lookup per id. The first failure of a read or of `visit` ends the walk.
DbResult<void> visit_node_records_after(
    const Storage& storage, std::string_view after,
    const std::function<DbResult<bool>(std::string_view key, NodeRecord record)>& visit);

// Every current node record, read leaf by leaf in place in the key ranges
// of key_ranges.h on several threads: `visit(r, key, record)` gets the
// records of range r in key order (the ranges one after another give the
// key order) and returns its failure, which ends that range. The result is
// the failure of the first failing range: the one a walk in key order
// meets first.
DbResult<void> parallel_visit_node_records(
    const Storage& storage,
    const std::function<DbResult<void>(size_t range, std::string_view key, NodeRecord record)>& visit);

// The same records a leaf at a time, without their keys: `visit(r, records)`
// gets the current node records of one leaf of range r (at least one), in
// key order, for readers whose work per record is small. With
// ReadCache::Once the leaves leave the store's cache again as the walk
// moves on (a walk at an open reads each once).
DbResult<void> parallel_visit_node_record_runs(
    const Storage& storage,
    const std::function<DbResult<void>(size_t range, std::span<const NodeRecord> records)>& visit,
    ReadCache cache = ReadCache::Keep);

}  // namespace zudizid::storage
