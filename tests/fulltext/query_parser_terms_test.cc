// The query parser's terms on IP address, facet, bytes and JSON fields, the
// default-JSON-field fallback, and the errors of those terms: tables of
// query texts against the documents they find and the messages they give.
#include <gtest/gtest.h>

#include <set>

#include "fulltext/query/literal_values.h"
#include "fulltext/schema/facet.h"
#include "fulltext/query/query_parser.h"
#include "segment_search_fixture.h"

namespace fendral::query {
namespace {

using schema::OwnedObject;
using schema::OwnedValue;

// body, id (fixture), then ip, tags (facet), blob (bytes), attrs (JSON with
// positions), plain (JSON without positions), n (u64).
struct TermsFixture {
  testing::SearchFixture f;
  // These numbers are fixed by hand and follow the order of the add_field calls in create(), after
  // the fixture's two fields at 0 and 1. Moving or inserting a field there means renumbering here,
  // or values would go to the wrong field.
  schema::Field ip = 2, tags = 3, blob = 4, attrs = 5, plain = 6, n = 7;
  std::shared_ptr<const core::Searcher> searcher{};

  static TermsFixture create() {
    auto b = testing::SearchFixture::schema_builder();
    schema::IpAddrOptions ip;
    ip.indexed = true;
    b.add_field({"ip", schema::FieldType::ip_addr(ip)});
    b.add_field({"tags", schema::FieldType::facet({})});
    schema::BytesOptions bytes;
    bytes.indexed = true;
    b.add_field({"blob", schema::FieldType::bytes(bytes)});
    schema::JsonObjectOptions json;
    json.indexing = schema::TextFieldIndexing{};
    json.indexing->record = schema::RecordOption::WithFreqsAndPositions;
    b.add_field({"attrs", schema::FieldType::json_object(json)});
    // The same options object is changed between the two calls, so plain differs from attrs only
    // in having no positions. That difference is what makes a phrase on plain fail in the error
    // table.
    json.indexing->record = schema::RecordOption::Basic;
    b.add_field({"plain", schema::FieldType::json_object(json)});
    schema::NumericOptions num;
    num.indexed = true;
    b.add_field({"n", schema::FieldType::u64(num)});
    TermsFixture t{testing::SearchFixture::create(b.build())};
    struct Row {
      schema::IpValue ip;
      const char* facet;
      std::vector<uint8_t> blob;
      OwnedObject attrs;
    };
    auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
      return schema::IpValue{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
    };
    schema::IpValue loopback6{};
    loopback6[15] = 1;
    const Row rows[] = {
        {v4(10, 0, 0, 1), "/animal/cat", {'h', 'i'}, {{"color", "dark red"}, {"size", int64_t{7}}}},
        {loopback6, "/animal/dog", {0xFB, 0xFF}, {{"color", "red"}, {"name", "big cat"}}},
        {v4(10, 0, 0, 2), "/plant/tree", {}, {{"size", int64_t{8}}, {"name", "cat"}}},
    };
    std::vector<schema::CompactDoc> docs;
    for (uint64_t i = 0; i < 3; ++i) {
      // The row index is the stored id, so the expected sets in the tests name rows of the table
      // above. The same number goes into field n below.
      schema::CompactDoc d = t.f.doc(i, "text");
      EXPECT_TRUE(d.add_field_value(t.ip, OwnedValue(rows[i].ip)));
      auto facet = schema::Facet::from_text(rows[i].facet);
      EXPECT_TRUE(d.add_field_value(t.tags, OwnedValue(schema::FacetValue{facet->encoded()})));
      EXPECT_TRUE(d.add_field_value(t.blob, OwnedValue(schema::BytesValue{rows[i].blob})));
      EXPECT_TRUE(d.add_field_value(t.attrs, OwnedValue(rows[i].attrs)));
      EXPECT_TRUE(d.add_field_value(t.plain, OwnedValue(rows[i].attrs)));
      EXPECT_TRUE(d.add_field_value(t.n, OwnedValue(i)));
      docs.push_back(std::move(d));
    }
    t.searcher = t.f.searcher({t.f.write_docs(std::move(docs))});
    return t;
  }

  std::set<uint64_t> found(const QueryParser& parser, const std::string& text) const {
    auto q = parser.parse(text);
    EXPECT_TRUE(q) << text << ": " << q.error().message;
    std::set<uint64_t> out;
    // EXPECT does not stop the function, so a failed parse has to leave here before the result is
    // dereferenced.
    if (!q) return out;
    auto hits = searcher->search(**q, 10);
    EXPECT_TRUE(hits);
    for (const auto& h : *hits) out.insert(f.stored_id(*searcher, h.address));
    return out;
  }
};

TEST(QueryParserTerms, TypedAndJsonTermsFindTheirDocuments) {
  TermsFixture t = TermsFixture::create();
  // With attrs among the default fields, a name that is no field, such as color, is read as a path
  // inside attrs.
  QueryParser parser(t.f.index.schema(), t.f.index.tokenizers(), {t.f.body, t.attrs});
  // The base64 texts name the blobs of the rows: aGk= is the two bytes of "hi", and +/8= is 0xFB
  // 0xFF. A path that no document has, like nosuch, gives an empty result and no error.
  const std::pair<const char*, std::set<uint64_t>> cases[] = {
      {"ip:10.0.0.1", {0}},               // IPv4 is searched as ::ffff:a.b.c.d
      {"ip:\"::ffff:10.0.0.2\"", {2}},
      {"ip:\"::1\"", {1}},
      {"ip:\"::2\"", {}},
      {"tags:/animal/cat", {0}},
      {"tags:\"/animal\"", {0, 1}},        // a facet is indexed with its ancestors
      {"blob:aGk=", {0}},
      {"blob:\"+/8=\"", {1}},
      {"attrs.color:red", {0, 1}},
      {"attrs.color:\"dark red\"", {0}},   // two tokens: a phrase
      {"attrs.size:7", {0}},               // typed reading
      {"attrs.name:cat", {1, 2}},
      {"color:red", {0, 1}},               // no such field: a path in attrs
      {"size:8", {2}},
      {"name:\"big cat\"", {1}},
      {"nosuch:red", {}},
      {"ip:10.0.0.1 OR tags:/plant/tree", {0, 2}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(t.found(parser, text), want) << text;
}

TEST(QueryParserTerms, Errors) {
  TermsFixture t = TermsFixture::create();
  QueryParser parser(t.f.index.schema(), t.f.index.tokenizers(), {t.f.body});
  // Its only default field is plain, so an unknown name resolves to a path there, and a phrase of
  // two tokens then needs positions that the field lacks.
  QueryParser no_positions(t.f.index.schema(), t.f.index.tokenizers(), {t.plain});
  using K = QueryParserError::Kind;
  // The base64 errors give an offset and the byte found there: in a!== the byte 33 is the
  // exclamation mark at offset 1. In aGl= the last symbol l has the value 37, whose low two bits
  // are not zero although no output byte uses them; k, with 36, passes. In aGlpa=== five symbols
  // leave one over, and its six bits cannot fill a byte.
  struct Case {
    const QueryParser* parser;
    const char* text;
    K kind;
    const char* message;
  } cases[] = {
      {&parser, "ip:10.0.0", K::MalformedIp, "The ip field is malformed: invalid IP address syntax"},
      {&parser, "ip:\"::1%eth0\"", K::MalformedIp, "The ip field is malformed: invalid IP address syntax"},
      {&parser, "tags:animal", K::MalformedFacet, "The facet field is malformed: Failed to parse the facet string: 'animal'"},
      {&parser, "blob:a!==", K::ExpectedBase64, "Expected base64: 'InvalidByte(1, 33)'"},
      {&parser, "blob:aGk", K::ExpectedBase64, "Expected base64: 'InvalidPadding'"},
      {&parser, "blob:aGk==", K::ExpectedBase64, "Expected base64: 'InvalidPadding'"},
      {&parser, "blob:aGl=", K::ExpectedBase64, "Expected base64: 'InvalidLastSymbol(2, 108)'"},
      {&parser, "blob:aGlpa===", K::ExpectedBase64, "Expected base64: 'InvalidLength(5)'"},
      {&parser, "blob:a=b=", K::ExpectedBase64, "Expected base64: 'InvalidByte(2, 98)'"},
      // Without a default JSON field a name that is no field stays an error.
      {&parser, "color:red", K::FieldDoesNotExist, "Field does not exist: 'color'"},
      {&parser, "n.x:1", K::FieldDoesNotExist, "Field does not exist: 'n.x'"},
      {&parser, "body.x:a", K::FieldDoesNotExist, "Field does not exist: 'body.x'"},
      {&no_positions, "color:\"dark red\"", K::FieldWithoutPositions, "The field 'plain' does not have positions indexed"},
  };
  for (const auto& c : cases) {
    auto q = c.parser->parse(c.text);
    // ASSERT is needed because error() is read next, which only a failed parse provides.
    ASSERT_FALSE(q) << c.text;
    EXPECT_EQ(q.error().kind, c.kind) << c.text;
    EXPECT_EQ(q.error().message, c.message) << c.text;
  }
  // A word that some default field accepts is no error.
  QueryParser mixed(t.f.index.schema(), t.f.index.tokenizers(), {t.f.body, t.n});
  // The word "text" is no integer, so n cannot take it, but body does, and all three documents
  // contain it. In the next check 2 is a valid number for n and finds the document whose n is 2.
  EXPECT_EQ(t.found(mixed, "text"), (std::set<uint64_t>{0, 1, 2}));
  EXPECT_EQ(t.found(mixed, "2"), (std::set<uint64_t>{2}));
}

TEST(QueryParserTerms, Base64AndIpValues) {
  // The texts cover no padding, one and two padding signs, and the empty input, which decodes to
  // no bytes. +/+/ uses the two symbols that are neither letters nor digits: 62, 63, 62, 63 give
  // 0xFB 0xFF 0xBF.
  const std::pair<const char*, std::vector<uint8_t>> decoded[] = {
      {"", {}}, {"TQ==", {'M'}}, {"TWE=", {'M', 'a'}}, {"TWFu", {'M', 'a', 'n'}}, {"+/+/", {0xFB, 0xFF, 0xBF}},
  };
  for (const auto& [text, bytes] : decoded) {
    auto d = decode_base64(text);
    ASSERT_TRUE(d) << text << ": " << d.error();
    EXPECT_EQ(*d, bytes) << text;
  }
  auto v4 = parse_ip_addr("192.168.0.1");
  ASSERT_TRUE(v4);
  // The parsed IPv4 address is already in its IPv6 form, so it prints with the ::ffff: prefix.
  EXPECT_EQ(schema::format_ipv6(*v4), "::ffff:192.168.0.1");
  for (const char* bad : {"", "1.2.3.4.5", "01.2.3.4", "1.2.3", "::g", "1:2:3:4:5:6:7:8:9", " 1.2.3.4"}) {
    EXPECT_FALSE(parse_ip_addr(bad)) << bad;
  }
}

}  // namespace
}  // namespace fendral::query
