/*
 * Forwards the trace operations to the storage object, which does the work on the keys. Each call
 * first turns the weak reference into a shared one through store(), then hands back the store's
 * result or error unchanged.
 */
#include "index/index_trace.h"

#include "storage/storage.h"

namespace zudizid::index {

namespace {

class StoredIndexTrace final : public IndexTrace {
 public:
  explicit StoredIndexTrace(std::weak_ptr<const storage::Storage> storage) : storage_(std::move(storage)) {}

  DbResult<std::vector<std::string>> names() override {
    auto s = store();
    if (!s) return std::unexpected(std::move(s.error()));
    return (*s)->index_trace();
  }
  DbResult<void> add(std::string_view name) override {
    auto s = store();
    if (!s) return std::unexpected(std::move(s.error()));
    return (*s)->add_index_trace(name);
  }
  DbResult<void> remove(std::string_view name) override {
    auto s = store();
    if (!s) return std::unexpected(std::move(s.error()));
    return (*s)->remove_index_trace(name);
  }

 private:
  // The shared_ptr returned keeps the store alive while the caller uses it, so the last outside
  // owner letting go in mid-call cannot destroy it.
  DbResult<std::shared_ptr<const storage::Storage>> store() const {
    auto s = storage_.lock();
    if (!s) return std::unexpected(DbError::message("the store of the index trace is closed"));
    return s;
  }
  std::weak_ptr<const storage::Storage> storage_;
};

}  // namespace

std::unique_ptr<IndexTrace> stored_index_trace(std::weak_ptr<const storage::Storage> storage) {
  return std::make_unique<StoredIndexTrace>(std::move(storage));
}

}  // namespace zudizid::index
