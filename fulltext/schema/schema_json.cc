/*
 * Writes a schema as a JSON array of field entries and reads it back. Writing follows each options
 * record member by member. Reading describes a record as a list of Members, each pairing a name
 * with a closure that fills one slot, and read_members runs them and checks that the required ones
 * came. An entry's options are held as text until its type is known, then parsed by a second
 * reader. Errors travel up as unexpected results and stop the read.
 */
#include "fulltext/schema/schema_json.h"

#include <fmt/format.h>

namespace fendral::schema {

namespace json = zudizid::common::json;
using json_de::De;
template <class T>
using JResult = json_de::Result<T>;

// Never destroyed: a reader opened on a detached watch-callback thread may
// still be reading them while the process runs its static destructors.
static const std::vector<std::string_view>& kRecordNames =
    *new std::vector<std::string_view>{"basic", "freq", "position"};
// Positions must match DateResolution, because the writer indexes by enum value and the reader
// casts the position back.
static const std::vector<std::string_view>& kPrecisionNames =
    *new std::vector<std::string_view>{"seconds", "milliseconds", "microseconds", "nanoseconds"};
// Positions must match FieldTypeTag. The writer takes its names from field_type_json_name, so both
// tables have to change together.
static const std::vector<std::string_view>& kTypeNames = *new std::vector<std::string_view>{
    "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};

// ---- writing ---------------------------------------------------------------------

static void write_indexing(json::Writer& w, const TextFieldIndexing& ix) {
  w.begin_object();
  w.key("record");
  // The enum value is the table position: WithFreqs is 1 and is written as "freq".
  w.string(kRecordNames[static_cast<size_t>(ix.record)]);
  w.key("fieldnorms");
  w.boolean(ix.fieldnorms);
  w.key("tokenizer");
  w.string(ix.tokenizer);
  w.end_object();
}

static void write_fast(json::Writer& w, const FastFieldTextOptions& fast) {
  // A tokenizer name takes precedence, and the enabled flag is then not written. The result is
  // either {"with_tokenizer": name} or a bare boolean, both of which read_fast_text accepts.
  if (fast.with_tokenizer) {
    w.begin_object();
    w.key("with_tokenizer");
    w.string(*fast.with_tokenizer);
    w.end_object();
  } else {
    w.boolean(fast.enabled);
  }
}

static void flag(json::Writer& w, const char* key, bool v) {
  w.key(key);
  w.boolean(v);
}

// Writes name, type and options in a fixed order. Flags are written even when false, apart from
// coerce, because the reader treats many of them as required.
void write_field_entry(json::Writer& w, const FieldEntry& entry) {
  w.begin_object();
  w.key("name");
  w.string(entry.name);
  w.key("type");
  w.string(entry.field_type.json_name());
  w.key("options");
  w.begin_object();
  const auto& opts = entry.field_type.options();
  switch (entry.field_type.tag()) {
    case FieldTypeTag::Str: {
      const auto& o = std::get<TextOptions>(opts);
      // A text field without indexing omits the key, while a JSON object field writes null for it;
      // the reader takes both as not indexed.
      if (o.indexing) {
        w.key("indexing");
        write_indexing(w, *o.indexing);
      }
      flag(w, "stored", o.stored);
      w.key("fast");
      write_fast(w, o.fast);
      // Left out when false, which is also what the reader assumes for a missing "coerce".
      if (o.coerce) flag(w, "coerce", true);
      break;
    }
    case FieldTypeTag::U64:
    case FieldTypeTag::I64:
    case FieldTypeTag::F64:
    case FieldTypeTag::Bool: {
      // These four tags are exactly the ones for which numeric_options() is non-null, so the
      // dereference holds.
      const auto& o = *entry.field_type.numeric_options();
      flag(w, "indexed", o.indexed);
      flag(w, "fieldnorms", o.fieldnorms);
      flag(w, "fast", o.fast);
      flag(w, "stored", o.stored);
      if (o.coerce) flag(w, "coerce", true);
      break;
    }
    case FieldTypeTag::Date: {
      const auto& o = std::get<DateOptions>(opts);
      flag(w, "indexed", o.indexed);
      flag(w, "fieldnorms", o.fieldnorms);
      flag(w, "fast", o.fast);
      flag(w, "stored", o.stored);
      w.key("precision");
      w.string(kPrecisionNames[static_cast<size_t>(o.precision)]);
      break;
    }
    case FieldTypeTag::Facet: flag(w, "stored", std::get<FacetOptions>(opts).stored); break;
    case FieldTypeTag::Bytes: {
      const auto& o = std::get<BytesOptions>(opts);
      flag(w, "indexed", o.indexed);
      flag(w, "fieldnorms", o.fieldnorms);
      flag(w, "fast", o.fast);
      flag(w, "stored", o.stored);
      break;
    }
    case FieldTypeTag::JsonObject: {
      const auto& o = std::get<JsonObjectOptions>(opts);
      flag(w, "stored", o.stored);
      w.key("indexing");
      if (o.indexing) {
        write_indexing(w, *o.indexing);
      } else {
        // The key is already written, so a value has to follow even when there is no indexing
        // record.
        w.null();
      }
      w.key("fast");
      write_fast(w, o.fast);
      flag(w, "expand_dots_enabled", o.expand_dots_enabled);
      break;
    }
    case FieldTypeTag::IpAddr: {
      const auto& o = std::get<IpAddrOptions>(opts);
      // Follows the declaration order of IpAddrOptions, which starts with fast rather than
      // indexed.
      flag(w, "fast", o.fast);
      flag(w, "stored", o.stored);
      flag(w, "indexed", o.indexed);
      flag(w, "fieldnorms", o.fieldnorms);
      break;
    }
  }
  // Closes the options object first, then the entry itself.
  w.end_object();
  w.end_object();
}

// The array order carries the field ids: read_schema numbers entries by position, so reordering
// them would renumber the fields.
void write_schema(json::Writer& w, const Schema& schema) {
  w.begin_array();
  for (const auto& e : schema.fields()) write_field_entry(w, e);
  w.end_array();
}

// ---- reading -----------------------------------------------------------------------

namespace {

// One declared member of a record: its reader, and whether it is required
// (has no default).
struct Member {
  // A view, so the text behind it must outlive the Member; the callers here pass string literals.
  std::string_view name;
  bool required;
  // Holds a pointer to the caller's slot and a reference to the reader, so it must run while both
  // are still alive.
  std::function<JResult<void>()> read;
};

// Reads a record of the declared members, as an object or as an array in
// declaration order.
JResult<void> read_members(De& de, std::string_view record_name, std::vector<Member>& members) {
  std::vector<std::string_view> names;
  for (const auto& m : members) names.push_back(m.name);
  // Marks the members met by name, so that a missing required member can be told from one that was
  // given its default value.
  std::vector<bool> seen(members.size(), false);
  auto r = de.record(fmt::format("struct {}", record_name), names, [&](std::string_view key) -> JResult<bool> {
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].name == key) {
        seen[i] = true;
        if (auto x = members[i].read(); !x) return std::unexpected(x.error());
        return true;
      }
    }
    // Reports a key that is not among the members back to record(), without reading its value
    // here.
    return false;
  });
  if (!r) return r;
  // A length is present when the record came as an array. Elements fill the members in order, so
  // what is missing is always a tail, and it may hold only optional members. For the numeric
  // options, three elements fail because required "stored" is at index 3, while four pass and
  // leave "coerce" at its default.
  if (auto n = de.seq_len()) {
    for (size_t i = *n; i < members.size(); ++i) {
      if (members[i].required) {
        return std::unexpected(
            de.custom(fmt::format("invalid length {}, expected struct {} with {} elements", *n, record_name, members.size())));
      }
    }
    return {};
  }
  for (size_t i = 0; i < members.size(); ++i) {
    // For the object form, the first missing required member in declared order is reported. A
    // missing optional member leaves its slot as the caller initialised it, which is how defaults
    // work.
    if (members[i].required && !seen[i]) return std::unexpected(de.missing(members[i].name));
  }
  return {};
}

// A member whose value `read` yields and whose slot takes it.
template <class Slot, class Read>
Member member(std::string_view name, bool required, Slot* slot, Read read) {
  // Captures the slot pointer and the read function by value, so the Member can be stored in a
  // vector after this call returns. The slot is assigned only after a successful read; the cast
  // turns a variant's position into its enum.
  return {name, required, [slot, read]() -> JResult<void> {
            auto v = read();
            if (!v) return std::unexpected(v.error());
            *slot = static_cast<Slot>(std::move(*v));
            return {};
          }};
}

Member flag_member(De& de, std::string_view name, bool required, bool* slot) {
  return member(name, required, slot, [&de] { return de.boolean(); });
}

// A unit-variant enum given by name or index.
template <class E>
Member variant_member(De& de, std::string_view name, E* slot, const std::vector<std::string_view>& names) {
  // Captures the names by reference, so the table must outlive the Member, as the static tables
  // above do. The position found becomes the enum value: "milliseconds" is 1, hence
  // DateResolution::Milliseconds.
  return member(name, false, slot, [&de, &names] { return json_de::variant(de, names); });
}

// Every member is optional, so an empty object yields Basic records, fieldnorms on and the
// "default" tokenizer.
JResult<TextFieldIndexing> read_indexing(De& de) {
  TextFieldIndexing ix;
  std::vector<Member> m = {
      variant_member(de, "record", &ix.record, kRecordNames),
      flag_member(de, "fieldnorms", false, &ix.fieldnorms),
      member("tokenizer", false, &ix.tokenizer, [&de] { return de.string(); }),
  };
  if (auto r = read_members(de, "TextFieldIndexing", m); !r) return std::unexpected(r.error());
  return ix;
}

JResult<std::optional<TextFieldIndexing>> read_optional_indexing(De& de) {
  // Null means not indexed, whereas an empty object turns indexing on with the default settings.
  if (de.next_is_null()) return std::optional<TextFieldIndexing>();
  auto ix = read_indexing(de);
  if (!ix) return std::unexpected(ix.error());
  return std::optional<TextFieldIndexing>(*ix);
}

JResult<FastFieldTextOptions> read_fast_text(De& de) {
  // The value is read whole first, because its shape decides which form it is: a boolean, an
  // object or an array.
  auto v = de.value();
  if (!v) return std::unexpected(v.error());
  FastFieldTextOptions out;
  if (v->is_bool()) {
    out.enabled = v->as_bool();
    return out;
  }
  if (v->is_object()) {
    // Other members of the object are ignored; an object without a string "with_tokenizer" falls
    // through to the error.
    if (const auto* name = v->find("with_tokenizer"); name && name->is_string()) {
      out.with_tokenizer = name->as_string();
      return out;
    }
  }
  // The positional form: ["raw"] means the same as {"with_tokenizer": "raw"}. An array of another
  // length is refused.
  if (v->is_array() && v->as_array().size() == 1 && v->as_array()[0].is_string()) {
    out.with_tokenizer = v->as_array()[0].as_string();
    return out;
  }
  return std::unexpected(de.custom("data did not match any variant of untagged enum FastFieldTextOptions"));
}

// A flag that may also be null (= absent).
JResult<std::optional<bool>> read_optional_flag(De& de) {
  // An empty result stays distinct from false, so the caller can derive a default when no explicit
  // choice was made.
  if (de.next_is_null()) return std::optional<bool>();
  auto v = de.boolean();
  if (!v) return std::unexpected(v.error());
  return std::optional<bool>(*v);
}

Member optional_flag_member(De& de, std::string_view name, std::optional<bool>* slot) {
  return member(name, false, slot, [&de] { return read_optional_flag(de); });
}

Member indexing_member(De& de, std::optional<TextFieldIndexing>* slot) {
  return member("indexing", false, slot, [&de] { return read_optional_indexing(de); });
}

Member fast_text_member(De& de, bool required, FastFieldTextOptions* slot) {
  return member("fast", required, slot, [&de] { return read_fast_text(de); });
}

// Each case starts from a default-filled record, lists its members and returns the finished type.
// The list order matters, since it assigns the elements of the array form, so new members belong
// at the end. The closures write into the local record, which is therefore returned only after
// read_members has run.
JResult<FieldType> read_options(De& de, FieldTypeTag tag) {
  switch (tag) {
    case FieldTypeTag::Str: {
      TextOptions o;
      std::vector<Member> m = {
          indexing_member(de, &o.indexing),
          flag_member(de, "stored", false, &o.stored),
          fast_text_member(de, false, &o.fast),
          flag_member(de, "coerce", false, &o.coerce),
      };
      if (auto r = read_members(de, "TextOptions", m); !r) return std::unexpected(r.error());
      return FieldType::str(o);
    }
    case FieldTypeTag::U64:
    case FieldTypeTag::I64:
    case FieldTypeTag::F64:
    case FieldTypeTag::Bool: {
      NumericOptions o;
      // Kept outside the record because its default depends on another member, "indexed".
      std::optional<bool> fieldnorms;
      std::vector<Member> m = {
          flag_member(de, "indexed", true, &o.indexed),
          optional_flag_member(de, "fieldnorms", &fieldnorms),
          flag_member(de, "fast", false, &o.fast),
          flag_member(de, "stored", true, &o.stored),
          flag_member(de, "coerce", false, &o.coerce),
      };
      if (auto r = read_members(de, "NumericOptionsDeser", m); !r) return std::unexpected(r.error());
      // Must follow read_members, since "indexed" may come after "fieldnorms" in the object. With
      // indexed=true, a missing or null fieldnorms gives true, while an explicit false stays
      // false.
      o.fieldnorms = fieldnorms.value_or(o.indexed);
      // The records are identical, so the tag alone selects the alternative. The outer case leaves
      // Bool as the one value that reaches the default.
      switch (tag) {
        case FieldTypeTag::U64: return FieldType::u64(o);
        case FieldTypeTag::I64: return FieldType::i64(o);
        case FieldTypeTag::F64: return FieldType::f64(o);
        default: return FieldType::boolean(o);
      }
    }
    case FieldTypeTag::Date: {
      // Here fieldnorms is required and taken as given, not derived from indexed as for numbers.
      // Precision may be missing and is then Seconds.
      DateOptions o;
      std::vector<Member> m = {
          flag_member(de, "indexed", true, &o.indexed),
          flag_member(de, "fieldnorms", true, &o.fieldnorms),
          flag_member(de, "fast", false, &o.fast),
          flag_member(de, "stored", true, &o.stored),
          variant_member(de, "precision", &o.precision, kPrecisionNames),
      };
      if (auto r = read_members(de, "DateOptions", m); !r) return std::unexpected(r.error());
      return FieldType::date(o);
    }
    case FieldTypeTag::Facet: {
      FacetOptions o;
      std::vector<Member> m = {flag_member(de, "stored", true, &o.stored)};
      if (auto r = read_members(de, "FacetOptions", m); !r) return std::unexpected(r.error());
      return FieldType::facet(o);
    }
    case FieldTypeTag::Bytes: {
      // Derives fieldnorms from indexed as the numeric types do, but requires "fast", which is
      // optional there.
      BytesOptions o;
      std::optional<bool> fieldnorms;
      std::vector<Member> m = {
          flag_member(de, "indexed", true, &o.indexed),
          optional_flag_member(de, "fieldnorms", &fieldnorms),
          flag_member(de, "fast", true, &o.fast),
          flag_member(de, "stored", true, &o.stored),
      };
      if (auto r = read_members(de, "BytesOptionsDeser", m); !r) return std::unexpected(r.error());
      o.fieldnorms = fieldnorms.value_or(o.indexed);
      return FieldType::bytes(o);
    }
    case FieldTypeTag::JsonObject: {
      // Requires "fast", unlike a text field. A missing "indexing" is accepted and means the same
      // as null.
      JsonObjectOptions o;
      std::vector<Member> m = {
          flag_member(de, "stored", true, &o.stored),
          indexing_member(de, &o.indexing),
          fast_text_member(de, true, &o.fast),
          flag_member(de, "expand_dots_enabled", false, &o.expand_dots_enabled),
      };
      if (auto r = read_members(de, "JsonObjectOptions", m); !r) return std::unexpected(r.error());
      return FieldType::json_object(o);
    }
    case FieldTypeTag::IpAddr: {
      // All four flags are required, so an array form needs at least four elements: fast, stored,
      // indexed, fieldnorms.
      IpAddrOptions o;
      std::vector<Member> m = {
          flag_member(de, "fast", true, &o.fast),
          flag_member(de, "stored", true, &o.stored),
          flag_member(de, "indexed", true, &o.indexed),
          flag_member(de, "fieldnorms", true, &o.fieldnorms),
      };
      if (auto r = read_members(de, "IpAddrOptions", m); !r) return std::unexpected(r.error());
      return FieldType::ip_addr(o);
    }
  }
  // Every tag's case returns, so only a value outside the enum gets here.
  return std::unexpected(de.custom("unknown field type"));
}

}  // namespace

// Collects the three members in whatever order they come, checks that each was present, and only
// then interprets the options.
JResult<FieldEntry> read_field_entry(De& de) {
  // Optionals separate a missing member from an empty one: an empty name passes the presence
  // check, an absent one does not.
  std::optional<std::string> name;
  std::optional<size_t> type;
  std::optional<std::string> options_text;
  auto r = de.record("struct FieldEntry", {"name", "type", "options"}, [&](std::string_view key) -> JResult<bool> {
    if (key == "name") {
      auto v = de.string();
      if (!v) return std::unexpected(v.error());
      name = *v;
      return true;
    }
    if (key == "type") {
      // Yields the position in kTypeNames, which is cast to a FieldTypeTag below: "date" is at
      // position 5, the value of Date.
      auto v = json_de::variant(de, kTypeNames);
      if (!v) return std::unexpected(v.error());
      type = *v;
      return true;
    }
    if (key == "options") {
      // Kept as text: its meaning depends on "type", which may come later.
      de.peek();
      // Marks where the value begins. After skip() has passed over it, the text between the two
      // positions is copied for the later parse.
      size_t start = de.reader().position();
      if (auto v = de.skip(); !v) return std::unexpected(v.error());
      options_text = std::string(de.text().substr(start, de.reader().position() - start));
      return true;
    }
    return false;
  });
  if (!r) return std::unexpected(r.error());
  // Entries must be objects, although the options records may be arrays. This is tested before the
  // presence checks, so an array gets this message and not one about a missing member.
  if (de.seq_len()) return std::unexpected(de.custom("invalid type: sequence, expected struct FieldEntry"));
  if (!name) return std::unexpected(de.missing("name"));
  if (!type) return std::unexpected(de.missing("type"));
  if (!options_text) return std::unexpected(de.missing("options"));
  // The second reader runs over the copied text, which stays alive in this function until the
  // options have been read.
  De inner(*options_text);
  auto ft = read_options(inner, static_cast<FieldTypeTag>(*type));
  // Raises the inner message again through the outer reader, so that the caller gets an error made
  // by the reader it passed in.
  if (!ft) return std::unexpected(de.custom(ft.error().message));
  return FieldEntry{*name, *ft};
}

JResult<Schema> read_schema(De& de) {
  SchemaBuilder builder;
  auto r = de.sequence([&]() -> JResult<void> {
    auto entry = read_field_entry(de);
    if (!entry) return std::unexpected(entry.error());
    // The builder gives ids in reading order, so the first entry becomes field 0. A repeated name
    // ends the read with an error and no schema is returned.
    auto added = builder.try_add_field(std::move(*entry));
    if (!added) return std::unexpected(de.custom(added.error().text()));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  // Reached only when the whole array was read without error; an empty array gives a schema
  // without fields.
  return builder.build();
}

}  // namespace fendral::schema
