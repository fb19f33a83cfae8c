// Runs one function over a list of items and returns the results in item
// order, on the calling thread (single_thread) or on a pool of named worker
// threads (multi_thread).
//
//   auto pool = Executor::multi_thread(4, "fendral-warm-");
//   auto sums = pool->map<int>([](const Segment& s) -> Result<int> { ... }, segments);
//
// The program's index handles carry the single-thread executor, so searches
// collect their segments one after another on the calling thread; the index
// reader's warming builds a short-lived pool to run several warmers at once.
// Copies share the pool; its threads end when the last copy is released.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fulltext/error/error.h"

namespace fendral::core {

class Executor {
 public:
  static Executor single_thread() { return Executor(nullptr); }
  // A pool of n threads named prefix + i (i from 0); SystemError with the
  // system's text when a thread cannot be started.
  static Result<Executor> multi_thread(size_t n, std::string_view prefix);

  bool is_pool() const { return pool_ != nullptr; }

  // fn(item) -> Result<T> for every item: the values in item order, or an
  // error. On the calling thread the first error in item order stops the
  // loop; on the pool every item runs and the first error to arrive wins. A
  // pool task that throws delivers nothing, and the map then fails with
  // InternalError "One of the mapped execution failed.".
  template <class T, class Item, class Fn>
  Result<std::vector<T>> map(Fn&& fn, std::span<const Item> items) const {
    std::vector<T> values;
    if (!pool_) {
      values.reserve(items.size());
      for (const Item& item : items) {
        Result<T> r = fn(item);
        if (!r) return fail(std::move(r.error()));
        values.push_back(std::move(*r));
      }
      return values;
    }
    std::vector<std::optional<T>> slots(items.size());
    std::mutex mu;
    std::optional<FendralError> first_error;
    run_on_pool(items.size(), [&](size_t i) {
      Result<T> r = fn(items[i]);
      if (r) {
        slots[i] = std::move(*r);  // each task owns its slot
        return;
      }
      std::lock_guard lock(mu);
      if (!first_error) first_error = std::move(r.error());
    });
    if (first_error) return fail(std::move(*first_error));
    values.reserve(items.size());
    for (auto& slot : slots) {
      if (!slot) return fail(FendralError::internal_error("One of the mapped execution failed."));
      values.push_back(std::move(*slot));
    }
    return values;
  }

 private:
  class Pool;
  explicit Executor(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  // Runs task(i) for every i in [0, n) on the pool's threads and returns when
  // all have ended; an exception ends only its own task.
  void run_on_pool(size_t n, const std::function<void(size_t)>& task) const;

  std::shared_ptr<Pool> pool_;
};

}  // namespace fendral::core
