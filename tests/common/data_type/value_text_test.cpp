/*
 * Covers the two text forms of values: the plain to_string and fmt_with_label, which replaces type
 * ids with names from a LabelMap. It also covers the free functions for keys, records and paths,
 * the cutting of made-up text at kMaxTextBytes with kCutMark, and the exit that a labelled blob
 * with no text causes. Fixture vertex ids hold the type id from bit 55 up and the partition from
 * bit 50, and the expected strings are spliced together with cat.
 */
#include "common/data_type/value_text.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/data_type/json_value.h"
#include "common/data_type/test_util.h"
#include "common/proto/common.pb.h"
#include "common/util/text.h"

namespace velmora {
namespace {

// vid 0x018000000000002A: type 3, partition 0, sequence 42.
constexpr uint64_t kPerson42 = 0x018000000000002AULL;
// Type 5, partition 0, sequence 7.
constexpr uint64_t kCity7 = (uint64_t{5} << 55) | 7;
// Type 9 is not in the map; partition 2.
constexpr uint64_t kUnknown = (uint64_t{9} << 55) | (uint64_t{2} << 50) | 1;

// Maps type ids to labels. Ids 9 and 99 are missing, so they show as None.
const LabelMap kLabels = {{3, "person"}, {5, "city"}, {12, "lives_in"}};

// Rank sign set, direction flag set (in-edge), edge type 12, magnitude 5.
constexpr int64_t kRankMinus5 =
    static_cast<int64_t>((uint64_t{1} << 63) | (uint64_t{1} << 62) | (uint64_t{12} << 48) | 5);

// An in-edge from person 42 to city 7 of edge type 12 with rank -5.
const EdgeKey kLivesIn{VertexKey(kPerson42), VertexKey(kCity7), kRankMinus5};

// The plain key form shows the decimal id, the partition and the type id: 108086391056891946 is
// kPerson42, that is 3·2^55 + 42.
constexpr std::string_view kPersonPlain = "id: 108086391056891946, partition_id: 0, type_id: 3";
constexpr std::string_view kCityPlain = "id: 180143985094819847, partition_id: 0, type_id: 5";
// The labelled form shows the id as _oid with the label and leaves out the partition.
constexpr std::string_view kPersonLabel = "_oid: 108086391056891946, label: person";
constexpr std::string_view kCityLabel = "_oid: 180143985094819847, label: city";

// Joins the pieces in order, so that fixture texts can be spliced into expected strings.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// None prints as null. Whole floats drop the fraction ("3", "2"). 1e20 and 1e-7 are written out in
// full. Uuids come out lowercase. Decimals keep trailing zeros, and every schema variant prints as
// null.
TEST(ValueTextTest, PlainFormOfEveryScalarKind) {
  struct Case {
    Value value;
    std::string_view text;
  };
  const Case cases[] = {
      {Value::None(), "null"},
      {Value::Byte(255), "255"},
      {Value::Boolean(true), "true"},
      {Value::Boolean(false), "false"},
      {Value::Int64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::Int32(-7), "-7"},
      {Value::UInt64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value::UInt32(4294967295u), "4294967295"},
      {Value::Float(1.5f), "1.5"},
      {Value::Float(3.0f), "3"},
      {Value::Float(0.1f), "0.1"},
      {Value::Double(2.0), "2"},
      {Value::Double(1e20), "100000000000000000000"},
      {Value::Double(1e-7), "0.0000001"},
      {Value::Double(std::nan("")), "NaN"},
      {Value::Double(std::numeric_limits<double>::infinity()), "inf"},
      {Value::Float(-std::numeric_limits<float>::infinity()), "-inf"},
      // Texts as they are: no quotes, no escapes.
      {Value::String("a\"b\n"), "a\"b\n"},
      {Value::Text("t"), "t"},
      {Value::Uuid(*UuidValue::parse_str("00112233-4455-6677-8899-AABBCCDDEEFF")),
       "00112233-4455-6677-8899-aabbccddeeff"},
      {Value::Blob(BlobValue{InlineBlobValue{{104, 105}}}), "<inplace blob value>"},
      {Value::Blob(BlobValue{BlobLocator{42}}), "<inplace blob value>"},
      {Value::Json(*JsonValue::create(R"( {"a": 1, "b": [true, null, "x"]} )")), R"({"a":1,"b":[true,null,"x"]})"},
      // A Float of 3.0 is 3 alone but 3.0 in an array; exponents below 1e-4
      // and from 1e16.
      {Value::ArrayF32({{3.0f, 2.5f, 1e-5f, 1e16f, 0.0001f}}), "[3.0, 2.5, 1e-5, 1e16, 0.0001]"},
      {Value::ArrayInt32({{-1, 2}}), "[-1, 2]"},
      {Value::ArrayInt64({{}}), "[]"},
      {Value::ArrayString({{"a", "b\"c"}}), R"(["a", "b\"c"])"},
      {Value::BigDecimal(*BigDecimalValue::parse("-12.50")), "-12.50"},
      {Value::GraphSchema(common::GraphMsg()), "null"},
      {Value::VertexSchema(common::VertexSchemaMsg()), "null"},
      {Value::EdgeSchema(common::EdgeSchemaMsg()), "null"},
      {Value::IndexSchema(common::IndexSchemaMsg()), "null"},
      {Value::VertexTypePair(common::VertexTypePairMsg()), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.debug_string());
    EXPECT_EQ(c.value.to_string(), c.text);
    // The labelled form differs only for lists, keys, records and blobs.
    if (c.value.kind() != Value::Kind::Blob) {
      EXPECT_EQ(c.value.fmt_with_label(kLabels), c.text);
    }
  }
}

// Each stored number is read as milliseconds since the epoch: Time 3'723'004 is one hour, two
// minutes, three seconds and four milliseconds, and Date 86'400'000 is one whole day.
TEST(ValueTextTest, TimeNumbersAreMillisecondsWhenShown) {
  struct Case {
    Value value;
    std::string_view text;
  };
  const Case cases[] = {
      {Value::Timestamp(0), "1970-01-01 00:00:00.000"},
      {Value::Timestamp(1234), "1970-01-01 00:00:01.234"},
      {Value::Date(86'400'000), "1970-01-02"},
      {Value::Time(3'723'004), "01:02:03"},
      {Value::DateTime(1500), "1970-01-01T00:00:01.500+0000"},
      // The word is read as signed: all bits set is one millisecond early.
      {Value::Timestamp(std::numeric_limits<uint64_t>::max()), "1969-12-31 23:59:59.999"},
      // Past 3000-12-31 there is no date: the number itself.
      {Value::Timestamp(uint64_t{1} << 62), "4611686018427387904"},
      {Value::Date(uint64_t{1} << 63), "9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.debug_string());
    EXPECT_EQ(c.value.to_string(), c.text);
  }
}

// The plain form joins the elements and quotes that whole text inside brackets, so [1, 2] becomes
// ["1, 2"] and an empty list becomes [""]. The labelled form adds only brackets.
TEST(ValueTextTest, VectorsQuoteTheirPlainListButNotTheirLabelledOne) {
  const Value pair = Value::Vector({Value::Int64(1), Value::Int64(2)});
  EXPECT_EQ(pair.to_string(), R"(["1, 2"])");
  EXPECT_EQ(pair.fmt_with_label(kLabels), "[1, 2]");

  const Value empty = Value::Vector({});
  EXPECT_EQ(empty.to_string(), R"([""])");
  EXPECT_EQ(empty.fmt_with_label(kLabels), "[]");

  // Each level escapes the quotes and backslashes of the level inside.
  const Value nested = Value::Vector({Value::Vector({Value::String("a\"b")}), Value::VertexKey(VertexKey(kPerson42))});
  // The inner list's plain text ["a\"b"] is quoted again, so each of its quotes gets a backslash
  // and its backslash is doubled.
  EXPECT_EQ(nested.to_string(), cat({R"(["[\"a\\\"b\"], )", kPersonPlain, R"("])"}));
  EXPECT_EQ(nested.fmt_with_label(kLabels), cat({"[[a\"b], ", kPersonLabel, "]"}));

  // fmt_value_vec joins with ", " and adds no brackets; the labelled variant wraps its result in
  // brackets.
  EXPECT_EQ(fmt_value_vec({}), "");
  EXPECT_EQ(fmt_value_vec({Value::Int32(4)}), "4");
  EXPECT_EQ(fmt_value_vec({Value::Int32(4), Value::String("x"), Value::None()}), "4, x, null");
  EXPECT_EQ(fmt_value_vec_with_label({}, kLabels), "[]");
  EXPECT_EQ(fmt_value_vec_with_label({Value::VertexKey(VertexKey(kUnknown)), Value::None()}, kLabels),
            "[_oid: " + std::to_string(kUnknown) + ", label: None, null]");
}

// The plain form as its definition builds it: every level quotes the whole
// text of the level inside.
std::string reference_plain(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Vector: {
      std::string inner;
      const auto& elements = v.as_vector();
      for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) inner += ", ";
        inner += reference_plain(elements[i]);
      }
      return "[" + text::quoted(inner) + "]";
    }
    case Value::Kind::ArrayString: {
      std::string out = "[";
      const auto& vals = v.as_array_string().vals;
      for (size_t i = 0; i < vals.size(); ++i) {
        if (i > 0) out += ", ";
        out += text::quoted(vals[i]);
      }
      return out + "]";
    }
    default:
      return v.to_string();
  }
}

// Each sample goes six levels deep. At every level the built text must equal the reference, so the
// escaping of awkward bytes has to stay consistent across levels.
TEST(ValueTextTest, NestedQuotingMatchesQuotingEachLevel) {
  // Quotes, backslashes, the named escapes, other controls (DEL and U+0085
  // included), a wide and a combining character, bytes that are not UTF-8
  // (a cut sequence, a lone continuation byte, an overlong form).
  const std::string samples[] = {
      "plain", "a\"b", "back\\slash", std::string("\n\t\r\0x", 5), "\x01\x7f\xc2\x85",
      "\xe4\xb8\xad\xcc\x81", "\xff\xc3", "\x80z\xc0\x80", "",
  };
  for (const std::string& sample : samples) {
    Value v = Value::Vector({Value::String(sample), Value::Int32(-1)});
    for (int depth = 1; depth <= 6; ++depth) {
      SCOPED_TRACE(text::quoted(sample) + " at depth " + std::to_string(depth));
      EXPECT_EQ(v.to_string(), reference_plain(v));
      // The old value is moved into the middle of a new list that also holds the sample in an
      // ArrayString and in a String.
      v = Value::Vector({Value::ArrayString({{sample, "q\""}}), std::move(v), Value::String(sample)});
    }
  }
}

TEST(ValueTextTest, VertexKeyForms) {
  EXPECT_EQ(to_string(VertexKey(kPerson42)), kPersonPlain);
  EXPECT_EQ(fmt_with_label(VertexKey(kPerson42), kLabels), kPersonLabel);
  // A type without label shows None; the partition is in the plain form only.
  EXPECT_EQ(to_string(VertexKey(kUnknown)), "id: " + std::to_string(kUnknown) + ", partition_id: 2, type_id: 9");
  EXPECT_EQ(fmt_with_label(VertexKey(kUnknown), kLabels), "_oid: " + std::to_string(kUnknown) + ", label: None");
  // With an empty map every type shows as None.
  EXPECT_EQ(fmt_with_label(VertexKey(kPerson42), {}), "_oid: 108086391056891946, label: None");
  EXPECT_EQ(Value::VertexKey(VertexKey(kPerson42)).to_string(), kPersonPlain);
}

// kRankMinus5 has its sign bit, its direction bit and type 12 set. Only the sign and the magnitude
// reach the text ("_rank: -5"), and the type id or its label appears as a field of its own.
TEST(ValueTextTest, EdgeKeyShowsTheSignedRankAndNotTheDirection) {
  const std::string plain = cat({"src: [", kPersonPlain, "], dest: [", kCityPlain, "], type_id: 12, _rank: -5"});
  const std::string labelled = cat({"src: [", kPersonLabel, "], dest: [", kCityLabel, "], label: lives_in, _rank: -5"});
  EXPECT_EQ(to_string(kLivesIn), plain);
  EXPECT_EQ(fmt_with_label(kLivesIn, kLabels), labelled);
  EXPECT_EQ(Value::EdgeKey(kLivesIn).to_string(), plain);
  EXPECT_EQ(Value::EdgeKey(kLivesIn).fmt_with_label(kLabels), labelled);

  // An out-edge of positive rank 7 and an edge type without label.
  const EdgeKey out{VertexKey(kPerson42), VertexKey(kCity7), static_cast<int64_t>((uint64_t{99} << 48) | 7)};
  EXPECT_EQ(fmt_with_label(out, kLabels),
            cat({"src: [", kPersonLabel, "], dest: [", kCityLabel, "], label: None, _rank: 7"}));
}

// Even inside a labelled record the properties use the plain form: ["a"] keeps its quotes and the
// city key shows its partition.
TEST(ValueTextTest, RecordPropertiesAreAlwaysPlain) {
  const std::vector<Value> props = {Value::Int64(1), Value::Vector({Value::String("a")}),
                                    Value::VertexKey(VertexKey(kCity7))};
  const std::string props_plain = cat({R"(1, ["a"], )", kCityPlain});

  const Vertex vertex(VertexKey(kPerson42), props);
  EXPECT_EQ(to_string(vertex), cat({"vid: [", kPersonPlain, "], properties: [", props_plain, "]"}));
  EXPECT_EQ(fmt_with_label(vertex, kLabels), cat({"vid: [", kPersonLabel, "], properties: [", props_plain, "]"}));
  EXPECT_EQ(Value::Vertex(vertex).fmt_with_label(kLabels), fmt_with_label(vertex, kLabels));

  const Edge edge(kLivesIn, {});
  EXPECT_EQ(to_string(edge), "eid: [" + to_string(kLivesIn) + "], properties: []");
  EXPECT_EQ(fmt_with_label(edge, kLabels), "eid: [" + fmt_with_label(kLivesIn, kLabels) + "], properties: []");
  EXPECT_EQ(Value::Edge(edge).to_string(), to_string(edge));
}

// A plain path is a bare list of steps starting with lowercase "vertex". The labelled path wraps
// the steps in "Path: [" and "]" and capitalises Vertex. Each step adds an edge line and a vertex
// line led by "->".
TEST(ValueTextTest, PathForms) {
  const Path alone{VertexKey(kPerson42), {}};
  EXPECT_EQ(to_string(alone), cat({"    vertex ", kPersonPlain}));
  EXPECT_EQ(fmt_with_label(alone, kLabels), cat({"Path: [\n    Vertex ", kPersonLabel, "\n]"}));

  const Path step{VertexKey(kPerson42), {SubPath{kLivesIn, VertexKey(kCity7)}}};
  EXPECT_EQ(to_string(step), cat({"    vertex ", kPersonPlain, "\n->  Edge   ", to_string(kLivesIn),
                                  "\n->  Vertex ", kCityPlain}));
  EXPECT_EQ(Value::Path(step).fmt_with_label(kLabels),
            cat({"Path: [\n    Vertex ", kPersonLabel, "\n->  Edge   ", fmt_with_label(kLivesIn, kLabels),
                 "\n->  Vertex ", kCityLabel, "\n]"}));

  const PathWithProperty with(alone, {Value::Int64(1), Value::String("a\"")});
  // The properties of a PathWithProperty are joined and quoted as one text, so a\" becomes a\\\".
  EXPECT_EQ(to_string(with),
            cat({"PathWithProperty: [\npath: [\n    vertex ", kPersonPlain, "\n], \n properties: \"1, a\\\"\"\n]"}));
  // Only the path inside is labelled; the property text is the same as in the plain form.
  EXPECT_EQ(Value::PathWithProperty(with).fmt_with_label(kLabels),
            cat({"PathWithProperty: [\npath: [\nPath: [\n    Vertex ", kPersonLabel,
                 "\n]\n], \n properties: \"1, a\\\"\"\n]"}));
}

// The bytes are shown as UTF-8 text. An empty blob shows nothing, so the list comes out as [].
TEST(ValueTextTest, LabelledBlobIsItsText) {
  EXPECT_EQ(Value::Blob(BlobValue{InlineBlobValue{{104, 0xC3, 0xA9}}}).fmt_with_label(kLabels), "h\xC3\xA9");
  EXPECT_EQ(Value::Vector({Value::Blob(BlobValue{InlineBlobValue{}})}).fmt_with_label(kLabels), "[]");
}

// EXPECT_EXIT runs the call in a child process, which must end with code 101 and a message naming
// the bad byte or the blob locator.
TEST(ValueTextDeathTest, LabelledBlobWithoutTextStopsTheProcess) {
  const Value bad = Value::Blob(BlobValue{InlineBlobValue{{104, 105, 0xFF}}});
  EXPECT_EXIT((void)bad.fmt_with_label(kLabels), ::testing::ExitedWithCode(101), "invalid UTF-8 at byte 2 of 3");
  const Value locator = Value::Blob(BlobValue{BlobLocator{42}});
  EXPECT_EXIT((void)locator.fmt_with_label(kLabels), ::testing::ExitedWithCode(101), "locator of blob 42");
}

// The plain string is a single quote, so each level adds one more layer of escaping on top of the
// last.
TEST(ValueTextTest, DeeplyNestedListsAreCutInsteadOfGrowingWithoutBound) {
  // Every level doubles the backslashes of the level inside it: 60 levels
  // would ask for about 2^60 bytes.
  Value v = Value::String("\"");
  for (int i = 0; i < 60; ++i) v = Value::Vector({std::move(v)});
  const std::string plain = v.to_string();
  // The cut output stays within the bound plus the mark and is longer than half the bound, so the
  // cut is made near the bound and not early.
  EXPECT_LE(plain.size(), kMaxTextBytes + kCutMark.size());
  EXPECT_GT(plain.size(), kMaxTextBytes / 2);
  // Shows the first three levels of escaping before the cut.
  EXPECT_TRUE(plain.starts_with(R"(["[\"[\\\"[)"));
  EXPECT_TRUE(plain.ends_with(kCutMark));

  // The labelled form does not quote lists, but the plain properties of a
  // record inside it do.
  const Value vertex = Value::Vertex(Vertex(VertexKey(kPerson42), {v}));
  const std::string labelled = Value::Vector({vertex}).fmt_with_label(kLabels);
  EXPECT_LE(labelled.size(), kMaxTextBytes + kCutMark.size());
  EXPECT_TRUE(labelled.starts_with(cat({"[vid: [", kPersonLabel, R"(], properties: [["[\"[)"})));
  EXPECT_TRUE(labelled.ends_with(kCutMark));
}

// whole[k] is the longest prefix of text, at most k bytes long, that ends on a character boundary:
// k = 2 keeps only "x", since the first é needs a third byte.
TEST(ValueTextTest, CutNeverSplitsACharacter) {
  // "x" and three two-byte characters; a cut after k bytes keeps the whole
  // characters among them.
  const std::string text = "x\xC3\xA9\xC3\xA9\xC3\xA9";
  const size_t whole[] = {0, 1, 1, 3, 3, 5, 5, 7};
  // Made-up text: the quoted list in the properties of a vertex.
  const Value vertex = Value::Vertex(Vertex(VertexKey(kPerson42), {Value::Vector({Value::String(text)})}));
  const std::string before = cat({"vid: [", kPersonLabel, "], properties: [[\""});
  for (size_t k = 0; k <= text.size(); ++k) {
    SCOPED_TRACE(k);
    // made_room is an in-and-out budget for made-up text. Given the prefix length plus k, it cuts
    // the quoted text after whole[k] bytes and hands back the k - whole[k] bytes it did not use.
    size_t made_room = before.size() + k;
    EXPECT_EQ(fmt_with_label_within(vertex, kLabels, SIZE_MAX, made_room),
              before + text.substr(0, whole[k]) + std::string(kCutMark));
    EXPECT_EQ(made_room, k - whole[k]);
    // A plain text, cut by the whole room only.
    size_t no_made_room = 0;
    // A plain text is cut only by the overall limit of k bytes. At k equal to the length it stays
    // whole, with no mark.
    EXPECT_EQ(fmt_with_label_within(Value::String(text), kLabels, k, no_made_room),
              k == text.size() ? text : text.substr(0, whole[k]) + std::string(kCutMark));
    EXPECT_EQ(cut_text(text, k), k == text.size() ? text : text.substr(0, whole[k]) + std::string(kCutMark));
  }

  // Made-up texts up to the bound are whole.
  const std::string fits = "[\"" + std::string(kMaxTextBytes - 4, 'a') + "\"]";
  EXPECT_EQ(Value::Vector({Value::String(fits.substr(2, kMaxTextBytes - 4))}).to_string(), fits);
}

// Texts that are values themselves are never cut, even beyond the bound, whether alone, as record
// properties or joined by fmt_value_vec.
TEST(ValueTextTest, PlainTextsAreWholeBeyondTheBound) {
  const std::string big(kMaxTextBytes + 1024, 'a');
  EXPECT_EQ(Value::Text(big).to_string(), big);
  EXPECT_EQ(Value::String(big).fmt_with_label(kLabels), big);
  // As the plain properties of a record, in either form, next to other values.
  const Value vertex = Value::Vertex(Vertex(VertexKey(kPerson42), {Value::String(big), Value::Int32(7)}));
  EXPECT_EQ(vertex.to_string(), cat({"vid: [", kPersonPlain, "], properties: [", big, ", 7]"}));
  EXPECT_EQ(vertex.fmt_with_label(kLabels), cat({"vid: [", kPersonLabel, "], properties: [", big, ", 7]"}));
  EXPECT_EQ(fmt_value_vec({Value::Text(big), Value::Text(big)}), big + ", " + big);
}

}  // namespace
}  // namespace velmora
