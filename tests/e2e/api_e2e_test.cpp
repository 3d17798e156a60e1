// The HTTP API of the built program, driven the way scripts and agents
// drive it: curl for routes, python3 for raw bytes, SIGINT to stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "api_server.h"
#include "program_run.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ApiServer;
using ::testing::HasSubstr;

// The guard's whole 403 body, in the same shape error_body builds. The tests compare it byte for
// byte, so a changed word, another key order or an extra field in the reply fails them.
const std::string kRefused =
    R"({"error":"Only same-origin loopback requests are allowed","message":"Only )"
    R"(same-origin loopback requests are allowed","ok":false,"success":false})";

// dump() without arguments writes no spaces, and Json's default object type sorts its keys, so
// error_body("x") gives {"error":"x","message":"x","ok":false,"success":false}. Korean messages
// stay plain UTF-8, since dump() escapes non-ASCII text only when asked to.
std::string error_body(std::string_view message) {
  return Json{{"error", message}, {"message", message}, {"ok", false}, {"success", false}}.dump();
}

// A port nobody listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves sin_port at 0, which asks the kernel to choose an unused port at bind.
  // getsockname then reads back the one it chose. The socket is closed before the return, so the
  // server under test can bind that number itself.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // The kernel fills in the port in network byte order, so it has to be swapped back before it is
  // used as a number or printed into an option.
  return ntohs(address.sin_port);
}

// Encodes a synthetic 160x120 test pattern at 25 frames a second, so the default clip holds 25
// frames. ffmpeg is named by its full path, so tests that point VLMR_FFMPEG at a fake tool still
// get a real clip.
void make_clip(const fs::path& path, int seconds = 1) {
  auto made = run_tool_with_limits(
      "/usr/bin/ffmpeg",
      {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=160x120:rate=25:duration=" + std::to_string(seconds), "-c:v", "libx264",
       "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.native()},
      CancelFlag{}, std::chrono::seconds(120), 1 << 20);
  // ASSERT_TRUE returns from the function it stands in, which is why this helper must return void.
  // A failure here is recorded, but the calling test goes on after the call.
  ASSERT_TRUE(made.ok()) << made.error();
}

TEST(ApiServe, OptionsExitsAndBanner) {
  testing::TempDir dir;
  const auto help = run_program({"serve", "--root", (dir / "r").native(), "--help"}, dir.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, ::testing::StartsWith("VLMR Encoder Brisa HTTP API\n"));
  // Help wins over the --root given before it: the program exits without creating that folder.
  EXPECT_FALSE(fs::exists(dir / "r"));
  const auto missing = run_program({"serve", "--port"}, dir.path());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Missing value for --port\n");
  // 70000 lies above 65535, the highest TCP port. The whole of stderr is compared, so nothing may
  // be printed beside the message.
  EXPECT_EQ(run_program({"serve", "--port", "70000"}, dir.path()).err, "Invalid port\n");
  EXPECT_EQ(run_program({"serve", "--nope", "1"}, dir.path()).err, "Unknown serve option --nope\n");

  // A symlinked output is refused.
  fs::create_directories(dir / "s");
  fs::create_directories(dir / "away");
  // The link sits inside root "s" but resolves to its sibling "away", so the check has to follow
  // links instead of comparing path text.
  fs::create_directory_symlink(dir / "away", dir / "s/output");
  const auto linked = run_program({"serve", "--root", (dir / "s").native()}, dir.path());
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_EQ(linked.err, "API data directories must stay inside the configured root\n");

  // "+P" and "0P" both serve on P; a busy port gives the system's text and
  // no banner.
  const int port = free_port();
  // For port 40000 the forms are "+40000" and "040000", so a leading zero must not mean octal.
  // Both passes use the same port, so the server of the first has to be stopped before the second
  // starts.
  for (const std::string& form : {"+" + std::to_string(port), "0" + std::to_string(port)}) {
    ApiServer server({"--port", form});
    EXPECT_EQ(server.port, port);
    EXPECT_EQ(server.get("/api/health").status, 200);
    if (form[0] == '0') {
      // Runs while the server of this pass still holds the port, so the bind fails and the process
      // has to exit by itself with code 1.
      ApiServer busy({"--port", std::to_string(port)}, false);
      EXPECT_EQ(busy.wait_exit(), 1);
      EXPECT_THAT(busy.err(), HasSubstr("Address already in use"));
      EXPECT_THAT(busy.err(), ::testing::Not(HasSubstr("Brisa API")));
    }
    EXPECT_EQ(server.stop(), 0);
  }
}

// The refused headers show that the guard compares text and does not normalize it: capitals, a
// zero before the port, a dot after the host name or a slash after the origin are each enough for
// a 403, even where the address means this very server.
TEST(ApiServe, GuardRoutesAndExactReplies) {
  ApiServer server;
  const std::string p = std::to_string(server.port);
  // The guard runs first, also on unknown paths.
  for (const std::vector<std::string>& headers : std::vector<std::vector<std::string>>{
           {"-H", "Host: localhost"},
           {"-H", "Host: LOCALHOST:" + p},
           {"-H", "Host: 127.0.0.1:0" + p},
           {"-H", "Host: [::1]:" + p},
           {"-H", "Host: localhost.:" + p},
           {"-H", "Host: localhost:1"},
           {"-H", "Origin: http://127.0.0.1:" + p + "/"},
           {"-H", "Origin: https://127.0.0.1:" + p},
           {"-H", "Origin: null"},
           {"-H", "Origin;"},
           {"-H", "Origin: http://evil.example"},
           {"-H", "Sec-Fetch-Site: cross-site"},
       }) {
    for (const char* path : {"/api/health", "/no/such/path"}) {
      // Each path works on its own copy of the arguments; appending to the shared list would send
      // the second request to both URLs.
      auto args = headers;
      args.push_back(server.url(path));
      const auto reply = server.curl(args);
      // headers[1] is the header text after -H, so a failure names the header and path that got
      // through.
      EXPECT_EQ(reply.status, 403) << headers[1] << " " << path;
      EXPECT_EQ(reply.body, kRefused);
    }
  }
  // With nothing after the colon curl leaves the header out, so this request has no Host at all.
  // "Origin;" in the list above is different: curl then sends the header with an empty value.
  EXPECT_EQ(server.get("/api/health", {"-H", "Host:"}).status, 403);
  EXPECT_EQ(server.get("/api/health", {"-H", "Origin: http://localhost:" + p}).status, 200);

  EXPECT_EQ(server.get("/").body,
            R"({"app":"VLMR Encoder Brisa","health":"/api/health","mode":"web-app-server",)"
            R"("ui":"Use the native desktop app"})");
  // An unknown GET path gives 404 with an empty body, unlike an unknown POST route under /api,
  // which answers with a JSON error. A known path with the wrong method gives 405, also empty.
  const auto missing = server.get("/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  const auto wrong = server.curl({"-X", "PUT", server.url("/api/health")});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "");
  const auto head = server.curl({"-I", server.url("/api/health")});
  EXPECT_EQ(head.status, 200);
  // The byte FF cannot occur in UTF-8, so the path cannot be decoded. The reply is plain text, not
  // the JSON error shape.
  const auto bad = server.get("/api/%FF");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.content_type, HasSubstr("text/plain"));

  EXPECT_EQ(server.get("/api/health").body,
            R"({"app":"VellamoraVFX Media Suite","mode":"web-app-server","ok":true,"port":)" + p +
                R"(,"runtime":"brisa-native"})");
  EXPECT_EQ(server.get("/api/app-version").body,
            R"({"sourceVersion":"1.1.11","updateCheckEnabled":false,"version":"2.0.8"})");
  // The time differs on each run, so only its form is checked: [0-9:]{8} matches a time such as
  // 12:34:56, and the milliseconds must read .000.
  EXPECT_THAT(server.get("/api/check-for-update").body,
              ::testing::MatchesRegex(
                  R"(\{"checkedAt":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.000Z","enabled":false,)"
                  R"("reason":"Web app server mode does not check for app updates",)"
                  R"("updateAvailable":false\})"));
  const Json tools = server.get("/api/check-binaries").json();
  EXPECT_EQ(tools["ffmpeg"], true);
  EXPECT_EQ(tools.size(), 4u);
  EXPECT_EQ(server.curl({"-X", "DELETE", server.url("/api/youtube-preview-cache")}).status, 200);
  // "abc" is a well-formed ID without a cached file, while the dot in "a.b" already fails the ID
  // check, so the two errors differ.
  EXPECT_EQ(server.get("/youtube-preview-cache/abc/proxy.mp4").body, error_body("Proxy not found"));
  EXPECT_EQ(server.get("/youtube-preview-cache/a.b/proxy.mp4").body,
            error_body("Invalid proxy ID"));

  // A refused request's body is never read: the reply comes while the
  // client still holds back its declared megabyte.
  const std::string raw = server.python(R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST /api/convert-paths HTTP/1.1\r\nHost: evil:1\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n")
s.settimeout(30)
print(s.recv(4096).decode().split("\r\n")[0])
)");
  // The script prints only the status line. A server that waited for the body would let recv run
  // into its 30 second timeout, and no status would be printed.
  EXPECT_THAT(raw, HasSubstr("403"));
  EXPECT_EQ(server.stop(), 0);
}

TEST(ApiServe, FileRoutes) {
  ApiServer server;
  // The name holds a space and a non-ASCII letter, so the route must decode %20 and the two UTF-8
  // bytes %C3%A9 before it looks for the file.
  testing::write_file(server.root / "output/a b/é.mp4", std::string(1000, 'v'));
  fs::create_directories(server.root / "output/folder");
  testing::write_file(server.dir / "outside.mp4", "secret");
  // The target lies beside the root, not in it, so following this link would serve a file from
  // outside the output folder.
  fs::create_symlink(server.dir / "outside.mp4", server.root / "output/link.mp4");
  const auto whole = server.get("/output/a%20b/%C3%A9.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.content_type, "video/mp4");
  EXPECT_EQ(whole.body.size(), 1000u);
  // Byte ranges include both ends, so 0-99 asks for 100 bytes.
  const auto part = server.get("/output/a%20b/%C3%A9.mp4", {"-r", "0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);
  // The file was written just now, which is before 2100, so it counts as unchanged and 304 is due.
  const auto fresh = server.get("/output/a%20b/%C3%A9.mp4",
                                {"-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"});
  EXPECT_EQ(fresh.status, 304);
  for (const char* bad : {"/output/../root/x", "/output/%2e%2e/x", "/output/..%2fx"}) {
    // Without --path-as-is curl would resolve the ".." itself, and the server would not see it.
    // The three paths spell the parent step plainly, with encoded dots and with an encoded slash.
    const auto reply = server.get(bad, {"--path-as-is"});
    EXPECT_EQ(reply.status, 403) << bad;
    EXPECT_EQ(reply.body, error_body("Invalid file path")) << bad;
  }
  // A missing file, a folder and a link leading out of the folder get the same reply, so a client
  // cannot tell them apart.
  for (const char* missing : {"/output/none.mp4", "/output/folder", "/output/link.mp4"}) {
    const auto reply = server.get(missing);
    EXPECT_EQ(reply.status, 404) << missing;
    EXPECT_EQ(reply.body, error_body("File not found")) << missing;
  }
  EXPECT_EQ(server.stop(), 0);
}

TEST(ApiServe, PostBodyLimitsAndChecks) {
  ApiServer server;
  // curl labels --data-binary as form data unless told otherwise, so this is refused for its type
  // although the body is valid JSON.
  const auto plain = server.curl({"--data-binary", "{}", server.url("/api/convert-paths")});
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, error_body("Expected request with `Content-Type: application/json`"));
  // The body is parsed before the route is looked up: the same unknown route gives 400 for "{" and
  // the unknown-route error for "{}".
  const auto broken = server.post_json("/api/nope", "{");
  EXPECT_EQ(broken.status, 400);
  EXPECT_THAT(broken.json()["message"].get<std::string>(),
              ::testing::StartsWith("Failed to parse the request body as JSON: "));
  EXPECT_EQ(server.post_json("/api/nope", "{}").body, error_body("Unknown or pending API route"));
  EXPECT_EQ(server.post_json("/api/convert-paths", "[]").body,
            error_body("JSON body and options must be objects"));
  // 100,000 nested arrays are balanced JSON, yet must end in a 400 and not exhaust the parser's
  // stack. curl reads the body from a file because 200,000 bytes exceed the 128 KiB that Linux
  // allows for one argument.
  testing::write_file(server.dir / "deep.json",
                      std::string(100000, '[') + std::string(100000, ']'));
  const auto deep =
      server.curl({"-H", "Content-Type: application/json", "--data-binary",
                   "@" + (server.dir / "deep.json").native(), server.url("/api/nope")});
  EXPECT_EQ(deep.status, 400);
  const auto scene = server.post_json("/api/analyze-scene-cuts", R"({"sourcePath":"/etc/passwd"})");
  EXPECT_EQ(scene.status, 403);
  EXPECT_EQ(scene.body, error_body("분석할 수 없는 소스 경로입니다."));

  // Exactly the limit passes (a well-formed body with an unknown name);
  // one byte more is refused, chunked too.
  const std::size_t limit = 10485760;
  // Builds a JSON object of exactly size bytes. The opening takes 8 bytes and the closing 2, so
  // the limit gets 10485750 letters x between them. Size must be at least 10, or the unsigned
  // subtraction wraps around.
  const auto body_of = [](std::size_t size) {
    std::string text = R"({"pad":")";
    text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
  };
  testing::write_file(server.dir / "at.json", body_of(limit));
  testing::write_file(server.dir / "over.json", body_of(limit + 1));
  // Posts to an unknown route on purpose: 404 then means that the body was read in full and
  // parsed, and no operation starts.
  const auto post_file = [&](const char* name, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-H", "Content-Type: application/json", "--data-binary",
                                     "@" + (server.dir / name).native()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server.url("/api/nope"));
    return server.curl(args);
  };
  EXPECT_EQ(post_file("at.json", {}).status, 404);
  const std::string too_large =
      error_body("Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(post_file("over.json", {}).body, too_large);
  // A chunked request declares no length in advance, so here the limit has to be enforced by
  // counting the bytes as they come in.
  EXPECT_EQ(post_file("at.json", {"-H", "Transfer-Encoding: chunked"}).status, 404);
  EXPECT_EQ(post_file("over.json", {"-H", "Transfer-Encoding: chunked"}).body, too_large);
  EXPECT_EQ(server.stop(), 0);
}

TEST(ApiServe, OperationsOnRealMedia) {
  ApiServer server;
  make_clip(server.media / "one.mp4");
  make_clip(server.media / "two.mp4");
  for (int frame = 1001; frame <= 1002; ++frame)
    testing::write_file(server.media / ("shot." + std::to_string(frame) + ".EXR"), "exr");

  const auto converted = server.post_json(
      "/api/convert-paths", Json{{"filePaths", {(server.media / "one.mp4").native()}}}.dump());
  ASSERT_EQ(converted.status, 200) << converted.body;
  const Json result = converted.json();
  EXPECT_EQ(result["command"], "convert");
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["success"], true);
  EXPECT_FALSE(result.contains("schemaVersion"));
  // The reply carries a resolved path, so the expected folder is made canonical too; otherwise a
  // link in the path of the temporary folder would make equal folders compare as different.
  const fs::path output = result["outputPath"].get<std::string>();
  EXPECT_EQ(output.parent_path(), fs::canonical(server.root / "output"));
  EXPECT_TRUE(fs::is_regular_file(output));
  EXPECT_THAT(server.err(), HasSubstr("[API] "));

  const auto grid = server.post_json(
      "/api/create-grid",
      Json{
          {"filePaths", {(server.media / "one.mp4").native(), (server.media / "two.mp4").native()}}}
          .dump());
  ASSERT_EQ(grid.status, 200) << grid.body;
  EXPECT_TRUE(fs::exists(grid.json()["outputPath"].get<std::string>()));

  EXPECT_EQ(server.post_json("/api/convert-paths", R"({"filePaths":[]})").body,
            error_body("Select between 1 and 256 files"));
  // The same clip was accepted above, so the refusal comes from ocioConfig: paths inside the
  // options must also lie in an allowed input folder.
  const auto outside = server.post_json("/api/convert-paths",
                                        Json{{"filePaths", {(server.media / "one.mp4").native()}},
                                             {"options", {{"ocioConfig", "/etc/hostname"}}}}
                                            .dump());
  EXPECT_EQ(outside.body, error_body("Source is outside the allowed input directories"));

  // One frame is enough to get the whole sequence, in frame order and as resolved paths. The files
  // hold only the text "exr", so detection cannot depend on image data, and the capital extension
  // must be kept.
  const auto frames = server.post_json(
      "/api/detect-sequence", Json{{"filePath", (server.media / "shot.1001.EXR").native()}}.dump());
  EXPECT_EQ(frames.json(), Json::array({(fs::canonical(server.media) / "shot.1001.EXR").native(),
                                        (fs::canonical(server.media) / "shot.1002.EXR").native()}));
  const auto spaces = server.post_json("/api/ocio-colorspaces", "{}");
  EXPECT_EQ(spaces.json()["ok"], true);
  EXPECT_EQ(server.stop(), 0);
}

TEST(ApiServe, SlotsAndShutdownWithOperationsRunning) {
  testing::TempDir fakes;
  // The variables must be set before ApiServer starts the program, since a process receives its
  // environment at the start.
  testing::ScopedEnv ytdlp("VLMR_YT-DLP", std::string(VLMR_TEST_FAKES) + "/fake-yt-dlp");
  testing::ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "sleep");
  testing::ScopedEnv started("VLMR_FAKE_STARTED", (fakes / "started").native());
  // The downloads must outlast the start of all four on a busy machine; the
  // shutdown below kills them long before.
  testing::ScopedEnv hold("VLMR_FAKE_SLEEP_SECONDS", "600");
  ApiServer server;
  // Four downloads hold the four media slots.
  std::vector<std::thread> clients;
  // Sized before the threads start: each one writes only its own element, so no lock is needed,
  // but the vector must not grow while they run. They capture i by value because the loop goes on
  // changing it.
  std::vector<testing::HttpResult> replies(4);
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      replies[i] = server.post_json(
          "/api/download-video",
          R"({"url":"https://www.youtube.com/watch?v=dQw4w9WgXcQ","quality":"best"})");
    });
  }
  // Waits for all four downloads to run: a request sent to see whether the
  // slots are taken would itself take one while it runs.
  const auto running = [&] {
    // The file does not exist until the first fake download starts. Each start counts as one line,
    // so four newlines mean four running downloads.
    const std::string text =
        fs::exists(fakes / "started") ? testing::read_file(fakes / "started") : std::string();
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && running() < 4)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(running(), 4);
  // "{}" names no file, yet the answer is about the slots, so the slot check comes before the
  // check of the fields.
  EXPECT_EQ(server.post_json("/api/detect-sequence", "{}").body,
            error_body("Four media requests are already running"));
  // The tool check needs a media slot and is turned away; the health check needs none and still
  // answers.
  EXPECT_EQ(server.get("/api/check-binaries").status, 503);
  EXPECT_EQ(server.get("/api/health").status, 200);

  // SIGINT: every running operation is cancelled and replies, then the
  // server exits 0.
  EXPECT_EQ(server.stop(), 0);
  // The replies may be read only after the joins, which guarantee that each thread has finished
  // writing its own.
  for (auto& client : clients) client.join();
  for (const auto& reply : replies) {
    // A cancelled download answers 500, while a cancelled conversion answers 400 in the next test.
    // The message is the Korean word for "cancelled".
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(reply.json()["message"], "취소됨") << reply.body;
  }
}

TEST(ApiServe, ClientThatLeavesStopsItsConversion) {
  testing::TempDir fakes;
  testing::ScopedEnv ffmpeg("VLMR_FFMPEG", std::string(VLMR_TEST_FAKES) + "/misbehave");
  testing::ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
  testing::ScopedEnv pid_file("VLMR_FAKE_PID_FILE", (fakes / "pid").native());
  ApiServer server;
  make_clip(server.media / "one.mp4");
  const std::string body = Json{{"filePaths", {(server.media / "one.mp4").native()}}}.dump();
  testing::write_file(fakes / "body.json", body);
  // The client gives up once its conversion has started, however long the
  // start takes on a busy machine: cancelling the run kills curl, which
  // closes the connection.
  CancelFlag leave;
  std::thread client([&] {
    (void)run_tool_with_limits(
        "/usr/bin/curl",
        {"-s", "-H", "Content-Type: application/json", "--data-binary",
         "@" + (fakes / "body.json").native(), server.url("/api/convert-paths")},
        leave, std::chrono::seconds(300), 1 << 20);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (!fs::exists(fakes / "pid") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Set even when the wait above ran out, so that curl ends and join() returns. The assertion on
  // the pid file comes only afterwards.
  leave.set();
  client.join();
  ASSERT_TRUE(fs::exists(fakes / "pid"));
  const pid_t child = testing::wait_for_pid_file(fakes / "pid");
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 sends nothing and only asks whether the process exists. An ended child still counts
    // until it is reaped, so this also shows that it was collected. The loop allows 100 * 50 ms,
    // or 5 seconds.
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the tool outlived its client";
  // The slot frees once the operation has returned; nothing partial stays.
  bool free = false;
  for (int i = 0; i < 100 && !free; ++i) {
    free = server.get("/api/check-binaries").status == 200;
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(free);
  // The iterator skips only "." and "..", so hidden partial files are reported as well.
  for (const auto& entry : fs::directory_iterator(server.root / "output"))
    ADD_FAILURE() << "left behind: " << entry.path();

  // SIGINT during a conversion: the conversion is cancelled, its client
  // still gets the reply, then the server exits 0.
  fs::remove(fakes / "pid");
  testing::HttpResult reply;
  // The old pid file was removed first, so its return shows that this second conversion has
  // reached the tool and the SIGINT lands in the middle of it.
  std::thread waiting([&] { reply = server.post_json("/api/convert-paths", body); });
  for (int i = 0; i < 1200 && !fs::exists(fakes / "pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.stop(), 0);
  waiting.join();
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(reply.json()["message"], "취소됨") << reply.body;
}

// What a killed server left (an upload folder, a half encode and its
// operation's tool names in the output folder) is removed when a server
// starts again on the same root.
TEST(ApiServe, RestartAfterAKillSweepsWhatTheKilledServerLeft) {
  testing::TempDir fakes;
  testing::ScopedEnv ffmpeg("VLMR_FFMPEG", std::string(VLMR_TEST_FAKES) + "/misbehave");
  testing::ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
  testing::ScopedEnv pid_file("VLMR_FAKE_PID_FILE", (fakes / "pid").native());
  ApiServer killed;
  make_clip(killed.media / "one.mp4");
  testing::write_file(fakes / "body.json",
                      Json{{"filePaths", {(killed.media / "one.mp4").native()}}}.dump());
  std::thread client([&] {
    (void)run_tool_with_limits(
        "/usr/bin/curl",
        {"-s", "-H", "Content-Type: application/json", "--data-binary",
         "@" + (fakes / "body.json").native(), killed.url("/api/convert-paths")},
        CancelFlag{}, std::chrono::seconds(300), 1 << 20);
  });
  // 4800 * 50 ms is 240 seconds, which stays below the 300 seconds curl is given, so the request
  // is still open when the wait ends.
  for (int i = 0; i < 4800 && !fs::exists(fakes / "pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(fakes / "pid"));
  // An upload the killed server was receiving.
  fs::create_directories(killed.root / "uploads" / "request_Ab12Cd");
  testing::write_file(killed.root / "uploads" / "request_Ab12Cd" / "part.mp4", "partial");
  ::kill(killed.pid, SIGKILL);
  // SIGKILL cannot be caught, so the server gets no chance to tidy up. A process ended by a signal
  // has no exit code, and wait_exit reports -1.
  EXPECT_EQ(killed.wait_exit(), -1);
  client.join();
  // Lists the entries of the output folder whose names start with a dot. It reads the folder anew
  // on each call, so it serves both before and after the restart.
  auto hidden_outputs = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(killed.root / "output"))
      if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path());
    return names;
  };
  // The half encode, and the folder of the killed operation's tool names.
  ASSERT_EQ(hidden_outputs().size(), 2u);

  // The new server is given the old one's root. Once it answers the health check the leftovers
  // must be gone; the uploads folder itself stays and is only emptied.
  ApiServer restarted({"--root", killed.root.native()});
  EXPECT_EQ(restarted.get("/api/health").status, 200) << restarted.err();
  EXPECT_THAT(hidden_outputs(), ::testing::IsEmpty());
  EXPECT_TRUE(fs::is_empty(killed.root / "uploads"));
}

TEST(ApiServe, Uploads) {
  ApiServer server;
  // The clip lies outside the media folder: an upload brings its own bytes, so the rule about
  // input folders does not apply to it.
  make_clip(server.dir / "clip.mov");
  const auto converted = server.curl({"-F", "files=@" + (server.dir / "clip.mov").native(), "-F",
                                      "conversionType=video-to-mp4", server.url("/convert")});
  ASSERT_EQ(converted.status, 200) << converted.body;
  EXPECT_EQ(converted.json()["message"], "변환 성공!");
  // By the time the client has its reply, the folder that held the upload has been removed.
  EXPECT_TRUE(fs::is_empty(server.root / "uploads"));

  const auto huge = server.python(R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST /convert HTTP/1.1\r\nHost: 127.0.0.1:" + sys.argv[1].encode() + b"\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 54975581388801\r\n\r\n")
s.settimeout(30)
print(s.recv(4096).decode())
)");
  // The declared length is 50 * 1024^4 + 1, one byte more than 50 TiB. No body follows, so the
  // refusal has to come from the header alone.
  EXPECT_THAT(huge, HasSubstr("413"));
  EXPECT_THAT(huge, HasSubstr("Upload request is too large"));
  // A body that is not multipart gives 400 here, not the 415 of the JSON routes.
  EXPECT_EQ(
      server.curl({"-H", "Content-Type: text/plain", "--data-binary", "x", server.url("/convert")})
          .status,
      400);

  // Two uploads that never finish hold both upload slots; a third is
  // refused at once, and a client dying mid-part leaves no request folder.
  const auto held = server.python(R"(
import socket, sys, time, os, json, urllib.request
port = sys.argv[1]
def start():
    s = socket.create_connection(("127.0.0.1", int(port)))
    s.sendall(b"POST /convert HTTP/1.1\r\nHost: 127.0.0.1:" + port.encode() + b"\r\nContent-Type: multipart/form-data; boundary=B\r\nTransfer-Encoding: chunked\r\n\r\n")
    part = b'--B\r\nContent-Disposition: form-data; name="files"; filename="a\x00b.mov"\r\n\r\n'
    part = b'--B\r\nContent-Disposition: form-data; name="files"; filename="x.mov"\r\n\r\n' + b"v" * 1000
    s.sendall(hex(len(part))[2:].encode() + b"\r\n" + part + b"\r\n")
    return s
a, b = start(), start()
time.sleep(0.5)
req = urllib.request.Request("http://127.0.0.1:%s/convert" % port, data=b"--B--\r\n", method="POST",
    headers={"Content-Type": "multipart/form-data; boundary=B"})
try:
    urllib.request.urlopen(req)
except urllib.error.HTTPError as e:
    print(e.code, e.read().decode())
a.close(); b.close()
)");
  // Neither held upload sends the closing zero-length chunk, so the server keeps waiting for more.
  // urllib raises an exception for the 503, and the script prints the code and body from it.
  EXPECT_THAT(held, HasSubstr("503"));
  EXPECT_THAT(held, HasSubstr("Two uploads are already running"));
  bool empty = false;
  // The server notices the closed sockets in its own time, so the folder may take up to 40 * 50
  // ms, or 2 seconds, to empty.
  for (int i = 0; i < 40 && !empty; ++i) {
    empty = fs::is_empty(server.root / "uploads");
    if (!empty) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(empty);

  // The request is sent as raw bytes because a program argument ends at the first NUL, so curl
  // could not be handed this filename.
  const auto nul = server.python(R"(
import socket, sys
port = sys.argv[1]
body = b'--B\r\nContent-Disposition: form-data; name="files"; filename="a\x00b.mov"\r\n\r\nv\r\n--B--\r\n'
s = socket.create_connection(("127.0.0.1", int(port)))
s.sendall(b"POST /convert HTTP/1.1\r\nHost: 127.0.0.1:" + port.encode() + b"\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
s.settimeout(30)
print(s.recv(4096).decode())
)");
  EXPECT_THAT(nul, HasSubstr("Unsafe upload filename"));
  EXPECT_EQ(server.stop(), 0);
}

TEST(ApiServe, IdleAndSlowClientsDoNotHoldShutdown) {
  ApiServer server;
  // One idle keep-alive connection and one still sending its headers.
  const fs::path ready = server.dir / "ready";
  // The path is put in front as a Python assignment, since the raw string below cannot take in C++
  // values. The script creates that file once both connections are set up.
  const std::string script = "ready = '" + ready.native() + "'\n" + R"(
import socket, sys, time, subprocess
port = int(sys.argv[1])
idle = socket.create_connection(("127.0.0.1", port))
idle.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
idle.recv(4096)
slow = socket.create_connection(("127.0.0.1", port))
slow.sendall(b"GET /api/health HTTP/1.1\r\nHo")
open(ready, "w").close()
time.sleep(1)
)";
  std::thread holder([&] { server.python(script); });
  for (int i = 0; i < 1200 && !fs::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(std::chrono::seconds(30)), 0);
  // Eight seconds is less than the ten second grace period measured in the next test, so shutdown
  // cannot have waited that period out for these connections.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
  holder.join();
}

}  // namespace
}  // namespace vlmr

namespace vlmr {
namespace {

TEST(ApiServe, ShutdownGivesRequestsInFlightAGracePeriod) {
  // A tool check whose yt-dlp never answers its version probe: the check
  // does not look at cancel flags, so only the grace period ends it.
  testing::TempDir work;
  const fs::path started = work / "started";
  // The fake touches its file before it sleeps, so the file's existence means that the probe is
  // running and a request is in flight.
  testing::write_file(work / "yt-dlp", "#!/bin/sh\ntouch '" + started.native() + "'\nsleep 60\n");
  fs::permissions(work / "yt-dlp", fs::perms::owner_all);
  testing::ScopedEnv ytdlp("VLMR_YT-DLP", (work / "yt-dlp").native());
  ApiServer server;
  // Its client is cut off at the end of the grace period (curl fails).
  std::thread client([&] {
    (void)run_tool_with_limits("/usr/bin/curl",
                               {"-s", "--max-time", "60", server.url("/api/check-binaries")},
                               CancelFlag{}, std::chrono::seconds(90), 1 << 20);
  });
  for (int i = 0; i < 1200 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(started));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(), 0);
  const auto took = std::chrono::steady_clock::now() - begin;
  // Ten seconds of grace, well before the probe's own 20 s limit.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(19));
  client.join();
}

}  // namespace
}  // namespace vlmr

namespace vlmr {
namespace {

TEST(ApiServe, HeadersUnfinishedAfterThirtySecondsCloseTheConnection) {
  ApiServer server;
  // The header is cut off after "Ho" and nothing more is sent, so recv returns only when the
  // server replies or closes, or when the script's own 120 seconds run out.
  const std::string closed_after = server.python(R"(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /api/health HTTP/1.1\r\nHo")
start = time.time()
s.settimeout(120)
try:
    data = s.recv(4096)
except OSError:
    data = b""
print(int(time.time() - start), len(data))
)");
  // The script prints two numbers, such as "30 0", and atoi stops at the space, so this is the
  // elapsed time. int() cuts off fractions, so 29.9 seconds arrives as 29, which the lower bound
  // allows.
  const int seconds = std::atoi(closed_after.c_str());
  EXPECT_GE(seconds, 29) << closed_after;
  // 100 lies below the script's 120 second timeout, so a connection that stayed open would fail
  // here.
  EXPECT_LT(seconds, 100) << closed_after;
  EXPECT_EQ(server.get("/api/health").status, 200);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace vlmr
