// MessagePack heads, as read here (every number and length big-endian):
//
//   0x00-0x7f  positive fixint, the value in the marker
//   0x80-0x8f  fixmap, entries in the low 4 bits      0xde/0xdf  map 16/32
//   0x90-0x9f  fixarray, elements in the low 4 bits   0xdc/0xdd  array 16/32
//   0xa0-0xbf  fixstr, bytes in the low 5 bits        0xd9-0xdb  str 8/16/32
//   0xc0 nil   0xc1 reserved   0xc2 false   0xc3 true
//   0xc4-0xc6  bin 8/16/32: length, bytes
//   0xc7-0xc9  ext 8/16/32: length, type byte, data
//   0xca/0xcb  float 32/64
//   0xcc-0xcf  uint 8/16/32/64                        0xd0-0xd3  int 8/16/32/64
//   0xd4-0xd8  fixext 1/2/4/8/16: type byte, data
//   0xe0-0xff  negative fixint, the marker as a signed byte

#include "common/data_type/msgpack/reader.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/util/text.h"

namespace velmora::msgpack {
namespace {

// The fixed words of the error texts.
constexpr std::string_view kEndOfInputMarker = "I/O error while reading marker: failed to fill whole buffer";
constexpr std::string_view kEndOfInputData = "I/O error while reading data: failed to fill whole buffer";
constexpr std::string_view kNestingLimitText = "depth limit exceeded";

std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  // Keep a float recognisable as one: 3 is shown as 3.0.
  if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
  return s;
}

// Length of the invalid sequence at the start of `b` to replace by one U+FFFD:
// the lead byte and the continuation bytes that could still have completed it.
size_t maximal_subpart(std::span<const uint8_t> b) {
  const uint8_t b0 = b[0];
  uint8_t lo = 0x80, hi = 0xBF;
  size_t need;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t n = 1;
  for (size_t i = 0; i < need && n < b.size(); ++i) {
    const uint8_t c = b[n];
    if (i == 0 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
    ++n;
  }
  return n;
}

// Whether no byte of `bytes` has its high bit set, eight at a time.
bool is_ascii(std::span<const uint8_t> bytes) {
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  const size_t n = bytes.size();
  const uint8_t* p = bytes.data();
  uint64_t word = 0;
  if (n < sizeof(word)) {
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= p[i];
    return (any & 0x80) == 0;
  }
  uint64_t any = 0;
  for (size_t i = 0; i + sizeof(word) < n; i += sizeof(word)) {
    std::memcpy(&word, p + i, sizeof(word));
    any |= word;
  }
  // The last word may overlap the one before it.
  std::memcpy(&word, p + n - sizeof(word), sizeof(word));
  return ((any | word) & kHighBits) == 0;
}

}  // namespace

std::string Integer::to_string() const {
  return is_signed ? fmt::format("{}", static_cast<int64_t>(bits)) : fmt::format("{}", bits);
}

std::string_view Item::text() const { return as_chars(bytes); }

std::string describe(const Item& item) {
  switch (item.family) {
    case Family::kUnsigned:
    case Family::kSigned:
      return fmt::format("integer `{}`", item.integer.to_string());
    case Family::kFloat:
      return fmt::format("floating point `{}`", float_text(item.real));
    case Family::kNil:
      return "unit value";
    case Family::kBoolean:
      return item.boolean ? "boolean `true`" : "boolean `false`";
    case Family::kString:
      return "string " + text::quoted(item.text());
    case Family::kBinary:
      return "byte array";
    case Family::kArray:
      return "sequence";
    case Family::kMap:
      return "map";
    case Family::kExtension:
      return "newtype struct";
    case Family::kReserved:
      break;
  }
  return "reserved marker";
}

float narrow_to_float(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isfinite(v) && std::fabs(v) > kMax) {
    // Halfway between the largest float and the next power of two rounds up
    // (the largest float's last mantissa bit is odd); the C++ conversion of an
    // out-of-range value is undefined, so round here.
    constexpr double kHalfway = 0x1.ffffffp127;
    const float mag =
        std::fabs(v) >= kHalfway ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return std::signbit(v) ? -mag : mag;
  }
  return static_cast<float>(v);
}

size_t utf8_valid_prefix(std::span<const uint8_t> bytes) {
  // Texts are mostly ASCII, which is valid UTF-8 as it is.
  if (is_ascii(bytes)) return bytes.size();
  const std::string_view s = as_chars(bytes);
  size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<uint8_t>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t len = text::utf8_sequence_length(s, pos);
    if (len == 0) return pos;
    pos += len;
  }
  return pos;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::string_view s = as_chars(bytes);
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t len = text::utf8_sequence_length(s, pos);
    if (len > 0) {
      out.append(s.substr(pos, len));
      pos += len;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      pos += maximal_subpart(bytes.subspan(pos));
    }
  }
  return out;
}

Reader::Reader(std::span<const uint8_t> input, uint32_t nesting_limit)
    : input_(input), depth_(nesting_limit) {}

Reader::Reader(std::string_view input, uint32_t nesting_limit)
    : Reader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
             nesting_limit) {}

Status Reader::read_item_slow(Item& item) {
  // Every head, the ones read in line included, so that a cut-short head of
  // any kind fails here with the same error.
  if (pos_ >= input_.size()) return end_of_input(true);
  const uint8_t m = input_[pos_++];
  item.marker = m;
  item.family = family_of(m);

  // Fixed widths after the marker: numbers, lengths, an extension's type.
  auto take_be = [&](size_t width, uint64_t& v) {
    if (remaining() < width) return false;
    v = load_be(pos_, width);
    pos_ += width;
    return true;
  };
  // The declared length is checked against what is left before anything is
  // taken, so a huge declared length costs nothing.
  auto take_contents = [&]() {
    if (remaining() < item.length) return false;
    item.bytes = input_.subspan(pos_, item.length);
    pos_ += item.length;
    return true;
  };
  uint64_t v = 0;
  auto take_length = [&](size_t width) {
    if (!take_be(width, v)) return false;
    item.length = static_cast<uint32_t>(v);
    return true;
  };

  bool ok = true;
  if (m <= 0x7f) {
    item.integer.bits = m;
  } else if (m <= 0x9f) {
    item.length = m & 0x0f;
  } else if (m <= 0xbf) {
    item.length = m & 0x1f;
    ok = take_contents();
  } else if (m >= 0xe0) {
    item.integer.is_signed = true;
    item.integer.bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(m)));
  } else {
    switch (m) {
      case 0xc0:
        break;
      case 0xc1:
        return unexpected_marker(m);
      case 0xc2:
      case 0xc3:
        item.boolean = m == 0xc3;
        break;
      case 0xc4:
      case 0xc5:
      case 0xc6:
      case 0xd9:
      case 0xda:
      case 0xdb:
        // bin 8/16/32, str 8/16/32
        ok = take_length(size_t{1} << (m <= 0xc6 ? m - 0xc4 : m - 0xd9)) && take_contents();
        break;
      case 0xc7:
      case 0xc8:
      case 0xc9:
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        // ext 8/16/32 with their length; fixext 1/2/4/8/16 with the length in the marker
        if (m <= 0xc9) {
          ok = take_length(size_t{1} << (m - 0xc7));
        } else {
          item.length = 1u << (m - 0xd4);
        }
        ok = ok && take_be(1, v);
        item.ext_type = static_cast<int8_t>(static_cast<uint8_t>(v));
        ok = ok && take_contents();
        break;
      case 0xca:
        ok = take_be(4, v);
        item.real = std::bit_cast<float>(static_cast<uint32_t>(v));
        item.single = true;
        break;
      case 0xcb:
        ok = take_be(8, v);
        item.real = std::bit_cast<double>(v);
        break;
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: {
        const uint8_t width = static_cast<uint8_t>(1u << (m - 0xcc));
        ok = take_be(width, item.integer.bits);
        item.integer.width = width;
        break;
      }
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const uint8_t width = static_cast<uint8_t>(1u << (m - 0xd0));
        ok = take_be(width, v);
        // Sign-extend from the sent width.
        const unsigned shift = 64 - 8u * width;
        item.integer.bits = static_cast<uint64_t>(static_cast<int64_t>(v << shift) >> shift);
        item.integer.is_signed = true;
        item.integer.width = width;
        break;
      }
      case 0xdc:
      case 0xdd:
      case 0xde:
      case 0xdf:
        // array 16/32, map 16/32
        ok = take_length(size_t{2} << (m & 0x01));
        break;
    }
  }
  if (!ok) return end_of_input(false);
  return Status();
}

Err Reader::fail(DecodeErrorKind kind, std::string text) {
  last_error_ = kind;
  return Err(ErrorCode::DecodeFail(std::move(text)));
}

Err Reader::end_of_input(bool in_marker) {
  return fail(DecodeErrorKind::kEndOfInput, std::string(in_marker ? kEndOfInputMarker : kEndOfInputData));
}

Err Reader::unexpected_marker(uint8_t marker) {
  return fail(DecodeErrorKind::kUnexpectedMarker, fmt::format("unexpected marker 0x{:02x}", marker));
}

Err Reader::invalid_type(std::string_view found, std::string_view expected) {
  return fail(DecodeErrorKind::kInvalidType, fmt::format("invalid type: {}, expected {}", found, expected));
}

Err Reader::invalid_value(std::string_view found, std::string_view expected) {
  return fail(DecodeErrorKind::kInvalidValue, fmt::format("invalid value: {}, expected {}", found, expected));
}

Err Reader::invalid_length(uint64_t count, std::string_view length_text) {
  return fail(DecodeErrorKind::kInvalidLength,
              fmt::format("invalid length {}, expected {}", count, length_text));
}

Err Reader::length_mismatch(uint64_t count) {
  return fail(DecodeErrorKind::kLengthMismatch, fmt::format("length mismatch: {}", count));
}

Err Reader::missing_field(std::string_view key) {
  return fail(DecodeErrorKind::kMissingField, fmt::format("missing field `{}`", key));
}

Err Reader::duplicate_field(std::string_view key) {
  return fail(DecodeErrorKind::kDuplicateField, fmt::format("duplicate field `{}`", key));
}

Err Reader::unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string text = fmt::format("unknown variant `{}`, expected ", name);
  switch (variants.size()) {
    case 0:
      text += "there are no variants";
      break;
    case 1:
      fmt::format_to(std::back_inserter(text), "`{}`", variants[0]);
      break;
    case 2:
      fmt::format_to(std::back_inserter(text), "`{}` or `{}`", variants[0], variants[1]);
      break;
    default:
      text += "one of ";
      for (size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) text += ", ";
        fmt::format_to(std::back_inserter(text), "`{}`", variants[i]);
      }
  }
  return fail(DecodeErrorKind::kUnknownVariant, std::move(text));
}

Err Reader::utf8_error(std::span<const uint8_t> bytes) {
  return fail(DecodeErrorKind::kUtf8,
              fmt::format("invalid UTF-8 in string from byte {}", utf8_valid_prefix(bytes)));
}

Err Reader::nesting_limit() { return fail(DecodeErrorKind::kNestingLimit, std::string(kNestingLimitText)); }

Err Reader::payload_error(std::string_view text) {
  return fail(DecodeErrorKind::kPayload, std::string(text));
}

Err Reader::refuse(const Item& item, std::string_view expected) {
  if (item.is_container()) {
    Status level = enter_level();
    if (!level.ok()) return Err(std::move(level).error());
  }
  if (item.family == Family::kString && utf8_valid_prefix(item.bytes) != item.bytes.size()) {
    return utf8_error(item.bytes);
  }
  return invalid_type(describe(item), expected);
}

}  // namespace velmora::msgpack
