#pragma once

// The end check of an OpenEXR file: its offset tables and the heads of the
// chunks they list (image_is_complete in mediain/image_end.h).

#include <cstdint>

#include "foundation/result.h"
#include "mediain/file_window.h"

namespace vlmr {

// Far past any real header of an OpenEXR part, whose attributes are a few
// kilobytes (a matte's manifest some hundreds): a longer one is refused.
inline constexpr std::uint64_t kLargestExrHeaderBytes = 64 << 20;

// True when every chunk the offset tables of the OpenEXR file in `file`
// list (single- or multi-part, scan lines or tiles, flat or deep) starts
// within the file with the head its table entry implies and a size that ends
// it before the next chunk or the file's end.
Result<bool> exr_is_complete(image_end_detail::FileWindow& file);

}  // namespace vlmr
