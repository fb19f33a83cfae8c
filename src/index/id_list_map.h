// IdListMap: a hash index's keys with their node id lists, laid out flat
// for indexes of millions of keys: no allocation per key unless the key has
// more than one id.
//
// Keys live in one dense array of entries, numbered from 0 in insertion
// order; removing a key moves the last entry into its place. A key is found
// through one table of open addressing (linear probing, at most half full)
// whose words hold the entry's number plus one (high half, 0 where empty)
// and the low half of the key's hash, so that probing, growing and
// backward-shift removal read no entry but the candidates'.
//
// Keys are told apart by key identity (value_keys.h) and hashed with KeyHash;
// callers that already hold a key's hash pass it in (it must be KeyHash's).
//
// Thread rules are those of the standard containers: const members may run
// side by side; anything else needs the map alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "common/uuid.h"
#include "index/value_keys.h"
#include "storage/property_value.h"

namespace zudizid::index {

// The ids of one key in insertion order, repeats kept: the first held in
// place, more in storage of its own.
class IdList {
 public:
  IdList() noexcept : one_() {}
  explicit IdList(const common::Uuid& id) noexcept : one_(id), size_(1) {}
  IdList(IdList&& other) noexcept;
  IdList& operator=(IdList&& other) noexcept;
  IdList(const IdList&) = delete;
  IdList& operator=(const IdList&) = delete;
  ~IdList() { release(); }

  std::span<const common::Uuid> ids() const { return {cap_ == 0 ? &one_ : many_, size_}; }
  std::size_t size() const { return size_; }
  void push_back(const common::Uuid& id);
  // Takes every copy of `id` out, keeping the others' order.
  void remove(const common::Uuid& id);

 private:
  void release() noexcept;
  void take(IdList& other) noexcept;

  union {
    common::Uuid one_;    // while cap_ == 0 (at most one id)
    common::Uuid* many_;  // otherwise: room for cap_ ids
  };
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
};
static_assert(std::is_trivially_copyable_v<common::Uuid>);

class IdListMap {
 public:
  struct Entry {
    PropertyValue key;
    IdList ids;  // never empty
  };

  static std::uint64_t hash_of(const PropertyValue& key) { return KeyHash{}(key); }

  std::size_t size() const { return entries_.size(); }
  // Room for `keys` keys in all without growing.
  void reserve(std::size_t keys);
  // Gives back the room reserved beyond the keys held when it is more than
  // a quarter of them.
  void trim();
  void clear();

  // The entry of the key identical to `key`, or null.
  const Entry* find(const PropertyValue& key, std::uint64_t hash) const;
  // Appends `id` to `key`'s list, adding the key when it is new.
  void add(PropertyValue key, std::uint64_t hash, const common::Uuid& id);
  // Takes every copy of `id` out of `key`'s list; a key left without ids
  // goes.
  void remove(const PropertyValue& key, std::uint64_t hash, const common::Uuid& id);

  // Every entry, in entry number order.
  std::span<const Entry> entries() const { return entries_; }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static uint32_t low(std::uint64_t hash) { return static_cast<uint32_t>(hash); }
  static uint64_t word(uint32_t entry, uint32_t hash_low) { return (uint64_t{entry} + 1) << 32 | hash_low; }
  static uint32_t entry_of(uint64_t word) { return static_cast<uint32_t>(word >> 32) - 1; }

  // The table place holding `key`, or kNone.
  uint32_t place_of(const PropertyValue& key, uint32_t hash_low) const;
  // The table place holding entry `entry`, whose hash has `hash_low`.
  std::size_t place_of_entry(uint32_t entry, uint32_t hash_low) const;
  void put(uint64_t word);
  // Empties the place, moving back what probed past it.
  void vacate(std::size_t place);

  std::vector<Entry> entries_;
  std::vector<uint64_t> table_;  // size a power of two, or empty
};

}  // namespace zudizid::index
