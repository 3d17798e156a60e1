#pragma once

#include <string_view>
#include <vector>

#include "app/workspace/state_file.h"

namespace vlmr {

// Whether an item is listed for a search text (already lower-cased) and a
// kind filter: its path text, lower-cased, contains the search; "Video",
// "Image" and "GIF" accept only their kinds, any other filter every kind.
bool library_item_matches(const LibraryItem& item, std::string_view lower_search,
                          std::string_view filter);

// Drops the folder entries that only repeat the folder of a listed file of
// the same job (same parent folder, creation time and source); the rest
// keep their order. The one rule the Library page, its thumbnails and its
// page clamp share.
void index_library_items(std::vector<const LibraryItem*>& items);

}  // namespace vlmr
