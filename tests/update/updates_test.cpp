#include "update/updates.h"

#include <gtest/gtest.h>

#include <string>

namespace vlmr {
namespace {

constexpr const char* kInvalid = "업데이트 주소가 올바르지 않습니다.";
constexpr const char* kNeedsHttps = "업데이트 조회에는 HTTPS 주소가 필요합니다.";

struct Case {
  const char* input;
  const char* href;   // the kept address when accepted
  const char* error;  // the message when refused
};

TEST(ParseSecureUrl, AcceptsHttpsAndLoopbackHttpOnly) {
  const Case cases[] = {
      {"https://updates.example.com/native/update-manifest.json?channel=beta&x=1",
       "https://updates.example.com/native/update-manifest.json?channel=beta&x=1", nullptr},
      {"HTTPS://Updates.Example.COM:443/m.json", "https://updates.example.com/m.json", nullptr},
      {"  https://updates.example.com/m.json\n", "https://updates.example.com/m.json", nullptr},
      {"https://updates.example.com:8443", "https://updates.example.com:8443/", nullptr},
      {"http://127.0.0.1/m.json", "http://127.0.0.1/m.json", nullptr},
      {"http://127.0.0.1:9000/m.json", "http://127.0.0.1:9000/m.json", nullptr},
      {"http://127.200.3.4/m.json", "http://127.200.3.4/m.json", nullptr},
      {"http://[::1]:9000/m.json", "http://[::1]:9000/m.json", nullptr},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", nullptr},
      // Empty credentials vanish in parsing.
      {"https://@updates.example.com/m.json", "https://updates.example.com/m.json", nullptr},
      {"https://:@updates.example.com/m.json", "https://updates.example.com/m.json", nullptr},

      {"http://localhost/m.json", nullptr, kNeedsHttps},
      {"http://10.0.0.1/m.json", nullptr, kNeedsHttps},
      {"http://[::ffff:127.0.0.1]/m.json", nullptr, kNeedsHttps},
      {"http://updates.example.com/m.json", nullptr, kNeedsHttps},
      {"ftp://updates.example.com/m.json", nullptr, kNeedsHttps},
      {"file:///etc/passwd", nullptr, kNeedsHttps},
      {"https://user@updates.example.com/m.json", nullptr, kNeedsHttps},
      {"https://user:@updates.example.com/m.json", nullptr, kNeedsHttps},
      {"https://:secret@updates.example.com/m.json", nullptr, kNeedsHttps},
      {"https://updates.example.com/m.json#top", nullptr, kNeedsHttps},
      {"https://updates.example.com/m.json#", nullptr, kNeedsHttps},

      {"", nullptr, kInvalid},
      {"updates.example.com/m.json", nullptr, kInvalid},
      {"https://", nullptr, kInvalid},
      {"https://updates.example.com:99999/", nullptr, kInvalid},
      {"https://[::1/", nullptr, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_secure_url(c.input);
    if (c.error) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), c.error);
    } else {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(url->href, c.href);
    }
  }
}

TEST(ParseSecureUrl, KeepsTheQueryAndReportsTheParts) {
  auto url = parse_secure_url("https://Updates.example.com:8443/native/m.json?token=a%20b");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "updates.example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/native/m.json");
  EXPECT_EQ(url->query, "token=a%20b");
  EXPECT_FALSE(url->fragment);
}

}  // namespace
}  // namespace vlmr
