#include "toolrun/decoder_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A run that reads a picture fails on its decoder's complaint, whatever the
// exit status, and on nothing else: not on another part's remark, nor on a
// decoder's line in a run that reads no picture (a video's MJPEG, an
// encoder writing frames). A line whose level is not marked counts as an
// error.
TEST(DecoderLines, APicturesDecoderComplaintFailsTheRunThatReadsIt) {
  const std::vector<std::string> sequence = {"-xerror", "-i",      "/r/f.%04d.exr",
                                             "-c:v",    "libx264", "/o/a.mp4"};
  const std::vector<std::string> still = {"-loop", "1", "-i", "/r/a.JPG", "/o/a.mp4"};
  const std::vector<std::string> video = {"-i", "/r/a.avi", "/o/f.%04d.png"};
  const struct {
    const std::vector<std::string>* args;
    std::string_view log;
    std::optional<std::string> failure;
  } cases[] = {
      {&sequence, "[exr @ 0x55d1] decode_block() failed.",
       "이미지를 읽을 수 없습니다: /r/f.%04d.exr"},
      {&sequence, "frame=1\n[exr @ 0x55d1] [error] decode_block() failed.\nmore",
       "이미지를 읽을 수 없습니다: /r/f.%04d.exr"},
      {&still, "[mjpeg @ 0x1] mjpeg_decode_dc: bad vlc: 0:0",
       "이미지를 읽을 수 없습니다: /r/a.JPG"},
      {&still,
       "[swscaler @ 0x5] [swscaler @ 0x6] deprecated pixel format used, make sure you did set "
       "range correctly",
       std::nullopt},
      {&still, "[libx264 @ 0x7] using cpu capabilities", std::nullopt},
      {&still, "[mjpeg @ 0x55dac4451780] [warning] EOI missing, emulating", std::nullopt},
      {&still, "exr @ 0x1] not a source", std::nullopt},
      {&video, "[mjpeg @ 0x1] error count: 64", std::nullopt},
      {&video, "[png @ 0x1] a remark of the encoder", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_decode_failure(*c.args, c.log), c.failure) << c.log;
}

// Lines ffmpeg's picture decoders write (copied from its runs, the address
// made up), against the rule: a line at error level or above means a lost
// picture, and so does a lower one known to; a remark on what a decoder
// leaves out of a picture it decodes well does not, nor a line of any other
// part.
TEST(DecoderLines, OnlyALinesLevelOrItsKnownMeaningTellsALostPicture) {
  const std::pair<std::string_view, std::optional<std::string_view>> lines[] = {
      {"[exr @ 0x55d1c0de4f00] [error] decode_block() failed.", "exr"},
      {"[exr @ 0x55d1c0de4f00] [warning] decode_block() failed.", "exr"},
      {"[mjpeg @ 0x55d1c0de4f00] [error] overread 8", "mjpeg"},
      {"[mjpeg @ 0x55d1c0de4f00] [error] mjpeg_decode_dc: bad vlc: 0:0 (0x55d1c0de5010)", "mjpeg"},
      {"[png @ 0x55d1c0de4f00] [error] inflate returned error -3", "png"},
      {"[tiff @ 0x55d1c0de4f00] [error] Uncompressing failed (3564 of 30720) with error -3",
       "tiff"},
      {"[exr @ 0x55d1c0de4f00] [fatal] anything", "exr"},
      // No mark: an error.
      {"[exr @ 0x55d1c0de4f00] decode_block() failed.", "exr"},
      {"[exr @ 0x55d1c0de4f00] Unsupported channel diffuse.B.", "exr"},
      // Remarks on pictures decoded well.
      {"[exr @ 0x55d1c0de4f00] [warning] Unsupported channel diffuse.B.", std::nullopt},
      {"[exr @ 0x55d1c0de4f00] [warning] Unsupported channel ViewLayer.Depth.Z.", std::nullopt},
      {"[exr @ 0x55d1c0de4f00] [warning] Multiple channels with index 2.", std::nullopt},
      {"[exr @ 0x55d1c0de4f00] [warning] Uncommon channel combination is not implemented. Update "
       "your FFmpeg version to the newest one from Git. If the problem still occurs, it means "
       "that your file has a feature which has not been implemented.",
       std::nullopt},
      {"[mjpeg @ 0x55d1c0de4f00] [warning] EOI missing, emulating", std::nullopt},
      // Errors known to leave the picture whole: a JPEG's application
      // segment or EXIF block it cannot parse, marked or not; the same
      // words from another decoder, or at a level past error, are lost.
      {"[mjpeg @ 0x55d1c0de4f00] [error] unable to decode APP fields: Invalid data found when "
       "processing input",
       std::nullopt},
      {"[mjpeg @ 0x55d1c0de4f00] unable to decode APP fields: Invalid data found when processing "
       "input",
       std::nullopt},
      {"[mjpeg @ 0x55d1c0de4f00] [error] mjpeg: error decoding EXIF data", std::nullopt},
      {"[mjpeg @ 0x55d1c0de4f00] [fatal] mjpeg: error decoding EXIF data", "mjpeg"},
      {"[png @ 0x55d1c0de4f00] [error] unable to decode APP fields", "png"},
      {"[mjpeg @ 0x55d1c0de4f00] [error] error count: 1", "mjpeg"},
      {"[exr @ 0x55d1c0de4f00] [verbose] anything", std::nullopt},
      // Not a picture decoder's.
      {"[exr_pipe @ 0x55d1c0de4f00] [warning] Could not find codec parameters for stream 0 "
       "(Video: exr, none): unspecified size",
       std::nullopt},
      {"[libx264 @ 0x55d1c0de4f00] [error] broken ffmpeg default settings detected", std::nullopt},
      {"[error] Error while decoding stream #0:0: Invalid data found when processing input",
       std::nullopt},
      {"[swscaler @ 0x5] [swscaler @ 0x6] [warning] deprecated pixel format used", std::nullopt},
      {"Consider increasing the value for the 'analyzeduration' (0) and 'probesize' options",
       std::nullopt},
  };
  for (const auto& [line, decoder] : lines) {
    const auto lost = lost_picture_decoder(line);
    EXPECT_EQ(lost ? std::optional<std::string_view>(*lost) : std::nullopt, decoder) << line;
  }
}

// A still's probe logs errors only: every line but those known to leave the
// picture whole is a complaint.
TEST(DecoderLines, OnlyLinesKnownToLeaveAPictureWholeAreTakenOutOfAnErrorLog) {
  EXPECT_EQ(without_whole_picture_lines(
                "[mjpeg @ 0x5] unable to decode APP fields: Invalid data found when processing "
                "input\n[mjpeg @ 0x6] mjpeg: error decoding EXIF data\n\n"),
            "");
  EXPECT_EQ(without_whole_picture_lines("[mjpeg @ 0x5] mjpeg: error decoding EXIF data\n[mjpeg @ "
                                        "0x5] overread 8\nError while decoding\n"),
            "[mjpeg @ 0x5] overread 8\nError while decoding");
  EXPECT_EQ(without_whole_picture_lines(""), "");
}

// Only the inputs whose decoder could have said it are named: all of them
// where several could; none where a video input of the run may use that
// decoder (its damaged frame is the video's) or where only the program's
// own working file (a GIF's palette) could.
TEST(DecoderLines, OnlyTheInputsWhoseDecoderSaidItAreNamed) {
  const std::vector<std::string> clip_and_still = {
      "-i",   "/r/clip.avi", "-f", "image2",       "-pattern_type", "none",
      "-c:v", "mjpeg",       "-i", "/r/photo.jpg", "/o/grid.mp4"};
  const std::vector<std::string> clip_and_exr = {
      "-i",   "/r/clip.avi", "-f", "image2",       "-pattern_type", "none",
      "-c:v", "exr",         "-i", "/r/plate.exr", "/o/grid.mp4"};
  const std::vector<std::string> gif_from_palette = {
      "-i",      "/r/clip.avi", "-f",  "image2", "-pattern_type",
      "none",    "-c:v",        "png", "-i",     "/o/.vlmr-palette-Ab12Cd.png",
      "/o/a.gif"};
  const std::vector<std::string> two_stills = {"-i", "/r/a.jpg", "-i",         "/r/b.JPEG",
                                               "-i", "/r/c.png", "/o/grid.mp4"};
  const std::vector<std::string> generated = {
      "-f", "lavfi", "-i", "color=black:size=64x64", "-xerror", "-i", "/r/f.%04d.exr", "/o/a.mp4"};
  const std::vector<std::string> png_named_still = {
      "-f", "image2", "-pattern_type", "none", "-c:v", "png", "-i", "/r/a.png", "/o/a.mp4"};
  const struct {
    const std::vector<std::string>* args;
    std::string_view log;
    std::optional<std::string> failure;
  } cases[] = {
      {&clip_and_still, "[mjpeg @ 0x55d1c0de4f00] [error] overread 8", std::nullopt},
      {&clip_and_exr, "[mjpeg @ 0x55d1c0de4f00] [error] overread 8", std::nullopt},
      {&clip_and_exr, "[exr @ 0x55d1c0de4f00] [error] decode_block() failed.",
       "이미지를 읽을 수 없습니다: /r/plate.exr"},
      {&gif_from_palette, "[mjpeg @ 0x55d1c0de4f00] [error] overread 8", std::nullopt},
      {&gif_from_palette, "[png @ 0x55d1c0de4f00] [error] inflate returned error -3", std::nullopt},
      {&two_stills, "[mjpeg @ 0x55d1c0de4f00] [error] overread 8",
       "이미지를 읽을 수 없습니다: /r/a.jpg, /r/b.JPEG"},
      {&two_stills, "[png @ 0x55d1c0de4f00] [error] inflate returned error -3",
       "이미지를 읽을 수 없습니다: /r/c.png"},
      {&two_stills,
       "[png @ 0x1] [error] inflate returned error -3\n[mjpeg @ 0x2] [error] overread 8\n"
       "[png @ 0x3] [error] inflate returned error -3",
       "이미지를 읽을 수 없습니다: /r/a.jpg, /r/b.JPEG, /r/c.png"},
      {&generated, "[exr @ 0x55d1c0de4f00] [error] decode_block() failed.",
       "이미지를 읽을 수 없습니다: /r/f.%04d.exr"},
      // A decoder no input is known to be read by: any picture could have
      // said it.
      {&png_named_still, "[mjpeg @ 0x55d1c0de4f00] [error] overread 8",
       "이미지를 읽을 수 없습니다: /r/a.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_decode_failure(*c.args, c.log), c.failure) << c.log;
}

// A video whose codec the run's maker knows from its probe said only its
// own codec's lines: an H.264 clip never said a JPEG decoder's, so the
// still beside it is named; an MJPEG clip's, or an unknown one's, may be.
TEST(DecoderLines, AVideoOfAKnownCodecNeverSaidAnotherDecodersLine) {
  const std::vector<std::string> clip_and_still = {
      "-i",   "/r/clip.mov", "-f", "image2",       "-pattern_type", "none",
      "-c:v", "mjpeg",       "-i", "/r/photo.jpg", "/o/grid.mp4"};
  const std::string_view overread = "[mjpeg @ 0x55d1c0de4f00] [error] overread 8";
  const struct {
    std::vector<std::string> codecs;
    std::optional<std::string> failure;
  } cases[] = {
      {{"h264", "mjpeg"}, "이미지를 읽을 수 없습니다: /r/photo.jpg"},
      {{"prores", ""}, "이미지를 읽을 수 없습니다: /r/photo.jpg"},
      {{"mjpeg", "mjpeg"}, std::nullopt},
      {{"", "mjpeg"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(image_decode_failure(clip_and_still, overread, c.codecs), c.failure)
        << ::testing::PrintToString(c.codecs);
}

// The marks are asked for beside the level each command line gives, and
// taken off again exactly as the tool writes its lines without them.
TEST(DecoderLines, LevelMarksAreAskedForAndTakenOff) {
  using Args = std::vector<std::string>;
  const std::pair<Args, Args> lines[] = {
      {{"-hide_banner", "-nostdin", "-v", "warning", "-i", "a.exr"},
       {"-hide_banner", "-nostdin", "-v", "+level+warning", "-i", "a.exr"}},
      {{"-v", "error", "-i", "a.exr"}, {"-v", "+level+error", "-i", "a.exr"}},
      {{"-loglevel", "repeat+info", "-i", "a.exr"},
       {"-loglevel", "+level+repeat+info", "-i", "a.exr"}},
      {{"-v", "+level+error", "-i", "a.exr"}, {"-v", "+level+error", "-i", "a.exr"}},
      {{"-c", "cat", "-i", "a.exr"}, {"-c", "cat", "-i", "a.exr"}},
  };
  for (const auto& [given, marked] : lines) EXPECT_EQ(with_level_marks(given), marked);

  const std::pair<std::string_view, std::string_view> shown[] = {
      {"[exr @ 0x55d1c0de4f00] [warning] Unsupported channel diffuse.B.",
       "[exr @ 0x55d1c0de4f00] Unsupported channel diffuse.B."},
      {"[error] Error while decoding stream #0:0: Invalid data found when processing input",
       "Error while decoding stream #0:0: Invalid data found when processing input"},
      {"[swscaler @ 0x5] [swscaler @ 0x6] [warning] deprecated pixel format used",
       "[swscaler @ 0x5] [swscaler @ 0x6] deprecated pixel format used"},
      {"[graph 0 input from stream 0:0 @ 0x5] [info] tb:1/25",
       "[graph 0 input from stream 0:0 @ 0x5] tb:1/25"},
      {"[warning] [error] a text that begins so", "[error] a text that begins so"},
      {"[image2 @ 0x5] [error] Could not open file : /r/[error] a.exr",
       "[image2 @ 0x5] Could not open file : /r/[error] a.exr"},
      {"Consider increasing the value", "Consider increasing the value"},
      {"[exr @ 0x5] no mark", "[exr @ 0x5] no mark"},
  };
  for (const auto& [line, text] : shown) EXPECT_EQ(without_level_mark(line), text) << line;
  EXPECT_EQ(without_level_marks("[info] a\n[exr @ 0x5] [warning] b\n"), "a\n[exr @ 0x5] b\n");
}

// Both runners mark the log of a run that reads a picture and show it as
// the tool writes it unmarked: a render with passes, whose decoder remarks
// on the channels it leaves out, reads well, its remark in the log without
// a mark; the same file scrambled fails, naming it.
TEST(DecoderLines, BothRunnersReadTheMarksAndShowTheLinesUnmarked) {
  testing::TempDir dir;
  const fs::path render = dir / "passes.exr";
  ASSERT_EQ(std::system(("oiiotool --pattern fill:top=0.1,0.2,0.3:bottom=0.9,0.5,0.2 64x64 3 "
                         "--chnames R,G,B --pattern constant:color=0.2,0.3,0.4 64x64 3 --chnames "
                         "diffuse.R,diffuse.G,diffuse.B --chappend -d half --compression zip -o '" +
                         render.string() + "'")
                            .c_str()),
            0);
  const auto args = [](const fs::path& input) {
    return std::vector<std::string>{"-hide_banner", "-nostdin",      "-v",   "warning", "-f",
                                    "image2",       "-pattern_type", "none", "-c:v",    "exr",
                                    "-i",           input.string(),  "-f",   "null",    "-"};
  };
  auto bounded = run_tool_with_limits("/usr/bin/ffmpeg", args(render), CancelFlag{},
                                      std::chrono::seconds(60), 1 << 20);
  ASSERT_TRUE(bounded.ok()) << bounded.error();
  EXPECT_THAT(bounded->std_err, HasSubstr("] Unsupported channel diffuse.B."));
  EXPECT_THAT(bounded->std_err, Not(HasSubstr("[warning]")));
  auto [sender, receiver] = progress_channel();
  auto streamed = run_tool_streaming("/usr/bin/ffmpeg", args(render), {}, std::nullopt,
                                     CancelFlag{}, sender, {});
  sender = ProgressSender();
  ASSERT_TRUE(streamed.ok()) << streamed.error();
  EXPECT_THAT(streamed->stderr_tail, HasSubstr("] Unsupported channel diffuse.B."));
  EXPECT_THAT(streamed->stderr_tail, Not(HasSubstr("[warning]")));
  std::vector<std::string> logged;
  while (auto event = receiver.recv())
    if (const auto* log = std::get_if<event::Log>(&*event)) logged.push_back(log->line);
  ASSERT_THAT(logged, Not(::testing::IsEmpty()));
  for (const std::string& line : logged) EXPECT_THAT(line, Not(HasSubstr("[warning]")));

  std::string bytes = testing::read_file(render);
  for (std::size_t at = bytes.size() / 2; at < bytes.size() / 2 + 200; ++at)
    bytes[at] = static_cast<char>(at * 151);
  const fs::path scrambled = dir / "scrambled.exr";
  testing::write_file(scrambled, bytes);
  const std::string text = "이미지를 읽을 수 없습니다: " + scrambled.string();
  auto bounded_bad = run_tool_with_limits("/usr/bin/ffmpeg", args(scrambled), CancelFlag{},
                                          std::chrono::seconds(60), 1 << 20);
  ASSERT_FALSE(bounded_bad.ok());
  EXPECT_EQ(bounded_bad.error(), text);
  auto streamed_bad = run_tool_streaming("/usr/bin/ffmpeg", args(scrambled), {}, std::nullopt,
                                         CancelFlag{}, {}, {});
  ASSERT_FALSE(streamed_bad.ok());
  EXPECT_EQ(streamed_bad.error(), text);
}

}  // namespace
}  // namespace vlmr
