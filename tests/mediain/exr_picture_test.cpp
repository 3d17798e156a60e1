#include "mediain/exr_picture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vlmr {
namespace {

namespace fs = std::filesystem;

// Channels of a header, each with a sample per pixel unless it ends in
// "/2" (sampled every second pixel across and down).
std::vector<ExrChannel> header(std::vector<std::string> names) {
  std::vector<ExrChannel> channels;
  for (std::string& name : names) {
    const bool half = name.ends_with("/2");
    if (half) name.resize(name.size() - 2);
    channels.push_back({std::move(name), half ? 2 : 1, half ? 2 : 1});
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

}  // namespace
}  // namespace vlmr
