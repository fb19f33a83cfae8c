// IVec: the engine's immutable byte string.
//
// Up to kInlineCapacity (38) bytes live inside the value itself, so keys up to
// the size of a text id with its prefix (the keys of most trees) and counters
// never allocate, and copying a node's keys touches no shared count. Longer
// strings live in one shared buffer with an atomic reference count followed
// by the bytes (a slice may use part of a buffer); copying one costs one
// atomic increment. Equality and order look at the bytes only (unsigned,
// bytewise, shorter first on a common prefix), never at the form.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// A view of bytes: keys and values as callers hand them in.
using Bytes = std::span<const uint8_t>;

class IVec {
 public:
  static constexpr size_t kInlineCapacity = 38;

  IVec() noexcept { init_inline(nullptr, 0); }
  IVec(const IVec& other) noexcept {
    std::memcpy(static_cast<void*>(&u_), &other.u_, sizeof u_);
    retain();
  }
  IVec(IVec&& other) noexcept {
    std::memcpy(static_cast<void*>(&u_), &other.u_, sizeof u_);
    other.init_inline(nullptr, 0);
  }
  IVec& operator=(const IVec& other) noexcept {
    if (this != &other) {
      other.retain();
      release();
      std::memcpy(static_cast<void*>(&u_), &other.u_, sizeof u_);
    }
    return *this;
  }
  IVec& operator=(IVec&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(static_cast<void*>(&u_), &other.u_, sizeof u_);
      other.init_inline(nullptr, 0);
    }
    return *this;
  }
  ~IVec() { release(); }

  static IVec from_slice(std::span<const uint8_t> bytes);
  static IVec from_slice(std::string_view bytes) {
    return from_slice(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // Copies the bytes (inline or into a new shared buffer) and releases the
  // vector's storage; the vector is never adopted as the shared buffer.
  static IVec from_vec(std::vector<uint8_t>&& bytes);
  // The bytes of `a` followed by those of `b`, built in place.
  static IVec concat(std::span<const uint8_t> a, std::span<const uint8_t> b);
  // `n` bytes written in place by `fill(dst)`, `dst` pointing at all n of
  // them (no copy of a buffer built elsewhere).
  template <class F>
  static IVec build(size_t n, F&& fill) {
    IVec v;
    fill(v.init_unset(n));
    return v;
  }
  // Bytes [off, off + len) of `whole` (which must hold them). A slice too
  // long to be inline shares `whole`'s buffer (one reference more, no copy),
  // and keeps all of that buffer alive while it lives.
  static IVec slice(const IVec& whole, size_t off, size_t len) {
    if (len <= kInlineCapacity) {
      IVec v;
      v.init_inline(whole.data() + off, len);
      return v;
    }
    const uint64_t at = whole.u_.sh.off + off;
    if (at > UINT32_MAX) return from_slice(whole.bytes().subspan(off, len));
    IVec v(whole);
    v.u_.sh.off = static_cast<uint32_t>(at);
    v.u_.sh.len = len;
    return v;
  }

  const uint8_t* data() const noexcept { return is_inline() ? u_.in.data : u_.sh.buf->bytes() + u_.sh.off; }
  size_t size() const noexcept { return is_inline() ? u_.in.len : u_.sh.len; }
  bool empty() const noexcept { return size() == 0; }
  std::span<const uint8_t> bytes() const noexcept { return {data(), size()}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data()), size()}; }
  uint8_t operator[](size_t i) const noexcept { return data()[i]; }

  bool is_inline() const noexcept { return u_.in.tag == kInlineTag; }

  // Whether this is the only holder of its shared buffer (no copy, no slice
  // of it lives elsewhere); false for an inline string. Only then may its
  // bytes be written, through mutable_data: nothing else can read them.
  bool sole_holder() const noexcept {
    return !is_inline() && u_.sh.buf->refs.load(std::memory_order_acquire) == 1;
  }
  uint8_t* mutable_data() noexcept { return u_.sh.buf->bytes() + u_.sh.off; }

  friend bool operator==(const IVec& a, const IVec& b) noexcept {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }
  friend std::strong_ordering operator<=>(const IVec& a, const IVec& b) noexcept { return compare(a.bytes(), b.bytes()); }

  // The engine's key order over plain byte slices. Inline, with the first
  // eight bytes compared as one big-endian word: tree searches call this for
  // every probe, and most probes differ there. Shorter common lengths (the
  // short separators of index nodes) are compared bytewise in place.
  static std::strong_ordering compare(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    if (n < 8) {
      for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? std::strong_ordering::less : std::strong_ordering::greater;
      }
      return a.size() <=> b.size();
    }
    uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? std::strong_ordering::less
                                                                     : std::strong_ordering::greater;
    const int c = std::memcmp(a.data() + 8, b.data() + 8, n - 8);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.size() <=> b.size();
  }

  // "[1, 2, 255]"; the alternate form puts each byte on its own indented line.
  std::string debug(bool alternate = false) const { return debug_bytes(bytes(), alternate); }
  static std::string debug_bytes(std::span<const uint8_t> bytes, bool alternate = false);

  // Of the length and the bytes, eight at a time; for in-memory tables only
  // (never stored). Equal strings hash equally in either form.
  size_t hash() const noexcept;
  // hash() of an IVec holding `bytes`.
  static size_t hash_bytes(std::span<const uint8_t> bytes) noexcept;

  // Reference count of the shared buffer (1 for inline values); tests only.
  uint64_t ref_count_for_test() const noexcept { return is_inline() ? 1 : u_.sh.buf->refs.load(); }

 private:
  static constexpr uint8_t kInlineTag = 0;
  static constexpr uint8_t kSharedTag = 1;

  struct Buffer {
    std::atomic<uint64_t> refs;
    uint8_t* bytes() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }
  };

  void init_inline(const uint8_t* p, size_t n) noexcept {
    u_.in.tag = kInlineTag;
    u_.in.len = static_cast<uint8_t>(n);
    std::memset(u_.in.data, 0, kInlineCapacity);
    if (n) std::memcpy(u_.in.data, p, n);
  }
  void init_shared(const uint8_t* p, size_t n);
  // Room for n bytes, inline or in a new shared buffer, left unwritten.
  uint8_t* init_unset(size_t n);
  // Copies, moves and drops happen on every read and write path: they are
  // inline, and only freeing a buffer is a call.
  void retain() const noexcept {
    if (is_inline()) return;
    uint64_t prev = u_.sh.buf->refs.fetch_add(1, std::memory_order_relaxed);
    if (prev == UINT64_MAX) std::abort();  // a wrapped count would free live bytes
  }
  void release() noexcept {
    if (is_inline()) return;
    Buffer* buf = u_.sh.buf;
    if (buf->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_buffer(buf);
    init_inline(nullptr, 0);
  }
  static void free_buffer(Buffer* buf) noexcept;

  union {
    struct {
      uint8_t tag;
      uint8_t len;
      uint8_t data[kInlineCapacity];
    } in;
    struct {
      uint8_t tag;
      uint32_t off;  // where this string starts in the buffer
      Buffer* buf;
      uint64_t len;
    } sh;
  } u_;
};

// Hash and equality of IVecs that also take plain bytes, so that a table
// keyed by IVec is searched without building one.
struct IVecHash {
  using is_transparent = void;
  size_t operator()(const IVec& v) const noexcept { return v.hash(); }
  size_t operator()(std::span<const uint8_t> bytes) const noexcept { return IVec::hash_bytes(bytes); }
};

struct IVecEqual {
  using is_transparent = void;
  static std::span<const uint8_t> of(const IVec& v) noexcept { return v.bytes(); }
  static std::span<const uint8_t> of(std::span<const uint8_t> b) noexcept { return b; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const auto x = of(a), y = of(b);
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
  }
};

}  // namespace kelm
