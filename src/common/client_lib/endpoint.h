#pragma once

// The server address of a login as a URL and as the gRPC target that the
// channel connects to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::client_lib {

struct Endpoint {
  std::string url;    // "http://10.0.0.5:9000", as given
  std::string host;   // "10.0.0.5"; an IPv6 literal keeps its brackets
  uint16_t port = 0;  // 80 when the URL names none
  // "dns:///10.0.0.5:9000": the channel target, and the :authority of calls.
  std::string target() const;
  std::string authority() const;
};

// Checks `url` as an absolute "http" URI whose authority names a host:
//   "http://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment]
// with the characters RFC 3986 allows in each part (a percent sign must
// start an escape), a host that is a bracketed IPv6 literal or a non-empty
// name, and a port of decimal digits up to 65535. Userinfo, path, query and
// fragment are accepted and play no part in the connection. Anything else
// (an empty address, blanks, a bare "http://") yields nothing. No name is
// resolved and nothing is sent.
std::optional<Endpoint> parse_endpoint(std::string_view url);

}  // namespace velmora::client_lib
