// Storage: the multi-key writes, staged into a WriteSet. Each reads through
// the set, so later steps of one set see the earlier ones.
#include <algorithm>

#include "common/log.h"
#include "storage/storage.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"

namespace zudizid::storage {

namespace {

constexpr std::string_view kDefault = "";

template <class T>
DbResult<void> put_record(WriteSet& w, std::string_view tree, std::string_view key, const T& record) {
  auto bytes = record.to_msgpack();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return w.put(tree, key, std::move(*bytes));
}

// A version and its record stored from one buffer: the record is the slice
// of the version's bytes that encodes it (the same bytes as the record's own
// encoding), so a large value is held once, not twice, until the store has
// written both.
struct SharedVersion {
  kelm::IVec version;
  kelm::IVec record;
};

SharedVersion share_record(EncodedVersion&& encoded) {
  kelm::IVec version = kelm::IVec::from_vec(std::move(encoded.bytes));
  kelm::IVec record = kelm::IVec::slice(version, encoded.record_at, encoded.record_size);
  return {std::move(version), std::move(record)};
}

}  // namespace

DbResult<std::optional<Node>> Storage::find_node(WriteSet& w, const Uuid& id) const {
  auto value = w.get(kDefault, keys::node(id));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<Node>{};
  common::msgpack::Reader reader((*value)->bytes());
  auto node = Node::from_msgpack(reader);
  if (!node) return std::unexpected(DbError::msgpack_decode(node.error().message));
  return std::optional<Node>(std::move(*node));
}

DbResult<bool> Storage::node_exists(WriteSet& w, const Uuid& id) const {
  auto value = w.get(kDefault, keys::node(id));
  if (!value) return std::unexpected(std::move(value.error()));
  return value->has_value();
}

DbResult<void> Storage::put_node(WriteSet& w, const Node& node) const {
  return put_record(w, kDefault, keys::node(node.id), node);
}

DbResult<void> Storage::put_node_record(WriteSet& w, std::string_view key, kelm::IVec record) const {
  return w.put(kDefault, key, std::move(record));
}

DbResult<bool> Storage::remove_node(WriteSet& w, const Uuid& id) const {
  auto present = node_exists(w, id);
  if (!present) return present;
  if (auto r = w.remove(kDefault, keys::node(id)); !r) return std::unexpected(std::move(r.error()));
  return *present;
}

namespace {

// Stages the new version, its current-version pointer, the version list,
// the timestamp's list and the node record: every write of a node commit
// but the closing of the version it supersedes.
DbResult<void> stage_new_node_version(const Storage& st, WriteSet& w, const Node& node, const VersionedNode& version) {
  auto encoded = version.to_msgpack_with(node);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto [version_bytes, record] = share_record(std::move(*encoded));
  if (auto r = w.put(kDefault, keys::node_version(version.id, version.version), std::move(version_bytes)); !r) return r;
  if (auto r = w.put(kDefault, keys::node_current(version.id), records::encode_current_version(version.version)); !r) {
    return r;
  }

  const std::string versions_key = keys::node_versions(version.id);
  auto stored = w.get(kDefault, versions_key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A new highest version goes in front of the stored entries as they lie.
  std::optional<std::vector<uint8_t>> with = std::vector<uint8_t>();
  if (*stored) with = records::version_list_with((*stored)->bytes(), version.version);
  else with = records::encode_version_list({&version.version, 1});
  if (!with) {
    auto decoded = records::decode_version_list((*stored)->bytes());
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    std::vector<uint64_t> versions = std::move(*decoded);
    if (std::find(versions.begin(), versions.end(), version.version) == versions.end()) {
      versions.push_back(version.version);
      std::sort(versions.begin(), versions.end(), std::greater<>());
    }
    with = records::encode_version_list(versions);
  }
  if (auto r = w.put(kDefault, versions_key, std::move(*with)); !r) return r;

  const std::string ts_key = keys::timestamp(version.timestamp);
  auto at_ts = w.id_list(ts_key);
  if (!at_ts) return std::unexpected(std::move(at_ts.error()));
  // Written back also when already listed.
  (*at_ts)->add_once(version.id);
  (*at_ts)->rewrite();
  return st.put_node_record(w, keys::node(node.id), std::move(record));
}

}  // namespace

DbResult<void> Storage::commit_node_version(WriteSet& w, const Node& node, const VersionedNode& version,
                                            const VersionedNode* superseded) const {
  if (superseded != nullptr) {
    if (auto r = put_record(w, kDefault, keys::node_version(version.id, superseded->version), *superseded); !r) {
      return r;
    }
  }
  return stage_new_node_version(*this, w, node, version);
}

DbResult<void> Storage::commit_next_node_version(WriteSet& w, const Node& node, uint64_t t) const {
  // The version records `node` itself when stored: no copy of the node.
  VersionedNode version{node.id, 1, t, Node{}, std::nullopt, t, std::nullopt};
  auto current = find_current_version(w, node.id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current) {
    const std::string key = keys::node_version(node.id, **current);
    auto value = w.get(kDefault, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(DbError::node_not_found(fmt::format("{}:v{}", node.id.to_string(), **current)));
    // The superseded version is closed in its stored bytes (valid_to is
    // its last field); bytes of another form are decoded and encoded again.
    auto closed = close_stored_node_version((*value)->bytes(), t, true);
    if (!closed) {
      auto previous = VersionedNode::from_msgpack((*value)->bytes());
      if (!previous) return std::unexpected(std::move(previous.error()));
      closed.emplace(ClosedVersionBytes{previous->version, {}});
      if (!previous->valid_to) {
        previous->valid_to = t;
        auto bytes = previous->to_msgpack();
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        closed->bytes = std::move(*bytes);
      }
    }
    version.version = closed->version + 1;
    version.prev_version = closed->version;
    if (!closed->bytes.empty()) {
      // Under the key of the version's own number (the pointer's, for
      // the versions this program writes).
      if (auto r = w.put(kDefault, keys::node_version(node.id, closed->version), std::move(closed->bytes)); !r) {
        return r;
      }
    }
  }
  return stage_new_node_version(*this, w, node, version);
}

DbResult<void> Storage::preload_node_commits(WriteSet& w, std::span<const Uuid> nodes,
                                             std::span<const Uuid> ends) const {
  std::vector<std::string> keys;
  keys.reserve(3 * nodes.size() + ends.size());
  for (const Uuid& id : nodes) {
    keys.push_back(keys::node(id));
    keys.push_back(keys::node_current(id));
    keys.push_back(keys::node_versions(id));
  }
  for (const Uuid& id : ends) keys.push_back(keys::node(id));
  const auto read = [&w](std::vector<std::string>& wanted) -> DbResult<void> {
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<WriteSet::AheadKey> ahead;
    ahead.reserve(wanted.size());
    for (const std::string& key : wanted) ahead.push_back({key, false});
    return w.preload(ahead);
  };
  if (auto r = read(keys); !r) return r;
  // The current versions, once their pointers are known (a pointer that
  // does not read is left for the commit to refuse).
  keys.clear();
  for (const Uuid& id : nodes) {
    auto current = find_current_version(w, id);
    if (current && *current) keys.push_back(keys::node_version(id, **current));
  }
  return read(keys);
}

DbResult<VersionedNode> Storage::get_node_version(WriteSet& w, const Uuid& id, uint64_t version) const {
  auto value = w.get(kDefault, keys::node_version(id, version));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(DbError::node_not_found(fmt::format("{}:v{}", id.to_string(), version)));
  return VersionedNode::from_msgpack((*value)->bytes());
}

DbResult<std::optional<uint64_t>> Storage::find_current_version(WriteSet& w, const Uuid& id) const {
  auto value = w.get(kDefault, keys::node_current(id));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<uint64_t>{};
  auto v = records::read_current_version((*value)->bytes());
  if (!v) return std::unexpected(DbError::message("Invalid version format"));
  return v;
}

DbResult<bool> Storage::close_node_version(WriteSet& w, const Uuid& id, uint64_t t) const {
  auto current = find_current_version(w, id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return false;
  auto value = w.get(kDefault, keys::node_version(id, **current));
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value) {
    if (auto closed = close_stored_node_version((*value)->bytes(), t, true)) {
      if (closed->bytes.empty()) return true;
      if (auto r = w.put(kDefault, keys::node_version(id, closed->version), std::move(closed->bytes)); !r) {
        return std::unexpected(std::move(r.error()));
      }
      return true;
    }
  }
  auto record = get_node_version(w, id, **current);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->valid_to) return true;
  record->valid_to = t;
  if (auto r = put_record(w, kDefault, keys::node_version(id, record->version), *record); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return true;
}

DbResult<std::optional<Edge>> Storage::find_edge(WriteSet& w, const Uuid& id) const {
  auto lookup = look_up_edge(w, id);
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  return std::move(lookup->edge);
}

DbResult<Storage::EdgeLookup> Storage::look_up_edge(WriteSet& w, const Uuid& id) const {
  auto value = w.get(keys::kEdgesTree, keys::edge(id));
  if (!value) return std::unexpected(std::move(value.error()));
  EdgeLookup out;
  if (!*value) return out;
  out.present = true;
  common::msgpack::Reader reader((*value)->bytes());
  auto edge = Edge::from_msgpack(reader);
  if (edge) {
    out.edge = std::optional<Edge>(std::move(*edge));
  } else {
    out.edge = std::unexpected(DbError::msgpack_decode(edge.error().message));
  }
  return out;
}

DbResult<bool> Storage::edge_exists(WriteSet& w, const Uuid& id) const {
  auto value = w.get(keys::kEdgesTree, keys::edge(id));
  if (!value) return std::unexpected(std::move(value.error()));
  return value->has_value();
}

DbResult<void> Storage::put_edge(WriteSet& w, const Edge& edge) const {
  return put_record(w, keys::kEdgesTree, keys::edge(edge.id), edge);
}

DbResult<void> Storage::delete_edge(WriteSet& w, const Uuid& id) const {
  return w.remove(keys::kEdgesTree, keys::edge(id));
}

DbResult<void> Storage::put_in_adjacency(WriteSet& w, const Uuid& node, const std::vector<Uuid>& edges) const {
  return w.put_id_list(keys::in_adjacency(node), edges);
}

DbResult<void> Storage::put_out_adjacency(WriteSet& w, const Uuid& node, const std::vector<Uuid>& edges) const {
  return w.put_id_list(keys::out_adjacency(node), edges);
}

DbResult<void> Storage::put_adjacency(WriteSet& w, bool outgoing, const Uuid& node, std::span<const Uuid> edges) const {
  return w.put_id_list(outgoing ? keys::out_adjacency(node) : keys::in_adjacency(node), edges);
}

namespace {

// The version `version` of `edge` (its edge_data is not read), stored as
// the edge's numbered version and as its current one, and with `with_record`
// the edge's record too: the same bytes, encoded once and shared by every put.
DbResult<void> put_edge_version_records(WriteSet& w, const VersionedEdge& version, const Edge& edge,
                                        bool with_record) {
  auto encoded = version.to_msgpack_with(edge);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto [bytes, record] = share_record(std::move(*encoded));
  if (with_record) {
    if (auto r = w.put(keys::kEdgesTree, keys::edge(edge.id), std::move(record)); !r) return r;
  }
  if (auto r = w.put(keys::kVersionedEdgesTree, keys::edge_version(edge.id, version.version), bytes); !r) return r;
  return w.put(keys::kVersionedEdgesCurrentTree, keys::edge(edge.id), std::move(bytes));
}

}  // namespace

DbResult<void> Storage::put_edge_version(WriteSet& w, const Edge& edge, uint64_t t) const {
  return put_edge_version_records(w, VersionedEdge{edge.id, 1, t, Edge{}, t, std::nullopt, std::nullopt}, edge,
                                  false);
}

DbResult<uint64_t> Storage::last_edge_version(WriteSet& w, const Uuid& id) const {
  // The versions of one edge are adjacent keys with zero-padded numbers:
  // the highest is the last stored one (staged versions are written over
  // a current one, which is found first).
  auto current = w.get(keys::kVersionedEdgesCurrentTree, keys::edge(id));
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current) {
    auto version = VersionedEdge::from_msgpack((*current)->bytes());
    if (!version) return std::unexpected(std::move(version.error()));
    return version->version;
  }
  auto versions = tree(keys::kVersionedEdgesTree);
  if (!versions) return std::unexpected(std::move(versions.error()));
  const std::string prefix = keys::edge(id) + ":v";
  uint64_t last = 0;
  auto it = versions->scan_prefix(prefix);
  while (auto next = it.next()) {
    if (!*next) return std::unexpected(DbError((*next).error()));
    auto version = VersionedEdge::from_msgpack((**next).second.bytes());
    if (!version) return std::unexpected(std::move(version.error()));
    last = std::max(last, version->version);
  }
  return last;
}

DbResult<void> Storage::put_edge_with_next_version(WriteSet& w, const Edge& edge, uint64_t t) const {
  // An edge with a current version: that one read gives both its number and
  // its closing, made from its stored bytes.
  auto current = w.get(keys::kVersionedEdgesCurrentTree, keys::edge(edge.id));
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current) {
    if (auto closed = close_stored_edge_version((*current)->bytes(), t, false)) {
      const uint64_t last = closed->version;
      if (auto r = w.put(keys::kVersionedEdgesTree, keys::edge_version(edge.id, last), std::move(closed->bytes)); !r) {
        return r;
      }
      if (auto r = w.remove(keys::kVersionedEdgesCurrentTree, keys::edge(edge.id)); !r) return r;
      return put_edge_version_records(w, VersionedEdge{edge.id, last + 1, t, Edge{}, t, std::nullopt, last}, edge,
                                      true);
    }
  }
  auto last = last_edge_version(w, edge.id);
  if (!last) return std::unexpected(std::move(last.error()));
  if (*last == 0) {
    return put_edge_version_records(w, VersionedEdge{edge.id, 1, t, Edge{}, t, std::nullopt, std::nullopt}, edge,
                                    true);
  }
  if (auto closed = close_edge_version(w, edge.id, t); !closed) return std::unexpected(std::move(closed.error()));
  return put_edge_version_records(w, VersionedEdge{edge.id, *last + 1, t, Edge{}, t, std::nullopt, *last}, edge,
                                  true);
}

namespace {

// The edge record `value` (none: absent) as find_edge gives it.
DbResult<std::optional<Edge>> edge_from_value(const std::optional<kelm::IVec>& value) {
  if (!value) return std::optional<Edge>();
  common::msgpack::Reader reader(value->bytes());
  auto edge = Edge::from_msgpack(reader);
  if (!edge) return std::unexpected(DbError::msgpack_decode(edge.error().message));
  return std::optional<Edge>(std::move(*edge));
}

// Closes the edge's current version `value` (read from
// "versioned_edges_current") at `t` and removes the current entry.
DbResult<bool> close_current_edge_version(WriteSet& w, const Uuid& id, uint64_t t,
                                          const std::optional<kelm::IVec>& value);

}  // namespace

DbResult<Storage::EdgeSweep> Storage::edge_sweep(WriteSet& w) const {
  auto records = w.ascending(keys::kEdgesTree);
  if (!records) return std::unexpected(std::move(records.error()));
  auto current = w.ascending(keys::kVersionedEdgesCurrentTree);
  if (!current) return std::unexpected(std::move(current.error()));
  return EdgeSweep(w, std::move(*records), std::move(*current));
}

DbResult<std::optional<Edge>> Storage::EdgeSweep::find_edge(const Uuid& id) {
  auto value = records_->get(keys::edge(id));
  if (!value) return std::unexpected(std::move(value.error()));
  return edge_from_value(*value);
}

DbResult<bool> Storage::EdgeSweep::close_edge_version(const Uuid& id, uint64_t t) {
  auto value = current_->get(keys::edge(id));
  if (!value) return std::unexpected(std::move(value.error()));
  return close_current_edge_version(w_, id, t, *value);
}

DbResult<bool> Storage::close_edge_version(WriteSet& w, const Uuid& id, uint64_t t) const {
  auto value = w.get(keys::kVersionedEdgesCurrentTree, keys::edge(id));
  if (!value) return std::unexpected(std::move(value.error()));
  return close_current_edge_version(w, id, t, *value);
}

namespace {

DbResult<bool> close_current_edge_version(WriteSet& w, const Uuid& id, uint64_t t,
                                          const std::optional<kelm::IVec>& value) {
  if (!value) return false;
  // Closed in its stored bytes; bytes of another form are decoded and
  // encoded again.
  auto closed = close_stored_edge_version(value->bytes(), t, false);
  if (!closed) {
    auto version = VersionedEdge::from_msgpack(value->bytes());
    if (!version) return std::unexpected(std::move(version.error()));
    version->valid_to = t;
    auto bytes = version->to_msgpack();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    closed.emplace(ClosedVersionBytes{version->version, std::move(*bytes)});
  }
  if (auto r = w.put(keys::kVersionedEdgesTree, keys::edge_version(id, closed->version), std::move(closed->bytes)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = w.remove(keys::kVersionedEdgesCurrentTree, keys::edge(id)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return true;
}

}  // namespace

DbResult<void> Storage::add_to_property_index(WriteSet& w, std::string_view property, const PropertyValue& value,
                                              const Uuid& node) const {
  auto key = keys::property_index(property, value);
  if (!key) return {};
  return add_to_index_list(w, *key, node);
}

DbResult<void> Storage::add_to_index_list(WriteSet& w, std::string_view key, const Uuid& node) const {
  // A long list (a value much of a label shares) is searched and extended
  // in its stored bytes, without decoding and re-encoding it; a node a
  // commit rewrites usually keeps most values, and their lists hold it.
  auto added = w.add_to_stored_list(key, node);
  if (!added) return std::unexpected(std::move(added.error()));
  if (*added) return {};
  auto list = w.id_list(key);
  if (!list) return std::unexpected(std::move(list.error()));
  (*list)->add_once(node);
  return {};
}

DbResult<void> Storage::remove_from_property_index(WriteSet& w, std::string_view property,
                                                   const PropertyValue& value, const Uuid& node) const {
  auto key = keys::property_index(property, value);
  if (!key) return {};
  // A long list (a value much of a label shares) is cut from its stored
  // bytes, without decoding and re-encoding it.
  auto cut = w.erase_from_stored_list(*key, node);
  if (!cut) return std::unexpected(std::move(cut.error()));
  if (*cut) return {};
  auto list = w.id_list(*key);
  if (!list) return std::unexpected(std::move(list.error()));
  if (!(*list)->present()) return {};
  (*list)->erase(node);
  // An unchanged list is written back as well; an empty one goes.
  if ((*list)->empty()) {
    (*list)->remove();
  } else {
    (*list)->rewrite();
  }
  return {};
}

DbResult<void> Storage::raise_clock_past(uint64_t t) const {
  if (auto raised = store_counter_max(keys::kNextTimestamp, t == UINT64_MAX ? t : t + 1); !raised) {
    ZLOG(Warn, "zudizid::storage", "Stored writes at t={}, but raising {} failed: {}", t, keys::kNextTimestamp,
         raised.error().display());
  }
  return {};
}

}  // namespace zudizid::storage
