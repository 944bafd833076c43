/*
 * Converts a grpc::Status to an ErrorCode by handing its numeric code and message to
 * from_grpc_status.
 */
#include "common/proto/status_into.h"

#include <grpcpp/support/status.h>

#include "common/error/error_into.h"

namespace velmora {

ErrorCode from_grpc_status(const grpc::Status& status) {
  return from_grpc_status(static_cast<int>(status.error_code()), status.error_message());
}

}  // namespace velmora
