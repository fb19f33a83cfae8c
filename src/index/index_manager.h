// IndexManager: the registry of one open database's secondary indexes.
//
// It keeps every index object by name ("{label}_{property}"; the built-in
// class hierarchy is "_taxonomy"), an IndexMetadata record for every
// user-created index, and the list of those records in "metadata.bin" in the
// database's `indexes` directory. At open it rebuilds every listed index from
// the stored nodes and edges (hash, B-tree and taxonomy contents live only in
// memory). An in-memory database has no directory and touches no file.
//
// Locks: one reader/writer lock over the index objects, one over the
// metadata. Index objects are changed only under the indexes write lock (or
// before they are registered). The graph's writers call update_node with
// their own write lock held (RecordSource::between_writes), so that lock
// comes before both of these.
//
// A value index being created answers nothing until it is complete: it is
// registered first (so every write from then on is recorded for it, see
// index/index_catchup.h), filled from a read of its label beside the
// writers, then brought up to date and opened to lookups between two
// writes. A lookup runs under the read lock from finding the index to its
// answer, so a drop waits for the lookups that found the index.
//
// Invariants: every name in the metadata map is also in the index map;
// "_taxonomy" is in the index map only. "metadata.bin" is replaced
// atomically, so after a crash it holds either the old or the new list.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/thread_annotations.h"
#include "index/hash_index.h"
#include "index/index.h"
#include "index/index_catchup.h"
#include "index/index_metadata.h"
#include "index/index_trace.h"
#include "index/record_source.h"
#include "index/taxonomy.h"

namespace zudizid::index {

inline constexpr std::string_view kTaxonomyIndexName = "_taxonomy";

// The name an index on (label, property) is created and found under:
// "{label}_{property}".
std::string index_name(std::string_view label, std::string_view property);

class IndexManager {
 public:
  using MetadataMap = std::map<std::string, IndexMetadata>;
  // Opens (or creates) a full-text index in `dir`, or in memory when `dir`
  // is empty. Supplied by the full-text layer.
  using FullTextOpener = std::function<DbResult<std::unique_ptr<Index>>(
      const std::optional<std::filesystem::path>& dir)>;

  // Creates the directory (with parents) when given; a failure is logged as
  // a warning and later saves fail.
  explicit IndexManager(std::optional<std::filesystem::path> index_dir);

  IndexManager(const IndexManager&) = delete;
  IndexManager& operator=(const IndexManager&) = delete;

  void set_fulltext_opener(FullTextOpener opener) { fulltext_opener_ = std::move(opener); }
  // The database's trace of its indexes (index_trace.h); set before
  // load_metadata. Without one (an in-memory database, tests) nothing is
  // traced or checked.
  void set_trace(std::unique_ptr<IndexTrace> trace) { trace_ = std::move(trace); }
  const std::optional<std::filesystem::path>& index_dir() const { return dir_; }

  // Reads "metadata.bin", repairs it (blank fields, duplicate names, stale
  // sizes), rebuilds every listed index from `source` and installs them.
  // A full-text index whose last commit carries source.state_stamp() is
  // kept as stored (its documents survive the open) and marked as changing;
  // any other is cleared and refilled.
  // A missing file is no error unless unlisted index data is stored or the
  // trace names an index; an unreadable or undecodable one is, and so is a
  // file that leaves out an index the trace names, or (from before the
  // checksum trailer) whose data is stored. Errors name the file. Listed
  // indexes without a trace (a database from before it) are traced.
  DbResult<void> load_metadata(RecordSource& source);

  // Writes `metadata` to dir/"metadata.bin" atomically; without a directory
  // succeeds at once.
  static DbResult<void> save_metadata(
      const std::optional<std::filesystem::path>& dir, const MetadataMap& metadata);

  // The name of the complete index registered for exactly this label and
  // property.
  std::optional<std::string> find_by_label_property(std::string_view label,
                                                    std::string_view property) const;

  // The ids a complete hash or B-tree index on exactly (label, property)
  // lists under a value equal to `value`: every current node of `label`
  // whose property equals it, as of the last write applied (callers still
  // re-check the records). None when no such index answers: callers scan.
  std::optional<std::vector<Uuid>> equal_ids(std::string_view label, std::string_view property,
                                             const PropertyValue& value) const;

  // The size of the complete hash or B-tree index on exactly (label,
  // property): its (value, node) entries and its distinct keys. None when no
  // such index answers. An estimate for planning: the two are read one
  // after the other.
  struct ValueIndexSize {
    std::uint64_t entries = 0;
    std::uint64_t distinct_keys = 0;
    IndexType type = IndexType::Hash;
  };
  std::optional<ValueIndexSize> value_index_size(std::string_view label, std::string_view property) const;

  // Runs `query` on the named index under the read lock; an index still
  // being created is not found.
  DbResult<std::vector<Uuid>> get(std::string_view name,
                                                const IndexQuery& query) const;

  // The first `limit` ids of a full-text search of `text` on the named
  // index, best first: up to 1000, a prefix of what get() with
  // IndexQuery::FullText answers; past that the ranking goes on in the same
  // order, for a caller that skips hits (a filtered search). Another kind of
  // index answers get().
  DbResult<std::vector<Uuid>> search_text(std::string_view name, const std::string& text,
                                          std::size_t limit) const;

  // Copies of every metadata record ("_taxonomy" has none).
  std::vector<IndexMetadata> list() const;

  // Inserts (value, node id) into the named index and counts it in the
  // record's size. An unregistered name is no error and has no effect.
  DbResult<void> index_node(std::string_view name, PropertyValue value,
                                          const Uuid& node_id);
  // The same for many entries at once (one commit for a full-text index).
  DbResult<void> index_nodes(std::string_view name, std::vector<std::pair<PropertyValue, Uuid>> entries);

  // One node write: `old` is the record replaced or deleted (null when there
  // was none), `now` the record written (null for a delete).
  struct NodeChange {
    const Node* old = nullptr;
    const Node* now = nullptr;
  };
  // Keeps every value index (hash, B-tree, full-text) in step with the node
  // writes of one stored batch, in order: the entries of each `old` go,
  // those of each `now` come. A property whose value is unchanged is left
  // alone. Each removed entry lowers, each added one raises its record's
  // size. Each index takes the batch's changes at once (a full-text index
  // in memory, written to its files in batches later); when this returns, a
  // search sees every change. A failing index does not
  // keep the others from their changes; the first failure is returned.
  DbResult<void> update_nodes(std::span<const NodeChange> changes);
  DbResult<void> update_node(const Node* old, const Node* now) {
    const NodeChange one{old, now};
    return update_nodes(std::span(&one, 1));
  }
  // Whether any value index is registered (a writer that would have to
  // read old records for update_node can skip that without one).
  bool has_value_indexes() const;

  // Installs `hierarchy` as "_taxonomy", replacing what was there.
  void register_taxonomy(taxonomy::TaxonomyIndex hierarchy);

  // The class hierarchy ("_taxonomy" first, else the first user Taxonomy
  // index) as a read-only snapshot that later changes do not reach, waiting
  // for read access; null when no index holds one. Handing out a shared
  // snapshot instead of a deep copy makes this O(1) and lets the subclass
  // memo serve every caller until the hierarchy changes.
  std::shared_ptr<const taxonomy::TaxonomyIndex> get_taxonomy() const;

  // Registers, persists and fills a new index on (label, property); returns
  // its name. A value index answers lookups only once it holds every node
  // of `source` as it stands after the writes applied meanwhile (see
  // above). On any failure the index is not left registered.
  DbResult<std::string> create_index(RecordSource& source, std::string_view label,
                                                   std::string_view property, IndexType type);

  // Unregisters `name` (no error when absent) and rewrites the metadata;
  // once that is saved, a full-text index's directory is removed too.
  DbResult<void> drop_index(std::string_view name);

  // Stores `stamp` with a commit of every full-text index: they hold exactly
  // the graph state `stamp` names. Call it only when every write is stored
  // and no other write runs. Does nothing once an index update has failed
  // since open (an index may then have missed a change).
  DbResult<void> mark_fulltext_in_step(const std::string& stamp);

  // Runs `visit` on every complete hash index under the read lock, in name
  // order: what a clean close stores of them (graph/hash_lists.h). Visits
  // none once an index update has failed since open. The caller keeps
  // writers out.
  using HashIndexVisit = std::function<DbResult<void>(const std::string& name, const std::string& label,
                                                      const std::string& property, const HashIndex& index)>;
  DbResult<void> visit_hash_indexes(const HashIndexVisit& visit) const;

 private:
  struct Entry {
    // Shared with the creator, which fills it outside the lock; a drop
    // meanwhile only unregisters it.
    std::shared_ptr<Index> index;
    std::string label;
    std::string property;
    IndexType type = IndexType::Hash;
    // Set while the index is being created: writes are recorded here, not
    // applied to it, and no lookup reaches it.
    std::shared_ptr<IndexCatchup> catchup;

    bool answers() const { return catchup == nullptr; }
  };

  // The complete index on (label, property), or by name; null when there is
  // none.
  const Entry* answering(std::string_view label, std::string_view property) const REQUIRES_SHARED(indexes_mu_);
  const Entry* answering(std::string_view name) const REQUIRES_SHARED(indexes_mu_);

  DbResult<std::unique_ptr<Index>> make_index(IndexType type,
                                                            const std::string& name) const;
  // The path of a full-text index directory that holds documents or a
  // commit stamp but is not listed in `listed`, as the error; success when
  // there is none. A directory a creation made but never listed (it crashed
  // before saving the list) holds nothing and is passed over.
  std::expected<void, std::string> unlisted_index_data(const std::vector<IndexMetadata>& listed) const;
  // Removes `name` from both maps if it still holds `index`.
  void unregister_if_same(const std::string& name, const Index* index) EXCLUDES(indexes_mu_, metadata_mu_);
  // The taxonomy's fill: through index_node into the registered index.
  DbResult<void> fill(RecordSource& source, const std::string& name, const IndexMetadata& record)
      EXCLUDES(indexes_mu_, metadata_mu_);
  // A value index's fill into `index`, then the catch-up that opens it
  // (between two writes: the writers' lock comes before these).
  DbResult<void> fill_values(RecordSource& source, const std::string& name, const IndexMetadata& record,
                             const std::shared_ptr<Index>& index, const std::shared_ptr<IndexCatchup>& catchup)
      EXCLUDES(indexes_mu_, metadata_mu_);

  std::optional<std::filesystem::path> dir_;
  FullTextOpener fulltext_opener_;
  std::unique_ptr<IndexTrace> trace_;
  std::atomic<bool> update_failed_{false};

  mutable std::shared_mutex indexes_mu_;
  std::unordered_map<std::string, Entry> indexes_ GUARDED_BY(indexes_mu_);
  mutable std::shared_mutex metadata_mu_ ACQUIRED_AFTER(indexes_mu_);
  MetadataMap metadata_ GUARDED_BY(metadata_mu_);
};

}  // namespace zudizid::index
