#include <gtest/gtest.h>

#include "app/update.h"
#include "app/workflow_options.h"
#include "app_test_support.h"

namespace vlmr {
namespace {

TEST(WorkflowOptions, SnapshotAndApplyRoundTrip) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  s.codec = 2;
  s.width_text = "1280";
  s.fps_text = "25";
  s.workers_text = "3";
  const Options snapshot = snapshot_workflow_options(s);
  EXPECT_EQ(snapshot.tool, "Convert");
  EXPECT_EQ(snapshot.operation, "Video");
  EXPECT_EQ(snapshot.codec, Codec::ProRes);
  EXPECT_EQ(snapshot.width, "1280");
  EXPECT_EQ(snapshot.workers, "3");
  EXPECT_EQ(snapshot.config, s.ocio_config);

  Options preset = snapshot;
  preset.tool = "Grid";
  preset.operation = "NoSuchOperation";
  preset.columns = "3";
  preset.color_purpose = Purpose::Custom;
  s.operation = 1;
  Task task = apply_workflow_options(s, preset, "mine");
  EXPECT_EQ(task.kind, Task::Kind::ScrollAllToTop);
  EXPECT_EQ(s.tab, 1);
  EXPECT_EQ(s.active_workspace, 1);
  EXPECT_EQ(s.workflow_page, 1);
  EXPECT_EQ(s.operation, 0);  // the new page's own operation stays
  EXPECT_EQ(s.columns_text, "3");
  EXPECT_EQ(s.status_line, "프리셋 적용 · mine");
  EXPECT_EQ(snapshot_workflow_options(s).tool, "Grid");
  EXPECT_EQ(snapshot_workflow_options(s).columns, "3");
}

TEST(WorkflowOptions, ResultFileSurvivesOnlyAMatchingClipOrVideo) {
  testing::TempDir dir;
  struct Case {
    std::string operation, file;
    Codec codec;
    bool kept;
  };
  const Case cases[] = {
      {"Clip", "/o/a.mp4", Codec::H264, true},  {"Video", "/o/a.mp4", Codec::Hevc, true},
      {"Clip", "/o/a.gif", Codec::H264, false}, {"SequenceVideo", "/o/a.mp4", Codec::H264, false},
      {"Clip", "/o/.mp4", Codec::H264, false},
  };
  for (const auto& c : cases) {
    DesktopState s = testing::boot_in(dir.path());
    s.save_location = c.file;
    s.custom_save_location = true;
    Options o = snapshot_workflow_options(s);
    o.operation = c.operation;
    o.codec = c.codec;
    (void)apply_workflow_options(s, o, "p");
    EXPECT_EQ(s.save_location.has_value(), c.kept) << c.operation << c.file;
    EXPECT_EQ(s.custom_save_location, c.kept);
  }
}

TEST(Workspaces, APageShownAgainUnderAnotherOcioConfigurationAsksForItsSpaces) {
  testing::TempDir dir;
  for (std::uint8_t operation : {std::uint8_t{0}, std::uint8_t{4}}) {
    DesktopState s = testing::boot_in(dir.path());
    s.operation = operation;
    s.input_space = "Gone";
    switch_workspace(s, 1);
    s.ocio_config = "/elsewhere/config.ocio";
    s.ocio_error.reset();
    switch_workspace(s, 0);
    EXPECT_EQ(s.operation, operation);
    EXPECT_EQ(s.ocio_error.has_value(), operation == 4);
    if (s.ocio_error) EXPECT_EQ(*s.ocio_error, "현재 OCIO 설정에서 색공간을 다시 선택해주세요.");
    // The page already shown changes nothing.
    s.playing = true;
    switch_workspace(s, 0);
    EXPECT_TRUE(s.playing);
  }
}

TEST(WorkflowOptions, ColourSpacesByPurpose) {
  const std::vector<ColorSpaceInfo> spaces = {{.name = "Raw", .isData = true},
                                              {.name = "Utility - ACEScg Linear"},
                                              {.name = "Output - Rec.709"}};
  EXPECT_EQ(*find_color_space(spaces, "ACES - ACEScg", "ACEScg"), "Utility - ACEScg Linear");
  auto missing = find_color_space(spaces, "Output - sRGB", "sRGB");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "OCIO 설정에 필요한 색공간이 없습니다: Output - sRGB / sRGB");
  auto review = color_spaces_for_purpose(2, spaces, false, "x", "y");
  ASSERT_TRUE(review);
  EXPECT_EQ(review->first, "Utility - ACEScg Linear");
  EXPECT_EQ(review->second, "Output - Rec.709");
  EXPECT_EQ(color_spaces_for_purpose(4, spaces, false, "in", "out")->second, "in");
  EXPECT_EQ(color_spaces_for_purpose(5, spaces, false, "in", "out")->second, "out");
  EXPECT_FALSE(color_spaces_for_purpose(1, spaces, false, "in", "out"));
}

}  // namespace
}  // namespace vlmr
