#include "toolrun/decoder_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlmr {
namespace {

// A run that reads a picture fails on its decoder's complaint, whatever the
// level it was logged at and the exit status, and on nothing else: not on
// another part's remark, nor on a decoder's line in a run that reads no
// picture (a video's MJPEG, an encoder writing frames).
TEST(MediaInput, APicturesDecoderComplaintFailsTheRunThatReadsIt) {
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
      {&still, "[mjpeg @ 0x55dac4451780] EOI missing, emulating", std::nullopt},
      {&still, "exr @ 0x1] not a source", std::nullopt},
      {&video, "[mjpeg @ 0x1] error count: 64", std::nullopt},
      {&video, "[png @ 0x1] a remark of the encoder", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_decode_failure(*c.args, c.log), c.failure) << c.log;
}

}  // namespace
}  // namespace vlmr
