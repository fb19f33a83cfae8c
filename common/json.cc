/*
 * Implements lookups in a JSON value tree, a streaming writer and a recursive-descent reader that
 * reports errors by line and column. The reader walks the text with one cursor, pos_; its parse
 * methods move the cursor past what they accept and hand the first error up to the caller. Given a
 * null output, the same code checks the syntax without building a value. The writer appends to a
 * string and keeps a stack of open containers, from which commas and indentation follow, so begin
 * and end calls must pair up and a key must be followed by its value.
 */
#include "common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "common/float_text.h"
#include "common/io_error.h"
#include "common/utf8.h"

namespace zudizid::common::json {

// ---------------------------------------------------------------- value

double Value::as_double() const {
  // Integers beyond 2^53 may be rounded, since a double has 53 significant bits.
  switch (type()) {
    case Type::Int: return static_cast<double>(as_int());
    case Type::UInt: return static_cast<double>(as_uint());
    default: return as_float();
  }
}

const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : as_object())
    if (k == key) return &v;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  for (auto& [k, v] : as_object())
    if (k == key) return &v;
  return nullptr;
}

// A key already present keeps its place and only its value changes; a new key goes to the end.
// Setting a, b, then a again leaves the order a, b.
Value& Value::set(std::string_view key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  auto& obj = as_object();
  obj.emplace_back(std::string(key), std::move(v));
  return obj.back().second;
}

// ---------------------------------------------------------------- writer

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  append_escaped(out, s);
  out.push_back('"');
}

// Copies plain stretches whole and breaks them only at a quote, a backslash or a byte below 0x20.
// For a, newline, b, the newline flushes a, adds its escape and moves run past it; the final
// append writes b. Bytes of 0x7F and above are copied as they are, so valid UTF-8 is up to the
// caller.
void append_escaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  size_t run = 0;  // start of the characters not yet appended, none escaped
  for (size_t k = 0; k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// JSON has no spelling for NaN or infinity, so both become null and do not read back as floats.
void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_float_debug(out, v);
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(2 * stack_.size(), ' ');
}

// Runs before keys as well as values. A value right after its key takes the first branch, because
// the key already placed the comma and the line break; at top level there is nothing to separate.
// In {"a":1,"b":2} the comma comes from key("b"), not from the value 2.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true});
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false});
}

// The level is popped before newline, so the closing bracket lines up with the line that opened
// the container. An empty container closes at once, as [] or {}. A container must be open, since
// back on an empty stack is undefined.
void Writer::end_container(char close) {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline();
  out_.push_back(close);
}

void Writer::end_object() { end_container('}'); }
void Writer::end_array() { end_container(']'); }

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  // Tells the coming before_value to add no comma or line break between the colon and the value.
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::int64(int64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::uint64(uint64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::float64(double v) {
  before_value();
  append_float(out_, v);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::byte_array(std::span<const uint8_t> bytes) {
  begin_array();
  if (pretty_) {
    for (uint8_t b : bytes) uint64(b);
    return end_array();
  }
  // A large value (a 10 MB property) is millions of elements: each is
  // copied from a table of its text with the separator, into room sized once.
  struct ByteTexts {
    char text[256][4];  // ",ddd", the digits left-aligned after the comma
    uint8_t len[256];   // comma and digits
    ByteTexts() {
      for (unsigned b = 0; b < 256; ++b) {
        char digits[4];
        int n = 0;
        if (b >= 100) digits[n++] = static_cast<char>('0' + b / 100);
        if (b >= 10) digits[n++] = static_cast<char>('0' + b / 10 % 10);
        digits[n++] = static_cast<char>('0' + b % 10);
        text[b][0] = ',';
        for (int k = 0; k < n; ++k) text[b][k + 1] = digits[k];
        len[b] = static_cast<uint8_t>(n + 1);
      }
    }
  };
  static const ByteTexts kTexts;
  if (!bytes.empty()) {
    size_t total = 0;
    for (uint8_t b : bytes) total += kTexts.len[b];
    const size_t at = out_.size();
    // For bytes 0 and 255 the lengths are 2 and 4, so the room is 6 - 1 = 5 characters: "0,255".
    out_.resize(at + total - 1);  // no comma before the first element
    char* p = out_.data() + at;
    std::memcpy(p, kTexts.text[bytes[0]] + 1, kTexts.len[bytes[0]] - 1);
    p += kTexts.len[bytes[0]] - 1;
    for (size_t k = 1; k < bytes.size(); ++k) {
      // Four bytes are copied; the ones past this element's text are
      // overwritten by the next one, or by the room's end for the last.
      const uint8_t b = bytes[k];
      if (k + 1 < bytes.size()) {
        // Stays inside the room: this text and the next take at least two characters each, so
        // there are four bytes to write from p.
        std::memcpy(p, kTexts.text[b], 4);
      } else {
        std::memcpy(p, kTexts.text[b], kTexts.len[b]);
      }
      p += kTexts.len[b];
    }
  }
  if (!bytes.empty()) stack_.back().empty = false;
  end_array();
}

// The text goes in unchecked, so it must be one complete JSON value for the output to stay valid.
void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return null();
    case Value::Type::Bool: return boolean(v.as_bool());
    case Value::Type::Int: return int64(v.as_int());
    case Value::Type::UInt: return uint64(v.as_uint());
    case Value::Type::Float: return float64(v.as_float());
    case Value::Type::String: return string(v.as_string());
    case Value::Type::Array:
      begin_array();
      for (const auto& item : v.as_array()) value(item);
      return end_array();
    case Value::Type::Object:
      begin_object();
      for (const auto& [k, item] : v.as_object()) {
        key(k);
        value(item);
      }
      return end_object();
  }
}

std::string to_string(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

std::string to_string_pretty(const Value& v) {
  std::string out;
  Writer(out, true).value(v);
  return out;
}

// ---------------------------------------------------------------- reader

std::string Error::to_string() const {
  if (!has_position) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Error Reader::error_at(size_t pos, std::string message) const {
  pos = std::min(pos, text_.size());
  Error e{std::move(message), true, 1, 0};
  size_t line_start = 0;
  for (size_t i = 0; i < pos; ++i)
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  e.column = pos - line_start;
  return e;
}

// Skips whitespace and returns the next byte without consuming it. The unsigned cast keeps bytes
// of 0x80 and above from coming out negative.
int Reader::peek_token() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return kEof;
}

// depth_ counts down the nesting still allowed: from 3, two containers may be opened inside each
// other and a third is refused. This bounds the recursion of parse_into, and with it the stack
// that nested input can use.
Result<void> Reader::enter() {
  if (depth_ <= 1) return std::unexpected(error_here("recursion limit exceeded"));
  --depth_;
  return {};
}

// Run this after the last value, since parse_value stops where its value ends: in "1 2" the 2 is
// caught only here.
Result<void> Reader::finish() {
  if (peek_token() != kEof) return std::unexpected(error_next("trailing characters"));
  return {};
}

// Fast path for an array of plain numbers 0 to 255, which avoids a Value per element. Anything
// else, including [] and malformed text, returns false with the cursor and out restored, so the
// caller can parse the same text again the general way. New bytes go after what out already holds.
bool Reader::read_byte_array(std::vector<uint8_t>& out) {
  const size_t start = pos_;
  const size_t first = out.size();
  auto give_up = [&] {
    pos_ = start;
    out.resize(first);
    return false;
  };
  // The depth test matches enter, so this path takes no array that the general one would refuse as
  // too deep.
  if (peek_token() != '[' || depth_ <= 1) return give_up();
  ++pos_;
  const char* const text = text_.data();
  const size_t size = text_.size();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (true) {
    if (peek_token() == kEof || !is_digit(text[pos_])) return give_up();
    unsigned v = static_cast<unsigned>(text[pos_++] - '0');
    // After a leading 0 no more digits are read, so 07 is turned down below at its 7. Otherwise at
    // most three digits are taken: 1000 gives v = 100 with a digit left over, and 256 is out of
    // range.
    if (v != 0) {
      for (int k = 0; k < 2 && pos_ < size && is_digit(text[pos_]); ++k)
        v = v * 10 + static_cast<unsigned>(text[pos_++] - '0');
    }
    // A leading zero, a fourth digit, a fraction or an exponent: not a
    // plain byte.
    if (v > 255 || (pos_ < size && (is_digit(text[pos_]) || text[pos_] == '.' || text[pos_] == 'e' ||
                                    text[pos_] == 'E')))
      return give_up();
    out.push_back(static_cast<uint8_t>(v));
    const int c = peek_token();
    // At the end of the text this steps one past it; give_up then puts the cursor back.
    ++pos_;
    if (c == ']') return true;
    if (c != ',') return give_up();
  }
}

Result<Value> Reader::parse_value() {
  Value v;
  if (auto r = parse_into(&v); !r) return std::unexpected(r.error());
  return v;
}

Result<void> Reader::skip_value() { return parse_into(nullptr); }

Result<std::string> Reader::parse_string() {
  std::string s;
  if (peek_token() != '"') return std::unexpected(error_next("expected value"));
  ++pos_;
  if (auto r = parse_string_into(&s); !r) return std::unexpected(r.error());
  return s;
}

// Matches the rest of a literal whose first letter the caller has consumed. What follows is not
// looked at, so nullx passes here and the x is left to the next token read.
Result<void> Reader::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    if (text_[pos_++] != c) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

// On success the cursor stands right after the value. *out is assigned last, so a failed parse
// leaves it untouched.
Result<void> Reader::parse_into(Value* out) {
  int c = peek_token();
  switch (c) {
    case kEof: return std::unexpected(error_here("EOF while parsing a value"));
    case 'n':
      ++pos_;
      if (auto r = parse_ident("ull"); !r) return r;
      if (out) *out = Value();
      return {};
    case 't':
      ++pos_;
      if (auto r = parse_ident("rue"); !r) return r;
      if (out) *out = Value(true);
      return {};
    case 'f':
      ++pos_;
      if (auto r = parse_ident("alse"); !r) return r;
      if (out) *out = Value(false);
      return {};
    case '"': {
      ++pos_;
      std::string s;
      if (auto r = parse_string_into(out ? &s : nullptr); !r) return r;
      if (out) *out = Value(std::move(s));
      return {};
    }
    case '[': {
      ++pos_;
      if (auto r = enter(); !r) return r;
      Value::Array items;
      int t = peek_token();
      if (t == ']') {
        ++pos_;
      } else {
        for (;;) {
          Value item;
          if (auto r = parse_into(out ? &item : nullptr); !r) return r;
          if (out) items.push_back(std::move(item));
          t = peek_token();
          if (t == kEof) return std::unexpected(error_here("EOF while parsing a list"));
          if (t == ']') {
            ++pos_;
            break;
          }
          if (t != ',') return std::unexpected(error_next("expected `,` or `]`"));
          ++pos_;
          if (peek_token() == ']') return std::unexpected(error_next("trailing comma"));
        }
      }
      leave();
      if (out) *out = Value(std::move(items));
      return {};
    }
    case '{': {
      ++pos_;
      if (auto r = enter(); !r) return r;
      Value::Object members;
      std::unordered_map<std::string, size_t> index;  // only for large objects
      int t = peek_token();
      if (t == '}') {
        ++pos_;
      } else {
        for (;;) {
          t = peek_token();
          if (t == kEof) return std::unexpected(error_here("EOF while parsing an object"));
          if (t != '"') return std::unexpected(error_next("key must be a string"));
          ++pos_;
          // The key is decoded even when the object is skipped, since the duplicate check and its
          // message may need it.
          std::string key;
          if (auto r = parse_string_into(&key); !r) return r;
          t = peek_token();
          if (t == kEof) return std::unexpected(error_here("EOF while parsing an object"));
          if (t != ':') return std::unexpected(error_next("expected `:`"));
          ++pos_;
          Value item;
          if (auto r = parse_into(out ? &item : nullptr); !r) return r;
          // Duplicate detection: linear for small objects, hashed beyond.
          size_t found = members.size();
          if (out || options_.reject_duplicate_keys) {
            if (members.size() < 16) {
              for (size_t k = 0; k < members.size(); ++k)
                if (members[k].first == key) found = k;
            } else {
              // Built when a key first meets 16 or more members, and covers all of them; later
              // members are added below as they arrive, so the positions stay in step.
              if (index.empty())
                for (size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
              auto it = index.find(key);
              if (it != index.end()) found = it->second;
            }
          }
          if (found < members.size()) {
            if (options_.reject_duplicate_keys)
              return std::unexpected(error_here(fmt::format("duplicate field `{}`", key)));
            // The last value wins but keeps the place of the first: {"a":1,"b":2,"a":3} gives a =
            // 3, then b = 2.
            members[found].second = std::move(item);
          } else if (out || options_.reject_duplicate_keys) {
            // Must come before the key is moved into members, as the map needs its own copy.
            if (!index.empty()) index.emplace(key, members.size());
            members.emplace_back(std::move(key), std::move(item));
          }
          t = peek_token();
          if (t == kEof) return std::unexpected(error_here("EOF while parsing an object"));
          if (t == '}') {
            ++pos_;
            break;
          }
          if (t != ',') return std::unexpected(error_next("expected `,` or `}`"));
          ++pos_;
          if (peek_token() == '}') return std::unexpected(error_next("trailing comma"));
        }
      }
      leave();
      if (out) *out = Value(std::move(members));
      return {};
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
      return std::unexpected(error_next("expected value"));
  }
}

// Walks the JSON grammar by hand first, because from_chars alone would accept forms such as 01
// that JSON forbids. What follows the number is left to the caller.
Result<void> Reader::parse_number(Value* out) {
  const size_t start = pos_;
  const size_t n = text_.size();
  auto digit = [&](size_t i) { return i < n && text_[i] >= '0' && text_[i] <= '9'; };
  // Points just past the offending byte, or at the end of the text: in 01 the second digit is at
  // index 1, so the column is 2.
  auto bad = [&]() { return std::unexpected(error_at(std::min(pos_ + 1, n), "invalid number")); };
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (!digit(pos_)) return bad();
  const size_t int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) return bad();
  } else {
    while (digit(pos_)) ++pos_;
  }
  const size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit(pos_)) return bad();
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return bad();
    while (digit(pos_)) ++pos_;
  }
  if (!is_float) {
    // Exact integers when they fit; "-0" is a float, as are wider integers.
    std::string_view digits = text_.substr(int_start, int_end - int_start);
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!negative) {
        if (out) *out = Value(mag);
        return {};
      }
      // Zero is left out because an integer cannot carry the sign of -0. Magnitude 2^63 is let in
      // because INT64_MIN has it, but that value is spelled out below since int64_t cannot hold
      // 2^63 to negate.
      if (mag != 0 && mag <= (uint64_t{1} << 63)) {
        if (out) *out = Value(mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag));
        return {};
      }
    }
  }
  std::string_view lexeme = text_.substr(start, pos_ - start);
  double d = 0;
  auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decide by the decimal exponent of the first
    // significant digit.
    long exp10 = 0;
    size_t e = lexeme.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view es = lexeme.substr(e + 1);
      if (!es.empty() && es[0] == '+') es.remove_prefix(1);
      // Clamp absurd exponents; only the sign of the total matters here.
      long v = 0;
      auto r = std::from_chars(es.data(), es.data() + es.size(), v);
      if (r.ec == std::errc::result_out_of_range) v = (es[0] == '-') ? -100000 : 100000;
      exp10 = v;
    }
    std::string_view mant = lexeme.substr(0, e);
    // lead is the power of ten of the leading digit in the form 0.d: 123.4 gives 3 and 0.001 gives
    // -2. With the written exponent added, 123.4e400 totals 403 and 0.001e-400 totals -402.
    long lead = 0;
    bool seen_point = false, seen_nonzero = false;
    for (char c : mant) {
      if (c == '.') {
        seen_point = true;
      } else if (c >= '0' && c <= '9') {
        if (c != '0') seen_nonzero = true;
        if (!seen_point && seen_nonzero) ++lead;
        if (seen_point && !seen_nonzero) --lead;
      }
      if (seen_nonzero && seen_point) break;
    }
    // from_chars has already said the number does not fit, so it is either huge or tiny and the
    // sign of the total tells which. A huge one is an error; a tiny one becomes zero with its sign
    // kept.
    if (exp10 + lead > 0) return std::unexpected(error_here("number out of range"));
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || std::isinf(d)) {
    return std::unexpected(error_here("number out of range"));
  }
  if (out) *out = Value(d);
  return {};
}

// Reads exactly four hex digits in either case, highest first: 00e9 gives 0xE9. Surrogates are
// returned as they are and paired by parse_string_into.
Result<uint32_t> Reader::parse_hex4() {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    char c = text_[pos_++];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return std::unexpected(error_here("invalid escape"));
    v = (v << 4) | d;
  }
  return v;
}

// Expects the cursor just after the opening quote and leaves it after the closing one. Each round
// copies a plain run, then handles the byte that ended it: a quote finishes, a control byte is an
// error, a backslash is decoded.
Result<void> Reader::parse_string_into(std::string* out) {
  const size_t n = text_.size();
  for (;;) {
    // Copy a run of plain bytes at once, validating UTF-8 as we go.
    size_t run = pos_;
    while (run < n) {
      auto c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    if (run > pos_) {
      std::string_view chunk = text_.substr(pos_, run - pos_);
      if (auto bad = validate_utf8(chunk)) {
        // A sequence cut by a quote, backslash or control byte is invalid too.
        return std::unexpected(error_at(pos_ + bad->valid_up_to + 1, "invalid unicode code point"));
      }
      if (out) out->append(chunk);
      pos_ = run;
    }
    if (pos_ >= n) return std::unexpected(error_here("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '"') return {};
    if (c < 0x20) return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    // Backslash escape.
    if (pos_ >= n) return std::unexpected(error_here("EOF while parsing a string"));
    char e = text_[pos_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return std::unexpected(error_here("invalid escape"));
    }
    // simple is still 0 only for u, so that escape alone goes on to the hex digits.
    if (simple) {
      if (out) out->push_back(simple);
      continue;
    }
    auto hi = parse_hex4();
    if (!hi) return std::unexpected(hi.error());
    char32_t cp = *hi;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed by the escape of a low one.
      if (pos_ >= n) return std::unexpected(error_here("EOF while parsing a string"));
      if (text_[pos_] != '\\') {
        ++pos_;
        return std::unexpected(error_here("unexpected end of hex escape"));
      }
      if (pos_ + 1 >= n) return std::unexpected(error_at(n, "EOF while parsing a string"));
      if (text_[pos_ + 1] != 'u') {
        pos_ += 2;
        return std::unexpected(error_here("lone leading surrogate in hex escape"));
      }
      pos_ += 2;
      auto lo = parse_hex4();
      if (!lo) return std::unexpected(lo.error());
      if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
  }
}

// The text must hold exactly one value, with nothing but whitespace around it.
Result<Value> parse(std::string_view text, ParseOptions options) {
  Reader reader(text, options);
  auto v = reader.parse_value();
  if (!v) return v;
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return v;
}

// Scalars carry their value and containers only their kind, so the text does not grow with the
// size of an array or object. A whole float keeps its fraction: 1.0 gives floating point `1.0`,
// distinct from integer `1`.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::Int: return fmt::format("integer `{}`", v.as_int());
    case Value::Type::UInt: return fmt::format("integer `{}`", v.as_uint());
    case Value::Type::Float: return "floating point `" + float_debug(v.as_float()) + "`";
    case Value::Type::String: return "string " + debug_quote(v.as_string());
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "";
}

}  // namespace zudizid::common::json
