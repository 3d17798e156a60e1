#include "app/workspace_views/start_gate.h"

#include <algorithm>

#include "foundation/text.h"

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

}  // namespace vlmr
