// The write batch's table: records of key and value in an arena, found
// through an open-addressing table of pointers to them.
#include <algorithm>
#include <cstring>
#include <string>

#include "kv/public/tree.h"

namespace kelm {

// A key's write: this header, the key's bytes, then room for `room` bytes
// of value. `len` is the staged value's length (at most
// IVec::kInlineCapacity), kRemoved for a removal, or kLarge when the value
// is `large_[i]` instead, i held in the first four bytes of the room.
struct Batch::Record {
  uint32_t key_lo;  // the key's length: key_hi, key_lo
  uint16_t key_hi;
  uint8_t len;
  uint8_t room;
  // The top two values of `len` are markers, not lengths, so an inline value has to stay shorter
  // than 254 bytes; the assertion below keeps that true.
  static constexpr uint8_t kRemoved = 255;
  static constexpr uint8_t kLarge = 254;
  static_assert(IVec::kInlineCapacity < kLarge);

  size_t key_len() const { return key_lo | size_t{key_hi} << 32; }
  uint8_t* key() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* key() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  uint8_t* value() { return key() + key_len(); }
  const uint8_t* value() const { return key() + key_len(); }
  Bytes key_bytes() const { return {key(), key_len()}; }
  uint32_t large_index() const {
    uint32_t i;
    std::memcpy(&i, value(), sizeof i);
    return i;
  }
  void set_large_index(uint32_t i) { std::memcpy(value(), &i, sizeof i); }
};

// Memory for records, handed out in growing chunks and freed with the
// batch. A record replaced by a longer one stays behind until then.
struct Batch::Arena {
  static constexpr size_t kFirstChunk = 1024;
  static constexpr size_t kLargestChunk = 1 << 20;
  std::vector<std::unique_ptr<uint8_t[]>> chunks;
  uint8_t* at = nullptr;
  size_t left = 0;
  size_t next_chunk = kFirstChunk;

  // Sizes are rounded up to the record's alignment so that the next record starts aligned: with an
  // alignment of 4, a request for 13 bytes takes 16. When the current chunk is too short, its tail
  // is given up and a new chunk is started that holds at least the whole request, since a record
  // must be contiguous.
  void* take(size_t n) {
    n = (n + alignof(Record) - 1) & ~(alignof(Record) - 1);
    if (n > left) {
      const size_t size = std::max(n, next_chunk);
      next_chunk = std::min(next_chunk * 2, kLargestChunk);
      chunks.push_back(std::make_unique_for_overwrite<uint8_t[]>(size));
      at = chunks.back().get();
      left = size;
    }
    void* out = at;
    at += n;
    left -= n;
    return out;
  }
};

namespace {
constexpr size_t kFirstSlots = 16;

uint32_t hash_of(Bytes key) { return static_cast<uint32_t>(IVec::hash_bytes(key)); }
}  // namespace

Batch::Batch() = default;
// The slots point into the arena, so the two have to move together. The count is reset by hand
// because moving a number leaves it unchanged; at zero, lookups in the emptied batch return before
// they touch the missing table, and a later set builds table and arena anew.
Batch::Batch(Batch&& other) noexcept
    : arena_(std::move(other.arena_)),
      slots_(std::move(other.slots_)),
      large_(std::move(other.large_)),
      count_(std::exchange(other.count_, 0)) {
  other.slots_.clear();
}
Batch& Batch::operator=(Batch&& other) noexcept {
  if (this != &other) {
    arena_ = std::move(other.arena_);
    slots_ = std::move(other.slots_);
    large_ = std::move(other.large_);
    count_ = std::exchange(other.count_, 0);
    other.slots_.clear();
    other.large_.clear();
  }
  return *this;
}
// The pointers in the other table lead into its own arena, so the copy replays the writes instead.
// Records left behind by replacements are not carried over.
Batch::Batch(const Batch& other) {
  reserve(other.size());
  other.for_each([&](const Write& w) {
    if (w.removes()) {
      remove(w.key());
    } else {
      insert_value(w.key(), w.value());
    }
  });
}
Batch& Batch::operator=(const Batch& other) {
  if (this != &other) *this = Batch(other);
  return *this;
}
Batch::~Batch() = default;

// Linear probing: returns the slot that holds the key, or the empty slot where it belongs. The
// table must not be empty and its size must be a power of two for the mask to work; the load limit
// leaves a free slot that ends the search. Removals stay in the table as records, so no probe
// chain is ever broken.
void** Batch::slot_for(Bytes key, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  auto* slots = const_cast<void**>(slots_.data());
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    auto* r = static_cast<Record*>(slots[at]);
    if (r == nullptr) return &slots[at];
    if (r->key_len() == key.size() &&
        (key.empty() || std::memcmp(r->key(), key.data(), key.size()) == 0)) {
      return &slots[at];
    }
  }
}

void Batch::grow() {
  std::vector<void*> old(std::max(kFirstSlots, slots_.size() * 2), nullptr);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (void* p : old) {
    if (p == nullptr) continue;
    // The keys in the table are already distinct, so the first free slot will do and no keys are
    // compared.
    size_t at = hash_of(static_cast<Record*>(p)->key_bytes()) & mask;
    while (slots_[at] != nullptr) at = (at + 1) & mask;
    slots_[at] = p;
  }
}

// With 16 slots, 12 keys fit (48 is not above 48) and room for a 13th doubles the table to 32.
void Batch::reserve(size_t keys) {
  // At most three quarters of the slots are taken.
  while ((count_ + keys) * 4 > slots_.size() * 3) grow();
}

Batch::Record* Batch::new_record(Bytes key, size_t value_room) {
  if (!arena_) arena_ = std::make_unique<Arena>();
  auto* r = static_cast<Record*>(arena_->take(sizeof(Record) + key.size() + value_room));
  r->key_lo = static_cast<uint32_t>(key.size());
  r->key_hi = static_cast<uint16_t>(uint64_t{key.size()} >> 32);
  r->len = Record::kRemoved;
  r->room = static_cast<uint8_t>(value_room);
  if (!key.empty()) std::memcpy(r->key(), key.data(), key.size());
  return r;
}

// Stages a write; a null `value` means removal. An existing record is reused when its room
// suffices, otherwise a new one takes over its slot, so a key has one slot and is counted once.
void Batch::set(Bytes key, const IVec* value) {
  // A record holds key lengths below 2^48 bytes, far beyond any memory.
  const uint32_t hash = hash_of(key);
  // Growing must come before the lookup, because it replaces the table that the slot pointer leads
  // into.
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  void** slot = slot_for(key, hash);
  auto* r = static_cast<Record*>(*slot);
  const bool small = value != nullptr && value->size() <= IVec::kInlineCapacity;
  constexpr size_t kIndexRoom = sizeof(uint32_t);
  if (r == nullptr) {
    r = new_record(key, small ? value->size() : value != nullptr ? kIndexRoom : 0);
    *slot = r;
    ++count_;
  } else if (r->len == Record::kLarge) {
    if (value != nullptr && !small) {
      large_[r->large_index()] = *value;
      return;
    }
    // The old large value is released, but its entry stays as an empty placeholder: erasing it
    // would shift the indexes held by other records.
    large_[r->large_index()] = IVec();
  }
  if (value == nullptr) {
    r->len = Record::kRemoved;
    return;
  }
  const size_t room = small ? value->size() : kIndexRoom;
  // A 3-byte value replaced by a 10-byte one needs a new record; a 5-byte value after that fits
  // into the room of 10.
  if (room > r->room) {
    r = new_record(key, room);
    *slot = r;
  }
  if (!small) {
    r->len = Record::kLarge;
    r->set_large_index(static_cast<uint32_t>(large_.size()));
    large_.push_back(*value);
    return;
  }
  r->len = static_cast<uint8_t>(value->size());
  if (!value->empty()) std::memcpy(r->value(), value->data(), value->size());
}

void Batch::insert(Bytes key, std::vector<uint8_t> value) { insert_value(key, IVec::from_vec(std::move(value))); }
void Batch::insert_value(Bytes key, IVec value) { set(key, &value); }
void Batch::insert(std::string_view key, std::string_view value) {
  insert_value(Tree::as_bytes(key), IVec::from_slice(value));
}
void Batch::remove(Bytes key) { set(key, nullptr); }
void Batch::remove(std::string_view key) { remove(Tree::as_bytes(key)); }

// The outer optional is empty when the batch does not mention the key, the inner one when the
// batch removes it. A caller layering the batch over stored data must tell the two apart.
std::optional<std::optional<IVec>> Batch::find(Bytes key) const {
  if (count_ == 0) return std::nullopt;
  void* r = *slot_for(key, hash_of(key));
  if (r == nullptr) return std::nullopt;
  Write w(r, this);
  if (w.removes()) return std::optional<IVec>();
  return std::optional<IVec>(w.value());
}

bool Batch::contains(Bytes key) const { return count_ != 0 && *slot_for(key, hash_of(key)) != nullptr; }

Bytes Batch::Write::key() const { return static_cast<const Record*>(record_)->key_bytes(); }
bool Batch::Write::removes() const { return static_cast<const Record*>(record_)->len == Record::kRemoved; }
// A removal yields an empty value, just like a stored empty value, so ask removes() first.
IVec Batch::Write::value() const {
  const auto* r = static_cast<const Record*>(record_);
  if (r->len == Record::kRemoved) return IVec();
  if (r->len == Record::kLarge) return batch_->large_[r->large_index()];
  return IVec::from_slice(Bytes(r->value(), r->len));
}

}  // namespace kelm
