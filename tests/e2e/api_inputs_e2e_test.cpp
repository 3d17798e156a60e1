// A request reads exactly the files it checked: frames, configurations and
// library items swapped for links while requests run, inputs known only by
// their extension, several requests reading one file, a batch of many
// inputs and a sequence of many frames on few descriptors, frames changed
// while they are fed. Every text names the user's path.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "api_server.h"
#include "picture_extras.h"
#include "program_run.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ApiServer;
using ::testing::HasSubstr;
using ::testing::Not;

void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto made = run_tool_with_limits("/usr/bin/ffmpeg", all, CancelFlag{}, std::chrono::seconds(120),
                                   1 << 20);
  ASSERT_TRUE(made.ok()) << made.error();
}

void make_clip(const fs::path& path, double seconds, std::string_view size = "160x120") {
  run_ffmpeg({"-f", "lavfi", "-i",
              fmt::format("testsrc2=size={}:rate=25:duration={}", size, seconds), "-c:v", "libx264",
              "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.native()});
}

// `count` frames of one flat colour, named pattern (an ffmpeg pattern).
void make_frames(const fs::path& pattern, std::string_view colour, int count) {
  run_ffmpeg({"-f", "lavfi", "-i", fmt::format("color=c={}:size=64x48:rate=25", colour),
              "-frames:v", std::to_string(count), "-start_number", "1", pattern.native()});
}

double duration_of(const fs::path& path) {
  auto out = run_tool_with_limits(
      "/usr/bin/ffprobe",
      {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path.native()},
      CancelFlag{}, std::chrono::seconds(60), 1 << 20);
  return out ? std::atof(out->std_out.c_str()) : -1.0;
}

int width_of(const fs::path& path) {
  auto out = run_tool_with_limits("/usr/bin/ffprobe",
                                  {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=width", "-of", "csv=p=0", path.native()},
                                  CancelFlag{}, std::chrono::seconds(60), 1 << 20);
  return out ? std::atoi(out->std_out.c_str()) : -1;
}

// The brightest grey level of any frame of a video, scaled down.
int brightest(const fs::path& video) {
  auto out = run_tool_with_limits(
      "/usr/bin/ffmpeg",
      {"-v", "error", "-i", video.native(), "-vf", "scale=8:8,format=gray", "-f", "rawvideo", "-"},
      CancelFlag{}, std::chrono::seconds(60), 1 << 24);
  if (!out || out->std_out.empty()) return 1000;
  int most = 0;
  for (unsigned char c : out->std_out) most = std::max<int>(most, c);
  return most;
}

std::vector<fs::path> files_under(const fs::path& folder, std::string_view extension) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error))
    if (it->is_regular_file() && it->path().extension() == extension) found.push_back(it->path());
  std::sort(found.begin(), found.end());
  return found;
}

// Swaps `path` for a link to `outside` and back, as fast as it can, until
// the returned stopper is called.
class Swapper {
 public:
  Swapper(const fs::path& path, const fs::path& outside,
          std::chrono::microseconds dwell = std::chrono::microseconds(200))
      : keep_(path.parent_path() / ("." + path.filename().native() + ".keep")) {
    fs::create_hard_link(path, keep_);
    thread_ = std::thread([this, path, outside, dwell] {
      const fs::path link = path.parent_path() / ".swap-link";
      const fs::path back = path.parent_path() / ".swap-back";
      while (!stop_) {
        std::error_code ignored;
        fs::create_symlink(outside, link, ignored);
        fs::rename(link, path, ignored);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        fs::create_hard_link(keep_, back, ignored);
        fs::rename(back, path, ignored);
        std::this_thread::sleep_for(dwell);
      }
    });
  }
  ~Swapper() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  fs::path keep_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool names_a_private_name(const std::string& text) {
  return text.find("/proc/") != std::string::npos || text.find("/dev/fd") != std::string::npos ||
         text.find("vlmr-inputs-") != std::string::npos;
}

// Inputs known only by their extension convert as from the command line,
// and what a failure says names the user's file.
TEST(ApiInputs, TgaInputsConvertAndTextsNameTheUsersPath) {
  ApiServer server;
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1",
              (server.media / "still.tga").native()});
  fs::create_directories(server.media / "seq");
  make_frames(server.media / "seq" / "shot_%04d.tga", "red", 5);

  const auto convert = [&](const Json& paths, std::string_view type, std::string_view folder) {
    return server.post_json(
        "/api/convert-paths",
        Json{{"filePaths", paths}, {"options", {{"conversionType", type}, {"outputDir", folder}}}}
            .dump());
  };
  const auto still = convert({(server.media / "still.tga").native()}, "video-to-mp4", "output/a");
  EXPECT_EQ(still.status, 200) << still.body;
  EXPECT_EQ(files_under(server.root / "output" / "a", ".mp4").size(), 1u);
  const auto sequence =
      convert({(server.media / "seq" / "shot_0001.tga").native()}, "seq-to-mp4", "output/b");
  EXPECT_EQ(sequence.status, 200) << sequence.body;
  const auto made = files_under(server.root / "output" / "b", ".mp4");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NEAR(duration_of(made[0]), 0.2, 0.05);

  // A broken input, alone and in a batch beside a good one.
  testing::write_file(server.media / "broken.mp4", std::string(4096, 'x'));
  const auto broken = convert({(server.media / "broken.mp4").native()}, "video-to-mp4", "output/c");
  EXPECT_EQ(broken.status, 400);
  EXPECT_THAT(broken.body, HasSubstr((server.media / "broken.mp4").native()));
  EXPECT_FALSE(names_a_private_name(broken.body)) << broken.body;
  make_clip(server.media / "good.mp4", 0.4);
  const auto batch =
      convert({(server.media / "good.mp4").native(), (server.media / "broken.mp4").native()},
              "video-to-mp4", "output/d");
  const auto reports = files_under(server.root / "output" / "d", ".json");
  ASSERT_FALSE(reports.empty()) << batch.body;
  const std::string report = testing::read_file(reports.front());
  EXPECT_THAT(report, HasSubstr("broken.mp4"));
  EXPECT_FALSE(names_a_private_name(report)) << report;
  EXPECT_FALSE(names_a_private_name(batch.body)) << batch.body;
  EXPECT_FALSE(names_a_private_name(server.err())) << server.err();
  EXPECT_EQ(server.stop(), 0);
}

// A frame swapped for a link to an outside image during the encode is
// never encoded: every frame comes from what was checked.
TEST(ApiInputs, AFrameSwappedForALinkIsNeverEncoded) {
  ApiServer server;
  testing::TempDir outside;
  fs::create_directories(server.media / "seq");
  make_frames(server.media / "seq" / "f_%04d.png", "black", 60);
  make_frames(outside / "white_%04d.png", "white", 1);
  // The frame is put back for a while each time, so that some requests pass
  // their checks and are encoded while the swaps go on (an encode outlasts
  // many swaps). On a busy machine a short link can last long, so requests
  // go on until one has passed.
  Swapper swapper(server.media / "seq" / "f_0050.png", outside / "white_0001.png",
                  std::chrono::milliseconds(20));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  int converted = 0;
  for (int i = 0; (i < 6 || converted == 0) && std::chrono::steady_clock::now() < until; ++i) {
    const Json body = {
        {"filePaths", {(server.media / "seq" / "f_0001.png").native()}},
        {"options",
         {{"conversionType", "seq-to-mp4"}, {"outputDir", "output/run" + std::to_string(i)}}}};
    if (server.post_json("/api/convert-paths", body.dump()).status == 200) ++converted;
  }
  swapper.stop();
  const auto made = files_under(server.root / "output", ".mp4");
  EXPECT_EQ(static_cast<int>(made.size()), converted);
  EXPECT_GT(converted, 0);
  for (const fs::path& video : made) EXPECT_LT(brightest(video), 64) << video;
  EXPECT_EQ(server.stop(), 0);
}

// The OCIO configuration listed and the library item looked at are the
// files that were checked, however fast their paths are swapped.
TEST(ApiInputs, ConfigAndItemSwapsNeverReachOutside) {
  ApiServer server;
  testing::TempDir outside;
  const auto config = [](std::string_view space) {
    return fmt::format(
        "ocio_profile_version: 2\ncolorspaces:\n  - !<ColorSpace>\n    name: {}\n    family: "
        "Test\n",
        space);
  };
  testing::write_file(server.media / "studio.ocio", config("inside_space"));
  testing::write_file(outside / "studio.ocio", config("outside_space"));
  testing::write_file(server.media / "item.bin", std::string(10, 'i'));
  testing::write_file(outside / "secret.bin", std::string(9999, 's'));

  int answered = 0, leaked = 0;
  {
    Swapper swap_config(server.media / "studio.ocio", outside / "studio.ocio");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() < until; ++i) {
      const auto reply =
          server.post_json("/api/ocio-colorspaces",
                           Json{{"configPath", (server.media / "studio.ocio").native()}}.dump());
      if (reply.status == 200) ++answered;
      if (reply.body.find("outside_space") != std::string::npos) ++leaked;
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_EQ(leaked, 0);

  answered = leaked = 0;
  {
    Swapper swap_item(server.media / "item.bin", outside / "secret.bin");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() < until; ++i) {
      const auto reply =
          server.post_json("/api/library-item-metadata",
                           Json{{"filePath", (server.media / "item.bin").native()}}.dump());
      const Json json = reply.json();
      if (json.is_object() && json.value("exists", false)) ++answered;
      if (json.is_object() && json.contains("size") && json["size"] == 9999) ++leaked;
      const auto preview =
          server.post_json("/api/resolve-output-preview",
                           Json{{"outputPath", (server.media / "item.bin").native()}}.dump());
      if (preview.body.find("secret") != std::string::npos) ++leaked;
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(server.stop(), 0);
}

// One client exports many scenes of a clip while two others convert the
// same file again and again: no request ever reads another's descriptor.
TEST(ApiInputs, ScenesStayWholeWhileOtherRequestsReadTheSameFile) {
  ApiServer server;
  const fs::path clip = server.media / "long.mp4";
  make_clip(clip, 12, "96x64");
  Json scenes = Json::array();
  for (int s = 0; s < 24; ++s) scenes.push_back({{"start", s * 0.5}, {"end", s * 0.5 + 0.5}});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> done{false};
    std::atomic<int> others{0}, others_ok{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; !done && i < 40; ++i) {
          const Json body = {{"filePaths", {clip.native()}},
                             {"options",
                              {{"conversionType", "clip-to-gif"},
                               {"clipStart", "0"},
                               {"clipEnd", "0.3"},
                               {"outputDir", fmt::format("output/o{}-{}-{}", round, c, i)}}}};
          ++others;
          if (server.post_json("/api/convert-paths", body.dump()).status == 200) ++others_ok;
        }
      });
    }
    const auto exported =
        server.post_json("/api/export-scene-batch",
                         Json{{"options",
                               {{"sourcePath", clip.native()},
                                {"selection", {{"mode", "all_scenes"}, {"scenes", scenes}}}}}}
                             .dump());
    done = true;
    for (auto& client : clients) client.join();
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_EQ(others_ok.load(), others.load());
    const fs::path folder = exported.json()["outputDir"].get<std::string>();
    const auto made = files_under(folder, ".mp4");
    ASSERT_EQ(made.size(), scenes.size());
    for (const fs::path& scene : made) EXPECT_NEAR(duration_of(scene), 0.5, 0.1) << scene;
  }
  EXPECT_EQ(server.stop(), 0);
}

// A result flipped between a file and a link to an outside file while it
// is fetched: only the result's own bytes, size and date are ever sent.
TEST(ApiInputs, AServedResultFlippedForALinkNeverSendsOutsideBytes) {
  ApiServer server;
  const fs::path outside = server.dir / "outside";
  fs::create_directories(outside);
  testing::write_file(outside / "secret.bin", std::string(9999, 's'));
  testing::write_file(server.root / "output" / "result.bin", std::string(5000, 'r'));
  Swapper swapper(server.root / "output" / "result.bin", outside / "secret.bin");
  const std::string out = server.python(
      R"(
import os, socket, sys
port = int(sys.argv[1])
keep, secret = sys.argv[2], sys.argv[3]
os.utime(keep, (1600000000, 1600000000))
os.utime(secret, (1000000000, 1000000000))
asks = [b"", b"Range: bytes=10-19\r\n", b"Range: bytes=-100\r\n", b"Range: bytes=4990-\r\n"]
wanted = {0: (200, 5000, None), 1: (206, 10, b"bytes 10-19/5000"),
          2: (206, 100, b"bytes 4900-4999/5000"), 3: (206, 10, b"bytes 4990-4999/5000")}
seen = {"outside": 0, "whole": 0, "refused": 0, "wrong": 0}
for i in range(1000):
    k = i % len(asks)
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET /output/result.bin HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % port + asks[k] + b"\r\n")
    reply = b""
    while True:
        got = s.recv(65536)
        if not got:
            break
        reply += got
    s.close()
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    fields = {l.split(b":", 1)[0].lower(): l.split(b":", 1)[1].strip() for l in lines[1:] if b":" in l}
    status = int(lines[0].split()[1])
    if (status != 404 and b"s" in body) or b"9999" in head or b"2001" in head:
        seen["outside"] += 1
    elif status == 404:
        seen["refused"] += 1
    elif (status, len(body), fields.get(b"content-range")) == wanted[k] and body == b"r" * len(body) \
            and fields.get(b"content-length") == b"%d" % len(body) \
            and fields.get(b"last-modified") == b"Sun, 13 Sep 2020 12:26:40 GMT":
        seen["whole"] += 1
    else:
        seen["wrong"] += 1
        print("wrong", reply[:300])
print(" ".join("%s %d" % item for item in sorted(seen.items())))
)",
      {(server.root / "output" / ".result.bin.keep").native(), (outside / "secret.bin").native()});
  EXPECT_THAT(out, HasSubstr("outside 0 ")) << out;
  EXPECT_THAT(out, HasSubstr("wrong 0")) << out;
  EXPECT_THAT(out, Not(HasSubstr("whole 0 "))) << out;
  EXPECT_EQ(server.stop(), 0);
}

// A batch of 256 inputs needs no descriptor per input for its whole life.
TEST(ApiInputs, ABatchOf256InputsConvertsAt256Descriptors) {
  ApiServer server;
  ASSERT_EQ(std::system(fmt::format("prlimit --pid {} --nofile=256:256", server.pid).c_str()), 0);
  make_clip(server.media / "c000.mp4", 0.2, "32x32");
  Json paths = Json::array();
  for (int i = 0; i < 256; ++i) {
    const fs::path clip = server.media / fmt::format("c{:03}.mp4", i);
    if (i > 0) fs::copy_file(server.media / "c000.mp4", clip);
    paths.push_back(clip.native());
  }
  const auto reply = server.post_json(
      "/api/convert-paths",
      Json{{"filePaths", paths}, {"options", {{"conversionType", "video-to-mp4"}}}}.dump());
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 2000);
  EXPECT_THAT(reply.body, Not(HasSubstr("Source is outside")));
  EXPECT_EQ(files_under(server.root / "output", ".mp4").size(), 256u);
  EXPECT_EQ(server.stop(), 0);
}

// An input past the few held open is opened again when it is used; a new
// version renamed over it after its check is never encoded under the old
// version's probe: its job, or the grid, fails naming it, or reads the new
// version whole.
TEST(ApiInputs, AnInputReplacedAfterItsCheckIsNeverEncodedUnderItsOldProbe) {
  ApiServer server;
  make_clip(server.media / "c00.mp4", 1, "64x48");
  make_clip(server.media / "long.mp4", 30, "64x48");
  make_clip(server.media / "v2.mp4", 4, "96x72");
  const struct {
    std::string name;
    std::string route;
    int inputs;
    Json options;
  } cases[] = {
      {"batch",
       "/api/convert-paths",
       18,
       {{"conversionType", "video-to-mp4"}, {"workers", "1"}, {"outputDir", "output/batch"}}},
      {"grid",
       "/api/create-grid",
       17,
       {{"cols", "1"}, {"rows", "1"}, {"outputDir", "output/grid"}}},
  };
  for (const auto& c : cases) {
    const fs::path folder = server.media / c.name;
    fs::create_directories(folder);
    Json paths = Json::array();
    for (int i = 1; i <= c.inputs; ++i) {
      const fs::path clip = folder / fmt::format("c{:02}.mp4", i);
      fs::copy_file(server.media / (i == 16 ? "long.mp4" : "c00.mp4"), clip);
      paths.push_back(clip.native());
    }
    const fs::path replaced = folder / "c17.mp4";
    fs::copy_file(server.media / "v2.mp4", folder / "new.mp4");
    testing::HttpResult reply;
    std::thread request([&] {
      reply = server.post_json(c.route, Json{{"filePaths", paths}, {"options", c.options}}.dump());
    });
    // The new version arrives once every probe is made (the grid's before
    // its first page, a batch's one job ahead) and input 16, 30 s long, is
    // being encoded.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto begun = [&] {
      for (const fs::path& video : files_under(server.root / "output" / c.name, ".mp4"))
        if (c.name == "grid" || video.filename().native().find("c15") != std::string::npos)
          return true;
      return false;
    };
    while (!begun() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::rename(folder / "new.mp4", replaced);
    request.join();
    // The failure is told in the reply, or in the batch's report.
    const std::string changed = "입력 파일이 확인 후 바뀌었습니다: " + replaced.native();
    bool told = reply.body.find(changed) != std::string::npos;
    for (const fs::path& report : files_under(server.root / "output" / c.name, ".json"))
      told = told || testing::read_file(report).find(changed) != std::string::npos;
    if (told) continue;
    // What was read of the new version (96 wide) was read whole: 4 s, not
    // cut to the 1 s of the version checked.
    for (const fs::path& video : files_under(server.root / "output" / c.name, ".mp4"))
      if (width_of(video) == 96) {
        EXPECT_NEAR(duration_of(video), 4, 0.5) << c.name << video;
      }
  }
  EXPECT_EQ(server.stop(), 0);
}

// Frames in a folder whose path is longer than ffmpeg's pattern buffer
// reach it through their short tool names: every one is read.
TEST(ApiInputs, FramesInADeepFolderAreAllRead) {
  ApiServer server;
  for (const std::size_t length : {1000u, 1015u, 1100u}) {
    fs::path folder = server.media / ("deep" + std::to_string(length));
    while (folder.native().size() < length) {
      const std::size_t room = length - folder.native().size() - 1;
      folder /= std::string(std::min<std::size_t>(room == 0 ? 1 : room, 200), 'd');
    }
    ASSERT_EQ(folder.native().size(), length);
    // Made in a short folder: ffmpeg could not name them in the deep one.
    const fs::path made = server.media / ("frames" + std::to_string(length));
    fs::create_directories(made);
    make_frames(made / "f_%04d.png", "gray", 24);
    fs::create_directories(folder.parent_path());
    fs::rename(made, folder);
    const std::string out = "output/deep" + std::to_string(length);
    const auto reply = server.post_json(
        "/api/convert-paths",
        Json{{"filePaths", {(folder / "f_0001.png").native()}},
             {"options", {{"conversionType", "seq-to-mp4"}, {"fps", "24"}, {"outputDir", out}}}}
            .dump());
    ASSERT_EQ(reply.status, 200) << length << reply.body.substr(0, 2000);
    const auto videos = files_under(server.root / out, ".mp4");
    ASSERT_EQ(videos.size(), 1u) << length;
    EXPECT_NEAR(duration_of(videos.front()), 1.0, 0.1) << length;
  }
  EXPECT_EQ(server.stop(), 0);
}

Json sequence_request(const fs::path& first_frame, std::string_view folder) {
  return Json{{"filePaths", {first_frame.native()}},
              {"options", {{"conversionType", "seq-to-mp4"}, {"outputDir", folder}}}};
}

// The decoded frames of a video, one checksum line each.
std::string frame_sums(const fs::path& video) {
  auto out = run_tool_with_limits("/usr/bin/ffmpeg",
                                  {"-v", "error", "-i", video.native(), "-f", "framemd5", "-"},
                                  CancelFlag{}, std::chrono::seconds(120), 1 << 24);
  return out ? out->std_out : out.error();
}

// A sequence costs a run no descriptor per frame: 1200 frames convert at a
// limit of 256, alone and two requests at once.
TEST(ApiInputs, ASequenceOfMoreFramesThanDescriptorsConverts) {
  ApiServer server;
  ASSERT_EQ(std::system(fmt::format("prlimit --pid {} --nofile=256:256", server.pid).c_str()), 0);
  fs::create_directories(server.media / "long");
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=24", "-frames:v", "1200",
              "-start_number", "1", (server.media / "long" / "f_%04d.png").native()});
  const fs::path first = server.media / "long" / "f_0001.png";
  const auto alone =
      server.post_json("/api/convert-paths", sequence_request(first, "output/alone").dump());
  EXPECT_EQ(alone.status, 200) << alone.body.substr(0, 2000);
  testing::HttpResult replies[2];
  std::thread second([&] {
    replies[1] = server.post_json("/api/convert-paths", sequence_request(first, "output/b").dump());
  });
  replies[0] = server.post_json("/api/convert-paths", sequence_request(first, "output/a").dump());
  second.join();
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 2000);
    EXPECT_THAT(reply.body, Not(HasSubstr("Too many open files")));
  }
  for (const char* folder : {"alone", "a", "b"}) {
    const auto videos = files_under(server.root / "output" / folder, ".mp4");
    ASSERT_EQ(videos.size(), 1u) << folder;
    EXPECT_NEAR(duration_of(videos.front()), 50.0, 0.1) << folder;
  }
  EXPECT_EQ(server.stop(), 0);
}

// A late frame renamed over after the request's checks, before the feed
// reaches it: the run fails naming the frame, and nothing is published.
TEST(ApiInputs, AFrameReplacedAfterItsCheckFailsItsSequence) {
  testing::TempDir gate;
  testing::ScopedEnv ffmpeg("VLMR_FFMPEG", std::string(VLMR_TEST_FAKES) + "/gated-ffmpeg");
  testing::ScopedEnv gate_folder("VLMR_GATE", gate.path().native());
  ApiServer server;
  fs::create_directories(server.media / "seq");
  make_frames(server.media / "seq" / "f_%04d.png", "black", 48);
  make_frames(server.media / "v2_%04d.png", "white", 1);
  testing::HttpResult reply;
  std::thread request([&] {
    reply = server.post_json(
        "/api/convert-paths",
        sequence_request(server.media / "seq" / "f_0001.png", "output/changed").dump());
  });
  // The encode is held by the stand-in until the frame is replaced.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(gate / "started") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const fs::path replaced = server.media / "seq" / "f_0040.png";
  fs::rename(server.media / "v2_0001.png", replaced);
  testing::write_file(gate / "go", "");
  request.join();
  EXPECT_NE(reply.status, 200);
  EXPECT_THAT(reply.body, HasSubstr("입력 파일이 확인 후 바뀌었습니다: " + replaced.native()));
  EXPECT_FALSE(names_a_private_name(reply.body)) << reply.body;
  EXPECT_THAT(files_under(server.root / "output", ".mp4"), ::testing::IsEmpty());
  EXPECT_EQ(server.stop(), 0);
}

// Frames fed through the pipe, each framed on its own, are the pixels the
// command line reads from the files: the same frames, decoded the same.
TEST(ApiInputs, AFedSequenceIsThePixelsOfItsFiles) {
  ApiServer server;
  const struct {
    std::string extension;
    std::vector<std::string> options;
  } cases[] = {
      {"png", {}}, {"exr", {"-compression", "zip16"}},
      {"tif", {}}, {"tga", {}},
      {"jpg", {}}, {"dpx", {}},
      {"bmp", {}},
  };
  for (const auto& c : cases) {
    const fs::path folder = server.media / c.extension;
    fs::create_directories(folder);
    // A moving picture: frames of different sizes.
    std::vector<std::string> make = {
        "-f", "lavfi",         "-i", "testsrc2=size=64x48:rate=24", "-frames:v",
        "12", "-start_number", "1"};
    make.insert(make.end(), c.options.begin(), c.options.end());
    make.push_back((folder / ("s_%04d." + c.extension)).native());
    run_ffmpeg(make);
    const fs::path first = folder / ("s_0001." + c.extension);
    const std::string out = "output/" + c.extension;
    const auto reply = server.post_json("/api/convert-paths", sequence_request(first, out).dump());
    ASSERT_EQ(reply.status, 200) << c.extension << reply.body.substr(0, 2000);
    const fs::path cli_out = server.dir / ("cli-" + c.extension);
    const auto cli =
        run_program({"convert", "--crf=23", "--type=seq-to-mp4", "--input=" + first.native(),
                     "--out-dir=" + cli_out.native(), "--json"},
                    server.dir.path());
    ASSERT_EQ(cli.exit_code, 0) << c.extension << cli.out << cli.err;
    const auto fed = files_under(server.root / out, ".mp4");
    const auto read = files_under(cli_out, ".mp4");
    ASSERT_EQ(fed.size(), 1u) << c.extension;
    ASSERT_EQ(read.size(), 1u) << c.extension;
    const std::string sums = frame_sums(read.front());
    // Twelve frames, each a line after the header's "#" lines.
    std::istringstream lines(sums);
    int frames = 0;
    for (std::string line; std::getline(lines, line);) frames += !line.empty() && line[0] != '#';
    EXPECT_EQ(frames, 12) << c.extension << sums;
    EXPECT_EQ(frame_sums(fed.front()), sums) << c.extension;
  }
  EXPECT_EQ(server.stop(), 0);
}

// The most memory (bytes) any ffmpeg run logged by the measuring stand-in
// took, from line `from` of its log on; the log's line count is kept in
// `from` for the next call.
std::uint64_t peak_since(const fs::path& log, std::size_t& from) {
  std::istringstream lines(testing::read_file(log));
  std::uint64_t most = 0;
  std::size_t at = 0;
  for (std::string line; std::getline(lines, line); ++at)
    if (at >= from) most = std::max<std::uint64_t>(most, std::stoull(line) * 1024);
  from = at;
  return most;
}

// One frame far larger than the others (128 MiB of trailing bytes, as a
// render can leave) costs the run that frame alone: ffmpeg's memory
// through the server stays within that of the command line reading the
// files by name, where padding every frame to the largest took a multiple
// of it for each decoder thread (and a parser cutting BMP's packets by its
// header's size field took a copy of the rest), and the pixels are the
// command line's.
TEST(ApiInputs, OneLargeFrameAmongSmallOnesCostsOnlyItself) {
  testing::TempDir logs;
  const fs::path log = logs / "peaks";
  testing::ScopedEnv ffmpeg("VLMR_FFMPEG", std::string(VLMR_TEST_FAKES) + "/measured-ffmpeg");
  testing::ScopedEnv peak_log("VLMR_PEAK_LOG", log.native());
  ApiServer server;
  constexpr std::uint64_t kTrailing = 128ull << 20;
  std::size_t lines = 0;
  for (const std::string extension : {"exr", "bmp"}) {
    const fs::path folder = server.media / extension;
    fs::create_directories(folder);
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=24", "-frames:v", "24",
                "-start_number", "1", (folder / ("e_%04d." + extension)).native()});
    const fs::path large = folder / ("e_0007." + extension);
    // Sparse: no disk is taken.
    ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(fs::file_size(large) + kTrailing)), 0);
    const fs::path first = folder / ("e_0001." + extension);

    const auto reply = server.post_json("/api/convert-paths",
                                        sequence_request(first, "output/" + extension).dump());
    ASSERT_EQ(reply.status, 200) << extension << reply.body.substr(0, 2000);
    const std::uint64_t fed = peak_since(log, lines);
    const fs::path cli_out = server.dir / ("cli-" + extension);
    const auto cli =
        run_program({"convert", "--crf=23", "--type=seq-to-mp4", "--input=" + first.native(),
                     "--out-dir=" + cli_out.native(), "--json"},
                    server.dir.path());
    ASSERT_EQ(cli.exit_code, 0) << extension << cli.out << cli.err;
    const std::uint64_t read = peak_since(log, lines);
    // Both read the large frame whole, once.
    EXPECT_GT(read, kTrailing) << extension;
    EXPECT_LT(fed, read + kTrailing / 2)
        << extension << ": through the server " << fed << ", by name " << read;

    const auto videos = files_under(server.root / "output" / extension, ".mp4");
    const auto made = files_under(cli_out, ".mp4");
    ASSERT_EQ(videos.size(), 1u) << extension;
    ASSERT_EQ(made.size(), 1u) << extension;
    EXPECT_EQ(frame_sums(videos.front()), frame_sums(made.front())) << extension;
  }
  EXPECT_EQ(server.stop(), 0);
}

// A sequence with an empty frame near its end (a failed render) is refused
// before any work, naming the frame: a video without it is never made.
TEST(ApiInputs, ASequenceWithAnEmptyFrameIsRefusedNamingIt) {
  ApiServer server;
  fs::create_directories(server.media / "render");
  make_frames(server.media / "render" / "f_%04d.png", "gray", 100);
  const fs::path empty = server.media / "render" / "f_0097.png";
  testing::write_file(empty, "");
  const auto reply = server.post_json(
      "/api/convert-paths",
      sequence_request(server.media / "render" / "f_0001.png", "output/render").dump());
  EXPECT_NE(reply.status, 200);
  EXPECT_THAT(reply.body, HasSubstr("시퀀스 프레임이 비어 있습니다: " + empty.native()));
  EXPECT_THAT(files_under(server.root / "output", ".mp4"), ::testing::IsEmpty());
  EXPECT_EQ(server.stop(), 0);
}

// Fed sequences that ffmpeg cannot read as they are (DWAB data beside
// passes, views alone) are read by oiiotool frame by frame and convert; a
// DWAB frame whose Huffman data is scrambled is refused naming it.
TEST(ApiInputs, FedRendersReadByTheImageToolConvertAndADamagedOneIsRefused) {
  ApiServer server;
  const auto& shapes = testing::kRenderShapes;
  const std::pair<std::string, std::string> cases[] = {{shapes[1].second, "dwab"},
                                                       {shapes.back().second, "zip"}};
  int made = 0;
  for (const auto& [shape, compression] : cases) {
    const std::string name = "render" + std::to_string(made);
    testing::make_render_frames(server.media / name, shape, compression, false);
    const auto reply = server.post_json(
        "/api/convert-paths",
        sequence_request(server.media / name / "f.0001.exr", "output/" + name).dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(files_under(server.root / "output" / name, ".mp4").size(), 1u) << reply.body;
    ++made;
  }
  testing::make_render_frames(server.media / "damaged", shapes.front().second, "dwab", false);
  const fs::path frame = server.media / "damaged" / "f.0002.exr";
  testing::make_dwab_frame_with_scrambled_huffman_data(frame);
  const auto reply = server.post_json(
      "/api/convert-paths",
      sequence_request(server.media / "damaged" / "f.0001.exr", "output/damaged").dump());
  EXPECT_NE(reply.status, 200);
  EXPECT_THAT(reply.body,
              HasSubstr("시퀀스 프레임이 손상되었습니다 (파일이 끝까지 기록되지 않았습니다): " +
                        frame.native()));
  EXPECT_THAT(files_under(server.root / "output" / "damaged", ".mp4"), ::testing::IsEmpty());
  EXPECT_EQ(server.stop(), 0);
}

// A frame cut to half its bytes (a render killed while writing) first, in
// the middle or last, in every frame format: the request is refused naming
// it before any work, and nothing is made.
TEST(ApiInputs, AHalfWrittenFrameOfAnyFormatIsRefusedNamingIt) {
  ApiServer server;
  const std::vector<std::string> formats = {"png", "jpg", "exr", "tga", "dpx", "tiff", "bmp"};
  for (const std::string& format : formats) {
    for (const std::string number : {"0001", "0005", "0010"}) {
      const std::string name = format + "-" + number;
      fs::create_directories(server.media / name);
      run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=24", "-frames:v", "10",
                  "-start_number", "1", (server.media / name / ("f.%04d." + format)).native()});
      const fs::path frame = server.media / name / ("f." + number + "." + format);
      ASSERT_EQ(::truncate(frame.c_str(), static_cast<off_t>(fs::file_size(frame) / 2)), 0);
      const auto reply = server.post_json(
          "/api/convert-paths",
          sequence_request(server.media / name / ("f.0001." + format), "output/" + name).dump());
      EXPECT_NE(reply.status, 200) << name;
      EXPECT_THAT(reply.body,
                  HasSubstr("시퀀스 프레임이 손상되었습니다 (파일이 끝까지 기록되지 않았습니다): " +
                            frame.native()))
          << name;
      // The folder the request names is the server's to make; nothing is
      // made in it.
      const fs::path out = server.root / "output" / name;
      EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << name;
    }
  }
  // An EXR frame of its full size whose blocks are not its picture, scan
  // lines or tiles: left zero, it is refused by its blocks' own heads,
  // naming it; scrambled inside its compressed data, the encode fails by
  // the decoder's complaint, naming the sequence.
  for (const bool tiled : {false, true}) {
    for (const bool zeros : {true, false}) {
      const std::string name =
          std::string(tiled ? "tiles" : "lines") + (zeros ? "-zeros" : "-scrambled");
      testing::make_exr_frames(server.media / name, tiled);
      const fs::path frame = server.media / name / "f.0005.exr";
      std::string bytes = testing::read_file(frame);
      (zeros ? testing::zero_second_half : testing::scramble_a_block)(bytes);
      testing::write_file(frame, bytes);
      const auto reply = server.post_json(
          "/api/convert-paths",
          sequence_request(server.media / name / "f.0001.exr", "output/" + name).dump());
      EXPECT_NE(reply.status, 200) << name;
      EXPECT_THAT(reply.body,
                  HasSubstr(zeros ? "시퀀스 프레임이 손상되었습니다 (파일이 끝까지 기록되지 "
                                    "않았습니다): " +
                                        frame.native()
                                  : "이미지를 읽을 수 없습니다: " +
                                        (server.media / name / "f.%04d.exr").native()))
          << name << reply.body;
    }
  }
  EXPECT_THAT(files_under(server.root / "output", ".mp4"), ::testing::IsEmpty());

  // Whole frames with what their writers add convert, as a sequence and as
  // stills (a numbered frame given alone stands for each of its frames).
  for (const std::string& kind : testing::kPicturesWithExtras) {
    const fs::path first = testing::make_frames_with_extras(server.media / ("whole-" + kind), kind);
    const auto sequence = server.post_json("/api/convert-paths",
                                           sequence_request(first, "output/made/" + kind).dump());
    EXPECT_EQ(sequence.status, 200) << kind << sequence.body;
    const auto still = server.post_json(
        "/api/convert-paths",
        Json{{"filePaths", {first.native()}},
             {"options",
              {{"conversionType", "video-to-mp4"}, {"outputDir", "output/made/still-" + kind}}}}
            .dump());
    EXPECT_EQ(still.status, 200) << kind << still.body;
    EXPECT_EQ(files_under(server.root / "output" / "made" / kind, ".mp4").size(), 1u) << kind;
  }
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace vlmr
