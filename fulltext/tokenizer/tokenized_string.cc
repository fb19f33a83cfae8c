/*
 * Converts pre-tokenized strings to and from JSON and guards the replay stream's cursor. Reading
 * is nested: from_json handles the object, read_tokens the array and read_token each element,
 * passing errors upward until from_json reduces them to nullopt. Field names are spelled out
 * separately for writing and reading, so a change to one side needs the same change on the other.
 */
#include "fulltext/tokenizer/tokenized_string.h"

#include "common/json.h"
#include "fulltext/common/json_de.h"
#include "fulltext/error/error.h"

namespace fendral::tokenizer {

namespace json = zudizid::common::json;
using json_de::De;
template <class T>
using JResult = json_de::Result<T>;

size_t PreTokenizedStream::checked() const {
  // current_ starts at -1 and must be tested before the cast, which would turn it into a huge
  // index and report an exhausted stream instead. With two tokens it goes 0, 1, then 2, where the
  // second check fires.
  if (current_ < 0) contract_violation("TokenStream not initialized. You should call advance() at least once.");
  if (static_cast<size_t>(current_) >= s_.tokens.size()) contract_violation("index out of bounds: the stream is exhausted");
  return static_cast<size_t>(current_);
}

std::string PreTokenizedString::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("text");
  w.string(text);
  w.key("tokens");
  w.begin_array();
  for (const auto& t : tokens) {
    w.begin_object();
    w.key("offset_from");
    w.uint64(t.offset_from);
    w.key("offset_to");
    w.uint64(t.offset_to);
    w.key("position");
    w.uint64(t.position);
    w.key("text");
    w.string(t.text);
    w.key("position_length");
    w.uint64(t.position_length);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

namespace {

JResult<Token> read_token(De& de) {
  Token t;
  bool seen[5] = {};
  // Never destroyed: a reader opened on a detached watch-callback thread may
  // still be reading it while the process runs its static destructors.
  static const std::vector<std::string_view>& kFields =
      *new std::vector<std::string_view>{"offset_from", "offset_to", "position", "text", "position_length"};
  auto r = de.record("struct Token", kFields, [&](std::string_view key) -> JResult<bool> {
    for (size_t i = 0; i < 5; ++i) {
      // A key's index in kFields is also its slot in seen and selects the member to fill; index 3
      // is the only string. Reordering the names means changing both selections below.
      if (key != kFields[i]) continue;
      seen[i] = true;
      if (i == 3) {
        auto s = de.string();
        if (!s) return std::unexpected(s.error());
        t.text = *s;
      } else {
        auto n = de.u64();
        if (!n) return std::unexpected(n.error());
        (i == 0 ? t.offset_from : i == 1 ? t.offset_to : i == 2 ? t.position : t.position_length) = *n;
      }
      return true;
    }
    return false;
  });
  if (!r) return std::unexpected(r.error());
  // All five fields are required, so a default value cannot pass for a stored one; the first
  // absent field in kFields order is reported.
  for (size_t i = 0; i < 5; ++i) {
    if (!seen[i]) return std::unexpected(de.missing(kFields[i]));
  }
  return t;
}

JResult<std::vector<Token>> read_tokens(De& de) {
  std::vector<Token> out;
  auto r = de.sequence([&]() -> JResult<void> {
    auto t = read_token(de);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace

std::optional<PreTokenizedString> PreTokenizedString::from_json(std::string_view text) {
  De de(text);
  PreTokenizedString s;
  bool has_text = false, has_tokens = false;
  auto r = de.record("struct PreTokenizedString", {"text", "tokens"}, [&](std::string_view key) -> JResult<bool> {
    if (key == "text") {
      auto v = de.string();
      if (!v) return std::unexpected(v.error());
      s.text = *v;
      has_text = true;
      return true;
    }
    if (key == "tokens") {
      auto v = read_tokens(de);
      if (!v) return std::unexpected(v.error());
      s.tokens = std::move(*v);
      has_tokens = true;
      return true;
    }
    return false;
  });
  // A partly filled s is dropped. finish comes last, so it runs only after the object was read
  // with both fields.
  if (!r || !has_text || !has_tokens || !de.finish()) return std::nullopt;
  return s;
}

}  // namespace fendral::tokenizer
