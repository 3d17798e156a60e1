#pragma once
// Decoders of the image formats thumbnails come in besides JPEG and PNG.
// Each reads the picture's size first and refuses one beyond the thumbnail
// limits before decoding any pixel; the result is the first frame as 8-bit
// RGBA. Errors are the decoder's own texts, without the caller's prefix.

#include <string_view>

#include "foundation/result.h"
#include "reference/thumbnail.h"

namespace vlmr {

// "image dimensions {w}x{h} exceed the limit of {max}": the text every
// decoder gives for a picture beyond the limits.
std::string oversized_image_text(std::uint32_t width, std::uint32_t height);

// A still or animated WebP file (its first frame, composed on a
// transparent canvas).
Result<RgbaImage> decode_webp_image(std::string_view bytes);

// A GIF file's first image on its transparent logical screen.
Result<RgbaImage> decode_gif_image(std::string_view bytes);

// An uncompressed BMP file: 1, 4 or 8 bits with a palette, 16, 24 or 32
// bits, bit fields included; compressed ones (RLE, embedded JPEG/PNG) are
// refused.
Result<RgbaImage> decode_bmp_image(std::string_view bytes);

}  // namespace vlmr
