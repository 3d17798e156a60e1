// What a browser sends: another site's page on a second loopback port, and
// a page loaded under a rebinding host name, against a running server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_server.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const char* kChromium = "/usr/bin/chromium";

// The whole test's time for its browser loads, well inside the test's own
// limit: on a loaded machine one start of chromium alone can take minutes,
// so a slow load may use what the others left.
constexpr std::chrono::seconds kBrowserTime{540};

// Loads `url` in headless chromium and returns the page's DOM once its
// scripts have had their time; the load ends by `deadline`.
std::string load_in_chromium(const fs::path& profile, const std::string& url,
                             std::chrono::steady_clock::time_point deadline) {
  auto out = run_tool_with_limits(
      kChromium,
      {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--user-data-dir=" + profile.native(), "--host-resolver-rules=MAP rebind.test 127.0.0.1",
       "--virtual-time-budget=5000", "--dump-dom", url},
      CancelFlag{},
      std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                         std::chrono::seconds(1)),
      1 << 22);
  if (!out) {
    ADD_FAILURE() << "chromium failed: " << out.error();
    return "";
  }
  return out->std_out;
}

TEST(ApiBrowser, OtherOriginsAndRebindingAreRefused) {
  // The check is about browsers: without one it fails rather than skips.
  ASSERT_TRUE(fs::exists(kChromium)) << "chromium is missing; scripts/setup installs it";
  const auto deadline = std::chrono::steady_clock::now() + kBrowserTime;
  testing::TempDir work;
  // A stand-in yt-dlp leaves a mark whenever anything resolves the tools.
  const fs::path marker = work / "tools-resolved";
  testing::write_file(work / "yt-dlp",
                      "#!/bin/sh\ntouch '" + marker.native() + "'\necho 2023.03.04\n");
  fs::permissions(work / "yt-dlp", fs::perms::owner_all);
  testing::ScopedEnv ytdlp("VLMR_YT-DLP", (work / "yt-dlp").native());
  testing::ApiServer server;
  testing::write_file(server.media / "clip.mov", "not really");
  const std::string api = "http://127.0.0.1:" + std::to_string(server.port);

  // The other site: a page served by python on its own loopback port.
  const fs::path site = work / "site";
  testing::write_file(
      site / "index.html",
      "<html><body><div id=out>start</div>\n"
      "<img id=probe src='" +
          api +
          "/api/check-binaries' "
          "onload=\"document.getElementById('out').textContent+=' img-loaded'\" "
          "onerror=\"document.getElementById('out').textContent+=' img-refused'\">\n"
          "<script>\n"
          "fetch('" +
          api +
          "/api/detect-sequence', {method: 'POST', mode: 'no-cors', "
          "body: JSON.stringify({filePath: '" +
          (server.media / "clip.mov").native() +
          "'})})\n"
          "  .then(() => { document.getElementById('out').textContent += ' post-sent'; })\n"
          "  .catch(() => { document.getElementById('out').textContent += ' post-failed'; });\n"
          "fetch('" +
          api +
          "/api/health').then(r => r.text())\n"
          "  .then(t => { document.getElementById('out').textContent += ' read:' + t; })\n"
          "  .catch(() => { document.getElementById('out').textContent += ' read-blocked'; });\n"
          "</script></body></html>\n");
  const std::string serve_site = R"(
import http.server, socketserver, sys, threading, functools, os, time
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
def stop_when_told(httpd):
    deadline = time.time() + 600
    while not os.path.exists(sys.argv[3]) and time.time() < deadline:
        time.sleep(0.1)
    httpd.shutdown()
with socketserver.TCPServer(("127.0.0.1", 0), handler) as httpd:
    print(httpd.server_address[1], flush=True)
    threading.Thread(target=stop_when_told, args=(httpd,)).start()
    httpd.serve_forever()
)";
  testing::write_file(work / "site.py", serve_site);
  // The site server runs beside chromium and stops by itself.
  const fs::path port_file = work / "site.port";
  std::thread site_thread([&] {
    (void)run_tool_with_limits(
        "/bin/sh",
        {"-c", "exec python3 \"$0\" x \"$1\" \"$3\" > \"$2\"", (work / "site.py").native(),
         site.native(), port_file.native(), (work / "site.stop").native()},
        CancelFlag{}, std::chrono::seconds(600), 1 << 16);
  });
  struct StopSite {
    fs::path stop;
    std::thread& thread;
    ~StopSite() {
      testing::write_file(stop, "");
      if (thread.joinable()) thread.join();
    }
  } stop_site{work / "site.stop", site_thread};
  std::string site_port;
  for (int i = 0; i < 600 && site_port.empty(); ++i) {
    site_port = testing::read_file(port_file);
    if (site_port.find('\n') == std::string::npos) site_port.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(site_port.empty()) << "the other site did not start";
  site_port.pop_back();

  const std::string page =
      load_in_chromium(work / "profile1", "http://127.0.0.1:" + site_port + "/", deadline);
  // What the page's own scripts saw, written into its first element.
  const auto out_begin = page.find("<div id=\"out\">");
  ASSERT_NE(out_begin, std::string::npos) << page;
  const std::string seen = page.substr(out_begin, page.find("</div>", out_begin) - out_begin);
  EXPECT_THAT(seen, HasSubstr("img-refused"));
  EXPECT_THAT(seen, HasSubstr("read-blocked"));
  // DNS rebinding: the browser believes it talks to rebind.test.
  const std::string rebound = load_in_chromium(
      work / "profile2", "http://rebind.test:" + std::to_string(server.port) + "/", deadline);
  EXPECT_THAT(rebound, HasSubstr("Only same-origin loopback requests are allowed"));
  EXPECT_THAT(
      load_in_chromium(work / "profile3",
                       "http://rebind.test:" + std::to_string(server.port) + "/api/check-binaries",
                       deadline),
      HasSubstr("Only same-origin loopback requests are allowed"));

  // Nothing ran: no tool was resolved and no operation logged a line.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_THAT(server.err(), ::testing::Not(HasSubstr("[API]")));
  // The same request from a local client does resolve the tools.
  EXPECT_EQ(server.get("/api/check-binaries").status, 200);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace vlmr
