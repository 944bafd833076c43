#pragma once

#include <string>
#include <string_view>

namespace velmora::text {

// Quoted (debug) form of a text or path: the text in double quotes, with a
// backslash before '"' and '\\', the escapes \t \r \n \0, other control
// characters as \u{hex}, and every byte that is not part of valid UTF-8 as
// \xHH (upper-case hex). Appends to `out`.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, no code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Length of the valid UTF-8 sequence starting at text[pos], or 0 when the
// bytes there do not start one.
size_t utf8_sequence_length(std::string_view text, size_t pos);

}  // namespace velmora::text
