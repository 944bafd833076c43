#pragma once

// Helpers for code that handles messages through their generated descriptors
// (decoder, encoder, and every written form of a message), so that each
// message is described once, by its .proto file.

#include <cstddef>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "common/proto/wire_format.h"

namespace velmora::proto {

// True when the fields of `type` are declared in field-number order (every
// message of the common and query packages is).
bool declared_in_number_order(const google::protobuf::Descriptor* type);

// The fields of `type` sorted by field number. Allocates; prefer
// for_each_field(), which does not when the declaration is already sorted.
std::vector<const google::protobuf::FieldDescriptor*> fields_by_number(
    const google::protobuf::Descriptor* type);

// Calls fn(const FieldDescriptor*) for every field of `type`, one-of members
// and map fields included, in field-number order.
template <class Fn>
void for_each_field(const google::protobuf::Descriptor* type, Fn&& fn) {
  if (declared_in_number_order(type)) {
    for (int i = 0; i < type->field_count(); ++i) fn(type->field(i));
    return;
  }
  for (const google::protobuf::FieldDescriptor* field : fields_by_number(type)) fn(field);
}

// The wire type a declared field arrives with. A packed repeated scalar may
// also arrive as LengthDelimited.
WireType declared_wire_type(const google::protobuf::FieldDescriptor* field);

// The member of a real one-of ("object" for ValueMsg's variants), or null.
// proto3 `optional` fields are not one-of members here.
const google::protobuf::OneofDescriptor* one_of(const google::protobuf::FieldDescriptor* field);

// The field name that messages report for `field`: the one-of's name for a
// one-of member, the field's own name otherwise.
std::string_view reported_field_name(const google::protobuf::FieldDescriptor* field);

// The display name of a one-of variant ("ValueBool" ... "ValueU32"), taken
// from the variant's json_name; for other fields, the field name.
std::string_view variant_name(const google::protobuf::FieldDescriptor* field);

// True for fields marked (velmora.proto.sensitive): their value must never be
// shown by any debug, text or log form.
bool is_sensitive(const google::protobuf::FieldDescriptor* field);

}  // namespace velmora::proto
