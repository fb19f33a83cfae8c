#include "index/fulltext_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <compare>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/cancel.h"
#include "common/directory.h"
#include "common/log.h"
#include "common/thread_start.h"
#include "index/metadata_file.h"
#include "fulltext/fendral.h"
#include "storage/statement_cancelled.h"

namespace zudizid::index {

namespace {

namespace fs = std::filesystem;
using fendral::schema::Field;

// "node_id" holds the node id's 16 bytes as a stored value and a fast
// column (a 128-bit one, the engine's address type), not as a term: a
// document's id is read back from its stored value, and a delete by id finds
// its documents by scanning the column of each segment. One unique term per
// document cost a postings entry and a term-dictionary path of ~14 nodes
// each; the column costs a fill about a fifth less CPU. Earlier directories: version 1 (no format
// file) held the id as 36 characters of text, version 2 as a 16-byte term.
fendral::schema::Schema fulltext_schema() {
  fendral::schema::SchemaBuilder b;
  fendral::schema::IpAddrOptions id;
  id.fast = true;
  id.stored = true;
  b.add_field({"node_id", fendral::schema::FieldType::ip_addr(id)});
  fendral::schema::TextOptions content;
  content.indexing =
      fendral::schema::TextFieldIndexing{fendral::schema::RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_field({"content", fendral::schema::FieldType::str(content)});
  return b.build();
}

constexpr const char* kFormatLog = "zudizid::index";
// The format of the documents in an index directory, kept beside the
// engine's files; a directory without this file holds version 1.
constexpr const char* kFormatFile = "zudizid_format";
constexpr int kFormatVersion = 3;

DbError failed(std::string_view what, const std::string& detail) {
  return DbError::index(fmt::format("{}: {}", what, detail));
}

// Runs an engine call, turning a broken engine contract into an error value.
template <typename F>
auto guarded(std::string_view what, F&& f) -> DbResult<typename std::invoke_result_t<F>::value_type> {
  try {
    auto r = f();
    if (!r) return std::unexpected(failed(what, r.error().display()));
    if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>) {
      return {};
    } else {
      return std::move(*r);
    }
  } catch (const fendral::ContractViolation& e) {
    return std::unexpected(failed(what, e.what()));
  }
}

// The format version of the index in `dir`: 1 without the version file.
DbResult<int> read_format(const fs::path& dir) {
  auto bytes = read_whole_file(dir / kFormatFile);
  if (!bytes) return std::unexpected(failed("Failed to open index directory", bytes.error().display()));
  if (!*bytes) return 1;
  int version = 0;
  const std::string& text = **bytes;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
  if (ec != std::errc() || version < 1 || std::string_view(end, text.data() + text.size()) != "\n") {
    return std::unexpected(failed("Failed to open index directory", fmt::format("unreadable {}", kFormatFile)));
  }
  return version;
}

// Removes every entry of `dir`, keeping the directory.
DbResult<void> empty_directory(const fs::path& dir) {
  auto entries = common::list_directory(dir);
  if (!entries) return std::unexpected(failed("Failed to open index directory", entries.error().display()));
  for (const auto& entry : *entries) {
    if (auto removed = common::remove_tree(dir / entry.name); !removed)
      return std::unexpected(failed("Failed to open index directory", removed.error().display()));
  }
  return {};
}

}  // namespace

namespace {

struct Opened {
  fendral::index::FendralIndex index;
  std::unique_ptr<fendral::core::IndexReader> reader;
};

DbResult<std::unique_ptr<fendral::core::IndexReader>> open_reader(const fendral::index::FendralIndex& index) {
  return guarded("Failed to create reader", [&] { return fendral::core::IndexReader::open(index); });
}

// Opens the index in `disk` (creating one where there is none) and a reader
// over it; `refused` tells a schema that does not match, which is no damage.
DbResult<Opened> open_on_disk(const fendral::MmapDirectory& disk, const fendral::schema::Schema& schema,
                              bool& refused) {
  refused = false;
  auto made = guarded("Failed to open or create index", [&]() -> fendral::Result<fendral::index::FendralIndex> {
    auto managed = fendral::ManagedDirectory::wrap(std::make_unique<fendral::MmapDirectory>(disk));
    if (!managed) return fendral::fail(managed.error());
    if (!fs::exists(fs::path(disk.root_path()) / "meta.json")) {
      return fendral::index::FendralIndex::create(*managed, schema, {});
    }
    auto opened = fendral::index::FendralIndex::open(*managed);
    if (!opened) return opened;
    if (!(opened->schema() == schema)) {
      refused = true;
      return fendral::fail(fendral::FendralError::schema_error("An index exists but the schema does not match."));
    }
    return opened;
  });
  if (!made) return std::unexpected(std::move(made.error()));
  auto reader = open_reader(*made);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return Opened{std::move(*made), std::move(*reader)};
}

}  // namespace

DbResult<std::unique_ptr<FullTextIndex>> FullTextIndex::open(const std::optional<fs::path>& dir) {
  fendral::schema::Schema schema = fulltext_schema();
  std::optional<Opened> opened;
  std::optional<fendral::MmapDirectory> disk;
  bool started_over = false;
  if (!dir) {
    auto made = guarded("Failed to open or create index", [&]() -> fendral::Result<fendral::index::FendralIndex> {
      auto managed = fendral::ManagedDirectory::wrap(std::make_unique<fendral::RamDirectory>());
      if (!managed) return fendral::fail(managed.error());
      return fendral::index::FendralIndex::create(*managed, schema, {});
    });
    if (!made) return std::unexpected(std::move(made.error()));
    auto reader = open_reader(*made);
    if (!reader) return std::unexpected(std::move(reader.error()));
    opened.emplace(Opened{std::move(*made), std::move(*reader)});
  } else {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(failed("Failed to create index directory", ec.message()));
    if (!fs::is_directory(*dir, ec)) {
      return std::unexpected(failed("Failed to create index directory", std::error_code(ENOTDIR, std::generic_category()).message()));
    }
    // An index of an earlier format is emptied here and refilled from the
    // graph by its owner, as any index that is not known to be in step. The
    // version is written before the new index, so a crash in between leaves
    // either an empty directory or one that is emptied again.
    auto format = read_format(*dir);
    if (!format) return std::unexpected(std::move(format.error()));
    if (*format > kFormatVersion) {
      return std::unexpected(failed("Failed to open or create index",
                                    fmt::format("format version {} is newer than this build's {}", *format, kFormatVersion)));
    }
    auto start_over = [&]() -> DbResult<void> {
      if (auto r = empty_directory(*dir); !r) return r;
      auto written = write_file_atomically(*dir, kFormatFile, fmt::format("{}\n", kFormatVersion));
      if (!written) return std::unexpected(failed("Failed to open or create index", written.error().display()));
      return {};
    };
    if (*format < kFormatVersion) {
      if (fs::exists(*dir / "meta.json", ec)) {
        ZLOG(Info, kFormatLog, "Full-text index in {} has format version {}; refilling it in version {}", dir->string(), *format,
             kFormatVersion);
      }
      if (auto r = start_over(); !r) return std::unexpected(std::move(r.error()));
    }
    auto mmap = fendral::MmapDirectory::open(dir->string());
    if (!mmap) return std::unexpected(failed("Failed to open index directory", mmap.error().display()));
    disk.emplace(std::move(*mmap));
    bool refused = false;
    auto made = open_on_disk(*disk, schema, refused);
    if (!made && !refused) {
      // Only commits stamped in step with the graph are made durable (see
      // commit), so a machine crash can leave files that do not read back.
      // The index is derived from the records: start it over, and its owner
      // refills it, as any index that is not known to be in step.
      ZLOG(Warn, kFormatLog, "Full-text index in {} cannot be read ({}); refilling it", dir->string(),
           made.error().display());
      if (auto r = start_over(); !r) return std::unexpected(std::move(r.error()));
      started_over = true;
      made = open_on_disk(*disk, schema, refused);
    }
    if (!made) return std::unexpected(std::move(made.error()));
    opened.emplace(std::move(*made));
  }
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 3);
  auto writer = guarded("Failed to create writer", [&] {
    return fendral::indexer::IndexWriter::create_with_workers(opened->index, kWriterBudget, workers);
  });
  if (!writer) return std::unexpected(std::move(writer.error()));
  auto meta = guarded("Failed to open or create index", [&] { return opened->index.load_metas(); });
  if (!meta) return std::unexpected(std::move(meta.error()));
  auto result = std::unique_ptr<FullTextIndex>(
      new FullTextIndex(std::move(opened->index), std::move(opened->reader), std::move(*writer)));
  result->opened_stamp_ = std::move(meta->payload);
  result->started_over_ = started_over;
  if (disk) {
    disk->set_deferred_syncs(true);
    result->disk_.emplace(std::move(*disk));
  }
  if (const char* every = std::getenv("ZUDIZID_FULLTEXT_FLUSH")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(every, every + std::strlen(every), n);
    if (ec == std::errc() && *end == '\0' && n > 0) result->flush_changes_ = n;
  }
  result->start_flusher();
  return result;
}

DbResult<void> FullTextIndex::add(const std::string& text, const Uuid& node_id) {
  return guarded("Failed to add document", [&]() -> fendral::Result<void> {
    auto doc = fulltext_document(node_id, text, node_id_field_, content_field_);
    if (!doc) return fendral::fail(doc.error());
    auto added = writer_->add_document(std::move(*doc));
    if (!added) return fendral::fail(added.error());
    return {};
  });
}

DbResult<void> FullTextIndex::commit(std::optional<std::string> stamp, bool durable) {
  if (disk_) {
    // A durable commit first syncs what the deferred ones left, syncs
    // turned off before so that nothing written meanwhile escapes both.
    disk_->set_deferred_syncs(!durable);
    if (durable) {
      auto synced = disk_->sync_deferred();
      if (!synced) return std::unexpected(failed("Failed to commit", synced.error().display()));
    }
  }
  auto committed = guarded("Failed to commit", [&]() -> fendral::Result<void> {
    auto prepared = writer_->prepare_commit();
    if (!prepared) return fendral::fail(prepared.error());
    if (stamp) prepared->set_payload(std::move(*stamp));
    auto r = prepared->commit();
    if (!r) return fendral::fail(r.error());
    return {};
  });
  if (!committed) return committed;
  auto reloaded = guarded("Failed to reload reader", [&] { return reader_->reload(); });
  std::lock_guard lock(mu_);
  view_.reset();
  return reloaded;
}

DbResult<void> FullTextIndex::flush_recent(std::optional<std::string> stamp, bool durable, bool always) {
  {
    // flushing_ is empty here: a flush that fails gives its changes back.
    std::lock_guard lock(mu_);
    flushing_.swap(pending_);
  }
  if (flushing_.empty() && !always) return {};
  std::vector<Uuid> nodes;
  nodes.reserve(flushing_.size());
  for (const auto& [id, text] : flushing_) nodes.push_back(id);
  // One delete of every changed node's documents, then their texts: the
  // delete reaches only documents added before it, so what a failed or
  // replayed flush left in the files goes, and each node ends with its text.
  DbResult<void> written = queue_delete(nodes);
  for (auto it = flushing_.begin(); written && it != flushing_.end(); ++it) {
    if (it->second) written = add(*it->second, it->first);
  }
  DbResult<void> committed = commit(std::move(stamp), durable);
  if (!written) committed = std::move(written);
  std::lock_guard lock(mu_);
  if (!committed) {
    for (auto& [id, text] : flushing_) pending_.try_emplace(id, std::move(text));
  }
  flushing_.clear();
  view_.reset();
  return committed;
}

DbResult<void> FullTextIndex::flush() {
  std::lock_guard flushing(flush_mu_);
  return flush_recent(std::nullopt, false, false);
}

std::size_t FullTextIndex::recent_changes() const {
  std::lock_guard lock(mu_);
  return pending_.size() + flushing_.size();
}

void FullTextIndex::start_flusher() {
  try {
    flusher_ = common::start_thread("zudizid-ftflush", [this] { flusher_loop(); });
  } catch (const std::system_error& e) {
    ZLOG(Warn, kFormatLog, "Full-text flush thread not started ({}); writers flush instead",
         common::thread_start_error(e).display());
  }
}

void FullTextIndex::flusher_loop() {
  std::unique_lock wait(flusher_mu_);
  bool failing = false;
  while (!flusher_stop_) {
    flusher_cv_.wait_for(wait, kFlushDelay, [&] { return flusher_stop_ || flush_wanted_; });
    if (flusher_stop_) break;
    flush_wanted_ = false;
    wait.unlock();
    if (recent_changes() != 0) {
      auto r = flush();
      // A full disk fails every flush until space returns: say so once.
      if (!r && !failing) ZLOG(Warn, kFormatLog, "Full-text changes stay in memory: {}", r.error().display());
      failing = !r;
    }
    wait.lock();
  }
}

FullTextIndex::~FullTextIndex() {
  if (flusher_.joinable()) {
    {
      std::lock_guard lock(flusher_mu_);
      flusher_stop_ = true;
    }
    flusher_cv_.notify_one();
    flusher_.join();
  }
}

DbResult<void> FullTextIndex::mark_in_step(std::optional<std::string> stamp) {
  const bool stamped = stamp.has_value();
  std::lock_guard flushing(flush_mu_);
  auto r = flush_recent(std::move(stamp), /*durable=*/true, /*always=*/true);
  // Commits after an unstamped mark defer their syncs again; after a stamp
  // (a clean close) whatever still changes the files stays durable.
  if (disk_ && !stamped) disk_->set_deferred_syncs(true);
  return r;
}

DbResult<void> FullTextIndex::insert(PropertyValue value, const Uuid& node_id) {
  const IndexChange one{IndexChange::Kind::Insert, &value, node_id};
  return apply_changes(std::span(&one, 1));
}

DbResult<void> FullTextIndex::insert_batch(std::vector<std::pair<PropertyValue, Uuid>> entries) {
  // Refused values are found before any document goes in.
  for (const auto& [value, id] : entries) {
    if (value.kind() != PropertyValue::Kind::String) return std::unexpected(DbError::index("Full-text index only supports string values"));
  }
  // Straight to the engine: a fill is large, and its documents are added
  // after every change noted before it.
  std::lock_guard flushing(flush_mu_);
  if (auto r = flush_recent(std::nullopt, false, false); !r) return r;
  for (const auto& [value, id] : entries) {
    // A cancelled statement leaves its documents uncommitted: the writer
    // drops them with the index.
    if (common::cancel_requested()) return std::unexpected(statement_cancelled());
    if (auto r = add(value.as_string(), id); !r) return r;
  }
  return commit();
}

DbResult<void> FullTextIndex::queue_delete(std::span<const Uuid> node_ids) {
  if (node_ids.empty()) return {};
  return guarded("Failed to commit", [&]() -> fendral::Result<void> {
    std::vector<fendral::schema::Ipv6> keys(node_ids.size());
    for (std::size_t i = 0; i < node_ids.size(); ++i) {
      std::copy(node_ids[i].bytes().begin(), node_ids[i].bytes().end(), keys[i].begin());
    }
    writer_->delete_weight(std::make_shared<fendral::query::IpSetWeight>(
        index_.schema().get_field_entry(node_id_field_).name, std::move(keys)));
    return {};
  });
}

DbResult<void> FullTextIndex::remove(const PropertyValue& value, const Uuid& node_id) {
  const IndexChange one{IndexChange::Kind::Remove, &value, node_id};
  return apply_changes(std::span(&one, 1));
}

DbResult<void> FullTextIndex::apply_changes(std::span<const IndexChange> changes) {
  // The batch is cut at a value the index refuses, as steps one by one
  // would stop there; the steps before it stay.
  std::size_t valid = 0;
  while (valid < changes.size() && (changes[valid].kind == IndexChange::Kind::Remove ||
                                    changes[valid].value->kind() == PropertyValue::Kind::String)) {
    ++valid;
  }
  std::size_t waiting = 0;
  if (valid > 0) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < valid; ++i) {
      const IndexChange& c = changes[i];
      std::optional<std::string>& text = pending_[c.node_id];
      if (c.kind == IndexChange::Kind::Remove) {
        text.reset();
      } else {
        text = c.value->as_string();
      }
    }
    view_.reset();
    waiting = pending_.size();
  }
  if (waiting >= flush_changes_) {
    if (flusher_.joinable()) {
      {
        std::lock_guard lock(flusher_mu_);
        flush_wanted_ = true;
      }
      flusher_cv_.notify_one();
    } else if (auto r = flush(); !r) {
      // Kept in memory for the next flush: the change itself is made.
      ZLOG(Warn, kFormatLog, "Full-text changes stay in memory: {}", r.error().display());
    }
  }
  if (valid < changes.size()) return std::unexpected(DbError::index("Full-text index only supports string values"));
  return {};
}

DbResult<void> FullTextIndex::clear() {
  std::lock_guard flushing(flush_mu_);
  {
    std::lock_guard lock(mu_);
    pending_.clear();
    view_.reset();
  }
  try {
    writer_->delete_all_documents();
  } catch (const fendral::ContractViolation& e) {
    return std::unexpected(failed("Failed to commit", e.what()));
  }
  return commit();
}

bool FullTextIndex::holds_nothing() const {
  return !opened_stamp_ && recent_changes() == 0 && reader_->searcher()->segment_readers().empty();
}

std::uint64_t FullTextIndex::len() const {
  auto searcher = current_searcher();
  return searcher ? (*searcher)->num_docs() : reader_->searcher()->num_docs();
}

DbResult<std::shared_ptr<const fendral::core::Searcher>> FullTextIndex::current_searcher() const {
  std::lock_guard lock(mu_);
  if (view_) return view_;
  std::shared_ptr<const fendral::core::Searcher> committed = reader_->searcher();
  if (pending_.empty() && flushing_.empty()) {
    view_ = std::move(committed);
    return view_;
  }
  RecentView recent;
  recent.reserve(pending_.size() + flushing_.size());
  for (const auto& [id, text] : flushing_) recent[id] = &text;
  for (const auto& [id, text] : pending_) recent[id] = &text;
  auto built = guarded("Search failed", [&] {
    return searcher_with_recent(index_, *committed, recent, node_id_field_, content_field_);
  });
  if (!built) return std::unexpected(std::move(built.error()));
  view_ = std::move(*built);
  return view_;
}

DbResult<std::vector<Uuid>> FullTextIndex::query(const IndexQuery& query) const {
  const auto* text = std::get_if<IndexQuery::FullText>(&query.q);
  if (text == nullptr) return std::unexpected(DbError::index("Full-text index only supports full-text queries"));
  return search(text->text, kMaxHits);
}

DbResult<std::vector<Uuid>> FullTextIndex::search(const std::string& text, std::size_t limit) const {
  auto current = current_searcher();
  if (!current) return std::unexpected(std::move(current.error()));
  std::shared_ptr<const fendral::core::Searcher> searcher = std::move(*current);
  fendral::query::QueryParser parser(index_.schema(), index_.tokenizers(), {content_field_});
  std::shared_ptr<const fendral::query::Query> parsed;
  try {
    auto q = parser.parse(text);
    if (!q) return std::unexpected(failed("Failed to parse query", q.error().message));
    parsed = std::move(*q);
  } catch (const fendral::ContractViolation& e) {
    return std::unexpected(failed("Failed to parse query", e.what()));
  }
  // No search has more hits than the snapshot has documents: asking for
  // more would only size the collector.
  const std::size_t docs = static_cast<std::size_t>(std::min<std::uint64_t>(searcher->num_docs(), SIZE_MAX));
  const std::size_t wanted = std::min(limit, docs);
  if (wanted == 0) return std::vector<Uuid>{};
  // The searcher breaks ties by document address, which a refill or a merge
  // changes. Take every hit tied with the last wanted one (asking for more
  // until a lower score shows), then order equal scores by node id.
  std::size_t asked = wanted;
  auto hits = guarded("Search failed", [&] { return searcher->search(*parsed, asked); });
  if (!hits) return std::unexpected(std::move(hits.error()));
  while (hits->size() == asked && asked < docs && hits->back().score == (*hits)[wanted - 1].score) {
    asked = asked > docs / 2 ? docs : asked * 2;
    hits = guarded("Search failed", [&] { return searcher->search(*parsed, asked); });
    if (!hits) return std::unexpected(std::move(hits.error()));
  }
  if (hits->size() > wanted) {
    const float last = (*hits)[wanted - 1].score;
    hits->erase(std::find_if(hits->begin() + wanted, hits->end(), [&](const auto& h) { return h.score != last; }),
                hits->end());
  }
  std::vector<std::pair<float, Uuid>> ranked;
  ranked.reserve(hits->size());
  for (const auto& hit : *hits) {
    auto doc = guarded("Failed to retrieve document", [&] { return searcher->doc(hit.address); });
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto values = guarded("Failed to retrieve document", [&] { return doc->field_values(); });
    if (!values) return std::unexpected(std::move(values.error()));
    for (const auto& [field, value] : *values) {
      if (field != node_id_field_) continue;
      const auto* b = std::get_if<fendral::schema::IpValue>(&value.v);
      if (b == nullptr) continue;
      if (auto id = Uuid::from_slice(*b)) {
        ranked.emplace_back(hit.score, *id);
        break;
      }
    }
  }
  // Scores arrive in descending order; only runs of equal scores move.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (auto c = std::strong_order(b.first, a.first); c != 0) return c < 0;
    return a.second < b.second;
  });
  std::vector<Uuid> ids;
  ids.reserve(std::min(ranked.size(), wanted));
  for (std::size_t i = 0; i < ranked.size() && i < wanted; ++i) ids.push_back(ranked[i].second);
  return ids;
}

}  // namespace zudizid::index
