/*
 * Checks three text readers: one lists the color spaces of an OCIO config, one takes the channel
 * list out of an oiiotool description, and one groups such channels into EXR layers. The config
 * reader takes a path, so most of its texts go through a temporary file; the descriptions are
 * plain strings. Tables hold each input beside the exact list or error text that must come back,
 * so order, duplicates and wording all count. The last tests cover the rules for layer names, file
 * names and the path handed to oiiotool.
 */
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
// This one text answers for a wrong extension, a folder and a file over the size limit. A missing
// file and bad UTF-8 have their own messages.
constexpr const char* kBadConfig = "Invalid or oversized OCIO config";
constexpr const char* kNoSpaces = "OCIO 색공간을 찾지 못했습니다.";

// The defaults are what the reader reports for an entry with no family line, or an empty one, and
// no true isdata line.
ColorSpaceInfo space(std::string name, std::string family = "Other", bool data = false) {
  return {std::move(name), std::move(family), data};
}

Result<std::vector<ColorSpaceInfo>> scan(std::string_view text) {
  TempDir dir;
  // The name has to end in .ocio, or the reader refuses the file whatever it holds.
  write_file(dir / "config.ocio", text);
  return list_ocio_colorspaces(dir / "config.ocio");
}

TEST(ListOcioColorspaces, ScansEntriesOfTheTopLevelSection) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<ColorSpaceInfo> expected;
  };
  // In the first case the third entry shows two rules: its family is empty once the quotes are
  // gone and turns into Other, and TRUE counts in capitals. In the second, the outer quotes of
  // both kinds go but the apostrophe inside stays. Repeated lines within one entry overwrite, so c
  // ends as false and d as true, yet two entries named x stay two.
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

// The texts lack a header in the first column, an entry start, a name or any content at all. They
// must come back as an error and not as an empty list.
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
  // A name that is just a dot and letters has no extension for std::filesystem, so this file is
  // refused although it seems to end in .ocio.
  write_file(dir / ".ocio", valid);
  write_file(dir / "config", valid);
  fs::create_directories(dir / "folder.ocio");
  // The byte e9 is a letter in Latin-1; in UTF-8 it opens a longer sequence, which the line break
  // after it cuts short.
  write_file(dir / "latin1.ocio", "colorspaces:\n  - !<ColorSpace>\n    name: caf\xe9\n");
  // The check follows the link, so it is the target that has to be a regular file.
  fs::create_symlink(dir / "UPPER.OCIO", dir / "link.ocio");

  // Exactly the limit is scanned; one byte more is refused unread.
  std::string padded = valid + "#";
  // The valid text ends in a line break, so the filler forms one comment line of its own and the
  // scan still finds just the entry a.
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
  // ElementsAre also fixes the order, so a color space added to or moved in the config has to be
  // changed here too.
  EXPECT_THAT(names, ElementsAre("ACES - ACES2065-1", "ACES - ACEScg", "ACES - ACEScct",
                                 "Output - Rec.709", "Output - sRGB", "Utility - Linear - sRGB",
                                 "Utility - sRGB - Texture", "Utility - Raw"));
  EXPECT_EQ(dump_json(nlohmann::json(std::vector{listed->front(), listed->back()})),
            R"([{"family":"ACES","isData":false,"name":"ACES - ACES2065-1"},)"
            R"({"family":"Utility","isData":true,"name":"Utility - Raw"}])");
}

TEST(ParseChannelList, TakesTheFirstListAndKeepsEmptyPieces) {
  // The pieces lose the blanks and the carriage return around them. The gap between the two commas
  // stays as an empty name, so positions are kept.
  EXPECT_THAT(parse_channel_list("x\n    channel list: R, G,, B \r\n channel list: Z\n"),
              ElementsAre("R", "G", "", "B"));
  // A list line with nothing after the colon yields one empty piece, while text without such a
  // line yields none, so the two can be told apart.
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
  // Plain R, G, B and A gather in one layer called C, while Z and Y stand alone under their own
  // names. Channel a.b.c belongs to layer a.b. Capitals come before small letters in byte order,
  // which puts Y first. A subimage without a channel list still gives a layer, with no channels,
  // and a name given as empty stays empty instead of becoming subimage_0.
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
  // This text has no subimage headers, so getting the too-many error shows that the stated count
  // is judged before headers are counted.
  std::string many = "    oiio:subimages: 1025\n";
  struct Case {
    const char* what;
    std::string description;
    const char* error;
  };
  // In the last case the count of two is right and just the order is wrong: index 1 arrives where
  // 0 is due.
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
  // A single letter such as Z has to be the whole name, so zz below is not data. Longer words may
  // be part of a name, as in motionVector or Crypto00, and rapid counts as data as well.
  for (const char* name : {"depth", "Z", "p", "N", "v", "normals", "Position", "velocity",
                           "motionVector", "Crypto00", "objectID", "rapid"})
    EXPECT_TRUE(is_data_layer(name)) << name;
  for (const char* name : {"C", "beauty", "diffuse", "specular", "zz", "subimage_1", ""})
    EXPECT_FALSE(is_data_layer(name)) << name;

  // Dots, blanks and slashes turn into underscores, while hyphens and the letters and numbers
  // outside ASCII used below stay. A byte that is not UTF-8 becomes an underscore too.
  EXPECT_EQ(slugify_name("diffuse.R"), "diffuse_R");
  EXPECT_EQ(slugify_name("a b/c_d-e"), "a_b_c_d-e");
  EXPECT_EQ(slugify_name("깊이 Ⅻ²"), "깊이_Ⅻ²");
  EXPECT_EQ(slugify_name("bad\xff"), "bad_");
}

TEST(OiiotoolPath, NeverStartsWithADash) {
  // oiiotool would read an argument with a leading dash as an option. An absolute path begins with
  // a slash, so the name itself can stay as it is.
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
