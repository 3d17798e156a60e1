#pragma once

// JPEG decoding with limits checked from the header before any pixel
// memory is allocated.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "mediain/rgba_image.h"

namespace vlmr {

struct JpegSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct JpegLimits {
  std::uint32_t max_width = 16384;
  std::uint32_t max_height = 16384;
  std::uint64_t max_bytes = 67108864;  // of the decoded RGBA picture
  // libjpeg's own working memory (a progressive picture's coefficients);
  // 0 leaves the library's default.
  std::uint64_t max_decoder_memory = 0;
};

// The picture size from the header only; fails for data that is not JPEG.
Result<JpegSize> read_jpeg_size(std::string_view bytes);

// Decodes to RGBA; a picture beyond `limits` is refused before decoding.
// Errors are libjpeg's own texts. Data cut short or damaged after the header
// is only warned of by libjpeg: its best picture (the missing part grey)
// comes back whole, as image viewers show such a file.
Result<RgbaImage> decode_jpeg_rgba(std::string_view bytes, const JpegLimits& limits);

}  // namespace vlmr
