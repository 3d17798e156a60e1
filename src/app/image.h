#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vlmr {

// An image handed to the views: RGBA pixels, encoded JPEG bytes, or an
// image file the view decodes itself. Every image made from worker bytes
// gets a fresh id, so a new frame never reuses a cached picture.
struct ImageHandle {
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> rgba;
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg;
  std::optional<std::filesystem::path> file;
  bool operator==(const ImageHandle&) const = default;
};

// One process-wide counter; never returns 0.
inline std::uint64_t next_image_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The bytes are moved in, not copied.
inline ImageHandle jpeg_image(std::vector<std::uint8_t> bytes) {
  ImageHandle image;
  image.id = next_image_id();
  image.jpeg = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return image;
}

inline ImageHandle rgba_image(std::vector<std::uint8_t> pixels, std::uint32_t width,
                              std::uint32_t height) {
  ImageHandle image;
  image.id = next_image_id();
  image.width = width;
  image.height = height;
  image.rgba = std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels));
  return image;
}

inline ImageHandle file_image(std::filesystem::path path) {
  ImageHandle image;
  image.id = next_image_id();
  image.file = std::move(path);
  return image;
}

}  // namespace vlmr
