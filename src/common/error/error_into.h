#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/error/error_codes.h"

namespace velmora {

// Integer-parse failure: ValueTransformError "Fail to parse int: <description>".
ErrorCode from_int_parse_error(std::string_view description);
// Float-parse failure: ValueTransformError "Fail to parse float: <description>".
ErrorCode from_float_parse_error(std::string_view description);

// Setting up or using a gRPC channel failed: GrpcTransportError "gRPC error: <text>".
ErrorCode from_grpc_transport_error(std::string_view text);

// A gRPC status by its code and message: code 0 gives Ok, code 2 carrying a
// known display text gives that code, everything else GrpcStatusError
// "Code = N, message = M". The form that takes a grpc::Status is
// common/proto/status_into.h, so that this library needs no gRPC.
ErrorCode from_grpc_status(int code, std::string_view message);

// I/O errors: IoError "<kind text> (<error text>)". The kind text is derived
// from the error number; the error text of an OS error is the system's text
// followed by " (os error N)".
ErrorCode from_io_error(int errnum);
ErrorCode from_io_error(const std::error_code& ec);
ErrorCode from_io_error(const std::filesystem::filesystem_error& e);

// I/O error kinds that do not come from the operating system.
enum class IoKind { kUnexpectedEof, kInvalidData, kInvalidInput, kNotFound, kOther };
ErrorCode io_error(IoKind kind, std::string_view text);

// The kind text and the error text of an error number, as used above.
std::string_view io_kind_text(int errnum);
std::string os_error_text(int errnum);

}  // namespace velmora
