/*
 * Orders, compares, hashes, prints, encodes and decodes a tagged value, mostly by switching on
 * kind() and recursing into lists and objects. cmp and the total order share the walk in
 * generic_cmp and part only where an Int meets a Float. Both hashes send a byte stream through one
 * hasher keyed once per process, so their results compare only within that process. MessagePack
 * and JSON output carries no type tag, so the decoders choose a kind from the shape of an array:
 * bytes first, then name/value pairs, then a plain list. The encoders do not call the validate
 * functions; a caller that needs those limits runs them first.
 */
#include "storage/property_value.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/float_text.h"
#include "common/io_error.h"
#include "common/le_bytes.h"
#include "common/utf8.h"

namespace zudizid {
namespace {

using MKind = common::msgpack::Kind;
namespace mp = common::msgpack;
namespace js = common::json;

// Kinds ranked for ordering: List sorts below Object although its index is higher.
int rank(PropertyValue::Kind k) {
  // Int and Float share a rank so that a mixed pair gets past the rank test in generic_cmp and is
  // settled by the number comparator.
  switch (k) {
    case PropertyValue::Kind::Null: return 0;
    case PropertyValue::Kind::Bool: return 1;
    case PropertyValue::Kind::Int:
    case PropertyValue::Kind::Float: return 2;
    case PropertyValue::Kind::String: return 3;
    case PropertyValue::Kind::Bytes: return 4;
    case PropertyValue::Kind::List: return 5;
    case PropertyValue::Kind::Object: return 6;
  }
  // Reached only for a kind outside the enumerators. Seven still fits the three bits that
  // order_prefix gives to the rank.
  return 7;
}

// Compares the common length as unsigned bytes and lets the size decide a tie, so "ab" sorts
// before "abc". For valid UTF-8 this is also code point order.
std::weak_ordering bytes_cmp(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  // An empty vector may have a null data(), which memcmp must not be given even for zero bytes, so
  // the call is skipped when n is 0.
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.size() <=> b.size();
}

// The view borrows the vector's storage and must not outlive it or a change to it. The cast to
// char does not affect order, since memcmp compares unsigned bytes.
std::string_view as_view(const PropertyBytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Makes doubles totally ordered: NaN equals NaN and lies above +inf. -0.0 and 0.0 come out
// equivalent because neither is less than the other.
std::weak_ordering float_cmp(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) {
    if (na && nb) return std::weak_ordering::equivalent;
    return na ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Int against Float as `cmp` defines it: convert, NaN on either side is Equal.
std::weak_ordering int_float_cmp(int64_t i, double d) {
  if (std::isnan(d)) return std::weak_ordering::equivalent;
  // The conversion rounds to the nearest double, so Int 2^53+1 becomes 2^53 and is equivalent to
  // Float 2^53 here. exact_int_float keeps those two apart.
  return float_cmp(static_cast<double>(i), d);
}

// Exact comparison of an integer with a non-NaN double.
std::weak_ordering exact_int_float(int64_t i, double d) {
  // The literal is 2^63, one above the largest int64, so a double from there up, +inf included,
  // exceeds any Int. The lower test is strict because -2^63 is itself an int64. Together they keep
  // the cast below in range, where it would otherwise be undefined.
  if (d >= 9223372036854775808.0) return std::weak_ordering::less;
  if (d < -9223372036854775808.0) return std::weak_ordering::greater;
  double t = std::trunc(d);  // in [-2^63, 2^63): representable as int64
  auto ti = static_cast<int64_t>(t);
  // Differing whole parts settle the order: 2 against 3.5 compares 2 with 3 and is less.
  if (i != ti) return i < ti ? std::weak_ordering::less : std::weak_ordering::greater;
  // With equal whole parts the fraction decides. For -3 against -3.5, t is -3 and d lies below it,
  // so the Int is greater; for 3 against 3.5, d lies above t and the Int is less.
  if (d > t) return std::weak_ordering::less;
  if (d < t) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering total_cmp(const PropertyValue& a, const PropertyValue& b);

// Number comparator of the total order. Both values must be Int or Float, since the accessors
// throw on another kind. Mixed pairs avoid rounding by going through exact_int_float, after NaN
// has been dealt with, because that function requires a non-NaN double.
std::weak_ordering number_total_cmp(const PropertyValue& a, const PropertyValue& b) {
  using K = PropertyValue::Kind;
  if (a.kind() == K::Int && b.kind() == K::Int) return a.as_int() <=> b.as_int();
  if (a.kind() == K::Float && b.kind() == K::Float) return float_cmp(a.as_float(), b.as_float());
  if (a.kind() == K::Int) {
    double d = b.as_float();
    if (std::isnan(d)) return std::weak_ordering::less;
    return exact_int_float(a.as_int(), d);
  }
  double d = a.as_float();
  if (std::isnan(d)) return std::weak_ordering::greater;
  // Here a is the Float and b the Int, so the result arrives with its sides swapped. Comparing
  // literal 0 with an ordering reverses it: less becomes greater.
  return 0 <=> exact_int_float(b.as_int(), d);
}

// The walk shared by both orders. elem compares nested values and numbers compares two numeric
// values; they must belong to the same order, or a number inside a list would follow other rules
// than one at the top.
template <class ElemCmp>
std::weak_ordering generic_cmp(const PropertyValue& a, const PropertyValue& b, ElemCmp elem,
                               std::weak_ordering (*numbers)(const PropertyValue&, const PropertyValue&)) {
  using K = PropertyValue::Kind;
  int ra = rank(a.kind()), rb = rank(b.kind());
  if (ra != rb) return ra <=> rb;
  // Equal ranks mean equal kinds except for Int with Float, so in the other cases the accessor
  // chosen for a is valid for b too.
  switch (a.kind()) {
    case K::Null: return std::weak_ordering::equivalent;
    case K::Bool: return a.as_bool() <=> b.as_bool();
    case K::Int:
    case K::Float: return numbers(a, b);
    case K::String: return bytes_cmp(a.as_string(), b.as_string());
    case K::Bytes: return bytes_cmp(as_view(a.as_bytes()), as_view(b.as_bytes()));
    case K::List: {
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      size_t n = std::min(x.size(), y.size());
      for (size_t k = 0; k < n; ++k)
        if (auto c = elem(x[k], y[k]); c != 0) return c;
      // The shared positions are all equivalent here, so a list that is a prefix of the other
      // sorts first and two empty lists are equivalent.
      return x.size() <=> y.size();
    }
    case K::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      size_t n = std::min(x.size(), y.size());
      for (size_t k = 0; k < n; ++k) {
        // Fields are compared by position, name before value, and are not looked up by name. The
        // same fields stored in another order therefore compare as different objects.
        if (auto c = bytes_cmp(x[k].first, y[k].first); c != 0) return c;
        if (auto c = elem(x[k].second, y[k].second); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
  }
  return std::weak_ordering::equivalent;
}

// Number comparator behind cmp. It matches number_total_cmp for two Ints or two Floats; only mixed
// pairs differ, by going through the rounding conversion.
std::weak_ordering part_numbers(const PropertyValue& a, const PropertyValue& b) {
  using K = PropertyValue::Kind;
  if (a.kind() == K::Int && b.kind() == K::Int) return a.as_int() <=> b.as_int();
  if (a.kind() == K::Float && b.kind() == K::Float) return float_cmp(a.as_float(), b.as_float());
  if (a.kind() == K::Int) return int_float_cmp(a.as_int(), b.as_float());
  return 0 <=> int_float_cmp(b.as_int(), a.as_float());
}

// Passes itself as the element comparator, so exact number order holds at any depth.
std::weak_ordering total_cmp(const PropertyValue& a, const PropertyValue& b) {
  return generic_cmp(a, b, total_cmp, number_total_cmp);
}

// ---- hash

uint64_t process_hash_key() {
  // A function-local static is initialised once, even with concurrent first calls, so all hashers
  // in the process start from one key. A hash must not be stored and compared in a later process,
  // where the key will differ.
  static const uint64_t key = [] {
    uint64_t k = 0;
    // If getrandom fails or fills fewer than eight bytes, the address of k mixed with a constant
    // becomes the key, so hashing has no error path of its own.
    if (getrandom(&k, sizeof k, 0) != static_cast<ssize_t>(sizeof k))
      k = reinterpret_cast<uintptr_t>(&k) ^ 0x9E3779B97F4A7C15ull;
    return k;
  }();
  return key;
}

// Keyed 64-bit stream hash: 8-byte words folded with multiply-rotate, then a
// final avalanche. Not cryptographic; resists accidental clustering only.
class StreamHasher final : public HashSink {
 public:
  explicit StreamHasher(uint64_t key) : h_(key ^ 0x243F6A8885A308D3ull) {}
  // Collects input into eight-byte words, so the result depends on the bytes and not on how calls
  // split them: "ab" then "c" hashes like "abc". With 5 bytes buffered and 10 arriving, 3 complete
  // a word that is mixed and the other 7 stay buffered.
  void write(const void* data, size_t len) override {
    const auto* p = static_cast<const uint8_t*>(data);
    total_ += len;
    while (len) {
      size_t take = std::min(len, size_t{8} - fill_);
      std::memcpy(reinterpret_cast<uint8_t*>(&buf_) + fill_, p, take);
      fill_ += take;
      p += take;
      len -= take;
      if (fill_ == 8) {
        mix(buf_);
        // Clearing the word matters as well as resetting fill_: finish mixes the whole of buf_,
        // and stale bytes behind a short tail would change the hash.
        buf_ = 0;
        fill_ = 0;
      }
    }
  }
  // Call once, after the last write, since it mixes into h_ and does not reset the hasher.
  uint64_t finish() {
    // At most 7 bytes are pending here. Mixing in their count, and the total length below,
    // separates a short tail from the same tail followed by zero bytes.
    mix(buf_ ^ (static_cast<uint64_t>(fill_) << 56));
    uint64_t h = h_ ^ total_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
  }

 private:
  void mix(uint64_t w) {
    h_ ^= w * 0x9E3779B97F4A7C15ull;
    // The rotate and multiply make the result depend on word order, and the added constant moves
    // the state off zero even when both the state and the word are zero.
    h_ = std::rotl(h_, 27) * 0x94D049BB133111EBull + 0x52DCE729;
  }
  uint64_t h_;
  uint64_t buf_ = 0;
  size_t fill_ = 0;
  uint64_t total_ = 0;
};

// Writes a fixed little-endian form, so the stream given to a HashSink does not depend on the
// host's byte order.
void put_u64(HashSink& sink, uint64_t v) {
  uint8_t b[8];
  common::store_le<uint64_t>(b, v);
  sink.write(b, 8);
}

// ---- debug text

class DebugPrinter {
 public:
  // Keeps a reference to out and appends to it, so the string must outlive the printer.
  DebugPrinter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  // Recurses through tuple and seq; the nesting level lives in indent_, which each pretty seq
  // raises and restores around its elements.
  void value(const PropertyValue& v) {
    using K = PropertyValue::Kind;
    switch (v.kind()) {
      case K::Null: out_ += "Null"; return;
      case K::Bool: return tuple("Bool", [&] { out_ += v.as_bool() ? "true" : "false"; });
      case K::Int: return tuple("Int", [&] { fmt::format_to(std::back_inserter(out_), "{}", v.as_int()); });
      case K::Float: return tuple("Float", [&] { common::append_float_debug(out_, v.as_float()); });
      case K::String: return tuple("String", [&] { out_ += common::debug_quote(v.as_string()); });
      case K::Bytes:
        return tuple("Bytes", [&] {
          const auto& b = v.as_bytes();
          seq('[', ']', b.size(), [&](size_t k) { fmt::format_to(std::back_inserter(out_), "{}", b[k]); });
        });
      case K::List:
        return tuple("List", [&] {
          const auto& l = v.as_list();
          seq('[', ']', l.size(), [&](size_t k) { value(l[k]); });
        });
      case K::Object:
        return tuple("Object", [&] {
          const auto& o = v.as_object();
          seq('[', ']', o.size(), [&](size_t k) {
            // Each field prints as a two-element tuple: position 0 is the quoted name, position 1
            // the value.
            seq('(', ')', 2, [&](size_t j) {
              if (j == 0)
                out_ += common::debug_quote(o[k].first);
              else
                value(o[k].second);
            });
          });
        });
    }
  }

 private:
  template <class F>
  void tuple(const char* name, F body) {
    out_ += name;
    // The parentheses are a one-element sequence, so pretty output puts the content on a line of
    // its own: Int 3 prints as "Int(", then "3," indented by four spaces, then ")".
    seq('(', ')', 1, [&](size_t) { body(); });
  }

  // A bracketed, comma-separated sequence; pretty: one element per line with
  // a trailing comma. A tuple never prints empty; an empty list prints "[]".
  template <class F>
  void seq(char open, char close, size_t n, F element) {
    out_.push_back(open);
    if (n == 0) {
      out_.push_back(close);
      return;
    }
    if (!pretty_) {
      for (size_t k = 0; k < n; ++k) {
        if (k) out_ += ", ";
        element(k);
      }
      out_.push_back(close);
      return;
    }
    ++indent_;
    for (size_t k = 0; k < n; ++k) {
      out_.push_back('\n');
      out_.append(4 * indent_, ' ');
      element(k);
      out_.push_back(',');
    }
    // Lowered before the closing bracket is written, so that the bracket lines up with the line
    // that opened the sequence.
    --indent_;
    out_.push_back('\n');
    out_.append(4 * indent_, ' ');
    out_.push_back(close);
  }

  std::string& out_;
  bool pretty_;
  size_t indent_ = 0;
};

// ---- decoding

std::unexpected<std::string> mismatch() { return std::unexpected(std::string(kUntaggedMismatch)); }

// Str and Bin are both accepted as text, provided the payload is valid UTF-8. from_msgpack uses
// this to recognise field names.
bool msgpack_text(const mp::Value& v) {
  return (v.kind() == MKind::Str || v.kind() == MKind::Bin) && common::is_valid_utf8(v.bytes);
}

// An integer may arrive under either the unsigned or the signed kind, so both are range-checked. A
// float such as 1.0 does not count as a byte.
bool msgpack_byte(const mp::Value& v) {
  if (v.kind() == MKind::UInt) return v.head.u <= 255;
  if (v.kind() == MKind::SInt) return v.head.i >= 0 && v.head.i <= 255;
  return false;
}

// Call only after msgpack_byte has returned true; otherwise the cast would drop high bits or read
// a head that holds no integer.
uint8_t msgpack_byte_value(const mp::Value& v) {
  return static_cast<uint8_t>(v.kind() == MKind::UInt ? v.head.u : static_cast<uint64_t>(v.head.i));
}

// Counts array levels in the encoded form. An Object with one field holding a List of Ints gives 0
// for the Int, 1 for the List and 1 + 2 = 3 for the Object. An empty Object still counts 2, as
// within_depth also assumes.
size_t depth_of(const PropertyValue& v) {
  using K = PropertyValue::Kind;
  switch (v.kind()) {
    case K::Bytes: return 1;
    case K::List: {
      size_t d = 0;
      for (const auto& e : v.as_list()) d = std::max(d, depth_of(e));
      return d + 1;
    }
    case K::Object: {
      size_t d = 0;
      for (const auto& [name, e] : v.as_object()) d = std::max(d, depth_of(e));
      return d + 2;
    }
    default: return 0;
  }
}

// Depth-bounded check so that a hostile, very deep value costs no more than
// the limit's worth of recursion.
bool within_depth(const PropertyValue& v, size_t budget) {
  using K = PropertyValue::Kind;
  // Gives the same answer as depth_of(v) <= budget but stops at the first branch that is too deep.
  // The budget is tested before it is reduced, because an unsigned subtraction below zero would
  // wrap to a huge allowance.
  switch (v.kind()) {
    case K::Bytes: return budget >= 1;
    case K::List:
      if (budget < 1) return false;
      for (const auto& e : v.as_list())
        if (!within_depth(e, budget - 1)) return false;
      return true;
    case K::Object:
      if (budget < 2) return false;
      for (const auto& [name, e] : v.as_object())
        if (!within_depth(e, budget - 2)) return false;
      return true;
    default: return true;
  }
}

// Returns the first NaN or infinity in stored order, or null when there is none. The pointer
// refers into v, so it is valid only while v is alive and unchanged.
const PropertyValue* find_non_finite(const PropertyValue& v) {
  using K = PropertyValue::Kind;
  switch (v.kind()) {
    case K::Float: return std::isfinite(v.as_float()) ? nullptr : &v;
    case K::List:
      for (const auto& e : v.as_list())
        if (auto* p = find_non_finite(e)) return p;
      return nullptr;
    case K::Object:
      for (const auto& [name, e] : v.as_object())
        if (auto* p = find_non_finite(e)) return p;
      return nullptr;
    default: return nullptr;
  }
}

}  // namespace

std::weak_ordering PropertyValue::cmp(const PropertyValue& other) const {
  // Nested values go back through cmp, so part_numbers applies to numbers inside lists and objects
  // as well.
  return generic_cmp(
      *this, other, [](const PropertyValue& a, const PropertyValue& b) { return a.cmp(b); }, part_numbers);
}

bool PropertyValue::total_less(const PropertyValue& a, const PropertyValue& b) { return total_cmp(a, b) < 0; }

std::weak_ordering PropertyValue::value_cmp(const PropertyValue& a, const PropertyValue& b) { return total_cmp(a, b); }

namespace {

// The first 7 bytes, big-endian, zero-padded: shorter texts sort first
// among equal leading bytes, and a tie decides nothing.
uint64_t leading_bytes(std::string_view s) {
  uint64_t out = 0;
  // Seven bytes fill 56 bits and stay clear of the rank in the top three. "ab" gives
  // 0x61620000000000. The cast to uint8_t stops bytes from 0x80 up being sign-extended over the
  // bytes already gathered.
  for (size_t k = 0; k < 7; ++k) out = (out << 8) | (k < s.size() ? static_cast<uint8_t>(s[k]) : 0);
  return out;
}

// Doubles mapped onto unsigned integers in their order (-0.0 with 0.0,
// every NaN above +inf), cut to `bits` high bits; rounding an Int to a
// double keeps its order non-strictly, so a strict difference still holds.
uint64_t number_bits(double d, int bits) {
  uint64_t u;
  if (std::isnan(d)) {
    u = UINT64_MAX;
  } else {
    if (d == 0) d = 0;  // -0.0 compares equal to 0.0
    std::memcpy(&u, &d, sizeof u);
    // Raw double bits rise with magnitude, so negatives are inverted and the rest get the top bit.
    // 1.0 goes from 0x3FF0... to 0xBFF0..., -1.0 from 0xBFF0... to 0x400F..., and -2.0 to
    // 0x3FFF..., which sorts -2.0 < -1.0 < 1.0.
    u = (u >> 63) ? ~u : (u | (uint64_t{1} << 63));
  }
  // Frees the high bits for the rank. With 61 bits the lowest three are lost, so neighbouring
  // doubles can tie. bits must be from 1 to 64, since a shift by 64 is undefined.
  return u >> (64 - bits);
}

}  // namespace

uint64_t PropertyValue::order_prefix() const {
  constexpr int kRankShift = 61;  // seven ranks in the top 3 bits
  const uint64_t top = static_cast<uint64_t>(rank(kind())) << kRankShift;
  switch (kind()) {
    case Kind::Bool: return top | (as_bool() ? 1 : 0);
    case Kind::Int: return top | number_bits(static_cast<double>(as_int()), kRankShift);
    case Kind::Float: return top | number_bits(as_float(), kRankShift);
    case Kind::String: return top | leading_bytes(as_string());
    case Kind::Bytes: return top | leading_bytes(as_view(as_bytes()));
    // Null, List and Object contribute their rank alone, so two lists tie here and must be
    // compared in full.
    default: return top;
  }
}

bool PropertyValue::eq(const PropertyValue& other) const {
  // This test also protects the accessors below, which throw when the held variant differs.
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return as_bool() == other.as_bool();
    case Kind::Int: return as_int() == other.as_int();
    // Plain floating-point equality, so a list that contains NaN is not equal even to itself.
    case Kind::Float: return as_float() == other.as_float();
    case Kind::String: return as_string() == other.as_string();
    case Kind::Bytes: return as_bytes() == other.as_bytes();
    case Kind::List: {
      const auto& x = as_list();
      const auto& y = other.as_list();
      if (x.size() != y.size()) return false;
      for (size_t k = 0; k < x.size(); ++k)
        if (!x[k].eq(y[k])) return false;
      return true;
    }
    case Kind::Object: {
      const auto& x = as_object();
      const auto& y = other.as_object();
      if (x.size() != y.size()) return false;
      // Fields must match by position in both name and value; the same fields in another order are
      // not equal.
      for (size_t k = 0; k < x.size(); ++k)
        if (x[k].first != y[k].first || !x[k].second.eq(y[k].second)) return false;
      return true;
    }
  }
  return false;
}

void PropertyValue::hash(HashSink& sink) const { hash_into(sink, false); }

// Writes the stream behind both hashes. With numbers_by_value set, a Float that has an exact Int
// twin is written as that Int, so 7.0 and 7 produce the same bytes. A Float without a twin, such
// as 0.5 or 2^63, equals no Int and keeps its own form.
void PropertyValue::hash_into(HashSink& sink, bool numbers_by_value) const {
  if (numbers_by_value && kind() == Kind::Float) {
    if (auto twin = numeric_twin()) return twin->hash_into(sink, false);
  }
  // The kind goes first, so values of different kinds with the same payload bytes, such as Int 0
  // and Float 0.0, give different streams.
  put_u64(sink, static_cast<uint64_t>(kind()));
  static const uint8_t kFF = 0xFF;
  switch (kind()) {
    case Kind::Null: return;
    case Kind::Bool: {
      uint8_t b = as_bool() ? 1 : 0;
      sink.write(&b, 1);
      return;
    }
    case Kind::Int: return put_u64(sink, static_cast<uint64_t>(as_int()));
    case Kind::Float: {
      // Equal floats must hash alike: -0.0 hashes as 0.0, every NaN as one NaN.
      double d = as_float();
      if (d == 0) d = 0.0;
      if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
      return put_u64(sink, std::bit_cast<uint64_t>(d));
    }
    case Kind::String:
      sink.write(as_string().data(), as_string().size());
      // 0xFF occurs in no valid UTF-8 text, so it marks where a string ends. Without it, the
      // neighbouring field text "a", "bc" and "ab", "c" would run together.
      sink.write(&kFF, 1);
      return;
    case Kind::Bytes:
      // Bytes may contain 0xFF themselves, so they are delimited by a leading length instead of an
      // end mark.
      put_u64(sink, as_bytes().size());
      sink.write(as_bytes().data(), as_bytes().size());
      return;
    case Kind::List:
      put_u64(sink, as_list().size());
      // The flag has to travel down, or a list holding 7.0 and one holding 7 would be the same
      // value yet hash differently.
      for (const auto& e : as_list()) e.hash_into(sink, numbers_by_value);
      return;
    case Kind::Object:
      put_u64(sink, as_object().size());
      for (const auto& [name, e] : as_object()) {
        sink.write(name.data(), name.size());
        sink.write(&kFF, 1);
        e.hash_into(sink, numbers_by_value);
      }
      return;
  }
}

uint64_t PropertyValue::hash_value() const {
  StreamHasher h(process_hash_key());
  hash(h);
  return h.finish();
}

std::optional<PropertyValue> PropertyValue::numeric_twin() const {
  if (kind() == Kind::Int) {
    // Exact only when the conversion round-trips; 2^63, where INT64_MAX
    // rounds to, is caught before the cast back.
    const auto d = static_cast<double>(as_int());
    // Int 2^53+1 converts to 2^53, and casting that back gives another number, so it has no twin.
    if (d >= 9223372036854775808.0 || static_cast<int64_t>(d) != as_int()) return std::nullopt;
    return float64(d);
  }
  if (kind() == Kind::Float) {
    // Integral and inside int64's range: the conversion is exact.
    const double d = as_float();
    // NaN fails the first test because it differs from itself. Infinities equal their own trunc
    // and are stopped by the range tests, which must come before the cast.
    if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return integer(static_cast<int64_t>(d));
  }
  return std::nullopt;
}

uint64_t PropertyValue::value_hash() const {
  StreamHasher h(process_hash_key());
  hash_into(h, true);
  return h.finish();
}

void PropertyValue::fmt_debug(std::string& out, bool alternate) const { DebugPrinter(out, alternate).value(*this); }

std::string PropertyValue::debug_string(bool alternate) const {
  std::string out;
  fmt_debug(out, alternate);
  return out;
}

void PropertyValue::to_msgpack(mp::Writer& w) const {
  switch (kind()) {
    case Kind::Null: return w.write_nil();
    case Kind::Bool: return w.write_bool(as_bool());
    case Kind::Int: return w.write_int(as_int());
    case Kind::Float: return w.write_f64(as_float());
    case Kind::String: return w.write_str(as_string());
    case Kind::Bytes:
      w.write_byte_array(as_bytes());
      return;
    case Kind::Object:
      // An Object is written as an array of two-element arrays rather than a map, which preserves
      // field order and repeated names. from_msgpack looks for this shape.
      w.write_array_header(as_object().size());
      for (const auto& [name, e] : as_object()) {
        w.write_array_header(2);
        w.write_str(name);
        e.to_msgpack(w);
      }
      return;
    case Kind::List:
      w.write_array_header(as_list().size());
      for (const auto& e : as_list()) e.to_msgpack(w);
      return;
  }
}

namespace {

// The value of a head that carries it whole (nil, booleans, numbers).
std::optional<PropertyValue> scalar_of(const mp::Head& h) {
  // An empty result means the head alone does not hold the value and the caller must look at the
  // payload or elements.
  switch (h.kind) {
    case MKind::Nil: return PropertyValue();
    case MKind::Bool: return PropertyValue::boolean(h.boolean);
    case MKind::SInt: return PropertyValue::integer(h.i);
    case MKind::UInt:
      // An unsigned number above the int64 maximum does not fit an Int, so it becomes the nearest
      // Float: 2^63 stays exact, while 2^64-1 rounds to 2^64.
      if (h.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return PropertyValue::integer(static_cast<int64_t>(h.u));
      return PropertyValue::float64(static_cast<double>(h.u));
    case MKind::F32:
    case MKind::F64: return PropertyValue::float64(h.f);
    default: return std::nullopt;
  }
}

}  // namespace

std::expected<PropertyValue, std::string> PropertyValue::from_msgpack(const mp::Value& v) {
  if (auto scalar = scalar_of(v.head)) return std::move(*scalar);
  switch (v.kind()) {
    case MKind::Str:
    case MKind::Bin:
      // Binary payloads that are valid UTF-8 also become String. Others are a mismatch and not
      // Bytes, because Bytes are written as arrays.
      if (common::is_valid_utf8(v.bytes)) return string(v.bytes);
      return mismatch();
    case MKind::Array: {
      // Both flags start true and an element can only clear them, so an empty array keeps both and
      // reads as Bytes, even if an empty List or Object was written.
      bool all_bytes = true, all_pairs = true;
      for (const auto& e : v.items) {
        all_bytes = all_bytes && msgpack_byte(e);
        all_pairs = all_pairs && e.kind() == MKind::Array && e.items.size() == 2 && msgpack_text(e.items[0]);
      }
      // This order of tests fixes the result: [1, 2] is Bytes, [["a", 1]] is an Object, and [["a",
      // 1], 2] is a List whose first element is itself a List.
      if (all_bytes) {
        PropertyBytes b;
        b.reserve(v.items.size());
        for (const auto& e : v.items) b.push_back(msgpack_byte_value(e));
        return bytes(std::move(b));
      }
      // A pair that fails its value makes the List reading fail as well (the
      // same element fails inside it), so the Object verdict is final.
      if (all_pairs) {
        PropertyObject o;
        o.reserve(v.items.size());
        for (const auto& e : v.items) {
          auto value = from_msgpack(e.items[1]);
          if (!value) return value;
          o.emplace_back(e.items[0].bytes, std::move(*value));
        }
        return object(std::move(o));
      }
      PropertyList l;
      l.reserve(v.items.size());
      for (const auto& e : v.items) {
        auto value = from_msgpack(e);
        if (!value) return value;
        l.push_back(std::move(*value));
      }
      return list(std::move(l));
    }
    default: return mismatch();
  }
}

namespace {

// The `count` elements of an array whose head `reader` has just read, when
// each of them is a byte value (what from_msgpack reads as Bytes); none,
// with `reader` anywhere in the array, when one is not or the input fails.
std::optional<PropertyBytes> read_byte_array(mp::Reader& reader, uint32_t count) {
  if (!reader.enter()) return std::nullopt;
  PropertyBytes out;
  // The count is only what the input claims, so the reservation goes through plausible_count
  // instead of trusting it for the allocation.
  out.reserve(reader.plausible_count(count));
  // The run reader takes the leading elements in bulk and its result is the index where this loop
  // carries on, one head at a time.
  for (size_t k = reader.read_byte_run(count, out); k < count; ++k) {
    auto head = reader.read_head();
    if (!head) return std::nullopt;
    if (head->kind == MKind::UInt && head->u <= 255) {
      out.push_back(static_cast<uint8_t>(head->u));
    } else if (head->kind == MKind::SInt && head->i >= 0 && head->i <= 255) {
      out.push_back(static_cast<uint8_t>(head->i));
    } else {
      return std::nullopt;
    }
  }
  // Reached only on success. The early returns leave the reader as it stands, so the caller must
  // pass a copy it can discard.
  reader.leave();
  return out;
}

}  // namespace

mp::Result<PropertyValue> PropertyValue::read_msgpack(mp::Reader& reader, const mp::Head& head) {
  // Text is handled first because scalar_of gives nothing for these kinds. The payload is copied
  // into a string of its own, so the result does not depend on the reader's buffer.
  if (head.kind == MKind::Str || head.kind == MKind::Bin) {
    auto payload = reader.read_payload(head.len);
    if (!payload) return std::unexpected(payload.error());
    std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
    if (!common::is_valid_utf8(text)) return std::unexpected(mp::Error{std::string(kUntaggedMismatch)});
    return string(std::string(text));
  }
  if (auto scalar = scalar_of(head)) return std::move(*scalar);
  if (head.kind == MKind::Array) {
    // Bytes are stored as an array of byte values: read straight into the
    // bytes, not through a tree of one node per byte.
    mp::Reader ahead = reader;
    // The attempt runs on a copy, and reader moves forward only if it succeeds. After a failure
    // reader still stands just behind the head, which is where read_value_after has to begin.
    if (auto b = read_byte_array(ahead, head.len)) {
      reader = ahead;
      return bytes(std::move(*b));
    }
  }
  // What remains is decoded into a tree first, because choosing between Object and List requires
  // seeing all the elements.
  auto tree = reader.read_value_after(head);
  if (!tree) return std::unexpected(tree.error());
  auto value = from_msgpack(*tree);
  if (!value) return std::unexpected(mp::Error{std::move(value.error())});
  return std::move(*value);
}

void PropertyValue::to_json(js::Writer& w) const {
  switch (kind()) {
    case Kind::Null: return w.null();
    case Kind::Bool: return w.boolean(as_bool());
    case Kind::Int: return w.int64(as_int());
    case Kind::Float: return w.float64(as_float());
    case Kind::String: return w.string(as_string());
    case Kind::Bytes: return w.byte_array(as_bytes());
    case Kind::Object:
      // Uses the same array of [name, value] pairs as the MessagePack form, so from_json can apply
      // the same shape tests.
      w.begin_array();
      for (const auto& [name, e] : as_object()) {
        w.begin_array();
        w.string(name);
        e.to_json(w);
        w.end_array();
      }
      return w.end_array();
    case Kind::List:
      w.begin_array();
      for (const auto& e : as_list()) e.to_json(w);
      return w.end_array();
  }
}

// Adds up costs without encoding anything. With kJsonCosts, a List of two Ints gives 2 + 2 * (1 +
// 24) = 52, and Bytes of length 10 give 2 + 4 * 10 = 42.
size_t PropertyValue::size_hint(const EncodingCosts& c) const {
  switch (kind()) {
    case Kind::Null:
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float: return c.scalar;
    case Kind::String: return c.string_head + as_string().size();
    case Kind::Bytes: return c.container_head + c.per_byte * as_bytes().size();
    case Kind::Object: {
      size_t n = c.container_head;
      for (const auto& [name, e] : as_object()) n += c.per_field + name.size() + e.size_hint(c);
      return n;
    }
    case Kind::List: {
      size_t n = c.container_head;
      for (const auto& e : as_list()) n += c.per_element + e.size_hint(c);
      return n;
    }
  }
  return 0;
}

void PropertyValue::to_json(std::string& out) const {
  js::Writer w(out);
  to_json(w);
}

std::expected<PropertyValue, std::string> PropertyValue::from_json(const js::Value& v) {
  using T = js::Value::Type;
  switch (v.type()) {
    case T::Null: return PropertyValue();
    case T::Bool: return boolean(v.as_bool());
    case T::Int: return integer(v.as_int());
    case T::UInt:
      // Same rule as scalar_of: unsigned numbers beyond the int64 maximum turn into a Float, which
      // may round.
      if (v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return integer(static_cast<int64_t>(v.as_uint()));
      return float64(static_cast<double>(v.as_uint()));
    case T::Float: return float64(v.as_float());
    case T::String: return string(v.as_string());
    case T::Array: {
      const auto& items = v.as_array();
      bool all_bytes = true, all_pairs = true;
      for (const auto& e : items) {
        // Only elements typed UInt count as bytes, which is what makes the as_uint call in the
        // copying loop below valid. As in from_msgpack, an empty array reads as Bytes.
        all_bytes = all_bytes && e.type() == T::UInt && e.as_uint() <= 255;
        all_pairs = all_pairs && e.is_array() && e.as_array().size() == 2 && e.as_array()[0].is_string();
      }
      if (all_bytes) {
        PropertyBytes b;
        b.reserve(items.size());
        for (const auto& e : items) b.push_back(static_cast<uint8_t>(e.as_uint()));
        return bytes(std::move(b));
      }
      // Pairs are tested before the List fallback, so a List whose elements are all two-element
      // arrays starting with a string comes back as an Object.
      if (all_pairs) {
        PropertyObject o;
        o.reserve(items.size());
        for (const auto& e : items) {
          auto value = from_json(e.as_array()[1]);
          if (!value) return value;
          o.emplace_back(e.as_array()[0].as_string(), std::move(*value));
        }
        return object(std::move(o));
      }
      PropertyList l;
      l.reserve(items.size());
      for (const auto& e : items) {
        auto value = from_json(e);
        if (!value) return value;
        l.push_back(std::move(*value));
      }
      return list(std::move(l));
    }
    // A JSON object is refused, since to_json writes the Object kind as an array of pairs.
    case T::Object: return mismatch();
  }
  return mismatch();
}

size_t PropertyValue::encoded_depth() const { return depth_of(*this); }

std::expected<void, std::string> PropertyValue::validate_for_write() const {
  // With the limit at 64, lists nested 64 deep pass and 65 fail. Objects use two levels each, so
  // 32 nested objects are the most that fit.
  if (!within_depth(*this, kMaxWriteDepth))
    return std::unexpected(fmt::format("value nested more than {} levels deep", kMaxWriteDepth));
  return {};
}

std::expected<void, std::string> PropertyValue::validate_for_wal() const {
  // The depth check has to come first: find_non_finite recurses without a limit of its own, and
  // this bounds how deep it can go.
  if (auto r = validate_for_write(); !r) return r;
  // A non-null result points at a Float, so as_float is valid on it. Only the first such value in
  // stored order is reported.
  if (const PropertyValue* bad = find_non_finite(*this))
    return std::unexpected(fmt::format("non-finite float {} cannot be logged", common::float_debug(bad->as_float())));
  return {};
}

}  // namespace zudizid
