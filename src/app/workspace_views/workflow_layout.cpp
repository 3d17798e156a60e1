/*
 * Works out sizes and colours for the editor pane and the grid preview from numbers and typed
 * text. The functions are independent and keep no state. Much of their care goes to values that
 * are not numbers, which std::clamp would pass through, so these get a fixed result or give way to
 * another value.
 */
#include "app/workspace_views/workflow_layout.h"

#include <algorithm>
#include <cmath>

#include "foundation/numeric.h"
#include "foundation/text.h"

namespace vlmr {

bool compact_height(double height) { return !std::isnan(height) && height < 480; }

std::optional<double> preview_box_height(bool timeline, double pane_height) {
  if (timeline)
    return compact_height(pane_height) ? std::optional<double>(kMinimumPreviewBox) : std::nullopt;
  if (std::isnan(pane_height)) return kMinimumPreviewBox;
  // A pane of 400 px gives 208; one of 200 would give 104 and gets 140, and one of 600 would give
  // 312 and gets 280.
  return std::clamp(0.52 * pane_height, kMinimumPreviewBox, 280.0);
}

GridPreviewGeometry grid_preview_geometry(const GridLayout& g, double width, double height) {
  GridPreviewGeometry out;
  // The products are taken in 32 bits, as the grid itself is.
  const auto grid_w = static_cast<float>(static_cast<std::uint32_t>(g.columns * g.cell_width));
  const auto grid_h = static_cast<float>(static_cast<std::uint32_t>(g.rows * g.cell_height));
  // These are floating-point divisions, so an empty grid yields infinity or NaN here instead of
  // trapping.
  const double sx = width / grid_w, sy = height / grid_h;
  // A ratio that is not a number gives way to the other one.
  out.scale = std::isnan(sx) ? (std::isnan(sy) ? sx : sy) : std::isnan(sy) ? sx : std::min(sx, sy);
  out.cell_width = g.cell_width * out.scale;
  out.cell_height = g.cell_height * out.scale;
  out.label_size = std::clamp(out.cell_height * 0.075, 6.0, 14.0);
  if (std::isnan(out.label_size)) out.label_size = 6;
  // Takes a character as 0.6 of the label size: a cell 90 wide and 100 high has labels of 7.5 and
  // room for about 20 characters.
  out.label_budget =
      saturating_cast<std::size_t>(std::max(out.cell_width / (0.6 * out.label_size), 3.0));
  return out;
}

Rgba grid_background_colour(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  if (t == "gray") return grey(128);
  if (t == "white") return grey(255);
  if (t.size() == 7 && t[0] == '#') {
    std::uint32_t value = 0;
    for (char c : t.substr(1)) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      // One bad digit makes the whole colour black, not just its channel.
      if (digit < 0) return grey(0);
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    // The casts keep the low eight bits: "#FF8000" gives 255, 128, 0.
    return Rgba{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(value)};
  }
  return grey(0);
}

}  // namespace vlmr
