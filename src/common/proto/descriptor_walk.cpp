/*
 * Answers questions about a message's fields from their descriptors alone: the order to visit them
 * in, the wire type each is written with, the name it is reported and displayed under, and whether
 * it is marked sensitive. Nothing here reads a message's values; the encoder, the JSON writer and
 * the redaction code call these helpers field by field.
 */
#include "common/proto/descriptor_walk.h"

#include <algorithm>

#include "common/proto/options.pb.h"

namespace velmora::proto {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::OneofDescriptor;

// Compares each neighbouring pair, so a type with zero or one field counts as ordered, and numbers
// 1,3,2 fail at the pair (3,2).
bool declared_in_number_order(const Descriptor* type) {
  for (int i = 1; i < type->field_count(); ++i) {
    if (type->field(i - 1)->number() > type->field(i)->number()) return false;
  }
  return true;
}

std::vector<const FieldDescriptor*> fields_by_number(const Descriptor* type) {
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(static_cast<size_t>(type->field_count()));
  for (int i = 0; i < type->field_count(); ++i) fields.push_back(type->field(i));
  // Field numbers are unique within a message, so this comparison gives a total order and no
  // stable sort is needed.
  std::sort(fields.begin(), fields.end(),
            [](const FieldDescriptor* a, const FieldDescriptor* b) { return a->number() < b->number(); });
  return fields;
}

WireType declared_wire_type(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_ENUM:
      return WireType::kVarint;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return WireType::kThirtyTwoBit;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return WireType::kSixtyFourBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WireType::kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return WireType::kStartGroup;
  }
  // Reached only for a field type outside the listed cases, since the switch has no default.
  return WireType::kLengthDelimited;
}

const OneofDescriptor* one_of(const FieldDescriptor* field) { return field->real_containing_oneof(); }

std::string_view reported_field_name(const FieldDescriptor* field) {
  if (const OneofDescriptor* oneof = one_of(field)) return oneof->name();
  return field->name();
}

std::string_view variant_name(const FieldDescriptor* field) {
  // The json_name is used only for one-of members that declare one; any other field, and a member
  // without one, falls back to its plain name.
  if (one_of(field) != nullptr && field->has_json_name()) return field->json_name();
  return field->name();
}

bool is_sensitive(const FieldDescriptor* field) { return field->options().GetExtension(sensitive); }

}  // namespace velmora::proto
