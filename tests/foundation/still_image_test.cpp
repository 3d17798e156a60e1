#include "foundation/still_image.h"

#include <gtest/gtest.h>

#include "foundation/pinned_files.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kPlaylist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n/x/a.ts\n";
// An uncompressed 2x2 true-colour TGA header.
const std::string kTga = "\0\0\2\0\0\0\0\0\0\0\0\0\2\0\2\0\x18\0"s;

std::string refusal(std::string_view format, const fs::path& path) {
  return "입력이 변환할 수 있는 미디어 형식이 아닙니다 ("s + std::string(format) +
         "): " + path.native();
}

TEST(StillImage, SignaturesOfEachFormat) {
  struct Case {
    std::string_view extension;
    std::string head;
    bool image;
  };
  const Case cases[] = {
      {"exr", "\x76\x2f\x31\x01\2\0\0\0"s, true},
      {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, true},
      {"jpg", "\xff\xd8\xff\xe0\0\x10JFIF"s, true},
      {"jpeg", "\xff\xd8\xff\xdb"s, true},
      {"tif", "II*\0\x08\0\0\0"s, true},
      {"tiff", "MM\0*\0\0\0\x08"s, true},
      {"dpx", "SDPX\0\0\x20\0"s, true},
      {"dpx", "XPDS\0\x20\0\0"s, true},
      {"bmp", "BM\x36\0\0\0"s, true},
      {"tga", kTga, true},
      // A playlist under each name, other formats' signatures, short heads.
      {"exr", kPlaylist, false},
      {"png", kPlaylist, false},
      {"tga", kPlaylist, false},
      {"tif", "\x89PNG\r\n\x1a\n"s, false},
      {"png", "\x89PNG"s, false},
      {"tga", kTga.substr(0, 17), false},
      {"tga", "\0\0\2\0\0\0\0\0\0\0\0\0\0\0\2\0\x18\0"s, false},  // no width
      {"exr", "", false},
      {"mov",
       "\0\0\0\x14"
       "ftypqt  "s,
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(has_image_signature(c.extension, c.head), c.image) << c.extension << " " << c.head;
}

// A file is refused unless its name is one the job takes and its content
// begins as that format does; the text names the user's file.
TEST(StillImage, InputsAreRefusedByNameAndByContent) {
  testing::TempDir dir;
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  testing::write_file(dir / "play.mov", kPlaylist);
  testing::write_file(dir / "play.exr", kPlaylist);
  testing::write_file(dir / "shot.PNG", png);
  testing::write_file(dir / "shot.exr", png);
  testing::write_file(dir / "noext", png);
  fs::create_symlink(dir / "play.mov", dir / "link.exr");
  fs::create_symlink(dir / "shot.PNG", dir / "link.png");
  struct Case {
    fs::path path;
    bool exr_only;
    std::string error;  // empty: taken
  };
  const Case cases[] = {
      {dir / "shot.PNG", false, ""},
      {dir / "link.png", false, ""},
      {dir / "play.mov", false, refusal("mov", dir / "play.mov")},
      {dir / "play.exr", false, refusal("exr", dir / "play.exr")},
      {dir / "link.exr", false, refusal("exr", dir / "link.exr")},
      {dir / "shot.exr", false, refusal("exr", dir / "shot.exr")},
      {dir / "noext", false, refusal("?", dir / "noext")},
      {dir / "shot.PNG", true, refusal("png", dir / "shot.PNG")},
      {dir / "play.exr", true, refusal("exr", dir / "play.exr")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    auto checked = check_still_image_input(
        c.path, c.exr_only ? std::span<const std::string_view>(kExrImageExtensions)
                           : std::span<const std::string_view>(kFrameImageExtensions));
    EXPECT_EQ(checked.ok() ? "" : checked.error(), c.error);
  }
}

// Within an operation the content is read through the pin, never by the
// name again: what is put in the file's place since its check is not what
// the check reads.
TEST(StillImage, APinnedInputIsReadThroughItsPin) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  testing::write_file(root / "play.exr", kPlaylist);
  testing::write_file(root / "real.exr", "\x76\x2f\x31\x01\2\0\0\0"s);
  const auto inputs = InputPins::create();
  ASSERT_TRUE(inputs->add(root, root / "play.exr").ok());
  fs::rename(root / "real.exr", root / "play.exr");
  ToolInputsScope scope(inputs);
  auto checked = check_still_image_input(root / "play.exr", kExrImageExtensions);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), refusal("exr", root / "play.exr"));
}

}  // namespace
}  // namespace vlmr
