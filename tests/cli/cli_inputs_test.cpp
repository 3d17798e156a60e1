#include "cli/cli_inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli_test_support.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using cli_test::args_of;
using ::testing::ElementsAre;

TEST(ResolveCliInputs, FoldersSequencesAndRepeats) {
  testing::TempDir dir;
  for (const char* name : {"f.1001.png", "f.1002.png", "f.1003.png", "clip.mov"})
    testing::write_file(dir / "shots" / name, "x");
  fs::create_directories(dir / "shots" / "sub");
  const std::string frame = (dir / "shots" / "f.1002.png").string();
  auto convert =
      resolve_cli_inputs(args_of("convert", {{"input", {frame, (dir / "shots").string()}}}), false);
  ASSERT_TRUE(convert.ok()) << convert.error();
  EXPECT_EQ(convert->size(), 4u);  // the sequence once, then the movie
  const auto canonical = fs::canonical(dir / "shots");
  EXPECT_EQ(convert->front(), canonical / "f.1001.png");

  auto grid = resolve_cli_inputs(
      args_of("grid", {{"input", {(dir / "shots").string(), (dir / "shots").string()}}}), false);
  ASSERT_TRUE(grid.ok());
  EXPECT_EQ(grid->size(), 8u);

  auto empty = resolve_cli_inputs(
      args_of("convert", {{"input", {(dir / "shots" / "sub").string()}}}), false);
  EXPECT_EQ(empty.error(), "입력이 비어 있습니다.");
  auto missing =
      resolve_cli_inputs(args_of("convert", {{"input", {(dir / "nope.mov").string()}}}), false);
  EXPECT_EQ(missing.error(), "입력 파일이 없습니다: " + (dir / "nope.mov").string());
  auto dry =
      resolve_cli_inputs(args_of("convert", {{"input", {(dir / "nope.mov").string()}}}), true);
  ASSERT_TRUE(dry.ok());
  EXPECT_THAT(*dry, ElementsAre(dir / "nope.mov"));
  EXPECT_EQ(resolve_cli_inputs(args_of("scenes", {}), false).error(), "--input이 필요합니다.");
}

}  // namespace
}  // namespace vlmr
