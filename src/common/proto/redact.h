#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace velmora::proto {

// The value printed in place of a field marked (velmora.proto.sensitive).
inline constexpr char kRedacted[] = "<redacted>";

// protobuf's one-line text form of `msg` with every sensitive field, at any
// depth, shown as "<redacted>". The only safe way to put a request such as
// LoginRequest into a log line: protobuf's own DebugString() and
// ShortDebugString() print the password in the clear.
std::string redacted_debug_string(const google::protobuf::Message& msg);

}  // namespace velmora::proto
