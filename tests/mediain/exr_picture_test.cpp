#include "mediain/exr_picture.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "picture_extras.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;

// Channels of a header, each of half pixels with a sample per pixel unless
// it ends in "/2" (sampled every second pixel across and down), ":f"
// (float), ":u" (unsigned int) or ":7" (a pixel type the format lacks).
std::vector<ExrChannel> header(std::vector<std::string> names) {
  std::vector<ExrChannel> channels;
  for (std::string& name : names) {
    std::uint32_t type = 1;
    if (const auto colon = name.rfind(':'); colon != std::string::npos) {
      const char kind = name[colon + 1];
      type = kind == 'f' ? 2 : kind == 'u' ? 0 : 7;
      name.resize(colon);
    }
    const bool half = name.ends_with("/2");
    if (half) name.resize(name.size() - 2);
    channels.push_back({std::move(name), half ? 2 : 1, half ? 2 : 1, type});
  }
  return channels;
}

TEST(ExrPictureChannels, ChoosesThePictureOnlyWhereTheFileHoldsMore) {
  struct Case {
    std::vector<std::string> channels;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      // The file is its picture: oiiotool reads it as it is.
      {{"A", "B", "G", "R"}, {}},
      {{"B", "G", "R"}, {}},
      {{"beauty.A", "beauty.B", "beauty.G", "beauty.R"}, {}},
      {{"a", "b", "g", "r"}, {}},
      {{"R", "G", "B", "a"}, {}},
      // Nothing that reads as a picture: oiiotool reads it alone too.
      {{"Y"}, {}},
      {{"Z"}, {}},
      {{"diffuse.R", "diffuse.G", "depth.Z"}, {}},
      // R, G, B by name, with the alpha of either case.
      {{"A", "B", "G", "R", "diffuse.B", "diffuse.G", "diffuse.R"}, {"--ch", "R,G,B,A"}},
      {{"B", "G", "R", "depth.Z", "r", "g", "b"}, {"--ch", "R,G,B"}},
      {{"B", "G", "R", "a", "Z"}, {"--ch", "R,G,B,A=a"}},
      {{"A", "B", "G", "R", "a", "Z"}, {"--ch", "R,G,B,A"}},
      // Else the one layer that holds R, G and B in any case.
      {{"beauty.A", "beauty.B", "beauty.G", "beauty.R", "depth.Z"},
       {"--ch", "R=beauty.R,G=beauty.G,B=beauty.B,A=beauty.A"}},
      {{"ViewLayer.Combined.A", "ViewLayer.Combined.B", "ViewLayer.Combined.G",
        "ViewLayer.Combined.R", "ViewLayer.Depth.Z", "ViewLayer.Normal.X", "ViewLayer.Normal.Y",
        "ViewLayer.Normal.Z"},
       {"--ch",
        "R=ViewLayer.Combined.R,G=ViewLayer.Combined.G,B=ViewLayer.Combined.B,"
        "A=ViewLayer.Combined.A"}},
      {{"b", "g", "r", "z"}, {"--ch", "R=r,G=g,B=b"}},
      {{"R", "G", "b", "a", "depth.Z"}, {"--ch", "R,G,B=b,A=a"}},
      {{"Y", "shot.r", "shot.g", "shot.b"}, {"--ch", "R=shot.r,G=shot.g,B=shot.b"}},
      // A render's picture by the name of its layer, beside its passes.
      {{"ViewLayer.Combined.A", "ViewLayer.Combined.B", "ViewLayer.Combined.G",
        "ViewLayer.Combined.R", "ViewLayer.Depth.Z", "ViewLayer.DiffCol.B", "ViewLayer.DiffCol.G",
        "ViewLayer.DiffCol.R", "ViewLayer.GlossCol.B", "ViewLayer.GlossCol.G",
        "ViewLayer.GlossCol.R"},
       {"--ch",
        "R=ViewLayer.Combined.R,G=ViewLayer.Combined.G,B=ViewLayer.Combined.B,"
        "A=ViewLayer.Combined.A"}},
      {{"beauty.B", "beauty.G", "beauty.R", "spec.B", "spec.G", "spec.R"},
       {"--ch", "R=beauty.R,G=beauty.G,B=beauty.B"}},
      {{"diff.B", "diff.G", "diff.R", "main.B", "main.G", "main.R"},
       {"--ch", "R=main.R,G=main.G,B=main.B"}},
      {{"B", "G", "R", "shot.RGBA.B", "shot.RGBA.G", "shot.RGBA.R"},
       {"--ch", "R=shot.RGBA.R,G=shot.RGBA.G,B=shot.RGBA.B"}},
      {{"b", "g", "r", "Beauty.R", "Beauty.G", "Beauty.B"},
       {"--ch", "R=Beauty.R,G=Beauty.G,B=Beauty.B"}},
      // Else the first layer in the file.
      {{"diffuse.B", "diffuse.G", "diffuse.R", "specular.B", "specular.G", "specular.R"},
       {"--ch", "R=diffuse.R,G=diffuse.G,B=diffuse.B"}},
      // Luminance with alpha: grey, the alpha kept apart from the colour.
      {{"A", "Y"}, {"--ch", "R=Y,G=Y,B=Y,A"}},
      {{"matte.A", "matte.Y", "depth.Z"}, {"--ch", "R=matte.Y,G=matte.Y,B=matte.Y,A=matte.A"}},
      {{"a", "y"}, {"--ch", "R=y,G=y,B=y,A=a"}},
      // The top level's luminance with alpha before a pass's colours.
      {{"A", "Y", "spec.B", "spec.G", "spec.R"}, {"--ch", "R=Y,G=Y,B=Y,A"}},
      // Luminance-chroma: grey, its chroma never taken for colours (oiiotool
      // alone would read Y, BY, RY as red, green and blue).
      {{"BY", "RY", "Y"}, {"--ch", "R=Y,G=Y,B=Y"}},
      {{"A", "BY", "RY", "Y"}, {"--ch", "R=Y,G=Y,B=Y,A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.channels));
    auto args = exr_picture_channel_args(header(c.channels), "/in/shot.exr");
    ASSERT_TRUE(args.ok()) << args.error();
    EXPECT_EQ(*args, c.args);
  }
}

TEST(ExrPictureChannels, RefusesWhatOiiotoolCannotReadOrWhereThePictureIsUnclear) {
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i)
    for (const char* role : {"R", "G", "B"})
      many.push_back(fmt::format("l{:02}.beauty.{}", i, role));
  struct Case {
    std::vector<std::string> channels;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"BY/2", "RY/2", "Y"},
       "EXR의 서브샘플링된 채널은 변환할 수 없습니다 (BY, RY): /in/shot.exr"},
      {{"A", "B", "G", "R", "depth.Z/2"},
       "EXR의 서브샘플링된 채널은 변환할 수 없습니다 (depth.Z): /in/shot.exr"},
      // Two pictures by name: neither is the file's picture.
      {{"ViewLayer.Combined.B", "ViewLayer.Combined.G", "ViewLayer.Combined.R", "beauty.B",
        "beauty.G", "beauty.R"},
       "EXR에 그림 레이어가 여러 개 있어 고를 수 없습니다 (ViewLayer.Combined, beauty): "
       "/in/shot.exr"},
      {{"Left.Combined.B", "Left.Combined.G", "Left.Combined.R", "R", "G", "B", "Right.Combined.B",
        "Right.Combined.G", "Right.Combined.R"},
       "EXR에 그림 레이어가 여러 개 있어 고를 수 없습니다 (Left.Combined, Right.Combined): "
       "/in/shot.exr"},
      // A long list is cut, so a header cannot make the text grow without end.
      {many,
       "EXR에 그림 레이어가 여러 개 있어 고를 수 없습니다 (l00.beauty, l01.beauty, l02.beauty, "
       "l03.beauty, l04.beauty, l05.beauty, l06.beauty, l07.beauty, l08.beauty, l09.beauty, "
       "l10.beauty, l11.beauty, l12.beauty, l13.beauty, l14.beauty, l15.beauty, …): "
       "/in/shot.exr"},
      // oiiotool would read these names as more than one channel.
      {{"a,b.R", "a,b.G", "a,b.B", "Z"},
       "EXR 채널 이름에 쉼표나 등호가 있어 고를 수 없습니다 (a,b.R): /in/shot.exr"},
      {{"G=R.R", "G=R.G", "G=R.B", "Z"},
       "EXR 채널 이름에 쉼표나 등호가 있어 고를 수 없습니다 (G=R.R): /in/shot.exr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.channels));
    auto args = exr_picture_channel_args(header(c.channels), "/in/shot.exr");
    ASSERT_FALSE(args.ok());
    EXPECT_EQ(args.error(), c.error);
  }
}

// ffmpeg reads a file itself only where its decoder takes the compression
// whatever lies beside the picture, and the picture is at the top level.
TEST(FfmpegReadsExr, OnlyOnePartWithATopLevelPictureInACompressionItTakes) {
  struct Case {
    std::vector<std::string> channels;
    int compression;
    bool multi_part;
    bool direct;
  };
  const std::vector<Case> cases = {
      {{"A", "B", "G", "R"}, 3, false, true},
      {{"A", "B", "G", "R", "Z"}, 0, false, true},
      {{"A", "B", "G", "R", "diffuse.B", "diffuse.G", "diffuse.R"}, 7, false, true},
      {{"Y", "RY", "BY"}, 4, false, true},
      {{"A", "Y", "spec.B", "spec.G", "spec.R"}, 6, false, true},
      {{"b", "g", "r"}, 5, false, true},
      // DWAA, DWAB and any compression added since.
      {{"A", "B", "G", "R"}, 8, false, false},
      {{"A", "B", "G", "R"}, 9, false, false},
      {{"A", "B", "G", "R"}, 10, false, false},
      {{"A", "B", "G", "R"}, -1, false, false},
      // The picture only in layers or views, or part of it.
      {{"left.B", "left.G", "left.R", "right.B", "right.G", "right.R"}, 3, false, false},
      {{"R", "G"}, 3, false, false},
      {{"Z"}, 3, false, false},
      {{"A", "B", "G", "R"}, 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.channels) + " " + std::to_string(c.compression));
    EXPECT_EQ(ffmpeg_reads_exr(ExrHeader{header(c.channels), c.compression, c.multi_part}),
              c.direct);
  }
}

// ffmpeg's decoder takes R, G, B, or X, Y, Z, or Y, U, V, or Y alone among
// the top level's one-letter names, each of its colours and alpha the first
// of its names in the header's order, all of one pixel type. A file is left
// to it only where it takes the file and reads the picture the image tool
// is told to read; every other file is the image tool's.
TEST(FfmpegReadsExr, MirrorsItsDecodersChannelRulesAndItsPicture) {
  struct Case {
    std::vector<std::string> channels;
    bool direct;
  };
  const std::vector<Case> cases = {
      {{"Y"}, true},
      {{"y"}, true},
      {{"Y:f"}, true},
      {{"B:u", "G:u", "R:u"}, true},
      {{"B:f", "G:f", "R:f", "Z"}, true},  // a channel it leaves has any type
      {{"A", "B", "G", "R", "Z:f"}, true},
      {{"B", "G", "R", "Y"}, true},  // R, G, B; Y left out
      {{"A", "Y", "W"}, true},       // grey beside a channel it leaves
      // Grey with depth, which it refuses ("Uncommon channel combination").
      {{"Y", "Z"}, false},
      {{"A", "Y", "Z"}, false},
      {{"B", "Y"}, false},
      {{"G"}, false},
      {{"A"}, false},
      // Colours of two pixel types ("RGB channels not of the same depth").
      {{"A:f", "B", "G", "R"}, false},
      {{"B", "G", "R:f"}, false},
      {{"A:f", "Y"}, false},
      {{"B:u", "G", "R"}, false},
      // A picture it makes of other channels than the image tool's.
      {{"X", "Y", "Z"}, false},                      // colours where the picture is grey
      {{"Z", "b", "g", "r"}, false},                 // Z before b: its blue
      {{"Y", "b", "g", "r"}, false},                 // Y before g: its green
      {{"U", "V", "W", "Y"}, false},                 // U, V, W as colours
      {{"Y", "shot.b", "shot.g", "shot.r"}, false},  // grey where a layer holds colours
      {{"B", "G", "R", "beauty.B", "beauty.G", "beauty.R"}, false},
      // Subsampled anywhere, or a pixel type it does not know.
      {{"B", "G", "R", "Z/2"}, false},
      {{"B", "G", "R", "Z:7"}, false},
      // It reads on past ten more of its names, and fails past them.
      {{"R", "G", "B", "r", "g", "b", "U", "V", "W", "X", "Z", "x", "u"}, true},
      {{"R", "G", "B", "r", "g", "b", "U", "V", "W", "X", "Z", "x", "u", "v"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.channels));
    EXPECT_EQ(ffmpeg_reads_exr(ExrHeader{.channels = header(c.channels), .compression = 3}),
              c.direct);
  }
  EXPECT_FALSE(ffmpeg_reads_exr(
      ExrHeader{.channels = header({"A", "B", "G", "R"}), .compression = 3, .deep = true}));
}

// Renders of the shapes its channel rules refuse, as oiiotool writes them,
// are read by the image tool into a picture ffmpeg reads; those left to it
// it reads without a word. A file of deep data, or of one channel that is
// no luminance, holds no picture ffmpeg could read of oiiotool's: the
// reading is refused, saying so and naming it.
TEST(ExrReading, EachShapeGoesToTheReaderThatReadsIt) {
  struct Case {
    std::string name;
    std::vector<std::string> channels;
    std::string types;  // oiiotool's
    bool direct;
    bool ffmpeg_refuses = true;  // of one not left to it
  };
  const std::vector<Case> cases = {
      {"rgba", {"R", "G", "B", "A"}, "-d half", true},
      {"grey", {"Y"}, "-d half", true},
      {"grey-alpha", {"Y", "A"}, "-d half", true},
      {"grey-depth", {"Y", "Z"}, "-d half", false},
      {"grey-alpha-depth", {"Y", "A", "Z"}, "-d float", false},
      {"half-float-alpha", {"R", "G", "B", "A"}, "-d half -d A=float", false},
      {"mixed-colours", {"R", "G", "B"}, "-d half -d R=float", false},
      {"xyz", {"X", "Y", "Z"}, "-d half", false, false},  // its colours, not the grey
  };
  testing::TempDir dir;
  const auto decodes = [](const fs::path& file) {
    const std::string command =
        fmt::format("ffmpeg -nostdin -v error -xerror -i '{}' -f null - 2>&1", file.string());
    std::string log;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return false;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) log += buffer;
    return ::pclose(pipe) == 0 && log.empty();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (c.name + ".exr");
    std::vector<std::string> top, bottom;
    for (std::size_t i = 0; i < c.channels.size(); ++i) {
      top.push_back(fmt::format("{:.1f}", 0.1 * static_cast<double>(i + 1)));
      bottom.push_back(fmt::format("{:.1f}", 0.9 - 0.1 * static_cast<double>(i)));
    }
    testing::run_command(fmt::format(
        "oiiotool --pattern fill:top={}:bottom={} 96x64 {} --chnames {} {} --compression zip "
        "-o '{}'",
        fmt::join(top, ","), fmt::join(bottom, ","), c.channels.size(), fmt::join(c.channels, ","),
        c.types, file.string()));
    auto read = exr_header(file);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(ffmpeg_reads_exr(*read), c.direct);
    if (c.direct) {
      EXPECT_TRUE(decodes(file));
      continue;
    }
    EXPECT_EQ(decodes(file), !c.ffmpeg_refuses);
    const fs::path picture = dir / (c.name + "-read.exr");
    auto args = exr_reading_args(*read, file, picture, file);
    ASSERT_TRUE(args.ok()) << args.error();
    std::string command = "oiiotool";
    for (const std::string& arg : *args) command += " '" + arg + "'";
    testing::run_command(command);
    EXPECT_TRUE(decodes(picture));
  }

  struct Refused {
    std::string name;
    std::string command;
    std::string text;
  };
  const std::vector<Refused> refused = {
      {"deep", "--pattern constant:color=0.5,0.5,0.5,1,1 16x16 5 --chnames R,G,B,A,Z --deepen",
       "딥(deep) EXR은 변환할 수 없습니다: "},
      {"green", "--pattern constant:color=0.5 16x16 1 --chnames G -d half",
       "EXR에 그림 채널(R, G, B 또는 Y)이 없어 변환할 수 없습니다 (G): "},
      {"depth-and-pass",
       "--pattern constant:color=0.5,0.4,0.3 16x16 3 --chnames diffuse.R,diffuse.G,depth.Z",
       "EXR에 그림 채널(R, G, B 또는 Y)이 없어 변환할 수 없습니다 (depth.Z, diffuse.G, "
       "diffuse.R): "},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (c.name + ".exr");
    testing::run_command(fmt::format("oiiotool {} -o '{}'", c.command, file.string()));
    auto read = exr_header(file);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_FALSE(ffmpeg_reads_exr(*read));
    auto args = exr_reading_args(*read, file, dir / "out.exr", file);
    ASSERT_FALSE(args.ok());
    EXPECT_EQ(args.error(), c.text + file.string());
  }
}

// One attribute as an OpenEXR header holds it.
std::string attribute(std::string_view name, std::string_view type, std::string_view value) {
  return std::string(name) + '\0' + std::string(type) + '\0' +
         testing::little_endian(value.size(), 4) + std::string(value);
}

std::string le32(std::uint32_t value) { return testing::little_endian(value, 4); }

// A one-part scan-line header of an 8x8 RGB half picture with `before` in
// front of the attributes ffmpeg takes and `after` behind them, then room
// for its offset table and data.
std::string header_with(const std::string& before, const std::string& after) {
  std::string channels;
  for (const char* name : {"B", "G", "R"})
    channels += std::string(name) + '\0' + le32(1) + le32(0) + le32(1) + le32(1);
  channels += '\0';
  const std::string window = le32(0) + le32(0) + le32(7) + le32(7);
  return std::string("\x76\x2f\x31\x01\x02\0\0\0", 8) + before +
         attribute("channels", "chlist", channels) +
         attribute("compression", "compression", std::string(1, '\x03')) +
         attribute("dataWindow", "box2i", window) + attribute("displayWindow", "box2i", window) +
         attribute("lineOrder", "lineOrder", std::string(1, '\0')) +
         attribute("pixelAspectRatio", "float", le32(0x3f800000)) + after + '\0' +
         std::string(2048, '\x11');
}

// ffmpeg's reader keeps 255 bytes of a value it does not take and reads on
// from there: a header is read by ffmpeg itself only where that reading
// still meets each attribute it takes where the header holds it.
TEST(FfmpegExrHeaderWalk, KeepsItsPlaceOnlyWhereItReadsWhatItTakesWhereItLies) {
  const std::string history(300, 'h'), exif(350, 'e');
  struct Case {
    std::string name;
    std::string before, after;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"short attributes", attribute("Software", "string", "oiiotool"),
       attribute("screenWindowWidth", "float", le32(0x3f800000)), true},
      {"255 bytes, all kept", attribute("ImageHistory", "string", std::string(255, 'h')), "", true},
      // The 45 bytes past the 255 read are the start of the next name: the
      // channel list is read as an attribute it does not take.
      {"300 bytes before the channels", attribute("ImageHistory", "string", history), "", false},
      // The 95 bytes past the 255 swallow the next name, which it does not
      // take either, and the reading is back in step.
      {"350 bytes, then one it leaves",
       attribute("Exif:ImageHistory", "string", exif) + attribute("ImageHistory", "string", "cmd"),
       "", true},
      // The same string as "writer", which it takes and keeps 255 bytes of.
      {"a long writer", attribute("writer", "string", exif) + attribute("note", "string", "x"), "",
       true},
      // Past its last attribute: the rest is read through the header's end.
      {"a long value last", "", attribute("zz", "string", std::string(1000, 'z')), false},
      // 255 bytes in, the value spells a compression attribute.
      {"an attribute inside a value",
       attribute(
           "note", "string",
           std::string(255, 'n') + "compression" + '\0' + "compression" + '\0' + le32(1) + '\x09'),
       "", false},
      // An attribute it takes held twice: it keeps the first compression,
      // OpenEXR the last (and refuses one of another type).
      {"compression twice", attribute("compression", "compression", std::string(1, '\x01')), "",
       false},
      {"compression as a string too", attribute("compression", "string", "zip"), "", false},
      {"data window twice", "", attribute("dataWindow", "box2i", std::string(16, '\0')), false},
      {"writer twice", attribute("writer", "string", "a"), attribute("writer", "string", "b"),
       false},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "frame.exr";
    testing::write_file(file, header_with(c.before, c.after));
    auto read = exr_header(file);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->ffmpeg_keeps_place, c.kept);
    EXPECT_EQ(read->compression, 3);
    EXPECT_EQ(ffmpeg_reads_exr(*read), c.kept);
  }
}

// oiiotool writes its command line into a frame's history: a frame ffmpeg
// is left to read itself is one it reads, whatever the history's length,
// and the frames whose history ffmpeg loses its place in are read first.
TEST(FfmpegExrHeaderWalk, TheFramesLeftToFfmpegAreTheOnesItReads) {
  testing::TempDir dir;
  std::size_t kept = 0, lost = 0;
  for (const int length : {100, 255, 300, 400, 600, 800, 1000, 1500, 3000, 9000}) {
    SCOPED_TRACE(length);
    const fs::path frame = dir / fmt::format("h{}.exr", length);
    testing::run_command(fmt::format(
        "oiiotool --pattern checker 32x24 3 -d half --compression zip --attrib ImageHistory {} "
        "-o '{}'",
        std::string(static_cast<std::size_t>(length), 'a'), frame.string()));
    auto header = exr_header(frame);
    ASSERT_TRUE(header.ok()) << header.error();
    const std::string command = fmt::format(
        "ffmpeg -nostdin -v error -xerror -i '{}' -f null - 2>/dev/null", frame.string());
    const bool ffmpeg_reads = std::system(command.c_str()) == 0;
    if (header->ffmpeg_keeps_place) {
      EXPECT_TRUE(ffmpeg_reads);
    }
    (header->ffmpeg_keeps_place ? kept : lost) += 1;
  }
  EXPECT_GT(kept, 0u);
  EXPECT_GT(lost, 0u);
}

}  // namespace
}  // namespace vlmr
