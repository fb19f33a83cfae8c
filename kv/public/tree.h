// The handles of named trees and what a caller does with them: point reads
// and writes (`Tree`), atomic batches (`Batch`, `apply_batches`), forward
// range scans (`Bound`, `Iter`) and flushes. A `Tree` is a shared pointer to
// the engine's own state of the tree (kv/tree/tree.h); nothing here depends
// on how the engine lays out or installs its pages.
//
// Engine defects found inside an operation are returned as ReportableBug
// errors (the host process keeps running).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/oneshot.h"
#include "kv/error.h"
#include "kv/ivec.h"
#include "kv/public/disk_ptr.h"

namespace kelm {

// A write batch: the last write recorded per key (none: remove).
//
// Staging many keys costs little memory: keys, and values up to
// IVec::kInlineCapacity bytes, are copied into the batch's own arena, one
// record per key, found through an open-addressing table of pointers;
// larger values are kept as the IVec given (shared, not copied). A removal
// holds no value. Staging a key again replaces its write.
class Batch {
 public:
  Batch();
  Batch(Batch&& other) noexcept;
  Batch& operator=(Batch&& other) noexcept;
  Batch(const Batch& other);
  Batch& operator=(const Batch& other);
  ~Batch();

  void insert(Bytes key, std::vector<uint8_t> value);
  void insert(std::string_view key, std::string_view value);
  // The value as an engine byte string (no copy of its bytes).
  void insert_value(Bytes key, IVec value);
  void remove(Bytes key);
  void remove(std::string_view key);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Room for `keys` more keys without growing the table.
  void reserve(size_t keys);
  // The write staged for `key`: none when the batch has none for it, an
  // empty value for a removal.
  std::optional<std::optional<IVec>> find(Bytes key) const;
  bool contains(Bytes key) const;
  std::string debug() const;

  // One staged write, as the batch holds it.
  class Write {
   public:
    Bytes key() const;
    bool removes() const;
    // The value staged (an empty IVec for a removal).
    IVec value() const;

    // Names the write to its batch (`Batch::write`) in half the room.
    const void* handle() const { return record_; }

   private:
    friend class Batch;
    Write(const void* record, const Batch* batch) : record_(record), batch_(batch) {}
    const void* record_;
    const Batch* batch_;
  };
  // The write a handle of this batch names.
  Write write(const void* handle) const { return Write(handle, this); }
  // Calls f(Write) for every key's write, in no particular order. The
  // batch must not change during the walk.
  template <class F>
  void for_each(F&& f) const {
    for (void* r : slots_) {
      if (r != nullptr) f(Write(r, this));
    }
  }

 private:
  struct Record;
  struct Arena;
  Record* new_record(Bytes key, size_t value_room);
  // The slot holding `key`'s record, or the empty slot where it belongs.
  void** slot_for(Bytes key, uint32_t hash) const;
  void grow();
  void set(Bytes key, const IVec* value);

  std::unique_ptr<Arena> arena_;
  std::vector<void*> slots_;  // Record*, null where empty; size a power of two
  std::vector<IVec> large_;   // values longer than a record keeps
  size_t count_ = 0;
};

// The end of a key range.
struct Bound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  IVec key;
  static Bound included(IVec k) { return {Kind::Included, std::move(k)}; }
  static Bound excluded(IVec k) { return {Kind::Excluded, std::move(k)}; }
  static Bound unbounded() { return {}; }
  std::string debug() const;
};

class TreeInner;
class Iter;

// A shared handle of one named tree.
class Tree {
 public:
  Tree() = default;
  explicit Tree(std::shared_ptr<TreeInner> inner) : inner_(std::move(inner)) {}

  Result<std::optional<IVec>> get(Bytes key) const;
  Result<std::optional<IVec>> get(std::string_view key) const { return get(as_bytes(key)); }
  // Reads the value of `key` in place: `read(value)` sees the stored bytes
  // (no copy, no reference taken), which live only during the call. False
  // when the key is absent (`read` is not called). `read` runs under an epoch
  // guard but no lock of the tree, so it may use the tree itself.
  //
  //   std::string out;
  //   auto found = tree.get_with(key, [&](Bytes v) { out.assign(v.begin(), v.end()); });
  template <class F>
  Result<bool> get_with(Bytes key, F&& read) const {
    using Fn = std::remove_reference_t<F>;
    return read_in_place(
        key, [](void* f, Bytes v) { (*static_cast<Fn*>(f))(v); },
        const_cast<void*>(static_cast<const void*>(std::addressof(read))));
  }
  // get_with without the template: `read(ctx, value)`.
  Result<bool> read_in_place(Bytes key, void (*read)(void* ctx, Bytes value), void* ctx) const;
  Result<bool> contains_key(Bytes key) const;
  Result<std::optional<IVec>> insert(Bytes key, std::vector<uint8_t> value) const;
  Result<std::optional<IVec>> insert(std::string_view key, std::string_view value) const;
  // The value as an engine byte string (no copy of its bytes).
  Result<std::optional<IVec>> insert_value(Bytes key, IVec value) const;
  Result<std::optional<IVec>> remove(Bytes key) const;
  Result<std::optional<IVec>> remove(std::string_view key) const { return remove(as_bytes(key)); }
  // Compare-and-swap loop: stores f(current) and returns the value it replaced.
  Result<std::optional<IVec>> fetch_and_update(Bytes key,
                                               const std::function<std::optional<IVec>(const std::optional<IVec>&)>& f) const;
  Result<void> apply_batch(Batch batch) const;

  Iter range(Bound lo, Bound hi) const;
  Iter iter() const;
  // Keys beginning with `prefix` (its last byte increased by one bounds it).
  Iter scan_prefix(Bytes prefix) const;
  Iter scan_prefix(std::string_view prefix) const;

  // Makes everything written so far durable; bytes written by this call.
  Result<uint64_t> flush() const;
  // The same flush as a job on the engine's IO pool; its slot receives the
  // result. The graph engine's close waits for it with `wait_flush`.
  zudizid::common::OneShot<Result<uint64_t>>::Receiver flush_async_job() const;
  // The flush result, or ReportableBug "threadpool failed to complete action
  // before shutdown" when the job was dropped without running.
  static Result<uint64_t> wait_flush(zudizid::common::OneShot<Result<uint64_t>>::Receiver waiter);

  // Level-by-level dump of the tree's pages.
  std::string debug() const;
  const IVec& name() const;
  PageId root_for_test() const;
  TreeInner* inner() const { return inner_.get(); }  // opaque here: kv/tree/tree.h
  long use_count() const { return inner_.use_count(); }
  explicit operator bool() const { return inner_ != nullptr; }

  static Bytes as_bytes(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

 private:
  std::shared_ptr<TreeInner> inner_;
};

// Applies the batches of several trees of one engine as one atomic batch:
// after a crash every write of them is there or none is. The trees must
// belong to the same open engine.
Result<void> apply_batches(std::vector<std::pair<Tree, Batch>> batches);

// One forward range scan. Holds nothing between calls but its bounds and a
// private copy of the leaf it is in.
class Iter {
 public:
  Iter(Tree tree, Bound lo, Bound hi) : tree_(std::move(tree)), lo_(std::move(lo)), hi_(std::move(hi)) {}
  // Next (key, value), an error, or nothing at the end.
  std::optional<Result<std::pair<IVec, IVec>>> next();

  // The iterator's own copy of a leaf, whatever form the engine holds it in:
  // its bounds and sibling, its keys in full (prefix restored) back to back in
  // one buffer that the keys handed out share, and its values.
  struct LeafCopy {
    IVec lo;
    IVec hi;
    PageId next = 0;
    bool merging = false;
    IVec keys;
    std::vector<size_t> ends;  // key i is keys[ends[i-1], ends[i])
    std::vector<IVec> values;

    size_t len() const { return ends.size(); }
    size_t key_start(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
    Bytes key(size_t i) const { return keys.bytes().subspan(key_start(i), ends[i] - key_start(i)); }
    IVec key_ivec(size_t i) const { return IVec::slice(keys, key_start(i), ends[i] - key_start(i)); }
  };

 private:
  Tree tree_;
  Bound lo_;
  Bound hi_;
  LeafCopy cached_;
  bool has_cached_ = false;
  // Scratch for building a copy's key buffer (kept for its capacity).
  std::vector<uint8_t> scratch_;
  // While set, the scan stands just after key `resume_at_ - 1` of the cached
  // leaf: that key is the lower bound (excluded) and `lo_` is not yet
  // updated to it. Steps within the private copy then need no search, no
  // lock and no epoch.
  bool resuming_ = false;
  size_t resume_at_ = 0;
};

}  // namespace kelm
