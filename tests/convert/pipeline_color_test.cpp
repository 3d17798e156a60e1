#include "convert/pipeline_color.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/json_io.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using vlmr::testing::TempDir;
using vlmr::testing::write_file;

const char* const kProjectConfig = VLMR_SOURCE_DIR "/assets/aces_1.2/config.ocio";
constexpr const char* kBadConfig = "Invalid or oversized OCIO config";
constexpr const char* kNoSpaces = "OCIO 색공간을 찾지 못했습니다.";

ColorSpaceInfo space(std::string name, std::string family = "Other", bool data = false) {
  return {std::move(name), std::move(family), data};
}

Result<std::vector<ColorSpaceInfo>> scan(std::string_view text) {
  TempDir dir;
  write_file(dir / "config.ocio", text);
  return list_ocio_colorspaces(dir / "config.ocio");
}

TEST(ListOcioColorspaces, ScansEntriesOfTheTopLevelSection) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<ColorSpaceInfo> expected;
  };
  const std::vector<Case> cases = {
      {"plain, double- and single-quoted names; families; data spaces",
       "ocio_profile_version: 2\n"
       "colorspaces:\n"
       "  - !<ColorSpace>\n"
       "    name: ACES - ACEScg\n"
       "    family: ACES\n"
       "    isdata: false\n"
       "  - !<ColorSpace>\n"
       "    name: \"Output - Rec.709\"\n"
       "    family: 'Output'\n"
       "  - !<ColorSpace>\n"
       "    name: 'Utility - Raw'\n"
       "    family: \"\"\n"
       "    isdata: TRUE\n",
       {space("ACES - ACEScg", "ACES"), space("Output - Rec.709", "Output"),
        space("Utility - Raw", "Other", true)}},
      {"quotes in any mix are stripped only at the ends",
       "colorspaces:\n"
       "  - !<ColorSpace>\n"
       "    name: \"'it's'\"\n"
       "    family: '\"'\n",
       {space("it's")}},
      {"a quoted or other isdata word is false; the last data line wins",
       "colorspaces:\n"
       "  - !<ColorSpace>\n"
       "    name: a\n"
       "    isdata: \"true\"\n"
       "  - !<ColorSpace>\n"
       "    name: b\n"
       "    isdata: yes\n"
       "  - !<ColorSpace>\n"
       "    name: c\n"
       "    isdata: True\n"
       "    isdata: false\n"
       "  - !<ColorSpace>\n"
       "    name: d\n"
       "    isdata: false\n"
       "    isdata: tRuE\n",
       {space("a"), space("b"), space("c"), space("d", "Other", true)}},
      {"entries without a name are dropped; the last name line wins; duplicates stay",
       "colorspaces:\n"
       "  name: before any entry\n"
       "  - !<ColorSpace>\n"
       "    family: Lost\n"
       "  - !<ColorSpace>\n"
       "    name: ''\n"
       "  - !<ColorSpace> {ignored: yes}\n"
       "    name: first\n"
       "    name: x\n"
       "  - !<ColorSpace>\n"
       "    name: x\n",
       {space("x"), space("x")}},
      {"CRLF line ends and blanks after the header",
       "colorspaces:   \r\n  - !<ColorSpace>\r\n    name: lin\r\n    family: Lin\r\n",
       {space("lin", "Lin")}},
      {"entries before the header are not listed",
       "display_colorspaces:\n"
       "  - !<ColorSpace>\n"
       "    name: CIE-XYZ-D65\n"
       "colorspaces:\n"
       "  - !<ColorSpace>\n"
       "    name: kept\n",
       {space("kept")}},
      {"the section runs to the end of the file, through later keys and headers",
       "colorspaces:\n"
       "  - !<ColorSpace>\n"
       "    name: one\n"
       "looks:\n"
       "  - !<Look>\n"
       "    name: renamed\n"
       "    isdata: true\n"
       "colorspaces:\n"
       "  - !<ColorSpace>\n"
       "    name: two\n",
       {space("renamed", "Other", true), space("two")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto listed = scan(c.text);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(*listed, c.expected);
  }
}

TEST(ListOcioColorspaces, FindsNothingWithoutAFirstColumnHeader) {
  for (const char* text :
       {"roles:\n  colorspaces:\n  - !<ColorSpace>\n    name: a\n", "colorspaces:\n  name: a\n",
        "colorspaces:\n  - !<ColorSpace>\n", "colorspaces:", ""}) {
    SCOPED_TRACE(text);
    auto listed = scan(text);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), kNoSpaces);
  }
}

TEST(ListOcioColorspaces, ChecksTheFileBeforeReadingIt) {
  TempDir dir;
  const std::string valid = "colorspaces:\n  - !<ColorSpace>\n    name: a\n";
  write_file(dir / "UPPER.OCIO", valid);
  write_file(dir / "config.ocio.bak", valid);
  write_file(dir / ".ocio", valid);
  write_file(dir / "config", valid);
  fs::create_directories(dir / "folder.ocio");
  write_file(dir / "latin1.ocio", "colorspaces:\n  - !<ColorSpace>\n    name: caf\xe9\n");
  fs::create_symlink(dir / "UPPER.OCIO", dir / "link.ocio");

  // Exactly the limit is scanned; one byte more is refused unread.
  std::string padded = valid + "#";
  padded.resize(kOcioConfigSizeLimit, '#');
  write_file(dir / "limit.ocio", padded);
  write_file(dir / "over.ocio", padded + "#");

  struct Case {
    const char* name;
    const char* error;  // nullptr: listed
  };
  for (const Case& c : std::vector<Case>{{"UPPER.OCIO", nullptr},
                                         {"link.ocio", nullptr},
                                         {"limit.ocio", nullptr},
                                         {"over.ocio", kBadConfig},
                                         {"config.ocio.bak", kBadConfig},
                                         {".ocio", kBadConfig},
                                         {"config", kBadConfig},
                                         {"folder.ocio", kBadConfig},
                                         {"missing.ocio", "No such file or directory (os error 2)"},
                                         {"latin1.ocio", "stream did not contain valid UTF-8"}}) {
    SCOPED_TRACE(c.name);
    auto listed = list_ocio_colorspaces(dir / c.name);
    if (c.error) {
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error(), c.error);
    } else {
      ASSERT_TRUE(listed.ok()) << listed.error();
      EXPECT_THAT(*listed, ElementsAre(space("a")));
    }
  }
}

TEST(ListOcioColorspaces, ListsTheProjectConfigurationAsJson) {
  auto listed = list_ocio_colorspaces(kProjectConfig);
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> names;
  for (const auto& s : *listed) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAre("ACES - ACES2065-1", "ACES - ACEScg", "ACES - ACEScct",
                                 "Output - Rec.709", "Output - sRGB", "Utility - Linear - sRGB",
                                 "Utility - sRGB - Texture", "Utility - Raw"));
  EXPECT_EQ(dump_json(nlohmann::json(std::vector{listed->front(), listed->back()})),
            R"([{"family":"ACES","isData":false,"name":"ACES - ACES2065-1"},)"
            R"({"family":"Utility","isData":true,"name":"Utility - Raw"}])");
}

TEST(ParseChannelList, TakesTheFirstListAndKeepsEmptyPieces) {
  EXPECT_THAT(parse_channel_list("x\n    channel list: R, G,, B \r\n channel list: Z\n"),
              ElementsAre("R", "G", "", "B"));
  EXPECT_THAT(parse_channel_list("channel list:"), ElementsAre(""));
  EXPECT_TRUE(parse_channel_list("no channels here\n").empty());
}

ExrLayer layer(std::string name, std::vector<std::string> channels,
               std::optional<std::uint32_t> subimage = std::nullopt) {
  return {std::move(name), std::move(channels), subimage};
}

// The shape of `oiiotool --info -v -a` for a file of `count` subimages.
std::string multi_part(const std::vector<std::string>& blocks, const std::string& count_line) {
  std::string text = "two.exr : 64 x 48, 3 channel, float openexr\n" + count_line;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    text +=
        " subimage  " + std::to_string(i) + ":   64 x   48, 3 channel, float openexr\n" + blocks[i];
  return text;
}

TEST(ParseExrLayers, ReadsSinglePartAndMultiPartDescriptions) {
  struct Case {
    const char* what;
    std::string description;
    std::vector<ExrLayer> expected;
  };
  const std::vector<Case> cases = {
      {"plain RGBA and Z",
       "a.exr : 64 x 48, 5 channel, half openexr\n    channel list: R, G, B, A, Z\n"
       "    oiio:subimages: 1\n",
       {layer("C", {"R", "G", "B", "A"}), layer("Z", {"Z"})}},
      {"prefixed layers in byte order, the last dot splits",
       "    channel list: diffuse.R, diffuse.G, diffuse.B, depth.Z, a.b.c, Y\n",
       {layer("Y", {"Y"}), layer("a.b", {"a.b.c"}), layer("depth", {"depth.Z"}),
        layer("diffuse", {"diffuse.R", "diffuse.G", "diffuse.B"})}},
      {"subimage names from oiio:subimagename, then name:, then the index",
       multi_part({"    channel list: R, G, B\n    name: \"ignored\"\n"
                   "    oiio:subimagename: \"beauty\"\n",
                   "    channel list: Z\n    name: \"depth\"\n", "    compression: \"zip\"\n"},
                  "    oiio:subimages: 3\n"),
       {layer("beauty", {"R", "G", "B"}, 0), layer("depth", {"Z"}, 1), layer("subimage_2", {}, 2)}},
      {"a count line that is no number gives way to the summary line",
       multi_part({"    name: \"\"\n", "    name: \"b\"\n"},
                  "    oiio:subimages: many\n    2 subimages: 64x48 [f,f,f], 64x48 [f]\n"),
       {layer("", {}, 0), layer("b", {}, 1)}},
      {"the header lines alone count",
       multi_part({"    channel list: Y\n", "    channel list: Y\n"}, ""),
       {layer("subimage_0", {"Y"}, 0), layer("subimage_1", {"Y"}, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto layers = parse_exr_layers(c.description);
    ASSERT_TRUE(layers.ok()) << layers.error();
    EXPECT_EQ(*layers, c.expected);
  }
}

TEST(ParseExrLayers, RefusesDescriptionsItCannotTrust) {
  std::string many = "    oiio:subimages: 1025\n";
  struct Case {
    const char* what;
    std::string description;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no channel list", "a.exr : 64 x 48\n    oiio:subimages: 1\n",
       "EXR 채널을 찾지 못했습니다."},
      {"too many subimages", many, "EXR 서브이미지가 너무 많습니다."},
      {"fewer headers than stated",
       multi_part({"    channel list: R\n", "    channel list: R\n"}, "    oiio:subimages: 3\n"),
       "EXR 서브이미지 정보를 모두 읽지 못했습니다."},
      {"headers out of order",
       "    oiio:subimages: 2\n subimage 1: x\n    channel list: R\n subimage 0: y\n",
       "EXR 서브이미지 순서가 올바르지 않습니다."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto layers = parse_exr_layers(c.description);
    ASSERT_FALSE(layers.ok());
    EXPECT_EQ(layers.error(), c.error);
  }
}

TEST(ExrLayerNames, TellDataLayersAndMakeSafeFileNames) {
  for (const char* name : {"depth", "Z", "p", "N", "v", "normals", "Position", "velocity",
                           "motionVector", "Crypto00", "objectID", "rapid"})
    EXPECT_TRUE(is_data_layer(name)) << name;
  for (const char* name : {"C", "beauty", "diffuse", "specular", "zz", "subimage_1", ""})
    EXPECT_FALSE(is_data_layer(name)) << name;

  EXPECT_EQ(slugify_name("diffuse.R"), "diffuse_R");
  EXPECT_EQ(slugify_name("a b/c_d-e"), "a_b_c_d-e");
  EXPECT_EQ(slugify_name("깊이 Ⅻ²"), "깊이_Ⅻ²");
  EXPECT_EQ(slugify_name("bad\xff"), "bad_");
}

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

TEST(OiiotoolPath, NeverStartsWithADash) {
  auto path = oiiotool_path("-o");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "-o");
  auto parent = oiiotool_path("/tmp/./x/../-y.exr");
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(*parent, fs::weakly_canonical("/tmp") / "-y.exr");
}

}  // namespace
}  // namespace vlmr
