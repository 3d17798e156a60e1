#include "mediain/still_image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "toolrun/pinned_files.h"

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
  // A whole picture of one grey pixel: its chunks reach IEND.
  const std::string png =
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\0\0\0\0\x3a\x7e\x9b\x55"
      "\0\0\0\x0aIDAT\x78\x9c\x63\x60\0\0\0\x02\0\x01\x48\xaf\xa4\x71\0\0\0\0IEND\xae\x42\x60\x82"s;
  testing::write_file(dir / "half.png", png.substr(0, 40));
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
      {dir / "half.png", false, "이미지를 읽을 수 없습니다: " + (dir / "half.png").string()},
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

// The channel list is read from the header alone: whole files give their
// names in the header's order (the first part's, for a file of several), a
// header cut short or a file of another kind is refused, naming it.
TEST(StillImage, ExrChannelNamesComeFromTheHeader) {
  testing::TempDir dir;
  const auto oiiotool = [&](const std::string& args, const fs::path& out) {
    const std::string command = "oiiotool " + args + " -o '" + out.native() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  oiiotool(
      "--pattern constant:color=0.5,0.25,0.1 8x8 3 --pattern constant:color=1,2 8x8 2"
      " --chnames diffuse.R,depth.Z --chappend -d half",
      dir / "layered.exr");
  oiiotool(
      "--pattern constant:color=0.2 8x8 1 --chnames Y --attrib oiio:subimagename one"
      " --pattern constant:color=0.2,0.3,0.4 8x8 3 --attrib oiio:subimagename two --siappend",
      dir / "parts.exr");
  auto layered = exr_channel_names(dir / "layered.exr");
  ASSERT_TRUE(layered.ok()) << layered.error();
  EXPECT_EQ(*layered, (std::vector<std::string>{"B", "G", "R", "depth.Z", "diffuse.R"}));
  auto parts = exr_channel_names(dir / "parts.exr");
  ASSERT_TRUE(parts.ok()) << parts.error();
  EXPECT_EQ(*parts, (std::vector<std::string>{"Y"}));

  const std::string whole = testing::read_file(dir / "layered.exr");
  const std::size_t list = whole.find("chlist");
  ASSERT_NE(list, std::string::npos);
  for (std::size_t cut : {std::size_t{6}, list + 12, list + 30}) {
    testing::write_file(dir / "cut.exr", whole.substr(0, cut));
    auto refused = exr_channel_names(dir / "cut.exr");
    ASSERT_FALSE(refused.ok()) << cut;
    EXPECT_EQ(refused.error(), refusal("exr", dir / "cut.exr")) << cut;
  }
  testing::write_file(dir / "playlist.exr", kPlaylist);
  auto playlist = exr_channel_names(dir / "playlist.exr");
  ASSERT_FALSE(playlist.ok());
  EXPECT_EQ(playlist.error(), refusal("exr", dir / "playlist.exr"));
}

}  // namespace
}  // namespace vlmr
