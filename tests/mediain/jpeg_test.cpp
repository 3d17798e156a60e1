#include "mediain/jpeg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// A red 640x480 picture written by `program` with `args` before the path.
std::string red_jpeg(const fs::path& path, const std::string& program,
                     std::vector<std::string> args) {
  args.push_back(path.string());
  auto run = run_tool_with_limits(program, args, CancelFlag{}, std::chrono::seconds(60), 1 << 20);
  EXPECT_TRUE(run.ok()) << program << ": " << run.error();
  return read_file(path);
}

bool red(const std::uint8_t* pixel) {
  return pixel[0] >= 240 && pixel[1] <= 15 && pixel[2] <= 15 && pixel[3] == 255;
}

// A file cut short never crashes the decoder nor comes back as a short
// buffer: cut inside the header it is an error; cut in the picture data,
// libjpeg warns only and its best picture comes back whole, the missing
// rows grey.
TEST(DecodeJpeg, FileCutShort) {
  TempDir dir;
  const std::string baseline = red_jpeg(
      dir / "baseline.jpg", "/usr/bin/ffmpeg",
      {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=640x480", "-frames:v", "1", "-y"});
  const std::string progressive = red_jpeg(dir / "progressive.jpg", "/usr/bin/oiiotool",
                                           {"--pattern", "constant:color=1,0,0", "640x480", "3",
                                            "--attrib", "jpeg:progressive", "1", "-o"});
  ASSERT_GT(baseline.size(), 1000u);
  ASSERT_GT(progressive.size(), 1000u);

  for (const std::string* whole : {&baseline, &progressive}) {
    auto decoded = decode_jpeg_rgba(*whole, {});
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_EQ(decoded->pixels.size(), 640u * 480 * 4);
    EXPECT_TRUE(red(&decoded->pixels.back() - 3));

    for (std::size_t cut : {std::size_t{3}, std::size_t{20}, std::size_t{150}}) {
      const std::string_view head = std::string_view(*whole).substr(0, cut);
      auto short_header = decode_jpeg_rgba(head, {});
      ASSERT_FALSE(short_header.ok()) << cut;
      EXPECT_FALSE(short_header.error().empty()) << cut;
      EXPECT_FALSE(read_jpeg_size(head).ok()) << cut;
    }
  }

  auto half = decode_jpeg_rgba(std::string_view(baseline).substr(0, baseline.size() / 2), {});
  ASSERT_TRUE(half.ok()) << half.error();
  EXPECT_EQ(half->width, 640u);
  EXPECT_EQ(half->height, 480u);
  ASSERT_EQ(half->pixels.size(), 640u * 480 * 4);
  EXPECT_TRUE(red(half->pixels.data()));
  EXPECT_FALSE(red(&half->pixels.back() - 3));
}

// The decoder's working memory is bounded when asked: a progressive picture
// whose coefficients do not fit is an error, not a larger allocation.
TEST(DecodeJpeg, DecoderMemoryLimit) {
  TempDir dir;
  const std::string progressive = red_jpeg(dir / "progressive.jpg", "/usr/bin/oiiotool",
                                           {"--pattern", "constant:color=1,0,0", "640x480", "3",
                                            "--attrib", "jpeg:progressive", "1", "-o"});
  JpegLimits limits;
  limits.max_decoder_memory = 65536;
  auto refused = decode_jpeg_rgba(progressive, limits);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
  limits.max_decoder_memory = 67108864;
  EXPECT_TRUE(decode_jpeg_rgba(progressive, limits).ok());
}

}  // namespace
}  // namespace vlmr
