/*
 * Sends operations by name through the API dispatcher and compares the JSON reply or the exact
 * error text, after checking the readers that turn loosely typed options into numbers and segment
 * settings. Each dispatch test builds its own Dispatch, writes its uploads into that object's data
 * root and looks for results there. The refusal cases depend on real files being in place, so that
 * the rule under test is what fails and not a missing input. The download test points the
 * operation at a fake tool through environment variables, which must be set before the operation
 * runs.
 */
#include "api/api_dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A success turns into "ok", so a case that should have been refused fails with a readable text
// and never asks a good result for its error.
std::string error_of(const Result<Json>& result) { return result ? "ok" : result.error(); }

TEST(OptionReaders, NumbersWholeNumbersAndSegments) {
  EXPECT_EQ(numeric_option({{"a", "12.5"}}, "a", 1).value(), 12.5);
  // Null, and a body that is no object, both give the fallback passed as the third argument.
  EXPECT_EQ(numeric_option({{"a", nullptr}}, "a", 7).value(), 7);
  EXPECT_EQ(numeric_option(Json::array(), "a", 7).value(), 7);
  // true gets past the check for scalars and fails as a number, while an array already fails that
  // first check, hence the two different texts.
  EXPECT_EQ(numeric_option({{"a", true}}, "a", 1).error(), "Invalid a");
  // Many number parsers accept "inf"; it is refused here so that no infinity reaches later
  // arithmetic.
  EXPECT_EQ(numeric_option({{"a", "inf"}}, "a", 1).error(), "Invalid a");
  EXPECT_EQ(numeric_option({{"a", Json::array()}}, "a", 1).error(),
            "Option must be a string, number or boolean");
  // 4294967295 is 2^32 - 1, the largest value that fits. One more, a negative, a fraction and NaN
  // are refused, not wrapped or cut. A double holds these whole numbers exactly, so the boundary
  // is sharp.
  EXPECT_EQ(exact_u32(4294967295.0).value(), 4294967295u);
  for (double bad : {-1.0, 0.5, 4294967296.0, std::nan("")})
    EXPECT_EQ(exact_u32(bad).error(), "Expected unsigned integer") << bad;

  auto gif = api_segment_options(nullptr);
  ASSERT_TRUE(gif.ok());
  EXPECT_EQ(*gif, (SegmentSettings{.width = 480}));
  // The format name may be in upper case. gifWidth plays no part for mp4: "x" raises no error and
  // the width stays empty.
  auto mp4 = api_segment_options({{"outputFormat", "MP4"}, {"gifWidth", "x"}});
  ASSERT_TRUE(mp4.ok()) << mp4.error();
  EXPECT_EQ(mp4->codec, Codec::H264);
  EXPECT_EQ(mp4->width, std::nullopt);
  // gifFps, unlike gifWidth, is still read for mp4, so 12.5 fails the whole-number check.
  EXPECT_EQ(api_segment_options({{"outputFormat", "mp4"}, {"gifFps", 12.5}}).error(),
            "Expected unsigned integer");
  EXPECT_EQ(api_segment_options({{"outputFormat", "webm"}}).error(),
            "Segment format must be gif or mp4");
  EXPECT_EQ(api_segment_options({{"gifQuality", "Smooth"}}).error(), "Invalid GIF quality");
  // "original" means no fixed width, so the expected settings name none, where null options gave
  // 480. The text "10" counts as a whole number.
  auto original = api_segment_options(
      {{"gifWidth", "original"}, {"gifLoop", false}, {"gifQuality", "small"}, {"gifFps", "10"}});
  ASSERT_TRUE(original.ok());
  EXPECT_EQ(*original,
            (SegmentSettings{.gif_fps = 10, .gif_loop = false, .gif_quality = GifQuality::Small}));
}

struct Dispatch {
  testing::ApiRoot api;
  Result<Json> operator()(std::string_view name, const Json& body) {
    return dispatch_api_operation(api.state, name, body, CancelFlag{}, ProgressSender{});
  }
};

TEST(Dispatch, PathListsAreCheckedBeforeTheCommand) {
  Dispatch run;
  testing::write_file(run.api.root() / "uploads/a.mov", "a");
  EXPECT_EQ(error_of(run("convert-paths", Json::object())), "filePaths must be an array");
  EXPECT_EQ(error_of(run("create-grid", {{"filePaths", "a"}})), "filePaths must be an array");
  EXPECT_EQ(error_of(run("convert-paths", {{"filePaths", Json::array()}})),
            "Select between 1 and 256 files");
  // One past the limit of 256. The same path is repeated, which shows that entries are counted and
  // not distinct files.
  EXPECT_EQ(error_of(run("convert-paths",
                         {{"filePaths", Json(std::vector<std::string>(257, "uploads/a.mov"))}})),
            "Select between 1 and 256 files");
  // The inner braces make a JSON array of one number, so the list passes its own checks and the
  // entry fails.
  EXPECT_EQ(error_of(run("convert-paths", {{"filePaths", {1}}})), "Input path must be a string");
  EXPECT_EQ(error_of(run("convert-paths", {{"filePaths", {"/etc/passwd"}}})),
            "Source is outside the allowed input directories");
  EXPECT_EQ(error_of(run("convert-paths",
                         {{"filePaths", {"uploads/a.mov"}}, {"options", {{"outputDir", 1}}}})),
            "outputDir must be a string");
  // The scene export's source is an option, not a body member.
  EXPECT_EQ(error_of(run("export-scene-batch", {{"sourcePath", "uploads/a.mov"}})),
            "Input path is required");
}

TEST(Dispatch, DetectSequenceAndColourSpaces) {
  Dispatch run;
  for (int frame = 1001; frame <= 1003; ++frame)
    testing::write_file(run.api.root() / fmt::format("uploads/shot.{}.EXR", frame), "exr");
  testing::write_file(run.api.root() / "uploads/clip.mov", "mov");
  // The request names the middle frame, yet the reply has to start at 1001: the run is gathered on
  // both sides of the named file and returned in frame order, as absolute paths.
  auto frames = run("detect-sequence", {{"filePath", "uploads/shot.1002.EXR"}});
  ASSERT_TRUE(frames.ok()) << frames.error();
  const fs::path uploads = run.api.root() / "uploads";
  EXPECT_EQ(*frames,
            Json::array({(uploads / "shot.1001.EXR").native(), (uploads / "shot.1002.EXR").native(),
                         (uploads / "shot.1003.EXR").native()}));
  // A file that belongs to no sequence comes back as a list of one, so a client handles a single
  // shape.
  EXPECT_EQ(*run("detect-sequence", {{"filePath", "uploads/clip.mov"}}),
            Json::array({(uploads / "clip.mov").native()}));
  EXPECT_EQ(error_of(run("detect-sequence", Json::object())), "Input path is required");

  // The configuration in force, as a packaged build finds it beside itself.
  testing::ScopedEnv config("VLMR_OCIO_CONFIG",
                            std::string(VLMR_SOURCE_DIR) + "/assets/aces_1.2/config.ocio");
  auto bundled = run("ocio-colorspaces", {{"configPath", "bundled-aces"}});
  ASSERT_TRUE(bundled.ok()) << bundled.error();
  EXPECT_EQ((*bundled)["ok"], true);
  EXPECT_FALSE((*bundled)["colorspaces"].empty());
  EXPECT_EQ(*run("ocio-colorspaces", {{"configPath", ""}}), *bundled);
  // The bundled configuration lies in the source tree, outside the data root, and is reached by
  // name; a path sent by the client has to lie in the input directories.
  EXPECT_EQ(error_of(run("ocio-colorspaces", {{"configPath", "/etc/hostname"}})),
            "Source is outside the allowed input directories");
}

TEST(Dispatch, DownloadVideoPathRuleAndQuality) {
  Dispatch run;
  testing::ScopedEnv ytdlp("VLMR_YT-DLP", std::string(VLMR_TEST_FAKES) + "/fake-yt-dlp");
  testing::TempDir logs;
  testing::ScopedEnv log("VLMR_FAKE_YTDLP_LOG", (logs / "args.log").string());
  const std::string link = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
  auto plain = run("download-video", {{"url", link}});
  ASSERT_TRUE(plain.ok()) << plain.error();
  // Without a quality, path repeats the output directory; with "best", below, it repeats the
  // output file.
  EXPECT_EQ((*plain)["path"], (*plain).value("outputDirectory", Json(nullptr)));
  auto best = run("download-video", {{"url", link}, {"quality", "best"}});
  ASSERT_TRUE(best.ok()) << best.error();
  EXPECT_EQ((*best)["path"], (*best)["outputPath"]);
  const fs::path downloads = run.api.root() / "output/downloads";
  EXPECT_TRUE(
      fs::path((*best)["outputPath"].get<std::string>()).native().starts_with(downloads.native()));

  // A link planted at output/downloads cannot lead the download out.
  testing::TempDir outside;
  // The downloads above created a real directory here, which has to go before a link can take its
  // name.
  fs::remove_all(downloads);
  fs::create_directory_symlink(outside.path(), downloads);
  EXPECT_EQ(error_of(run("download-video", {{"url", link}})),
            "API outputs must stay inside the output directory");
  // The refusal has to come before the tool writes: a file here would mean the link had been
  // followed first.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace vlmr
