#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/result.h"

namespace velmora::proto {

// Why a protobuf message failed to decode: a description of the fault and the
// fields it sat in, innermost first. Its text is what reaches users (as the
// message of gRPC status 13), so it is not an ErrorCode of its own.
class DecodeError {
 public:
  struct FieldRef {
    std::string message;  // "ValueMsg"
    std::string field;    // "object"
    bool operator==(const FieldRef&) const = default;
  };

  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Records the enclosing field as the failure passes outward.
  void push(std::string_view message, std::string_view field) {
    context_.push_back({std::string(message), std::string(field)});
  }

  // "invalid wire type: Varint (expected ThirtyTwoBit)"
  const std::string& description() const { return description_; }
  const std::vector<FieldRef>& context() const { return context_; }

  // "failed to decode Protobuf message: ValueMsg.object: ArrayMsg.value: "
  // ... then the description.
  std::string to_string() const;

  bool operator==(const DecodeError&) const = default;

 private:
  std::string description_;
  std::vector<FieldRef> context_;
};

std::ostream& operator<<(std::ostream& os, const DecodeError& e);

// A decoded value or the error that stopped the decode; never both.
template <class T>
using DecodeResult = Result<T, DecodeError>;

}  // namespace velmora::proto
