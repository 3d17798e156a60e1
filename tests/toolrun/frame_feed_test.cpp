#include "toolrun/frame_feed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"
#include "toolrun/pinned_files.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;

// The feed's stream carries its rate as a fraction, and ffmpeg is told the
// same fraction: it must be the one ffmpeg itself reads from the rate text
// the command line gives image2, or the frames' times (and so which frames
// a range keeps) would differ. ffprobe says which fraction it read.
TEST(FrameFeed, ARateIsTheFractionFfmpegReads) {
  testing::TempDir dir;
  auto made = run_tool_with_limits(
      "/usr/bin/ffmpeg",
      {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=32x24", "-frames:v", "1", (dir.path() / "f_0001.png").native()},
      CancelFlag{}, std::chrono::seconds(120), 1 << 20);
  ASSERT_TRUE(made.ok()) << made.error();
  for (const std::string rate :
       {"24", "25", "23.976", "23.976023976023978", "29.97", "29.970029970029969", "59.94", "7.3",
        "0.5", "0.3333333333333333", "3.141592653589793", "119.88011988011988", "1000000",
        "24000/1001", "30000:1001", "0.000001"}) {
    auto probed = run_tool_with_limits(
        "/usr/bin/ffprobe",
        {"-v", "error", "-framerate", rate, "-i", (dir.path() / "f_%04d.png").native(),
         "-show_entries", "stream=r_frame_rate", "-of", "csv=p=0"},
        CancelFlag{}, std::chrono::seconds(60), 1 << 20);
    ASSERT_TRUE(probed.ok()) << rate << probed.error();
    const auto ours = ffmpeg_frame_rate(rate);
    ASSERT_TRUE(ours) << rate;
    EXPECT_EQ(fmt::format("{}/{}\n", ours->num, ours->den), probed->std_out) << rate;
  }
  for (const std::string_view text : {"", "ntsc", "-24", "0", "24/0", "1:0", "2e1", "24 "})
    EXPECT_FALSE(ffmpeg_frame_rate(text)) << text;
}

// A frame larger than ffmpeg reads as one frame is refused before the feed
// starts, naming the frame, its size and the limit; nothing is left made.
TEST(FrameFeed, AFrameTooLargeForOneFrameIsRefusedNamingIt) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path small = root / "f_0001.exr", large = root / "f_0002.exr";
  testing::write_file(small, "\x76\x2f\x31\x01");
  testing::write_file(large, "\x76\x2f\x31\x01");
  // Sparse: no disk is taken.
  ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(kLargestFrameBytes + 1)), 0);
  auto inputs = InputPins::create();
  ASSERT_TRUE(inputs->add(root, small).ok());
  ASSERT_TRUE(inputs->add(root, large).ok());
  inputs->add_sequence(root / "f_%04d.exr", {small, large});
  ToolInputsScope scope(inputs);
  auto run = run_tool_with_limits("/bin/sh", {"-c", "exit 0", "sh", "-i", root / "f_%04d.exr"},
                                  CancelFlag{}, std::chrono::seconds(60), 1 << 20);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(),
            "시퀀스 프레임이 너무 큽니다 (2147483584 바이트, 한 프레임은 2147483583 "
            "바이트까지 읽을 수 있습니다): " +
                large.native());
}

}  // namespace
}  // namespace vlmr
