/*
 * Runs range queries, and lookups of a set of IP addresses, as scorers that give each matching doc
 * the same score. RangeQuery::weight picks the route: FastFieldRangeWeight reads a column,
 * TermRangeWeight walks the term dictionary. The column route first rewrites both bounds into the
 * column's own value space (mapped integers, dictionary ordinals or 128-bit addresses) and then
 * ends in u64_range_scorer or ip_range_scorer. A column that is absent from a segment means no
 * match there, not an error. Two open bounds must be ruled out before a term is taken from either
 * side.
 */
#include "fulltext/query/range_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "fulltext/query/automaton_weight.h"
#include "fulltext/query/fast_field_range_doc_set.h"

namespace fendral::query {

namespace {

using Kind = TermBound::Kind;
using columnar::ColumnType;
using columnar::U128;

// An address's octets (network order) as the column's 128-bit value.
U128 as_u128(const schema::Ipv6& a) {
  // The first octet ends up in the top bits, so numeric order equals the byte order of addresses:
  // ::1 gives 1 and ::1:0 gives 65536.
  U128 v = 0;
  for (uint8_t b : a) v = (v << 8) | b;
  return v;
}

// Callers first rule out two open bounds, as the upper one would then come back without a usable
// term. The result refers to one of the arguments.
const TermBound& first_bounded(const TermBound& lower, const TermBound& upper) {
  return lower.kind != Kind::Unbounded ? lower : upper;
}

fst::Bound key_bound(const TermBound& b) {
  if (b.kind == Kind::Unbounded) return fst::Bound::unbounded();
  auto v = b.value.serialized_value_bytes();
  return b.kind == Kind::Included ? fst::Bound::included(v) : fst::Bound::excluded(v);
}

Result<U64Bound> mapped(const TermBound& b) {
  U64Bound out;
  // The cast relies on both enums numbering Unbounded, Included and Excluded alike.
  out.kind = static_cast<U64Bound::Kind>(b.kind);
  if (b.kind == Kind::Unbounded) return out;
  auto v = b.value.as_u64_mapped();
  if (!v) return fail(v.error());
  out.value = *v;
  return out;
}

std::unique_ptr<Scorer> empty_scorer() { return std::make_unique<EmptyScorer>(); }

// Shared by text and bytes columns, whose rows hold dictionary ordinals: the bounds become
// ordinals first, and the rest is an integer range.
template <class C>
Result<std::unique_ptr<Scorer>> ordinal_range(const C& column, const TermBound& lower, const TermBound& upper,
                                              float boost, uint32_t max_doc) {
  auto ords = term_bounds_to_ordinals(*column.dictionary, schema::value_bytes_vec(lower),
                                      schema::value_bytes_vec(upper));
  if (!ords) return fail(ords.error());
  return u64_range_scorer(column.ords, ords->first, ords->second, boost, max_doc);
}

std::unique_ptr<Scorer> ip_range_scorer(columnar::Column<U128> column, const schema::TermBound<schema::Ipv6>& lower,
                                        const schema::TermBound<schema::Ipv6>& upper, float boost,
                                        uint32_t max_doc) {
  const U128 kMax = ~U128{0};
  const U128 min = column.values->min_value();
  const U128 max = column.values->max_value();
  // An open side takes the column's own extreme. Both limits are inclusive, so an excluded bound
  // moves inwards by one address.
  U128 start = min, end = max;
  if (lower.kind != schema::TermBound<schema::Ipv6>::Kind::Unbounded) {
    start = as_u128(lower.value);
    if (lower.kind == schema::TermBound<schema::Ipv6>::Kind::Excluded) {
      // Nothing lies above the highest address, and ++start would wrap to 0 and match from the
      // bottom; the upper side guards --end at 0 in the same way.
      if (start == kMax) return empty_scorer();
      ++start;
    }
  }
  if (upper.kind != schema::TermBound<schema::Ipv6>::Kind::Unbounded) {
    end = as_u128(upper.value);
    if (upper.kind == schema::TermBound<schema::Ipv6>::Kind::Excluded) {
      if (end == 0) return empty_scorer();
      --end;
    }
  }
  const bool outside = start > max || end < min;
  return std::make_unique<ConstantScorer>(
      std::make_unique<FastFieldRangeDocSet<U128>>(std::move(column), start, end, max_doc, outside), boost);
}

// ---- JSON ranges -----------------------------------------------------------

// A JSON bound split after its path: the value's type code and bytes.
struct JsonValue {
  uint8_t code = 0;
  std::span<const uint8_t> bytes;
};

// The layout is path bytes, kJsonPathEnd, one type code, then the value. For the path a and an
// 8-byte value of code 'u', at is 2 and bytes holds those 8. No end byte, or nothing after it,
// gives nullopt. The bytes are a view and own nothing.
std::optional<JsonValue> json_value(const schema::Term& t) {
  auto v = t.serialized_value_bytes();
  auto zero = std::find(v.begin(), v.end(), schema::kJsonPathEnd);
  if (zero == v.end() || zero + 1 == v.end()) return std::nullopt;
  const size_t at = static_cast<size_t>(zero - v.begin()) + 1;
  return JsonValue{v[at], v.subspan(at + 1)};
}

// Expects at most 8 bytes, since further ones would push the first out; callers test for a length
// of 8 beforehand.
uint64_t read_be64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// Flipping this bit maps signed order onto unsigned order: INT64_MIN becomes 0, -1 becomes 2^63 -
// 1 and 0 becomes 2^63.
constexpr uint64_t kSign = uint64_t{1} << 63;

// The stored form of a whole double in an integer column, saturating.
uint64_t integer_form(double x, ColumnType column) {
  if (column == ColumnType::I64) {
    // The limits are tested first because casting an out-of-range double to an integer is
    // undefined. NaN would slip past them, so json_numeric_bound filters it out beforehand.
    int64_t i = x >= 9223372036854775808.0 ? INT64_MAX : x <= -9223372036854775808.0 ? INT64_MIN : static_cast<int64_t>(x);
    return static_cast<uint64_t>(i) ^ kSign;
  }
  return x >= 18446744073709551616.0 ? UINT64_MAX : x <= 0.0 ? 0 : static_cast<uint64_t>(x);
}

// One numeric JSON bound in a column's value space. Bounds that match
// nothing become Excluded(u64::MAX) (lower) or Excluded(0) (upper).
U64Bound json_numeric_bound(const TermBound& b, bool is_lower, ColumnType column) {
  using UK = U64Bound::Kind;
  if (b.kind == Kind::Unbounded) return {};
  // u64_range_scorer answers either of these with the empty scorer, so one such bound empties the
  // whole range.
  const U64Bound nothing = is_lower ? U64Bound{UK::Excluded, UINT64_MAX} : U64Bound{UK::Excluded, 0};
  const UK kind = b.kind == Kind::Included ? UK::Included : UK::Excluded;
  auto jv = json_value(b.value);
  if (!jv || jv->bytes.size() != 8) return nothing;
  const uint64_t raw = read_be64(jv->bytes);
  switch (static_cast<schema::ValueType>(jv->code)) {
    case schema::ValueType::U64:
      // The bound 5 stays 5 in a U64 column and becomes 2^63 + 5 in an I64 one. No I64 value
      // reaches a bound above INT64_MAX: as a lower bound it matches nothing, as an upper bound it
      // limits nothing.
      if (column == ColumnType::U64) return {kind, raw};
      if (column == ColumnType::F64) return {kind, schema::f64_to_u64(static_cast<double>(raw))};
      if (raw <= static_cast<uint64_t>(INT64_MAX)) return {kind, raw ^ kSign};
      return is_lower ? nothing : U64Bound{};
    case schema::ValueType::I64: {
      const int64_t x = schema::u64_to_i64(raw);
      // The stored bytes already have the sign bit flipped, which is the form used for an I64
      // column.
      if (column == ColumnType::I64) return {kind, raw};
      if (column == ColumnType::F64) return {kind, schema::f64_to_u64(static_cast<double>(x))};
      // In a U64 column a lower bound of -3 admits all values, so the side is left open; an upper
      // bound that is negative, or that excludes 0, admits none.
      if (is_lower) return x < 0 ? U64Bound{} : U64Bound{kind, static_cast<uint64_t>(x)};
      if (x < 0 || (x == 0 && kind == UK::Excluded)) return nothing;
      return {kind, static_cast<uint64_t>(x)};
    }
    case schema::ValueType::F64: {
      if (column == ColumnType::F64) return {kind, raw};
      const double x = schema::u64_to_f64(raw);
      // NaN has no place in the order, and the comparisons below would all be false for it and let
      // it reach the cast.
      if (std::isnan(x)) return nothing;
      const double low = column == ColumnType::I64 ? -9223372036854775808.0 : 0.0;
      const double high = column == ColumnType::I64 ? 9223372036854775808.0 : 18446744073709551616.0;
      if (is_lower) {
        if (x < low) return {};
        if (x > high) return nothing;
        if (x == std::trunc(x)) return {kind, integer_form(x, column)};
        // Between two integers the kind no longer matters: > 2.5 and >= 2.5 both mean >= 3, and on
        // the upper side < 2.5 and <= 2.5 both mean <= 2. Whole numbers keep their kind.
        return {UK::Included, integer_form(std::ceil(x), column)};
      }
      if (x < low) return nothing;
      if (x > high) return {UK::Included, UINT64_MAX};
      if (x == std::trunc(x)) return {kind, integer_form(x, column)};
      return {UK::Included, integer_form(std::floor(x), column)};
    }
    default:
      return nothing;
  }
}

Result<std::unique_ptr<Scorer>> json_range(const fastfield::FastFieldReaders& ff, const std::string& path,
                                           const TermBound& lower, const TermBound& upper, float boost,
                                           uint32_t max_doc) {
  // The type code of the first bounded side decides which kind of column is read. In a numeric
  // range, another bound that is not a number turns into one that matches nothing.
  auto jv = json_value(first_bounded(lower, upper).value);
  if (!jv) return empty_scorer();
  switch (jv->code) {
    case 'u':
    case 'i':
    case 'f': {
      // Numbers under one path may be stored as any of these types, so the column found, not the
      // bound, decides the final form: an integer bound 3 is rewritten as 3.0 for an F64 column.
      static constexpr ColumnType kTypes[] = {ColumnType::F64, ColumnType::I64, ColumnType::U64};
      auto col = ff.column_as_u64(path, std::span<const ColumnType>(kTypes));
      if (!col) return fail(col.error());
      // Lookup has three outcomes: an error, no such column in this segment, which matches no doc,
      // and a column.
      if (!*col) return empty_scorer();
      const ColumnType t = (*col)->second;
      return u64_range_scorer(std::move((*col)->first), json_numeric_bound(lower, true, t),
                              json_numeric_bound(upper, false, t), boost, max_doc);
    }
    case 'd': {
      static constexpr ColumnType kTypes[] = {ColumnType::DateTime};
      auto col = ff.column_as_u64(path, std::span<const ColumnType>(kTypes));
      if (!col) return fail(col.error());
      if (!*col) return empty_scorer();
      auto raw = [](const TermBound& b) {
        U64Bound out;
        out.kind = static_cast<U64Bound::Kind>(b.kind);
        if (b.kind != Kind::Unbounded) {
          auto v = json_value(b.value);
          out.value = v && v->bytes.size() == 8 ? read_be64(v->bytes) : 0;
        }
        return out;
      };
      return u64_range_scorer(std::move((*col)->first), raw(lower), raw(upper), boost, max_doc);
    }
    case 's': {
      auto col = ff.str_column(path);
      if (!col) return fail(col.error());
      if (!*col) return empty_scorer();
      auto text = [](const TermBound& b) {
        schema::TermBound<std::vector<uint8_t>> out;
        out.kind = static_cast<schema::TermBound<std::vector<uint8_t>>::Kind>(b.kind);
        if (auto v = b.kind != Kind::Unbounded ? json_value(b.value) : std::nullopt) out.value.assign(v->bytes.begin(), v->bytes.end());
        return out;
      };
      // The bytes compared are those after the type code, without the path, because the column
      // belongs to one path already.
      auto ords = term_bounds_to_ordinals(*(*col)->dictionary, text(lower), text(upper));
      if (!ords) return fail(ords.error());
      return u64_range_scorer((*col)->ords, ords->first, ords->second, boost, max_doc);
    }
    default: {
      auto t = schema::value_type_from_code(jv->code);
      return fail(FendralError::invalid_argument(
          fmt::format("unsupported value bytes type in json term value_bytes {}",
                      t ? schema::value_type_debug(*t) : std::string_view("unknown"))));
    }
  }
}

}  // namespace

std::string RangeQuery::debug() const {
  auto bound = [](const TermBound& b) -> std::string {
    switch (b.kind) {
      case Kind::Included: return "Included(" + b.value.debug() + ")";
      case Kind::Excluded: return "Excluded(" + b.value.debug() + ")";
      case Kind::Unbounded: break;
    }
    return "Unbounded";
  };
  return "RangeQuery { bounds: BoundsRange { lower_bound: " + bound(lower_) + ", upper_bound: " + bound(upper_) + " } }";
}

// The scorer's score of doc under `description`.
static Result<Explanation> explain_constant(const Weight& w, const index::SegmentReader& reader, uint32_t doc,
                                            const char* description, std::optional<float> value) {
  // Runs the weight's own scorer unboosted for this one doc, so explain and search agree on what
  // matches. A given value replaces the scorer's score in the explanation.
  auto s = w.scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  if (!lands_on(**s, doc, reader.max_doc())) return fail(does_not_match(doc));
  return Explanation(description, value.value_or((*s)->score()));
}

Result<Explanation> TermRangeWeight::explain(const index::SegmentReader& reader, uint32_t doc) const {
  return explain_constant(*this, reader, doc, "RangeQuery", 1.0f);
}

Result<Explanation> FastFieldRangeWeight::explain(const index::SegmentReader& reader, uint32_t doc) const {
  return explain_constant(*this, reader, doc, "Const", std::nullopt);
}

IpSetWeight::IpSetWeight(std::string field_name, std::vector<schema::Ipv6> addresses)
    : field_name_(std::move(field_name)) {
  sorted_.reserve(addresses.size());
  for (const auto& a : addresses) sorted_.push_back(as_u128(a));
  // The binary search in scorer needs ascending order; dropping duplicates afterwards works
  // because sorting puts equal addresses side by side.
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
}

Result<std::unique_ptr<Scorer>> IpSetWeight::scorer(const index::SegmentReader& reader, float boost) const {
  auto ff = reader.fast_fields();
  if (!ff) return fail(ff.error());
  auto col = (*ff)->ip_column(field_name_);
  if (!col) return fail(col.error());
  const uint32_t max_doc = reader.max_doc();
  if (!*col || sorted_.empty() || max_doc == 0) return empty_scorer();
  const columnar::Column<U128>& column = **col;
  const uint32_t rows = column.values->num_vals();
  DocBitSet docs(max_doc);
  // Visits every doc and stops at its first address found in the set, so the cost grows with the
  // segment and only slowly with the size of the set.
  for (uint32_t doc = 0; doc < max_doc; ++doc) {
    auto [first, last] = column.row_range(doc);
    // A damaged index must not read past the column.
    for (uint32_t row = first; row < std::min(last, rows); ++row) {
      if (std::binary_search(sorted_.begin(), sorted_.end(), column.values->get_val(row))) {
        docs.insert(doc);
        break;
      }
    }
  }
  return std::unique_ptr<Scorer>(std::make_unique<ConstantScorer>(std::make_unique<BitSetDocSet>(std::move(docs)), boost));
}

Result<Explanation> IpSetWeight::explain(const index::SegmentReader& reader, uint32_t doc) const {
  return explain_constant(*this, reader, doc, "Const", std::nullopt);
}

Result<std::unique_ptr<Weight>> RangeQuery::weight(const ScoringMode& mode) const {
  if (lower_.kind == Kind::Unbounded && upper_.kind == Kind::Unbounded) {
    return fail(FendralError::invalid_argument("A range query needs at least one bound"));
  }
  const schema::Term& term = first_bounded(lower_, upper_).value;
  const auto& entry = mode.schema->get_field_entry(term.field());
  // A column is preferred when the field is fast. Facets use the term dictionary even then, since
  // FastFieldRangeWeight answers them with an empty scorer.
  if (entry.is_fast() && term.typ() != schema::ValueType::Facet) {
    return std::unique_ptr<Weight>(std::make_unique<FastFieldRangeWeight>(lower_, upper_));
  }
  if (entry.field_type.tag() == schema::FieldTypeTag::JsonObject) {
    return fail(FendralError::invalid_argument("RangeQuery on JSON is only supported for fast fields currently"));
  }
  return std::unique_ptr<Weight>(
      std::make_unique<TermRangeWeight>(term.field(), key_bound(lower_), key_bound(upper_), std::nullopt));
}

Result<std::unique_ptr<Scorer>> TermRangeWeight::scorer(const index::SegmentReader& reader, float boost) const {
  // One bit per doc, so a doc holding several terms of the range matches once and scores like the
  // others.
  DocBitSet bits(reader.max_doc());
  auto inv = reader.inverted_index(field_);
  if (!inv) return fail(inv.error());
  // The stream yields just the keys between the bounds, and collect_term_docs then sets the bits
  // of the docs behind them.
  auto stream = fst::StreamBuilder<>(&(*inv)->terms().fst()).lower_bound(lower_).upper_bound(upper_).into_stream();
  if (!stream) return fail(IoError(IoErrorKind::Other, stream.error().display()));
  if (auto ok = collect_term_docs(**inv, **stream, limit_, bits); !ok) return fail(ok.error());
  return std::unique_ptr<Scorer>(std::make_unique<ConstantScorer>(std::make_unique<BitSetDocSet>(std::move(bits)), boost));
}

Result<std::unique_ptr<Scorer>> FastFieldRangeWeight::scorer(const index::SegmentReader& reader, float boost) const {
  const uint32_t max_doc = reader.max_doc();
  // RangeQuery::weight refuses this case, but a weight built directly with two open bounds matches
  // every doc, whether or not it has a value.
  if (lower_.kind == Kind::Unbounded && upper_.kind == Kind::Unbounded) {
    return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(max_doc));
  }
  const schema::Term& term = first_bounded(lower_, upper_).value;
  const auto& entry = reader.schema().get_field_entry(term.field());
  auto ff = reader.fast_fields();
  if (!ff) return fail(ff.error());
  const std::string& path = entry.name;
  switch (entry.field_type.tag()) {
    case schema::FieldTypeTag::U64:
    case schema::FieldTypeTag::I64:
    case schema::FieldTypeTag::F64:
    case schema::FieldTypeTag::Bool:
    case schema::FieldTypeTag::Date: {
      // Both bounds are mapped before the column is looked up, so a bound that cannot be mapped is
      // an error even in a segment without the column.
      auto lo = mapped(lower_);
      if (!lo) return fail(lo.error());
      auto hi = mapped(upper_);
      if (!hi) return fail(hi.error());
      static constexpr ColumnType kTypes[] = {ColumnType::U64, ColumnType::I64, ColumnType::F64, ColumnType::DateTime};
      auto col = (*ff)->column_as_u64(path, std::span<const ColumnType>(kTypes));
      if (!col) return fail(col.error());
      if (!*col) return empty_scorer();
      return u64_range_scorer(std::move((*col)->first), *lo, *hi, boost, max_doc);
    }
    case schema::FieldTypeTag::Str: {
      auto col = (*ff)->str_column(path);
      if (!col) return fail(col.error());
      if (!*col) return empty_scorer();
      return ordinal_range(**col, lower_, upper_, boost, max_doc);
    }
    case schema::FieldTypeTag::Bytes: {
      auto col = (*ff)->bytes_column(path);
      if (!col) return fail(col.error());
      if (!*col) return empty_scorer();
      return ordinal_range(**col, lower_, upper_, boost, max_doc);
    }
    case schema::FieldTypeTag::IpAddr: {
      auto lo = schema::as_ip_addr(lower_);
      if (!lo) return fail(lo.error());
      auto hi = schema::as_ip_addr(upper_);
      if (!hi) return fail(hi.error());
      auto col = (*ff)->ip_column(path);
      if (!col) return fail(col.error());
      if (!*col) return empty_scorer();
      return ip_range_scorer(std::move(**col), *lo, *hi, boost, max_doc);
    }
    case schema::FieldTypeTag::JsonObject: {
      // The term's JSON path (segment separators as they are) names the column.
      std::string json_path = path;
      // For a field attrs and a path color the column is attrs.color. The path comes from the
      // first bounded side alone; without an end byte json_range finds no value and returns the
      // empty scorer.
      auto v = term.serialized_value_bytes();
      if (auto zero = std::find(v.begin(), v.end(), schema::kJsonPathEnd); zero != v.end()) {
        json_path += "." + std::string(v.begin(), zero);
      }
      return json_range(**ff, json_path, lower_, upper_, boost, max_doc);
    }
    case schema::FieldTypeTag::Facet:
      break;
  }
  return empty_scorer();
}

IoResult<std::pair<U64Bound, U64Bound>> term_bounds_to_ordinals(const sstable::Dictionary& dict,
                                                                const schema::TermBound<std::vector<uint8_t>>& lower,
                                                                const schema::TermBound<std::vector<uint8_t>>& upper) {
  using BK = schema::TermBound<std::vector<uint8_t>>::Kind;
  using UK = U64Bound::Kind;
  std::pair<U64Bound, U64Bound> out;
  if (lower.kind != BK::Unbounded) {
    auto l = dict.lookup(lower.value);
    if (!l) return std::unexpected(l.error());
    // Relies on lookup giving, for an absent key, the ordinal of the first key after it. With
    // apple, cat, dog as 0, 1, 2, a lower bound bat yields Included(1) whatever its kind, while an
    // excluded cat yields Excluded(1).
    out.first = lower.kind == BK::Excluded && l->found ? U64Bound{UK::Excluded, l->ord} : U64Bound{UK::Included, l->ord};
  }
  if (upper.kind != BK::Unbounded) {
    auto u = dict.lookup(upper.value);
    if (!u) return std::unexpected(u.error());
    // The mirror case: an upper bound bat yields Excluded(1), leaving apple as the last match, and
    // an included cat yields Included(1). A key past the end gives Excluded(3), which admits all
    // three.
    out.second = upper.kind == BK::Included && u->found ? U64Bound{UK::Included, u->ord} : U64Bound{UK::Excluded, u->ord};
  }
  return out;
}

std::unique_ptr<Scorer> u64_range_scorer(columnar::Column<uint64_t> column, const U64Bound& lower,
                                         const U64Bound& upper, float boost, uint32_t max_doc) {
  using UK = U64Bound::Kind;
  // The limits lo and hi are inclusive, and open sides take the column's extremes. With values 10
  // to 50, > 10 gives 11 to 50, while < 5 gives hi 4 below lo 10 and ends as the empty scorer.
  const uint64_t min = column.values->min_value();
  const uint64_t max = column.values->max_value();
  uint64_t lo = min;
  if (lower.kind == UK::Included) lo = lower.value;
  if (lower.kind == UK::Excluded) {
    // No value lies above UINT64_MAX, and adding 1 would wrap lo to 0; the check of the upper
    // bound against 0 prevents the opposite wrap.
    if (lower.value == UINT64_MAX) return empty_scorer();
    lo = lower.value + 1;
  }
  lo = std::max(lo, min);
  uint64_t hi = max;
  if (upper.kind == UK::Included) hi = upper.value;
  if (upper.kind == UK::Excluded) {
    if (upper.value == 0) return empty_scorer();
    hi = upper.value - 1;
  }
  if (lo > hi) return empty_scorer();
  // The range covers all stored values, so only having a value matters. With a Full index that
  // holds for each doc, with an Empty one for none, and no value needs reading. Other index kinds
  // go through the doc set, which looks at the column's rows.
  if (lo == min && hi >= max) {
    const auto kind = column.index.kind();
    if (kind == columnar::ColumnIndex::Kind::Full || kind == columnar::ColumnIndex::Kind::Empty) {
      uint32_t n = kind == columnar::ColumnIndex::Kind::Full ? column.values->num_vals() : 0;
      auto all = std::make_unique<AllScorer>(std::min(n, max_doc));
      if (boost == 1.0f) return all;
      return std::make_unique<ConstantScorer>(std::move(all), boost);
    }
  }
  // For values 10 to 50, a range of 60 to 70 sets this, telling the doc set that no value can fall
  // inside.
  const bool outside = lo > max || hi < min;
  return std::make_unique<ConstantScorer>(
      std::make_unique<FastFieldRangeDocSet<uint64_t>>(std::move(column), lo, hi, max_doc, outside), boost);
}

}  // namespace fendral::query
