#pragma once

#include <cstddef>
#include <string_view>

namespace vlmr {

// The cells of one grid page, columns × rows (1..100), from the typed
// texts: a side that is not an unsigned decimal number counts as 1, 0 as 1
// and anything above 10 as 10. Pages of inputs hold this many.
std::size_t grid_cell_count(std::string_view columns_text, std::string_view rows_text);

}  // namespace vlmr
