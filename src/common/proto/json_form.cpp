/*
 * Writes a message as compact JSON by walking its descriptor through reflection. append_object
 * emits one key per field in number order. It hands single values to append_singular and list
 * elements to append_element, and both call back into append_object for nested messages. A one-of
 * is written once, under its own name, as a one-key object that names the held variant. Each
 * object being written owns the `first` flag that append_key uses to place commas, so nested
 * objects keep their own flag.
 */
#include "common/proto/json_form.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "common/proto/descriptor_walk.h"
#include "common/util/float_format.h"

namespace velmora::proto {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

template <class Int>
void append_integer(std::string& out, Int value) {
  // 24 bytes covers the longest 64-bit decimal, which is 20 characters (for example
  // -9223372036854775808), so to_chars cannot run out of room.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof(buf), value).ptr;
  out.append(buf, end);
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : s) {
    const auto b = static_cast<uint8_t>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (b < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// JSON has no NaN or infinity.
void append_json_double(std::string& out, double value) {
  if (std::isfinite(value)) {
    text::append_f64_debug(out, value);
  } else {
    out.append("null");
  }
}

void append_json_float(std::string& out, float value) {
  if (std::isfinite(value)) {
    text::append_f32_debug(out, value);
  } else {
    out.append("null");
  }
}

void append_bytes_array(std::string& out, std::string_view bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Each byte is printed as an unsigned number from 0 to 255; converting through uint8_t first
    // keeps a signed char from printing as a negative number. Example: "ab" gives [97,98], and an
    // empty value gives [].
    append_integer(out, static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
  }
  out.push_back(']');
}

void append_key(std::string& out, bool& first, std::string_view name) {
  // The caller's `first` flag suppresses the comma before the first key only.
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

void append_object(std::string& out, const Message& msg);

void append_singular(std::string& out, const Message& msg, const FieldDescriptor* field) {
  const Reflection* refl = msg.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return append_integer(out, refl->GetInt32(msg, field));
    case FieldDescriptor::CPPTYPE_INT64:
      return append_integer(out, refl->GetInt64(msg, field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return append_integer(out, refl->GetUInt32(msg, field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return append_integer(out, refl->GetUInt64(msg, field));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return append_json_float(out, refl->GetFloat(msg, field));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return append_json_double(out, refl->GetDouble(msg, field));
    case FieldDescriptor::CPPTYPE_BOOL:
      out.append(refl->GetBool(msg, field) ? "true" : "false");
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums are written as their number, not their name.
      return append_integer(out, refl->GetEnumValue(msg, field));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = refl->GetStringReference(msg, field, &scratch);
      // Bytes become an array of numbers and text becomes a JSON string, although both come from
      // the same reflection accessor.
      if (field->type() == FieldDescriptor::TYPE_BYTES) return append_bytes_array(out, s);
      return append_json_string(out, s);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return append_object(out, refl->GetMessage(msg, field));
  }
}

void append_element(std::string& out, const Message& msg, const FieldDescriptor* field, int i) {
  const Reflection* refl = msg.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return append_integer(out, refl->GetRepeatedInt32(msg, field, i));
    case FieldDescriptor::CPPTYPE_INT64:
      return append_integer(out, refl->GetRepeatedInt64(msg, field, i));
    case FieldDescriptor::CPPTYPE_UINT32:
      return append_integer(out, refl->GetRepeatedUInt32(msg, field, i));
    case FieldDescriptor::CPPTYPE_UINT64:
      return append_integer(out, refl->GetRepeatedUInt64(msg, field, i));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return append_json_float(out, refl->GetRepeatedFloat(msg, field, i));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return append_json_double(out, refl->GetRepeatedDouble(msg, field, i));
    case FieldDescriptor::CPPTYPE_BOOL:
      out.append(refl->GetRepeatedBool(msg, field, i) ? "true" : "false");
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      return append_integer(out, refl->GetRepeatedEnumValue(msg, field, i));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = refl->GetRepeatedStringReference(msg, field, i, &scratch);
      if (field->type() == FieldDescriptor::TYPE_BYTES) return append_bytes_array(out, s);
      return append_json_string(out, s);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return append_object(out, refl->GetRepeatedMessage(msg, field, i));
  }
}

void append_object(std::string& out, const Message& msg) {
  const Reflection* refl = msg.GetReflection();
  out.push_back('{');
  bool first = true;
  // Holds the one-ofs already written in this object, so later members of the same one-of are
  // skipped.
  std::vector<const OneofDescriptor*> written_one_ofs;
  for_each_field(msg.GetDescriptor(), [&](const FieldDescriptor* field) {
    // one_of ignores the synthetic one-of of a proto3 `optional` field, so such fields take the
    // presence branch below and write null when unset.
    if (const OneofDescriptor* oneof = one_of(field)) {
      for (const OneofDescriptor* done : written_one_ofs) {
        if (done == oneof) return;
      }
      written_one_ofs.push_back(oneof);
      // The one-of's key is written at its first member in number order, whichever variant is
      // held.
      append_key(out, first, oneof->name());
      const FieldDescriptor* held = refl->GetOneofFieldDescriptor(msg, oneof);
      if (held == nullptr) {
        out.append("null");
        return;
      }
      bool inner_first = true;
      out.push_back('{');
      append_key(out, inner_first, variant_name(held));
      // One-of members cannot be repeated, so append_singular covers every variant and the inner
      // object always holds exactly one key and one value.
      append_singular(out, msg, held);
      out.push_back('}');
      return;
    }
    append_key(out, first, field->name());
    // Repeated fields, maps included, are always written as an array, [] when empty; a map gives
    // an array of entry objects.
    if (field->is_repeated()) {
      out.push_back('[');
      const int count = refl->FieldSize(msg, field);
      for (int i = 0; i < count; ++i) {
        if (i > 0) out.push_back(',');
        append_element(out, msg, field, i);
      }
      out.push_back(']');
    } else if (field->has_presence() && !refl->HasField(msg, field)) {
      out.append("null");
    } else {
      // Fields without presence are written even at their default, for example an int32 of 0 as 0
      // and an empty string as "".
      append_singular(out, msg, field);
    }
  });
  out.push_back('}');
}

}  // namespace

namespace detail {

// This is the only entry point outside this file; the header's kHasJsonForm limits which message
// types can reach it.
void append_json_object(std::string& out, const Message& msg) { append_object(out, msg); }

}  // namespace detail

}  // namespace velmora::proto
