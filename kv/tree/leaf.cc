/*
 * Stores a leaf's entries in one buffer, with a key-ordered table over data bytes that lie in the
 * order they were written. Lookups narrow by 8-byte key heads before reading whole keys. A change
 * edits the buffer in place when nothing else holds it and the strings fit; otherwise a builder
 * sized by a first pass over the entries copies them into a new buffer, which replaces the old one
 * as the last step. Slicing and joining use the same two passes, size then copy, while re-encoding
 * keys for another node prefix. Both passes must agree on the sizes, as the builder throws when
 * its room runs out.
 */
#include "kv/tree/leaf.h"

#include "kv/tree/node.h"

#include <algorithm>
#include <limits>
#include <new>

namespace kelm {

namespace {

// Zero padding and the byte swap make integer order follow byte order on a little-endian machine:
// "ab" becomes 0x6162000000000000. Equal words don't prove equal keys, since "a" and "a" followed
// by a zero byte give the same word.
uint64_t head_word(Bytes key) noexcept {
  uint8_t b[8] = {};
  if (!key.empty()) std::memcpy(b, key.data(), key.size() < 8 ? key.size() : 8);
  uint64_t w;
  std::memcpy(&w, b, 8);
  return __builtin_bswap64(w);
}

int compare_bytes(Bytes a, Bytes b) noexcept {
  auto o = IVec::compare(a, b);
  return o < 0 ? -1 : (o > 0 ? 1 : 0);
}

// A key re-encoded from one node prefix to another: `prefix` (the old
// node's first prefix bytes) followed by `stored`, without its first
// `new_len` bytes; written into `out` (which has room for it).
size_t reencoded_size(Bytes prefix, Bytes stored, size_t new_len) {
  // Without this check the unsigned subtraction below would wrap to a huge size.
  if (new_len > prefix.size() + stored.size()) throw NodeDefect{"re-encoded key shorter than its new prefix"};
  return prefix.size() + stored.size() - new_len;
}

}  // namespace

// Finds the first head not below the probe's by bisection, then walks the entries whose heads tie.
// With stored keys "abcdefgh1" and "abcdefgh3" and probe "abcdefgh2", all three heads are equal:
// entry 0 compares lower, entry 1 higher, so the result is {false, 1}.
std::pair<bool, size_t> Leaf::search(Bytes probe) const noexcept {
  const size_t n = size();
  // A leaf without entries may have no buffer at all, so the table must not be touched.
  if (n == 0) return {false, 0};
  const uint64_t w = head_word(probe);
  const uint64_t* h = heads();
  size_t lo = 0, len = n;
  while (len > 0) {
    const size_t half = len / 2;
    if (h[lo + half] < w) {
      lo += half + 1;
      len -= half + 1;
    } else {
      len = half;
    }
  }
  for (size_t i = lo; i < n && h[i] == w; ++i) {
    const int c = compare_bytes(key(i), probe);
    if (c == 0) return {true, i};
    if (c > 0) return {false, i};
    lo = i + 1;
  }
  // Reached when no head ties or every tied key is below the probe; in both cases lo is the
  // insertion point.
  return {false, lo};
}

void Leaf::prefetch_all() const noexcept {
  // The buffer's length is known without reading the buffer (whose header
  // is what is being waited for).
  const uint8_t* p = buf_.data();
  const size_t end = buf_.size();
  for (size_t at = 0; at < end; at += 64) __builtin_prefetch(p + at);
}

bool Leaf::writable_for(size_t bytes) const noexcept {
  // The header may only be read once a buffer is known to exist. Being the sole holder is what
  // makes writing in place invisible to others.
  if (buf_.empty() || !buf_.sole_holder()) return false;
  const Header* h = header();
  return h->count < h->slots && bytes <= h->room - h->used;
}

// `at` must be the insertion point search gave for this key: neither the order nor a duplicate is
// checked here, and a wrong position breaks later searches.
void Leaf::insert(size_t at, Bytes key, const IVec* shared_key, const IVec& value) {
  const size_t n = size();
  if (at > n) throw NodeDefect{"leaf insert past the end"};
  const size_t bytes = LeafBuilder::in_buffer_size(key.size()) + LeafBuilder::in_buffer_size(value.size());
  // A long string needs a slot in own_ rather than buffer bytes, so such an entry goes through the
  // builder.
  const bool short_entry = key.size() < kOwnFrom && value.size() < kOwnFrom;
  if (short_entry && writable_for(bytes)) {
    uint8_t* base = buf_.mutable_data();
    auto* h = reinterpret_cast<Header*>(base);
    auto* hd = reinterpret_cast<uint64_t*>(base + sizeof(Header));
    auto* pl = reinterpret_cast<Place*>(base + sizeof(Header) + h->slots * sizeof(uint64_t));
    // Only the table is shifted to keep key order; the ranges overlap, hence memmove. The new
    // strings are appended after the used data, so no existing offset changes.
    std::memmove(hd + at + 1, hd + at, (n - at) * sizeof(uint64_t));
    std::memmove(pl + at + 1, pl + at, (n - at) * sizeof(Place));
    const uint32_t koff = static_cast<uint32_t>(data_start(h->slots) + h->used);
    if (!key.empty()) std::memcpy(base + koff, key.data(), key.size());
    const uint32_t voff = koff + static_cast<uint32_t>(key.size());
    if (!value.empty()) std::memcpy(base + voff, value.data(), value.size());
    hd[at] = head_word(key);
    pl[at] = Place{koff, static_cast<uint32_t>(key.size()), voff, static_cast<uint32_t>(value.size())};
    h->used += static_cast<uint32_t>(bytes);
    ++h->count;
    return;
  }
  // A leaf that is its buffer's only holder is being changed again and
  // again (a replay, a run of writes): the new buffer keeps room for more.
  const bool growing = !buf_.empty() && buf_.sole_holder();
  // Sums the live strings only, so bytes stranded by earlier erases or value changes are dropped
  // by the rebuild.
  size_t data = bytes;
  for (size_t i = 0; i < n; ++i) {
    data += LeafBuilder::in_buffer_size(this->key(i).size()) + LeafBuilder::in_buffer_size(this->value(i).size());
  }
  // With 10 entries and 400 data bytes after the insert, a growing leaf gets 11 + 5 = 16 slots and
  // 600 bytes of room, so the next inserts can go in place.
  LeafBuilder b(n + 1, data, growing ? std::max<size_t>(4, n / 2) : 0, growing ? data / 2 : 0);
  for (size_t i = 0; i < at; ++i) b.add_from(*this, i);
  b.add(key, shared_key, value.bytes(), &value);
  for (size_t i = at; i < n; ++i) b.add_from(*this, i);
  *this = b.finish();
}

void Leaf::set_value(size_t at, const IVec& value) {
  const size_t n = size();
  if (at >= n) throw NodeDefect{"leaf value past the end"};
  if (in_buffer(at) && value.size() < kOwnFrom && buf_.sole_holder()) {
    uint8_t* base = buf_.mutable_data();
    auto* h = reinterpret_cast<Header*>(base);
    auto* pl = reinterpret_cast<Place*>(base + sizeof(Header) + h->slots * sizeof(uint64_t));
    Place& p = pl[at];
    // The recorded length shrinks with the value, and the freed tail is not tracked: a 10-byte
    // value replaced by 4 bytes and then by 8 takes the append path below, as 8 exceeds 4.
    if (value.size() <= p.val_len) {
      if (!value.empty()) std::memmove(base + p.val_off, value.data(), value.size());
      p.val_len = static_cast<uint32_t>(value.size());
      return;
    }
    // An empty value never gets here, as it fits any old length. The old value's bytes stay
    // counted in `used` until a rebuild.
    if (value.size() <= h->room - h->used) {
      const uint32_t off = static_cast<uint32_t>(data_start(h->slots) + h->used);
      std::memcpy(base + off, value.data(), value.size());
      p.val_off = off;
      p.val_len = static_cast<uint32_t>(value.size());
      h->used += static_cast<uint32_t>(value.size());
      return;
    }
  }
  const bool growing = buf_.sole_holder();
  size_t data = LeafBuilder::in_buffer_size(value.size());
  for (size_t i = 0; i < n; ++i) {
    data += LeafBuilder::in_buffer_size(key(i).size());
    if (i != at) data += LeafBuilder::in_buffer_size(this->value(i).size());
  }
  LeafBuilder b(n, data, growing ? std::max<size_t>(4, n / 2) : 0, growing ? data / 2 : 0);
  for (size_t i = 0; i < n; ++i) {
    if (i != at) {
      b.add_from(*this, i);
      continue;
    }
    const Place& p = places()[i];
    // A long key is passed on as its shared string. The pointer into own_ stays valid because this
    // leaf is replaced only after the builder is done.
    b.add(key(i), (p.key_len & kOwn) ? &own_[p.key_off] : nullptr, value.bytes(), &value);
  }
  *this = b.finish();
}

void Leaf::erase(size_t at) {
  const size_t n = size();
  if (at >= n) throw NodeDefect{"leaf erase past the end"};
  // An entry with a long string is rebuilt instead, which drops that string and renumbers own_. In
  // place, own_ is untouched, so the other entries' indexes still hold.
  if (in_buffer(at) && buf_.sole_holder()) {
    uint8_t* base = buf_.mutable_data();
    auto* h = reinterpret_cast<Header*>(base);
    auto* hd = reinterpret_cast<uint64_t*>(base + sizeof(Header));
    auto* pl = reinterpret_cast<Place*>(base + sizeof(Header) + h->slots * sizeof(uint64_t));
    std::memmove(hd + at, hd + at + 1, (n - at - 1) * sizeof(uint64_t));
    std::memmove(pl + at, pl + at + 1, (n - at - 1) * sizeof(Place));
    --h->count;  // the entry's bytes stay unused until the next rebuild
    return;
  }
  size_t data = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i != at) data += LeafBuilder::in_buffer_size(key(i).size()) + LeafBuilder::in_buffer_size(value(i).size());
  }
  // No spare room is asked for, so an insert that follows this rebuild has to build again.
  LeafBuilder b(n - 1, data);
  for (size_t i = 0; i < n; ++i) {
    if (i != at) b.add_from(*this, i);
  }
  *this = b.finish();
}

namespace {

// Adds entries [from, to) of `src` to `b`, each key re-encoded from
// `old_prefix` to `new_len` bytes of prefix.
void add_reencoded(LeafBuilder& b, const Leaf& src, size_t from, size_t to, Bytes old_prefix, size_t new_len,
                   HotVector<uint8_t>& scratch) {
  for (size_t i = from; i < to; ++i) {
    // Equal lengths are taken to mean the same prefix, so the stored key is kept without looking
    // at its bytes.
    if (old_prefix.size() == new_len) {
      b.add_from(src, i);
      continue;
    }
    const Bytes stored = src.key(i);
    // With old prefix "user:" and stored key "42", a new length of 3 stores "r:42" and a new
    // length of 6 stores "2".
    const size_t n = reencoded_size(old_prefix, stored, new_len);
    scratch.resize(old_prefix.size() + stored.size());
    if (!old_prefix.empty()) std::memcpy(scratch.data(), old_prefix.data(), old_prefix.size());
    if (!stored.empty()) std::memcpy(scratch.data() + old_prefix.size(), stored.data(), stored.size());
    const Bytes key(scratch.data() + new_len, n);
    // Passing the shared string lets the new leaf hold the same long value instead of copying its
    // bytes.
    if (src.value(i).size() >= Leaf::kOwnFrom) {
      const IVec v = src.value_ivec(i);
      b.add(key, nullptr, v.bytes(), &v);
    } else {
      b.add(key, nullptr, src.value(i), nullptr);
    }
  }
}

// Must count what add_reencoded will write, using the length after re-encoding: a 1020-byte stored
// key that regains a 10-byte prefix becomes 1030 bytes, moves to own_ and counts as 0 here.
size_t data_of(const Leaf& l, size_t from, size_t to, Bytes old_prefix, size_t new_len) {
  size_t data = 0;
  for (size_t i = from; i < to; ++i) {
    const size_t klen = old_prefix.size() == new_len ? l.key(i).size() : reencoded_size(old_prefix, l.key(i), new_len);
    data += LeafBuilder::in_buffer_size(klen) + LeafBuilder::in_buffer_size(l.value(i).size());
  }
  return data;
}

}  // namespace

Leaf Leaf::slice(size_t from, size_t to, Bytes old_prefix, size_t new_prefix_len) const {
  if (from > to || to > size()) throw NodeDefect{"leaf slice out of range"};
  LeafBuilder b(to - from, data_of(*this, from, to, old_prefix, new_prefix_len));
  HotVector<uint8_t> scratch;
  add_reencoded(b, *this, from, to, old_prefix, new_prefix_len, scratch);
  return b.finish();
}

// Keys are not compared across the two leaves: all of `left` must sort below all of `right`, or
// the result's table is out of order.
Leaf Leaf::concat(const Leaf& left, Bytes left_prefix, const Leaf& right, Bytes right_prefix, size_t new_prefix_len) {
  const size_t nl = left.size(), nr = right.size();
  LeafBuilder b(nl + nr, data_of(left, 0, nl, left_prefix, new_prefix_len) +
                             data_of(right, 0, nr, right_prefix, new_prefix_len));
  HotVector<uint8_t> scratch;
  add_reencoded(b, left, 0, nl, left_prefix, new_prefix_len, scratch);
  add_reencoded(b, right, 0, nr, right_prefix, new_prefix_len, scratch);
  return b.finish();
}

std::string Leaf::debug() const {
  std::string keys = "[", values = "[";
  for (size_t i = 0; i < size(); ++i) {
    keys += (i ? ", " : "") + IVec::debug_bytes(key(i));
    values += (i ? ", " : "") + IVec::debug_bytes(value(i));
  }
  return "Leaf { keys: " + keys + "], values: " + values + "] }";
}

LeafBuilder::LeafBuilder(size_t entries, size_t data_bytes, size_t spare_slots, size_t spare_bytes) {
  slots_ = entries + spare_slots;
  // No buffer is made for zero slots. add then throws on its slot check before it can use the null
  // base_.
  if (slots_ == 0) return;
  // The table takes 16 bytes of header plus 24 per slot, so 4 slots put the data at offset 112.
  const size_t start = Leaf::data_start(slots_);
  const size_t total = start + data_bytes + spare_bytes;
  // Offsets are 32-bit and a length's top bit marks an own string: the
  // buffer stays well below both.
  if (total >= Leaf::kOwn || slots_ >= Leaf::kOwn) throw NodeDefect{"leaf buffer too large"};
  leaf_.buf_ = IVec::build(total, [](uint8_t*) {});
  base_ = leaf_.buf_.mutable_data();
  auto* h = reinterpret_cast<Leaf::Header*>(base_);
  *h = Leaf::Header{0, static_cast<uint32_t>(slots_), 0, static_cast<uint32_t>(data_bytes + spare_bytes)};
}

uint32_t LeafBuilder::put(Bytes s, const IVec* shared, uint32_t& len_out) {
  if (s.size() >= Leaf::kOwnFrom) {
    leaf_.own_.push_back(shared ? *shared : IVec::from_slice(s));
    // The length field holds just the flag; the real length comes from the string in own_, and the
    // returned value is its index there, not an offset.
    len_out = Leaf::kOwn;
    return static_cast<uint32_t>(leaf_.own_.size() - 1);
  }
  auto* h = reinterpret_cast<Leaf::Header*>(base_);
  if (s.size() > h->room - h->used) throw NodeDefect{"leaf builder past its room"};
  const uint32_t off = static_cast<uint32_t>(Leaf::data_start(h->slots) + h->used);
  if (!s.empty()) std::memcpy(base_ + off, s.data(), s.size());
  h->used += static_cast<uint32_t>(s.size());
  len_out = static_cast<uint32_t>(s.size());
  return off;
}

// Entries must arrive in ascending key order, which is not checked. The head is stored for long
// keys too, so search treats them like short ones.
void LeafBuilder::add(Bytes key, const IVec* shared_key, Bytes value, const IVec* shared_value) {
  if (count_ >= slots_) throw NodeDefect{"leaf builder past its entries"};
  Leaf::Place p{};
  p.key_off = put(key, shared_key, p.key_len);
  p.val_off = put(value, shared_value, p.val_len);
  auto* h = reinterpret_cast<Leaf::Header*>(base_);
  reinterpret_cast<uint64_t*>(base_ + sizeof(Leaf::Header))[count_] = head_word(key);
  // The places start after all slots, not after the entries added so far, so the table's layout is
  // fixed from the start.
  reinterpret_cast<Leaf::Place*>(base_ + sizeof(Leaf::Header) + h->slots * sizeof(uint64_t))[count_] = p;
  h->count = static_cast<uint32_t>(++count_);
}

void LeafBuilder::add_from(const Leaf& from, size_t i) {
  const Leaf::Place& p = from.places()[i];
  const IVec* sk = (p.key_len & Leaf::kOwn) ? &from.own_[p.key_off] : nullptr;
  const IVec* sv = (p.val_len & Leaf::kOwn) ? &from.own_[p.val_off] : nullptr;
  add(from.key(i), sk, from.value(i), sv);
}

// Ends the builder's use: the buffer moves out and base_ is cleared, so add must not follow. With
// nothing added, a buffer made for spare slots is discarded and the result is a plain empty leaf.
Leaf LeafBuilder::finish() {
  base_ = nullptr;
  if (count_ == 0) return Leaf();
  return std::move(leaf_);
}

}  // namespace kelm
