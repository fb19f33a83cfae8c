// FullTextIndex: a secondary index of kind FullText, one engine index per
// (label, property) with the fields "node_id" (the id's 16 bytes, stored
// and in a fast column, which deletes by id scan) and "content" (default
// analyzer, positions). One document per
// indexed (node, string). A directory records its format version; one of an
// earlier version is emptied at open, and its owner refills it.
//
//   auto idx = FullTextIndex::open(dir);              // nullopt: in memory
//   idx->insert(PropertyValue::string("big cat"), id);  // committed, visible
//   idx->query({IndexQuery::FullText{"cat OR dog"}});   // ids, best first
//
// insert, remove and clear each commit and reload before returning, so the
// next query sees them; insert_batch and apply_changes queue all their
// steps first and commit once (a graph commit's changes cost one engine
// commit, not one per node). Every such commit stores no stamp; mark_in_step
// stores one, so that an index whose last commit carries the stamp of the
// graph's current state is known to hold exactly that state and need not be
// refilled at open. Only mark_in_step's commits are durable: the others
// leave their file syncs to the next mark, since an index without the
// graph's stamp is refilled at open whatever its files hold (and one whose
// files do not read back after a machine crash is started over, to be
// refilled). Engine failures (and broken engine contracts) come back as
// DbError::Index with the operation's text, never as an abort.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "fulltext/fendral.h"
#include "index/index.h"

namespace zudizid::index {

class FullTextIndex final : public Index {
 public:
  static constexpr std::size_t kWriterBudget = 50'000'000;
  static constexpr std::size_t kMaxHits = 1000;

  static DbResult<std::unique_ptr<FullTextIndex>> open(const std::optional<std::filesystem::path>& dir);

  DbResult<void> insert(PropertyValue value, const Uuid& node_id) override;
  DbResult<void> insert_batch(std::vector<std::pair<PropertyValue, Uuid>> entries) override;
  DbResult<void> remove(const PropertyValue& value, const Uuid& node_id) override;
  DbResult<void> apply_changes(std::span<const IndexChange> changes) override;
  // At most kMaxHits ids in BM25 order, equal scores by ascending node id
  // (so the answer does not depend on how documents lie in segments); a node
  // indexed twice is listed twice.
  DbResult<std::vector<Uuid>> query(const IndexQuery& query) const override;
  // Like query, but at most `limit` ids, which may be more than kMaxHits:
  // only those hits' stored documents are read, and those tied with the last
  // of them. The first n ids of a longer answer are the answer for n.
  DbResult<std::vector<Uuid>> search(const std::string& text, std::size_t limit) const;

  // The stamp the last commit before open stored, if any.
  const std::optional<std::string>& opened_stamp() const { return opened_stamp_; }
  // True when the index holds no segment and no stamp, as a new directory
  // opens: clearing it would change nothing but cost a commit.
  bool holds_nothing() const;
  // True when the files found at open did not read back and the index was
  // started over empty (its owner refills it).
  bool started_over() const { return started_over_; }
  // Commits, storing `stamp` (nullopt: none) with the commit.
  DbResult<void> mark_in_step(std::optional<std::string> stamp);
  DbResult<void> clear() override;
  std::uint64_t len() const override;

 private:
  FullTextIndex(fendral::index::FendralIndex index, std::unique_ptr<fendral::core::IndexReader> reader,
                std::unique_ptr<fendral::indexer::IndexWriter> writer)
      : index_(std::move(index)), reader_(std::move(reader)), writer_(std::move(writer)) {}

  DbResult<void> add(const PropertyValue& value, const Uuid& node_id);
  // Queues one delete of every document of these nodes (none: nothing).
  DbResult<void> queue_delete(std::span<const Uuid> node_ids);
  DbResult<void> commit(std::optional<std::string> stamp = std::nullopt, bool durable = false);

  fendral::index::FendralIndex index_;
  std::unique_ptr<fendral::core::IndexReader> reader_;
  std::unique_ptr<fendral::indexer::IndexWriter> writer_;
  fendral::schema::Field node_id_field_ = 0;
  fendral::schema::Field content_field_ = 1;
  std::optional<std::string> opened_stamp_;
  // The folder of an index on disk (nullopt: in memory), for its syncs.
  std::optional<fendral::MmapDirectory> disk_;
  bool started_over_ = false;
};

}  // namespace zudizid::index
