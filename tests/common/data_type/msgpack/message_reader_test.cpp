/*
 * Exercises the MessagePack reader that fills protobuf value messages, feeding it documents built
 * with the Doc helper. A message may arrive as an array of its fields in order, or as a map keyed
 * by field name or unsigned position. The ValueMsg one-of arrives as a one-entry map keyed by
 * variant name or index. Successful reads are compared with hand-built protobufs and must consume
 * the whole input; failures are compared on both the message text and the error kind the reader
 * records. One test also requires the reader's field tables to agree with the protobuf
 * descriptors.
 */
#include "common/data_type/msgpack/message_reader.h"

#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/data_type/msgpack/doc.h"
#include "common/data_type/msgpack/worker.h"

namespace velmora::msgpack {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::Doc;
using testing::hex;

// Yields "<ok>" in place of an error, so a case that wrongly succeeds still shows a readable
// mismatch against the expected text.
template <class T>
std::string error_of(const Result<T>& result) {
  return result.ok() ? "<ok>" : result.error().message();
}

// Runs one read over a fresh Reader. On success remaining() must be zero, which catches a read
// that stops early or runs into trailing bytes. The result is returned for the caller's own
// checks.
template <class Fn>
auto read_doc(Fn fn, const std::string& doc) {
  Reader r(doc);
  auto out = fn(r);
  if (out.ok()) {
    EXPECT_EQ(r.remaining(), 0u) << "the reader must stop just behind the value";
  }
  return out;
}

// Reads one message and keeps only whether it worked.
template <auto Fn>
Result<bool> succeeds(Reader& r) {
  auto m = Fn(r);
  if (!m.ok()) return Err(std::move(m).error());
  return true;
}

// Variant names in index order, as the unknown-variant message lists them. Index 3 is ValueDouble
// and index 19 is ValueU32, which the scalar cases use by number. The count of 20 bounds the valid
// indices.
constexpr const char* kObjectNames =
    "`ValueBool`, `ValueStr`, `ValueFloat`, `ValueDouble`, `ValueI32`, `ValueI64`, `ValueU64`, `ValueArray`, "
    "`ValueVid`, `ValueVertex`, `ValueEdge`, `ValueEid`, `ValuePath`, `ValuePathWithProperty`, "
    "`ValueGraphSchema`, `ValueVertexSchema`, `ValueEdgeSchema`, `ValueIndexSchema`, `ValueVertexTypePair`, "
    "`ValueU32`";

// The returned Status carries the disagreement as its message, which is printed on failure.
TEST(MsgpackMessageTablesTest, EveryTableAgreesWithItsDescriptor) {
  Status st = check_message_tables();
  EXPECT_TRUE(st.ok()) << st.error().message();
}

// ValueMsg has one field, object, at position 0. Each form here leaves the one-of unset: a nil
// object, an empty map, an unknown name (matching is case-sensitive, so "Object" is skipped), or
// position 1, past the only field, whose value "x" is skipped.
TEST(MsgpackValueMsgTest, FormsWithoutValue) {
  const std::string docs[] = {
      Doc().array(1).nil().bytes(),
      Doc().map(0).bytes(),
      Doc().map(1).str("object").nil().bytes(),
      Doc().map(1).str("Object").uint(1).bytes(),  // names no field
      Doc().map(1).uint(1).str("x").bytes(),       // position 1 of a one-field record names no field
  };
  for (const std::string& doc : docs) {
    auto v = read_doc(read_value_msg, doc);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->object_case(), common::ValueMsg::OBJECT_NOT_SET);
  }
}

TEST(MsgpackValueMsgTest, EveryScalarVariant) {
  struct Case {
    const char* comment;
    std::string doc;
    common::ValueMsg want;
  };
  // The i32 case uses the lowest 32-bit value and the u32 case the highest, so both ends of the
  // ranges are checked.
  common::ValueMsg b, s, f, d, i32, i64, u64, u32;
  b.set_value_bool(true);
  s.set_value_str("hi");
  f.set_value_float(3.0f);
  d.set_value_double(0.5);
  i32.set_value_i32(-2147483648);
  i64.set_value_i64(-5);
  u64.set_value_u64(5);
  u32.set_value_u32(4294967295u);
  // The cases mix ValueMsg forms: an array of one, or a map keyed "object" or 0. Variants are
  // named either by name or by unsigned index in any width (cc 00 is a uint 8 zero). Values are
  // converted where they fit: integer 3 to float, float 32 to double, an int 8 marker to u64.
  // ValueStr is a sequence of bytes, where 104 and 105 spell "hi".
  const Case cases[] = {
      {"ValueBool by name", Doc().array(1).map(1).str("ValueBool").boolean(true).bytes(), b},
      {"ValueBool by uint 8 index", Doc().array(1).map(1).hex("cc 00").boolean(true).bytes(), b},
      {"ValueStr as integers", Doc().array(1).map(1).str("ValueStr").array(2).uint(104).int8(105).bytes(), s},
      {"ValueFloat from an integer", Doc().array(1).map(1).str("ValueFloat").uint(3).bytes(), f},
      {"ValueDouble from a float 32", Doc().array(1).map(1).uint(3).f32(0.5f).bytes(), d},
      {"ValueI32 bottom", Doc().array(1).map(1).str("ValueI32").sint(-2147483648).bytes(), i32},
      {"ValueI64", Doc().map(1).str("object").map(1).uint(5).sint(-5).bytes(), i64},
      {"ValueU64 from an int 8", Doc().map(1).uint(0).map(1).str("ValueU64").int8(5).bytes(), u64},
      {"ValueU32 by index 19", Doc().array(1).map(1).uint(19).uint(4294967295u).bytes(), u32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    auto v = read_doc(read_value_msg, c.doc);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_TRUE(MessageDifferencer::Equals(*v, c.want)) << v->ShortDebugString();
  }
}

// Path taken: the vertex is a map by names. properties[0] is ValueStr [0x41], which is "A".
// properties[1] is an array holding one ValueMsg in map form, whose ValuePath is an array with a
// nil src_vid and one sub path. That sub path is a map: dst_vid by name as a VidMsg array (id_int
// then label), and eid by position 0 as four elements (src_vid, dst_vid, label, rank). The vertex
// id_int is a uint 64 of all ones.
TEST(MsgpackValueMsgTest, MessageVariantsMatchTheProtobufMessage) {
  // A vertex with two properties, one of them an array holding a path.
  const std::string doc =
      Doc()
          .array(1).map(1).str("ValueVertex")
          .map(2)
          .str("properties").array(2)
              .array(1).map(1).str("ValueStr").array(1).uint(0x41)
              .array(1).map(1).str("ValueArray").array(1).array(1)
                  .map(1).str("object").map(1).str("ValuePath")
                      .array(2).nil().array(1).map(2).str("dst_vid").array(2).uint(9).str("v")
                                                     .uint(0).array(4).nil().array(2).uint(1).str("a")
                                                                       .str("knows").sint(-3)
          .str("vid").map(2).str("label").str("person").str("id_int").hex("cf ff ff ff ff ff ff ff ff")
          .bytes();
  common::ValueMsg want;
  common::VertexMsg* vertex = want.mutable_value_vertex();
  vertex->mutable_vid()->set_id_int(UINT64_MAX);
  vertex->mutable_vid()->set_label("person");
  vertex->add_properties()->set_value_str("A");
  common::PathMsg* path = vertex->add_properties()->mutable_value_array()->add_value()->mutable_value_path();
  common::SubPathMsg* sub = path->add_sub_paths();
  sub->mutable_dst_vid()->set_id_int(9);
  sub->mutable_dst_vid()->set_label("v");
  sub->mutable_eid()->mutable_dst_vid()->set_id_int(1);
  sub->mutable_eid()->mutable_dst_vid()->set_label("a");
  sub->mutable_eid()->set_label("knows");
  sub->mutable_eid()->set_rank(-3);

  auto v = read_doc(read_value_msg, doc);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE(MessageDifferencer::Equals(*v, want)) << v->ShortDebugString();
  // A nil for a message-typed field leaves it unset, even nested inside an eid.
  EXPECT_FALSE(v->value_vertex().properties(1).value_array().value(0).value_path().has_src_vid());
  EXPECT_FALSE(v->value_vertex().properties(1).value_array().value(0).value_path().sub_paths(0).eid().has_src_vid());
}

// Among the cases, an unknown name is refused before its payload is read, so the truncated payload
// raises no end-of-input error. Indices must be unsigned: -1 and an int 8 encoded zero are refused
// as identifiers, and 20 is out of range. A bare name or index with no payload is a unit variant,
// which is refused. Naming object once by name and once by position 0 counts as a duplicate.
TEST(MsgpackValueMsgTest, BadForms) {
  struct Case {
    const char* comment;
    std::string doc;
    DecodeErrorKind kind;
    std::string text;
  } cases[] = {
      {"empty array", Doc().array(0).bytes(), DecodeErrorKind::kInvalidLength,
       "invalid length 0, expected struct ValueMsg with 1 element"},
      {"two-element array", Doc().array(2).nil().nil().bytes(), DecodeErrorKind::kLengthMismatch,
       "length mismatch: 1"},
      {"ValueStr as a string", Doc().array(1).map(1).str("ValueStr").str("hi").bytes(),
       DecodeErrorKind::kInvalidType, "invalid type: string \"hi\", expected a sequence"},
      {"ValueStr as a binary", Doc().array(1).map(1).str("ValueStr").bin("hi").bytes(),
       DecodeErrorKind::kInvalidType, "invalid type: byte array, expected a sequence"},
      {"ValueStr element above 255", Doc().array(1).map(1).str("ValueStr").array(1).uint(256).bytes(),
       DecodeErrorKind::kInvalidValue, "invalid value: integer `256`, expected u8"},
      // Declares 2^32-1 bytes with six in the input: nothing large is reserved.
      {"ValueStr with a huge declared count",
       Doc().array(1).map(1).str("ValueStr").hex("dd ff ff ff ff 01 02 03 04 05 06").bytes(),
       DecodeErrorKind::kEndOfInput, "I/O error while reading marker: failed to fill whole buffer"},
      {"name in lower case", Doc().array(1).map(1).str("valuebool").boolean(true).bytes(),
       DecodeErrorKind::kUnknownVariant, std::string("unknown variant `valuebool`, expected one of ") + kObjectNames},
      {"unknown name, truncated payload", Doc().array(1).map(1).str("ValueNope").hex("db 00 00 10 00").bytes(),
       DecodeErrorKind::kUnknownVariant, std::string("unknown variant `ValueNope`, expected one of ") + kObjectNames},
      {"index 20", Doc().array(1).map(1).uint(20).boolean(true).bytes(), DecodeErrorKind::kInvalidValue,
       "invalid value: integer `20`, expected variant index 0 <= i < 20"},
      {"index -1", Doc().array(1).map(1).sint(-1).boolean(true).bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: integer `-1`, expected variant identifier"},
      {"index as int 8 0", Doc().array(1).map(1).int8(0).boolean(true).bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: integer `0`, expected variant identifier"},
      {"bare name", Doc().array(1).str("ValueBool").bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: unit variant, expected newtype variant"},
      {"bare index", Doc().array(1).uint(0).bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: unit variant, expected newtype variant"},
      {"empty one-of map", Doc().array(1).map(0).bytes(), DecodeErrorKind::kLengthMismatch, "length mismatch: 0"},
      {"two-entry one-of map", Doc().array(1).map(2).uint(0).boolean(true).uint(1).array(0).bytes(),
       DecodeErrorKind::kLengthMismatch, "length mismatch: 2"},
      {"ValueBool to nil", Doc().array(1).map(1).str("ValueBool").nil().bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: unit value, expected a boolean"},
      {"ValueVid to nil", Doc().array(1).map(1).str("ValueVid").nil().bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: unit value, expected struct VidMsg"},
      {"ValueI32 overflow", Doc().array(1).map(1).str("ValueI32").uint(2147483648u).bytes(),
       DecodeErrorKind::kInvalidValue, "invalid value: integer `2147483648`, expected i32"},
      {"ValueU64 negative", Doc().array(1).map(1).str("ValueU64").sint(-1).bytes(), DecodeErrorKind::kInvalidValue,
       "invalid value: integer `-1`, expected u64"},
      {"object named twice", Doc().map(2).str("object").nil().uint(0).nil().bytes(),
       DecodeErrorKind::kDuplicateField, "duplicate field `object`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    // Each case gets a fresh Reader, since last_error_kind is read from the reader that failed.
    Reader r(c.doc);
    auto v = read_value_msg(r);
    EXPECT_EQ(error_of(v), c.text);
    EXPECT_EQ(r.last_error_kind(), c.kind);
  }
}

TEST(MsgpackValueMessagesTest, FieldRules) {
  {
    // Unsigned key 3 is `rank`; both vertex identifiers stay absent.
    auto eid = read_doc(read_eid_msg, Doc().map(2).uint(3).uint(7).str("label").str("e").bytes());
    ASSERT_TRUE(eid.ok()) << eid.error().message();
    EXPECT_EQ(eid->rank(), 7);
    EXPECT_FALSE(eid->has_src_vid());
    EXPECT_FALSE(eid->has_dst_vid());
  }
  // An empty map and an array of two nils both give a SubPathMsg with neither field set.
  for (const std::string& doc : {Doc().map(0).bytes(), Doc().array(2).nil().nil().bytes()}) {
    auto sub = read_doc(read_sub_path_msg, doc);
    ASSERT_TRUE(sub.ok()) << sub.error().message();
    EXPECT_FALSE(sub->has_eid());
    EXPECT_FALSE(sub->has_dst_vid());
  }
  {
    // Array form for PathMsg: a nil src_vid followed by an empty sub_paths sequence.
    auto path = read_doc(read_path_msg, Doc().array(2).nil().array(0).bytes());
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(path->sub_paths_size(), 0);
  }
  {
    // The unsigned key 0 names `id_int`; an int 8 key is no field identifier.
    auto vid = read_doc(read_vid_msg, Doc().map(2).hex("cc 00").uint(4).str("label").str("l").bytes());
    ASSERT_TRUE(vid.ok()) << vid.error().message();
    EXPECT_EQ(vid->id_int(), 4u);
  }

  struct Case {
    const char* comment;
    std::string doc;
    Result<bool> (*read)(Reader&);
    std::string text;
  };
  // The failures show which absent fields count as errors: rank, properties and value are reported
  // missing, while absent message-typed fields are not. Position 5 lies past EidMsg's four fields,
  // so its value is skipped and rank is still missing. Array forms need the exact field count:
  // three elements give a length mismatch naming 2, and one gives an invalid length naming the
  // struct. Repeated fields refuse nil, where message fields accept it.
  const Case cases[] = {
      {"unsigned key 5 names no field", Doc().map(2).str("label").str("e").uint(5).uint(7).bytes(),
       &succeeds<read_eid_msg>, "missing field `rank`"},
      {"int 8 key", Doc().map(1).int8(0).uint(4).bytes(), &succeeds<read_vid_msg>,
       "invalid type: integer `0`, expected field identifier"},
      {"three-element VidMsg", Doc().array(3).uint(1).str("l").nil().bytes(), &succeeds<read_vid_msg>,
       "length mismatch: 2"},
      {"one-element VidMsg", Doc().array(1).uint(1).bytes(), &succeeds<read_vid_msg>,
       "invalid length 1, expected struct VidMsg with 2 elements"},
      {"label twice", Doc().map(3).str("label").str("a").str("id_int").uint(1).str("label").str("b").bytes(),
       &succeeds<read_vid_msg>, "duplicate field `label`"},
      {"id_int by name and position", Doc().map(2).str("id_int").uint(1).uint(0).uint(2).bytes(),
       &succeeds<read_vid_msg>, "duplicate field `id_int`"},
      {"sub_paths nil", Doc().array(2).nil().nil().bytes(), &succeeds<read_path_msg>,
       "invalid type: unit value, expected a sequence"},
      {"VidMsg as a string", Doc().str("v").bytes(), &succeeds<read_vid_msg>,
       "invalid type: string \"v\", expected struct VidMsg"},
      {"VertexMsg without properties", Doc().map(1).str("vid").nil().bytes(), &succeeds<read_vertex_msg>,
       "missing field `properties`"},
      {"ArrayMsg as a map without value", Doc().map(0).bytes(), &succeeds<read_array_msg>,
       "missing field `value`"},
      {"EdgeMsg length text", Doc().array(0).bytes(), &succeeds<read_edge_msg>,
       "invalid length 0, expected struct EdgeMsg with 2 elements"},
      {"PathWithProMsg length text", Doc().array(1).nil().bytes(), &succeeds<read_path_with_pro_msg>,
       "invalid length 1, expected struct PathWithProMsg with 2 elements"},
      {"EidMsg length text", Doc().array(3).nil().nil().str("x").bytes(), &succeeds<read_eid_msg>,
       "invalid length 3, expected struct EidMsg with 4 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    Reader r(c.doc);
    // Only the text is compared here; the error kinds are covered by the ValueMsg cases.
    EXPECT_EQ(error_of(c.read(r)), c.text);
  }
}

}  // namespace
}  // namespace velmora::msgpack
