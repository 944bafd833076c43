/*
 * Builds the debug text of a ClientConfig field by field, in declaration order. The password is
 * always printed as the redaction marker, and the key and the vector only as redacted or None. The
 * stream operator writes the same text.
 */
#include "common/client_lib/client_config.h"

#include <fmt/format.h>

#include "common/proto/redact.h"
#include "common/util/text.h"

namespace velmora::client_lib {
namespace {

// Shows only whether a secret is present. A present value, even an empty string, prints the
// redaction marker, and an absent one prints None.
void append_secret(std::string& out, const std::optional<std::string>& secret) {
  out += secret.has_value() ? proto::kRedacted : "None";
}

}  // namespace

std::string debug_string(const ClientConfig& config) {
  std::string out = "ClientConfig { graph_id: ";
  // graph_id is printed unquoted, e.g. Some(7), while graph_name below is quoted inside Some(...).
  out += config.graph_id.has_value() ? fmt::format("Some({})", *config.graph_id) : "None";
  out += ", user: ";
  text::append_quoted(out, config.user);
  out += ", password: ";
  out += proto::kRedacted;
  out += ", endpoint: ";
  text::append_quoted(out, config.endpoint);
  out += ", graph_name: ";
  if (config.graph_name.has_value()) {
    out += "Some(";
    text::append_quoted(out, *config.graph_name);
    out += ')';
  } else {
    out += "None";
  }
  out += fmt::format(", batch_size: {}, cipher_key: ", config.batch_size);
  append_secret(out, config.cipher_key);
  out += fmt::format(", connect_timeout: {}, cipher_iv: ", config.connect_timeout);
  append_secret(out, config.cipher_iv);
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& os, const ClientConfig& config) { return os << debug_string(config); }

}  // namespace velmora::client_lib
