/*
 * Turns the text of a query literal into a term of the field's type. typed_term picks the parser
 * by type tag: numbers, bools, base64 and IP addresses are read here, while dates and facets go to
 * their own parsers. Numbers must use up the whole text. A malformed literal gives an error kind
 * with a message; the outer optional is empty only for field types the switch does not handle.
 */
#include "fulltext/query/literal_values.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "fulltext/common/datetime.h"
#include "fulltext/schema/facet.h"

namespace fendral::query {

namespace {

using Kind = QueryParserError::Kind;

// Names the reason for a text that parse_int has already refused; a valid number would be reported
// as an overflow. A minus sign is set aside only for signed types, so "-5" is an InvalidDigit for
// an unsigned field. Text made of digits alone can only have failed by its range.
std::string int_error(std::string_view text, bool is_signed) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || (is_signed && digits[0] == '-'))) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const char* kind = nullptr;
  if (text.empty()) {
    kind = "Empty";
  } else if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    kind = "InvalidDigit";
  } else {
    kind = negative ? "NegOverflow" : "PosOverflow";
  }
  return fmt::format("Expected a valid integer: 'ParseIntError {{ kind: {} }}'", kind);
}

template <typename T>
std::optional<T> parse_int(std::string_view text) {
  // from_chars accepts no plus sign, so it is removed first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  if constexpr (std::is_unsigned_v<T>) {
    if (text[0] == '-') return std::nullopt;
  }
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use: "12x" yields 12 with p short of the
  // end, and only the second test refuses it.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text) {
  // Symbols run up to the first '='; only '=' may follow them.
  const size_t symbols = std::min(text.find('='), text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (i < symbols ? base64_value(c) < 0 : c != '=') return std::unexpected(fmt::format("InvalidByte({}, {})", i, c));
  }
  // A single symbol left over holds 6 bits, too few for a byte.
  if (symbols % 4 == 1) return std::unexpected(fmt::format("InvalidLength({})", symbols));
  const size_t fill = text.size() - symbols;
  // Padding is required and must complete the last group of four: two symbols need two '=', three
  // need one, a full group none.
  if (fill != (4 - symbols % 4) % 4) return std::unexpected(std::string("InvalidPadding"));
  // The bits the last symbol carries past the final byte must be zero.
  if (symbols % 4 != 0) {
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    // Two symbols carry 12 bits for one byte and leave 4 unused; three carry 18 for two bytes and
    // leave 2. "QQ==" ends in value 16, whose low 4 bits are zero; "QR==" ends in 17 and is
    // refused.
    const int unused = symbols % 4 == 2 ? 0x0F : 0x03;
    if ((base64_value(last) & unused) != 0) return std::unexpected(fmt::format("InvalidLastSymbol({}, {})", symbols - 1, last));
  }
  std::vector<uint8_t> out;
  out.reserve(symbols * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    // Fewer than 8 bits are left over between rounds. For "QQ" the accumulator reaches 1040 with
    // 12 bits, puts out 1040 >> 4 = 65 and keeps the low 4 bits.
    acc = (acc << 6) | static_cast<uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::optional<schema::Ipv6> parse_ip_addr(std::string_view text) {
  // inet_pton wants a terminated string; no address is longer than this.
  char buf[64];
  // An embedded NUL would end the string early for inet_pton and hide what follows it. The size
  // test also leaves room for the terminator.
  if (text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  schema::Ipv6 addr{};
  if (inet_pton(AF_INET6, buf, addr.data()) == 1) return addr;
  uint8_t v4[4];
  if (inet_pton(AF_INET, buf, v4) != 1) return std::nullopt;
  // An IPv4 address takes its IPv4-mapped IPv6 form, so both families fit one 16-byte value.
  // Clearing first drops anything the failed IPv6 attempt may have written.
  addr = {};
  addr[10] = 0xFF;
  addr[11] = 0xFF;
  std::memcpy(addr.data() + 12, v4, 4);
  return addr;
}

std::optional<std::expected<schema::Term, QueryParserError>> typed_term(schema::Field field,
                                                                        const schema::FieldEntry& entry,
                                                                        std::string_view text, bool truncate_dates) {
  using R = std::expected<schema::Term, QueryParserError>;
  auto fail = [](Kind kind, std::string message) { return R(std::unexpected(QueryParserError{kind, std::move(message)})); };
  switch (entry.field_type.tag()) {
    case schema::FieldTypeTag::U64: {
      auto v = parse_int<uint64_t>(text);
      if (!v) return fail(Kind::ExpectedInteger, int_error(text, false));
      return R(schema::Term::from_field_u64(field, *v));
    }
    case schema::FieldTypeTag::I64: {
      auto v = parse_int<int64_t>(text);
      if (!v) return fail(Kind::ExpectedInteger, int_error(text, true));
      return R(schema::Term::from_field_i64(field, *v));
    }
    case schema::FieldTypeTag::F64: {
      double v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // A number outside the range of double, such as 1e999, is refused here just like malformed
      // text.
      if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
        return fail(Kind::ExpectedFloat, "Expected a float value: 'ParseFloatError { kind: Invalid }'");
      }
      return R(schema::Term::from_field_f64(field, v));
    }
    case schema::FieldTypeTag::Bool:
      if (text == "true" || text == "false") return R(schema::Term::from_field_bool(field, text == "true"));
      return fail(Kind::ExpectedBool, "Expected a bool value: 'ParseBoolError'");
    case schema::FieldTypeTag::Date: {
      auto nanos = parse_rfc3339(text);
      if (!nanos) return fail(Kind::InvalidDate, "The date field has an invalid format");
      // Integer division drops the part below one second: 1500000000 becomes 1000000000.
      int64_t n = truncate_dates ? *nanos / 1000000000 * 1000000000 : *nanos;
      return R(schema::Term::from_field_date(field, n));
    }
    case schema::FieldTypeTag::IpAddr: {
      auto addr = parse_ip_addr(text);
      if (!addr) return fail(Kind::MalformedIp, "The ip field is malformed: invalid IP address syntax");
      return R(schema::Term::from_field_ip_addr(field, *addr));
    }
    case schema::FieldTypeTag::Facet: {
      auto facet = schema::Facet::from_text(text);
      if (!facet) return fail(Kind::MalformedFacet, "The facet field is malformed: " + facet.error().display());
      return R(schema::Term::from_facet(field, facet->encoded()));
    }
    case schema::FieldTypeTag::Bytes: {
      auto bytes = decode_base64(text);
      if (!bytes) return fail(Kind::ExpectedBase64, fmt::format("Expected base64: '{}'", bytes.error()));
      return R(schema::Term::from_field_bytes(field, *bytes));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace fendral::query
