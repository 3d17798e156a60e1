#pragma once

#include <cstdint>
#include <vector>

namespace vlmr {

// A decoded picture: 8-bit RGBA, rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

}  // namespace vlmr
