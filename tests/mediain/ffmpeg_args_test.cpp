/*
 * Pins the exact order of the options that open an ffmpeg command line, and where an input's own
 * options go. The start comes from a small description whose unset fields fall back to the error
 * level and the layout that begins with -hide_banner.
 */
#include "mediain/ffmpeg_args.h"

#include <gtest/gtest.h>

#include "mediain/media_input.h"

namespace vlmr {
namespace {

using Args = std::vector<std::string>;

// Every start the program's command lines use, option for option: a slip
// here changes what every run of that kind logs.
TEST(FfmpegArgs, EachStartIsLaidOutAsItsRunsWriteIt) {
  const std::pair<FfmpegStart, Args> cases[] = {
      {{}, {"-hide_banner", "-nostdin", "-v", "error"}},
      {{.level = "warning", .progress = true},
       {"-hide_banner", "-nostdin", "-v", "warning", "-progress", "pipe:1"}},
      {{.level = "warning", .progress = true, .no_stats = true},
       {"-hide_banner", "-nostdin", "-v", "warning", "-progress", "pipe:1", "-nostats"}},
      {{.layout = FfmpegLayout::NoStdinFirst}, {"-nostdin", "-v", "error"}},
      {{.layout = FfmpegLayout::LevelFirst}, {"-v", "error", "-nostdin"}},
  };
  for (const auto& [start, expected] : cases) EXPECT_EQ(ffmpeg_start(start), expected);

  Args after_threads = {"-threads", "1"};
  // Appending must keep what the list already holds, here the thread option in front.
  add_ffmpeg_start(after_threads, {.layout = FfmpegLayout::LevelFirst});
  EXPECT_EQ(after_threads, (Args{"-threads", "1", "-v", "error", "-nostdin"}));
}

TEST(FfmpegArgs, TheInputsOwnOptionsComeBetweenTheStartAndTheInput) {
  Args expected = {"-nostdin", "-v", "error", "-ss", "1.5"};
  // The input part comes from the shared helper, so this test fixes only its place after the seek,
  // not its form.
  add_media_input(expected, "/in/a b.mov");
  EXPECT_EQ(
      ffmpeg_input_args({.layout = FfmpegLayout::NoStdinFirst}, {"-ss", "1.5"}, "/in/a b.mov"),
      expected);
}

}  // namespace
}  // namespace vlmr
