// The text of every key the storage layer writes.
//
// Default tree:
//   "node:{id}"              current node record
//   "node:{id}:v{n}"         one node version ({n} decimal, no padding)
//   "node:{id}:current"      current version pointer
//   "node:{id}:versions"     version list
//   "ts:{t}"                 ids of the nodes committed at t
//   "meta:next_timestamp", "meta:next_tx_id"   the logical clocks
//   "meta:wal_replayed_through"   the last commit timestamp a replay of the
//                            log made durable
//   "meta:node_count", "meta:edge_count"       record counts as of the last
//                                              checkpoint, removed by the
//                                              first write after it
//   "meta:clean_close"       written last by a clean close, removed with
//                            the counts by the first write after it; says
//                            which lists went with it (storage/clean_close.h)
//   "meta:label_lists"       the label lists that clean close stored with
//                            its marker, read only while the marker says so
//   "lbl:{l}:{p}"            piece p of the ids of label number l of that
//                            list (both 8 lower-case hex digits)
//   "meta:index:{name}"      one for each user-created index the list in
//                            "indexes/metadata.bin" must name (empty value)
//   "meta:adjacency_lists"   the whole adjacency that clean close stored
//                            with its marker, read only while it says so
//   "adj:out:{p}", "adj:in:{p}"   piece p of that side (8 lower-case hex)
//   "meta:mapped_lists"      the file of the lists a clean close wrote for
//                            the next open to map (mapped_lists.h): its
//                            name, size, header checksum and stamp
//   "meta:hash_lists"        the hash indexes' lists that clean close stored
//                            with its marker, read only while it is there
//   "hix:{i}:{p}"            piece p of hash index number i of that manifest
//                            (both 8 lower-case hex digits)
//   "meta:schema_tally"      the schema summary's counts that clean close
//                            stored with its marker, read only while it is there
//   "meta:lists_current"     while there, the stored adjacency below is
//                            that of the stored edge records
//                            (storage/lists_mark.h, graph/lists_current.h)
//   "meta:edge_tally"        while there, the counts of the stored edge
//                            records per type and property name
//                            (storage/stored_tallies.h, commit/edge_tally.h)
//   "idx:in:{id}", "idx:out:{id}"              stored adjacency
//   "idx:prop:{name}:{value text}"             property index
// Named trees:
//   "edges"                    {edge id}
//   "versioned_edges"          {edge id}:v{n, 20 digits zero-padded}
//   "versioned_edges_current"  {edge id}
//   "embeddings"               {node id}:{model} and e:{edge id}:{model}
//   "path_ref_embeddings"      name NUL node_model NUL edge_model
//
// Ids are the 36-character lower-case hyphenated text.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/uuid.h"
#include "storage/clean_close.h"
#include "storage/db_error.h"
#include "storage/property_index_text.h"
#include "storage/property_value.h"

namespace zudizid::storage::keys {

inline constexpr std::string_view kNextTimestamp = "meta:next_timestamp";
inline constexpr std::string_view kNextTxId = "meta:next_tx_id";
inline constexpr std::string_view kNodeCount = "meta:node_count";
inline constexpr std::string_view kEdgeCount = "meta:edge_count";
inline constexpr std::string_view kCleanClose = "meta:clean_close";
inline constexpr std::string_view kLabelLists = "meta:label_lists";
inline constexpr std::string_view kAdjacencyLists = "meta:adjacency_lists";
inline constexpr std::string_view kMappedLists = "meta:mapped_lists";
inline constexpr std::string_view kHashLists = "meta:hash_lists";
inline constexpr std::string_view kSchemaTally = "meta:schema_tally";
inline constexpr std::string_view kListsCurrent = "meta:lists_current";
inline constexpr std::string_view kEdgeTally = "meta:edge_tally";
inline constexpr std::string_view kWalReplayedThrough = "meta:wal_replayed_through";
inline constexpr std::string_view kIndexTracePrefix = "meta:index:";
inline constexpr std::string_view kNodePrefix = "node:";
inline constexpr std::string_view kTimestampPrefix = "ts:";
inline constexpr std::string_view kInAdjacencyPrefix = "idx:in:";
inline constexpr std::string_view kOutAdjacencyPrefix = "idx:out:";

inline constexpr std::string_view kEdgesTree = "edges";
inline constexpr std::string_view kVersionedEdgesTree = "versioned_edges";
inline constexpr std::string_view kVersionedEdgesCurrentTree = "versioned_edges_current";
inline constexpr std::string_view kEmbeddingsTree = "embeddings";
inline constexpr std::string_view kPathRefEmbeddingsTree = "path_ref_embeddings";

// "node:{id}" keys only, not the version keys that share their prefix.
// False when some ':' of the key starts ":v" or ":current". Scans call it
// for every key, and a current key has one colon, after "node": the bytes
// are tested for a colon eight at a time, each colon found then looked at.
inline bool is_current_node_key(std::string_view key) {
  const char* p = key.data();
  const size_t n = key.size();
  auto version_at = [&](size_t at) {
    const std::string_view rest(p + at, n - at);
    return rest.starts_with(":v") || rest.starts_with(":current");
  };
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kColons = kOnes * ':';
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    const uint64_t x = word ^ kColons;  // a zero byte where a colon is
    if (((x - kOnes) & ~x & (kOnes << 7)) == 0) continue;
    for (size_t j = i; j < i + 8; ++j)
      if (p[j] == ':' && version_at(j)) return false;
  }
  for (; i < n; ++i)
    if (p[i] == ':' && version_at(i)) return false;
  return true;
}

std::string node(const common::Uuid& id);
std::string node_version(const common::Uuid& id, uint64_t version);
std::string node_current(const common::Uuid& id);
std::string node_versions(const common::Uuid& id);
std::string timestamp(uint64_t t);
std::string label_list_piece(uint32_t label, uint32_t piece);
std::string hash_list_piece(uint32_t index, uint32_t piece);
std::string adjacency_piece(bool outgoing, uint32_t piece);
std::string in_adjacency(const common::Uuid& id);
std::string out_adjacency(const common::Uuid& id);

std::string edge(const common::Uuid& id);
std::string edge_version(const common::Uuid& id, uint64_t version);
std::string node_embedding(const common::Uuid& id, std::string_view model);
std::string edge_embedding(const common::Uuid& id, std::string_view model);
// Names holding a NUL byte would make distinct references share a key:
// refused with DbError::Message.
DbResult<std::string> path_reference(std::string_view name, std::string_view node_model,
                                     std::string_view edge_model);

// "idx:prop:{name}:{value text}"; none for values without a text. Distinct
// (name, value) pairs may share a key ("42" and 42, names holding ':'), so
// readers re-check the stored value.
std::optional<std::string> property_index(std::string_view name, const PropertyValue& value);

}  // namespace zudizid::storage::keys
