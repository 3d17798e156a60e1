/*
 * Follows an update check from address to answer: an address is parsed and restricted, a manifest
 * is judged against the running version 2.0.8, and check_for_update does both over HTTP. The
 * parsing and evaluation cases use plain values, while the network cases talk to a local
 * HttpStandIn whose handler picks a reply by request path. Loopback HTTP has to be accepted for
 * those to work at all. Expected messages are compared as exact text, so rewording one in the
 * implementation means changing it here too.
 */
#include "update/updates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/json_io.h"
#include "http_stand_in.h"
#include "test_support.h"

namespace vlmr {
namespace {

// Expected when the text cannot be parsed as an absolute address, such as a missing scheme or port
// 99999. kNeedsHttps is for addresses that parse but break the rules on scheme, credentials or
// fragment.
constexpr const char* kInvalid = "업데이트 주소가 올바르지 않습니다.";
constexpr const char* kNeedsHttps = "업데이트 조회에는 HTTPS 주소가 필요합니다.";

// One of href and error is null in each row; the loop takes a non-null error to mean that refusal
// is expected.
struct Case {
  const char* input;
  const char* href;   // the kept address when accepted
  const char* error;  // the message when refused
};

TEST(ParseSecureUrl, AcceptsHttpsAndLoopbackHttpOnly) {
  // Accepted rows also pin normalisation: surrounding whitespace is trimmed, scheme and host
  // become lower case, port 443 is dropped for https, an empty path becomes a slash and IPv6 is
  // shortened. Plain http passes for 127.x.x.x and ::1 literals, but not for the name localhost or
  // the IPv4-mapped form. A bare trailing # still counts as a fragment and is refused.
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

// The host is lower-cased, but the query keeps its escapes: a%20b is not decoded. The query is
// reported without its question mark.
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

TEST(UpdateManifestUrl, VariablesWinInOrderEvenWhenEmpty) {
  {
    testing::ScopedEnv zelta("ZELTA_UPDATE_MANIFEST_URL", std::nullopt);
    testing::ScopedEnv korva("KORVA_ENCODER_UPDATE_URL", std::nullopt);
    EXPECT_EQ(update_manifest_url(), kDefaultUpdateManifestUrl);
    // The built-in default has to pass the same check as a configured address.
    EXPECT_TRUE(parse_secure_url(update_manifest_url()));
  }
  // Stays set to the end of the test, so the empty variable below is shown to beat a usable
  // address.
  testing::ScopedEnv korva("KORVA_ENCODER_UPDATE_URL", "https://k.example/m.json");
  {
    testing::ScopedEnv zelta("ZELTA_UPDATE_MANIFEST_URL", std::nullopt);
    EXPECT_EQ(update_manifest_url(), "https://k.example/m.json");
  }
  // Set but empty still counts as set: there is no fall back to the other variable or the default,
  // and the empty address then fails to parse.
  testing::ScopedEnv zelta("ZELTA_UPDATE_MANIFEST_URL", "");
  EXPECT_EQ(update_manifest_url(), "");
  EXPECT_EQ(parse_secure_url(update_manifest_url()).error(), kInvalid);
}

TEST(SemVer, PrecedenceIgnoresBuildMetadata) {
  // The second value is the exact result of comparing with 2.0.8, not just its sign. 2.0.9-beta.1
  // is higher because the three numbers decide first; 2.0.8-rc.1 is lower because a pre-release
  // precedes its release. 10.0.0 shows that numbers are not compared as text.
  const std::pair<const char*, int> cases[] = {
      {"2.0.8", 0}, {"2.0.8+build.7", 0}, {"2.0.9-beta.1", 1}, {"2.0.8-rc.1", -1},
      {"2.1.0", 1}, {"10.0.0", 1},        {"2.0.7", -1},
  };
  const SemVer current = *parse_semver("2.0.8");
  for (const auto& [text, order] : cases) {
    auto version = parse_semver(text);
    ASSERT_TRUE(version) << text;
    EXPECT_EQ(compare_semver(*version, current), order) << text;
  }
  // A shorter pre-release that is a prefix of a longer one ranks lower, a numeric identifier ranks
  // below a textual one, and numeric ones compare by value, so 2 is below 11.
  EXPECT_LT(compare_semver(*parse_semver("1.0.0-alpha"), *parse_semver("1.0.0-alpha.1")), 0);
  EXPECT_LT(compare_semver(*parse_semver("1.0.0-alpha.1"), *parse_semver("1.0.0-alpha.beta")), 0);
  EXPECT_LT(compare_semver(*parse_semver("1.0.0-beta.2"), *parse_semver("1.0.0-beta.11")), 0);
  // Parsing is strict: no leading v, exactly three numbers, no leading zeros, no empty suffix.
  // Unlike an address, a version is not trimmed, so the leading space is refused.
  for (const char* bad :
       {"v2.0.8", "2.0", "2.0.8.1", "02.0.8", "2.0.8-", "2.0.8-01", "2.0.8+", " 2.0.8", ""})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

// Files the entry under linux and x64, which is why the evaluation tests pass those two names
// explicitly.
nlohmann::json manifest_with(const std::string& version, nlohmann::json entry) {
  return {{"version", version},
          {"runtime", "brisa-native"},
          {"channel", "native-stable"},
          {"platforms", {{"linux", {{"x64", std::move(entry)}}}}}};
}

// The digest is in upper case on purpose; a later check expects it back in lower case.
nlohmann::json good_entry() {
  return {{"url", "https://u.example/pkg.tar"}, {"sha256", std::string(64, 'A')}, {"size", 10}};
}

TEST(EvaluateUpdateManifest, StatusesInTheirOrder) {
  const ParsedUrl manifest = *parse_secure_url("https://u.example/m.json?channel=x");
  // Hides the outer Case inside this test, since the input here is a JSON manifest rather than an
  // address.
  struct Case {
    nlohmann::json value;
    const char* status;
    const char* reason;
  };
  // 9.0.0 is newer than 2.0.8, yet without a runtime the result is legacy-channel and no update is
  // offered.
  nlohmann::json legacy = manifest_with("9.0.0", good_entry());
  legacy.erase("runtime");
  nlohmann::json beta = manifest_with("2.1.0", good_entry());
  beta["channel"] = "beta";
  nlohmann::json no_arch = manifest_with("2.1.0", good_entry());
  // Replaces the whole linux object, so the platform is present but x64 is not.
  no_arch["platforms"]["linux"] = {{"arm64", good_entry()}};
  const Case cases[] = {
      {manifest_with("2.0.8", good_entry()), "current", "현재 최신 VLMR Encoder입니다."},
      {manifest_with("2.0.9-beta.1", good_entry()), "available",
       "새 VLMR Encoder 2.0.9-beta.1 사용 가능 · 다운로드 후 설치할 수 있습니다."},
      {legacy, "legacy-channel",
       "기존 앱 배포 9.0.0 확인 · Brisa용 업데이트는 아직 등록되지 않았습니다."},
      {beta, "other-channel", "현재 VLMR Encoder와 다른 배포 채널입니다."},
      {no_arch, "unsupported-platform", "linux/x64용 Brisa 업데이트 파일이 없습니다."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto status = evaluate_update_manifest(c.value, manifest, "linux", "x64");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->status, c.status);
    EXPECT_EQ(status->reason, c.reason);
    EXPECT_EQ(status->update_available, std::string(c.status) == "available");
    // The query channel=x of the manifest address is left out of the reported one.
    EXPECT_EQ(status->manifest_url, "https://u.example/m.json");
  }
  // Index 1 is the available row, so inserting a row before it would break the checks that follow.
  auto available = evaluate_update_manifest(cases[1].value, manifest, "linux", "x64");
  EXPECT_EQ(available->package->sha256, std::string(64, 'a'));
  // Comparing the whole text pins key order as well as values. The package's address, digest and
  // size do not appear, and packageKind is written as null when the entry has no kind.
  EXPECT_EQ(
      dump_json(update_status_to_value(*available)),
      R"({"currentVersion":"2.0.8","latestVersion":"2.0.9-beta.1","channel":"native-stable",)"
      R"("status":"available","updateAvailable":true,"reason":"새 VLMR Encoder 2.0.9-beta.1 사용 )"
      R"(가능 · 다운로드 후 설치할 수 있습니다.","manifestUrl":"https://u.example/m.json",)"
      R"("platform":"linux","architecture":"x64","packageKind":null})");
}

TEST(EvaluateUpdateManifest, RefusesBadVersionsAndPackageEntries) {
  const ParsedUrl manifest = *parse_secure_url("https://u.example/m.json");
  // Changes one key of a valid entry, with null meaning that the key is removed. The version is
  // 2.1.0, newer than the running one.
  const auto with = [](const char* key, nlohmann::json value) {
    nlohmann::json entry = good_entry();
    if (value.is_null()) {
      entry.erase(key);
    } else {
      entry[key] = std::move(value);
    }
    return manifest_with("2.1.0", std::move(entry));
  };
  // A version of the wrong type is not rescued by a valid latestVersion.
  nlohmann::json both = manifest_with("2.1.0", good_entry());
  both["version"] = 3;
  both["latestVersion"] = "2.1.0";
  // The plain http address gets the HTTPS message although its origin differs too, so that rule is
  // applied first. The digest rows separate a wrong length, 63, from a wrong character, g, at the
  // right length of 64.
  const std::pair<nlohmann::json, const char*> cases[] = {
      {nlohmann::json::array(), "업데이트 버전 정보가 없습니다."},
      {both, "업데이트 버전 정보가 없습니다."},
      {manifest_with("v2.1", good_entry()), "업데이트 버전 형식이 올바르지 않습니다."},
      {with("url", nullptr), "업데이트 파일 주소가 없습니다."},
      {with("url", "http://u.example/p"), "업데이트 조회에는 HTTPS 주소가 필요합니다."},
      {with("url", "https://cdn.example/p"), "업데이트 파일은 배포 정보와 같은 출처여야 합니다."},
      {with("sha256", std::string(63, 'a')), "업데이트 파일 SHA256이 올바르지 않습니다."},
      {with("sha256", std::string(63, 'a') + "g"), "업데이트 파일 SHA256이 올바르지 않습니다."},
      {with("size", 0), "업데이트 파일 크기가 올바르지 않습니다."},
      {with("size", -1), "업데이트 파일 크기가 올바르지 않습니다."},
      {with("size", 1.5), "업데이트 파일 크기가 올바르지 않습니다."},
      {with("size", 2147483649ull), "업데이트 파일 크기가 올바르지 않습니다."},
  };
  for (const auto& [value, error] : cases) {
    SCOPED_TRACE(value.dump());
    auto status = evaluate_update_manifest(value, manifest, "linux", "x64");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), error);
  }
  // 2147483648 bytes, or 2 GiB, is the largest size accepted; the table above refuses one byte
  // more.
  auto largest = evaluate_update_manifest(with("size", 2147483648ull), manifest, "linux", "x64");
  ASSERT_TRUE(largest);
  // Writing out port 443 does not make a different origin, because the default port is normalised
  // away.
  auto default_port =
      evaluate_update_manifest(with("url", "https://u.example:443/p"), manifest, "linux", "x64");
  ASSERT_TRUE(default_port);
  // An overlong kind, here 81 characters, is dropped and the check still succeeds, whereas a bad
  // address, digest or size fails it.
  auto long_kind =
      evaluate_update_manifest(with("kind", std::string(81, 'k')), manifest, "linux", "x64");
  EXPECT_EQ(long_kind->package_kind, std::nullopt);
  auto kind = evaluate_update_manifest(with("kind", "tar"), manifest, "linux", "x64");
  EXPECT_EQ(kind->package_kind, "tar");
}

using testing::HttpStandIn;
using testing::StandInReply;
using testing::StandInRequest;

// With platforms empty, the outcome is unsupported-platform on whatever machine runs the tests,
// even though 2.0.8 equals the running version.
const std::string kGoodManifest =
    R"({"version":"2.0.8","runtime":"brisa-native","channel":"native-stable","platforms":{}})";

TEST(CheckForUpdate, FollowsSameOriginRedirectsWithItsHeaders) {
  HttpStandIn server([](const StandInRequest& request) {
    if (request.target.starts_with("/hop/")) {
      // For /hop/5?x=1 the text from index 5 is 5?x=1, and stoi stops at the question mark, giving
      // 5.
      const int n = std::stoi(request.target.substr(5));
      if (n == 0) return StandInReply::text(200, "OK", kGoodManifest);
      // The location is relative: 4 resolved against /hop/5 gives /hop/4.
      return StandInReply::redirect(std::to_string(n - 1));
    }
    return StandInReply::text(404, "Not Found");
  });
  auto status = check_for_update(server.url("/hop/5?x=1"), CancelFlag{});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, "unsupported-platform");
  // Reports the address first asked for, without its query, not /hop/0 where the chain ended.
  EXPECT_EQ(status->manifest_url, server.url("/hop/5"));
  const auto requests = server.requests();
  // Five redirects and the final answer, hops 5 down to 0. Starting at 6 needs a sixth redirect,
  // which is over the limit.
  EXPECT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "VLMR-Encoder-Brisa/2.0.8");
  EXPECT_EQ(check_for_update(server.url("/hop/6"), CancelFlag{}).error(),
            "업데이트 리디렉션이 너무 많습니다.");
}

TEST(CheckForUpdate, FailureTexts) {
  HttpStandIn other([](const StandInRequest&) { return StandInReply::text(200, "OK", "{}"); });
  // The handler refers to the other server, which therefore has to be declared first and outlive
  // this one.
  HttpStandIn server([&](const StandInRequest& request) {
    const std::string& t = request.target;
    if (t == "/other") return StandInReply::redirect(other.url("/m.json"));
    if (t == "/public") return StandInReply::redirect("http://u.example/m.json");
    if (t == "/bad-location") return StandInReply::redirect("http://[::1/");
    if (t == "/304") return StandInReply::text(304, "Not Modified");
    if (t == "/204") return StandInReply::text(204, "No Content");
    if (t == "/exact") {
      std::string body = kGoodManifest;
      // Pads with spaces to exactly 1048576 bytes, the largest body accepted; the JSON stays
      // valid.
      body.resize(1048576, ' ');
      return StandInReply::text(200, "OK", body);
    }
    if (t == "/over") {
      StandInReply reply = StandInReply::text(200, "OK", kGoodManifest);
      reply.generated_bytes = 1048577;
      reply.declared_length = std::optional<std::uint64_t>();
      return reply;
    }
    // The body is two bytes long, so the declared length alone is enough for refusal.
    if (t == "/declared-over") {
      StandInReply reply = StandInReply::text(200, "OK", "{}");
      reply.declared_length = std::optional<std::uint64_t>(1048577);
      return reply;
    }
    if (t == "/trailing") return StandInReply::text(200, "OK", kGoodManifest + " x");
    // Declares 100 bytes but supplies one. The cut-off must be reported as a lost connection, not
    // as malformed JSON.
    if (t == "/short") {
      StandInReply reply = StandInReply::text(200, "OK", "{");
      reply.declared_length = std::optional<std::uint64_t>(100);
      return reply;
    }
    return StandInReply::text(404, "Not Found");
  });
  // 304 is handled as a redirect without a location, and 204 is a failure despite being in the
  // success range.
  const std::pair<const char*, const char*> cases[] = {
      {"/other", "다른 출처로의 업데이트 리디렉션은 허용되지 않습니다."},
      {"/public", "업데이트 조회에는 HTTPS 주소가 필요합니다."},
      {"/bad-location", "업데이트 리디렉션 주소 오류"},
      {"/304", "업데이트 리디렉션 주소가 없습니다."},
      {"/204", "업데이트 서버 HTTP 204 No Content"},
      {"/missing", "업데이트 서버 HTTP 404 Not Found"},
      {"/over", "업데이트 정보가 너무 큽니다."},
      {"/declared-over", "업데이트 정보가 너무 큽니다."},
      {"/trailing", "업데이트 정보가 JSON 형식이 아닙니다."},
      {"/short", "업데이트 정보를 받는 중 연결이 끊겼습니다."},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto status = check_for_update(server.url(path), CancelFlag{});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), error);
  }
  EXPECT_TRUE(check_for_update(server.url("/exact"), CancelFlag{}));
  // A refused redirect must never reach its target, so the other server has seen no request.
  EXPECT_TRUE(other.requests().empty());
  // Relies on nothing listening on loopback port 9.
  EXPECT_EQ(check_for_update("http://127.0.0.1:9/m.json", CancelFlag{}).error(),
            "업데이트 서버에 연결할 수 없습니다. 인증서와 네트워크를 확인해주세요.");
}

TEST(CheckForUpdate, CancelBeforeAndWhileTheServerIsSilent) {
  HttpStandIn server([](const StandInRequest&) {
    StandInReply reply = StandInReply::text(200, "OK", kGoodManifest);
    // Far longer than the time limit below, so a prompt return can come only from cancellation.
    reply.delay_head = std::chrono::minutes(5);
    return reply;
  });
  CancelFlag before;
  before.set();
  // The address is checked before the flag, so a bad one is reported even when already cancelled.
  EXPECT_EQ(check_for_update("ftp://x", before).error(), kNeedsHttps);
  EXPECT_EQ(check_for_update(server.url("/m.json"), before).error(), "취소됨");
  // Has to come before the second half, which does send a request.
  EXPECT_TRUE(server.requests().empty());

  CancelFlag cancel;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.set();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_for_update(server.url("/m.json"), cancel).error(), "취소됨");
  // Joining is required before the thread object is destroyed, and it keeps the captured flag
  // alive while the setter runs.
  setter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vlmr
