#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/studio/theme.h"
#include "app/workspace_views/start_gate.h"

namespace vlmr {

// The cards whose result is clips of the input video (Video conversion,
// Clip / GIF): only they export scenes.
inline bool card_exports_scenes(std::uint8_t operation) { return operation == 0 || operation == 2; }

// The Convert settings section in force: the scene split section holds only
// for a card that exports scenes; any other card shows its output settings,
// and its start button stays its own.
inline std::uint8_t shown_convert_section(std::uint8_t operation, std::uint8_t convert_section) {
  return convert_section == 2 && !card_exports_scenes(operation) ? 0 : convert_section;
}

// The Convert start button exports scenes.
inline bool scene_export_start(std::uint8_t operation, std::uint8_t convert_section) {
  return shown_convert_section(operation, convert_section) == 2;
}

// The Convert editor pane shows the edit timeline for a clip conversion and
// on the scene split section.
inline bool timeline_mode(std::uint8_t operation, std::uint8_t convert_section) {
  return operation == 2 || scene_export_start(operation, convert_section);
}

// A pane under 480 pixels high is compact; a height that is not a number
// is not.
bool compact_height(double height);

// The least height of the editor pane's preview box, also when it fills.
inline constexpr double kMinimumPreviewBox = 140;

// The height of the editor pane's preview box; none fills what the rest of
// the pane leaves, never less than the minimum: a pane that cannot hold
// both scrolls. Outside timeline mode 52 % of the pane, kept to 140..280;
// in timeline mode 140 when compact.
std::optional<double> preview_box_height(bool timeline, double pane_height);

// How one page of the grid fits the preview pane.
struct GridPreviewGeometry {
  double scale = 0;
  double cell_width = 0, cell_height = 0;
  double label_size = 6;         // 6..14
  std::size_t label_budget = 3;  // characters of a file name label
};
GridPreviewGeometry grid_preview_geometry(const GridLayout& layout, double width, double height);

// The cell background of the grid preview: "gray", "white", "#RRGGBB"
// (exactly seven bytes, case-sensitive, trimmed first); else black.
Rgba grid_background_colour(std::string_view text);

// Pages of the grid preview: ceil(inputs / cells), 0 without inputs.
inline std::size_t grid_page_count(std::size_t inputs, std::size_t cells_per_page) {
  return cells_per_page == 0 ? 0 : (inputs + cells_per_page - 1) / cells_per_page;
}

}  // namespace vlmr
