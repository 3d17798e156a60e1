// Paths and listings: option paths, output folders and names, the bundle's tools.
#include "cli/cli_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "foundation/paths.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using namespace cli_test;

TEST(InfoCommands, ToolListingLooksAtFilesOnly) {
  const Json tools = resolve_tool_paths();
  // The order counts here: a Json object keeps its keys sorted, so a new tool belongs at its
  // alphabetical place.
  EXPECT_THAT(keys_of(tools),
              ElementsAre("deno", "ffmpeg", "ffprobe", "ocioconvert", "oiiotool", "yt-dlp"));
  const fs::path dev = build_dir() / "artifacts/tools";
  for (const auto& [name, entry] : tools.items()) {
    EXPECT_THAT(keys_of(entry), ElementsAre("available", "bundled", "path")) << name;
    // A copy found elsewhere on the machine must not count as available, so the two flags agree.
    EXPECT_EQ(entry["available"], entry["bundled"]);
    // No bundle folder beside the test program: the development folder.
    const bool present = fs::is_regular_file(dev / name);
    // Compared with what is on disk now, so the test holds whether or not the tools have been put
    // there.
    EXPECT_EQ(entry["available"], present) << name;
    // A missing tool has a null path, not an empty string. Both branches are wrapped in Json to
    // give the conditional one type.
    EXPECT_EQ(entry["path"], present ? Json((dev / name).string()) : Json(nullptr)) << name;
  }
}

TEST(Paths, DefaultOutputFolders) {
  testing::TempDir dir;
  // Relative inputs and the Downloads folder are resolved against the working directory, so it has
  // to be known for the expected paths.
  ScopedCwd cwd(dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string folder;  // or the error text
    // Tells how to read folder: a path when true, an error text when false.
    bool ok;
  };
  // The folder sits beside the input and is named by command and type. For mov-to-aces the stem is
  // used without doubling its underscore: shot_010_ gives shot_010_ACEScg_EXR. The slash in plane
  // diffuse/light becomes an underscore, so no nested folder results, and a missing plane counts
  // as C. Download goes to Downloads even when an input is given.
  const Case cases[] = {
      {{"grid", "--input", "/a/b/c.mp4"}, "/a/b/Grid_Output", true},
      {{"convert", "--type", "mov-to-aces", "--input", "/a/shot_010_.mov"},
       "/a/shot_010_ACEScg_EXR",
       true},
      {{"convert", "--type", "mov-to-aces", "--input", "/a/.hidden"},
       "/a/.hidden_ACEScg_EXR",
       true},
      {{"convert", "--type", "exr-extract", "--plane", "diffuse/light", "--input", "/a/x.exr"},
       "/a/EXR_Extracted_diffuse_light",
       true},
      {{"convert", "--type", "exr-extract", "--input", "/a/x.exr"}, "/a/EXR_Extracted_C", true},
      {{"convert", "--type", "exr-extract", "--extract-all", "--input", "/a/x.exr"},
       "/a/EXR_Extracted_All",
       true},
      {{"convert", "--type", "aces-to-png", "--input", "/a/x.exr"},
       "/a/VellamoraVFX_Converted_ACES",
       true},
      {{"convert", "--type", "video-to-seq", "--input", "/a/b.mov"},
       "/a/VellamoraVFX_Converted",
       true},
      {{"convert", "--input", "clips/a.mov"},
       (dir / "clips/VellamoraVFX_Converted").string(),
       true},
      {{"download", "--input", "/a/b.mov"}, (dir / "Downloads").string(), true},
      {{"report"}, "--input이 필요합니다.", false},
      {{"inspect", "--input", "/"}, "입력 상위 폴더가 없습니다.", false},
  };
  for (const auto& c : cases) {
    auto folder = default_output_folder(parsed(c.args));
    if (c.ok) {
      // back() needs a case with at least one argument.
      ASSERT_TRUE(folder) << c.args.back() << ": " << folder.error();
      EXPECT_EQ(folder->string(), c.folder);
    } else {
      ASSERT_FALSE(folder) << c.args.back();
      EXPECT_EQ(folder.error(), c.folder);
    }
  }
}

TEST(Paths, PlannedOutputs) {
  testing::TempDir dir;
  ScopedCwd cwd(dir.path());

  // With --output the stem and extension passed here have no effect: the result ends in out.mp4,
  // not in mov. Its parent folder is created, but the file is not.
  auto exact = plan_output_path(parsed({"grid", "--input", "a", "--output", "new/sub/out.mp4"}),
                                "ignored", "mov");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(*exact, dir / "new/sub/out.mp4");
  EXPECT_TRUE(fs::is_directory(dir / "new/sub"));
  EXPECT_FALSE(fs::exists(*exact));

  auto root = plan_output_path(parsed({"grid", "--input", "a", "--output", "/"}), "x", "mp4");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "출력 상위 폴더가 없습니다.");

  auto named = plan_output_path(parsed({"grid", "--input", "a", "--out-dir", "outs"}),
                                "My clip (final)", "mp4");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->parent_path(), dir / "outs");
  // The space and both brackets become underscores, then an underscore and a number follow, as in
  // My_clip__final__123.mp4. The number varies, hence the pattern.
  EXPECT_TRUE(
      std::regex_match(named->filename().string(), std::regex("My_clip__final__[1-9][0-9]*\\.mp4")))
      << *named;
  // Unlike the parent of --output, the --out-dir folder is not created while planning.
  EXPECT_FALSE(fs::exists(dir / "outs"));

  // Without an extension the name ends at the number. Korean letters are kept, while the star
  // becomes an underscore.
  auto folder = plan_output_path(parsed({"grid", "--input", "/a/b/c.mp4"}), "장면★", std::nullopt);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->parent_path(), "/a/b/Grid_Output");
  EXPECT_TRUE(std::regex_match(folder->filename().string(), std::regex("장면__[0-9]+"))) << *folder;

  auto parent = absolute_parent("/a/b/..");
  ASSERT_TRUE(parent);
  // Two levels: the call succeeded, but the optional inside it is empty because there is no parent
  // to give.
  EXPECT_FALSE(*parent);
  parent = absolute_parent("x/y.mov");
  ASSERT_TRUE(parent);
  EXPECT_EQ(**parent, dir / "x");
  EXPECT_EQ(*option_absolute_path({{"input", {"clip.mov"}}}, "input"), (dir / "clip.mov").string());
  // An option that was not given yields an empty string, not an error.
  EXPECT_EQ(*option_absolute_path({}, "input"), "");
}

}  // namespace
}  // namespace vlmr
