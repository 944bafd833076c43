#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::text {

// Quoted (debug) form of a text or path: the text in double quotes, with a
// backslash before '"' and '\\', the escapes \t \r \n \0, other control
// characters as \u{hex}, and every byte that is not part of valid UTF-8 as
// \xHH (upper-case hex). Appends to `out`.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Debug form of a text, as error texts are shown to the user: the quoted form
// above, but with every non-printable character as \u{hex}, not only the
// controls: general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs but the
// blank (so U+202E cannot turn a terminal line around), and a grapheme
// extending character (a combining mark) at the very start of the text.
void append_debug_quoted(std::string& out, std::string_view text);

// Classes of code points, from the generated tables of printable_table.cpp.
bool is_printable(uint32_t cp);
bool is_grapheme_extend(uint32_t cp);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, no code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Length of the valid UTF-8 sequence starting at text[pos], or 0 when the
// bytes there do not start one.
size_t utf8_sequence_length(std::string_view text, size_t pos);

// The code point of the valid `len`-byte UTF-8 sequence at text[pos] (len as
// returned by utf8_sequence_length).
uint32_t decode_code_point(std::string_view text, size_t pos, size_t len);

// Elapsed-time form of log lines: the largest of the units s, ms, µs and
// ns in which the value is at least 1, its whole count, then '.' and the rest
// below the unit as a 9-, 6- or 3-place fraction with trailing zeros dropped
// (no '.' when the rest is zero), then the unit: 1.5 seconds -> "1.5s",
// 2,000,300 ns -> "2.0003ms", 0 -> "0ns". The micro sign is U+00B5 in UTF-8.
// Elapsed times are never negative; a negative duration is shown as "0ns".
void append_duration_text(std::string& out, std::chrono::nanoseconds d);
std::string duration_text(std::chrono::nanoseconds d);

// List form of bytes: their values in decimal, joined by ", " inside "[" and
// "]": {0, 0, 7} -> "[0, 0, 7]", no bytes -> "[]".
void append_byte_list(std::string& out, std::span<const uint8_t> bytes);
std::string byte_list(std::span<const uint8_t> bytes);

}  // namespace velmora::text
