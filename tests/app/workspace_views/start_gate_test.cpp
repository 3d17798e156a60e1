/*
 * Checks whether a job may start. validate_grid_layout turns typed grid fields into a GridLayout
 * or the first error, and can_start_job answers yes or no from a StartGateFacts value that may
 * hold such a layout. Most gate tests begin with facts that allow a start and change a few, so
 * that a refusal can be traced to them. The last test covers finding an input's probe by its path.
 */
#include "app/workspace_views/start_gate.h"

#include <gtest/gtest.h>

#include <map>

namespace vlmr {
namespace {

// Sets the sizing mode in which cell_width and cell_height count; the overall width and height
// keep their defaults.
GridFields cell_size(std::string_view columns, std::string_view rows, std::string_view w,
                     std::string_view h) {
  return GridFields{.columns = columns,
                    .rows = rows,
                    .grid_sizing = "셀 크기 지정",
                    .cell_width = w,
                    .cell_height = h};
}

TEST(GridLayoutCheck, ParsesInOrderAndReportsTheFirstFault) {
  struct Case {
    GridFields fields;
    std::string error;  // empty: valid
    GridLayout layout;
  };
  // Columns are read before rows, so two empty fields report the columns. A leading plus is
  // accepted; a trailing blank, a minus or a plus alone is not. A cell width of 8193 becomes 8192
  // rather than an error, and an overall width of 1921 over 2 columns gives 960. Source sizing
  // without probes falls back to 1280×720.
  const Case cases[] = {
      {cell_size("4", "5", "640", "360"), "", {4, 5, 640, 360}},
      {cell_size("+4", "5", "640", "360"), "", {4, 5, 640, 360}},
      {cell_size("4 ", "5", "640", "360"), "열을 입력해주세요.", {}},
      {cell_size("-4", "5", "640", "360"), "열을 입력해주세요.", {}},
      {cell_size("+", "5", "640", "360"), "열을 입력해주세요.", {}},
      {cell_size("", "", "640", "360"), "열을 입력해주세요.", {}},
      {cell_size("4", "x", "640", "360"), "행을 입력해주세요.", {}},
      {cell_size("0", "5", "640", "360"), "그리드 행·열은 1~10입니다.", {}},
      {cell_size("11", "5", "640", "360"), "그리드 행·열은 1~10입니다.", {}},
      {cell_size("2", "2", "8193", "360"), "", {2, 2, 8192, 360}},
      {cell_size("2", "2", "1", "360"),
       "그리드 셀 크기 또는 전체 해상도가 허용 범위를 벗어났습니다.",
       {}},
      {GridFields{.columns = "2",
                  .rows = "2",
                  .grid_sizing = "전체 해상도 지정",
                  .width = "1921",
                  .height = "1080"},
       "",
       {2, 2, 960, 540}},
      {GridFields{.columns = "2",
                  .rows = "2",
                  .grid_sizing = "전체 해상도 지정",
                  .width = "",
                  .height = "1080"},
       "그리드 셀 크기 또는 전체 해상도가 허용 범위를 벗어났습니다.",
       {}},
      {GridFields{.columns = "4", .rows = "5", .grid_sizing = "원본 기준"}, "", {4, 5, 1280, 720}},
  };
  for (const auto& c : cases) {
    const auto got = validate_grid_layout(c.fields, {});
    SCOPED_TRACE(std::string(c.fields.columns) + "/" + std::string(c.fields.cell_width));
    if (c.error.empty()) {
      // Stops the test before *got is read from a failed result.
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.layout);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // The source sizing takes the largest probe of the page.
  MediaProbe big, small;
  big.width = 1920, big.height = 1080, small.width = 640, small.height = 480;
  // Leaving grid_sizing unset acts as source sizing. The 1920×1080 probe gives the size of one
  // cell, not of the whole page.
  const auto source = validate_grid_layout(GridFields{.columns = "2", .rows = "2"}, {big, small});
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(*source, (GridLayout{2, 2, 1920, 1080}));
  // Translated only where the page's own texts are.
  EXPECT_EQ(validate_grid_layout(GridFields{.columns = "", .language = 1}, {}).error(),
            "Enter the number of columns.");
}

// Unlike the validation, the count has no error result. A side that cannot be read counts as 1, so
// "4 " by "5" gives 5, and numbers are held within 1 to 10, so "0" by "11" gives 10.
TEST(GridLayoutCheck, CellCountClampsEachSide) {
  EXPECT_EQ(grid_cell_count("4", "5"), 20u);
  EXPECT_EQ(grid_cell_count("4 ", "5"), 5u);
  EXPECT_EQ(grid_cell_count("0", "11"), 10u);
  EXPECT_EQ(grid_cell_count("+4", "-1"), 4u);
}

// The facts that let a Convert job with one input start; everything else keeps its default. The
// gate tests that use it change the returned copy.
StartGateFacts ready_convert() {
  StartGateFacts f;
  f.tools_ready = true;
  f.input_count = 1;
  f.has_media_info = true;
  f.output_parent_ok = true;
  f.single_output_ok = true;
  return f;
}

TEST(StartGate, GridPagesAbove2To27PixelsAreRefused) {
  StartGateFacts f = ready_convert();
  f.tab = 1;
  // One more input than the 20 cells of the 4×5 grid, which does not prevent a start.
  f.input_count = 21;
  // 10×10 cells of 1920×1080 make 207,360,000 pixels, above the limit of 134,217,728; 4×5 cells
  // make 41,472,000.
  const auto big = validate_grid_layout(cell_size("10", "10", "1920", "1080"), {});
  const auto fine = validate_grid_layout(cell_size("4", "5", "1920", "1080"), {});
  ASSERT_TRUE(big.ok() && fine.ok());
  f.grid = *big;
  EXPECT_FALSE(can_start_job(f));
  f.grid = *fine;
  EXPECT_TRUE(can_start_job(f));
  // Built directly because the validation may change a size, as it does with 8193, and the limit
  // has to be hit exactly: 8192 × 16384 is 2^13 × 2^14.
  f.grid = GridLayout{1, 1, 8192, 16384};  // exactly 2^27
  EXPECT_TRUE(can_start_job(f));
  f.grid = GridLayout{1, 1, 8193, 16384};
  EXPECT_FALSE(can_start_job(f));
  f.grid = *fine;
  f.pending_thumbnails = 1;
  EXPECT_FALSE(can_start_job(f));
  // Cleared again so that the next refusal comes from the missing layout alone.
  f.pending_thumbnails = 0;
  f.grid.reset();
  EXPECT_FALSE(can_start_job(f));
}

TEST(StartGate, ConvertRulesByOperation) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(StartGateFacts&);
    bool open;
  };
  const Case cases[] = {
      {"ready single video", [](StartGateFacts&) {}, true},
      {"busy", [](StartGateFacts& f) { f.busy = true; }, false},
      {"probing", [](StartGateFacts& f) { f.probing = true; }, false},
      {"no tools", [](StartGateFacts& f) { f.tools_ready = false; }, false},
      {"no inputs", [](StartGateFacts& f) { f.input_count = 0; }, false},
      {"no probe", [](StartGateFacts& f) { f.has_media_info = false; }, false},
      {"no output folder", [](StartGateFacts& f) { f.output_parent_ok = false; }, false},
      {"chosen file skips the folder",
       [](StartGateFacts& f) {
         // The folder check is off here, yet the start is allowed: a chosen file takes its place.
         f.output_parent_ok = false;
         f.save_location_chosen = true;
       },
       true},
      {"chosen file exists",
       [](StartGateFacts& f) {
         f.save_location_chosen = true;
         f.single_output_ok = false;
       },
       false},
      {"sequence video needs no probe",
       [](StartGateFacts& f) {
         f.operation = 3;
         f.has_media_info = false;
       },
       true},
      {"colour with an OCIO error",
       [](StartGateFacts& f) {
         f.operation = 5;
         f.has_ocio_error = true;
       },
       false},
      {"two inputs skip the single file check",
       [](StartGateFacts& f) {
         // single_output_ok counts only for a single input; with two it may be false.
         f.input_count = 2;
         f.single_output_ok = false;
       },
       true},
  };
  for (const auto& c : cases) {
    // Fresh facts for each row keep one row's change out of the next.
    StartGateFacts f = ready_convert();
    c.change(f);
    EXPECT_EQ(can_start_job(f), c.open) << c.what;
  }
}

TEST(StartGate, ReferenceNeedsTheLinkAndInRangeModeThePreparedEdit) {
  StartGateFacts f;
  f.tab = 2;
  f.tools_ready = true;
  f.output_parent_ok = true;
  EXPECT_FALSE(can_start_job(f));
  f.reference_url_ok = true;
  EXPECT_TRUE(can_start_job(f));
  f.reference_edit_mode = true;
  EXPECT_FALSE(can_start_job(f));
  // Range mode asks for these on top of the link; all three are set together, so this step does
  // not show which one was lacking.
  f.prepared_edit_current = f.has_media_info = f.single_output_ok = true;
  EXPECT_TRUE(can_start_job(f));
  // A chosen result file that already exists stops the range export only:
  // the scene batch writes clips into a new folder instead.
  f.single_output_ok = false;
  EXPECT_FALSE(can_start_job(f));
  f.scene_export_mode = true;
  EXPECT_TRUE(can_start_job(f));
  // Scene export drops the check of the result file but still needs a current prepared edit.
  f.prepared_edit_current = false;
  EXPECT_FALSE(can_start_job(f));
}

TEST(InputProbe, FoundByPathComponents) {
  // Stands in for the map's value type; the lookup reads its probe member.
  struct Entry {
    std::optional<MediaProbe> probe;
  };
  MediaProbe probe;
  probe.width = 320;
  std::map<std::string, Entry> thumbnails{{"/clips/a.mov", {probe}}, {"/clips/b.mov", {}}};
  EXPECT_EQ(lookup_input_probe(thumbnails, "/clips/a.mov")->width, 320u);
  // This spelling is not a key of the map, so the lookup must compare path components and not the
  // raw string.
  EXPECT_EQ(lookup_input_probe(thumbnails, "/clips//./a.mov")->width, 320u);
  // An entry without a probe gives the same empty answer as a path with no entry.
  EXPECT_FALSE(lookup_input_probe(thumbnails, "/clips/b.mov"));
  EXPECT_FALSE(lookup_input_probe(thumbnails, "/clips/c.mov"));
  EXPECT_FALSE(lookup_input_probe(std::map<std::string, Entry>{}, "/clips/a.mov"));
  // A trailing slash makes no difference, but a leading one does: a relative path never equals an
  // absolute one.
  EXPECT_TRUE(same_path_components("/a/b/", "/a/b"));
  EXPECT_FALSE(same_path_components("/a/b", "/a/c"));
  EXPECT_FALSE(same_path_components("a/b", "/a/b"));
}

}  // namespace
}  // namespace vlmr
