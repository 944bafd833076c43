/*
 * Builds one row per error variant from the VELMORA_ERROR_CODES list, holding the variant name,
 * the display prefix and suffix, and whether the variant carries a message. Every ErrorCode method
 * finds its kind's row by using the kind as an index into this table. The display form is prefix,
 * then message, then suffix, and the debug form is the name with an optional quoted message.
 * try_from reads a display text back, but only for SCHEMA_NOT_FOUND.
 */
#include "common/error/error_codes.h"

#include <array>

#include "common/error/result.h"
#include "common/util/text.h"

namespace velmora {
namespace {

struct Row {
  std::string_view name;
  std::string_view prefix;
  std::string_view suffix;
  bool has_message;
};

// The rows expand from the same list as the Kind enum, in the same order, so the enum value of a
// kind is its row's index in this array.
constexpr std::array<Row, ErrorCode::kVariantCount> kRows = {{
#define VELMORA_ERROR_ROW(name, prefix, suffix, has_message) {#name, prefix, suffix, has_message},
    VELMORA_ERROR_CODES(VELMORA_ERROR_ROW)
#undef VELMORA_ERROR_ROW
}};

const Row& row_of(ErrorCode::Kind kind) { return kRows[static_cast<size_t>(kind)]; }

constexpr std::string_view kSchemaNotFound = "SCHEMA_NOT_FOUND";

}  // namespace

ErrorCode::ErrorCode(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  // The message of a variant without one is emptied, so that operator== and the other forms never
  // see stray text.
  if (!row_of(kind).has_message) message_.clear();
}

bool ErrorCode::has_message() const { return row_of(kind_).has_message; }

std::string_view ErrorCode::variant_name(Kind kind) { return row_of(kind).name; }
std::string_view ErrorCode::variant_name() const { return variant_name(kind_); }

std::string ErrorCode::to_string() const {
  const Row& r = row_of(kind_);
  std::string out;
  out.reserve(r.prefix.size() + message_.size() + r.suffix.size());
  out.append(r.prefix);
  if (r.has_message) out.append(message_);
  out.append(r.suffix);
  return out;
}

std::string ErrorCode::debug_string() const {
  const Row& r = row_of(kind_);
  std::string out(r.name);
  if (!r.has_message) return out;
  out.push_back('(');
  text::append_debug_quoted(out, message_);
  out.push_back(')');
  return out;
}

Result<ErrorCode> ErrorCode::try_from(std::string_view text) {
  // Without a ':' the find gives npos and the whole text is compared with the prefix.
  const std::string_view first = text.substr(0, text.find(':'));
  if (first == kSchemaNotFound) {
    // The display form puts ": " after the prefix; the message starts past
    // those two bytes. A shorter text gives an empty message, and a cut inside
    // a multi-byte character moves forward to the next character boundary so
    // the message stays valid UTF-8.
    size_t start = kSchemaNotFound.size() + 2;
    // For "SCHEMA_NOT_FOUND:" (17 bytes), start is 18, which is past the end, so the message is
    // empty.
    if (start >= text.size()) return ErrorCode::SchemaNotFound("");
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return ErrorCode::SchemaNotFound(std::string(text.substr(start)));
  }
  // The error value built here is the UnImplement code, wrapped by Err, and it quotes the whole
  // received text.
  return Err(ErrorCode::UnImplement("Fail to deserialize to Error code. The message is: " + std::string(text)));
}

std::ostream& operator<<(std::ostream& os, const ErrorCode& e) { return os << e.to_string(); }

}  // namespace velmora
