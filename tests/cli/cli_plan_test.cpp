#include "cli/cli_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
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

// Stand-ins for ffmpeg, ffprobe and oiiotool that hold the runs of one
// group (version checks by tool, "ffprobe:<name>" for a probe of that input)
// until every run of the group has started, and note for each whether it
// met the others or gave up waiting. Runs that a plan makes one after the
// other never meet, whatever the machine's load; the wait stays below the
// 10 s a version check may take.
class MeetingTools {
 public:
  explicit MeetingTools(const std::vector<std::string>& group)
      : ffmpeg_("VLMR_FFMPEG", script("ffmpeg").native()),
        ffprobe_("VLMR_FFPROBE", script("ffprobe").native()),
        oiiotool_("VLMR_OIIOTOOL", script("oiiotool").native()) {
    std::string lines;
    for (const std::string& member : group) lines += member + "\n";
    testing::write_file(dir_ / "group", lines);
  }

  const fs::path& folder() const { return dir_.path(); }

  // "met" or "alone" by member; a member that ran more than once counts
  // as alone when any of its runs was.
  std::map<std::string, std::string> outcomes() const {
    std::map<std::string, std::string> found;
    std::istringstream in(testing::read_file(dir_ / "meetings"));
    for (std::string member, outcome; in >> member >> outcome;)
      if (found[member] != "alone") found[member] = outcome;
    return found;
  }

 private:
  fs::path script(const std::string& name) {
    const std::string dir = "'" + dir_.path().string() + "'";
    return testing::write_script(
        dir_ / name,
        "dir=" + dir +
            "\nlabel=\nfor member in $(cat \"$dir/group\"); do\n  case \"$member\" in\n"
            "    " +
            name +
            "-version) [ \"$#\" = 1 ] && case \"$1\" in -version|--version) "
            "label=$member;; esac;;\n"
            "    " +
            name +
            ":*) for a in \"$@\"; do case \"$a\" in */\"${member#*:}\") "
            "label=$member;; esac; done;;\n"
            "  esac\ndone\n"
            "if [ -n \"$label\" ]; then\n"
            "  : > \"$dir/started-$label\"\n"
            "  outcome=met\n"
            "  give_up=$(($(date +%s) + 8))\n"
            "  for member in $(cat \"$dir/group\"); do\n"
            "    while [ ! -e \"$dir/started-$member\" ]; do\n"
            "      [ \"$(date +%s)\" -ge \"$give_up\" ] && { outcome=alone; break 2; }\n"
            "      sleep 0.01\n"
            "    done\n"
            "  done\n"
            "  echo \"$label $outcome\" >> \"$dir/meetings\"\n"
            "fi\n"
            "exec /usr/bin/" +
            name + " \"$@\"");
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
// Each group below is held until all of it has started, so a plan that ran
// one of them only after another had ended leaves that one alone.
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
    std::vector<std::string> meet;  // runs that overlap
  };
  const std::vector<std::string> versions_and_probes = {"ffmpeg-version", "ffprobe-version",
                                                        "ffprobe:a.mp4", "ffprobe:b.mp4"};
  const std::vector<Case> cases = {
      // Both version checks and the probes of the first page.
      {"grid", args_of("grid", {{"cols", {"2"}}, {"rows", {"1"}}}), clips, versions_and_probes},
      // Both version checks and the probe of each worker's first job.
      {"batch", args_of("convert", {{"workers", {"2"}}}), clips, versions_and_probes},
      // All three version checks.
      {"aces-to-png",
       args_of("convert", {{"type", {"aces-to-png"}},
                           {"ocio", {fs::path(VLMR_SOURCE_DIR) / "assets/aces_1.2/config.ocio"}}}),
       {media / "frame.exr"},
       {"ffmpeg-version", "ffprobe-version", "oiiotool-version"}},
  };
  for (const Case& c : cases) {
    const MeetingTools tools(c.meet);
    ParsedArgs args = c.args;
    fs::create_directory(tools.folder() / "out");
    args.options["out-dir"] = {(tools.folder() / "out").native()};
    auto made = build_cli_plan(args, c.inputs, CancelFlag(), ProgressSender());
    ASSERT_TRUE(made.ok()) << c.name << ": " << made.error();
    std::map<std::string, std::string> expected;
    for (const std::string& member : c.meet) expected[member] = "met";
    EXPECT_EQ(tools.outcomes(), expected) << c.name;
  }
}

}  // namespace
}  // namespace vlmr
