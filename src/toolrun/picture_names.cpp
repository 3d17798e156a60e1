#include "toolrun/picture_names.h"

#include <algorithm>
#include <span>

#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

bool is_one_of(std::string_view text, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

std::string lower_extension(const fs::path& path) {
  const std::string ext = path.filename().extension().native();
  if (ext.size() < 2 || !is_valid_utf8(ext)) return std::string();
  return ascii_lower(std::string_view(ext).substr(1));
}

bool is_image_extension(std::string_view extension) {
  if (!is_valid_utf8(extension)) return false;
  const std::string lower = ascii_lower(extension);
  return is_one_of(lower, kFrameImageExtensions) || is_one_of(lower, kStillOnlyImageExtensions);
}

bool has_frame_image_name(const fs::path& path) {
  const std::string ext = lower_extension(path);
  return !ext.empty() && is_one_of(ext, kFrameImageExtensions);
}

bool has_image_name(const fs::path& path) {
  const std::string ext = lower_extension(path);
  return !ext.empty() && is_image_extension(ext);
}

}  // namespace vlmr
