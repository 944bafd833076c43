/*
 * Renders a gRPC status as readable text. status_code_name maps the code to a CamelCase name, and
 * GrpcStatus::to_string joins it with the quoted message, the details bytes as a byte list and the
 * metadata pairs in iteration order. The stream operator writes the same text.
 */
#include "common/client_lib/grpc_status.h"

#include <cstdint>
#include <span>

#include "common/util/text.h"

namespace velmora::client_lib {

std::string_view status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "Ok";
    case grpc::StatusCode::CANCELLED:
      return "Cancelled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      // A number the protocol does not define counts as Unknown, as gRPC
      // itself maps it.
      return "Unknown";
  }
}

std::string GrpcStatus::to_string() const {
  std::string out = "status: ";
  out += status_code_name(code);
  out += ", message: ";
  text::append_quoted(out, message);
  out += ", details: ";
  // The details string is viewed as unsigned bytes, so each byte is passed as 0 to 255 whatever
  // the signedness of char.
  text::append_byte_list(out, std::span(reinterpret_cast<const uint8_t*>(details.data()), details.size()));
  out += ", metadata: {";
  bool first = true;
  // Pairs are separated by ", " with no trailing separator, and empty metadata prints as "{}".
  for (const auto& [name, value] : metadata) {
    if (!first) out += ", ";
    first = false;
    text::append_quoted(out, name);
    out += ": ";
    text::append_quoted(out, value);
  }
  out += '}';
  return out;
}

std::ostream& operator<<(std::ostream& os, const GrpcStatus& status) { return os << status.to_string(); }

}  // namespace velmora::client_lib
