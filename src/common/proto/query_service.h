#pragma once

// The six unary methods of query.QueryService and the glue between their
// messages and raw gRPC byte buffers. The client calls with raw buffers so
// that a response that fails to decode reports the decoder's own text: grpc++'s
// typed call drops it and reports a missing message as UNIMPLEMENTED.

#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "common/error/result.h"
#include "common/proto/decode_error.h"
#include "common/proto/decoder.h"

namespace velmora::proto {

// Method paths as sent in the :path header of each call.
namespace query_method {
inline constexpr char kLogin[] = "/query.QueryService/Login";
inline constexpr char kQuery[] = "/query.QueryService/Query";
inline constexpr char kLogout[] = "/query.QueryService/Logout";
inline constexpr char kGetClusterLeader[] = "/query.QueryService/GetClusterLeader";
inline constexpr char kCheckImportFiles[] = "/query.QueryService/CheckImportFiles";
inline constexpr char kBulkload[] = "/query.QueryService/Bulkload";
}  // namespace query_method

// The request's encoding as the body of a call.
grpc::ByteBuffer encode_request(const google::protobuf::Message& request);

// Status 13 (internal) whose message is the decode error's text.
grpc::Status to_grpc_status(const DecodeError& error);

// Joins the slices of a received body into one byte string. Fails only when
// gRPC cannot read the buffer, with that status.
Result<std::string, grpc::Status> byte_buffer_bytes(const grpc::ByteBuffer& buffer);

// Decodes a response body: the message, or status 13 with the decode error's
// text.
template <class M>
Result<M, grpc::Status> decode_response(std::string_view bytes) {
  auto decoded = decode_message<M>(bytes);
  if (!decoded.ok()) return to_grpc_status(decoded.error());
  return std::move(decoded).value();
}

template <class M>
Result<M, grpc::Status> decode_response(const grpc::ByteBuffer& buffer) {
  auto bytes = byte_buffer_bytes(buffer);
  if (!bytes.ok()) return std::move(bytes).error();
  return decode_response<M>(std::string_view(bytes.value()));
}

}  // namespace velmora::proto
