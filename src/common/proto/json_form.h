#pragma once

// Compact JSON form of the messages of the package common (all but
// DataSetMsg), as stored in the schema files:
// - one object per message, no whitespace; keys are the field names in
//   field-number order, and every field is written, defaults included;
// - integers in decimal over their full range (uint64 up to 2^64-1); bool as
//   true or false; strings as JSON strings (escapes below);
// - a message field: its object, or null when absent; an optional field: its
//   value, or null when absent; a repeated field: an array;
// - ValueMsg: {"object":null} without a value, else
//   {"object":{"<variant name>":<payload>}}, for example
//   {"object":{"ValueI64":5}}; a ValueStr payload is the array of its byte
//   values ({"object":{"ValueStr":[97,98]}}); a float or double payload is
//   its shortest digits of its own width with a fraction or exponent (1.0,
//   0.1, 1e20), or null when it is NaN or infinite.
// String escapes: \" and \\; \b \f \n \r \t; any other character below
// U+0020 as \u00xx (lower-case hex); everything else, U+007F and non-ASCII
// included, as its bytes. The decoder guarantees that string fields are
// UTF-8; the writer copies their bytes as they are.
//
// Writing never fails. Thread-safe for distinct output strings.

#include <string>

#include <google/protobuf/message.h>

#include "common/proto/common.pb.h"

namespace velmora::proto {

namespace detail {
void append_json_object(std::string& out, const google::protobuf::Message& msg);
}  // namespace detail

// The messages that have a JSON form.
template <class M>
inline constexpr bool kHasJsonForm = false;
template <> inline constexpr bool kHasJsonForm<common::VidMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::EidMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::VertexMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::EdgeMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::SubPathMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::PathMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::PathWithProMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::ArrayMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::ValueMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::GraphMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::PropertyMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::VertexSchemaMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::EdgeSchemaMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::IndexSchemaMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::IndexPropertyMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::VertexTypePairMsg> = true;
template <> inline constexpr bool kHasJsonForm<common::PartitionSchemaMsg> = true;

// Appends the JSON form of `msg` to `out`.
template <class M>
  requires kHasJsonForm<M>
void append_json_form(std::string& out, const M& msg) {
  detail::append_json_object(out, msg);
}

template <class M>
  requires kHasJsonForm<M>
std::string json_form(const M& msg) {
  std::string out;
  detail::append_json_object(out, msg);
  return out;
}

}  // namespace velmora::proto
