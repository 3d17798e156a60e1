#include "tools/tool_download.h"

#include <gtest/gtest.h>

#include <string>

namespace vlmr {
namespace {

constexpr const char* kPolicy = "도구 다운로드는 HTTPS 또는 로컬 테스트 주소만 허용됩니다.";
constexpr const char* kQueryFragment = "도구 서버 주소에 query/fragment를 사용할 수 없습니다.";

struct Case {
  const char* input;
  const char* href;   // the normalised base when accepted
  const char* error;  // the message when refused
};

TEST(CheckToolBaseUrl, NormalisesOrRefuses) {
  const Case cases[] = {
      {"https://tools.example.com/native/binaries", "https://tools.example.com/native/binaries/",
       nullptr},
      {"https://tools.example.com/native/binaries/", "https://tools.example.com/native/binaries/",
       nullptr},
      {"https://tools.example.com/native/binaries///", "https://tools.example.com/native/binaries/",
       nullptr},
      {"https://tools.example.com", "https://tools.example.com/", nullptr},
      {"http://127.0.0.1:8123/bin", "http://127.0.0.1:8123/bin/", nullptr},
      {"http://[::1]/bin", "http://[::1]/bin/", nullptr},

      {"https://tools.example.com/bin?", nullptr, kQueryFragment},
      {"https://tools.example.com/bin#", nullptr, kQueryFragment},
      {"https://tools.example.com/bin?v=1", nullptr, kQueryFragment},
      {"ftp://tools.example.com/bin", nullptr, kPolicy},
      {"http://localhost:8123/bin", nullptr, kPolicy},
      {"http://192.168.1.2/bin", nullptr, kPolicy},
      {"https://user@tools.example.com/bin", nullptr, kPolicy},
      {"https://user:pw@tools.example.com/bin", nullptr, kPolicy},

      {"", nullptr, "relative URL without a base"},
      {"tools.example.com/bin", nullptr, "relative URL without a base"},
      {"https://", nullptr, "empty host"},
      {"https://tools.example.com:65536/", nullptr, "invalid port number"},
      {"https://tools.example.com:8x/", nullptr, "invalid port number"},
      {"https://1.2.3.256/", nullptr, "invalid IPv4 address"},
      {"https://[::1/", nullptr, "invalid IPv6 address"},
      {"https://[g::1]/", nullptr, "invalid IPv6 address"},
      {"https://tools example.com/", nullptr, "invalid domain character"},
      {"https://tools%25.example.com/", nullptr, "invalid domain character"},
      {"https://xn--ls8h.xn--/", nullptr, "invalid international domain name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = check_tool_base_url(c.input);
    if (c.error) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), c.error);
    } else {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(url->href, c.href);
      EXPECT_EQ(url->path.back(), '/');
    }
  }
}

// The address forms browsers normalise, which decide whether a host is a
// loopback literal and what the tool addresses below the base are.
TEST(CheckToolBaseUrl, NormalisesTheWayBrowsersDo) {
  const Case cases[] = {
      {"HTTPS://Tools.EXAMPLE.com:443/Native/Bin", "https://tools.example.com/Native/Bin/",
       nullptr},
      {"https:\\\\tools.example.com\\native\\bin", "https://tools.example.com/native/bin/",
       nullptr},
      {"https://tools.example.com/a/./b/../c", "https://tools.example.com/a/c/", nullptr},
      {"https://tools.example.com/a/%2e%2E/c", "https://tools.example.com/c/", nullptr},
      {"https://tools.example.com/with space/ü", "https://tools.example.com/with%20space/%C3%BC/",
       nullptr},
      {"https://bücher.example/bin", "https://xn--bcher-kva.example/bin/", nullptr},
      {"https://B%C3%BCcher.example/bin", "https://xn--bcher-kva.example/bin/", nullptr},
      {"http://127.1:8080/bin", "http://127.0.0.1:8080/bin/", nullptr},
      {"http://0x7f.0.0.1/bin", "http://127.0.0.1/bin/", nullptr},
      {"http://2130706433/bin", "http://127.0.0.1/bin/", nullptr},
      {"http://[0:0::1]:80/bin", "http://[::1]/bin/", nullptr},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", nullptr},
      {"https://[::ffff:127.0.0.1]/", "https://[::ffff:7f00:1]/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = check_tool_base_url(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href, c.href);
  }
}

TEST(CheckToolBaseUrl, BuiltInDefaultPasses) {
  auto url = check_tool_base_url(kDefaultToolBaseUrl);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->path, "/native/binaries/");
}

TEST(IsLoopbackIpHost, OnlyLiterals) {
  for (const char* host : {"127.0.0.1", "127.255.255.254", "[::1]", "::1"})
    EXPECT_TRUE(is_loopback_ip_host(host)) << host;
  for (const char* host :
       {"localhost", "128.0.0.1", "[::ffff:127.0.0.1]", "[::2]", "127.0.0", "0127.0.0.1", ""})
    EXPECT_FALSE(is_loopback_ip_host(host)) << host;
}

}  // namespace
}  // namespace vlmr
