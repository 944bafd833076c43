#include "common/client_lib/endpoint.h"

#include <gtest/gtest.h>

namespace velmora::client_lib {
namespace {

TEST(EndpointTest, ValidUrls) {
  struct Case {
    const char* url;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000", "dns:///127.0.0.1:9000"},
      {"http://db-1.example.org:7001", "dns:///db-1.example.org:7001"},
      {"http://localhost", "dns:///localhost:80"},  // the scheme's default port
      {"http://[::1]:9000", "dns:///[::1]:9000"},
      {"http://10.0.0.1:9000/", "dns:///10.0.0.1:9000"},
      {"http://10.0.0.1:9000/a/b?x=1#f", "dns:///10.0.0.1:9000"},
      {"http://user@10.0.0.1:9000", "dns:///10.0.0.1:9000"},
      {"http://10.0.0.1:65535", "dns:///10.0.0.1:65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<Endpoint> e = parse_endpoint(c.url);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->url, c.url);
    EXPECT_EQ(e->target(), c.target);
  }
}

TEST(EndpointTest, InvalidUrls) {
  const char* cases[] = {
      "http://",                // empty address
      "http:// 10.0.0.1:9000",  // leading blank
      "http://10.0.0.1:9000 ",  // trailing blank
      "http://10.0.0.1 :9000",  // blank inside
      "http://10.0.0.1:90 00",  // blank in the port
      "http://:9000",           // no host
      "http://10.0.0.1:",       // empty port
      "http://10.0.0.1:x",      // port not a number
      "http://10.0.0.1:65536",  // port out of range
      "http://[::1",            // unclosed IPv6 literal
      "http://[zz]:1",          // not an IPv6 literal
      "http://a%2:1",           // cut percent escape
      "http://a\"b:1",          // character outside the URI alphabet
      "http://10.0.0.1:1/a b",  // blank in the path
      "http://h\xC3\xA9:1",     // non-ASCII
      "https://10.0.0.1:1",     // not our scheme
  };
  for (const char* url : cases) {
    EXPECT_FALSE(parse_endpoint(url).has_value()) << url;
  }
}

}  // namespace
}  // namespace velmora::client_lib
