// Properties of the message descriptors that the decoder, the encoder and
// every written form rely on.

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "common/proto/common.pb.h"
#include "common/proto/descriptor_walk.h"
#include "common/proto/query.pb.h"
#include "common/proto/redact.h"

namespace velmora::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Collects the top-level message types of the two generated files, each file reached through one
// message known to live in it; message_type(i) lists only top-level types, so nested messages are
// not included.
std::vector<const Descriptor*> all_messages() {
  std::vector<const Descriptor*> out;
  for (const FileDescriptor* file : {common::ValueMsg::descriptor()->file(), query::LoginRequest::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
  }
  return out;
}

TEST(MessagesTest, FieldsAreDeclaredInNumberOrder) {
  const std::vector<const Descriptor*> messages = all_messages();
  // Pins the two files at 18 and 14 top-level messages. Adding a message to either file fails this
  // check until the count is raised, and the raised count confirms that the loops in these tests
  // now cover the new type.
  EXPECT_EQ(messages.size(), 18u + 14u);
  for (const Descriptor* type : messages) {
    // SCOPED_TRACE names the message when the check fails.
    SCOPED_TRACE(type->name());
    EXPECT_TRUE(declared_in_number_order(type));
  }
}

TEST(MessagesTest, ValueVariants) {
  const char* names[] = {
      "ValueBool", "ValueStr", "ValueFloat", "ValueDouble", "ValueI32", "ValueI64", "ValueU64",
      "ValueArray", "ValueVid", "ValueVertex", "ValueEdge", "ValueEid", "ValuePath",
      "ValuePathWithProperty", "ValueGraphSchema", "ValueVertexSchema", "ValueEdgeSchema",
      "ValueIndexSchema", "ValueVertexTypePair", "ValueU32"};
  const Descriptor* value = common::ValueMsg::descriptor();
  // The value message is a single one-of that holds all 20 fields. Field i carries number i + 1
  // and its variant name at names[i], so the names list has to follow field-number order. Every
  // member reports the one-of's name "object" instead of its own.
  ASSERT_EQ(value->real_oneof_decl_count(), 1);
  ASSERT_EQ(value->field_count(), 20);
  for (int i = 0; i < 20; ++i) {
    const FieldDescriptor* field = value->field(i);
    EXPECT_EQ(field->number(), i + 1);
    EXPECT_EQ(variant_name(field), names[i]);
    EXPECT_EQ(reported_field_name(field), "object");
  }
  // A proto3 optional field is not a one-of member.
  const FieldDescriptor* from_name = common::VertexTypePairMsg::descriptor()->FindFieldByName("from_name");
  // Outside a one-of, reported_field_name gives the field's own name, and the field still tracks
  // presence.
  EXPECT_EQ(one_of(from_name), nullptr);
  EXPECT_EQ(reported_field_name(from_name), "from_name");
  EXPECT_TRUE(from_name->has_presence());
}

TEST(MessagesTest, OnlyThePasswordIsSensitive) {
  for (const Descriptor* type : all_messages()) {
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      // is_sensitive must be true for the login password and false for every other field of every
      // listed message. Marking any other field sensitive also means changing this expectation.
      EXPECT_EQ(is_sensitive(field), field->full_name() == "query.LoginRequest.password") << field->full_name();
    }
  }
  query::LoginRequest login;
  login.set_user_name("root");
  login.set_password("s3cret");
  login.set_aux_flag(true);
  // The debug text keeps the fields in declaration order and prints the other values as they are.
  // Only the password's value is replaced by the fixed marker, and the secret must not appear
  // anywhere in the text.
  const std::string text = redacted_debug_string(login);
  EXPECT_EQ(text, "user_name: \"root\" password: \"<redacted>\" aux_flag: true");
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST(MessagesTest, CopiesShareNothing) {
  common::VertexSchemaMsg source;
  source.set_vertex_type_name("person");
  common::PropertyMsg* prop = source.add_properties();
  prop->set_property_name("name");
  prop->mutable_default_value()->mutable_value_array()->add_value()->set_value_str("x");
  source.add_indexes()->add_properties()->set_property_name("name");
  source.mutable_partition_schema()->set_method("hash");

  common::ValueMsg wrapped;
  *wrapped.mutable_value_vertex_schema() = source;
  // The copy is then changed at each nested level: a repeated element three messages deep, a
  // repeated message inside a repeated message, a singular sub-message, and an appended element.
  // The original must still equal the source at every one of those levels.
  common::ValueMsg copy = wrapped;
  ASSERT_TRUE(google::protobuf::util::MessageDifferencer::Equals(copy, wrapped));

  common::VertexSchemaMsg* c = copy.mutable_value_vertex_schema();
  c->mutable_properties(0)->mutable_default_value()->mutable_value_array()->mutable_value(0)->set_value_str("y");
  c->mutable_indexes(0)->mutable_properties(0)->set_property_name("other");
  c->mutable_partition_schema()->set_method("range");
  c->add_properties();

  const common::VertexSchemaMsg& w = wrapped.value_vertex_schema();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(w, source));
  EXPECT_EQ(w.properties(0).default_value().value_array().value(0).value_str(), "x");
  EXPECT_EQ(w.indexes(0).properties(0).property_name(), "name");
  EXPECT_EQ(w.partition_schema().method(), "hash");
}

}  // namespace
}  // namespace velmora::proto
