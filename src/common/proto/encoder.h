#pragma once

// proto3 encoding of the messages this system sends, driven by the generated
// descriptors:
// - fields in field-number order, each as its key and its value;
// - a field without presence only when it differs from its default (integer
//   not 0, bool true, text not empty, list or map not empty);
// - a field with explicit presence (`optional`, one-of member, message)
//   whenever it is set, whatever its value, and never when unset;
// - repeated messages as one length-delimited field per element; repeated
//   numbers packed; map entries as messages holding key (1) and value (2),
//   each omitted when it is its default;
// - unknown fields are never written.

#include <string>

#include <google/protobuf/message.h>

namespace velmora::proto {

// Appends the encoding of `msg` to `out`. Never fails.
void encode_message(const google::protobuf::Message& msg, std::string& out);

}  // namespace velmora::proto
