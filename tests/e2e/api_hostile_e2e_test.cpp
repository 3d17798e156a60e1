// The server under a hostile local client: inputs swapped while they are
// converted, every stop signal, bodies that stall, descriptor exhaustion and
// the smaller request tricks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "api_server.h"
#include "e2e/program_run.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ApiServer;
using ::testing::HasSubstr;

// Makes one second of a generated pattern, 25 frames. The tests tell clips apart by the picture
// size asked for here. A failed ASSERT returns only from this helper, so the calling test goes on
// and fails at its own later checks.
void make_clip(const fs::path& path, std::string_view size) {
  auto made = run_tool_with_limits(
      "/usr/bin/ffmpeg",
      {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=" + std::string(size) + ":rate=25:duration=1", "-c:v", "libx264", "-preset",
       "ultrafast", "-pix_fmt", "yuv420p", path.native()},
      CancelFlag{}, std::chrono::seconds(120), 1 << 20);
  ASSERT_TRUE(made.ok()) << made.error();
}

// Returns ffprobe's line as it is, newline included, for example "160,120\n". A file that cannot
// be probed yields a text that equals no size, so a comparison fails and shows the reason.
std::string frame_size(const fs::path& path) {
  auto out = run_tool_with_limits("/usr/bin/ffprobe",
                                  {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=width,height", "-of", "csv=p=0", path.native()},
                                  CancelFlag{}, std::chrono::seconds(60), 1 << 20);
  return out ? out->std_out : "unreadable: " + out.error();
}

// Polls every 50 ms. The condition is tested before the clock, so one that already holds succeeds
// whatever the limit; the wait can overrun the limit by one pause and one call of `done`.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Lists files and folders at every depth. Errors end the walk instead of throwing, because the
// tests call this while the server creates and removes entries. A folder that does not exist
// therefore gives an empty list, just as an empty one does.
std::vector<fs::path> entries_under(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error))
    found.push_back(it->path());
  return found;
}

// Seconds of CPU the process has used (user + system).
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The second field is the command name in parentheses, which may itself hold spaces or a ')'.
  // Cutting after the last ')' and its space makes the first word read here field 3 of the line.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // `i` is the field's number in the kernel's own counting: 14 is user time and 15 is system time,
  // both in clock ticks. At 100 ticks a second, 20 ticks make 0.2 s.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The picture size is the fingerprint: the allowed clip is 160x120 and the outside one 320x240, so
// the size of each output tells which file was really read, whatever the path said at that moment.
TEST(ApiHostile, AnInputSwappedForALinkIsNeverTheFileConverted) {
  ApiServer server;
  testing::TempDir outside;
  const fs::path clip = server.media / "clip.mp4";
  make_clip(clip, "160x120");
  make_clip(outside / "secret.mp4", "320x240");
  // A second name of the allowed file, so it can be put back in place.
  fs::create_hard_link(clip, server.media / "keep.mp4");

  std::atomic<bool> stop{false};
  // Each round puts a link to the outside clip on the clip's name, then the allowed file back.
  // Both arrive by rename within one folder, which replaces the name in one step, so a request
  // finds one or the other and not a missing file.
  std::thread swapper([&] {
    const fs::path link = server.media / "swap-link", back = server.media / "swap-back";
    while (!stop) {
      // Errors are dropped because a round that fails halfway only leaves a spare name behind, and
      // the later rounds carry on from there.
      std::error_code ignored;
      fs::create_symlink(outside / "secret.mp4", link, ignored);
      fs::rename(link, clip, ignored);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      fs::create_hard_link(server.media / "keep.mp4", back, ignored);
      fs::rename(back, clip, ignored);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  // 30 conversions, four at a time, each into a folder of its own; the race
  // runs for 20 s at most.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // `next` hands each run number to one client only, so no two requests share an output folder.
  // `converted` counts accepted requests, to be compared with the files found.
  std::atomic<int> next{0}, converted{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      // The clock is tested before a number is taken, so nothing new starts after the deadline.
      // Each client may draw one number past 29, which ends its loop.
      for (int i; std::chrono::steady_clock::now() < until && (i = next++) < 30;) {
        const Json body = {{"filePaths", {clip.native()}},
                           {"options",
                            {{"conversionType", "video-to-mp4"},
                             {"outputDir", "output/run" + std::to_string(i)}}}};
        // A refusal is a proper answer here, since a request may meet the link during its checks;
        // only successes are counted.
        if (server.post_json("/api/convert-paths", body.dump()).status == 200) ++converted;
      }
    });
  }
  // The clients finish before the swapper is told to stop, so the paths keep changing until the
  // last request has been answered.
  for (auto& client : clients) client.join();
  stop = true;
  swapper.join();

  int outputs = 0;
  for (const fs::path& path : entries_under(server.root / "output")) {
    if (!fs::is_regular_file(path)) continue;
    ++outputs;
    EXPECT_EQ(frame_size(path), "160,120\n") << path << " was made from the outside file";
  }
  // One file for each accepted request: a refused request that left an output behind, or an
  // accepted one without any, breaks the equality.
  EXPECT_EQ(outputs, converted.load());
  // Without at least one success the size check above would pass with nothing to look at.
  EXPECT_GT(converted.load(), 0);
  EXPECT_EQ(server.stop(), 0);
}

// A playlist named like a clip names segments that no check saw, here a
// clip outside every allowed folder. Uploaded, placed in an allowed folder or
// given to the command line, it is refused by name before any work, and
// nothing it names is ever opened.
TEST(ApiHostile, APlaylistNamedLikeAClipIsRefusedInEveryFace) {
  ApiServer server;
  testing::TempDir outside, work;
  // The segment is a real, playable clip, so a refusal cannot come from the playlist naming
  // something absent.
  make_clip(outside / "secret.ts", "320x240");
  const std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" +
      (outside / "secret.ts").native() + "\n#EXT-X-ENDLIST\n";
  testing::write_file(work / "play.mp4", playlist);
  testing::write_file(server.media / "play.mp4", playlist);
  // Set up after the outside clip is written, so that the test's own work on that folder is not
  // taken for the server's.
  testing::OpenWatch watch(outside.path());
  const std::string refused = "입력이 변환할 수 있는 미디어 형식이 아닙니다 (hls): ";

  const auto uploaded = server.curl({"-F", "files=@" + (work / "play.mp4").native(), "-F",
                                     "conversionType=video-to-seq", server.url("/convert")});
  EXPECT_NE(uploaded.status, 200);
  EXPECT_THAT(uploaded.body, HasSubstr(refused)) << uploaded.body;
  // For the upload just the file name is looked for; the placed file and the command line runs
  // below are held to the full path.
  EXPECT_THAT(uploaded.body, HasSubstr("play.mp4")) << uploaded.body;
  for (const char* type : {"video-to-seq", "video-to-mp4"}) {
    const Json body = {{"filePaths", {(server.media / "play.mp4").native()}},
                       {"options", {{"conversionType", type}, {"outputDir", "output/in"}}}};
    const auto placed = server.post_json("/api/convert-paths", body.dump());
    EXPECT_NE(placed.status, 200) << type;
    EXPECT_THAT(placed.body, HasSubstr(refused + (server.media / "play.mp4").native()))
        << type << placed.body;
  }
  const std::vector<std::vector<std::string>> commands = {
      {"convert", "--type", "video-to-seq", "--input", "play.mp4", "--out-dir", "out"},
      {"grid", "--input", "play.mp4", "--cols", "1", "--rows", "1", "--out-dir", "out"},
      {"scenes", "--input", "play.mp4", "--out-dir", "out"},
  };
  // Each command is copied because an argument is added to it.
  for (std::vector<std::string> args : commands) {
    args.push_back("--json");
    // The program runs in the work folder and gets the relative name "play.mp4", yet its message
    // must give the full path.
    const ProgramRun r = run_program(args, work.path());
    EXPECT_EQ(r.exit_code, 1) << args[0] << r.out << r.err;
    const Json reply = Json::parse(r.out, nullptr, false);
    EXPECT_EQ(reply["error"]["message"], refused + (work / "play.mp4").native()) << r.out;
  }

  EXPECT_THAT(watch.opened(), ::testing::IsEmpty());
  EXPECT_THAT(entries_under(work / "out"), ::testing::IsEmpty());  // the folder may be made
  std::vector<fs::path> published;
  // Folders are passed over, since making the requested output folder is no result; only a regular
  // file would be.
  for (const fs::path& path : entries_under(server.root / "output"))
    if (fs::is_regular_file(path)) published.push_back(path);
  EXPECT_THAT(published, ::testing::IsEmpty());
  EXPECT_EQ(server.stop(), 0);
}

TEST(ApiHostile, EveryStopSignalEndsTheServerLikeCtrlC) {
  // The script hands "-version" to the ffmpeg found on the PATH. For other calls the empty loop
  // leaves the final argument, the output path, in `last`. The marker is touched after the partial
  // file is written, so once the test sees it there is something to clean up.
  testing::TempDir work;
  // An ffmpeg that leaves a partial output, as a real one does, and then
  // takes its time.
  testing::write_script(work / "ffmpeg",
                        "case \"$1\" in -version) exec ffmpeg -version ;; esac\n"
                        "for last; do :; done\n"
                        "echo partial > \"$last\"\n"
                        "touch '" +
                            (work / "started").native() +
                            "'\n"
                            "exec sleep 60");
  // Set before any server starts, because a process takes its environment from its parent at
  // launch. make_clip is not affected, as it names its ffmpeg by full path.
  testing::ScopedEnv ffmpeg("VLMR_FFMPEG", (work / "ffmpeg").native());
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(sig));
    {
      // During a conversion: the client gets "취소됨", nothing is left.
      ApiServer server;
      make_clip(server.media / "clip.mp4", "160x120");
      // The marker of the previous signal's round must go first; otherwise the wait below would
      // end at once and the signal could arrive before the conversion had begun.
      fs::remove(work / "started");
      testing::HttpResult reply;
      const std::string body = Json{{"filePaths", {(server.media / "clip.mp4").native()}}}.dump();
      // The request blocks until it is answered, so it runs on its own thread while the test sends
      // the signal. `reply` may be read only after the join.
      std::thread client([&] { reply = server.post_json("/api/convert-paths", body); });
      ASSERT_TRUE(
          wait_for([&] { return fs::exists(work / "started"); }, std::chrono::seconds(120)));
      ::kill(server.pid, sig);
      const auto begin = std::chrono::steady_clock::now();
      EXPECT_EQ(server.wait_exit(), 0);
      // Ten seconds is far below the script's 60 s sleep, so a server that waited for its tool to
      // finish would fail here.
      EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
      client.join();
      EXPECT_EQ(reply.status, 400) << reply.body;
      EXPECT_EQ(reply.json()["message"], "취소됨") << reply.body;
      // Folders count as well, so even an empty output folder left by the cancelled run is
      // reported.
      for (const fs::path& left : entries_under(server.root / "output"))
        ADD_FAILURE() << "left behind: " << left;
    }
    {
      // During an upload: the stored part goes with it.
      ApiServer server;
      // The client announces 100000 bytes, sends a little over 5000 and keeps the connection open,
      // which holds the server in the middle of the body. It then waits up to 60 s for the server
      // to answer or close.
      std::thread client([&] {
        (void)server.python(R"(
import socket, sys, time
port = sys.argv[1]
s = socket.create_connection(("127.0.0.1", int(port)))
s.sendall(b"POST /convert HTTP/1.1\r\nHost: 127.0.0.1:" + port.encode() + b"\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000\r\n\r\n")
s.sendall(b'--B\r\nContent-Disposition: form-data; name="files"; filename="x.mov"\r\n\r\n' + b"v" * 5000)
s.settimeout(60)
try:
    s.recv(10)
except OSError:
    pass
)");
      });
      // The signal is sent only once something is stored under uploads; before that, an empty
      // folder afterwards would prove nothing.
      ASSERT_TRUE(wait_for([&] { return !entries_under(server.root / "uploads").empty(); },
                           std::chrono::seconds(60)));
      ::kill(server.pid, sig);
      const auto begin = std::chrono::steady_clock::now();
      EXPECT_EQ(server.wait_exit(), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
      client.join();
      for (const fs::path& left : entries_under(server.root / "uploads"))
        ADD_FAILURE() << "left behind: " << left;
    }
  }
}

TEST(ApiHostile, StalledUploadsGiveTheirSlotsBack) {
  ApiServer server;
  // Two uploads stall partway and a third request asks for a place, first after 0.5 s and again
  // after 31 s more. The script keeps both stalled sockets open throughout, so a place can come
  // free only by the server giving up on them, not by the clients leaving.
  const std::string out = server.python(R"(
import socket, sys, time, urllib.request
port = sys.argv[1]
def stall():
    s = socket.create_connection(("127.0.0.1", int(port)))
    s.sendall(b"POST /convert HTTP/1.1\r\nHost: 127.0.0.1:" + port.encode() + b"\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000\r\n\r\n")
    s.sendall(b'--B\r\nContent-Disposition: form-data; name="files"; filename="x.mov"\r\n\r\n' + b"v" * 1000)
    return s
def third():
    req = urllib.request.Request("http://127.0.0.1:%s/convert" % port, data=b"--B--\r\n", method="POST",
        headers={"Content-Type": "multipart/form-data; boundary=B"})
    try:
        return urllib.request.urlopen(req).status
    except urllib.error.HTTPError as e:
        return e.code
a, b = stall(), stall()
time.sleep(0.5)
print("held", third())
time.sleep(31)
print("later", third())
)");
  EXPECT_THAT(out, HasSubstr("held 503"));
  EXPECT_THAT(out, HasSubstr("later ")) << out;
  // The late request carries an empty form and need not succeed; any status but 503 shows that it
  // was let in and judged on its content.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("later 503"))) << out;
  EXPECT_TRUE(entries_under(server.root / "uploads").empty());
  EXPECT_EQ(server.stop(), 0);
}

TEST(ApiHostile, DescriptorExhaustionNeitherSpinsNorStarvesHealth) {
  // The server gets 64 descriptors, as under "ulimit -n 64" (soft and
  // hard, since the server raises its soft limit to the hard one).
  ApiServer server({}, true, {"/usr/bin/prlimit", "--nofile=64:64", "--"});
  testing::TempDir scratch;
  // Two files pace the clients: they create "opened" once they have tried all their connections,
  // and hold the sockets until the test creates "go".
  const fs::path go = scratch / "go";
  std::string report;
  // The clients try 80 connections against 64 descriptors. The kernel can complete a connection
  // before the server accepts it, so those beyond the limit can wait in the listening socket's
  // queue.
  std::thread clients([&] {
    report = server.python(R"(
import socket, sys, time, os
held = []
for i in range(80):
    try:
        held.append(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5))
    except OSError:
        pass
open(")" + (scratch / "opened").native() +
                           R"(", "w").close()
while not os.path.exists(")" +
                           go.native() + R"("):
    time.sleep(0.05)
for s in held:
    s.close()
print(len(held))
)");
  });
  ASSERT_TRUE(wait_for([&] { return fs::exists(scratch / "opened"); }, std::chrono::seconds(60)));
  // Lets the burst of accepting settle, so that the measurement covers only the idle state.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A listening socket with connections waiting stays ready, so a loop that retried a failing
  // accept at once would use close to 4 s of CPU in this window. The limit of 0.2 s is 5% of one
  // core.
  const double before = cpu_seconds(server.pid);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const double used = cpu_seconds(server.pid) - before;
  EXPECT_LT(used, 0.2) << "the server spent " << used << " s of CPU in 4 s with idle clients";
  testing::write_file(go, "");
  clients.join();
  // All the clients have closed their sockets by now, so this times how soon the server serves
  // again once its descriptors can be freed.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(server.get("/api/health", {"--max-time", "5"}).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(server.stop(), 0);
}

TEST(ApiHostile, SmallerRequestTricks) {
  testing::TempDir work;
  // These variables must be set before the server is made, since it and the tools it starts
  // inherit them.
  testing::ScopedEnv ffmpeg("VLMR_FFMPEG", std::string(VLMR_TEST_FAKES) + "/misbehave");
  testing::ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
  testing::ScopedEnv pid_file("VLMR_FAKE_PID_FILE", (work / "pid").native());
  ApiServer server;

  // A result still being written is neither served nor previewed.
  testing::write_file(server.root / "output" / ".vlmr-encode-1.mp4", "partial");
  testing::write_file(server.root / "output" / ".vlmr-stage-2" / "a.mp4", "partial");
  // The two requests cover a private name on the file itself and one on a folder above an ordinary
  // file name.
  EXPECT_EQ(server.get("/output/.vlmr-encode-1.mp4").status, 404);
  EXPECT_EQ(server.get("/output/.vlmr-stage-2/a.mp4").status, 404);
  for (const char* path : {"output/.vlmr-encode-1.mp4", "output/.vlmr-stage-2",
                           "output/.vlmr-stage-2/a.mp4", "output"}) {
    const auto preview =
        server.post_json("/api/resolve-output-preview", Json{{"outputPath", path}}.dump()).json();
    EXPECT_EQ(preview["previewAvailable"], false) << path << preview;
  }

  // NUL bytes are refused, never cut short.
  testing::write_file(server.root / "output" / "a", "a file named by the first half");
  // "%00" decodes to a NUL. A path cut there would name the existing file "a" and be served, so
  // the 403 shows that the whole name was judged.
  EXPECT_EQ(server.get("/output/a%00b").status, 403);
  // The explicit length of 5 keeps the NUL and the four characters after it; taken as a plain C
  // string, the literal would be empty.
  const std::string nul_path = (server.media / "x").native() + std::string("\0.mp4", 5);
  make_clip(server.media / "x.mp4", "160x120");
  // A real clip stands at the path as it would read if cut at the NUL, so a shortened path would
  // convert rather than fail for want of a file.
  fs::copy_file(server.media / "x.mp4", server.media / "x");
  const auto nul = server.post_json("/api/convert-paths", Json{{"filePaths", {nul_path}}}.dump());
  EXPECT_EQ(nul.status, 400);
  EXPECT_EQ(nul.json()["message"], "Source is outside the allowed input directories");

  // Two Host headers: which one the guard should judge is unknowable.
  const std::string two_hosts = server.python(R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + sys.argv[1].encode() + b"\r\nHost: evil.example\r\n\r\n")
s.settimeout(30)
print(s.recv(4096).decode().splitlines()[0])
)");
  // The script prints only the status line of the reply. The first Host is the server's own
  // address, so a server that looked at that one alone would have answered normally.
  EXPECT_THAT(two_hosts, HasSubstr("400"));

  // A client that pipelines its next request and then leaves still stops
  // its conversion.
  make_clip(server.media / "one.mp4", "160x120");
  const std::string body = Json{{"filePaths", {(server.media / "one.mp4").native()}}}.dump();
  testing::write_file(work / "body.json", body);
  // Both requests go out in one write. While the second lies unread, a look at the socket finds
  // data rather than the end of the stream, so the client's departure is harder to notice than
  // after a single request. The client closes once the tool's pid file exists.
  std::thread client([&] {
    (void)server.python(R"(
import socket, sys, os, time
port = sys.argv[1]
body = open(")" + (work / "body.json").native() +
                        R"(", "rb").read()
s = socket.create_connection(("127.0.0.1", int(port)))
host = b"Host: 127.0.0.1:" + port.encode() + b"\r\n"
s.sendall(b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body + b"GET /api/health HTTP/1.1\r\n" + host + b"\r\n")
while not os.path.exists(")" +
                        (work / "pid").native() + R"("):
    time.sleep(0.05)
s.close()
)");
  });
  ASSERT_TRUE(wait_for([&] { return fs::exists(work / "pid"); }, std::chrono::seconds(120)));
  client.join();
  const pid_t tool = testing::wait_for_pid_file(work / "pid");
  EXPECT_TRUE(testing::process_gone_soon(tool)) << "the tool outlived its pipelining client";
  EXPECT_EQ(server.stop(), 0);
}

// The zombies among the processes of `pid`'s pid namespace.
std::vector<pid_t> zombies_in_namespace_of(pid_t pid) {
  std::error_code error;
  // The link reads like "pid:[number]", and two processes share a namespace when the texts are
  // equal. A process that has ended or may not be inspected gives an empty text instead of an
  // exception.
  auto ns_of = [&](const std::string& id) {
    return fs::read_symlink("/proc/" + id + "/ns/pid", error).native();
  };
  const std::string ns = ns_of(std::to_string(pid));
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only the entries of /proc made of digits are processes. The numbers are those seen from the
    // test's own namespace, not those the server sees inside its own.
    if (name.find_first_not_of("0123456789") != std::string::npos || ns_of(name) != ns) continue;
    if (testing::process_state(std::stoi(name)) == 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

// As PID 1 of a container without an init, the server still leaves no
// zombie behind the conversions its clients abandon.
TEST(ApiHostile, AbandonedRequestsLeaveNoZombieWhenTheServerIsInit) {
  if (!testing::pid_namespaces_available()) GTEST_SKIP() << "no pid namespaces here";
  testing::TempDir work;
  // Each run starts a second sleep in the background and then becomes a sleep itself. When the
  // tool is killed, its child is orphaned and passes to PID 1 of the namespace, here the server,
  // which has to collect it. Each run appends one line to "started", so the lines count the runs.
  testing::write_script(work / "ffmpeg",
                        "case \"$1\" in -version) exec ffmpeg -version ;; esac\n"
                        "sleep 60 &\n"
                        "echo $$ >> '" +
                            (work / "started").native() +
                            "'\n"
                            "exec sleep 60");
  testing::ScopedEnv ffmpeg("VLMR_FFMPEG", (work / "ffmpeg").native());
  ApiServer server({}, true, {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
  // With --fork, server.pid is the unshare process and the server is its child. The kernel's list
  // of children gives that child's number, tried every 10 ms for about 10 s.
  pid_t engine = -1;
  for (int i = 0; i < 1000 && engine <= 0; ++i) {
    const std::string id = std::to_string(server.pid);
    const std::string list = testing::read_file("/proc/" + id + "/task/" + id + "/children");
    if (!list.empty()) engine = std::stoi(list);
    if (engine <= 0) ::usleep(10000);
  }
  // The test must not go on with -1: kill() takes that as every process the caller may signal.
  ASSERT_GT(engine, 0);
  make_clip(server.media / "clip.mp4", "160x120");
  const std::string body = Json{{"filePaths", {(server.media / "clip.mp4").native()}}}.dump();
  testing::write_file(work / "body.json", body);
  // Three clients start a conversion each and leave once all three run.
  (void)server.python(R"(
import socket, sys, os, time
port = sys.argv[1]
body = open(")" + (work / "body.json").native() +
                      R"(", "rb").read()
host = b"Host: 127.0.0.1:" + port.encode() + b"\r\n"
sockets = []
for _ in range(3):
    s = socket.create_connection(("127.0.0.1", int(port)))
    s.sendall(b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    sockets.append(s)
started = ")" + (work / "started").native() +
                      R"("
for _ in range(2400):
    if os.path.exists(started) and open(started).read().count("\n") >= 3:
        break
    time.sleep(0.05)
for s in sockets:
    s.close()
)");
  const std::string started = testing::read_file(work / "started");
  // Three lines mean that three tools really ran; with fewer, the search for zombies would prove
  // less than it claims.
  EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 3) << server.err();
  // A process is a zombie for a moment between its end and its collection, so the server gets 2 s
  // to stop the tools and collect them.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Checked while the server still runs, because the end of PID 1 takes its whole namespace with
  // it and would hide what was left.
  EXPECT_THAT(zombies_in_namespace_of(engine), ::testing::IsEmpty());
  ::kill(engine, SIGINT);
  // The signal went to the server itself; the status read here is that of unshare, which passes on
  // its child's.
  EXPECT_EQ(server.wait_exit(), 0);
}

TEST(ApiHostile, VersionProbesEndOnCancel) {
  // An ffmpeg whose version probe never answers: stopping the server ends
  // it at once instead of at the end of the grace period.
  testing::TempDir work;
  // The script does not look at its arguments, so the first probe hangs. exec keeps the process
  // number, so the pid written is that of the sleep.
  testing::write_script(work / "ffmpeg",
                        "echo $$ > '" + (work / "pid").native() + "'\nexec sleep 60");
  testing::ScopedEnv ffmpeg("VLMR_FFMPEG", (work / "ffmpeg").native());
  ApiServer server;
  make_clip(server.media / "one.mp4", "160x120");
  const std::string body = Json{{"sourcePath", (server.media / "one.mp4").native()}}.dump();
  testing::HttpResult reply;
  std::thread client([&] { reply = server.post_json("/api/analyze-scene-cuts", body); });
  ASSERT_TRUE(wait_for([&] { return fs::exists(work / "pid"); }, std::chrono::seconds(120)));
  // The shell creates the file before it writes the number, so the file's existence alone does not
  // mean the pid can be read yet.
  const pid_t probe = testing::wait_for_pid_file(work / "pid");
  const auto begin = std::chrono::steady_clock::now();
  // The server is stopped while the request still waits on the probe.
  EXPECT_EQ(server.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
  client.join();
  // The client must be told of the cancellation, not of a failed or missing tool.
  EXPECT_EQ(reply.json()["message"], "취소됨") << reply.body;
  EXPECT_TRUE(testing::process_gone_soon(probe));
}

}  // namespace
}  // namespace vlmr
