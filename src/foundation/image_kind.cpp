#include "foundation/image_kind.h"

#include <algorithm>
#include <string>

#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

// The lower-case text after the name's last dot; none for a name without
// one, a leading dot only, or a text that is no UTF-8.
std::string lower_extension(const fs::path& path) {
  const std::string ext = path.filename().extension().native();
  if (ext.size() < 2 || !is_valid_utf8(ext)) return std::string();
  return ascii_lower(std::string_view(ext).substr(1));
}

}  // namespace

bool has_frame_image_name(const fs::path& path) {
  const std::string ext = lower_extension(path);
  return !ext.empty() && std::find(kFrameImageExtensions.begin(), kFrameImageExtensions.end(),
                                   ext) != kFrameImageExtensions.end();
}

bool has_image_name(const fs::path& path) {
  return has_frame_image_name(path) || lower_extension(path) == "webp";
}

bool is_image_format(std::string_view format_name) {
  return format_name == "image2" || format_name == "image2pipe" ||
         (format_name.ends_with("_pipe") && format_name.size() > 5);
}

}  // namespace vlmr
