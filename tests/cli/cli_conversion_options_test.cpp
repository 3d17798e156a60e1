/*
 * Checks how typed command line options become encoder settings, conversion records, start frames
 * and color settings. The option map holds a list of texts for each name, and the functions either
 * fill in defaults or return a Korean error text for the first value they refuse. Output options
 * are parsed and checked, whereas the conversion and grid records keep the texts as typed. Most
 * rules are written as tables, where a row gives the options and either the expected value or the
 * expected error.
 */
#include "cli/cli_conversion_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "cli_test_support.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using cli_test::args_of;

TEST(BuildOutputOptions, DefaultsAndCodecChoice) {
  auto plain = build_output_options(args_of("convert", {}), "mp4");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->codec, Codec::H264);
  // One check covers both: it fails as soon as either the width or the height has a value.
  EXPECT_FALSE(plain->width || plain->height);
  EXPECT_EQ(plain->fps, 24);
  EXPECT_EQ(plain->first_frame, 1001u);
  EXPECT_EQ(plain->gif_fps, 15u);
  EXPECT_TRUE(plain->gif_loop);
  EXPECT_EQ(plain->gif_quality, GifQuality::Balanced);
  EXPECT_EQ(plain->prores_profile, 2);
  EXPECT_EQ(plain->crf, 18);
  EXPECT_FALSE(plain->show_timecode || plain->show_frame_number);

  auto gif = build_output_options(args_of("convert", {}), "gif");
  ASSERT_TRUE(gif.ok());
  EXPECT_EQ(gif->codec, Codec::Gif);
  // The GIF container brings its own default width, while the height stays unset.
  EXPECT_EQ(gif->width, 480u);
  EXPECT_FALSE(gif->height);

  // A null error marks a row that must succeed. Rows with an error leave the codec empty, and the
  // loop does not read it for them.
  struct Case {
    OptionMap options;
    std::optional<Codec> codec;
    const char* error;
  };
  // The mp4 passed by the loop is just the fallback container, and format or output-format
  // replaces it. Alpha turns mp4 into ProResAlpha but leaves a GIF a GIF. Names are matched by
  // case, so HEVC is refused where hevc is accepted.
  const Case cases[] = {
      {{{"alpha", {"true"}}, {"format", {"mp4"}}}, Codec::ProResAlpha, nullptr},
      {{{"alpha", {"true"}}, {"output-format", {"gif"}}}, Codec::Gif, nullptr},
      {{{"format", {"mov"}}}, Codec::ProRes, nullptr},
      {{{"video-codec", {"hevc"}}}, Codec::Hevc, nullptr},
      {{{"format", {"mkv"}}}, std::nullopt, "출력 컨테이너 오류"},
      {{{"video-codec", {"av1"}}}, std::nullopt, "영상 코덱 오류"},
      {{{"video-codec", {"HEVC"}}}, std::nullopt, "영상 코덱 오류"},
      {{{"gif-quality", {"Smooth"}}}, std::nullopt, "GIF 품질 오류"},
  };
  for (const Case& c : cases) {
    auto s = build_output_options(args_of("convert", c.options), "mp4");
    if (c.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.error);
    } else {
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(s->codec, *c.codec);
    }
  }
}

TEST(BuildOutputOptions, SizeRules) {
  using Size = std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>;
  struct Case {
    OptionMap options;
    std::string container;
    Size size;
    const char* error;
  };
  // The first colon splits the resolution, so 1920:1080:5 leaves 1080:5 as the height and fails
  // there. A width of -2 in a resolution means unset, but a negative --width is an error. The word
  // original leaves a given width of 640 in place, and for a GIF the height of 200 is dropped.
  const Case cases[] = {
      {{{"resolution", {"-2:720"}}}, "mp4", {std::nullopt, 720u}, nullptr},
      {{{"resolution", {"1280"}}}, "mp4", {}, "해상도는 width:height 형식입니다."},
      {{{"resolution", {":720"}}}, "mp4", {}, "너비 오류"},
      {{{"resolution", {"1920:1080:5"}}}, "mp4", {}, "높이 오류"},
      {{{"width", {"640"}}, {"resolution", {"original"}}}, "mp4", {640u, std::nullopt}, nullptr},
      {{{"width", {"-640"}}}, "mp4", {}, "너비 오류"},
      {{{"gif-width", {"original"}}}, "gif", {std::nullopt, std::nullopt}, nullptr},
      {{{"width", {"320"}}, {"height", {"200"}}}, "gif", {320u, std::nullopt}, nullptr},
      {{{"gif-width", {""}}}, "gif", {}, "GIF 너비 오류"},
  };
  for (const Case& c : cases) {
    auto s = build_output_options(args_of("convert", c.options), c.container);
    if (c.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.error);
    } else {
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(Size(s->width, s->height), c.size);
    }
  }
}

TEST(ResolveStartFrame, TheTypeDecidesWhichOptionCounts) {
  // --start is a frame number for some types and not for others: 100 counts for video-to-seq, but
  // video-to-mp4 falls back to 1001. --start-frame wins over both the type and --start.
  const std::pair<OptionMap, std::uint32_t> cases[] = {
      {{{"type", {"video-to-seq"}}, {"start", {"100"}}}, 100},
      {{{"type", {"video-to-mp4"}}, {"start", {"100"}}}, 1001},
      {{{"start-frame", {"7"}}, {"start", {"100"}}, {"type", {"mov-to-aces"}}}, 7},
      {{{"preset", {"qa_hq"}}, {"start", {"12"}}}, 12},
      {{}, 1001},
  };
  for (const auto& [options, expected] : cases) EXPECT_EQ(*resolve_start_frame(options), expected);
  // The error also proves that seq-to-mp4 reads --start, since a type that ignores it would have
  // returned 1001.
  EXPECT_EQ(resolve_start_frame({{"type", {"seq-to-mp4"}}, {"start", {"x"}}}).error(),
            "--start 값이 올바르지 않습니다.");
}

TEST(ConversionOptions, ClipMembersOnlyForGifAndTextsAsTyped) {
  // With neither a type nor a preset, --start 2 does not reach startFrame. The quality abc passes
  // because this record is not checked for numbers.
  auto plain = build_conversion_options(args_of("convert", {{"start", {"2"}}, {"crf", {"abc"}}}));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->contains("clipStart"));
  EXPECT_EQ((*plain)["mp4Quality"], "abc");
  EXPECT_EQ((*plain)["startFrame"], "1001");

  auto gif = build_conversion_options(args_of("convert", {{"output-format", {"gif"}}}));
  ASSERT_TRUE(gif.ok());
  // For a GIF the member exists and is null when no start was typed; for other outputs it is
  // absent.
  EXPECT_TRUE((*gif)["clipStart"].is_null());
  EXPECT_EQ((*gif)["clipGifWidth"], "480");

  // A typed value stays text, while the default is a number, so the two are compared with
  // different JSON types.
  EXPECT_EQ(build_grid_options({{"cols", {"3"}}})["cols"], "3");
  EXPECT_EQ(build_grid_options({})["cols"], 4);
}

TEST(ResolveColorSettings, DefaultsFollowTheDirection) {
  testing::ScopedEnv config("VLMR_OCIO_CONFIG", "/cfg/config.ocio");
  // True means towards ACES: Rec.709 comes in and ACEScg goes out. With false the ACES space
  // becomes the input.
  auto towards = resolve_color_settings({}, true);
  EXPECT_EQ(towards.config, fs::path("/cfg/config.ocio"));
  EXPECT_EQ(towards.input_space, "Output - Rec.709");
  EXPECT_EQ(towards.output_space, "ACES - ACEScg");
  // When an option has several values the first one counts, and setting the output space leaves
  // the input default alone.
  auto away = resolve_color_settings({{"out-space", {"Output - sRGB", "x"}}}, false);
  EXPECT_EQ(away.input_space, "ACES - ACEScg");
  EXPECT_EQ(away.output_space, "Output - sRGB");
}

}  // namespace
}  // namespace vlmr
