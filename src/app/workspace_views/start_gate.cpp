/*
 * Turns plain values into two answers: whether the typed grid fields make a layout, and whether
 * the start button may be pressed. No state is kept between calls. The GridLayout that
 * validate_grid_layout gives is the kind of value can_start_job looks for on the grid tab, where
 * an empty one blocks the start. can_start_job goes from the conditions shared by the tabs to
 * those of one tab, and the first that fails decides.
 */
#include "app/workspace_views/start_gate.h"

#include <algorithm>

#include "foundation/text.h"
#include "foundation/translate.h"
#include "media/grid.h"

namespace vlmr {
namespace {

std::size_t grid_side(std::string_view text) {
  const std::size_t side = parse_whole_number<std::size_t>(text).value_or(1);
  return std::clamp<std::size_t>(side, 1, 10);
}

}  // namespace

std::size_t grid_cell_count(std::string_view columns_text, std::string_view rows_text) {
  return grid_side(columns_text) * grid_side(rows_text);
}

Result<GridLayout> validate_grid_layout(const GridFields& f,
                                        const std::vector<MediaProbe>& page_probes) {
  const auto columns = parse_whole_number<std::uint32_t>(f.columns);
  if (!columns) return fail(translate(f.language, "열을 입력해주세요."));
  const auto rows = parse_whole_number<std::uint32_t>(f.rows);
  if (!rows) return fail(translate(f.language, "행을 입력해주세요."));
  // Any other sizing text leaves the default mode of GridSizing in place.
  GridSizing sizing;
  if (f.grid_sizing == "셀 크기 지정") {
    sizing.mode = GridSizingMode::CellSize;
  } else if (f.grid_sizing == "전체 해상도 지정") {
    sizing.mode = GridSizingMode::TotalResolution;
    // Unreadable sizes become 0 instead of failing here, so compute_grid_cell_size decides whether
    // they matter.
    sizing.total_width = parse_whole_number<std::uint32_t>(f.width).value_or(0);
    sizing.total_height = parse_whole_number<std::uint32_t>(f.height).value_or(0);
  }
  const auto cell =
      compute_grid_cell_size(page_probes, sizing, *columns, *rows,
                             parse_whole_number<std::uint32_t>(f.cell_width).value_or(0),
                             parse_whole_number<std::uint32_t>(f.cell_height).value_or(0));
  if (!cell) return fail(cell.error());
  return GridLayout{*columns, *rows, cell->width, cell->height};
}

bool can_start_job(const StartGateFacts& f) {
  if (f.busy || f.probing || !f.tools_ready) return false;
  // This tab is settled before the input count is looked at, since its source is a link and not
  // the input list.
  if (f.tab == 2) {
    if (!f.reference_url_ok || !f.output_parent_ok) return false;
    if (!f.reference_edit_mode) return true;
    return f.prepared_edit_current && f.has_media_info &&
           (f.scene_export_mode || f.single_output_ok);
  }
  if (f.input_count == 0) return false;
  if (f.tab == 1) {
    if (f.pending_thumbnails != 0 || !f.grid) return false;
    // The limit itself still passes: 2 × 2 cells of 8192 × 4096 make exactly 134217728 pixels.
    if (f.grid->page_pixels() > kGridPagePixelLimit) return false;
    return f.output_parent_ok;
  }
  // The other two tabs have returned by now, hence the fixed 0.
  const bool single = is_single_clip(0, f.input_count, f.operation);
  // A single clip with a chosen save location does without the output folder, but its file name
  // must still pass the last line.
  if (!(single && f.save_location_chosen) && !f.output_parent_ok) return false;
  const std::uint8_t op = f.operation;
  if ((op == 0 || op == 1 || op == 2 || op == 4) && !f.has_media_info) return false;
  if ((op == 4 || op == 5 || op == 6) && f.has_ocio_error) return false;
  return single ? f.single_output_ok : true;
}

}  // namespace vlmr
