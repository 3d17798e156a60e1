#include "app/workspace_views/input_kind.h"

#include <string>
#include <string_view>

#include "foundation/image_kind.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

// The last component that names something: trailing separators and "."
// components do not count; a root, "." or ".." has no file name.
std::string_view last_name(std::string_view path) {
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name != ".") return name == ".." ? std::string_view() : name;
    path.remove_suffix(name.size());
  }
  return {};
}

}  // namespace

ConvertOperation detect_input_kind(const std::vector<fs::path>& inputs) {
  if (inputs.empty()) return ConvertOperation::Video;
  const std::string_view name = last_name(inputs.front().native());
  if (!has_frame_image_name(fs::path(name))) return ConvertOperation::Video;
  return inputs.size() >= 2 ? ConvertOperation::SequenceVideo : ConvertOperation::AcesPng;
}

}  // namespace vlmr
