/*
 * Turns failures from other sources into ErrorCode values with fixed English texts: number parse
 * failures, gRPC transport errors and statuses, errno values, std::error_code, filesystem errors
 * and local IoKind tags. All OS-level errors pass through from_io_error(int), which pairs a short
 * kind text from io_kind_text with the system message and number from os_error_text. A gRPC status
 * whose message is a known display text comes back as the matching code instead of a generic
 * status error.
 */
#include "common/error/error_into.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/error/result.h"

namespace velmora {

ErrorCode from_int_parse_error(std::string_view description) {
  return ErrorCode::ValueTransformError(fmt::format("Fail to parse int: {}", description));
}

ErrorCode from_float_parse_error(std::string_view description) {
  return ErrorCode::ValueTransformError(fmt::format("Fail to parse float: {}", description));
}

ErrorCode from_grpc_transport_error(std::string_view text) {
  return ErrorCode::GrpcTransportError(fmt::format("gRPC error: {}", text));
}

ErrorCode from_grpc_status(int code, std::string_view message) {
  // Status 0 (OK) still yields a value, the Ok variant, rather than an error.
  if (code == 0) return ErrorCode::Ok("The operation completed successfully");
  // Status 2 (UNKNOWN) carries the server's own display text, which try_from can turn back into
  // SchemaNotFound.
  if (code == 2) {
    Result<ErrorCode> known = ErrorCode::try_from(message);
    if (known.ok()) return std::move(known).value();
    // The UnImplement error only says the text is unknown; it is dropped.
  }
  return ErrorCode::GrpcStatusError(fmt::format("Code = {}, message = {}", code, message));
}

// Maps an errno to a short kind text, and several errnos share one text (EPERM and EACCES both
// give "permission denied"). Any unlisted value gives "uncategorized error".
std::string_view io_kind_text(int errnum) {
  switch (errnum) {
    case ENOENT:
      return "entity not found";
    case EPERM:
    case EACCES:
      return "permission denied";
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset";
    case EHOSTUNREACH:
      return "host unreachable";
    case ENETUNREACH:
      return "network unreachable";
    case ECONNABORTED:
      return "connection aborted";
    case ENOTCONN:
      return "not connected";
    case EADDRINUSE:
      return "address in use";
    case EADDRNOTAVAIL:
      return "address not available";
    case ENETDOWN:
      return "network down";
    case EPIPE:
      return "broken pipe";
    case EEXIST:
      return "entity already exists";
    case EAGAIN:
      return "operation would block";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case EROFS:
      return "read-only filesystem or storage medium";
    case ELOOP:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ESTALE:
      return "stale network file handle";
    case EINVAL:
      return "invalid input parameter";
    case ETIMEDOUT:
      return "timed out";
    case ENOSPC:
      return "no storage space";
    case ESPIPE:
      return "seek on unseekable file";
    case EDQUOT:
      return "filesystem quota exceeded";
    case EFBIG:
      return "file too large";
    case EBUSY:
      return "resource busy";
    case ETXTBSY:
      return "executable file busy";
    case EDEADLK:
      return "deadlock";
    case EXDEV:
      return "cross-device link or rename";
    case EMLINK:
      return "too many links";
    case ENAMETOOLONG:
      return "filename too long";
    case E2BIG:
      return "argument list too long";
    case EINTR:
      return "operation interrupted";
    case ENOSYS:
      return "unsupported";
    case ENOMEM:
      return "out of memory";
    case EINPROGRESS:
      return "in progress";
    default:
      return "uncategorized error";
  }
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

ErrorCode from_io_error(int errnum) {
  // For errno 2 (ENOENT) this gives "entity not found (<system text> (os error 2))".
  return ErrorCode::IoError(fmt::format("{} ({})", io_kind_text(errnum), os_error_text(errnum)));
}

ErrorCode from_io_error(const std::error_code& ec) {
  // Only the system and generic categories hold errno values. Other categories give "other error
  // (...)" with their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_io_error(ec.value());
  }
  return ErrorCode::IoError(fmt::format("other error ({})", ec.message()));
}

// Only the error code is used, so the paths held by the filesystem_error do not appear in the
// message.
ErrorCode from_io_error(const std::filesystem::filesystem_error& e) { return from_io_error(e.code()); }

ErrorCode io_error(IoKind kind, std::string_view text) {
  std::string_view k;
  switch (kind) {
    case IoKind::kUnexpectedEof:
      k = "unexpected end of file";
      break;
    case IoKind::kInvalidData:
      k = "invalid data";
      break;
    case IoKind::kInvalidInput:
      k = "invalid input parameter";
      break;
    case IoKind::kNotFound:
      k = "entity not found";
      break;
    case IoKind::kOther:
      k = "other error";
      break;
  }
  // For example, io_error(IoKind::kNotFound, "config.toml") gives the message "entity not found
  // (config.toml)". A kind outside the switch leaves k empty.
  return ErrorCode::IoError(fmt::format("{} ({})", k, text));
}

}  // namespace velmora
