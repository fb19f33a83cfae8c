// kelm::Leaf: the entries of a leaf node, keys and values together in one
// buffer with a table of where each lies.
//
//   buffer (the bytes of one shared IVec, 8-aligned):
//   ┌────────┬──────────────────┬───────────────────────────┬──────────────────────────┐
//   │ header │ heads[slots]     │ places[slots]             │ data[room]               │
//   │ count, │ first 8 key      │ key offset, key length,   │ key 0 value 0 key 1 ...  │
//   │ slots, │ bytes of entry i │ value offset, value length│ (`used` bytes written)   │
//   │ used,  │ (big-endian)     │ of entry i                │                          │
//   │ room   │                  │                           │                          │
//   └────────┴──────────────────┴───────────────────────────┴──────────────────────────┘
//
// Entries are in ascending key order in the table; the stored keys are
// encoded (the node's prefix removed). A key or value of kOwnFrom bytes or
// more is not copied into the buffer: it stays a shared string of its own
// (`own_`, its place naming it), so a leaf holding a large value is not
// copied whole on every change. Everything shorter costs no allocation and
// no reference count of its own.
//
// Copying a Leaf shares the buffer: one reference for the whole leaf. A
// value handed out as an IVec is a slice of the buffer (one reference to the
// leaf's buffer, no bytes copied) and keeps the buffer alive while it lives;
// a reader in place (under an epoch guard) takes no reference at all.
//
// Changes (insert, set_value, erase) are made on private copies only. They
// write the buffer in place when this leaf is its only holder and it has
// room, and otherwise build a new buffer with the change: a buffer that
// anything else holds (an installed node, a value handed out) never changes.
// A change that throws (a defect found first, or no memory) leaves the leaf
// as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "kv/hot_alloc.h"
#include "kv/ivec.h"

namespace kelm {

using Bytes = std::span<const uint8_t>;

class Leaf {
 public:
  // Keys and values this long or longer keep a shared string of their own.
  static constexpr size_t kOwnFrom = 1024;

  Leaf() = default;

  size_t size() const noexcept { return buf_.empty() ? 0 : header()->count; }
  bool empty() const noexcept { return size() == 0; }

  // Entry i's stored key and value, in place.
  Bytes key(size_t i) const noexcept { return string(places()[i].key_off, places()[i].key_len); }
  Bytes value(size_t i) const noexcept { return string(places()[i].val_off, places()[i].val_len); }
  // The first eight bytes of key i as one big-endian word, zero-padded: a
  // word below another means a key below the other.
  uint64_t head(size_t i) const noexcept { return heads()[i]; }
  // As shared strings: inline when short, else a slice of the buffer (or
  // the entry's own string).
  IVec key_ivec(size_t i) const { return ivec(places()[i].key_off, places()[i].key_len); }
  IVec value_ivec(size_t i) const { return ivec(places()[i].val_off, places()[i].val_len); }

  // (found, position) of an encoded key: its position, or the insertion
  // point that keeps the keys ascending. Compares heads, and whole keys only
  // where heads tie.
  std::pair<bool, size_t> search(Bytes probe) const noexcept;

  // Changes of a private copy (see the top of the file).
  void insert(size_t at, Bytes key, const IVec* shared_key, const IVec& value);
  void set_value(size_t at, const IVec& value);
  void erase(size_t at);

  // Entries [from, to), each key re-encoded from the node prefix
  // `old_prefix` to a prefix of `new_prefix_len` bytes (unchanged when the
  // lengths are equal), as a new leaf.
  Leaf slice(size_t from, size_t to, Bytes old_prefix, size_t new_prefix_len) const;
  // This leaf's entries followed by `right`'s, each re-encoded as in slice.
  static Leaf concat(const Leaf& left, Bytes left_prefix, const Leaf& right, Bytes right_prefix,
                     size_t new_prefix_len);

  // Starts the loads of the buffer's table and the first entries' bytes.
  void prefetch() const noexcept {
    if (buf_.empty()) return;
    const uint8_t* p = buf_.data();
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
    __builtin_prefetch(p + 128);
  }
  // Starts the loads of the whole buffer (a scan reads all of it).
  void prefetch_all() const noexcept;
  // Bytes of the buffer (tests and diagnostics).
  size_t buffer_size() const noexcept { return buf_.size(); }
  // Whether the two leaves share one buffer (tests).
  bool shares_buffer_with(const Leaf& other) const noexcept {
    return !buf_.empty() && buf_.data() == other.buf_.data();
  }

  std::string debug() const;

 private:
  friend class LeafBuilder;

  struct Header {
    uint32_t count;  // entries
    uint32_t slots;  // entries the table has room for
    uint32_t used;   // data bytes written
    uint32_t room;   // data bytes
  };
  struct Place {
    uint32_t key_off;  // from the buffer's start; with kOwn in the length: the index in own_
    uint32_t key_len;
    uint32_t val_off;
    uint32_t val_len;
  };
  static constexpr uint32_t kOwn = 1u << 31;

  const Header* header() const noexcept { return reinterpret_cast<const Header*>(buf_.data()); }
  const uint64_t* heads() const noexcept { return reinterpret_cast<const uint64_t*>(buf_.data() + sizeof(Header)); }
  const Place* places() const noexcept {
    return reinterpret_cast<const Place*>(buf_.data() + sizeof(Header) + header()->slots * sizeof(uint64_t));
  }
  Bytes string(uint32_t off, uint32_t len) const noexcept {
    if (len & kOwn) return own_[off].bytes();
    return {buf_.data() + off, len};
  }
  IVec ivec(uint32_t off, uint32_t len) const {
    if (len & kOwn) return own_[off];
    return IVec::slice(buf_, off, len);
  }
  static size_t data_start(size_t slots) noexcept { return sizeof(Header) + slots * (sizeof(uint64_t) + sizeof(Place)); }
  // Whether entry i's strings both lie in the buffer.
  bool in_buffer(size_t i) const noexcept { return !((places()[i].key_len | places()[i].val_len) & kOwn); }
  // Room for one more entry of `bytes` data bytes, written in place.
  bool writable_for(size_t bytes) const noexcept;

  IVec buf_;               // empty: no entries
  HotVector<IVec> own_;    // strings of kOwnFrom bytes or more
};

// Builds a leaf entry by entry, in ascending key order, into one buffer
// sized for the entries announced (room for `spare_slots` more entries and
// `spare_bytes` more data bytes on top, for changes in place after).
class LeafBuilder {
 public:
  LeafBuilder(size_t entries, size_t data_bytes, size_t spare_slots = 0, size_t spare_bytes = 0);
  // A string is copied into the buffer when short; a long one is kept as
  // the shared string given, or copied into one of its own.
  void add(Bytes key, const IVec* shared_key, Bytes value, const IVec* shared_value);
  void add(const IVec& key, const IVec& value) { add(key.bytes(), &key, value.bytes(), &value); }
  void add(Bytes key, Bytes value) { add(key, nullptr, value, nullptr); }
  // Entry i of `from` as it is.
  void add_from(const Leaf& from, size_t i);
  size_t added() const { return count_; }
  Leaf finish();

  // Data bytes a string takes in the buffer (0 for one kept on its own).
  static size_t in_buffer_size(size_t len) { return len >= Leaf::kOwnFrom ? 0 : len; }

 private:
  uint32_t put(Bytes s, const IVec* shared, uint32_t& len_out);
  Leaf leaf_;
  uint8_t* base_ = nullptr;
  size_t count_ = 0;
  size_t slots_ = 0;
};

}  // namespace kelm
