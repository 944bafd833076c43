/*
 * Renders a DecodeError as a fixed prefix, then each context entry as "Message.field: " innermost
 * first, then the description; operator<< streams this text.
 */
#include "common/proto/decode_error.h"

namespace velmora::proto {

std::string DecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const FieldRef& ref : context_) {
    out += ref.message;
    out += '.';
    out += ref.field;
    out += ": ";
  }
  out += description_;
  return out;
}

std::ostream& operator<<(std::ostream& os, const DecodeError& e) { return os << e.to_string(); }

}  // namespace velmora::proto
