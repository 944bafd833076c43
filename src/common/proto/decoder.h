#pragma once

// Decoding of protobuf messages from their wire bytes, driven by the generated
// descriptors and filling the message through reflection. Protobuf's own
// parser cannot be used: it reports no reason for a failure and takes a known
// field with the wrong wire type for an unknown one.
//
// Rules, for every message:
// - keys: above 2^32-1, wire types 6 and 7 and field number 0 are errors;
// - undeclared fields are skipped (groups to their matching end tag) and not
//   kept; a stray end-group tag is an error;
// - a declared field must carry its declared wire type; a repeated scalar
//   is accepted packed and unpacked;
// - string fields must be UTF-8, bytes fields are taken as they are;
// - a singular scalar keeps the last value, a repeated field appends, a
//   message field already present is merged; a one-of variant that is already
//   held is merged, any other replaces it;
// - entering a nested message or group takes one level from a budget of
//   kRecursionLimit, so 100 levels below the top message decode;
// - every length is checked against the remaining bytes before it is used.

#include <string_view>

#include <google/protobuf/message.h>

#include "common/proto/decode_error.h"

namespace velmora::proto {

inline constexpr int kRecursionLimit = 100;

// Decodes `bytes` over `msg`, which may already hold fields. On failure `msg`
// holds an unspecified mix of old and new fields; use decode_message() for an
// all-or-nothing result.
[[nodiscard]] DecodeResult<std::monostate> merge_message(std::string_view bytes,
                                                         google::protobuf::Message& msg);

// Decodes one whole message of type M from `bytes`. A failure returns only the
// error, never a partly filled message.
template <class M>
DecodeResult<M> decode_message(std::string_view bytes) {
  M msg;
  auto merged = merge_message(bytes, msg);
  if (!merged.ok()) return std::move(merged).error();
  return msg;
}

}  // namespace velmora::proto
