/*
 * Helpers for UTF-8 text shown to people: validating and decoding sequences, quoting text with
 * escapes, and formatting durations and byte lists. utf8_sequence_length is the one validity
 * check. is_valid_utf8 and the quoting loop both step through text with it, and decode_code_point
 * must only get a length it returned. Each text-producing function has an append form that writes
 * into the caller's string and a returning form built on it.
 */
#include "common/util/text.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace velmora::text {

// Checks the lead byte's range, then that enough continuation bytes (10xxxxxx) follow before the
// end. Lead bytes 0xC0, 0xC1 and 0xF5 upward fall through to 0. The second-byte checks after E0,
// ED, F0 and F4 reject the remaining overlongs, surrogates and values above U+10FFFF. For example,
// C3 A9 gives 2, and a lone C3 at the end gives 0.
size_t utf8_sequence_length(std::string_view text, size_t pos) {
  const size_t n = text.size();
  if (pos >= n) return 0;
  const auto b0 = static_cast<uint8_t>(text[pos]);
  if (b0 < 0x80) return 1;
  auto cont = [&](size_t i) {
    return pos + i < n && (static_cast<uint8_t>(text[pos + i]) & 0xC0) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<uint8_t>(text[pos + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<uint8_t>(text[pos + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Masks off the lead byte's length bits and joins six payload bits from each continuation byte,
// with no checks of its own. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
uint32_t decode_code_point(std::string_view text, size_t pos, size_t len) {
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[pos + i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<uint8_t>(text[pos]);
    if (b < 0x80) {
      ++pos;
      continue;
    }
    const size_t len = utf8_sequence_length(text, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

namespace {

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

// The quoted forms; `debug` escapes every non-printable character, and a
// grapheme extending one at the start.
void append_quoted_as(std::string& out, std::string_view text, bool debug) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t len = utf8_sequence_length(text, pos);
    // An invalid byte is escaped alone and scanning resumes at the next byte, so one bad byte
    // cannot swallow the valid characters after it.
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<uint8_t>(text[pos]));
      ++pos;
      continue;
    }
    const uint32_t cp = decode_code_point(text, pos, len);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        // Plain mode escapes only controls. Debug mode escapes whatever is_printable rejects, and
        // also a grapheme-extending mark at pos 0, where it would otherwise combine with the
        // opening quote.
        const bool escape =
            debug ? !is_printable(cp) || (pos == 0 && is_grapheme_extend(cp)) : is_control(cp);
        if (escape) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
        } else {
          out.append(text.substr(pos, len));
        }
      }
    }
    pos += len;
  }
  out.push_back('"');
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) { append_quoted_as(out, text, false); }

void append_debug_quoted(std::string& out, std::string_view text) { append_quoted_as(out, text, true); }

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

namespace {

void append_decimal(std::string& out, uint64_t value) {
  char buf[20];
  const auto end = std::to_chars(buf, buf + sizeof(buf), value).ptr;
  out.append(buf, end);
}

}  // namespace

void append_duration_text(std::string& out, std::chrono::nanoseconds d) {
  const uint64_t total = d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0;
  uint64_t unit_ns;
  std::string_view suffix;
  if (total >= 1'000'000'000) {
    unit_ns = 1'000'000'000;
    suffix = "s";
  } else if (total >= 1'000'000) {
    unit_ns = 1'000'000;
    suffix = "ms";
  } else if (total >= 1'000) {
    unit_ns = 1'000;
    suffix = "\xC2\xB5s";  // U+00B5 MICRO SIGN
  } else {
    append_decimal(out, total);
    out += "ns";
    return;
  }
  append_decimal(out, total / unit_ns);
  uint64_t rest = total % unit_ns;
  if (rest != 0) {
    // The rest as a fraction of the unit: as many places as the unit has
    // nanosecond digits, trailing zeros dropped.
    char frac[9];
    size_t places = 0;
    // Emits the rest digit by digit, from a tenth of the unit down to one nanosecond. For
    // 2,000,300 ns the unit is ms, the whole part is 2, and rest 300 gives 000300, trimmed to
    // 0003, for "2.0003ms".
    for (uint64_t p = unit_ns / 10; p > 0; p /= 10) {
      frac[places++] = static_cast<char>('0' + rest / p);
      rest %= p;
    }
    while (places > 0 && frac[places - 1] == '0') --places;
    out.push_back('.');
    out.append(frac, places);
  }
  out += suffix;
}

std::string duration_text(std::chrono::nanoseconds d) {
  std::string out;
  append_duration_text(out, d);
  return out;
}

void append_byte_list(std::string& out, std::span<const uint8_t> bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    append_decimal(out, bytes[i]);
  }
  out.push_back(']');
}

std::string byte_list(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(2 + bytes.size() * 5);
  append_byte_list(out, bytes);
  return out;
}

}  // namespace velmora::text
