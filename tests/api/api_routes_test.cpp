/*
 * Drives request handling without a socket: the loopback guard, route matching, JSON body reading,
 * and then the GET, POST and DELETE handlers. A handler answers either with a finished ApiReply or
 * with an AdmittedOperation, which holds a request and a task and occupies one of the four media
 * slots until the task has run. Tests that need a state build their own ApiRoot, so slots taken in
 * one do not count in another. Bodies are compared as raw text where their exact layout matters
 * and parsed where one field is enough.
 */
#include "api/api_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "api/api_replies.h"
#include "api_test_support.h"

namespace vlmr {
namespace {

using Json = nlohmann::json;

TEST(LoopbackGuard, HostOriginAndFetchSite) {
  using O = std::optional<std::string_view>;
  // An empty optional stands for a header that was not sent. That differs from an empty header: a
  // request without Origin passes, while one with an empty Origin is refused.
  struct Case {
    O host, origin, site;
    bool passes;
  };
  // Host and Origin are matched by exact spelling against the port passed in, 3000. Another letter
  // case, a leading zero in the port, a trailing dot or slash, or extra bytes are enough for a
  // refusal, and so is the IPv6 loopback address. Of the fetch-site values, same-origin and none
  // pass, while same-site and cross-site do not.
  const std::vector<Case> cases = {
      {"127.0.0.1:3000", {}, {}, true},
      {"localhost:3000", {}, {}, true},
      {"localhost:3000", "http://localhost:3000", {}, true},
      {"127.0.0.1:3000", "http://127.0.0.1:3000", "same-origin", true},
      {"127.0.0.1:3000", {}, "none", true},
      {{}, {}, {}, false},
      {"localhost", {}, {}, false},
      {"LOCALHOST:3000", {}, {}, false},
      {"127.0.0.1:03000", {}, {}, false},
      {"[::1]:3000", {}, {}, false},
      {"localhost:3001", {}, {}, false},
      {"localhost.:3000", {}, {}, false},
      {"rebind.test:3000", {}, {}, false},
      {"127.0.0.1:3000", "http://127.0.0.1:3000/", {}, false},
      {"127.0.0.1:3000", "https://127.0.0.1:3000", {}, false},
      {"127.0.0.1:3000", "null", {}, false},
      {"127.0.0.1:3000", "", {}, false},
      {"127.0.0.1:3000", "http://192.168.1.2:3000", {}, false},
      {"127.0.0.1:3000", {}, "cross-site", false},
      {"127.0.0.1:3000", {}, "same-site", false},
      {"127.0.0.1:3000\xc3\xa9", {}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_loopback_guard(3000, {c.host, c.origin, c.site}), c.passes)
        << c.host.value_or("(none)") << " " << c.origin.value_or("(none)") << " "
        << c.site.value_or("(none)");
  }
}

TEST(Replies, ErrorBodyAndIndexAreExact) {
  // The same text stands under both error and message, and the keys are in alphabetical order, as
  // nlohmann::json sorts them by default. Comparing raw text catches a change in either.
  EXPECT_EQ(api_error_response(403, kGuardRefusal).body,
            R"({"error":"Only same-origin loopback requests are allowed","message":"Only )"
            R"(same-origin loopback requests are allowed","ok":false,"success":false})");
  EXPECT_EQ(api_index().body,
            R"({"app":"VLMR Encoder Brisa","health":"/api/health","mode":"web-app-server",)"
            R"("ui":"Use the native desktop app"})");
  const auto message = [](std::string_view bytes) {
    return Json::parse(utf8_error_response(bytes).body)["message"].get<std::string>();
  };
  // Two good bytes, a and b, come before the fault, hence index 2.
  EXPECT_EQ(message("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  // E2 opens a three-byte sequence. The input ends after the second byte, so it counts as
  // incomplete, not invalid.
  EXPECT_EQ(message("a\xe2\x82"), "incomplete utf-8 byte sequence from index 1");
  // Here a third byte is present but cannot continue the sequence, so the lead byte at index 1 is
  // reported as invalid.
  EXPECT_EQ(message("a\xe2(x"), "invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(Routes, MethodsPathsAndCaptures) {
  struct Case {
    std::string_view method, target;
    // ApiGet, ApiPost and ApiDelete say just that the path has the form of a single name; whether
    // that name is known is for the handlers to decide.
    RouteKind kind;
    // Holds the percent-decoded part of the path, or the raw text when the decoded bytes are not
    // valid UTF-8, as with %FF.
    std::string capture;
  };
  // The query is cut off before matching, so health?x=1 captures health. A known path with the
  // wrong method gives MethodNotAllowed, an unknown path NotFound. Encoded dots and slashes are
  // decoded to ../x and still match as OutputFile: the matcher does not judge the path, and
  // check_served_file later answers 403 for it.
  const std::vector<Case> cases = {
      {"GET", "/", RouteKind::Index, ""},
      {"HEAD", "/", RouteKind::Index, ""},
      {"POST", "/", RouteKind::MethodNotAllowed, ""},
      {"GET", "/api/health?x=1", RouteKind::ApiGet, "health"},
      {"POST", "/api/convert-paths", RouteKind::ApiPost, "convert-paths"},
      {"DELETE", "/api/youtube-preview-cache", RouteKind::ApiDelete, "youtube-preview-cache"},
      {"PUT", "/api/health", RouteKind::MethodNotAllowed, ""},
      {"GET", "/api/", RouteKind::NotFound, ""},
      {"GET", "/api/a/b", RouteKind::NotFound, ""},
      {"GET", "/api/%FF", RouteKind::BadCapture, "%FF"},
      {"GET", "/nothing", RouteKind::NotFound, ""},
      {"POST", "/convert", RouteKind::Upload, ""},
      {"GET", "/convert", RouteKind::MethodNotAllowed, ""},
      {"GET", "/output/a%20b/%C3%A9.mp4", RouteKind::OutputFile, "a b/é.mp4"},
      {"GET", "/output/%2e%2e/x", RouteKind::OutputFile, "../x"},
      {"GET", "/output/..%2fx", RouteKind::OutputFile, "../x"},
      {"GET", "/dev-samples/s.mov", RouteKind::DevSampleFile, "s.mov"},
      {"POST", "/output/x", RouteKind::MethodNotAllowed, ""},
      {"GET", "/youtube-preview-cache/abc/proxy.mp4", RouteKind::PreviewProxy, "abc"},
      {"GET", "/youtube-preview-cache/abc/other.mp4", RouteKind::NotFound, ""},
  };
  for (const auto& c : cases) {
    const ApiRoute route = match_api_route(c.method, c.target);
    EXPECT_EQ(route.kind, c.kind) << c.method << " " << c.target;
    EXPECT_EQ(route.capture, c.capture) << c.method << " " << c.target;
  }
}

TEST(JsonBody, ContentTypeParseAndDepth) {
  // Folds both outcomes into one pair. The 200 with empty text is made up here to stand for a body
  // that was read, not a reply from the function.
  const auto refusal = [](std::optional<std::string_view> type, std::string_view body) {
    auto read = read_api_json_body(type, body);
    const auto* reply = std::get_if<ApiReply>(&read);
    return reply ? std::pair(reply->status, Json::parse(reply->body)["message"].get<std::string>())
                 : std::pair(200u, std::string());
  };
  // The body is good JSON, so the 415 comes from the missing content type alone.
  EXPECT_EQ(refusal(std::nullopt, "{}").first, 415u);
  EXPECT_EQ(refusal("text/plain", "{}").second,
            "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(refusal("application/json; charset=utf-8", "{}").first, 200u);
  EXPECT_EQ(refusal("application/vnd.x+json", "{}").first, 200u);
  // Parameters and a +json suffix are accepted, but a type that merely starts with
  // application/json is not.
  EXPECT_EQ(refusal("application/jsonx", "{}").first, 415u);
  auto bad = refusal("application/json", "{");
  EXPECT_EQ(bad.first, 400u);
  EXPECT_TRUE(bad.second.starts_with("Failed to parse the request body as JSON: ")) << bad.second;
  // Nesting past the cap is a parse error, not a stack overflow.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto nested = refusal("application/json", deep);
  EXPECT_EQ(nested.first, 400u);
  EXPECT_TRUE(nested.second.starts_with("Failed to parse the request body as JSON: "));
  // Together with the case above this places the cap somewhere from 512 levels up to below 100000.
  const std::string ok_depth = std::string(512, '[') + std::string(512, ']');
  EXPECT_EQ(refusal("application/json", ok_depth).first, 200u);
  // Brackets inside a string are plain text and need no partners.
  EXPECT_EQ(refusal("application/json", R"({"a":"[[[[{{{{"})").first, 200u);
}

// Status 0 is no HTTP status, so an admitted operation cannot be mistaken for a reply. A reply
// passed in needs a string message in its body, or get throws.
std::pair<unsigned, std::string> refusal_of(const ApiDecision& decision) {
  const auto* reply = std::get_if<ApiReply>(&decision);
  if (!reply) return {0, "admitted"};
  return {reply->status, Json::parse(reply->body)["message"].get<std::string>()};
}

TEST(ApiPost, ChecksBeforeAdmissionTakeNoSlot) {
  testing::ApiRoot api;
  const ApiState& state = api.state;
  struct Case {
    std::string name;
    Json body;
    unsigned status;
    std::string message;
  };
  // Braces holding pairs that start with a string become an object in nlohmann::json, so
  // {{"options", 3}} means {"options":3}. Names are case-sensitive. For scene cuts, a path that is
  // absent, not a string, or outside the input roots gets one and the same 403, whether it stands
  // at the top level or inside options.
  const std::vector<Case> cases = {
      {"convert-paths", Json::array(), 400, "JSON body and options must be objects"},
      {"convert-paths", "text", 400, "JSON body and options must be objects"},
      {"convert-paths", {{"options", Json::array()}}, 400, "JSON body and options must be objects"},
      {"convert-paths", {{"options", 3}}, 400, "JSON body and options must be objects"},
      {"nope", Json::object(), 404, "Unknown or pending API route"},
      {"Convert-Paths", Json::object(), 404, "Unknown or pending API route"},
      {"analyze-scene-cuts", Json::object(), 403, "분석할 수 없는 소스 경로입니다."},
      {"analyze-scene-cuts", {{"sourcePath", 5}}, 403, "분석할 수 없는 소스 경로입니다."},
      {"analyze-scene-cuts",
       {{"sourcePath", "/etc/passwd"}},
       403,
       "분석할 수 없는 소스 경로입니다."},
      {"analyze-scene-cuts",
       {{"options", {{"sourcePath", "/etc/passwd"}}}},
       403,
       "분석할 수 없는 소스 경로입니다."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(handle_api_post(state, c.name, c.body)), std::pair(c.status, c.message))
        << c.name << " " << c.body.dump();
    // If a refusal kept its slot, four bad requests would be enough to block the pool.
    EXPECT_EQ(state.media_slots->available(), 4);
  }
  // null options pass the shape check.
  EXPECT_EQ(refusal_of(handle_api_post(state, "ocio-colorspaces", {{"options", nullptr}})).second,
            "admitted");
}

TEST(ApiPost, FourSlotsThenBusyAndTheTaskFreesItsSlot) {
  testing::ApiRoot api;
  // Holds the four admitted operations without running them, so their slots stay taken while the
  // next requests come in.
  std::vector<ApiDecision> running;
  for (int i = 0; i < 4; ++i)
    running.push_back(handle_api_post(api.state, "detect-sequence", Json::object()));
  // A different operation is refused as well, since the slots are shared between operations, and
  // the GET below draws on the same pool.
  EXPECT_EQ(refusal_of(handle_api_post(api.state, "library-item-metadata", Json::object())),
            std::pair(503u, std::string(kMediaBusy)));
  EXPECT_EQ(refusal_of(api_get_info(api.state, "check-binaries")),
            std::pair(503u, std::string(kMediaBusy)));
  // health needs no slot.
  EXPECT_EQ(std::get<ApiReply>(api_get_info(api.state, "health")).status, 200u);

  auto& first = std::get<AdmittedOperation>(running[0]);
  // The empty body makes the operation fail with 400, yet its slot comes back: one is free
  // afterwards, although the request half is still held.
  const ApiReply reply = run_api_operation_task(*first.task);
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(Json::parse(reply.body)["message"], "Input path is required");
  EXPECT_EQ(api.state.media_slots->available(), 1);
  // Leaving the handler sets the request's cancel flag.
  const CancelFlag flag = first.task->cancel;
  // flag was copied before this reset and still sees the change, so copies of a CancelFlag share
  // one state.
  first.request.reset();
  EXPECT_TRUE(flag.is_set());
}

TEST(ApiPost, OperationFailureStatusesAndPendingNames) {
  testing::ApiRoot api;
  // std::get throws if the handler refuses, so the names used here must be admitted ones. The
  // failures below therefore arise while the task runs, not in the checks before it.
  const auto run = [&](std::string name, Json body) {
    auto decision = handle_api_post(api.state, name, body);
    auto& admitted = std::get<AdmittedOperation>(decision);
    return run_api_operation_task(*admitted.task);
  };
  auto download = run("download-video", {{"url", "not a link"}});
  EXPECT_EQ(download.status, 500u);
  auto metadata = run("youtube-metadata", Json::object());
  EXPECT_EQ(metadata.status, 500u);
  // A path outside the allowed directories is answered with 400, unlike the two failures above,
  // which give 500.
  auto outside = run("library-item-metadata", {{"filePath", "/etc"}});
  EXPECT_EQ(outside.status, 400u);
  EXPECT_EQ(Json::parse(outside.body)["message"], "Path outside allowed directories");
}

TEST(ApiGet, ConstantRepliesAreExact) {
  testing::ApiRoot api;
  // Differs from the 3000 that ApiRoot builds with, which shows that the health reply reads the
  // port from the state.
  api.state.port = 4321;
  const auto body = [&](std::string_view name) {
    // std::get throws for an admitted operation, so these names must be answered at once, without
    // a task.
    return std::get<ApiReply>(api_get_info(api.state, name)).body;
  };
  EXPECT_EQ(body("health"),
            R"({"app":"VellamoraVFX Media Suite","mode":"web-app-server","ok":true,"port":4321,)"
            R"("runtime":"brisa-native"})");
  EXPECT_EQ(body("app-version"),
            R"({"sourceVersion":"1.1.11","updateCheckEnabled":false,"version":"2.0.8"})");
  const Json update = Json::parse(body("check-for-update"));
  EXPECT_EQ(update["enabled"], false);
  EXPECT_EQ(update["updateAvailable"], false);
  EXPECT_EQ(update["reason"], "Web app server mode does not check for app updates");
  // The time changes from call to call, so its length is checked instead of its value.
  EXPECT_EQ(update["checkedAt"].get<std::string>().size(), 24u);
  EXPECT_EQ(refusal_of(api_get_info(api.state, "convert")),
            std::pair(404u, std::string("Unknown API route")));
  // health is a good name for GET but unknown to DELETE: each handler has its own names.
  EXPECT_EQ(refusal_of(api_delete(api.state, "health")),
            std::pair(404u, std::string("Unknown API route")));
}

}  // namespace
}  // namespace vlmr
