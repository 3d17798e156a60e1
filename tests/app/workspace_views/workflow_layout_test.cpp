/*
 * Pins the numbers behind the workflow layout: preview box heights, the switch to timeline mode,
 * the fit of a grid page into a pane and the reading of colour text, by calling free functions
 * with literal values.
 */
#include "app/workspace_views/workflow_layout.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vlmr {
namespace {

TEST(EditorPane, PreviewBoxHeights) {
  // 156 is 0.52 of 300. The same share of 200 would be 104 and of 1000 would be 520, so the
  // expected 140 and 280 show a floor and a ceiling.
  EXPECT_EQ(preview_box_height(false, 1000), 280);
  EXPECT_EQ(preview_box_height(false, 300), 156);
  EXPECT_EQ(preview_box_height(false, 200), 140);
  EXPECT_EQ(preview_box_height(true, 470), 140);
  EXPECT_EQ(preview_box_height(true, 480), std::nullopt);
  EXPECT_EQ(preview_box_height(true, std::nan("")), std::nullopt);
  EXPECT_TRUE(timeline_mode(2, 0));
  EXPECT_TRUE(timeline_mode(0, 2));
  EXPECT_FALSE(timeline_mode(0, 1));
}

TEST(GridPreview, FitsThePageIntoThePane) {
  const auto g = grid_preview_geometry({4, 5, 640, 360}, 1000, 600);
  // Four cells of 640 need 2560 across and five of 360 need 1800 down. 1000/2560 is 0.39 and
  // 600/1800 is 1/3, and the smaller ratio wins so that both directions fit.
  EXPECT_NEAR(g.scale, 1.0 / 3.0, 1e-6);
  EXPECT_NEAR(g.cell_width, 213.33, 0.01);
  EXPECT_NEAR(g.cell_height, 120.0, 1e-6);
  EXPECT_NEAR(g.label_size, 9.0, 1e-6);
  EXPECT_EQ(g.label_budget, 39u);
  const auto tiny = grid_preview_geometry({10, 10, 640, 360}, 50, 50);
  EXPECT_EQ(tiny.label_size, 6);
  EXPECT_EQ(tiny.label_budget, 3u);
  EXPECT_EQ(grid_preview_geometry({1, 1, 8192, 8192}, 4000, 4000).label_size, 14);
  EXPECT_EQ(grid_page_count(21, 20), 2u);
  EXPECT_EQ(grid_page_count(0, 20), 0u);
}

TEST(GridPreview, BackgroundColours) {
  struct Case {
    std::string_view text;
    Rgba colour;
  };
  // Blanks around a name are ignored, but its letter case counts. Hex needs six valid digits in
  // either case, and refused text becomes black.
  const Case cases[] = {{"#00FF00", {0, 255, 0}},
                        {" white ", grey(255)},
                        {"White", grey(0)},
                        {"#00FF0", grey(0)},
                        {"gray", grey(128)},
                        {"black", grey(0)},
                        {"#12abEF", {0x12, 0xab, 0xef}},
                        {"#12abEG", grey(0)}};
  for (const auto& c : cases) EXPECT_EQ(grid_background_colour(c.text), c.colour) << c.text;
}

}  // namespace
}  // namespace vlmr
