/*
 * Checks an http URL by hand and extracts the host and port that the gRPC channel uses.
 * parse_endpoint strips the scheme and splits off path, query and fragment, checking their
 * characters. It then drops the userinfo and parses either a bracketed IPv6 literal or a name,
 * followed by an optional port. The character-class helpers give the allowed sets, and target and
 * authority are built from host and port alone.
 */
#include "common/client_lib/endpoint.h"

#include <cctype>

namespace velmora::client_lib {
namespace {

constexpr std::string_view kScheme = "http://";

// The char is cast to unsigned char because passing a negative char to isalnum is undefined.
bool is_unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// True when every byte of `part` is unreserved, a sub-delimiter, one of
// `extra`, or the start of a complete percent escape.
bool all_allowed(std::string_view part, std::string_view extra) {
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      // A '%' needs two hex digits after it, so "%4" at the end or "%G1" fails; i then skips both
      // digits.
      if (i + 2 >= part.size() || !is_hex(part[i + 1]) || !is_hex(part[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Checks only the characters (hex digits, colons, dots), not how the address is grouped.
bool valid_ipv6_literal(std::string_view inside) {
  if (inside.empty()) return false;
  for (char c : inside) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  return true;
}

std::optional<uint16_t> parse_port(std::string_view digits) {
  // At most five digits keep the value within uint32_t. "65536" passes the length test but fails
  // the range test, and leading zeros are accepted, so "00080" gives 80.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

// The host keeps its brackets, so an IPv6 host gives "[::1]:9000".
std::string Endpoint::authority() const { return host + ":" + std::to_string(port); }

std::string Endpoint::target() const { return "dns:///" + authority(); }

std::optional<Endpoint> parse_endpoint(std::string_view url) {
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (!all_allowed(tail, ":@/?#")) return std::nullopt;
  // '#' may appear once, before the fragment; '?' and '/' anywhere after.
  const size_t hash = tail.find('#');
  if (hash != std::string_view::npos && tail.find('#', hash + 1) != std::string_view::npos)
    return std::nullopt;

  // Userinfo may hold only ':' besides the usual set, so an earlier '@' fails the check and at
  // most one '@' is accepted.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!all_allowed(authority.substr(0, at), ":")) return std::nullopt;
    authority = authority.substr(at + 1);
  }

  Endpoint endpoint;
  endpoint.url = std::string(url);
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || !valid_ipv6_literal(authority.substr(1, close - 1)))
      return std::nullopt;
    endpoint.host = std::string(authority.substr(0, close + 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // The first colon splits host from port, so "h:1:2" gives the port text "1:2", which is
    // rejected.
    const size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() || !all_allowed(host, "")) return std::nullopt;
    endpoint.host = std::string(host);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  }
  if (has_port) {
    const std::optional<uint16_t> port = parse_port(port_text);
    if (!port.has_value()) return std::nullopt;
    endpoint.port = *port;
  } else {
    // A URL without a port connects on 80, the http default.
    endpoint.port = 80;
  }
  return endpoint;
}

}  // namespace velmora::client_lib
