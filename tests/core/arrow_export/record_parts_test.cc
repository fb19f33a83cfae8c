// Batches gathered part by part straight from stored records must be the
// ones the decoded records give, byte for byte, however the records are cut
// into parts; and a column joined from pieces must be the column one
// builder gives for the same rows.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <type_traits>

#include "arrow_export/edge_batches.h"
#include "arrow_export/edge_rows.h"
#include "arrow_export/ipc_stream.h"
#include "arrow_export/node_batches.h"
#include "arrow_export/summary_rows.h"

namespace zudizid::arrow_export {
namespace {

namespace mp = common::msgpack;

// Gives a batch and a failure the same type, so one comparison covers both. They cannot be
// confused: a stream starts with 0xff bytes, a failure with "error: ".
std::string stream_of(const DbResult<RecordBatch>& batch) {
  if (!batch) return "error: " + batch.error().display();
  return *write_ipc_stream(*batch);
}

// `records` cut at `cuts` into parts of type Parts (made with `limit`),
// then `to_arrow` on them.
template <class Parts, class ToArrow>
std::string parts_stream(const std::vector<std::vector<uint8_t>>& records, std::vector<size_t> cuts, int64_t limit,
                         ToArrow to_arrow) {
  std::vector<Parts> parts;
  // Cuts are end positions in ascending order, and the record count closes the last part. With 400
  // records, {0, 1, 1, 250} gives the rows [0,0), [0,1), [1,1), [1,250) and [250,400), so a
  // repeated cut makes an empty part.
  cuts.push_back(records.size());
  size_t from = 0;
  for (size_t cut : cuts) {
    parts.emplace_back(limit);
    // A part takes storage's views of its records.
    using View = std::conditional_t<std::is_same_v<Parts, EdgeRows>, storage::EdgeRecord, storage::NodeRecord>;
    // Adding must succeed even when a part's text has passed the limit. That failure is expected
    // later, from `to_arrow`.
    for (size_t i = from; i < cut; ++i) EXPECT_TRUE(parts.back().add_record(View(records[i])));
    from = cut;
  }
  return stream_of(to_arrow(std::span<Parts>(parts), limit));
}

// The records must be valid: a failed decode is dereferenced here without a check.
template <class Record>
std::vector<Record> decoded(const std::vector<std::vector<uint8_t>>& records) {
  std::vector<Record> out;
  for (const auto& bytes : records) {
    mp::Reader reader(bytes);
    out.push_back(*Record::from_msgpack(reader));
  }
  return out;
}

// Cases 0 to 3 are scalars, 4 is Null and 5 to 7 are values without a scalar column kind. The
// doubles include -0.0 and NaN, which are easily lost when a value is converted on two different
// paths.
PropertyValue random_value(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0: return PropertyValue::integer(static_cast<int64_t>(rng()));
    case 1: return PropertyValue::float64(std::vector<double>{0.1, -0.0, 1e21, 3.0, std::nan(""), -1e-7}[rng() % 6]);
    case 2: return PropertyValue::boolean(rng() % 2);
    case 3: return PropertyValue::string(std::string(rng() % 30, static_cast<char>('a' + rng() % 26)));
    case 4: return PropertyValue::null();
    case 5: return PropertyValue::bytes(PropertyBytes(rng() % 4));
    case 6: return PropertyValue::list({PropertyValue::integer(1)});
    default: return PropertyValue::object({{"k", PropertyValue::null()}});
  }
}

// Random properties over a few names; some names turn up only late.
PropertyMap random_properties(std::mt19937_64& rng, int i) {
  PropertyMap props;
  // p3 to p6 cannot occur before row 150. A part that ends earlier has never seen them, and its
  // rows must still come out as null in the joined column.
  const int names = i < 150 ? 3 : 7;
  for (int k = 0; k < names; ++k)
    if (rng() % 10 < 6) props["p" + std::to_string(k)] = random_value(rng);
  return props;
}

// No cut, then empty parts at the start and in the middle, then parts of 7, 57, 1, 235 and 99
// rows, so that most boundaries fall inside a byte of the validity bits.
const std::vector<std::vector<size_t>> kCuts = {{}, {0, 1, 1, 250}, {7, 64, 65, 300, 399}};

TEST(EdgeRows, RandomRecordsGiveTheDecodedEdgesStream) {
  std::mt19937_64 rng(5);
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 400; ++i) {
    Edge e;
    e.id = common::Uuid::new_v4();
    e.source = common::Uuid::new_v4();
    e.target = common::Uuid::new_v4();
    // Every third type is empty text, which must stay a cell of length zero and not turn into a
    // null.
    e.edge_type = i % 3 ? "KNOWS" : "";
    e.properties = random_properties(rng, i);
    records.push_back(*e.to_msgpack());
  }
  const std::string decoded_stream = stream_of(edges_to_arrow(decoded<Edge>(records)));
  // Without this check, two equal error texts would pass as equal streams.
  ASSERT_FALSE(decoded_stream.starts_with("error"));
  for (const auto& cuts : kCuts) {
    EXPECT_TRUE(parts_stream<EdgeRows>(records, cuts, kMaxUtf8Bytes, edge_rows_to_arrow) == decoded_stream)
        << cuts.size() << " cuts";
  }
  // The text limit, reached within a part or only across parts.
  for (int64_t limit : {int64_t{2000}, int64_t{36 * 300}}) {
    // At 2000 the ids overflow inside the first part, since 56 of them take 2016 bytes. At 10800
    // each part of 200 rows holds only 7200 bytes of ids, and the limit is passed only when the
    // parts are joined to 14400.
    const std::string expected = stream_of(edges_to_arrow(decoded<Edge>(records), limit));
    EXPECT_TRUE(expected.starts_with("error: Arrow conversion error: Utf8 column would hold more than")) << expected;
    EXPECT_EQ(parts_stream<EdgeRows>(records, {200}, limit, edge_rows_to_arrow), expected);
  }
}

// A record written by hand: `write` writes the array's items after the header.
template <class F>
std::vector<uint8_t> raw_record(size_t items, F write) {
  // The caller's `write` must add exactly `items` values, as nothing here compares them with the
  // header. Writing by hand allows repeated map keys, which a PropertyMap cannot hold.
  std::vector<uint8_t> out;
  mp::Writer w(out);
  w.write_array_header(items);
  write(w);
  return out;
}

TEST(EdgeRows, RepeatedNamesAndBadRecords) {
  // `entries` counts a repeated name each time it is written, so the first record below passes 3
  // for its two names.
  auto edge = [](size_t entries, auto write_properties) {
    return raw_record(5, [&](mp::Writer& w) {
      for (int i = 0; i < 3; ++i) w.write_bin(common::Uuid::new_v4().span());
      w.write_str("T");
      w.write_map_header(entries);
      write_properties(w);
    });
  };
  const std::vector<std::vector<uint8_t>> records = {
      edge(3, [](mp::Writer& w) {  // "a" stored twice: the last value counts
        w.write_str("a");
        PropertyValue::integer(1).to_msgpack(w);
        w.write_str("b");
        PropertyValue::string("x").to_msgpack(w);
        w.write_str("a");
        PropertyValue::list({}).to_msgpack(w);
      }),
      edge(1, [](mp::Writer& w) {
        w.write_str("b");
        PropertyValue::integer(2).to_msgpack(w);
      }),
  };
  // The cut puts each record in its own part, so "a" is missing from the second part and "b" is
  // text in one and an integer in the other.
  EXPECT_EQ(parts_stream<EdgeRows>(records, {1}, kMaxUtf8Bytes, edge_rows_to_arrow),
            stream_of(edges_to_arrow(decoded<Edge>(records))));

  std::vector<uint8_t> bad = records[0];
  // The map now ends before the entries its header announces. The plain decoder has to fail first,
  // because its message is the text expected from `add_record`.
  bad.resize(bad.size() - 3);
  mp::Reader reader(bad);
  auto plain = Edge::from_msgpack(reader);
  ASSERT_FALSE(plain);
  EdgeRows rows;
  auto refused = rows.add_record(storage::EdgeRecord(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), DbError::msgpack_decode(plain.error().message).display());
  // "a" and "b" were already read when the record failed, and still no row may remain.
  EXPECT_EQ(rows.rows(), 0u);
}

TEST(SummaryRows, RandomRecordsGiveTheDecodedNodesStream) {
  std::mt19937_64 rng(9);
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 400; ++i) {
    Node n;
    n.id = common::Uuid::new_v4();
    n.label = std::vector<std::string>{"Person", "City", ""}[i % 3];
    n.properties = random_properties(rng, i);
    records.push_back(*n.to_msgpack());
  }
  // Names stored twice count once, as in the decoded map; 20 names pass the
  // count's small-map path.
  for (size_t names : {3, 20}) {
    // The last key wraps around to n0. For 3 names the map has 4 entries, n0, n1, n2 and n0 again,
    // and the count must be 3; for 20 names it has 21 entries and the count is 20.
    records.push_back(raw_record(4, [&](mp::Writer& w) {
      w.write_bin(common::Uuid::new_v4().span());
      w.write_str("Person");
      w.write_map_header(names + 1);
      for (size_t k = 0; k <= names; ++k) {
        w.write_str("n" + std::to_string(k % names));
        PropertyValue::integer(static_cast<int64_t>(k)).to_msgpack(w);
      }
      w.write_str("Individual");
    }));
  }
  const std::string decoded_stream = stream_of(nodes_to_arrow(decoded<Node>(records)));
  ASSERT_FALSE(decoded_stream.starts_with("error"));
  for (const auto& cuts : kCuts) {
    EXPECT_TRUE(parts_stream<SummaryRows>(records, cuts, kMaxUtf8Bytes, summary_rows_to_arrow) == decoded_stream)
        << cuts.size() << " cuts";
  }
  // The 402 ids take 14472 bytes against a limit of 10800. Cut at 200, neither part passes it
  // alone, so the failure has to come from the join.
  const std::string too_large = stream_of(nodes_to_arrow(decoded<Node>(records), 36 * 300));
  EXPECT_TRUE(too_large.starts_with("error: Arrow conversion error: ")) << too_large;
  EXPECT_EQ(parts_stream<SummaryRows>(records, {200}, 36 * 300, summary_rows_to_arrow), too_large);
  // Even without records there is one part, an empty one, because the record count 0 is added as a
  // cut.
  EXPECT_EQ(parts_stream<SummaryRows>({}, {}, kMaxUtf8Bytes, summary_rows_to_arrow),
            stream_of(nodes_to_arrow(std::span<const Node>{})));
}

// Rows of every column type, some null, cut into pieces (some empty, some
// missing: all null) at lengths that are not multiples of 8.
TEST(JoinColumns, PiecesGiveTheOneBuilderColumn) {
  std::mt19937_64 rng(3);
  for (ArrowType type : {ArrowType::Utf8, ArrowType::Int64, ArrowType::Float64, ArrowType::Bool}) {
    for (int null_percent : {0, 30}) {
      // The pieces start at rows 0, 5, 5, 18, 26 and 27, so their validity bits have to be shifted
      // when joined and cannot be copied as whole bytes.
      const std::vector<int64_t> lengths = {5, 0, 13, 8, 1, 21};
      const std::vector<bool> missing = {false, false, false, true, false, false};
      ColumnBuilder whole(type);
      std::vector<Column> columns;
      for (size_t p = 0; p < lengths.size(); ++p) {
        ColumnBuilder piece(type);
        for (int64_t r = 0; r < lengths[p]; ++r) {
          auto append = [&](ColumnBuilder& b, bool null, uint64_t v) {
            if (null) return b.append_null();
            switch (type) {
              // Lengths run from 0 to 4, so empty texts occur beside nulls and the two must stay
              // distinct.
              case ArrowType::Utf8: ASSERT_TRUE(b.append_text(std::string(v % 5, 'x'))); break;
              case ArrowType::Int64: b.append_int(static_cast<int64_t>(v)); break;
              case ArrowType::Float64: b.append_float(static_cast<double>(v)); break;
              case ArrowType::Bool: b.append_bool(v % 2); break;
            }
          };
          // Null and value are drawn once and given to both builders, which keeps the whole column
          // and its pieces in step.
          const bool null = missing[p] || static_cast<int>(rng() % 100) < null_percent;
          const uint64_t v = rng();
          append(whole, null, v);
          append(piece, null, v);
        }
        // A missing piece gets a column too, which keeps `columns[p]` in line with `lengths[p]`.
        columns.push_back(std::move(piece).finish());
      }
      // The pieces point into `columns`, so they are made only once that vector is full. Taking
      // the addresses while it still grows could leave them dangling.
      std::vector<ColumnPiece> pieces;
      for (size_t p = 0; p < lengths.size(); ++p) pieces.push_back({missing[p] ? nullptr : &columns[p], lengths[p]});
      auto joined = join_columns(type, pieces);
      ASSERT_TRUE(joined);
      const Column expected = std::move(whole).finish();
      EXPECT_EQ(joined->length, expected.length);
      // Even at 0 percent there are nulls: the eight rows of the missing piece.
      EXPECT_EQ(joined->null_count, expected.null_count);
      EXPECT_EQ(joined->validity, expected.validity) << static_cast<int>(type) << " " << null_percent;
      // Each piece counts its offsets from 0, so the join must add the text length before it: {0,
      // 2} and {0, 3} become {0, 2, 5}.
      EXPECT_EQ(joined->offsets, expected.offsets);
      EXPECT_EQ(joined->data, expected.data);
    }
  }
}

}  // namespace
}  // namespace zudizid::arrow_export
