/*
 * Keeps the registry of named indexes: rebuilds it on open, sends lookups and node changes to the
 * indexes, and saves their metadata. load_metadata checks the stored list, fills fresh indexes or
 * keeps data that is still current, and only then swaps both maps in. indexes_mu_ guards the index
 * objects and metadata_mu_ their records; where both are held, indexes_mu_ is taken first. Lookups
 * go through answering, which hides an index that is still catching up and needs indexes_mu_ held.
 * A failed change sets update_failed_, after which indexes are neither stamped nor visited for
 * storing.
 */
#include "index/index_manager.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include <mutex>
#include <system_error>

#include "common/log.h"
#include "index/fulltext_index.h"
#include "index/metadata_file.h"
#include "index/taxonomy_index.h"
#include "index/value_keys.h"

namespace zudizid::index {

namespace {

constexpr const char* kLog = "zudizid::index";

// Whether `index` (a full-text index just opened) holds the stored graph as
// it is: its last commit carries the graph's stamp. A kept index is marked
// as changing at once, so that a crash from here on refills it.
DbResult<bool> keep_fulltext(RecordSource& source, std::optional<std::optional<std::string>>& stamp, Index& index) {
  // An index of another kind, or a full-text one that opened without a stamp, has nothing to
  // compare and must be refilled.
  auto* fulltext = dynamic_cast<FullTextIndex*>(&index);
  if (fulltext == nullptr || !fulltext->opened_stamp()) return false;
  // The outer optional is empty until the stamp has been read, so several full-text indexes share
  // one read. The inner one is empty when the source has no stamp, and then no index is kept.
  if (!stamp) {
    auto read = source.state_stamp();
    if (!read) return std::unexpected(std::move(read.error()));
    stamp = std::move(*read);
  }
  if (!*stamp || **stamp != *fulltext->opened_stamp()) return false;
  if (auto r = fulltext->mark_in_step(std::nullopt); !r) return std::unexpected(std::move(r.error()));
  return true;
}

}  // namespace

// Succeeds when the list accounts for all stored full-text data; otherwise the error is the path
// of the first directory it does not account for. dir_ must be set.
std::expected<void, std::string> IndexManager::unlisted_index_data(const std::vector<IndexMetadata>& listed) const {
  constexpr std::string_view kPrefix = "fulltext_";
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(*dir_, ec)) {
    const std::string file = item.path().filename().string();
    if (!file.starts_with(kPrefix) || !item.is_directory(ec)) continue;
    // A directory "fulltext_Person_bio" belongs to the index "Person_bio".
    const std::string_view name = std::string_view(file).substr(kPrefix.size());
    // The type must match as well as the name: a hash index called "Person_bio" does not explain a
    // full-text directory of that name.
    if (std::any_of(listed.begin(), listed.end(),
                    [&](const IndexMetadata& m) { return m.name == name && m.index_type == IndexType::FullText; })) {
      continue;
    }
    // Without the full-text layer the directory cannot be looked into: it
    // counts as data.
    if (fulltext_opener_) {
      // A directory that fails to open leaves fulltext null and so counts as data, like one that
      // holds documents.
      auto opened = fulltext_opener_(item.path());
      const auto* fulltext = opened ? dynamic_cast<const FullTextIndex*>(opened->get()) : nullptr;
      // One whose files did not read back held something all the same.
      if (fulltext != nullptr && fulltext->holds_nothing() && !fulltext->started_over()) continue;
    }
    return std::unexpected(item.path().string());
  }
  return {};
}

IndexManager::IndexManager(std::optional<std::filesystem::path> index_dir)
    : dir_(std::move(index_dir)) {
  // Without a directory the metadata lives in memory only. A directory that cannot be made is
  // logged and dir_ stays set, so a later save still tries to write there and returns its own
  // error.
  if (dir_) {
    std::error_code ec;
    std::filesystem::create_directories(*dir_, ec);
    if (ec) {
      ZLOG(Warn, kLog, "Failed to create index directory {}: {}", dir_->string(),
           common::IoError::from_os(ec.value()).display());
    }
  }
}

// Writes the whole list anew on each call, so the map passed in must be complete and must not
// change meanwhile. With no directory it succeeds without writing.
DbResult<void> IndexManager::save_metadata(
    const std::optional<std::filesystem::path>& dir, const MetadataMap& metadata) {
  if (!dir) return {};
  std::vector<IndexMetadata> entries;
  entries.reserve(metadata.size());
  for (const auto& [name, record] : metadata) entries.push_back(record);
  auto written = write_file_atomically(*dir, kMetadataFileName, encode_metadata(entries));
  if (!written) {
    return std::unexpected(DbError::message("Failed to write metadata: " + written.error().display()));
  }
  return {};
}

// Works on local maps until the swap near the end, so a failure before it leaves indexes_ and
// metadata_ as they were. The stored list is checked against the data directories and the traces
// first, then repaired, and only then used to build indexes.
DbResult<void> IndexManager::load_metadata(RecordSource& source) {
  if (!dir_) return {};
  const std::filesystem::path path = *dir_ / kMetadataFileName;
  // Only a missing file means "no index", and only while no index left data
  // behind. An unreadable, damaged or incomplete list fails the open:
  // treating it as empty would silently lose every index (and the next save
  // would make the loss permanent).
  auto fail = [&](DbError err) -> DbResult<void> {
    ZLOG(Error, kLog, "Failed to load index metadata: {}", err.display());
    return std::unexpected(std::move(err));
  };
  std::vector<std::string> traced;
  // Read before the file is looked at, because a missing list and a present one are both checked
  // against these names.
  if (trace_) {
    auto names = trace_->names();
    if (!names) return fail(std::move(names.error()));
    traced = std::move(*names);
  }
  struct stat st;
  // Only ENOENT takes the path for a missing file. Any other stat failure goes on to the read
  // below, which reports it.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // With an empty list, any full-text directory that holds data is unaccounted for.
    auto unlisted = unlisted_index_data({});
    if (!unlisted) {
      return fail(DbError::message(fmt::format("Failed to read metadata: {} is missing, but index data is stored in {}",
                                               path.string(), unlisted.error())));
    }
    if (!traced.empty()) {
      return fail(DbError::message(fmt::format("Failed to read metadata: {} is missing, but the database holds the index {}",
                                               path.string(), traced.front())));
    }
    return {};
  }
  ZLOG(Info, kLog, "Loading index metadata from {}", path.string());
  auto bytes = read_whole_file(path);
  // The read has two ways to give no bytes: an error, or an empty optional, which is reported as a
  // missing file since the file may have gone after the stat.
  if (!bytes || !*bytes) {
    return fail(DbError::message(
        "Failed to read metadata: " +
        (bytes ? common::IoError::from_os(ENOENT).display() : bytes.error().display())));
  }
  auto decoded = decode_metadata(**bytes);
  if (!decoded) {
    return fail(DbError::serialization(
        fmt::format("Failed to deserialize metadata: {} is damaged: {}", path.string(), decoded.error())));
  }
  if (!has_checksum_trailer(**bytes)) {
    // A list from before the trailer existed vouches only for its layout: one
    // that leaves out an index whose data is stored has lost entries.
    auto unlisted = unlisted_index_data(*decoded);
    if (!unlisted) {
      return fail(DbError::serialization(fmt::format(
          "Failed to deserialize metadata: {} is damaged: it does not list the index whose data is in {}",
          path.string(), unlisted.error())));
    }
  }

  // Every index the store traces must be listed: a list that lost one (a
  // zeroed file, an older one put back) would open the database without it.
  for (const std::string& name : traced) {
    const bool listed = std::any_of(decoded->begin(), decoded->end(), [&](const IndexMetadata& m) { return m.name == name; });
    if (!listed) {
      return fail(DbError::serialization(fmt::format(
          "Failed to deserialize metadata: {} is damaged: it does not list the index {} that the database holds",
          path.string(), name)));
    }
  }

  // Repair: drop blank entries, keep the latest of duplicate names.
  bool repaired = false;
  MetadataMap working;
  for (auto& entry : *decoded) {
    if (is_blank(entry.name) || is_blank(entry.label) || is_blank(entry.property)) {
      repaired = true;
      ZLOG(Warn, kLog, "Skipping malformed index metadata entry: {}", debug_string(entry));
      continue;
    }
    // The entry is passed as an lvalue, so it is copied and remains whole for the comparison below
    // when the name is already taken.
    auto [it, fresh] = working.try_emplace(entry.name, entry);
    if (!fresh) {
      repaired = true;
      // For creation times 10, 20 and 15 under one name the record of 20 stays; on a tie the first
      // one read stays.
      if (entry.created_at > it->second.created_at) it->second = std::move(entry);
    }
  }
  // Nothing is left to build, so both registry maps stay untouched. The empty list is written back
  // only when blank entries were dropped from it.
  if (working.empty()) {
    ZLOG(Warn, kLog, "No valid index metadata entries after repair");
    if (repaired) return save_metadata(dir_, working);
    return {};
  }

  // Fresh, empty indexes for every record, except full-text indexes still
  // in step with the stored graph.
  std::unordered_map<std::string, Entry> fresh_indexes;
  std::unordered_map<std::string, std::uint64_t> counts;
  std::optional<std::optional<std::string>> stamp;  // read once, when first needed
  // The value indexes (name, and the pair it covers) and the taxonomy ones.
  std::vector<std::string> value_names;
  // Grows in step with value_names: position w in both, and in the values read for them later,
  // means the same index.
  std::vector<RecordSource::LabelProperty> wanted;
  std::vector<std::string> taxonomy_names;
  for (const auto& [name, record] : working) {
    // One record whose index cannot be made, such as a full-text one with no opener set, fails the
    // whole open.
    auto made = make_index(record.index_type, name);
    if (!made) return std::unexpected(std::move(made.error()));
    if (record.index_type == IndexType::FullText) {
      auto kept = keep_fulltext(source, stamp, **made);
      if (!kept) return std::unexpected(std::move(kept.error()));
      if (*kept) {
        // The length must be read before the index is moved into its entry on the next line.
        counts[name] = (*made)->len();
        // The null last member means no catchup log, so the index is complete and can answer as
        // soon as it is swapped in.
        fresh_indexes.emplace(name, Entry{std::move(*made), record.label, record.property, record.index_type, nullptr});
        continue;
      }
      // A full-text index keeps its documents across opens; start it over so
      // the rebuild below does not add a second copy of each.
      if (auto cleared = (*made)->clear(); !cleared) return cleared;
    }
    if (record.index_type == IndexType::Hash) {
      // The lists a clean close stored, when they are still the store's.
      auto stored = source.stored_hash_entries({record.label, record.property});
      if (!stored) return std::unexpected(std::move(stored.error()));
      // An empty optional means there are no usable stored lists; the index then joins the others
      // that are filled from the nodes below.
      if (*stored) {
        // Counted first, since insert_batch takes the entries away.
        counts[name] = (*stored)->size();
        if (auto inserted = (*made)->insert_batch(std::move(**stored)); !inserted) return inserted;
        ZLOG(Info, kLog, "Loaded hash index {} from its stored lists", name);
        fresh_indexes.emplace(name, Entry{std::move(*made), record.label, record.property, record.index_type, nullptr});
        continue;
      }
    }
    fresh_indexes.emplace(name, Entry{std::move(*made), record.label, record.property, record.index_type, nullptr});
    if (record.index_type == IndexType::Taxonomy) {
      taxonomy_names.push_back(name);
    } else {
      value_names.push_back(name);
      wanted.push_back({record.label, record.property});
    }
  }

  // Taxonomy indexes need whole nodes; the value indexes then take their
  // entries from the same read.
  std::optional<std::vector<Node>> nodes;
  // Without a taxonomy index the full node scan is skipped, and nodes staying empty makes the
  // value indexes read just their own label and property pairs.
  if (!taxonomy_names.empty()) {
    auto scanned = source.scan_current_nodes();
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    nodes = std::move(*scanned);
  }
  if (!wanted.empty()) {
    // Each index gets all its entries in one batch: a full-text index then
    // commits once instead of once per node.
    auto values = nodes ? DbResult<std::vector<RecordSource::ValueEntries>>(indexed_values_of(*nodes, wanted))
                        : source.indexed_values(wanted);
    if (!values) return std::unexpected(std::move(values.error()));
    for (size_t w = 0; w < value_names.size(); ++w) {
      auto& entries = (*values)[w];
      // Recorded before the empty check and before the move, so an index with no entries gets a
      // count of 0.
      counts[value_names[w]] = entries.size();
      if (entries.empty()) continue;
      if (auto inserted = fresh_indexes.at(value_names[w]).index->insert_batch(std::move(entries)); !inserted) {
        return inserted;
      }
    }
  }
  if (nodes) {
    auto edges = source.scan_edges();
    if (!edges) return std::unexpected(std::move(edges.error()));
    for (const auto& name : taxonomy_names) {
      // For a taxonomy index the record's property holds the edge type that links a class to its
      // parent.
      const IndexMetadata& record = working.at(name);
      Index& index = *fresh_indexes.at(name).index;
      for (const auto& node : *nodes) {
        if (node.label != record.label) continue;
        auto inserted = index.insert(PropertyValue::string(node.label), node.id);
        if (!inserted) return inserted;
        ++counts[name];
      }
      for (const auto& edge : *edges) {
        if (edge.edge_type != record.property) continue;
        // The edge's source is the child and its target the parent. The label filter above applies
        // to nodes only: every edge of this type is linked, whatever the labels of its ends.
        auto linked = index.add_subclass(edge.source, edge.target);
        if (!linked) return linked;
      }
      ZLOG(Info, kLog, "Rebuilt taxonomy index {} (label={}, edge_type={})", name, record.label,
           record.property);
    }
  }
  for (auto& [name, record] : working) {
    // The lookup yields 0 for a taxonomy index whose label has no nodes, as nothing was counted
    // for it.
    const std::uint64_t count = counts[name];
    // A difference is ordinary: index_nodes and update_nodes change sizes in memory without saving
    // them. The corrected sizes are written once, at the end.
    if (count != record.size) {
      repaired = true;
      record.size = count;
    }
    ZLOG(Info, kLog, "Rebuilt index {} with {} entries", name, count);
  }

  {
    // Both locks are held over the swap so that no reader pairs new indexes with old records. The
    // order matches create_index and drop_index; taking them the other way round could deadlock.
    std::unique_lock indexes_lock(indexes_mu_);
    std::unique_lock metadata_lock(metadata_mu_);
    indexes_ = std::move(fresh_indexes);
    // Copied rather than moved, because the trace loop and the final save still read working.
    metadata_ = working;
  }
  for (const auto& [name, record] : working) {
    // Adds the trace an index lacks, for example after a crash between listing and tracing it in
    // create_index. A failure is only logged, as the index is listed and the next open tries
    // again.
    if (!trace_ || std::find(traced.begin(), traced.end(), name) != traced.end()) continue;
    if (auto added = trace_->add(name); !added) {
      ZLOG(Warn, kLog, "Could not trace index {} in the store: {}", name, added.error().display());
    }
  }
  if (repaired) {
    ZLOG(Info, kLog, "Persisting repaired index metadata");
    return save_metadata(dir_, working);
  }
  return {};
}

std::string index_name(std::string_view label, std::string_view property) {
  std::string name;
  name.reserve(label.size() + 1 + property.size());
  name.append(label).append(1, '_').append(property);
  return name;
}

// The caller must hold indexes_mu_, and the pointer is good only while it does. Since create_index
// refuses a name already registered, just one of two colliding pairs can have an index, and the
// other gets null here.
const IndexManager::Entry* IndexManager::answering(std::string_view label, std::string_view property) const {
  auto it = indexes_.find(index_name(label, property));
  // Names can collide ("a_b" + "c" and "a" + "b_c"): match the pair itself.
  if (it == indexes_.end() || !it->second.answers() || it->second.label != label || it->second.property != property) {
    return nullptr;
  }
  return &it->second;
}

const IndexManager::Entry* IndexManager::answering(std::string_view name) const {
  auto it = indexes_.find(std::string(name));
  return it == indexes_.end() || !it->second.answers() ? nullptr : &it->second;
}

// The name is a copy that may be out of date once the lock is released; equal_ids avoids that gap
// by finding and asking the index under one lock.
std::optional<std::string> IndexManager::find_by_label_property(std::string_view label,
                                                                std::string_view property) const {
  std::shared_lock lock(indexes_mu_);
  if (answering(label, property) == nullptr) return std::nullopt;
  return index_name(label, property);
}

std::optional<std::vector<Uuid>> IndexManager::equal_ids(std::string_view label, std::string_view property,
                                                         const PropertyValue& value) const {
  // One read-lock hold from finding the index to its answer: a drop or a
  // re-creation in between cannot hand the lookup another index.
  std::shared_lock lock(indexes_mu_);
  const Entry* entry = answering(label, property);
  if (entry == nullptr || (entry->type != IndexType::Hash && entry->type != IndexType::BTree)) return std::nullopt;
  auto ids = entry->index->query(IndexQuery{IndexQuery::Equals{value.clone()}});
  // A failed query looks the same as having no index. Both differ from an empty list, which says
  // that the index answered and no node has the value.
  if (!ids) return std::nullopt;
  return std::move(*ids);
}

std::optional<IndexManager::ValueIndexSize> IndexManager::value_index_size(std::string_view label,
                                                                           std::string_view property) const {
  ValueIndexSize size;
  std::string name;
  {
    std::shared_lock lock(indexes_mu_);
    const Entry* entry = answering(label, property);
    if (entry == nullptr || (entry->type != IndexType::Hash && entry->type != IndexType::BTree)) return std::nullopt;
    size.distinct_keys = entry->index->len();
    size.type = entry->type;
    name = index_name(label, property);
  }
  // Taken after indexes_mu_ is released, so the key count and the entry count may come from two
  // different moments.
  std::shared_lock lock(metadata_mu_);
  if (auto it = metadata_.find(name); it != metadata_.end()) size.entries = it->second.size;
  // Each key has at least one entry, so a recorded size that lags behind is raised: 40 keys with a
  // size of 35 give 40.
  size.entries = std::max(size.entries, size.distinct_keys);
  return size;
}

DbResult<std::vector<Uuid>> IndexManager::get(std::string_view name,
                                                            const IndexQuery& query) const {
  // Held until the query returns, so that drop_index, which needs the lock exclusively, cannot
  // destroy the index in use.
  std::shared_lock lock(indexes_mu_);
  const Entry* entry = answering(name);
  if (entry == nullptr) return std::unexpected(DbError::index(fmt::format("Index not found: {}", name)));
  return entry->index->query(query);
}

DbResult<std::vector<Uuid>> IndexManager::search_text(std::string_view name, const std::string& text,
                                                      std::size_t limit) const {
  std::shared_lock lock(indexes_mu_);
  const Entry* entry = answering(name);
  if (entry == nullptr) return std::unexpected(DbError::index(fmt::format("Index not found: {}", name)));
  // The limit reaches only a full-text index; another kind gets a plain query without it and
  // answers as it sees fit.
  if (const auto* fulltext = dynamic_cast<const FullTextIndex*>(entry->index.get())) {
    return fulltext->search(text, limit);
  }
  return entry->index->query(IndexQuery{IndexQuery::FullText{text}});
}

// Includes an index from its registration on, so a value index still being filled is listed with
// size 0 although lookups pass it over.
std::vector<IndexMetadata> IndexManager::list() const {
  std::shared_lock lock(metadata_mu_);
  std::vector<IndexMetadata> out;
  out.reserve(metadata_.size());
  for (const auto& [name, record] : metadata_) out.push_back(record);
  return out;
}

DbResult<void> IndexManager::index_node(std::string_view name, PropertyValue value,
                                                      const Uuid& node_id) {
  std::vector<std::pair<PropertyValue, Uuid>> one;
  one.emplace_back(std::move(value), node_id);
  return index_nodes(name, std::move(one));
}

DbResult<void> IndexManager::index_nodes(std::string_view name,
                                         std::vector<std::pair<PropertyValue, Uuid>> entries) {
  const std::string key(name);
  // Taken before the entries are moved into the index.
  const std::uint64_t added = entries.size();
  {
    std::unique_lock lock(indexes_mu_);
    auto it = indexes_.find(key);
    // A name that is missing, or whose index is still catching up, counts as success and changes
    // nothing.
    if (it == indexes_.end() || !it->second.answers()) return {};
    auto inserted = it->second.index->insert_batch(std::move(entries));
    if (!inserted) {
      // The batch stops at its first failure with the earlier entries inserted, so the index may
      // no longer match the stored nodes.
      update_failed_ = true;
      return inserted;
    }
  }
  std::unique_lock lock(metadata_mu_);
  if (auto it = metadata_.find(key); it != metadata_.end() && it->second.size != UINT64_MAX) {
    // The sum is capped instead of wrapping: with a size 3 below the maximum, adding 2 gives one
    // below it and adding 3 gives the maximum itself. At the maximum the subtraction would wrap,
    // which the condition above prevents.
    it->second.size = added > UINT64_MAX - 1 - it->second.size ? UINT64_MAX : it->second.size + added;
  }
  return {};
}

// Turns each pair of old and new node into steps for every value index it touches. A failure in
// one index does not stop the others; the first one is returned after all have been tried. The
// steps point into the nodes, which must stay alive and unchanged during the call.
DbResult<void> IndexManager::update_nodes(std::span<const NodeChange> changes) {
  // Gives null when the node is absent, has another label or lacks the property. A node relabelled
  // from A to B is therefore a removal for an index on A and an insertion for one on B.
  auto value_of = [](const Node* n, const Entry& e) -> const PropertyValue* {
    if (n == nullptr || n->label != e.label) return nullptr;
    auto it = n->properties.find(e.property);
    return it == n->properties.end() ? nullptr : &it->second;
  };
  std::unordered_map<std::string, std::int64_t> size_changes;
  DbResult<void> first_failure;
  {
    std::unique_lock lock(indexes_mu_);
    std::vector<IndexChange> steps;
    for (auto& [name, entry] : indexes_) {
      if (entry.type == IndexType::Taxonomy) continue;
      steps.clear();
      std::int64_t change = 0;
      for (const auto& [old, now] : changes) {
        const PropertyValue* before = value_of(old, entry);
        const PropertyValue* after = value_of(now, entry);
        if (before == nullptr && after == nullptr) continue;
        // The entry is already right when both id and key are the same. With a new id both steps
        // are needed even for an equal value.
        if (before != nullptr && after != nullptr && old->id == now->id && key_identical(*before, *after)) continue;
        if (!entry.answers()) {
          // Its creator applies this once the index is filled.
          entry.catchup->record(old ? &old->id : nullptr, before, now ? &now->id : nullptr, after);
          continue;
        }
        // A value changed from 1 to 2 gives one removal and one insertion, so change stays 0 and
        // the recorded size is left alone.
        if (before != nullptr) {
          steps.push_back({IndexChange::Kind::Remove, before, old->id});
          --change;
        }
        if (after != nullptr) {
          steps.push_back({IndexChange::Kind::Insert, after, now->id});
          ++change;
        }
      }
      // Also passes over an index that is catching up: its changes went to the log, and replay
      // works out their effect on the size.
      if (steps.empty()) continue;
      if (auto r = entry.index->apply_changes(steps); !r) {
        update_failed_ = true;
        // first_failure starts out as success, so this test is true only until the first error has
        // been stored.
        if (first_failure) first_failure = std::move(r);
        continue;
      }
      if (change != 0) size_changes[name] = change;
    }
  }
  std::unique_lock lock(metadata_mu_);
  for (const auto& [name, change] : size_changes) {
    // Looked up afresh, because the index may have been dropped after indexes_mu_ was released.
    auto it = metadata_.find(name);
    if (it == metadata_.end()) continue;
    std::uint64_t& size = it->second.size;
    if (change < 0) {
      // Stops at 0: a size of 3 with a change of -5 becomes 0 instead of wrapping to a huge
      // number.
      size -= std::min<std::uint64_t>(size, static_cast<std::uint64_t>(-change));
    } else if (size != UINT64_MAX) {
      size = static_cast<std::uint64_t>(change) > UINT64_MAX - 1 - size ? UINT64_MAX : size + static_cast<std::uint64_t>(change);
    }
  }
  return first_failure;
}

DbResult<void> IndexManager::mark_fulltext_in_step(const std::string& stamp) {
  std::unique_lock lock(indexes_mu_);
  // A stamp would let keep_fulltext accept the index on a later open without the change that
  // failed. The caller still gets success.
  if (update_failed_) return {};
  for (auto& [name, entry] : indexes_) {
    auto* fulltext = dynamic_cast<FullTextIndex*>(entry.index.get());
    if (fulltext == nullptr) continue;
    if (auto r = fulltext->mark_in_step(stamp); !r) return r;
  }
  return {};
}

// Calls visit for each hash index that can answer and stops at the first failure. The read lock is
// held throughout, so the visitor must not call a method that takes indexes_mu_.
DbResult<void> IndexManager::visit_hash_indexes(const HashIndexVisit& visit) const {
  std::shared_lock lock(indexes_mu_);
  if (update_failed_) return {};
  std::vector<const std::pair<const std::string, Entry>*> hash;
  for (const auto& named : indexes_) {
    if (named.second.type == IndexType::Hash && named.second.answers()) hash.push_back(&named);
  }
  // Sorting by name makes the visiting order independent of the hash map's order. The pointers
  // stay good because the lock keeps the map from changing.
  std::sort(hash.begin(), hash.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* named : hash) {
    const auto* index = dynamic_cast<const HashIndex*>(named->second.index.get());
    if (index == nullptr) continue;
    if (auto r = visit(named->first, named->second.label, named->second.property, *index); !r) return r;
  }
  return {};
}

bool IndexManager::has_value_indexes() const {
  std::shared_lock lock(indexes_mu_);
  // One being created counts: the writes meanwhile are recorded for it.
  for (const auto& [name, entry] : indexes_) {
    if (entry.type != IndexType::Taxonomy) return true;
  }
  return false;
}

// Replaces the index held under the fixed name, if there is one. No metadata record is made, so
// this index is neither listed nor saved.
void IndexManager::register_taxonomy(taxonomy::TaxonomyIndex hierarchy) {
  auto index = std::make_unique<TaxonomyIndexAdapter>(std::move(hierarchy));
  std::unique_lock lock(indexes_mu_);
  indexes_[std::string(kTaxonomyIndexName)] = Entry{std::move(index), "", "taxonomy", IndexType::Taxonomy, nullptr};
}

std::shared_ptr<const taxonomy::TaxonomyIndex> IndexManager::get_taxonomy() const {
  // Waits for read access: answering "no hierarchy" while a writer holds the
  // lock would make instanceOf/subClassOf silently false.
  std::shared_lock lock(indexes_mu_);
  // The index under the fixed name wins. Failing that, the loop below takes the first one with a
  // hierarchy in map order; value indexes return null and are passed over.
  if (auto it = indexes_.find(std::string(kTaxonomyIndexName)); it != indexes_.end()) {
    if (auto t = it->second.index->as_taxonomy()) return t;
  }
  for (const auto& [name, entry] : indexes_) {
    if (!entry.answers()) continue;
    if (auto t = entry.index->as_taxonomy()) return t;
  }
  return nullptr;
}

}  // namespace zudizid::index
