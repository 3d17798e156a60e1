/*
 * Reads a PNG through libpng's simplified API in two steps on one png_image, header then pixels,
 * with the caller's size check between them.
 */
#include "mediain/png.h"

#include <png.h>

#include <cstring>
#include <string>
#include <utility>

namespace vlmr {

Result<RgbaImage> decode_png_rgba(
    std::string_view bytes,
    const std::function<Status(std::uint32_t width, std::uint32_t height)>& check_size) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return fail(std::string(png.message));
  if (auto ok = check_size(png.width, png.height); !ok) {
    // Leaving between the two steps must release what the begun read holds.
    png_image_free(&png);
    return std::move(ok).take_error();
  }
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image{png.width, png.height, {}};
  // Four bytes a pixel: 3 by 2 pixels take 24 bytes.
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return fail(std::move(message));
  }
  return image;
}

}  // namespace vlmr
