#include "mediain/media_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mediain/media_probe.h"
#include "test_support.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::Not;

const MediaTools kTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

TEST(MediaInput, TheRefusedFormatIsReadFromTheToolsText) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"도구 실행 실패 (exit status: 1): [hls @ 0x5623d15da280] Format not on whitelist "
       "'mov,matroska'\nplay.mp4: Invalid argument",
       "hls"},
      {"[concat @ 0x1] Format not on whitelist 'mov'", "concat"},
      {"Format not on whitelist] Format not on whitelist 'mov'", "?"},
      {"도구 실행 실패 (exit status: 1): a.mp4: Invalid data found when processing input",
       std::nullopt},
  };
  for (const auto& [text, format] : cases) EXPECT_EQ(refused_input_format(text), format) << text;
  EXPECT_EQ(media_input_error("출력 읽기 실패", "/in/a.mp4"), "출력 읽기 실패");
}

// A still is read by the image reader as the one picture its file holds,
// by the decoder its probe found, so nothing after the picture is taken
// for more pictures; a still without a picture's name, or of a decoder
// not known here, is read as any input.
TEST(MediaInput, AStillIsReadAsTheOnePictureItsFileHolds) {
  std::vector<std::string> args;
  EXPECT_EQ(add_still_input(args, "/r/photo.jpg", "mjpeg", 2.0),
            "tpad=stop_mode=clone:stop_duration=2.000000");
  EXPECT_THAT(args,
              ::testing::ElementsAre("-protocol_whitelist", "file,pipe", "-format_whitelist",
                                     std::string(kMediaDemuxers), "-f", "image2", "-pattern_type",
                                     "none", "-c:v", "mjpeg", "-i", "/r/photo.jpg"));
  for (const auto& [path, codec] : {std::pair{"/r/picture.mp4", "png"}, {"/r/a.png", "h264"}}) {
    std::vector<std::string> still, any;
    (void)add_still_input(still, path, codec, 1.0);
    add_media_input(any, path);
    EXPECT_EQ(still, any) << path;
  }
}

// A playlist or a concatenation list named like a clip names a clip that no
// check saw; the probe refuses it, naming the file, and opens nothing it names.
TEST(MediaInput, ListsOfOtherFilesAreRefusedUnread) {
  testing::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  auto made =
      run_tool_with_limits(kTools.ffmpeg,
                           {"-hide_banner", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                            "testsrc2=size=64x48:rate=25:duration=1", "-c:v", "libx264", "-preset",
                            "ultrafast", "-pix_fmt", "yuv420p", (outside / "secret.ts").native()},
                           CancelFlag{}, std::chrono::seconds(120), 1 << 20);
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string secret = (outside / "secret.ts").native();
  const std::pair<std::string, std::string> lists[] = {
      {"hls", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + secret + "\n#EXT-X-ENDLIST\n"},
      // Relative: the concatenation's own check refuses an absolute name.
      {"concat", "ffconcat version 1.0\nfile 'outside/secret.ts'\n"},
  };
  for (const auto& [format, text] : lists) {
    const fs::path list = dir / (format + ".mp4");
    testing::write_file(list, text);
    testing::OpenWatch watch(outside);
    // The watch sees what an unguarded tool does with the list.
    (void)run_tool_with_limits(kTools.ffprobe, {"-v", "error", list.native()}, CancelFlag{},
                               std::chrono::seconds(60), 1 << 20);
    EXPECT_THAT(watch.opened(), Not(IsEmpty())) << format;

    auto probe = probe_media(kTools, list, CancelFlag{});
    ASSERT_FALSE(probe.ok()) << format;
    EXPECT_EQ(probe.error(),
              "입력이 변환할 수 있는 미디어 형식이 아닙니다 (" + format + "): " + list.native());
    EXPECT_THAT(watch.opened(), IsEmpty()) << format;
  }
}

}  // namespace
}  // namespace vlmr
