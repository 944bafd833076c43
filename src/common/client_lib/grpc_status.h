#pragma once

// The failure result of a service call: a gRPC status as the caller sees it,
// with the response metadata that came with it, and its text form.

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include "common/error/result.h"
#include "common/proto/decode_error.h"

namespace velmora::client_lib {

// Header or trailer names with their values, in the order they arrived
// (response headers first, then trailers). Values of "-bin" keys are the
// decoded bytes.
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct GrpcStatus {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  // The binary status details the server sent; empty in every status the
  // client makes itself.
  std::string details;
  Metadata metadata;

  // A status made by the client itself: no details, no metadata.
  static GrpcStatus local(grpc::StatusCode code, std::string message) {
    return GrpcStatus{code, std::move(message), {}, {}};
  }

  int code_number() const { return static_cast<int>(code); }

  // Text form, as callers print a failed call:
  //   status: Internal, message: "Missing response message.", details: [],
  //   metadata: {}
  // The message is in quoted form (text::quoted), the details are their byte
  // values, the metadata is {"name": "value", ...} with both sides quoted.
  std::string to_string() const;

  bool operator==(const GrpcStatus&) const = default;
};

// The name of a status code in the text form ("Ok", "InvalidArgument", ...);
// "Unknown" for a number outside the 17 standard codes.
std::string_view status_code_name(grpc::StatusCode code);

std::ostream& operator<<(std::ostream& os, const GrpcStatus& status);

// Either a response message or the status that ended the call.
template <class M>
using CallResult = Result<M, GrpcStatus>;

}  // namespace velmora::client_lib

template <>
struct fmt::formatter<velmora::client_lib::GrpcStatus> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velmora::client_lib::GrpcStatus& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.to_string(), ctx);
  }
};
