#include "mediain/image_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "picture_extras.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;

// image_is_complete of the file at `path`, as a sequence's check sees it.
Result<bool> complete(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open");
  struct stat st {};
  ::fstat(fd, &st);
  std::string format = path.extension().native().substr(1);
  auto result = image_is_complete(fd, path, static_cast<std::uint64_t>(st.st_size), format);
  ::close(fd);
  return result;
}

// `path`'s first `bytes` bytes written to `to`.
fs::path cut(const fs::path& path, std::uint64_t bytes, const fs::path& to) {
  std::string content = testing::read_file(path);
  content.resize(static_cast<std::size_t>(bytes));
  testing::write_file(to, content);
  return to;
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

struct Picture {
  std::string name;     // file name; its extension tells the format
  std::string command;  // writes it to "OUT"
  // Losing only its last byte leaves the picture whole (the last byte of
  // a TGA is its footer's).
  bool last_byte_matters = true;
  // What a writer adds to the whole file; `trailer` of its bytes follow the
  // picture's end, where no cut is a cut of the picture.
  std::function<void(const fs::path&)> extras = {};
  std::uint64_t trailer = 0;
};

const std::string kFfmpeg =
    "ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i testsrc=size=64x36 -frames:v 1 ";
const std::string kPattern = "oiiotool --pattern checker 64x36 3 ";

std::vector<Picture> pictures() {
  return {
      {"frame.png", kFfmpeg + "OUT"},
      {"after.png", kFfmpeg + "OUT", true, testing::add_png_chunks_after_picture},
      {"frame.jpg", kFfmpeg + "OUT"},
      {"frame.jpeg", kFfmpeg + "-q:v 2 OUT"},
      {"trailer.jpg", kFfmpeg + "OUT", true,
       [](const fs::path& f) { testing::add_trailer(f, 102400); }, 102400},
      {"progressive.jpg", kPattern + "-d uint8 --attrib jpeg:progressive 1 -o OUT"},
      {"rle.tga", kFfmpeg + "OUT", false},
      {"raw.tga", kFfmpeg + "-rle 0 OUT", false},
      {"frame.dpx", kFfmpeg + "OUT"},
      {"frame.tif", kFfmpeg + "OUT"},
      {"tiles.tiff", kPattern + "-d uint8 --tile 16 16 -o OUT"},
      {"big-endian.tif", "", true,
       [](const fs::path& f) { testing::write_big_endian_tiff(f, 64, 36); }},
      {"bigtiff.tif", kPattern + "-d uint8 --attrib tiff:bigtiff 1 -o OUT"},
      {"frame.bmp", kFfmpeg + "OUT"},
      {"lines.exr", kPattern + "-d half --compression zip -o OUT"},
      {"raw.exr", kPattern + "-d float --compression none -o OUT"},
      {"tiles.exr", kPattern + "-d half --tile 16 16 -o OUT"},
      {"mipmap.exr", kPattern + "-d half --tile 16 16 -otex OUT"},
      {"parts.exr", kPattern + "--pattern constant:color=1,0,0 64x36 3 --siappend -d half -o OUT"},
  };
}

std::string with_output(std::string command, const fs::path& out) {
  command.replace(command.find("OUT"), 3, "'" + out.string() + "'");
  return command;
}

// Beside each whole file, one with what writers add (a trailer after a
// JPEG, chunks after a PNG's picture, a progressive JPEG's many scans, a
// big-endian TIFF, a BigTIFF, tiles and mip-map levels of an EXR): the
// whole file passes, and cut short, at any point of its picture, fails.
TEST(ImageEnd, WholePicturesPassAndCutOnesFailInEveryFormat) {
  testing::TempDir dir;
  for (const Picture& picture : pictures()) {
    SCOPED_TRACE(picture.name);
    const fs::path whole = dir / picture.name;
    if (!picture.command.empty()) run(with_output(picture.command, whole));
    if (picture.extras) picture.extras(whole);
    if (picture.name.starts_with("progressive")) {
      const std::string bytes = testing::read_file(whole);
      std::size_t scans = 0;
      for (auto at = bytes.find("\xff\xda"); at != std::string::npos;
           at = bytes.find("\xff\xda", at + 2))
        ++scans;
      EXPECT_GT(scans, 1u);
    }
    const auto size = fs::file_size(whole) - picture.trailer;
    auto healthy = complete(whole);
    ASSERT_TRUE(healthy.ok()) << healthy.error();
    EXPECT_TRUE(*healthy);
    const std::string ext = whole.extension().string();
    for (std::uint64_t bytes : {size / 2, size / 4, size - 1}) {
      SCOPED_TRACE(bytes);
      if (bytes == size - 1 && !picture.last_byte_matters) continue;
      auto result = complete(cut(whole, bytes, dir / ("cut" + ext)));
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_FALSE(*result);
    }
  }
}

// Each value is read as the file's own byte order (the tests' files are
// little-endian).
void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST(ImageEnd, TablesPointingPastTheEndOrLeftUnwrittenFail) {
  testing::TempDir dir;
  // An EXR whose writer died before it wrote its offset table (zeros).
  run(with_output(kPattern + "-d half --compression zip -o OUT", dir / "a.exr"));
  std::string exr = testing::read_file(dir / "a.exr");
  // The table is found by its values: three chunks (36 lines of ZIP),
  // the first right after the table, each further on within the file.
  auto read_le = [&](std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(exr[at + i]);
    return value;
  };
  std::size_t table_at = 0;
  for (std::size_t at = 8; at + 24 <= exr.size(); ++at)
    if (read_le(at) == at + 24 && read_le(at + 8) > read_le(at) &&
        read_le(at + 16) > read_le(at + 8) && read_le(at + 16) < exr.size()) {
      table_at = at;
      break;
    }
  ASSERT_NE(table_at, 0u);
  std::string zeroed = exr;
  put_le(zeroed, table_at + 8, 0, 8);
  testing::write_file(dir / "zeroed.exr", zeroed);
  std::string past = exr;
  put_le(past, table_at + 16, exr.size() + 100, 8);
  testing::write_file(dir / "past.exr", past);

  // A PNG whose second chunk claims more than the file holds.
  run(with_output(kFfmpeg + "OUT", dir / "a.png"));
  std::string png = testing::read_file(dir / "a.png");
  std::string long_chunk = png;
  const std::size_t second = 8 + 25;  // signature, IHDR
  long_chunk[second] = '\x7f';
  testing::write_file(dir / "long.png", long_chunk);

  // A BMP whose header promises more than the file holds.
  run(with_output(kFfmpeg + "OUT", dir / "a.bmp"));
  std::string bmp = testing::read_file(dir / "a.bmp");
  put_le(bmp, 2, bmp.size() + 1, 4);
  testing::write_file(dir / "promise.bmp", bmp);

  for (const char* name : {"zeroed.exr", "past.exr", "long.png", "promise.bmp"}) {
    SCOPED_TRACE(name);
    auto result = complete(dir / name);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(*result);
  }
}

// An OpenEXR file of its full size whose blocks are not what its tables
// say: its second half left zero (what a copy that sets the size first
// leaves when it stops), one chunk's head scrambled, one chunk's size
// reaching into the next, two table entries swapped (each chunk whole, at
// another's place). Scan lines, tiles and mip-map levels alike.
TEST(ImageEnd, ExrBlocksThatAreNotWhatTheTablesSayFail) {
  testing::TempDir dir;
  const std::string noise = "oiiotool --pattern noise:type=uniform:min=0:max=1 256x256 3 -d half ";
  const std::pair<std::string, std::string> files[] = {
      {"lines.exr", noise + "--compression zip -o OUT"},
      {"tiles.exr", noise + "--tile 64 64 -o OUT"},
      {"mipmap.exr", noise + "--tile 64 64 -otex OUT"},
  };
  for (const auto& [name, command] : files) {
    SCOPED_TRACE(name);
    const fs::path whole = dir / name;
    run(with_output(command, whole));
    const std::string bytes = testing::read_file(whole);
    const std::vector<std::uint64_t> chunks = testing::exr_chunk_offsets(bytes);
    ASSERT_GE(chunks.size(), 4u);
    auto healthy = complete(whole);
    ASSERT_TRUE(healthy.ok()) << healthy.error();
    EXPECT_TRUE(*healthy);
    const std::size_t middle = chunks.size() / 2;
    const std::size_t head = chunks[middle], next = chunks[middle + 1];
    const auto spoiled = [&](std::string_view how, const std::function<void(std::string&)>& spoil) {
      std::string copy = bytes;
      spoil(copy);
      const fs::path file = dir / (std::string(how) + "-" + name);
      testing::write_file(file, copy);
      return file;
    };
    const fs::path cases[] = {
        spoiled("zeros",
                [&](std::string& b) { std::fill(b.begin() + b.size() / 2, b.end(), '\0'); }),
        spoiled("scrambled",
                [&](std::string& b) {
                  for (std::size_t i = 0; i < 8; ++i) b[head + i] ^= 0x5a;
                }),
        // Its size field, the last four bytes of its head, reaches past
        // the next chunk's start.
        spoiled("overlapping",
                [&](std::string& b) {
                  const std::size_t size_at = name == "lines.exr" ? head + 4 : head + 16;
                  put_le(b, size_at, next - head, 4);
                }),
        spoiled("swapped",
                [&](std::string& b) {
                  const std::size_t table = chunks.front() - 8 * chunks.size();
                  put_le(b, table + 8 * middle, chunks[middle + 1], 8);
                  put_le(b, table + 8 * (middle + 1), chunks[middle], 8);
                }),
    };
    for (const fs::path& file : cases) {
      SCOPED_TRACE(file.filename().string());
      auto result = complete(file);
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_FALSE(*result);
    }
  }
}

// The compressions whose data's size their own structure tells: B44 and
// B44A blocks (14 bytes, 3 when flat) against the chunk's stated size, DWA's
// own header of sizes. Whole files of each pass, scan lines and tiles, with
// half and float channels, flat and noisy; 200 scrambled bytes inside one
// chunk's data fail.
TEST(ImageEnd, ExrDataThatDoesNotAddUpToItsChunksSizeFails) {
  testing::TempDir dir;
  const std::string noise =
      "oiiotool --pattern noise:type=uniform:min=0:max=1 128x96 3 --pattern "
      "constant:color=0.5,0.5 128x96 2 --chnames A,Z --chappend -d half -d Z=float ";
  const fs::path flat = dir / "flat.exr";
  run("oiiotool --pattern constant:color=0.25,0.5,0.75 128x96 3 -d half --compression b44a -o '" +
      flat.string() + "'");
  auto flat_whole = complete(flat);
  ASSERT_TRUE(flat_whole.ok()) << flat_whole.error();
  EXPECT_TRUE(*flat_whole);
  for (const std::string compression : {"b44", "b44a", "dwaa", "dwab"}) {
    for (const bool tiled : {false, true}) {
      const std::string name = compression + (tiled ? "-tiles" : "-lines") + ".exr";
      SCOPED_TRACE(name);
      const fs::path whole = dir / name;
      run(noise + (tiled ? "--tile 32 32 " : "") + "--compression " + compression + " -o '" +
          whole.string() + "'");
      auto whole_result = complete(whole);
      ASSERT_TRUE(whole_result.ok()) << whole_result.error();
      EXPECT_TRUE(*whole_result);
      std::string bytes = testing::read_file(whole);
      testing::scramble_chunk_data(bytes, tiled);
      const fs::path scrambled = dir / ("scrambled-" + name);
      testing::write_file(scrambled, bytes);
      auto result = complete(scrambled);
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_FALSE(*result);
    }
  }
}

}  // namespace
}  // namespace vlmr
