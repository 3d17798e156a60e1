// The scene and edit operations of the HTTP API, driven with curl against
// the built program over real ffmpeg, with a stand-in yt-dlp for links.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "api_server.h"
#include "reference/reference_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ApiServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kLink = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
// The id within kLink. It names the cache folders checked below, so the two change together.
const std::string kId = "dQw4w9WgXcQ";

// Compared as text against the whole body, so an added or missing field fails as well as a changed
// message.
std::string error_body(std::string_view message) {
  return Json{{"error", message}, {"message", message}, {"ok", false}, {"success", false}}.dump();
}

// Four different 1 s pictures back to back: hard cuts at 1, 2 and 3 s.
void make_scene_clip(const fs::path& path) {
  // The sources share one size and rate, which concat needs to join them. mandelbrot has no end of
  // its own, so trim cuts it to 1 s; without that the join would never reach the fourth picture.
  auto made = run_tool_with_limits(
      "/usr/bin/ffmpeg",
      {"-hide_banner",
       "-loglevel",
       "error",
       "-nostdin",
       "-y",
       "-f",
       "lavfi",
       "-i",
       "testsrc2=size=160x120:rate=25:duration=1",
       "-f",
       "lavfi",
       "-i",
       "smptebars=size=160x120:rate=25:duration=1",
       "-f",
       "lavfi",
       "-i",
       "mandelbrot=size=160x120:rate=25",
       "-f",
       "lavfi",
       "-i",
       "rgbtestsrc=size=160x120:rate=25:duration=1",
       "-filter_complex",
       "[2:v]trim=duration=1[m];[0:v][1:v][m][3:v]concat=n=4:v=1:a=0,format=yuv420p[v]",
       "-map",
       "[v]",
       "-c:v",
       "libx264",
       "-preset",
       "ultrafast",
       path.native()},
      CancelFlag{}, std::chrono::seconds(120), 1 << 20);
  // ASSERT returns from this function alone and needs it to be void. When SetUp calls it,
  // GoogleTest sees the fatal failure and skips the test body.
  ASSERT_TRUE(made.ok()) << made.error();
}

std::vector<std::string> names_in(const fs::path& folder) { return testing::folder_names(folder); }

class ApiScenes : public ::testing::Test {
 protected:
  // Members are constructed before SetUp runs, so the server and its media folder are there to
  // take the clip.
  void SetUp() override { make_scene_clip(server.media / "cuts.mp4"); }
  std::string clip() const { return (server.media / "cuts.mp4").native(); }
  testing::HttpResult post(std::string_view name, const Json& body) const {
    return server.post_json("/api/" + std::string(name), body.dump());
  }
  // The "Scenes_<digits>" folders of the output root.
  std::vector<std::string> scene_folders() const {
    std::vector<std::string> found;
    for (const auto& name : names_in(server.root / "output"))
      if (std::regex_match(name, std::regex("Scenes_[0-9]+"))) found.push_back(name);
    return found;
  }

  ApiServer server;
};

TEST_F(ApiScenes, AnalyzeFindsTheCutsThenAnswersFromTheCache) {
  const auto first = post("analyze-scene-cuts", {{"sourcePath", clip()}});
  ASSERT_EQ(first.status, 200) << first.body;
  Json reply = first.json();
  EXPECT_EQ(reply["success"], true);
  // A copy that can be changed: the cached flag is flipped further down to build the expected
  // second reply.
  Json result = reply["result"];
  EXPECT_EQ(result["cached"], false);
  EXPECT_EQ(result["detectorVersion"], "ffmpeg-scene-v1");
  // No options were sent, so this threshold and the minimum length are the defaults.
  EXPECT_EQ(result["threshold"], 0.32);
  EXPECT_EQ(result["minSceneLength"], 0.5);
  EXPECT_EQ(result["sourcePath"], fs::canonical(clip()).native());
  EXPECT_NEAR(result["duration"].get<double>(), 4.0, 0.05);
  EXPECT_EQ(result["frameRate"], 25.0);
  // The sizes are asserted because the loop indexes both arrays. Three cuts split the clip into
  // four scenes.
  ASSERT_EQ(result["cuts"].size(), 3u) << result;
  ASSERT_EQ(result["scenes"].size(), 4u);
  // Scene i starts at i seconds and cut i lies at i + 1, so cut 0 at 1 s is where scene 1 starts.
  // The 0.05 s allowed is a little over one frame, which lasts 0.04 s at 25 frames a second.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(result["scenes"][i]["index"], i);
    EXPECT_NEAR(result["scenes"][i]["start"].get<double>(), static_cast<double>(i), 0.05);
    if (i < 3) {
      EXPECT_NEAR(result["cuts"][i]["time"].get<double>(), i + 1.0, 0.05);
    }
  }
  // The raw text is checked because parsed numbers compare equal as 0 and 0.0; here the start must
  // be written as 0.0, with the keys in sorted order.
  EXPECT_THAT(first.body, HasSubstr(R"("index":0,"start":0.0},{"duration":)"));
  EXPECT_TRUE(first.body.starts_with(R"({"result":{"cached":false,"cuts":[{"score":)"))
      << first.body;

  const auto again = post("analyze-scene-cuts", {{"sourcePath", clip()}});
  ASSERT_EQ(again.status, 200) << again.body;
  // The flag is the one difference allowed between the fresh result and the cached one.
  result["cached"] = true;
  EXPECT_EQ(again.json()["result"], result);
  // The cache lives in the output root.
  EXPECT_EQ(names_in(server.root / "output" / "scene-cut-cache").size(), 1u);
}

// The server keeps its resolved tools and the probes of unchanged sources:
// a repeated request runs no tool at all, and a replaced source is probed
// (and analysed) again.
TEST(ApiSceneTools, RepeatedRequestsRunNoToolUntilTheSourceChanges) {
  testing::TempDir tools;
  const fs::path calls = tools / "calls";
  // Makes a wrapper that logs the tool's name and first argument, then runs the real tool with its
  // arguments intact. exec replaces the shell, so the server gets the tool's own output and exit
  // status.
  const auto logging = [&](const std::string& name) {
    return testing::write_script(tools / name, "echo \"" + name + " $1\" >> '" + calls.string() +
                                                   "'\nexec /usr/bin/" + name + " \"$@\"");
  };
  testing::ScopedEnv ffmpeg("VLMR_FFMPEG", logging("ffmpeg").native());
  testing::ScopedEnv ffprobe("VLMR_FFPROBE", logging("ffprobe").native());
  ApiServer server;
  const fs::path clip = server.media / "cuts.mp4";
  // This runs /usr/bin/ffmpeg directly and not the wrapper, so making the clip leaves nothing in
  // the log.
  make_scene_clip(clip);
  const auto analyze = [&] {
    return server.post_json("/api/analyze-scene-cuts", Json{{"sourcePath", clip.native()}}.dump());
  };
  // Reading also empties the log, so a call returns just the runs since the one before. A missing
  // log gives an empty list, which is how "no tool ran" shows.
  const auto lines = [&] {
    std::vector<std::string> found;
    std::istringstream in(fs::exists(calls) ? testing::read_file(calls) : std::string());
    for (std::string line; std::getline(in, line);) found.push_back(line);
    fs::remove(calls);
    return found;
  };
  // Both version probes, the source probe and the scene pass.
  ASSERT_EQ(analyze().status, 200);
  EXPECT_EQ(lines().size(), 4u);
  const auto hit = analyze();
  ASSERT_EQ(hit.status, 200);
  EXPECT_EQ(hit.json()["result"]["cached"], true);
  EXPECT_THAT(lines(), ElementsAre());

  // The copy has the same bytes, and the rename puts it in place of the old file in one step. A
  // new analysis can therefore come only from noticing that the file was replaced, not from
  // changed content.
  fs::copy_file(clip, server.media / "copy.mp4");
  fs::rename(server.media / "copy.mp4", clip);
  const auto replaced = analyze();
  ASSERT_EQ(replaced.status, 200);
  EXPECT_EQ(replaced.json()["result"]["cached"], false);
  // The source is probed and then analysed. A version check would add a line with "-version", so
  // the exact list also shows that the tools were kept.
  EXPECT_THAT(lines(), ElementsAre("ffprobe -v", "ffmpeg -hide_banner"));
}

// Conversions share the server's kept tools and probes: a second conversion
// of the same clips runs no version check and no probe of a clip, only the
// encodes and the checks of their new results. A batch's jobs, those probed
// ahead of their turn included, use them the same way.
TEST(ApiSceneTools, ARepeatedConversionRunsNoVersionCheckAndNoInputProbe) {
  testing::TempDir tools;
  const fs::path calls = tools / "calls";
  // The log line gets a third field, the base name of the last argument. readlink turns
  // /proc/PID/fd/N into the real file, giving a line such as "ffprobe -v clip4-0.mp4"; if it
  // fails, the argument is used as it stands.
  const auto logging = [&](const std::string& name) {
    // The server hands the tools its checked inputs as open files
    // (/proc/PID/fd/N): the log names the file they lead to.
    return testing::write_script(
        tools / name,
        "for a in \"$@\"; do last=$a; done\nreal=$(readlink -f -- \"$last\" 2>/dev/null "
        "|| echo \"$last\")\necho \"" +
            name + " $1 ${real##*/}\" >> '" + calls.string() + "'\nexec /usr/bin/" + name +
            " \"$@\"");
  };
  testing::ScopedEnv ffmpeg("VLMR_FFMPEG", logging("ffmpeg").native());
  testing::ScopedEnv ffprobe("VLMR_FFPROBE", logging("ffprobe").native());
  // One server serves both rounds, so what it learns about the tools in the first is still known
  // in the second.
  ApiServer server;
  // One clip, and a batch of more clips than its workers.
  for (const std::size_t count : {1u, 4u}) {
    SCOPED_TRACE(count);
    Json paths = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      // The count is part of the name, so the batch of four uses clips the server has not probed
      // before.
      const fs::path clip = server.media / fmt::format("clip{}-{}.mp4", count, i);
      make_scene_clip(clip);
      paths.push_back(clip.native());
    }
    const auto convert = [&] {
      // EXPECT and not ASSERT, because the lambda returns a value and ASSERT can only return from
      // a void function.
      const auto reply = server.post_json("/api/convert-paths", Json{{"filePaths", paths}}.dump());
      EXPECT_EQ(reply.status, 200) << reply.body;
      std::vector<std::string> found;
      // As the log is read and removed after the reply, a list holds the runs of one conversion.
      std::istringstream in(fs::exists(calls) ? testing::read_file(calls) : std::string());
      for (std::string line; std::getline(in, line);) found.push_back(line);
      fs::remove(calls);
      return found;
    };
    const auto is_version_check = [](const std::string& line) {
      // The spaces tie the match to the first-argument field; the file name field that follows
      // supplies the second one.
      return line.find(" -version ") != std::string::npos;
    };
    // The leading space ties the match to the start of the logged file name.
    const std::string clip_prefix = fmt::format(" clip{}-", count);
    const auto probes_clip = [&](const std::string& line) {
      return line.starts_with("ffprobe ") && line.find(clip_prefix) != std::string::npos;
    };
    const auto first = convert();
    // The single clip comes first and causes one check for each of the two tools. The batch then
    // meets a server that already knows them, so it expects 0 even though its clips are new.
    EXPECT_EQ(std::count_if(first.begin(), first.end(), is_version_check), count == 1 ? 2 : 0)
        << ::testing::PrintToString(first);
    // Being probed ahead of its turn must not cost a clip a second probe: one clip gives 1 and the
    // batch gives 4.
    EXPECT_EQ(std::count_if(first.begin(), first.end(), probes_clip), count)
        << ::testing::PrintToString(first);
    // With version checks and clip probes gone, two runs a clip remain, an encode and a check of
    // its result: 2 for one clip and 8 for four.
    const auto second = convert();
    EXPECT_EQ(std::count_if(second.begin(), second.end(), is_version_check), 0)
        << ::testing::PrintToString(second);
    EXPECT_EQ(std::count_if(second.begin(), second.end(), probes_clip), 0)
        << ::testing::PrintToString(second);
    // The encodes and the checks of their results still run.
    EXPECT_EQ(second.size(), 2 * count) << ::testing::PrintToString(second);
  }
}

// Odd settings are brought into range or replaced by defaults, and the request still succeeds; it
// is an unreadable source that fails.
TEST_F(ApiScenes, AnalyzeClampsItsSettingsAndAnswersFailuresWith500) {
  struct Case {
    Json options;
    double threshold;
    double minimum;
  };
  // Values are converted first and limited after. true counts as 1 and is capped at 0.99, -3 is
  // raised to 0, and a threshold of 0 to 0.01. "abc" and an empty object give the defaults 0.32
  // and 0.5, while a list holding just 1 counts as 1 and " 0.5 " is read without its spaces.
  for (const Case& c : std::vector<Case>{
           {{{"threshold", true}, {"minSceneLength", -3}}, 0.99, 0.0},
           {{{"threshold", 0}}, 0.01, 0.5},
           {{{"threshold", "abc"}, {"minSceneLength", {1}}}, 0.32, 1.0},
           {{{"threshold", " 0.5 "}, {"minSceneLength", Json::object()}}, 0.5, 0.5},
       }) {
    const auto reply = post("analyze-scene-cuts", {{"sourcePath", clip()}, {"options", c.options}});
    ASSERT_EQ(reply.status, 200) << c.options << reply.body;
    EXPECT_EQ(reply.json()["result"]["threshold"], c.threshold) << c.options;
    EXPECT_EQ(reply.json()["result"]["minSceneLength"], c.minimum) << c.options;
  }

  // The name promises a video but the content is plain text, so the failure comes from reading the
  // file and not from its path.
  testing::write_file(server.media / "broken.mp4", "not a video");
  const auto broken =
      post("analyze-scene-cuts", {{"sourcePath", (server.media / "broken.mp4").native()}});
  EXPECT_EQ(broken.status, 500) << broken.body;
  EXPECT_EQ(broken.json()["success"], false);
}

TEST_F(ApiScenes, TheSceneCutCacheStaysInsideTheOutputRoot) {
  testing::TempDir away;
  // The link is planted before the first analysis, so the server finds a cache folder that leads
  // out of its output root.
  fs::create_directory_symlink(away.path(), server.root / "output" / "scene-cut-cache");
  const auto reply = post("analyze-scene-cuts", {{"sourcePath", clip()}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, error_body("API outputs must stay inside the output directory"));
  // The refusal has to come before any write through the link, so the folder it leads to stays
  // empty.
  EXPECT_TRUE(fs::is_empty(away.path()));
}

TEST_F(ApiScenes, EditProxyIsServedFromTheOutputFolder) {
  const auto first = post("prepare-edit-proxy", {{"sourcePath", clip()}});
  ASSERT_EQ(first.status, 200) << first.body;
  const Json atlas = first.json();
  EXPECT_EQ(atlas["cached"], false);
  EXPECT_THAT(atlas["proxyUrl"].get<std::string>(),
              ::testing::StartsWith("/output/edit-proxy-cache/"));
  EXPECT_THAT(atlas["spriteUrl"].get<std::string>(),
              ::testing::StartsWith("/output/edit-proxy-cache/"));
  // Asserted because the first segment is read on the next line.
  ASSERT_FALSE(atlas["segments"].empty());
  EXPECT_EQ(atlas["spriteUrl"], atlas["segments"][0]["url"]);
  for (const Json& segment : atlas["segments"])
    EXPECT_THAT(segment["url"].get<std::string>(), ::testing::StartsWith("/output/"));
  const auto sheet = server.get(atlas["spriteUrl"].get<std::string>());
  EXPECT_EQ(sheet.status, 200);
  EXPECT_EQ(sheet.content_type, "image/jpeg");
  EXPECT_EQ(server.get(atlas["proxyUrl"].get<std::string>()).status, 200);

  const auto second = post("prepare-edit-proxy", {{"sourcePath", clip()}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["cached"], true);
  // The reused result must point to the same sheet, so a client holding the earlier URL can go on
  // using it.
  EXPECT_EQ(second.json()["spriteUrl"], atlas["spriteUrl"]);

  // Playing the source itself needs a source the client can fetch; only
  // the JSON value true asks for it.
  const auto refused =
      post("prepare-edit-proxy", {{"sourcePath", clip()}, {"options", {{"reuseSource", true}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            error_body("HTTP reuseSource requires a source under output or dev-samples."));
  // The string "true" is not the JSON value true, so the option is ignored and the request
  // succeeds as an ordinary one.
  EXPECT_EQ(
      post("prepare-edit-proxy", {{"sourcePath", clip()}, {"options", {{"reuseSource", "true"}}}})
          .status,
      200);
}

TEST_F(ApiScenes, LocalSceneExportWritesANewScenesFolder) {
  // The two scenes differ in length and the second ends on a fraction, so the millisecond part of
  // the file names is tested too.
  const Json all = {{"mode", "all_scenes"},
                    {"scenes", {{{"start", 0}, {"end", 1}}, {{"start", 1}, {"end", 2.5}}}}};
  const auto mp4 =
      post("export-scene-batch", {{"options", {{"sourcePath", clip()}, {"selection", all}}}});
  ASSERT_EQ(mp4.status, 200) << mp4.body;
  EXPECT_EQ(mp4.json()["success"], true);
  // Asserted because element 0 is read on the next line.
  ASSERT_EQ(scene_folders().size(), 1u);
  const fs::path folder = fs::canonical(server.root / "output") / scene_folders()[0];
  EXPECT_EQ(mp4.json()["outputDir"], folder.native());
  // File names hold the shot number and the range in milliseconds, padded to nine digits: the
  // second scene, 1 to 2.5 s, becomes 000001000-000002500.
  EXPECT_THAT(names_in(folder),
              ElementsAre("cuts_shot_001_000000000-000001000.mp4",
                          "cuts_shot_002_000001000-000002500.mp4", "scene-export-report.json"));

  // A single range takes the place of the scene list here, and no mode is given.
  const auto gif =
      post("export-scene-batch", {{"options",
                                   {{"sourcePath", clip()},
                                    {"outputFormat", "gif"},
                                    {"selection", {{"range", {{"start", 0}, {"end", 0.5}}}}}}}});
  ASSERT_EQ(gif.status, 200) << gif.body;
  EXPECT_EQ(gif.json()["success"], true);
  EXPECT_EQ(gif.json()["manifest"]["outputFormat"], "gif");
  EXPECT_THAT(gif.json()["path"].get<std::string>(), ::testing::EndsWith(".gif"));
  EXPECT_EQ(scene_folders().size(), 2u);

  // The source path stands beside options and not inside it, and is then not found: this operation
  // reads it from options.
  EXPECT_EQ(
      post("export-scene-batch", {{"sourcePath", clip()}, {"options", {{"selection", all}}}}).body,
      error_body("Input path is required"));
  // A preview stand-in is refused before anything reads it (this one is
  // not even a video).
  const fs::path preview = server.root / "output" / "youtube-preview-cache" / kId;
  // The file lies inside the output root, so the refusal is about the preview folder and not about
  // a path outside the allowed ones.
  fs::create_directories(preview);
  testing::write_file(preview / "proxy.mp4", "not a video");
  const auto refused =
      post("export-scene-batch",
           {{"options", {{"sourcePath", (preview / "proxy.mp4").native()}, {"selection", all}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, error_body("YouTube preview cannot be a local batch export source"));
  // Still the two folders of the successful exports: neither refused request left a new one.
  EXPECT_EQ(scene_folders().size(), 2u);
}

class ApiLinkScenes : public ::testing::Test {
 protected:
  // log_dir is declared before fake, which is built from it. The length of 3 s equals the duration
  // in the client metadata below.
  ApiLinkScenes() : fake(log_dir), length("VLMR_FAKE_YTDLP_DURATION", "3") {}
  testing::HttpResult post(const Json& body) const {
    // Each test has to create the server before its first post, as the pointer starts out null.
    return server->post_json("/api/export-youtube-scene-batch", body.dump());
  }

  testing::TempDir log_dir;
  testing::FakeYtDlpEnv fake;
  testing::ScopedEnv length;
  // Held by pointer so that a test can set more of the environment before the server starts. Being
  // declared last, it is destroyed first, while the environment and the log folder still exist.
  std::unique_ptr<ApiServer> server;
};

TEST_F(ApiLinkScenes, ClientMetadataSkipsTheProbeAndOneDownloadServesEveryExport) {
  server = std::make_unique<ApiServer>();
  // The id matches the link and the duration is given, which is what lets the server skip the
  // probe. The three scenes cover the clip from 0 to 3 s.
  const Json options = {
      {"metadata", {{"id", kId}, {"title", "Test clip"}, {"duration", 3}}},
      {"selection",
       {{"mode", "all_scenes"},
        {"scenes",
         {{{"start", 0}, {"end", 1}}, {{"start", 1}, {"end", 2}}, {{"start", 2}, {"end", 3}}}}}}};
  const auto first = post({{"url", kLink}, {"options", options}});
  ASSERT_EQ(first.status, 200) << first.body;
  const Json report = first.json();
  EXPECT_EQ(report["success"], true) << report["failure"];
  EXPECT_EQ(report["manifest"]["sourceKind"], "youtube_original");
  EXPECT_EQ(report["manifest"]["sourceUrl"], kLink);
  EXPECT_EQ(report["paths"].size(), 3u);
  // The file name starts with the title from the client's metadata, its space turned into an
  // underscore.
  EXPECT_THAT(report["path"].get<std::string>(),
              HasSubstr("/Test_clip_shot_001_000000000-000001000.mp4"));
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);  // the download, no metadata probe
  EXPECT_THAT(calls[0], Not(Contains("--dump-single-json")));
  // The whole video is fetched and not a section of it, so one download can serve every range
  // asked for.
  EXPECT_THAT(calls[0], Not(Contains("--download-sections")));
  // The exact list shows that the entry holds the source and its lock, with no partial file left
  // beside them.
  const fs::path entry = server->root / "output" / "reference-source-cache" / kId;
  EXPECT_THAT(names_in(entry), ElementsAre("1080-v1", "1080-v1.lock"));

  const auto second = post({{"url", kLink}, {"options", options}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["success"], true);
  // calls() still includes the first export's download, so a count of 1 means the second export
  // ran yt-dlp no further.
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST_F(ApiLinkScenes, ALinkWithoutADurationIsRefused) {
  testing::write_file(log_dir / "info.json", R"({"id":"dQw4w9WgXcQ","title":"Live"})");
  testing::ScopedEnv info("VLMR_FAKE_YTDLP_JSON", (log_dir / "info.json").native());
  server = std::make_unique<ApiServer>();
  // Metadata with just an id is not enough to skip the probe. The server asks yt-dlp, gets no
  // duration there and gives up.
  const auto reply = post({{"url", kLink}, {"options", {{"metadata", {{"id", kId}}}}}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, error_body("Reference duration is unavailable"));
  const auto calls = fake.calls();
  // The single call is the probe, so the refusal comes before any download starts.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], Contains("--dump-single-json"));
}

}  // namespace
}  // namespace vlmr
