#pragma once

#include "common/error/error_codes.h"

namespace grpc {
class Status;
}

namespace velmora {

// The ErrorCode of a gRPC status, as from_grpc_status(code, message) in
// common/error/error_into.h gives it.
ErrorCode from_grpc_status(const grpc::Status& status);

}  // namespace velmora
