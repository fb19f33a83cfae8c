/*
 * Builds the larger forms of the byte string and hashes, prints and frees them. A build picks the
 * form by length: up to 38 bytes go inside the value, more go into one allocation holding a count
 * and then the bytes. Copies share that allocation, and the release that drops the last reference
 * ends in free_buffer.
 */
#include "kv/ivec.h"

#include <cstdlib>
#include <cstring>
#include <new>


#include <cstdint>

#include "kv/hot_alloc.h"

namespace kelm {

void IVec::init_shared(const uint8_t* p, size_t n) {
  void* mem = hot_new(sizeof(Buffer) + n);
  advise_huge_pages(mem, sizeof(Buffer) + n);
  auto* buf = new (mem) Buffer{};
  // The count starts at one for this value itself, so the release that finds 1 is the last and
  // frees the buffer.
  buf->refs.store(1, std::memory_order_relaxed);
  std::memcpy(buf->bytes(), p, n);
  u_.sh.tag = kSharedTag;
  u_.sh.off = 0;
  u_.sh.buf = buf;
  u_.sh.len = n;
}

IVec IVec::from_slice(std::span<const uint8_t> bytes) {
  IVec v;
  if (bytes.size() > kInlineCapacity) v.init_shared(bytes.data(), bytes.size());
  else v.init_inline(bytes.data(), bytes.size());
  return v;
}

uint8_t* IVec::init_unset(size_t n) {
  if (n > kInlineCapacity) {
    void* mem = hot_new(sizeof(Buffer) + n);
    auto* buf = new (mem) Buffer{};
    buf->refs.store(1, std::memory_order_relaxed);
    u_.sh.tag = kSharedTag;
    u_.sh.off = 0;
    u_.sh.buf = buf;
    u_.sh.len = n;
    return buf->bytes();
  }
  // Sets the inline tag and zeroes the data; the length is patched in afterwards, since there are
  // no bytes to copy yet.
  init_inline(nullptr, 0);
  u_.in.len = static_cast<uint8_t>(n);
  return u_.in.data;
}

IVec IVec::concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return build(a.size() + b.size(), [&](uint8_t* dst) {
    // An empty span may have a null pointer, which memcpy must not get even for zero bytes.
    if (!a.empty()) std::memcpy(dst, a.data(), a.size());
    if (!b.empty()) std::memcpy(dst + a.size(), b.data(), b.size());
  });
}

IVec IVec::from_vec(std::vector<uint8_t>&& bytes) {
  IVec v = from_slice(std::span<const uint8_t>(bytes));
  // Swapping with a temporary frees the capacity; clear() would keep it.
  std::vector<uint8_t>().swap(bytes);
  return v;
}

void IVec::free_buffer(Buffer* buf) noexcept {
  // The header was built by placement new, so it is destroyed by hand before its raw memory goes
  // back.
  buf->~Buffer();
  hot_free(buf);
}

std::string IVec::debug_bytes(std::span<const uint8_t> bytes, bool alternate) {
  std::string out = "[";
  if (alternate) {
    if (bytes.empty()) return "[]";
    out += "\n";
    for (uint8_t b : bytes) out += "    " + std::to_string(b) + ",\n";
    out += "]";
    return out;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

size_t IVec::hash() const noexcept { return hash_bytes(bytes()); }

size_t IVec::hash_bytes(std::span<const uint8_t> bytes) noexcept {
  // Eight bytes at a time: batches hash every key they stage and look up,
  // and keys run to tens of bytes. The final mix spreads every input bit
  // over the low bits the buckets use.
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  // The length seeds the hash because the tail is zero-padded: {1} and {1, 0} load the same last
  // word and differ only here.
  uint64_t h = 0xcbf29ce484222325ull ^ (static_cast<uint64_t>(n) * kMul);
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  };
  // A 20-byte key takes two rounds here and leaves 4 bytes for the padded tail.
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    mix(w);
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    mix(w);
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

}  // namespace kelm
