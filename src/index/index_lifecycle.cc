// Creating and dropping indexes (behind Graph::create_index / drop_index).
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "common/cancel.h"
#include "common/log.h"
#include "index/btree_index.h"
#include "index/fulltext_index.h"
#include "index/hash_index.h"
#include "index/index_manager.h"
#include "index/taxonomy_index.h"
#include "index/value_keys.h"
#include "storage/statement_cancelled.h"

namespace zudizid::index {

namespace {

constexpr const char* kIndexLog = "zudizid::index";
constexpr const char* kGraphLog = "zudizid::graph";

}  // namespace

DbResult<std::unique_ptr<Index>> IndexManager::make_index(
    IndexType type, const std::string& name) const {
  switch (type) {
    case IndexType::Hash: return std::make_unique<HashIndex>();
    case IndexType::BTree: return std::make_unique<BTreeIndex>();
    case IndexType::Taxonomy: return std::make_unique<TaxonomyIndexAdapter>();
    case IndexType::FullText: {
      if (!fulltext_opener_) {
        return std::unexpected(DbError::index("Full-text indexes are not available"));
      }
      std::optional<std::filesystem::path> dir;
      if (dir_) dir = *dir_ / fmt::format("fulltext_{}", name);
      return fulltext_opener_(dir);
    }
  }
  return std::unexpected(DbError::index("unknown index type"));
}

void IndexManager::unregister_if_same(const std::string& name, const Index* index) {
  std::unique_lock indexes_lock(indexes_mu_);
  std::unique_lock metadata_lock(metadata_mu_);
  auto it = indexes_.find(name);
  if (it == indexes_.end() || it->second.index.get() != index) return;
  indexes_.erase(it);
  metadata_.erase(name);
}

DbResult<std::string> IndexManager::create_index(RecordSource& source,
                                                               std::string_view label,
                                                               std::string_view property,
                                                               IndexType type) {
  if (auto fault = index_definition_fault(label, property)) return std::unexpected(DbError::index(std::move(*fault)));
  ZLOG(Info, kGraphLog, "Creating index on {}.{}", label, property);
  const std::string name = index_name(label, property);
  auto already = [&] {
    return std::unexpected(DbError::index(fmt::format("Index {} already exists", name)));
  };
  {
    std::shared_lock lock(indexes_mu_);
    if (indexes_.contains(name)) return already();
  }
  auto made = make_index(type, name);
  if (!made) return std::unexpected(std::move(made.error()));
  if (const auto* fulltext = dynamic_cast<const FullTextIndex*>(made->get());
      fulltext != nullptr && !fulltext->holds_nothing()) {
    // Documents left in the index's directory (by a drop that could not
    // remove it, say) would be filled in twice; start over.
    if (auto cleared = (*made)->clear(); !cleared) return std::unexpected(std::move(cleared.error()));
  }
  std::shared_ptr<Index> index = std::move(*made);
  IndexMetadata record{name, std::string(label), std::string(property), type, UtcTime::now(), 0};
  // A value index records the writes from its registration on and answers
  // once it has caught up with them (fill_values). The taxonomy takes no
  // node writes: it is filled in place.
  std::shared_ptr<IndexCatchup> catchup;
  if (type != IndexType::Taxonomy) catchup = std::make_shared<IndexCatchup>();

  {
    std::unique_lock indexes_lock(indexes_mu_);
    // Checked again: a concurrent creation may have registered the name.
    if (indexes_.contains(name)) return already();
    std::unique_lock metadata_lock(metadata_mu_);
    indexes_.emplace(name, Entry{index, record.label, record.property, type, catchup});
    metadata_[name] = record;
    indexes_lock.unlock();
    auto saved = save_metadata(dir_, metadata_);
    if (!saved) {
      // The file still holds the previous list (writes are atomic); forget
      // the index so memory agrees with it.
      metadata_lock.unlock();
      unregister_if_same(name, index.get());
      return std::unexpected(std::move(saved.error()));
    }
    // Listed first, traced after: a crash between the two leaves a listed
    // index without a trace, which the next open traces.
    if (trace_) {
      if (auto added = trace_->add(name); !added) {
        ZLOG(Warn, kIndexLog, "Could not trace index {} in the store: {}", name, added.error().display());
      }
    }
  }
  ZLOG(Info, kIndexLog, "Created {} index: {}", index_type_name(type), name);
  ZLOG(Debug, kGraphLog, "Index metadata created: {}", name);

  auto filled = catchup ? fill_values(source, name, record, index, catchup) : fill(source, name, record);
  if (!filled) {
    // A partly filled index would give wrong answers to the query fast
    // path: unregister it and take it out of the file again.
    unregister_if_same(name, index.get());
    std::unique_lock metadata_lock(metadata_mu_);  // one writer of the file at a time
    // Untraced before it is unlisted; while its trace stands, the file keeps
    // listing it (the next open rebuilds it).
    DbResult<void> untraced = trace_ ? trace_->remove(name) : DbResult<void>{};
    if (!untraced) {
      ZLOG(Warn, kIndexLog, "Failed to remove the trace of index {} after a failed fill: {}", name,
           untraced.error().display());
    } else if (auto saved = save_metadata(dir_, metadata_); !saved) {
      ZLOG(Warn, kIndexLog, "Failed to remove index {} from metadata after a failed fill: {}",
           name, saved.error().display());
    }
    return std::unexpected(std::move(filled.error()));
  }
  return name;
}

DbResult<void> IndexManager::fill(RecordSource& source, const std::string& name,
                                                const IndexMetadata& record) {
  if (record.index_type == IndexType::Taxonomy) {
    ZLOG(Info, kGraphLog, "Populating taxonomy index {} (label={}, edge_type={})", name,
         record.label, record.property);
    auto nodes = source.get_nodes_by_label(record.label);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    std::uint64_t node_count = 0, edge_count = 0;
    for (const auto& node : *nodes) {
      if (auto r = index_node(name, PropertyValue::string(node.label), node.id); !r) return r;
      ++node_count;
    }
    auto edges = source.scan_edges();
    if (!edges) return std::unexpected(std::move(edges.error()));
    for (const auto& edge : *edges) {
      if (edge.edge_type != record.property) continue;
      {
        std::unique_lock lock(indexes_mu_);
        if (auto it = indexes_.find(name); it != indexes_.end()) {
          if (auto r = it->second.index->add_subclass(edge.source, edge.target); !r) return r;
        }
      }
      ++edge_count;
    }
    ZLOG(Info, kGraphLog, "✅ Taxonomy index {}: {} nodes, {} edges", name, node_count,
         edge_count);
    return {};
  }

  return {};
}

DbResult<void> IndexManager::fill_values(RecordSource& source, const std::string& name, const IndexMetadata& record,
                                         const std::shared_ptr<Index>& index,
                                         const std::shared_ptr<IndexCatchup>& catchup) {
  ZLOG(Info, kGraphLog, "Populating index with existing nodes...");
  auto values = source.label_values({record.label, record.property});
  if (!values) return std::unexpected(std::move(values.error()));
  ZLOG(Debug, kGraphLog, "Found {} nodes with label {}", values->nodes, record.label);
  const std::uint64_t count = values->entries.size();
  std::vector<Uuid> filled;
  filled.reserve(count);
  for (const auto& entry : values->entries) filled.push_back(entry.second);
  std::sort(filled.begin(), filled.end());
  // No other thread reaches the object until it answers: lookups and
  // writers pass over an entry that is still catching up.
  if (count > 0) {
    if (auto r = index->insert_batch(std::move(values->entries)); !r) return r;
  }
  // The last moment a cancelled statement leaves no index behind.
  if (common::cancel_requested()) return std::unexpected(statement_cancelled());
  // Between two writes, so that nothing is recorded while the log is
  // replayed and the index answers from the first write after it.
  auto caught_up = source.between_writes([&]() -> DbResult<void> {
    std::unique_lock indexes_lock(indexes_mu_);
    auto it = indexes_.find(name);
    // Dropped meanwhile (and perhaps created again): nothing left to open.
    if (it == indexes_.end() || it->second.catchup != catchup) return {};
    auto net = catchup->replay(*index, filled);
    if (!net) return std::unexpected(std::move(net.error()));
    it->second.catchup.reset();
    std::unique_lock metadata_lock(metadata_mu_);
    if (auto m = metadata_.find(name); m != metadata_.end()) {
      const std::int64_t size = static_cast<std::int64_t>(count) + *net;
      m->second.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    }
    return {};
  });
  if (!caught_up) return caught_up;
  ZLOG(Info, kGraphLog, "✅ Indexed {} nodes in {}", count, name);
  return {};
}

DbResult<void> IndexManager::drop_index(std::string_view name) {
  const std::string key(name);
  std::unique_lock indexes_lock(indexes_mu_);
  std::unique_lock metadata_lock(metadata_mu_);
  auto record = metadata_.find(key);
  const bool fulltext = record != metadata_.end() && record->second.index_type == IndexType::FullText;
  // Untraced durably before the file stops listing it: a crash between the
  // two leaves a listed index without a trace, never the reverse.
  if (trace_ && record != metadata_.end()) {
    if (auto untraced = trace_->remove(key); !untraced) return untraced;
  }
  indexes_.erase(key);  // closes a full-text index before its files go
  metadata_.erase(key);
  auto saved = save_metadata(dir_, metadata_);
  if (!saved) return saved;
  ZLOG(Info, kIndexLog, "Dropped index: {}", name);
  if (fulltext && dir_) {
    // Left behind, its documents would be filled in again on top of a new
    // index of the same name.
    std::error_code ec;
    std::filesystem::remove_all(*dir_ / fmt::format("fulltext_{}", name), ec);
    if (ec) ZLOG(Warn, kIndexLog, "Could not remove the files of index {}: {}", name, ec.message());
  }
  return saved;
}

}  // namespace zudizid::index
