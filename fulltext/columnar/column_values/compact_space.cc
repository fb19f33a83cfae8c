/*
 * Stores 128-bit values as bit-packed codes of at most 32 bits by cutting wide unused gaps out of
 * the value space. The writer sorts and dedups the values, has build choose the covered ranges,
 * then emits one code per row followed by a header that describes the ranges. The reader rebuilds
 * the same ranges from the header and checks every code before it answers queries. Codes rise with
 * the values, so a value range becomes a single code range and is searched without decoding rows.
 */
#include "fulltext/columnar/column_values/compact_space.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/le_bytes.h"
#include <string>

#include "fulltext/common/vint.h"

namespace fendral::columnar {

namespace {

constexpr U128 kMax = ~U128{0};

// Returns 0 for 0. The high half decides alone when it is non-zero.
uint32_t bit_width(U128 v) {
  const auto high = static_cast<uint64_t>(v >> 64);
  if (high != 0) return 64 + static_cast<uint32_t>(std::bit_width(high));
  return static_cast<uint32_t>(std::bit_width(static_cast<uint64_t>(v)));
}

// Low 7-bit groups come first and the high bit marks the last byte, not a continuation: 300
// becomes 2C 82.
void put_vint128(std::vector<uint8_t>& out, U128 v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v & 0x7F));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v | 0x80));
}

// Advances the input past the number only on success. 19 bytes are enough, as 18 groups carry just
// 126 of the 128 bits.
IoResult<U128> read_vint128(std::span<const uint8_t>& in) {
  U128 r = 0;
  for (size_t i = 0; i < in.size() && i < 19; ++i) {
    r |= static_cast<U128>(in[i] & 0x7F) << (7 * i);
    if (in[i] & 0x80) {
      in = in.subspan(i + 1);
      return r;
    }
  }
  return io_fail(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt");
}

// A gap with both ends inclusive.
struct Blank {
  U128 start;
  U128 end;
  U128 size() const { return end - start + 1; }
};

IoError corrupt_space(const std::string& what) { return IoError(IoErrorKind::InvalidData, what); }

}  // namespace

// Values must be ascending and distinct; total is the row count with duplicates, since each row
// pays for the code width. For 10, 11, 1000 over 100 rows the amplitude is 991, or 10 bits.
// Cutting out 12..999 leaves 3 codes, or 2 bits, saving 800 bits for a cost of 36. The ranges
// become [10,11] from code 1 and [1000,1000] from code 3.
IoResult<CompactSpace> CompactSpace::build(std::span<const U128> values, uint32_t total) {
  if (values.empty()) return CompactSpace({CoveredRange{0, 0, 1}});
  const U128 min = values.front();
  const U128 max = values.back();
  // The full 128-bit span would wrap to 0 when 1 is added, so it is capped at kMax.
  U128 amplitude = max - min == kMax ? kMax : max - min + 1;
  uint32_t bits = bit_width(amplitude);
  std::vector<Blank> removed;
  // The space below the minimum and above the maximum goes unconditionally; the amplitude already
  // leaves it out.
  if (min != 0) removed.push_back({0, min - 1});
  if (max != kMax) removed.push_back({max + 1, kMax});
  // The blanks between values, widest first, equal widths the lower first:
  // a total order (no two blanks start alike), so the walk below is the
  // same whichever way the blanks are ordered.
  std::vector<Blank> blanks;
  // A difference of 4 means three unused values; smaller gaps stay inside a range.
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] - values[i - 1] >= 4) blanks.push_back({values[i - 1] + 1, values[i] - 1});
  }
  std::sort(blanks.begin(), blanks.end(), [](const Blank& a, const Blank& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a.start < b.start;
  });
  std::vector<Blank> staged;
  U128 staged_sum = 0;
  bool any_accepted = !removed.empty();
  for (const Blank& b : blanks) {
    // Blanks pile up here until together they lower the code width; one blank alone may not cross
    // a power of two.
    staged.push_back(b);
    staged_sum += b.size();
    U128 fresh = amplitude - staged_sum;
    uint32_t fresh_bits = bit_width(fresh);
    if (fresh_bits == bits) continue;
    uint64_t saved = uint64_t{bits - fresh_bits} * total;
    uint64_t cost = staged.size() * 36;
    // Above 32 bits the cost is ignored, because codes must fit in 32 bits. Otherwise the staged
    // blanks stay staged, and later ones may still make the group pay off.
    if (bits <= 32 && cost >= saved) continue;
    amplitude = fresh;
    bits = fresh_bits;
    removed.insert(removed.end(), staged.begin(), staged.end());
    any_accepted = true;
    staged.clear();
    staged_sum = 0;
  }
  if (bits > 32) {
    return io_fail(IoErrorKind::InvalidInput, "Column values need more than 32 bits of compact codes");
  }
  if (!any_accepted && !staged.empty()) removed.push_back(staged.front());
  std::sort(removed.begin(), removed.end(), [](const Blank& a, const Blank& b) { return a.start < b.start; });
  std::vector<CoveredRange> ranges;
  U128 next = 0;  // first value not yet assigned to a blank or a range
  bool open = true;
  // The covered ranges are what lies between the removed blanks, taken in ascending order.
  for (const Blank& b : removed) {
    if (b.start > next) ranges.push_back({next, b.start - 1, 0});
    // Adding 1 to an end of kMax would wrap to 0, so the walk stops here.
    if (b.end == kMax) {
      open = false;
      break;
    }
    next = b.end + 1;
  }
  if (open) ranges.push_back({next, kMax, 0});
  if (ranges.empty()) ranges.push_back({0, 0, 0});
  // Codes are dealt out consecutively across the ranges, starting at 1 so that no value gets code
  // 0.
  uint64_t cs = 1;
  for (CoveredRange& r : ranges) {
    r.compact_start = static_cast<uint32_t>(cs);
    cs += static_cast<uint64_t>(r.end - r.start + 1);
  }
  // Still needed after the width check: with the amplitude capped at kMax, one short of the full
  // span, the ranges can hold 2^32 values while the computed width is 32.
  if (cs - 1 > UINT32_MAX) {
    return io_fail(IoErrorKind::InvalidInput, "Column values need more than 32 bits of compact codes");
  }
  return CompactSpace(std::move(ranges));
}

// Finds the last range starting at or below v; nullopt means v lies in a gap. Relies on the ranges
// being sorted.
std::optional<uint32_t> CompactSpace::value_to_compact(U128 v) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v, [](U128 x, const CoveredRange& r) { return x < r.start; });
  if (it == ranges_.begin()) return std::nullopt;
  --it;
  if (v > it->end) return std::nullopt;
  return it->compact_start + static_cast<uint32_t>(v - it->start);
}

// Code 0 gives 0. There is no upper check, so callers must keep code at or below amplitude().
U128 CompactSpace::compact_to_value(uint32_t code) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), code,
                             [](uint32_t c, const CoveredRange& r) { return c < r.compact_start; });
  if (it == ranges_.begin()) return 0;
  --it;
  return it->start + (code - it->compact_start);
}

// The highest code in use, which sets the bit width. Needs at least one range.
uint32_t CompactSpace::amplitude() const {
  const CoveredRange& last = ranges_.back();
  return last.compact_start + static_cast<uint32_t>(last.end - last.start);
}

// Collects the values first, because they are needed twice: sorted to build the ranges, then in
// row order to be encoded.
IoResult<void> write_compact_space_values(const U128Visitor& values, std::vector<uint8_t>& out) {
  std::vector<U128> all;
  values([&](U128 v) { all.push_back(v); });
  return write_compact_space_values(std::span<const U128>(all), out);
}

IoResult<void> write_compact_space_values(std::span<const U128> values, std::vector<uint8_t>& out) {
  std::vector<U128> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const auto count = static_cast<uint32_t>(values.size());
  // Built before anything is appended, so a failure here leaves out unchanged.
  auto space = CompactSpace::build(sorted, count);
  if (!space) return std::unexpected(space.error());
  const uint32_t amplitude = space->amplitude();
  const uint8_t bits = static_cast<uint8_t>(bit_width(amplitude));
  vint::append(out, count);
  out.push_back(1);
  bitpacker::BitPacker packer;
  bool missing = false;
  for (U128 v : values) {
    auto c = space->value_to_compact(v);
    if (!c) {
      missing = true;
      break;
    }
    packer.write(*c, bits, out);
  }
  if (missing) return io_fail(IoErrorKind::InvalidData, "Could not convert value to compact_space. This is a bug.");
  packer.close(out);
  std::vector<uint8_t> header(8, 0);
  put_vint128(header, sorted.empty() ? 0 : sorted.front());
  put_vint128(header, sorted.empty() ? 0 : sorted.back());
  vint::append(header, count);
  header.push_back(bits);
  put_vint128(header, space->ranges().size());
  U128 prev = 0;
  // Each range is stored as the distance from the previous end and its length minus 1. [10,11] and
  // [1000,1000] give 10, 1, 989, 0.
  for (const CoveredRange& r : space->ranges()) {
    put_vint128(header, r.start - prev);
    put_vint128(header, r.end - r.start);
    prev = r.end;
  }
  out.insert(out.end(), header.begin(), header.end());
  // The header length goes last so that the reader can find the header from the end of the bytes.
  zudizid::common::append_le<uint32_t>(out, static_cast<uint32_t>(header.size()));
  return {};
}

// Works inwards from both ends: count and code byte in front, header length at the back, packed
// codes in between.
IoResult<CompactSpaceReader> CompactSpaceReader::open(OwnedBytes bytes) {
  std::span<const uint8_t> in = bytes.as_bytes();
  auto count = vint::read_u64(in);
  if (!count) return std::unexpected(count.error());
  if (in.empty()) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  if (in[0] != 1) return io_fail(IoErrorKind::InvalidData, "Unknown code `" + std::to_string(in[0]) + ".`");
  in = in.subspan(1);
  if (in.size() < 4) return std::unexpected(corrupt_space("Compact space values shorter than 4 bytes"));
  uint32_t hlen = zudizid::common::load_le<uint32_t>(in.data() + in.size() - 4);
  // Must come before the subtraction below, which would otherwise wrap.
  if (hlen > in.size() - 4) return std::unexpected(corrupt_space("Compact space header beyond its bytes"));
  const size_t codes_len = in.size() - 4 - hlen;
  std::span<const uint8_t> h = in.subspan(codes_len, hlen);
  if (h.size() < 8) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  h = h.subspan(8);
  auto min = read_vint128(h);
  if (!min) return std::unexpected(min.error());
  auto max = read_vint128(h);
  if (!max) return std::unexpected(max.error());
  auto num_vals = vint::read_u64(h);
  if (!num_vals) return std::unexpected(num_vals.error());
  if (h.empty()) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  const uint8_t bits = h[0];
  h = h.subspan(1);
  if (bits > 32) return std::unexpected(corrupt_space("Compact space codes wider than 32 bits"));
  auto nranges = read_vint128(h);
  if (!nranges) return std::unexpected(nranges.error());
  // Every range takes at least two header bytes, which bounds the loop and the allocation. Zero
  // ranges are refused because amplitude() reads the last one.
  if (*nranges == 0 || *nranges > h.size() / 2) return std::unexpected(corrupt_space("Compact space range count beyond its header"));
  std::vector<CoveredRange> ranges;
  U128 value = 0;
  uint64_t cs = 1;
  for (U128 i = 0; i < *nranges; ++i) {
    auto d1 = read_vint128(h);
    if (!d1) return std::unexpected(d1.error());
    auto d2 = read_vint128(h);
    if (!d2) return std::unexpected(d2.error());
    // A later range at distance 0 would start on the previous end. The order of the tests matters:
    // the second kMax subtraction holds only once value + d1 is known not to overflow.
    if ((i > 0 && *d1 == 0) || *d1 > kMax - value || *d2 > kMax - (value + *d1) || *d2 >= (U128{1} << 32)) {
      return std::unexpected(corrupt_space("Compact space ranges overlap or overflow"));
    }
    U128 start = value + *d1;
    U128 end = start + *d2;
    ranges.push_back({start, end, static_cast<uint32_t>(cs)});
    cs += static_cast<uint64_t>(*d2) + 1;
    if (cs - 1 > UINT32_MAX) return std::unexpected(corrupt_space("Compact space ranges need more than 32 bits"));
    value = end;
  }
  const uint32_t n = static_cast<uint32_t>(*num_vals);
  // Rounds up to whole bytes: 5 rows of 2 bits need 2 bytes.
  if ((uint64_t{n} * bits + 7) / 8 > codes_len) return std::unexpected(corrupt_space("Compact space codes shorter than their rows"));
  CompactSpaceReader r(bytes.sub_range(bytes.len() - in.size(), bytes.len() - in.size() + codes_len),
                       CompactSpace::from_ranges(std::move(ranges)), bits);
  r.min_ = *min;
  r.max_ = *max;
  r.num_vals_ = n;
  const uint32_t amplitude = r.space_.amplitude();
  // Reads every row once, making open linear in the rows. Afterwards each stored code is known to
  // fall in a range, as compact_to_value expects.
  for (uint32_t row = 0; row < n; ++row) {
    uint32_t c = r.code(row);
    if (c == 0 || c > amplitude) return std::unexpected(corrupt_space("Compact space code outside its ranges"));
  }
  return r;
}

void CompactSpaceReader::rows_for_codes(uint32_t lo, uint32_t hi, uint32_t start, uint32_t end,
                                        std::vector<uint32_t>& positions) const {
  positions.clear();
  end = std::min(end, num_vals_);
  if (lo > hi || start >= end) return;
  (void)unpacker_.get_ids_for_value_range(lo, hi, start, end, codes_.as_bytes(), positions);
}

// A bound inside a gap moves inwards: lo to the first code of the next range, hi to the last code
// of the previous one. With ranges [10,11] and [1000,1000], 11..500 searches code 2 alone, while
// 12..999 gives lo 3 and hi 2, which rows_for_codes treats as empty.
void CompactSpaceReader::rows_for_values(U128 lo, U128 hi, uint32_t start, uint32_t end,
                                         std::vector<uint32_t>& positions) const {
  positions.clear();
  const auto& ranges = space_.ranges();
  if (hi < lo || ranges.empty()) return;
  uint32_t lo_code;
  if (auto c = space_.value_to_compact(lo)) {
    lo_code = *c;
  } else {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), lo, [](U128 x, const CoveredRange& r) { return x < r.start; });
    // lo lies above the last range, so nothing can match.
    if (it == ranges.end()) return;
    lo_code = it->compact_start;
  }
  uint32_t hi_code;
  if (auto c = space_.value_to_compact(hi)) {
    hi_code = *c;
  } else {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), hi, [](U128 x, const CoveredRange& r) { return x < r.start; });
    // hi lies below the first range, so nothing can match.
    if (it == ranges.begin()) return;
    --it;
    hi_code = it->compact_start + static_cast<uint32_t>(it->end - it->start);
  }
  rows_for_codes(lo_code, hi_code, start, end, positions);
}

void CompactSpaceCodes::get_row_ids_for_value_range(uint64_t lo, uint64_t hi, uint32_t start, uint32_t end,
                                                    std::vector<uint32_t>& positions) const {
  // Codes order like the values and code 0 is never stored, so a code range
  // is searched as it is.
  if (hi > UINT32_MAX) hi = UINT32_MAX;
  // Also catches a lo above UINT32_MAX, which the narrowing below would wrap to a small code.
  if (lo > hi) {
    positions.clear();
    return;
  }
  r_->rows_for_codes(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), start, end, positions);
}

}  // namespace fendral::columnar
