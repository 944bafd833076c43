#include "common/proto/decoder.h"

#include <gtest/gtest.h>

#include <random>

#include <google/protobuf/util/message_differencer.h>

#include "common/proto/common.pb.h"
#include "common/proto/encoder.h"
#include "common/proto/proto_test_util.h"
#include "common/proto/query.pb.h"
#include "common/proto/wire_format.h"

namespace velmora::proto {
namespace {

using testing::from_hex;

template <class M>
M decoded(std::string_view hex) {
  auto result = decode_message<M>(from_hex(hex));
  EXPECT_TRUE(result.ok()) << result.error();
  return result.ok() ? std::move(result).value() : M();
}

template <class M>
std::string failure(std::string_view hex) {
  auto result = decode_message<M>(from_hex(hex));
  if (result.ok()) return "decoded";
  return result.error().to_string();
}

std::string length_delimited(uint32_t field, const std::string& body) {
  std::string out;
  put_key(out, field, WireType::kLengthDelimited);
  put_varint(out, body.size());
  return out + body;
}

TEST(DecoderTest, EmptyAndUnknownFields) {
  EXPECT_EQ(decoded<common::ValueMsg>("").object_case(), common::ValueMsg::OBJECT_NOT_SET);
  EXPECT_EQ(decoded<query::ClientResponse>("").has_result(), false);

  // Field 21 of ValueMsg is not a variant.
  EXPECT_EQ(decoded<common::ValueMsg>("A8 01 05").object_case(), common::ValueMsg::OBJECT_NOT_SET);

  // EidMsg declares no field 4; skipped fields of every wire type, groups
  // with nested groups included, leave the declared ones intact.
  auto eid = decoded<common::EidMsg>(
      "1A 01 65 20 09 21 01 02 03 04 05 06 07 08 25 01 02 03 04 22 02 61 62"
      " 33 08 01 3B 10 02 3C 34 28 05");
  EXPECT_EQ(eid.label(), "e");
  EXPECT_EQ(eid.rank(), 5);
}

TEST(DecoderTest, ScalarValues) {
  EXPECT_TRUE(decoded<common::ValueMsg>("08 02").value_bool());
  EXPECT_EQ(decoded<common::ValueMsg>("28 FF FF FF FF FF FF FF FF FF 01").value_i32(), -1);
  // 2^32 + 5 keeps its low 32 bits.
  EXPECT_EQ(decoded<common::ValueMsg>("A0 01 85 80 80 80 10").value_u32(), 5u);
  EXPECT_EQ(decoded<common::ValueMsg>("30 FF FF FF FF FF FF FF FF FF 01").value_i64(), -1);
  EXPECT_EQ(decoded<common::ValueMsg>("38 FF FF FF FF FF FF FF FF FF 01").value_u64(), UINT64_MAX);
  EXPECT_EQ(decoded<common::ValueMsg>("1D 00 00 C0 3F").value_float(), 1.5f);
  EXPECT_EQ(decoded<common::ValueMsg>("21 00 00 00 00 00 00 F8 BF").value_double(), -1.5);

  auto schema = decoded<common::VertexSchemaMsg>("28 FE FF FF FF FF FF FF FF FF 01 20 FD FF FF FF 0F");
  EXPECT_EQ(schema.data_version(), -2);
  EXPECT_EQ(schema.schema_version(), -3);
}

TEST(DecoderTest, Presence) {
  EXPECT_FALSE(decoded<common::PropertyMsg>("").has_default_value());
  auto prop = decoded<common::PropertyMsg>("3A 00");
  ASSERT_TRUE(prop.has_default_value());
  EXPECT_EQ(prop.default_value().object_case(), common::ValueMsg::OBJECT_NOT_SET);

  auto pair = decoded<common::VertexTypePairMsg>("22 00");
  EXPECT_TRUE(pair.has_from_name());
  EXPECT_EQ(pair.from_name(), "");
  EXPECT_FALSE(pair.has_to_name());

  EXPECT_FALSE(decoded<query::LoginResponse>("08 01").has_session_id());
  auto login = decoded<query::LoginResponse>("08 01 10 00");
  ASSERT_TRUE(login.has_session_id());
  EXPECT_EQ(login.session_id(), 0u);

  auto response = decoded<query::ClientResponse>("08 03");
  EXPECT_FALSE(response.has_result());
  EXPECT_TRUE(response.data().empty());
}

TEST(DecoderTest, RepeatedArrivals) {
  // ValueI32 then ValueStr: the later variant replaces the earlier.
  auto replaced = decoded<common::ValueMsg>("28 07 12 02 68 69");
  EXPECT_EQ(replaced.value_str(), "hi");

  // Two ValueArray fields merge into one list, first the first's values.
  auto merged = decoded<common::ValueMsg>("42 02 0A 00 42 04 0A 02 28 09");
  ASSERT_EQ(merged.value_array().value_size(), 2);
  EXPECT_EQ(merged.value_array().value(0).object_case(), common::ValueMsg::OBJECT_NOT_SET);
  EXPECT_EQ(merged.value_array().value(1).value_i32(), 9);

  // A ValueArray after a ValueVid starts from nothing.
  auto switched = decoded<common::ValueMsg>("4A 02 08 01 42 02 0A 00");
  EXPECT_EQ(switched.value_array().value_size(), 1);

  // A singular message field arriving twice is merged field by field; a
  // singular scalar keeps the last value.
  auto vertex = decoded<common::VertexMsg>("0A 02 08 05 0A 03 12 01 76 0A 02 08 06");
  EXPECT_EQ(vertex.vid().id_int(), 6u);
  EXPECT_EQ(vertex.vid().label(), "v");

  // Repeated entries keep their arrival order.
  auto edge = decoded<common::EdgeSchemaMsg>("42 02 08 01 42 02 08 02 42 02 08 03");
  ASSERT_EQ(edge.vertex_type_pair_size(), 3);
  EXPECT_EQ(edge.vertex_type_pair(2).from_id(), 3u);
}

TEST(DecoderTest, CountPackedAndUnpacked) {
  const char* forms[] = {
      "1A 03 01 FF 01",         // packed
      "18 01 18 FF 01",         // one varint per element
      "1A 01 01 18 FF 01",      // both in one message
  };
  for (const char* hex : forms) {
    SCOPED_TRACE(hex);
    auto set = decoded<common::DataSetMsg>(hex);
    ASSERT_EQ(set.count_size(), 2);
    EXPECT_EQ(set.count(0), 1);
    EXPECT_EQ(set.count(1), 255);
  }
  EXPECT_EQ(failure<common::DataSetMsg>("1D 01 00 00 00"),
            "failed to decode Protobuf message: DataSetMsg.count: invalid wire type: ThirtyTwoBit (expected Varint)");
  // The last packed varint ends past the run's own length.
  EXPECT_EQ(failure<common::DataSetMsg>("1A 01 FF 01"),
            "failed to decode Protobuf message: DataSetMsg.count: delimited length exceeded");
}

TEST(DecoderTest, StringMustBeUtf8ButBytesNeedNot) {
  EXPECT_EQ(failure<common::VidMsg>("12 02 C3 28"),
            "failed to decode Protobuf message: VidMsg.label: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(failure<common::DataSetMsg>("0A 01 61 0A 01 FF"),
            "failed to decode Protobuf message: DataSetMsg.header: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(decoded<common::ValueMsg>("12 02 C3 28").value_str(), from_hex("C3 28"));
  EXPECT_EQ(decoded<query::ClientResponse>("22 02 C3 28").data(), from_hex("C3 28"));
}

TEST(DecoderTest, ErrorTexts) {
  struct Case {
    const char* hex;
    const char* text;
  };
  const Case cases[] = {
      // The example of a query result whose first cell is a float sent as a varint.
      {"12 06 12 04 0A 02 18 01",
       "ValueMsg.object: ArrayMsg.value: DataSetMsg.row: ClientResponse.result: "
       "invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"0A 01", "ClientResponse.state: invalid wire type: LengthDelimited (expected Varint)"},
      {"13 14", "ClientResponse.result: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"0C", "ClientResponse.state: invalid wire type: EndGroup (expected Varint)"},
      {"09 00 00 00 00 00 00 00 00", "ClientResponse.state: invalid wire type: SixtyFourBit (expected Varint)"},
      // Key faults name no field of their own message.
      {"80 80 80 80 10", "invalid key value: 4294967296"},
      {"0E", "invalid wire type value: 6"},
      {"0F", "invalid wire type value: 7"},
      {"00", "invalid tag value: 0"},
      {"12 01 00", "ClientResponse.result: invalid tag value: 0"},
      // An unknown end-group tag, alone or not matching its start.
      {"2C", "unexpected end group tag"},
      {"2B 34", "unexpected end group tag"},
      {"2B", "invalid varint"},
      // Varints cut off or longer than 64 bits.
      {"80", "invalid varint"},
      {"08", "ClientResponse.state: invalid varint"},
      {"08 80", "ClientResponse.state: invalid varint"},
      {"08 FF FF FF FF FF FF FF FF FF 02", "ClientResponse.state: invalid varint"},
      {"08 FF FF FF FF FF FF FF FF FF 81 00", "ClientResponse.state: invalid varint"},
      // Lengths and fixed widths past the end of the bytes.
      {"22 05 01 02", "ClientResponse.data: buffer underflow"},
      {"12 7F", "ClientResponse.result: buffer underflow"},
      {"22 FF FF FF FF FF FF FF FF FF 01", "ClientResponse.data: buffer underflow"},
      {"2A 05 01", "buffer underflow"},
      {"29 01 02 03", "buffer underflow"},
      {"12 06 12 04 0A 02 1D 00", "ValueMsg.object: ArrayMsg.value: DataSetMsg.row: ClientResponse.result: buffer underflow"},
      // The nested result's last field (a header "ab") ends past the result's length of 2.
      {"12 02 0A 02 61 62", "ClientResponse.result: delimited length exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(failure<query::ClientResponse>(c.hex), std::string("failed to decode Protobuf message: ") + c.text);
  }
}

// Bytes of a ValueMsg holding `levels` messages below it, alternately
// ArrayMsg and ValueMsg.
std::string nested_value(int levels) {
  std::string body;
  for (int level = levels; level >= 1; --level) {
    // The parent of an odd level is a ValueMsg (field 8 holds the ArrayMsg),
    // of an even level an ArrayMsg (field 1 holds the ValueMsg).
    body = length_delimited(level % 2 == 1 ? 8 : 1, body);
  }
  return body;
}

TEST(DecoderTest, NestingBudget) {
  auto deep = decode_message<common::ValueMsg>(nested_value(kRecursionLimit));
  ASSERT_TRUE(deep.ok()) << deep.error();
  const common::ValueMsg* v = &deep.value();
  int levels = 0;
  while (v->has_value_array() && v->value_array().value_size() == 1) {
    v = &v->value_array().value(0);
    levels += 2;
  }
  EXPECT_EQ(levels + (v->has_value_array() ? 1 : 0), kRecursionLimit);

  auto too_deep = decode_message<common::ValueMsg>(nested_value(kRecursionLimit + 1));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().description(), "recursion limit reached");
  EXPECT_EQ(too_deep.error().context().size(), size_t{kRecursionLimit + 1});

  // Unknown groups nest under the same budget.
  std::string groups;
  for (int i = 0; i < kRecursionLimit + 1; ++i) groups.insert(0, "\xAB\x01");  // field 21, StartGroup
  for (int i = 0; i < kRecursionLimit + 1; ++i) groups += "\xAC\x01";          // its EndGroup
  EXPECT_EQ(failure<common::ValueMsg>(testing::to_hex(groups)),
            "failed to decode Protobuf message: recursion limit reached");
  groups = groups.substr(2, groups.size() - 4);
  EXPECT_TRUE(decode_message<common::ValueMsg>(groups).ok());
}

query::ClientResponse sample_response() {
  query::ClientResponse r;
  r.set_state(1);
  r.set_session_id(77);
  r.set_data(from_hex("93 01 02 C3"));
  common::DataSetMsg* set = r.mutable_result();
  set->add_header("name");
  set->add_header("schema");
  set->add_count(-1);
  set->add_count(3);
  common::ArrayMsg* row = set->add_row();
  row->add_value()->set_value_str("x");
  row->add_value();
  row->add_value()->set_value_float(2.5f);
  row->add_value()->set_value_double(-0.25);
  row->add_value()->set_value_i32(-7);
  row->add_value()->set_value_u32(4000000000u);
  row->add_value()->mutable_value_vid()->set_label("person");
  common::EdgeMsg* edge = row->add_value()->mutable_value_edge();
  edge->mutable_eid()->set_rank(-9);
  edge->mutable_eid()->mutable_src_vid()->set_id_int(1);
  edge->add_properties()->set_value_bool(true);
  common::PathWithProMsg* path = row->add_value()->mutable_value_path_with_property();
  path->mutable_path()->add_sub_paths()->mutable_dst_vid()->set_id_int(3);
  common::VertexSchemaMsg* vs = set->add_row()->add_value()->mutable_value_vertex_schema();
  vs->set_vertex_type_name("person");
  vs->set_data_version(-1);
  common::PropertyMsg* prop = vs->add_properties();
  prop->set_property_name("_oid");
  prop->set_v_index_type("");
  prop->mutable_default_value()->set_value_i64(5);
  vs->add_indexes()->add_properties()->set_property_path("p");
  vs->mutable_partition_schema()->set_method("hash");
  common::EdgeSchemaMsg* es = set->mutable_row(1)->add_value()->mutable_value_edge_schema();
  es->add_vertex_type_pair()->set_from_name("a");
  set->mutable_row(1)->add_value()->mutable_value_graph_schema()->set_graph_name("g");
  set->mutable_row(1)->add_value()->mutable_value_index_schema()->set_is_primary_key(true);
  set->mutable_row(1)->add_value()->mutable_value_vertex_type_pair()->set_to_name("");
  return r;
}

TEST(DecoderTest, AgreesWithProtobufOnValidBytes) {
  const query::ClientResponse original = sample_response();
  std::string ours;
  encode_message(original, ours);
  EXPECT_EQ(ours, original.SerializeAsString());

  auto back = decode_message<query::ClientResponse>(ours);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back.value(), original));
}

// Cut anywhere, and with any single byte changed, the response either decodes
// or fails with a decode error; the sanitizer build checks that nothing reads
// out of bounds on the way.
TEST(DecoderTest, PrefixesAndCorruptionsFailCleanly) {
  std::string bytes;
  encode_message(sample_response(), bytes);
  for (size_t n = 0; n < bytes.size(); ++n) {
    auto r = decode_message<query::ClientResponse>(std::string_view(bytes).substr(0, n));
    if (!r.ok()) {
      EXPECT_EQ(r.error().to_string().rfind("failed to decode Protobuf message: ", 0), 0u);
    }
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (int delta : {1, 0x40, 0x80, 0xFF}) {
      std::string changed = bytes;
      changed[i] = static_cast<char>(static_cast<uint8_t>(changed[i]) + delta);
      auto r = decode_message<query::ClientResponse>(changed);
      if (!r.ok()) {
        EXPECT_FALSE(r.error().description().empty());
      }
    }
  }
  // Arbitrary bytes, biased towards small field numbers so that declared
  // fields and nesting are reached.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string noise(rng() % 64, '\0');
    for (char& c : noise) c = static_cast<char>(rng() % 4 == 0 ? rng() : (rng() % 5) << 3 | rng() % 6);
    auto r = decode_message<query::ClientResponse>(noise);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().description().empty());
    }
  }
}

TEST(DecoderTest, MergeKeepsExistingFields) {
  common::VidMsg vid;
  vid.set_id_int(4);
  ASSERT_TRUE(merge_message(from_hex("12 01 61"), vid).ok());
  EXPECT_EQ(vid.id_int(), 4u);
  EXPECT_EQ(vid.label(), "a");
}

}  // namespace
}  // namespace velmora::proto
