/*
 * Checks how a JSON options object becomes the argument vector of a command, and which options
 * stop it from being built. The first tests compare whole vectors, order included, or the exact
 * refusal. The later ones write numbered frames under uploads, pass a single one, and then plant a
 * link that leads outside, to show that the frames an input expands into are held to the same
 * directories. The commands themselves are not run.
 */
#include "api/api_options.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Args = std::vector<std::string>;

TEST(OptionText, ScalarsOnly) {
  EXPECT_EQ(*api_option_text(true), "true");
  EXPECT_EQ(*api_option_text(23), "23");
  EXPECT_EQ(*api_option_text(2.5), "2.5");
  // Text passes through untouched, spaces included.
  EXPECT_EQ(*api_option_text(" x "), " x ");
  // Null is refused here, so code that treats null as "not given" has to test for it before asking
  // for the text.
  for (const Json& bad : {Json(nullptr), Json::array(), Json::object()})
    EXPECT_EQ(api_option_text(bad).error(), "Option must be a string, number or boolean");
}

TEST(CliArgs, VectorsInTableOrder) {
  testing::ApiRoot api;
  const std::string out = "--out-dir=" + (api.root() / "output").native();
  const auto args = [&](std::string_view command, const Json& options) {
    auto built = build_api_cli_args(api.state, command, {"/m/a.mov"}, options);
    // A refusal becomes a list of one entry, so a failed comparison prints the reason beside the
    // expected arguments.
    return built ? *built : Args{"error: " + built.error()};
  };
  // The default quality of 23 belongs to convert alone and stands ahead of the input; grid gets no
  // --crf.
  EXPECT_EQ(args("convert", nullptr), (Args{"convert", "--crf=23", "--input=/m/a.mov", out}));
  EXPECT_EQ(args("grid", nullptr), (Args{"grid", "--input=/m/a.mov", out}));
  // Giving mp4Quality removes the default from the front and puts --crf=18 after the type, so the
  // switch appears once.
  EXPECT_EQ(args("convert", {{"mp4Quality", 18}, {"conversionType", "video-to-mp4"}}),
            (Args{"convert", "--input=/m/a.mov", out, "--type=video-to-mp4", "--crf=18"}));
  // Being present is what counts, not the value: a null mp4Quality removes the default and adds
  // nothing, which leaves no --crf at all.
  EXPECT_EQ(args("convert", {{"mp4Quality", nullptr}}), (Args{"convert", "--input=/m/a.mov", out}));
  // false is a value and is passed on; null is dropped.
  EXPECT_EQ(args("convert", {{"showTimecode", false}, {"retries", nullptr}}),
            (Args{"convert", "--crf=23", "--input=/m/a.mov", out, "--timecode=false"}));
  // Two options can feed one switch, and both are then written: concurrency gives --workers=3,
  // then workers gives --workers=2. The order is part of the check, because position can decide
  // which of two repeated switches counts.
  EXPECT_EQ(
      args("grid", {{"workers", 2}, {"concurrency", 3}, {"planeName", "B"}, {"exrLayer", "A"}}),
      (Args{"grid", "--input=/m/a.mov", out, "--workers=3", "--workers=2", "--plane=A",
            "--plane=B"}));
  // Naming the bundled configuration adds no argument.
  EXPECT_EQ(args("grid", {{"ocioConfig", "bundled-aces"}}),
            (Args{"grid", "--input=/m/a.mov", out}));
  EXPECT_EQ(args("grid", {{"ocioConfig", ""}}), (Args{"grid", "--input=/m/a.mov", out}));

  // Only the end of the clip is given; the start of 0, the width of 480 and the GIF settings are
  // filled in and spelled out.
  EXPECT_EQ(args("convert", {{"conversionType", "clip-to-gif"}, {"clipEnd", 3.5}}),
            (Args{"convert", "--crf=23", "--input=/m/a.mov", out, "--type=clip-to-gif",
                  "--format=gif", "--start=0", "--end=3.5", "--width=480", "--gif-fps=15",
                  "--gif-quality=balanced", "--gif-loop=true"}));
  // With mp4 the --width argument disappears, while the GIF settings are still written. The end
  // may be text: "2" is passed on like a number.
  EXPECT_EQ(
      args("convert",
           {{"conversionType", "clip-to-gif"}, {"clipEnd", "2"}, {"clipOutputFormat", "mp4"}}),
      (Args{"convert", "--crf=23", "--input=/m/a.mov", out, "--type=clip-to-gif", "--format=mp4",
            "--start=0", "--end=2", "--gif-fps=15", "--gif-quality=balanced", "--gif-loop=true"}));
}

TEST(CliArgs, RefusalsBeforeAnythingRuns) {
  testing::TempDir outside;
  // The configuration exists, so its refusal below is due to its place and not to a missing file.
  testing::write_file(outside / "config.ocio", "ocio_profile_version: 2\n");
  testing::ApiRoot api;
  const auto error = [&](const Json& options) {
    auto built = build_api_cli_args(api.state, "convert", {"/m/a.mov"}, options);
    return built ? std::string("built") : built.error();
  };
  EXPECT_EQ(error(Json::array()), "options must be an object");
  EXPECT_EQ(error("x"), "options must be an object");
  EXPECT_EQ(error({{"outputDir", 5}}), "outputDir must be a string");
  EXPECT_EQ(error({{"outputDir", "/tmp"}}), "API outputs must stay inside the output directory");
  EXPECT_EQ(error({{"retries", Json::array()}}), "Option must be a string, number or boolean");
  // Leaving clipEnd out and sending it as null fail differently: the first is noticed as missing,
  // the second goes on to the text conversion, which refuses null.
  EXPECT_EQ(error({{"conversionType", "clip-to-gif"}}), "clipEnd is required");
  EXPECT_EQ(error({{"conversionType", "clip-to-gif"}, {"clipEnd", nullptr}}),
            "Option must be a string, number or boolean");
  EXPECT_EQ(error({{"ocioConfig", (outside / "config.ocio").native()}}),
            "Source is outside the allowed input directories");
}

TEST(CliArgs, SequenceFramesMustBeInputs) {
  testing::ApiRoot api;
  testing::TempDir outside;
  for (int frame = 1001; frame <= 1003; ++frame)
    testing::write_file(api.root() / fmt::format("uploads/shot.{}.png", frame), "png");
  // Only frame 1001 is passed; 1002 and 1003 come in through expansion.
  auto ok =
      build_api_cli_args(api.state, "convert", {(api.root() / "uploads/shot.1001.png").native()},
                         {{"conversionType", "seq-to-mp4"}});
  EXPECT_TRUE(ok.ok()) << ok.error();
  // A frame reached through a link that leads outside is refused.
  testing::write_file(outside / "real.1004.png", "png");
  // 1004 continues the run, so expansion reaches it. The request that follows is the same as the
  // one that succeeded, which leaves the link as the only cause of the refusal.
  fs::create_symlink(outside / "real.1004.png", api.root() / "uploads/shot.1004.png");
  auto refused =
      build_api_cli_args(api.state, "convert", {(api.root() / "uploads/shot.1001.png").native()},
                         {{"conversionType", "seq-to-mp4"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Source is outside the allowed input directories");
}

// Whatever the conversion type, every frame an image input is expanded into
// is checked and read through what was checked: a neighbour that leads
// outside refuses the request.
TEST(CliArgs, EveryTypeHoldsTheFramesOfAnImageInputToThePolicy) {
  testing::ApiRoot api;
  testing::TempDir outside;
  const fs::path uploads = api.root() / "uploads";
  // Two separate runs, so that the link planted later spoils plate and leaves shot as it is.
  for (int frame = 1; frame <= 2; ++frame) {
    testing::write_file(uploads / fmt::format("shot.{:04}.exr", frame), "exr");
    testing::write_file(uploads / fmt::format("plate.{:04}.png", frame), "png");
  }
  testing::write_file(uploads / "clip.0001.mp4", "mp4");
  testing::write_file(outside / "white.png", "png");
  const auto frames = [&](std::string_view type, const fs::path& input) {
    std::vector<fs::path> read;
    // The last argument collects the frames that were checked, which is how the test sees the
    // expansion: the vector itself is not looked at.
    auto built = build_api_cli_args(api.state, "convert", {input.native()},
                                    {{"conversionType", type}}, &read);
    return built ? read : std::vector<fs::path>{"error: " + built.error()};
  };
  for (const char* type : {"aces-to-png", "exr-extract", "video-to-mp4", "mov-to-aces",
                           "video-to-seq", "seq-to-mp4"}) {
    SCOPED_TRACE(type);
    // Frame 0002 was never named, so finding it in the list proves the expansion, even for types
    // that speak of video input.
    EXPECT_EQ(frames(type, uploads / "shot.0001.exr"),
              (std::vector<fs::path>{uploads / "shot.0001.exr", uploads / "shot.0002.exr"}));
    // Not an image: nothing to expand (seq-to-mp4 takes any numbered name).
    if (std::string_view(type) != "seq-to-mp4") {
      // This name carries a frame number too, so the empty list shows that the extension decides
      // and not the number.
      EXPECT_EQ(frames(type, uploads / "clip.0001.mp4"), std::vector<fs::path>{});
    }
  }
  // 0003 follows 0001 and 0002 directly and so joins the plate run. The input named below is an
  // ordinary file inside uploads, yet the whole request is refused because of this neighbour.
  fs::create_symlink(outside / "white.png", uploads / "plate.0003.png");
  for (const char* type : {"aces-to-png", "video-to-mp4", "mov-to-aces", "video-to-seq"})
    EXPECT_EQ(frames(type, uploads / "plate.0001.png"),
              std::vector<fs::path>{"error: Source is outside the allowed input directories"})
        << type;
}

}  // namespace
}  // namespace vlmr
