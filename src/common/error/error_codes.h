#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error/error_codes.def"

namespace velmora {

class ErrorCode;
// Defined in result.h; the default error type is given here, once.
template <class T, class E = ErrorCode>
class Result;

// The one error type of every fallible operation. Every variant carries one
// owned message, except RaftNotLeaderError, which carries none.
class ErrorCode {
 public:
  enum class Kind : uint8_t {
#define VELMORA_ERROR_KIND(name, prefix, suffix, has_message) name,
    VELMORA_ERROR_CODES(VELMORA_ERROR_KIND)
#undef VELMORA_ERROR_KIND
  };
  static constexpr int kVariantCount = 215;

  ErrorCode(Kind kind, std::string message);

  // One factory per variant: ErrorCode::IoError("..."), and the bare
  // ErrorCode::RaftNotLeaderError().
#define VELMORA_ERROR_FACTORY(name, prefix, suffix, has_message) \
  static ErrorCode name(std::string message = {}) { return ErrorCode(Kind::name, std::move(message)); }
  VELMORA_ERROR_CODES(VELMORA_ERROR_FACTORY)
#undef VELMORA_ERROR_FACTORY

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool has_message() const;

  // The variant's name, as in "IoError".
  std::string_view variant_name() const;
  static std::string_view variant_name(Kind kind);

  // Display form: "IO_ERROR: not found."
  std::string to_string() const;
  // Debug form: IoError("not found"); RaftNotLeaderError alone. The message
  // in text::append_debug_quoted form, non-printable characters escaped.
  std::string debug_string() const;

  // Turns a display text received from the server back into a code. Only the
  // "SCHEMA_NOT_FOUND" prefix is known; any other text yields the UnImplement
  // error.
  static Result<ErrorCode> try_from(std::string_view text);

  bool operator==(const ErrorCode& other) const = default;

 private:
  Kind kind_;
  std::string message_;
};

std::ostream& operator<<(std::ostream& os, const ErrorCode& e);

}  // namespace velmora

template <>
struct fmt::formatter<velmora::ErrorCode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velmora::ErrorCode& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
