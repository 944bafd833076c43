/*
 * Decodes protobuf wire-format bytes into an existing message through reflection. Singular fields
 * are set, with the last occurrence winning, and repeated fields are appended. Decoder keeps one
 * cursor over the whole buffer. merge_fields reads keys up to a limit, sends known fields to
 * merge_field and unknown ones to skip_field, and merge_nested and merge_packed narrow that limit
 * for length-delimited parts. A failure returns as a Fail, and each merge_fields level it passes
 * pushes its message and field name, so the context ends innermost first. Nesting depth is bounded
 * by a budget that drops one per nested message or group. Unknown fields are discarded.
 */
#include "common/proto/decoder.h"

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "common/proto/descriptor_walk.h"
#include "common/proto/wire_format.h"
#include "common/util/text.h"

namespace velmora::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Empty on success. Failures are rare, so the error is built only then.
using Fail = std::optional<DecodeError>;

// Wraps the description in a DecodeError with empty context; converting it to the optional makes a
// failing Fail.
Fail fail(std::string description) { return DecodeError(std::move(description)); }

// A cursor over the whole input buffer. Nested messages are decoded up to a
// limit inside it, but reads are checked against the end of the buffer, so
// that a field crossing its message's end is reported as exceeding the
// delimited length rather than as running out of bytes.
class Decoder {
 public:
  // pos_ and end_ point into the caller's bytes, which must stay alive while decoding.
  explicit Decoder(std::string_view bytes)
      : pos_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(pos_ + bytes.size()) {}

  // The top-level limit is the buffer's end, so every byte is read as fields of msg.
  Fail merge_top(Message& msg) { return merge_fields(msg, end_, kRecursionLimit); }

 private:
  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }

  // At most ten bytes; the tenth may only carry bit 63.
  Fail read_varint(uint64_t& out) {
    // Little-endian groups of seven bits; a set high bit means another byte follows. Example: 0xAC
    // 0x02 gives 0x2C | (0x02 << 7) = 44 + 256 = 300.
    uint64_t value = 0;
    for (size_t i = 0; i < kMaxVarintLength; ++i) {
      if (pos_ == end_) break;
      const uint8_t b = *pos_++;
      // The tenth byte is shifted by 63, so only 0 or 1 fits. Running out of bytes, a larger tenth
      // byte, or an eleventh byte all fall through to "invalid varint".
      if (i == kMaxVarintLength - 1 && b > 1) break;
      value |= uint64_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) {
        out = value;
        return {};
      }
    }
    return fail("invalid varint");
  }

  Fail read_fixed32(uint32_t& out) {
    if (remaining() < 4) return fail("buffer underflow");
    uint32_t v = 0;
    // Assembled byte by byte, so the result is little-endian whatever the host's byte order.
    for (int i = 0; i < 4; ++i) v |= uint32_t{pos_[i]} << (8 * i);
    pos_ += 4;
    out = v;
    return {};
  }

  Fail read_fixed64(uint64_t& out) {
    if (remaining() < 8) return fail("buffer underflow");
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{pos_[i]} << (8 * i);
    pos_ += 8;
    out = v;
    return {};
  }

  // Reads a length prefix and checks it against the bytes that are left.
  Fail read_length(size_t& out) {
    uint64_t len = 0;
    if (Fail f = read_varint(len)) return f;
    // The length is checked against the whole buffer, not the enclosing message. A length that
    // fits the buffer but passes a nested message's end is caught afterwards as "delimited length
    // exceeded".
    if (len > remaining()) return fail("buffer underflow");
    out = static_cast<size_t>(len);
    return {};
  }

  Fail read_key(uint32_t& number, WireType& type) {
    uint64_t key = 0;
    if (Fail f = read_varint(key)) return f;
    if (key > UINT32_MAX) return fail("invalid key value: " + std::to_string(key));
    // The low three bits are the wire type and the rest the field number. Example: key 18 gives
    // wire type 2 and field 2.
    const auto wire = static_cast<uint32_t>(key & 7);
    if (wire > 5) return fail("invalid wire type value: " + std::to_string(wire));
    number = static_cast<uint32_t>(key >> 3);
    if (number == 0) return fail("invalid tag value: 0");
    type = static_cast<WireType>(wire);
    return {};
  }

  Fail merge_fields(Message& msg, const uint8_t* limit, int budget) {
    const Descriptor* type = msg.GetDescriptor();
    // A field that runs past limit leaves pos_ beyond it and ends the loop; the caller compares
    // pos_ with the limit.
    while (pos_ < limit) {
      uint32_t number = 0;
      WireType wire = WireType::kVarint;
      if (Fail f = read_key(number, wire)) return f;
      const FieldDescriptor* field = type->FindFieldByNumber(static_cast<int>(number));
      if (field == nullptr) {
        if (Fail f = skip_field(number, wire, budget)) return f;
        continue;
      }
      if (Fail f = merge_field(msg, field, wire, budget)) {
        // Each enclosing level pushes after the inner ones, which keeps the context innermost
        // first.
        f->push(type->name(), reported_field_name(field));
        return f;
      }
    }
    return {};
  }

  // Decodes a length-delimited message body over `msg`.
  Fail merge_nested(Message& msg, int budget) {
    // Checked before the length is read, so the error points at the field that nests too deep.
    if (budget == 0) return fail("recursion limit reached");
    size_t len = 0;
    if (Fail f = read_length(len)) return f;
    // len is at most remaining(), so limit never passes end_.
    const uint8_t* limit = pos_ + len;
    if (Fail f = merge_fields(msg, limit, budget - 1)) return f;
    // The nested fields overran the message's declared length.
    if (pos_ != limit) return fail("delimited length exceeded");
    return {};
  }

  Fail skip_field(uint32_t number, WireType wire, int budget) {
    switch (wire) {
      case WireType::kVarint: {
        uint64_t ignored = 0;
        return read_varint(ignored);
      }
      case WireType::kSixtyFourBit:
        return skip_bytes(8);
      case WireType::kThirtyTwoBit:
        return skip_bytes(4);
      case WireType::kLengthDelimited: {
        size_t len = 0;
        if (Fail f = read_length(len)) return f;
        // read_length has already bounded len, so this advance stays inside the buffer.
        pos_ += len;
        return {};
      }
      case WireType::kStartGroup: {
        // A group nests like a message and takes a level of the budget, which
        // bounds the recursion on hostile input.
        if (budget == 0) return fail("recursion limit reached");
        for (;;) {
          uint32_t inner = 0;
          WireType inner_wire = WireType::kVarint;
          if (Fail f = read_key(inner, inner_wire)) return f;
          if (inner_wire == WireType::kEndGroup) {
            // An end-group tag must carry the number of the group it closes.
            if (inner != number) return fail("unexpected end group tag");
            return {};
          }
          // Each nested group spends one more level of the budget.
          if (Fail f = skip_field(inner, inner_wire, budget - 1)) return f;
        }
      }
      case WireType::kEndGroup:
        return fail("unexpected end group tag");
    }
    return fail("invalid wire type value: " + std::to_string(static_cast<int>(wire)));
  }

  Fail skip_bytes(size_t n) {
    if (remaining() < n) return fail("buffer underflow");
    pos_ += n;
    return {};
  }

  Fail merge_field(Message& msg, const FieldDescriptor* field, WireType wire, int budget) {
    // The packed form is accepted for any packable repeated field sent length-delimited. The
    // unpacked form must match the declared wire type below.
    if (field->is_repeated() && field->is_packable() && wire == WireType::kLengthDelimited) {
      return merge_packed(msg, field);
    }
    const WireType expected = declared_wire_type(field);
    // A mismatch reports both wire types, e.g. "invalid wire type: Varint (expected
    // ThirtyTwoBit)".
    if (wire != expected) {
      std::string text = "invalid wire type: ";
      text += wire_type_name(wire);
      text += " (expected ";
      text += wire_type_name(expected);
      text += ')';
      return fail(std::move(text));
    }
    // proto3 declares no groups; should one appear, its content is not ours to keep.
    if (field->type() == FieldDescriptor::TYPE_GROUP) return skip_field(field->number(), wire, budget);
    const Reflection* r = msg.GetReflection();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // A repeated message gets a new element. A singular one is merged into any existing
        // sub-message, so two occurrences combine.
        Message* sub = field->is_repeated() ? r->AddMessage(&msg, field) : r->MutableMessage(&msg, field);
        return merge_nested(*sub, budget);
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        size_t len = 0;
        if (Fail f = read_length(len)) return f;
        const std::string_view value(reinterpret_cast<const char*>(pos_), len);
        pos_ += len;
        // Only string fields must be valid UTF-8; bytes fields take any content.
        if (field->type() == FieldDescriptor::TYPE_STRING && !text::is_valid_utf8(value)) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        if (field->is_repeated()) {
          r->AddString(&msg, field, std::string(value));
        } else {
          r->SetString(&msg, field, std::string(value));
        }
        return {};
      }
      default:
        return merge_scalar(msg, field);
    }
  }

  // A run of scalars inside one length-delimited field.
  Fail merge_packed(Message& msg, const FieldDescriptor* field) {
    size_t len = 0;
    if (Fail f = read_length(len)) return f;
    const uint8_t* limit = pos_ + len;
    // Each value is read in the field's own encoding. A value straddling limit leaves pos_ past it
    // and fails the check below.
    while (pos_ < limit) {
      if (Fail f = merge_scalar(msg, field)) return f;
    }
    if (pos_ != limit) return fail("delimited length exceeded");
    return {};
  }

  // Reads one numeric or bool value in the field's own encoding and stores it
  // (set for a singular field, append for a repeated one).
  Fail merge_scalar(Message& msg, const FieldDescriptor* field) {
    const Reflection* r = msg.GetReflection();
    const bool rep = field->is_repeated();
    uint64_t bits = 0;
    // Both packed and unpacked values are read by the declared wire type, so one path serves both.
    switch (declared_wire_type(field)) {
      case WireType::kThirtyTwoBit: {
        uint32_t v = 0;
        if (Fail f = read_fixed32(v)) return f;
        bits = v;
        break;
      }
      case WireType::kSixtyFourBit:
        if (Fail f = read_fixed64(bits)) return f;
        break;
      default:
        if (Fail f = read_varint(bits)) return f;
        break;
    }
    // 32-bit types keep the low 32 bits, so a negative int32 sent as a ten-byte varint comes back
    // as the same negative value.
    const auto low32 = static_cast<uint32_t>(bits);
    switch (field->type()) {
      case FieldDescriptor::TYPE_BOOL:
        // Any nonzero varint counts as true.
        rep ? r->AddBool(&msg, field, bits != 0) : r->SetBool(&msg, field, bits != 0);
        break;
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_SFIXED32:
        rep ? r->AddInt32(&msg, field, static_cast<int32_t>(low32))
            : r->SetInt32(&msg, field, static_cast<int32_t>(low32));
        break;
      case FieldDescriptor::TYPE_SINT32: {
        // Zigzag decoding: the low bit picks the sign. Example: 3 gives 1 ^ 0xFFFFFFFF = -2, and 4
        // gives 2.
        const auto v = static_cast<int32_t>((low32 >> 1) ^ (~(low32 & 1) + 1));
        rep ? r->AddInt32(&msg, field, v) : r->SetInt32(&msg, field, v);
        break;
      }
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_FIXED32:
        rep ? r->AddUInt32(&msg, field, low32) : r->SetUInt32(&msg, field, low32);
        break;
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_SFIXED64:
        rep ? r->AddInt64(&msg, field, static_cast<int64_t>(bits))
            : r->SetInt64(&msg, field, static_cast<int64_t>(bits));
        break;
      case FieldDescriptor::TYPE_SINT64: {
        const auto v = static_cast<int64_t>((bits >> 1) ^ (~(bits & 1) + 1));
        rep ? r->AddInt64(&msg, field, v) : r->SetInt64(&msg, field, v);
        break;
      }
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_FIXED64:
        rep ? r->AddUInt64(&msg, field, bits) : r->SetUInt64(&msg, field, bits);
        break;
      case FieldDescriptor::TYPE_FLOAT: {
        const float v = std::bit_cast<float>(low32);
        rep ? r->AddFloat(&msg, field, v) : r->SetFloat(&msg, field, v);
        break;
      }
      case FieldDescriptor::TYPE_DOUBLE: {
        const double v = std::bit_cast<double>(bits);
        rep ? r->AddDouble(&msg, field, v) : r->SetDouble(&msg, field, v);
        break;
      }
      case FieldDescriptor::TYPE_ENUM:
        // The enum is stored by its number as read, through SetEnumValue or AddEnumValue.
        rep ? r->AddEnumValue(&msg, field, static_cast<int32_t>(low32))
            : r->SetEnumValue(&msg, field, static_cast<int32_t>(low32));
        break;
      default:
        // Strings, bytes, messages and groups are not packable and never get here.
        break;
    }
    return {};
  }

  // pos_ only moves forward; end_ stays at the buffer's end.
  const uint8_t* pos_;
  const uint8_t* end_;
};

}  // namespace

// On failure msg keeps whatever was merged before the fault; callers that need all-or-nothing must
// discard it.
DecodeResult<std::monostate> merge_message(std::string_view bytes, Message& msg) {
  Decoder decoder(bytes);
  // The error, with its collected context, moves into the result; success carries only a
  // monostate.
  if (Fail f = decoder.merge_top(msg)) return std::move(*f);
  return std::monostate{};
}

}  // namespace velmora::proto
