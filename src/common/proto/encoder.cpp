/*
 * Writes a message's fields as protobuf wire bytes by walking its descriptor through reflection.
 * encode_message appends to the caller's string, encode_fields visits the fields in number order,
 * and encode_field decides whether and how each field is written. put_scalar, put_string and
 * put_nested produce the values. Nested messages recurse through put_nested back into
 * encode_fields, so each level writes its body first and gets its length prefix inserted
 * afterwards. Output is only ever appended or inserted, never cleared.
 */
#include "common/proto/encoder.h"

#include <bit>
#include <cstdint>

#include "common/proto/descriptor_walk.h"
#include "common/proto/wire_format.h"

namespace velmora::proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Maps signed values onto unsigned ones so that small magnitudes stay short as varints: 0→0, -1→1,
// 1→2, -2→3. The right shift copies the sign bit, giving all ones for negatives and zero
// otherwise.
uint64_t zigzag64(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
uint32_t zigzag32(int32_t v) { return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31); }

void encode_fields(const Message& msg, std::string& out);

// Writes the body of `msg` after its length prefix. The body is encoded in
// place and the prefix inserted in front of it once its length is known.
void put_nested(const Message& msg, std::string& out) {
  // `start` is an offset rather than an iterator because encoding the body may grow and reallocate
  // `out`.
  const size_t start = out.size();
  encode_fields(msg, out);
  std::string prefix;
  put_varint(prefix, out.size() - start);
  // Example: a 3-byte body gets the 1-byte prefix 0x03 inserted before it, and the insert shifts
  // the body right by the prefix length.
  out.insert(start, prefix);
}

// The value of a numeric or bool field (element `index` when repeated) in
// its wire encoding, without the key.
void put_scalar(const Message& msg, const FieldDescriptor* f, int index, std::string& out) {
  const Reflection* r = msg.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->type()) {
    case FieldDescriptor::TYPE_BOOL:
      put_varint(out, (rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f)) ? 1 : 0);
      break;
    case FieldDescriptor::TYPE_INT32: {
      const int32_t v = rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f);
      // A negative int32 is sign-extended to ten bytes, as protobuf requires.
      put_varint(out, static_cast<uint64_t>(int64_t{v}));
      break;
    }
    case FieldDescriptor::TYPE_SINT32:
      put_varint(out, zigzag32(rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f)));
      break;
    case FieldDescriptor::TYPE_SFIXED32:
      put_fixed32_le(out, static_cast<uint32_t>(rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f)));
      break;
    case FieldDescriptor::TYPE_UINT32:
      put_varint(out, rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
      break;
    case FieldDescriptor::TYPE_FIXED32:
      put_fixed32_le(out, rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
      break;
    case FieldDescriptor::TYPE_INT64:
      put_varint(out, static_cast<uint64_t>(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f)));
      break;
    case FieldDescriptor::TYPE_SINT64:
      put_varint(out, zigzag64(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f)));
      break;
    case FieldDescriptor::TYPE_SFIXED64:
      put_fixed64_le(out, static_cast<uint64_t>(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f)));
      break;
    case FieldDescriptor::TYPE_UINT64:
      put_varint(out, rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f));
      break;
    case FieldDescriptor::TYPE_FIXED64:
      put_fixed64_le(out, rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f));
      break;
    case FieldDescriptor::TYPE_FLOAT:
      put_fixed32_le(out, std::bit_cast<uint32_t>(rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f)));
      break;
    case FieldDescriptor::TYPE_DOUBLE:
      put_fixed64_le(out, std::bit_cast<uint64_t>(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f)));
      break;
    // Negative enum values are sign-extended to 64 bits like int32, so -1 takes ten varint bytes.
    case FieldDescriptor::TYPE_ENUM:
      put_varint(out, static_cast<uint64_t>(int64_t{rep ? r->GetRepeatedEnumValue(msg, f, index)
                                                        : r->GetEnumValue(msg, f)}));
      break;
    // String, bytes and message types never reach here, because encode_field handles them before
    // it calls put_scalar.
    default:
      break;
  }
}

// True when a singular field without presence holds its default, so that it
// is left out. Floating-point fields count as default only at +0.0, as in
// protobuf, so that -0.0 survives the trip.
bool is_default(const Message& msg, const FieldDescriptor* f) {
  const Reflection* r = msg.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: return !r->GetBool(msg, f);
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(msg, f) == 0;
    // A NaN also has non-zero bits, so it is written like any other non-default value.
    case FieldDescriptor::CPPTYPE_FLOAT: return std::bit_cast<uint32_t>(r->GetFloat(msg, f)) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE: return std::bit_cast<uint64_t>(r->GetDouble(msg, f)) == 0;
    case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return r->GetStringReference(msg, f, &scratch).empty();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: return !r->HasField(msg, f);
  }
  // Reached only for a cpp_type outside the listed cases.
  return true;
}

void put_string(std::string& out, const std::string& value) {
  put_varint(out, value.size());
  out += value;
}

void encode_field(const Message& msg, const FieldDescriptor* f, std::string& out) {
  const Reflection* r = msg.GetReflection();
  const auto number = static_cast<uint32_t>(f->number());
  const WireType wire = declared_wire_type(f);

  if (f->is_repeated()) {
    const int n = r->FieldSize(msg, f);
    // An empty repeated field writes nothing at all, not even a packed key with length zero.
    if (n == 0) return;
    switch (f->cpp_type()) {
      // Map fields are repeated message fields of their entry type, so each entry is written here
      // as its own nested message.
      case FieldDescriptor::CPPTYPE_MESSAGE:
        for (int i = 0; i < n; ++i) {
          put_key(out, number, WireType::kLengthDelimited);
          put_nested(r->GetRepeatedMessage(msg, f, i), out);
        }
        return;
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        for (int i = 0; i < n; ++i) {
          put_key(out, number, WireType::kLengthDelimited);
          put_string(out, r->GetRepeatedStringReference(msg, f, i, &scratch));
        }
        return;
      }
      default:
        // Packed: one key, then the elements' bytes collected in `body` and written with their
        // total length. For example, the varints 1, 2 and 300 give the body 01 02 AC 02 and the
        // length 4.
        if (f->is_packed()) {
          put_key(out, number, WireType::kLengthDelimited);
          std::string body;
          for (int i = 0; i < n; ++i) put_scalar(msg, f, i, body);
          put_string(out, body);
        } else {
          for (int i = 0; i < n; ++i) {
            put_key(out, number, wire);
            put_scalar(msg, f, i, out);
          }
        }
        return;
    }
  }

  // Fields with presence are written whenever they are set, even at their default value; the
  // others are written only when is_default says no.
  if (f->has_presence() ? !r->HasField(msg, f) : is_default(msg, f)) return;
  put_key(out, number, wire);
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      put_nested(r->GetMessage(msg, f), out);
      return;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      put_string(out, r->GetStringReference(msg, f, &scratch));
      return;
    }
    default:
      put_scalar(msg, f, 0, out);
      return;
  }
}

// Field order comes from for_each_field, and that is what puts the output in field-number order.
void encode_fields(const Message& msg, std::string& out) {
  for_each_field(msg.GetDescriptor(), [&](const FieldDescriptor* f) { encode_field(msg, f, out); });
}

}  // namespace

// Appends after whatever `out` already holds; nested length prefixes are computed from offsets, so
// a non-empty `out` is handled correctly.
void encode_message(const Message& msg, std::string& out) { encode_fields(msg, out); }

}  // namespace velmora::proto
