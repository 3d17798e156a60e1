/*
 * Checks the download path for command-line tools from the bottom up: pure functions for addresses
 * and manifests run against tables, then real transfers run through fetch() against HttpStandIn
 * servers, and last comes proxy selection from the environment. The server handlers choose a reply
 * by request target, so one server can cover several cases of a test. Errors are compared as whole
 * strings, except for interrupted transfers and failed connections, which are matched by their
 * prefix only. A refusal is judged by more than its message: the tests also look at what reached
 * the body and at which requests a server recorded.
 */
#include "tools/tool_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "foundation/hashing.h"
#include "http_stand_in.h"
#include "test_support.h"

namespace vlmr {
namespace {

// One text for a wrong scheme, plain http to a non-loopback host, and user info in the address.
// The redirect test spells the same sentence out again, so a change of wording has to be made in
// both places.
constexpr const char* kPolicy = "도구 다운로드는 HTTPS 또는 로컬 테스트 주소만 허용됩니다.";
// A bare "?" or "#" with nothing after it is enough to earn this refusal, as the first two cases
// that use it show.
constexpr const char* kQueryFragment = "도구 서버 주소에 query/fragment를 사용할 수 없습니다.";

// In the first table exactly one of href and error is set, and the loop branches on error. The
// second table holds accepted addresses only, and its loop never looks at error.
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
    // Adds the input to each failure message below, as the line number alone would not tell which
    // row failed.
    SCOPED_TRACE(c.input);
    auto url = check_tool_base_url(c.input);
    if (c.error) {
      // ASSERT leaves the test here on an unexpected success, so error() is read only from a
      // result that failed.
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), c.error);
    } else {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(url->href, c.href);
      // The closing slash carries weight: a relative reference replaces whatever follows the last
      // slash of its base (see the ResolveUrl test), so a base ending in "/binaries" would lose
      // that folder when joined.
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
  // The built-in address gets no special treatment; it must satisfy the same check as one that is
  // passed in.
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

TEST(ResolveUrl, JoinsReferencesTheWayBrowsersDo) {
  // The base has a file name, a query and a fragment so that the cases show what a reference
  // inherits. An empty reference keeps the path and query but drops "#f", "?y=2" keeps only the
  // path, and "ffprobe" replaces the file name and drops the query.
  auto base = parse_url("https://tools.example.com/native/binaries/linux/ffmpeg?x=1#f");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"ffprobe", "https://tools.example.com/native/binaries/linux/ffprobe"},
      {"../mac/ffmpeg", "https://tools.example.com/native/binaries/mac/ffmpeg"},
      {"/other/file", "https://tools.example.com/other/file"},
      {"//mirror.example.com/a", "https://mirror.example.com/a"},
      {"?y=2", "https://tools.example.com/native/binaries/linux/ffmpeg?y=2"},
      {"#g", "https://tools.example.com/native/binaries/linux/ffmpeg?x=1#g"},
      {"", "https://tools.example.com/native/binaries/linux/ffmpeg?x=1"},
      {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x"},
      {"https:rel", "https://tools.example.com/native/binaries/linux/rel"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    auto joined = resolve_url(*base, reference);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->href, expected);
  }
  // A reference with its own broken host reports the parse error; it does not fall back to the
  // base.
  auto bad = resolve_url(*base, "https://[::1/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid IPv6 address");
  // A mailto address parses but has no folder structure, so there is nothing a relative reference
  // could be joined to.
  auto opaque = parse_url("mailto:someone");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(resolve_url(*opaque, "x").error(), "relative URL with a cannot-be-a-base base");
}

TEST(UrlOrigin, DefaultPortsAreTheSameOrigin) {
  // Dereferences the parse result unchecked, so only valid addresses may be passed in.
  const auto origin = [](const char* text) { return url_origin(*parse_url(text)); };
  EXPECT_EQ(origin("https://a.example/x"), origin("https://a.example:443/y"));
  // The address names no port; the origin carries the scheme's default, which is what makes the
  // comparison above hold.
  EXPECT_EQ(origin("https://a.example/").port, 443);
  EXPECT_NE(origin("https://a.example/"), origin("http://a.example/"));
  EXPECT_NE(origin("http://127.0.0.1:1/"), origin("http://127.0.0.1:2/"));
}

TEST(ToolServiceLayout, ManifestAndToolsLieBelowTheNormalisedBase) {
  // Both spellings have to lead to the same files, with the manifest beside the tools in the
  // "linux" folder.
  for (const char* text :
       {"https://t.example/native/binaries", "https://t.example/native/binaries///"}) {
    auto base = check_tool_base_url(text);
    ASSERT_TRUE(base);
    EXPECT_EQ(tool_manifest_url(*base)->href,
              "https://t.example/native/binaries/linux/SHA256SUMS.txt");
    EXPECT_EQ(tool_file_url(*base, "ffprobe")->href,
              "https://t.example/native/binaries/linux/ffprobe");
  }
}

TEST(ParseSha256Manifest, ReadsEntriesOrRefusesTheWholeFile) {
  // 64 hex digits spell the 32 bytes of a SHA-256 digest. The upper-case one must come back in
  // lower case, so that it can be compared as text with computed digests.
  const std::string a(64, 'a'), upper(64, 'B');
  // Packs the tolerated forms into one text: a comment, empty and blank lines, CRLF endings, the
  // "*" that sha256sum puts before binary files, a tab as separator and spaces after the name.
  auto parsed =
      parse_sha256_manifest("# tools\r\n\r\n" + a + "  *ffmpeg\r\n" + upper + "\tyt-dlp  \n  \n");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, (Sha256Manifest{{"ffmpeg", a}, {"yt-dlp", std::string(64, 'b')}}));
  // An empty manifest is valid and yields no entries; it is not a format error.
  EXPECT_TRUE(parse_sha256_manifest("")->empty());

  // One bad line refuses the whole text. A digest without a name is a format error, while a wrong
  // digest or name is an unsafe entry: 63 digits, 63 digits plus "g", a slash, "." or "..", or 129
  // characters. A repeated name is refused even when its digests differ.
  const std::pair<std::string, const char*> bad[] = {
      {a, "SHA256 manifest 형식 오류"},
      {std::string(63, 'a') + " ffmpeg", "안전하지 않은 SHA256 manifest 항목입니다."},
      {std::string(63, 'a') + "g ffmpeg", "안전하지 않은 SHA256 manifest 항목입니다."},
      {a + " bin/ffmpeg", "안전하지 않은 SHA256 manifest 항목입니다."},
      {a + " " + std::string(129, 'x'), "안전하지 않은 SHA256 manifest 항목입니다."},
      {a + " .", "안전하지 않은 SHA256 manifest 항목입니다."},
      {a + " ..", "안전하지 않은 SHA256 manifest 항목입니다."},
      {a + " ffmpeg\n" + upper + " ffmpeg", "중복 SHA256 manifest 항목입니다."},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    auto refused = parse_sha256_manifest(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error);
  }
  // 128 characters is the longest name accepted, one less than the refused case above.
  EXPECT_TRUE(parse_sha256_manifest(a + " " + std::string(128, 'x')));
}

// ---- transfers against a stand-in on 127.0.0.1 ----

using testing::HttpStandIn;
using testing::StandInReply;
using testing::StandInRequest;

// Starts out as a failure, so a transfer that never ran cannot pass for a success. The body keeps
// what the sink received even when the digest ends in an error, which lets tests see how far a
// refused transfer got.
struct Download {
  Result<std::string> digest = fail("not run");
  std::string body;
};

Download fetch(const std::string& url, std::uint64_t limit, const CancelFlag& cancel = {}) {
  auto client = HttpClient::create(tool_download_client_settings());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(client);
  Download out;
  out.digest = download_tool_file(*client, *parse_url(url), limit, cancel,
                                  [&](std::string_view chunk) -> Status {
                                    // The chunk is only a view, so its bytes are copied out before
                                    // the sink returns.
                                    out.body.append(chunk);
                                    return {};
                                  });
  return out;
}

TEST(DownloadToolFile, StreamsTheBodyAndItsDigestWithTheRepairUserAgent) {
  HttpStandIn server([](const StandInRequest&) {
    StandInReply reply = StandInReply::text(200, "OK", "#!/bin/sh\n");
    // These bytes follow the short text, giving 300010 in all, well below the limit of 1 << 20 =
    // 1048576.
    reply.generated_bytes = 300000;
    return reply;
  });
  const auto got = fetch(server.url("/linux/ffmpeg"), 1 << 20);
  ASSERT_TRUE(got.digest) << got.digest.error();
  const std::string expected = "#!/bin/sh\n" + testing::stand_in_pattern(300000);
  EXPECT_EQ(got.body, expected);
  // The digest is compared with one taken over the whole expected body, so a chunk skipped or
  // hashed twice would show up.
  EXPECT_EQ(*got.digest, sha256_hex(expected));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("user-agent"), "VLMR-Encoder-Brisa/0.1 tool-repair");
  EXPECT_EQ(requests[0].headers.at("accept"), "*/*");
}

TEST(DownloadToolFile, FollowsFiveSameOriginRedirectsAndRefusesASixth) {
  // "/hop/N" redirects to "/hop/N-1" (relative); "/hop/0" answers.
  HttpStandIn server([](const StandInRequest& request) {
    const int n = std::stoi(request.target.substr(request.target.rfind('/') + 1));
    if (n == 0) return StandInReply::text(200, "OK", "tool");
    // Gives a bare number as the address, so "/hop/5" leads to "/hop/4" only if it is resolved
    // against the current request. Odd steps answer 302 and even ones 307, which covers both.
    return StandInReply::redirect(std::to_string(n - 1), n % 2 ? 302 : 307);
  });
  // Five redirects lead from 5 to 0 and the next reply carries the file. Starting from 6, the
  // sixth redirect is one too many.
  auto five = fetch(server.url("/hop/5"), 100);
  ASSERT_TRUE(five.digest) << five.digest.error();
  EXPECT_EQ(five.body, "tool");
  auto six = fetch(server.url("/hop/6"), 100);
  EXPECT_EQ(six.digest.error(), "도구 다운로드 리디렉션이 너무 많습니다.");
}

TEST(DownloadToolFile, RefusesRedirectsLeavingTheOriginOrThePolicy) {
  // Same host on another port, which is already a different origin. Declared before the server
  // whose handler refers to it, so it is destroyed after that one.
  HttpStandIn other([](const StandInRequest&) { return StandInReply::text(200, "OK", "x"); });
  HttpStandIn server([&](const StandInRequest& request) {
    if (request.target == "/port") return StandInReply::redirect(other.url("/x"));
    // This target breaks the address policy and also leaves the origin; the expected message is
    // the policy one, so that rule is applied first.
    if (request.target == "/public") return StandInReply::redirect("http://tools.example.com/x");
    if (request.target == "/ftp") return StandInReply::redirect("ftp://127.0.0.1/x");
    if (request.target == "/bad") return StandInReply::redirect("http://[::1/x");
    if (request.target == "/none") return StandInReply::text(302, "Found");
    if (request.target == "/304") return StandInReply::text(304, "Not Modified");
    if (request.target == "/204") return StandInReply::text(204, "No Content");
    if (request.target == "/599") return StandInReply::text(599, "Whatever");
    return StandInReply::text(404, "Nope");
  });
  // A 304 is handled like a redirect without an address, and a 204 is refused although it is a 2xx
  // status. The server sends "Nope" with its 404 but the error says "Not Found": the reason comes
  // from the status number, not from the reply.
  const std::pair<const char*, const char*> cases[] = {
      {"/port", "다른 출처로의 도구 다운로드 리디렉션은 허용되지 않습니다."},
      {"/public", "도구 다운로드는 HTTPS 또는 로컬 테스트 주소만 허용됩니다."},
      {"/ftp", "도구 다운로드는 HTTPS 또는 로컬 테스트 주소만 허용됩니다."},
      {"/bad", "invalid IPv6 address"},
      {"/none", "리디렉션 주소가 없습니다."},
      {"/304", "리디렉션 주소가 없습니다."},
      {"/204", "도구 서버 HTTP 204 No Content"},
      {"/599", "도구 서버 HTTP 599 <unknown status code>"},
      {"/missing", "도구 서버 HTTP 404 Not Found"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto got = fetch(server.url(path), 100);
    ASSERT_FALSE(got.digest);
    EXPECT_EQ(got.digest.error(), error);
    EXPECT_TRUE(got.body.empty());
  }
  // The refusal has to come before the redirect is followed, so the other server must not have
  // seen a single request.
  EXPECT_TRUE(other.requests().empty());
}

TEST(DownloadToolFile, SizeLimitIsInclusiveAndHoldsForLyingAndMissingLengths) {
  HttpStandIn server([](const StandInRequest& request) {
    StandInReply reply;
    if (request.target == "/exact") reply.generated_bytes = 1000;
    if (request.target == "/declared-over") {
      // Sends 10 bytes but announces 1001, one over the limit used below.
      reply.generated_bytes = 10;
      reply.declared_length = std::optional<std::uint64_t>(1001);
    }
    if (request.target == "/undeclared-over") {
      reply.generated_bytes = 300000;
      reply.declared_length = std::optional<std::uint64_t>();
    }
    if (request.target == "/endless") reply.endless = true;
    return reply;
  });
  // A body of exactly the limit is accepted.
  auto exact = fetch(server.url("/exact"), 1000);
  ASSERT_TRUE(exact.digest) << exact.digest.error();
  EXPECT_EQ(exact.body.size(), 1000u);

  auto declared = fetch(server.url("/declared-over"), 1000);
  // Refused on the announced length alone, which is why the sink got nothing.
  EXPECT_EQ(declared.digest.error(), "도구 다운로드 크기 제한 초과");
  EXPECT_TRUE(declared.body.empty());

  for (const char* path : {"/undeclared-over", "/endless"}) {
    auto over = fetch(server.url(path), 100000);
    EXPECT_EQ(over.digest.error(), "도구 다운로드 크기 제한 초과") << path;
    // Without a usable length the limit is found by counting, so part of the body may already have
    // been delivered. It never exceeds the limit, but a caller has to discard it when the digest
    // fails.
    EXPECT_LE(over.body.size(), 100000u) << path;
  }
}

TEST(DownloadToolFile, ShortBodyAndDeadPeerAreTransferErrors) {
  HttpStandIn server([](const StandInRequest&) {
    StandInReply reply = StandInReply::text(200, "OK", "only this");
    // Promises 5000 bytes and sends 9. The limit of 10000 lies above both, so the size rule cannot
    // be what ends this transfer.
    reply.declared_length = std::optional<std::uint64_t>(5000);
    return reply;
  });
  auto cut = fetch(server.url("/short"), 10000);
  ASSERT_FALSE(cut.digest);
  EXPECT_TRUE(cut.digest.error().starts_with("도구 다운로드 중단: ")) << cut.digest.error();

  std::string dead;
  {
    // The inner block destroys the server before the fetch, leaving an address on which nobody
    // answers. This failure has another prefix than a body that breaks off.
    HttpStandIn gone([](const StandInRequest&) { return StandInReply{}; });
    dead = gone.url("/x");
  }
  auto refused = fetch(dead, 100);
  ASSERT_FALSE(refused.digest);
  EXPECT_TRUE(refused.digest.error().starts_with("도구 다운로드 실패: ")) << refused.digest.error();
}

TEST(DownloadToolFile, CancelStopsBeforeAnyRequestAndWhileThePeerIsSilent) {
  HttpStandIn server([](const StandInRequest& request) {
    StandInReply reply = StandInReply::text(200, "OK", "part");
    // Two kinds of silence: here not even the head arrives, while "/stalled" sends its head and
    // then stops short of the promised body.
    if (request.target == "/silent") reply.delay_head = std::chrono::minutes(5);
    if (request.target == "/stalled") {
      reply.declared_length = std::optional<std::uint64_t>(1000);
      reply.hang_after_head = true;
    }
    return reply;
  });
  CancelFlag before;
  before.set();
  EXPECT_EQ(fetch(server.url("/x"), 100, before).digest.error(), "취소됨");
  // A flag set beforehand must prevent the request itself, not merely drop its reply.
  EXPECT_TRUE(server.requests().empty());

  for (const char* path : {"/silent", "/stalled"}) {
    CancelFlag cancel;
    std::chrono::steady_clock::time_point set_at;
    std::thread setter([&] {
      // Leaves the request time to reach its silent phase before the flag is set.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      set_at = std::chrono::steady_clock::now();
      cancel.set();
    });
    auto got = fetch(server.url(path), 10000, cancel);
    const auto returned = std::chrono::steady_clock::now();
    // The join orders the other thread's write to set_at before the read below. The return time is
    // taken earlier, so waiting for the thread does not count.
    setter.join();
    EXPECT_EQ(got.digest.error(), "취소됨") << path;
    // Generous bound for a busy machine; the watcher itself looks every 25 ms.
    EXPECT_LT(returned - set_at, std::chrono::seconds(5)) << path;
  }
}

TEST(HttpProxy, TheStandardVariablesInEitherCase) {
  // Unsets the variables first so that proxy settings of the machine running the test cannot
  // change the results.
  std::vector<std::unique_ptr<testing::ScopedEnv>> clear;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"})
    clear.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
  EXPECT_EQ(proxy_from_environment("https"), std::nullopt);
  testing::ScopedEnv all("all_proxy", "http://all.example:1");
  EXPECT_EQ(proxy_from_environment("https"), "http://all.example:1");
  // A variable for the scheme wins over all_proxy, and below the upper-case spelling wins over the
  // lower-case one. Plain http still falls back to all_proxy, since neither https variable
  // concerns it.
  testing::ScopedEnv secure("https_proxy", "http://lower.example:2");
  EXPECT_EQ(proxy_from_environment("https"), "http://lower.example:2");
  testing::ScopedEnv upper("HTTPS_PROXY", "http://upper.example:3");
  EXPECT_EQ(proxy_from_environment("https"), "http://upper.example:3");
  EXPECT_EQ(proxy_from_environment("http"), "http://all.example:1");

  // Upper-case HTTP_PROXY is honoured too, and NO_PROXY exempts a host.
  HttpStandIn proxy([](const StandInRequest& request) {
    return StandInReply::text(200, "OK", "via proxy " + request.target);
  });
  testing::ScopedEnv http("HTTP_PROXY", proxy.url(""));
  auto through = fetch("http://127.0.0.2:9/linux/deno", 1000);
  ASSERT_TRUE(through.digest) << through.digest.error();
  // A proxy receives the full address as its request target, so this body proves that the request
  // took the detour.
  EXPECT_EQ(through.body, "via proxy http://127.0.0.2:9/linux/deno");
  testing::ScopedEnv exempt("NO_PROXY", "127.0.0.2");
  // With the host exempt, the same address is contacted directly, where no server of this test
  // listens, so the transfer fails.
  auto direct = fetch("http://127.0.0.2:9/linux/deno", 1000);
  ASSERT_FALSE(direct.digest);
  EXPECT_TRUE(direct.digest.error().starts_with("도구 다운로드 실패: ")) << direct.digest.error();
}

}  // namespace
}  // namespace vlmr
