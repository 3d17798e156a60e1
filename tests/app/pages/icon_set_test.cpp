#include "app/pages/icon_set.h"

#include <gtest/gtest.h>

namespace vlmr {
namespace {

TEST(IconSet, ArrowShaftOnTheSidebarCanvas) {
  const auto arrow = icon_shapes(IconKind::Arrow);
  ASSERT_EQ(arrow.size(), 3u);
  const float s = icon_scale(15);
  EXPECT_FLOAT_EQ(s, 0.9375f);
  EXPECT_FLOAT_EQ(arrow[0].x0 * s, 1.875f);
  EXPECT_FLOAT_EQ(arrow[0].x1 * s, 13.125f);
  EXPECT_FLOAT_EQ(arrow[0].y0 * s, 7.5f);
  EXPECT_FLOAT_EQ(arrow[0].y1 * s, 7.5f);
  // Only the width scales: a 30-wide canvas draws at twice the size.
  EXPECT_FLOAT_EQ(icon_scale(30), 2 * s);
}

TEST(IconSet, EveryKindHasItsShapes) {
  const std::size_t counts[] = {6, 4, 5, 6, 6, 3, 10, 9, 3};
  for (std::uint8_t k = 0; k < 9; ++k)
    EXPECT_EQ(icon_shapes(static_cast<IconKind>(k)).size(), counts[k]) << int(k);
  // The slider knobs are filled, so they hide the line behind them.
  EXPECT_EQ(icon_shapes(IconKind::Sliders)[3].kind, IconShape::Kind::FilledCircle);
}

}  // namespace
}  // namespace vlmr
