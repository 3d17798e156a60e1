/*
 * Checks how pictures are recognised: by file name, by extension, by the name of the reader that
 * opened them, and by their first bytes. The early tests pass strings straight to the name checks.
 * The later ones build small PNG, GIF and WebP heads by hand, hand them over in memory or write
 * them to a temporary directory, and compare the verdict or the exact refusal text. The last test
 * uses files made by ffmpeg, so that the hand-built bytes are not the sole evidence.
 */
#include "mediain/image_kind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "media/media_fixtures.h"
#include "test_support.h"

namespace vlmr {
namespace {

TEST(ImageKind, NamesOfPictureFormatsInAnyCase) {
  struct Case {
    const char* path;
    bool image;
    bool frame;
  };
  // The two answers differ for webp alone, which is an image name but not a frame's. The last
  // extension decides, so "a.png.mov" is no picture, and a name that is nothing but ".png" has no
  // extension at all. The 0xff byte checks that ignoring case copes with bytes outside ASCII.
  const Case cases[] = {
      {"a.png", true, true},      {"b.JPG", true, true},       {"c.jpeg", true, true},
      {"d.Exr", true, true},      {"e.tif", true, true},       {"f.TIFF", true, true},
      {"g.0001.dpx", true, true}, {"h.tga", true, true},       {"i.bmp", true, true},
      {"/x/y.z.PNG", true, true}, {"j.webp", true, false},     {"a.mp4", false, false},
      {".png", false, false},     {"..", false, false},        {"/x/", false, false},
      {"png", false, false},      {"a.png.mov", false, false}, {"x.", false, false},
      {"a.\xff", false, false},   {"anim.apng", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_image_name(c.path), c.image) << c.path;
    EXPECT_EQ(has_frame_image_name(c.path), c.frame) << c.path;
  }
}

TEST(ImageKind, ImageReadersAreTheStillFormats) {
  for (const char* still : {"image2", "image2pipe", "png_pipe", "jpeg_pipe", "exr_pipe", "dpx_pipe",
                            "tiff_pipe", "bmp_pipe", "webp_pipe"})
    EXPECT_TRUE(is_image_format(still)) << still;
  // "apng" and "gif" hold pictures but may move, so they are not stills. A bare "_pipe" checks
  // that the ending without a format before it is not enough.
  for (const char* moving :
       {"apng", "gif", "mov,mp4,m4a,3gp,3g2,mj2", "h264", "mpegvideo", "flv", "", "_pipe"})
    EXPECT_FALSE(is_image_format(moving)) << moving;
}

TEST(ImageKind, ExtensionsOfPictureFormats) {
  for (const char* image :
       {"png", "JPG", "jpeg", "exr", "tif", "TIFF", "dpx", "tga", "bmp", "webp"})
    EXPECT_TRUE(is_image_extension(image)) << image;
  // The extension is matched whole and without its dot, so a trailing space or a leading dot makes
  // it unknown.
  for (const char* other : {"", "heic", "gif", "apng", "mp4", "png ", ".png", "p\xffg"})
    EXPECT_FALSE(is_image_extension(other)) << other;
}

// A PNG chunk: its length, type, data and a CRC nobody here checks.
std::string png_chunk(std::string_view type, const std::string& data) {
  const auto n = static_cast<std::uint32_t>(data.size());
  // The length is written high byte first and counts the data alone: 30000 bytes give 00 00 75 30.
  std::string chunk = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  // The four CRC bytes must be present even though they are zeros, because a reader steps 12 bytes
  // plus the data length to reach the next chunk.
  chunk.append(type).append(data).append(4, '\0');
  return chunk;
}

TEST(ImageKind, ContentTellsStillsFromAnimations) {
  using P = PictureContent;
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", std::string(13, 1));
  // The explicit length keeps the zero bytes, at which a plain literal would end. These 20 bytes
  // stop just before the flags byte of the VP8X chunk, where 0x02 marks an animation.
  const std::string webp_head = std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0", 20);
  struct Case {
    const char* what;
    const char* extension;
    std::string head;
    P content;
  };
  // An animation is reported whatever the extension says, while a still whose bytes belong to
  // another format than its extension is kOther. An acTL chunk counts only before the first IDAT,
  // and the 30000-byte text chunk makes the search step over a long chunk to find it. The cut PNG
  // keeps 20 bytes, the 8 of the signature and 12 of IHDR, and still counts as a still.
  const Case cases[] = {
      {"png", "png", png + png_chunk("IDAT", "x"), P::kStill},
      {"apng", "png", png + png_chunk("acTL", std::string(8, 0)) + png_chunk("IDAT", "x"),
       P::kAnimation},
      {"apng after text", "png",
       png + png_chunk("tEXt", std::string(30000, 'a')) + png_chunk("acTL", std::string(8, 0)),
       P::kAnimation},
      {"frame control after the data", "png",
       png + png_chunk("IDAT", "x") + png_chunk("acTL", std::string(8, 0)), P::kStill},
      {"png cut in a chunk", "png", png.substr(0, 20), P::kStill},
      {"png named jpg", "jpg", png + png_chunk("IDAT", "x"), P::kOther},
      {"apng named exr", "exr", png + png_chunk("acTL", std::string(8, 0)), P::kAnimation},
      {"gif named png", "png", "GIF89a\x01\0\x01\0", P::kAnimation},
      {"animated webp named png", "png", webp_head + "\x02", P::kAnimation},
      {"still webp named png", "png", webp_head + "\x00", P::kOther},
      {"exr", "exr", std::string("\x76\x2f\x31\x01\x02\0\0\0", 8), P::kStill},
      {"bmp", "bmp", "BM" + std::string(30, 0), P::kStill},
      {"text named png", "png", "hello", P::kOther},
      {"empty", "png", "", P::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(picture_content(c.extension, c.head), c.content) << c.what;
}

// The header of a PNG of `width` × `height`.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  // Each side takes four bytes, high byte first: 16000 becomes 00 00 3e 80. With the five bytes
  // appended below, the header data has the 13 bytes that IHDR requires.
  for (std::uint32_t side : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>(side >> shift));
  ihdr.append({8, 6, 0, 0, 0});
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr);
}

// Refused by their first bytes, naming the file and what is wrong: an
// animated WebP, and an animation whose canvas is past the largest any
// conversion takes; a still of any size, and an animation within it, pass.
TEST(ImageKind, AnimationsNoConversionReadsAreRefusedNamingTheFile) {
  testing::TempDir dir;
  // Put after a header, this makes the PNG an animation; huge_still.png has the same size as
  // huge.png but lacks the acTL, and so passes.
  const std::string control = png_chunk("acTL", std::string(8, 0)) + png_chunk("IDAT", "x");
  // GIF stores its sides low byte first, so a width of 640 is written as 80 02.
  const auto gif = [](std::uint16_t width, std::uint16_t height) {
    return std::string("GIF89a") + static_cast<char>(width & 0xff) + static_cast<char>(width >> 8) +
           static_cast<char>(height & 0xff) + static_cast<char>(height >> 8) + std::string(20, 0);
  };
  const std::string too_large =
      "애니메이션의 화면 크기가 변환할 수 있는 최대 크기(35651584화소)보다 큽니다 ";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: passes
  };
  // 8192×4352 is exactly 35651584, so 8k.png sits on the limit and shows that the limit itself is
  // allowed. In tall.apng one side is beyond a signed 32-bit integer and the product, 8000000000,
  // is beyond 32 bits, so narrow arithmetic would misjudge or misprint it. The zeros in clip.mp4
  // show that content which is no animation is let through.
  const Case cases[] = {
      {"moving.webp", std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\x02", 21) + std::string(20, 0),
       "애니메이션 WebP는 지원하지 않습니다: "},
      {"still.webp", std::string("RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\x00", 21) + std::string(20, 0),
       ""},
      {"huge.png", png_header(16000, 16000) + control, too_large + "(16000×16000): "},
      {"tall.apng", png_header(2, 4000000000) + control, too_large + "(2×4000000000): "},
      {"8k.png", png_header(8192, 4352) + control, ""},
      {"huge_still.png", png_header(16000, 16000) + png_chunk("IDAT", "x"), ""},
      {"wide.gif", gif(65535, 1000), too_large + "(65535×1000): "},
      {"small.gif", gif(640, 480), ""},
      {"clip.mp4", std::string(64, 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / c.name, c.bytes);
    const Status checked = check_animation_input(dir / c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), c.error + (dir / c.name).native());
  }
}

TEST(ImageKind, ReadsTheStartOfRealFiles) {
  testing::TempDir dir;
  const std::string pattern = "testsrc2=size=32x24:rate=5:duration=1";
  // Five frames go into one file. The format is forced because the .png name alone would choose
  // ffmpeg's image writer, not the animated one.
  testing::make_media(
      {"-f", "lavfi", "-i", pattern, "-plays", "0", "-f", "apng", (dir / "anim.png").string()});
  testing::make_media(
      {"-f", "lavfi", "-i", pattern, "-frames:v", "1", (dir / "still.png").string()});
  EXPECT_EQ(read_picture_content(dir / "anim.png").value(), PictureContent::kAnimation);
  EXPECT_EQ(read_picture_content(dir / "still.png").value(), PictureContent::kStill);
  // A FIFO in a picture's place is no picture, and nothing waits for a writer.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(read_picture_content(dir / "pipe.png").value(), PictureContent::kOther);
  // A file that is not there is an error, unlike the FIFO above, which gives a value of kOther.
  auto missing = read_picture_content(dir / "gone.png");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("gone.png"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace vlmr
