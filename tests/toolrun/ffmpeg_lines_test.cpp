#include "toolrun/ffmpeg_lines.h"

#include <gtest/gtest.h>

#include "toolrun/process.h"

namespace vlmr {
namespace {

// A remark is what says so of itself (a level mark below an error) or, in
// a run that marks no level, one of the scaler's notes; every other line
// is kept, errors and unknown lines alike.
TEST(FfmpegLines, ARemarkIsWhatItsMarkOrTheScalersNoteSays) {
  const std::pair<std::string_view, bool> cases[] = {
      {"[swscaler @ 0x5591e914f000] [swscaler @ 0x5591e915e900] No accelerated colorspace "
       "conversion found from yuv420p to rgba64be.",
       true},
      {"[swscaler @ 0x5] [swscaler @ 0x6] [warning] No accelerated colorspace conversion found "
       "from yuv420p to rgba64be.",
       true},
      {"[swscaler @ 0x5] deprecated pixel format used, make sure you did set range correctly",
       true},
      {"[image2 @ 0x1] [warning] The specified filename 'p.png' does not contain an image "
       "sequence pattern",
       true},
      {"[libx264 @ 0x1] [info] using cpu capabilities: MMX2", true},
      {"[warning] Incompatible pixel format 'rgb48le' for codec 'png'", true},
      // Errors, marked or not, and whatever the scaler says besides its notes.
      {"[swscaler @ 0x5] [error] No accelerated colorspace conversion found from a to b.", false},
      {"[exr @ 0x55d1] [fatal] decode_block() failed.", false},
      {"[h264 @ 0x1] error while decoding MB 3 4", false},
      {"[swscaler @ 0x5] Exactly one scaler algorithm must be chosen", false},
      {"[AVFilterGraph @ 0x1] No such filter: 'nope'", false},
      {"Conversion failed!", false},
      // Not a part's name and address, not a level: the program's lines and
      // look-alikes.
      {"[swscaler] No accelerated colorspace conversion found from a to b.", false},
      {"[swscaler @ 0xzz] No accelerated colorspace conversion found from a to b.", false},
      {"[notice] No accelerated colorspace conversion found from a to b.", false},
      {"작업 완료 · /tmp/[swscaler @ 0x1] out.mp4", false},
      {"", false},
  };
  for (const auto& [line, remark] : cases) EXPECT_EQ(is_tool_remark(line), remark) << line;
  const FfmpegLine read = read_ffmpeg_line("[mov,mp4,m4a @ 0xA1] [out#0/mp4 @ 0x2] [info] a ] b");
  EXPECT_EQ(read.parts, (std::vector<std::string_view>{"mov,mp4,m4a", "out#0/mp4"}));
  EXPECT_EQ(read.level, "info");
  EXPECT_EQ(read.text, "a ] b");
}

// ffmpeg's own words: a conversion the scaler has no fast path for gives
// only remarks, with or without level marks; a failing run's lines are
// none.
TEST(FfmpegLines, TheToolsOwnRemarksAndErrorsAreToldApart) {
  for (const char* level : {"warning", "level+warning"}) {
    SCOPED_TRACE(level);
    auto run = run_tool_with_limits(
        "/usr/bin/ffmpeg",
        {"-hide_banner", "-nostdin", "-v", level, "-f", "lavfi", "-i",
         "testsrc2=size=64x48:rate=25:duration=0.2", "-pix_fmt", "rgba64be", "-f", "null", "-"},
        CancelFlag{}, std::chrono::seconds(120), 1 << 20);
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_NE(run->std_err.find("No accelerated colorspace conversion"), std::string::npos);
    std::string_view rest = run->std_err;
    while (!rest.empty()) {
      const std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (!line.empty()) {
        EXPECT_TRUE(is_tool_remark(line)) << line;
      }
    }
  }
  for (const char* level : {"warning", "level+warning"}) {
    SCOPED_TRACE(level);
    auto run = run_tool_with_limits(
        "/usr/bin/ffmpeg",
        {"-hide_banner", "-nostdin", "-v", level, "-f", "lavfi", "-i",
         "testsrc2=size=64x48:rate=25:duration=0.2", "-vf", "nosuchfilter", "-f", "null", "-"},
        CancelFlag{}, std::chrono::seconds(120), 1 << 20);
    ASSERT_FALSE(run.ok());
    std::string_view rest = run.error();
    std::size_t lines = 0;
    while (!rest.empty()) {
      const std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      ++lines;
      EXPECT_FALSE(is_tool_remark(line)) << line;
    }
    EXPECT_GT(lines, 1u);
  }
}

}  // namespace
}  // namespace vlmr
