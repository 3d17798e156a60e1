#include "cli/cli_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli_test_support.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using cli_test::args_of;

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
