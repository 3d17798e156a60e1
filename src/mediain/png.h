#pragma once

// PNG decoding with the caller's size rules checked from the header before
// any pixel memory is allocated.

#include <cstdint>
#include <functional>
#include <string_view>

#include "foundation/result.h"
#include "mediain/rgba_image.h"

namespace vlmr {

// Decodes to RGBA. `check_size` is given the header's width and height
// first; its error comes back as it is and nothing is decoded. Other errors
// are libpng's own texts.
Result<RgbaImage> decode_png_rgba(
    std::string_view bytes,
    const std::function<Status(std::uint32_t width, std::uint32_t height)>& check_size);

}  // namespace vlmr
