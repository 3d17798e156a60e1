#include "cli/cli_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

ParsedArgs args_of(std::string command, OptionMap options) {
  ParsedArgs args;
  args.command = std::move(command);
  args.options = std::move(options);
  return args;
}

TEST(BuildOutputOptions, DefaultsAndCodecChoice) {
  auto plain = build_output_options(args_of("convert", {}), "mp4");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->codec, Codec::H264);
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
  EXPECT_EQ(gif->width, 480u);
  EXPECT_FALSE(gif->height);

  struct Case {
    OptionMap options;
    std::optional<Codec> codec;
    const char* error;
  };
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
  const std::pair<OptionMap, std::uint32_t> cases[] = {
      {{{"type", {"video-to-seq"}}, {"start", {"100"}}}, 100},
      {{{"type", {"video-to-mp4"}}, {"start", {"100"}}}, 1001},
      {{{"start-frame", {"7"}}, {"start", {"100"}}, {"type", {"mov-to-aces"}}}, 7},
      {{{"preset", {"qa_hq"}}, {"start", {"12"}}}, 12},
      {{}, 1001},
  };
  for (const auto& [options, expected] : cases) EXPECT_EQ(*resolve_start_frame(options), expected);
  EXPECT_EQ(resolve_start_frame({{"type", {"seq-to-mp4"}}, {"start", {"x"}}}).error(),
            "--start 값이 올바르지 않습니다.");
}

TEST(ConversionOptions, ClipMembersOnlyForGifAndTextsAsTyped) {
  auto plain = build_conversion_options(args_of("convert", {{"start", {"2"}}, {"crf", {"abc"}}}));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->contains("clipStart"));
  EXPECT_EQ((*plain)["mp4Quality"], "abc");
  EXPECT_EQ((*plain)["startFrame"], "1001");

  auto gif = build_conversion_options(args_of("convert", {{"output-format", {"gif"}}}));
  ASSERT_TRUE(gif.ok());
  EXPECT_TRUE((*gif)["clipStart"].is_null());
  EXPECT_EQ((*gif)["clipGifWidth"], "480");

  EXPECT_EQ(build_grid_options({{"cols", {"3"}}})["cols"], "3");
  EXPECT_EQ(build_grid_options({})["cols"], 4);
}

TEST(ResolveColorSettings, DefaultsFollowTheDirection) {
  testing::ScopedEnv config("VLMR_OCIO_CONFIG", "/cfg/config.ocio");
  auto towards = resolve_color_settings({}, true);
  EXPECT_EQ(towards.config, fs::path("/cfg/config.ocio"));
  EXPECT_EQ(towards.input_space, "Output - Rec.709");
  EXPECT_EQ(towards.output_space, "ACES - ACEScg");
  auto away = resolve_color_settings({{"out-space", {"Output - sRGB", "x"}}}, false);
  EXPECT_EQ(away.input_space, "ACES - ACEScg");
  EXPECT_EQ(away.output_space, "Output - sRGB");
}

TEST(ResolveCliInputs, FoldersSequencesAndRepeats) {
  testing::TempDir dir;
  for (const char* name : {"f.1001.png", "f.1002.png", "f.1003.png", "clip.mov"})
    testing::write_file(dir / "shots" / name, "x");
  fs::create_directories(dir / "shots" / "sub");
  const std::string frame = (dir / "shots" / "f.1002.png").string();
  auto convert =
      resolve_cli_inputs(args_of("convert", {{"input", {frame, (dir / "shots").string()}}}), false);
  ASSERT_TRUE(convert.ok()) << convert.error();
  EXPECT_EQ(convert->size(), 4u);  // the sequence once, then the movie
  const auto canonical = fs::canonical(dir / "shots");
  EXPECT_EQ(convert->front(), canonical / "f.1001.png");

  auto grid = resolve_cli_inputs(
      args_of("grid", {{"input", {(dir / "shots").string(), (dir / "shots").string()}}}), false);
  ASSERT_TRUE(grid.ok());
  EXPECT_EQ(grid->size(), 8u);

  auto empty = resolve_cli_inputs(
      args_of("convert", {{"input", {(dir / "shots" / "sub").string()}}}), false);
  EXPECT_EQ(empty.error(), "입력이 비어 있습니다.");
  auto missing =
      resolve_cli_inputs(args_of("convert", {{"input", {(dir / "nope.mov").string()}}}), false);
  EXPECT_EQ(missing.error(), "입력 파일이 없습니다: " + (dir / "nope.mov").string());
  auto dry =
      resolve_cli_inputs(args_of("convert", {{"input", {(dir / "nope.mov").string()}}}), true);
  ASSERT_TRUE(dry.ok());
  EXPECT_THAT(*dry, ElementsAre(dir / "nope.mov"));
  EXPECT_EQ(resolve_cli_inputs(args_of("scenes", {}), false).error(), "--input이 필요합니다.");
}

TEST(BuildCliPlan, RefusalsBeforeAnyFileIsRead) {
  testing::TempDir dir;
  const std::vector<fs::path> two = {dir / "a.mov", dir / "b.mov"};
  auto clip = build_cli_plan(args_of("convert", {{"type", {"clip-to-gif"}}}), two, {}, {});
  EXPECT_EQ(clip.error(), "클립/GIF는 영상 1개를 선택해주세요.");
  auto type = build_cli_plan(args_of("convert", {{"type", {"mp4"}}}), two, {}, {});
  EXPECT_EQ(type.error(), "알 수 없는 변환 방식입니다.");
  auto tiff = build_cli_plan(args_of("convert", {{"type", {"video-to-seq"}},
                                                 {"output-format", {"tiff"}},
                                                 {"out-dir", {dir.path().string()}}}),
                             two, {}, {});
  EXPECT_EQ(tiff.error(), "이미지 출력 형식 오류");
  auto grid = build_cli_plan(
      args_of("grid", {{"resolution", {"x:1080"}}, {"out-dir", {dir.path().string()}}}), two, {},
      {});
  EXPECT_EQ(grid.error(), "너비 오류");
  auto download =
      build_cli_plan(args_of("download", {{"url", {"https://www.youtube.com/watch?v=dQw4w9WgXcQ"}},
                                          {"output-format", {"gif"}},
                                          {"start", {"1"}}}),
                     {}, {}, {});
  EXPECT_EQ(download.error(), "--end가 필요합니다.");
  EXPECT_FALSE(fs::exists(dir / "a.mov"));
}

// Stand-ins for ffmpeg, ffprobe and oiiotool that each wait a fixed 100 ms
// before running the real tool and log when they started and ended. The
// number of stages is the longest chain of tool runs of which each started
// only after the one before had ended: runs that overlap share a stage,
// whatever the machine's load.
class TimedTools {
 public:
  TimedTools()
      : ffmpeg_("VLMR_FFMPEG", script("ffmpeg").native()),
        ffprobe_("VLMR_FFPROBE", script("ffprobe").native()),
        oiiotool_("VLMR_OIIOTOOL", script("oiiotool").native()) {}

  const fs::path& folder() const { return dir_.path(); }

  std::size_t stages() const {
    std::vector<std::pair<long long, long long>> runs;  // (start, end)
    std::istringstream in(testing::read_file(dir_ / "runs"));
    for (long long start = 0, end = 0; in >> start >> end;) runs.emplace_back(start, end);
    std::sort(runs.begin(), runs.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<std::size_t> chain(runs.size(), 1);
    std::size_t longest = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j)
        if (runs[j].second <= runs[i].first) chain[i] = std::max(chain[i], chain[j] + 1);
      longest = std::max(longest, chain[i]);
    }
    return longest;
  }

 private:
  fs::path script(const std::string& name) {
    return testing::write_script(dir_ / name,
                                 "start=$(date +%s%N)\nsleep 0.1\n/usr/bin/" + name +
                                     " \"$@\"; code=$?\necho \"$start $(date +%s%N)\" >> '" +
                                     (dir_ / "runs").string() + "'\nexit $code");
  }

  testing::TempDir dir_;
  testing::ScopedEnv ffmpeg_, ffprobe_, oiiotool_;
};

void make_clip(const fs::path& path) {
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i "
                         "testsrc2=size=64x48:rate=25:duration=0.4 -pix_fmt yuv420p '" +
                         path.string() + "'")
                            .c_str()),
            0);
}

// Every command probes its first inputs, and checks oiiotool, while ffmpeg
// and ffprobe are resolved: the version checks cost no stage of their own.
TEST(BuildCliPlan, FirstProbesRunBesideToolResolution) {
  testing::TempDir media;
  make_clip(media / "a.mp4");
  make_clip(media / "b.mp4");
  ASSERT_EQ(std::system(("oiiotool --pattern constant:color=0.2,0.3,0.4 16x16 3 -d half -o '" +
                         (media / "frame.exr").string() + "'")
                            .c_str()),
            0);
  const std::vector<fs::path> clips = {media / "a.mp4", media / "b.mp4"};
  struct Case {
    std::string name;
    ParsedArgs args;
    std::vector<fs::path> inputs;
    std::size_t stages;
  };
  const std::vector<Case> cases = {
      // Versions and both probes, the render, the check of the result.
      {"grid", args_of("grid", {{"cols", {"2"}}, {"rows", {"1"}}}), clips, 3},
      // Versions and the first job of each worker, the encodes, their checks.
      {"batch", args_of("convert", {{"workers", {"2"}}}), clips, 3},
      // All three version checks, then the conversion.
      {"aces-to-png",
       args_of("convert", {{"type", {"aces-to-png"}},
                           {"ocio", {fs::path(VLMR_SOURCE_DIR) / "assets/aces_1.2/config.ocio"}}}),
       {media / "frame.exr"},
       2},
  };
  for (const Case& c : cases) {
    const TimedTools tools;
    ParsedArgs args = c.args;
    fs::create_directory(tools.folder() / "out");
    args.options["out-dir"] = {(tools.folder() / "out").native()};
    auto made = build_cli_plan(args, c.inputs, CancelFlag(), ProgressSender());
    ASSERT_TRUE(made.ok()) << c.name << ": " << made.error();
    EXPECT_EQ(tools.stages(), c.stages) << c.name;
  }
}

}  // namespace
}  // namespace vlmr
