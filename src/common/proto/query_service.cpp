/*
 * Converts between messages and gRPC byte buffers: it encodes requests into a single-slice buffer,
 * flattens received buffers into one string, and turns decode errors into an INTERNAL status.
 */
#include "common/proto/query_service.h"

#include <vector>

#include <grpcpp/support/slice.h>

#include "common/proto/encoder.h"

namespace velmora::proto {

grpc::ByteBuffer encode_request(const google::protobuf::Message& request) {
  std::string bytes;
  encode_message(request, bytes);
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

grpc::Status to_grpc_status(const DecodeError& error) {
  return grpc::Status(grpc::StatusCode::INTERNAL, error.to_string());
}

Result<std::string, grpc::Status> byte_buffer_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  grpc::Status status = buffer.Dump(&slices);
  if (!status.ok()) return status;
  std::string bytes;
  // The sizes are summed first so the string allocates only once; a buffer with no slices yields
  // an empty string.
  size_t total = 0;
  for (const grpc::Slice& s : slices) total += s.size();
  bytes.reserve(total);
  for (const grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return bytes;
}

}  // namespace velmora::proto
