/*
 * Judges from the first input's name, and from its picture content once known, whether the inputs
 * start with a still picture, then derives the suitable conversion and the cards that accept them.
 * The other two public functions test the result of first_still_format together with the input
 * count, so they share one notion of a still. Later inputs are counted but not looked at.
 */
#include "app/workspace_views/input_kind.h"

#include <string>
#include <string_view>

#include "foundation/text.h"
#include "mediain/image_kind.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

// The last component that names something: trailing separators and "."
// components do not count; a root, "." or ".." has no file name.
std::string_view last_name(std::string_view path) {
  // Each pass drops trailing slashes, then one "." component: "shot.exr/./" shrinks to "shot.exr/"
  // and then yields "shot.exr". The result is a view into the caller's path.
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

std::string first_still_format(const std::vector<fs::path>& inputs,
                               std::optional<PictureContent> first_content) {
  if (inputs.empty() || first_content == PictureContent::kAnimation) return {};
  const std::string_view name = last_name(inputs.front().native());
  if (name.empty() || !has_frame_image_name(fs::path(name))) return {};
  // card_takes_inputs compares this with "exr", so "A.EXR" has to come out in lower case.
  return ascii_lower(name.substr(name.rfind('.') + 1));
}

ConvertOperation detect_input_kind(const std::vector<fs::path>& inputs,
                                   std::optional<PictureContent> first_content) {
  // An empty list ends up here too.
  if (first_still_format(inputs, first_content).empty()) return ConvertOperation::Video;
  return inputs.size() >= 2 ? ConvertOperation::SequenceVideo : ConvertOperation::AcesPng;
}

bool card_takes_inputs(std::uint8_t operation, const std::vector<fs::path>& inputs,
                       std::optional<PictureContent> first_content) {
  // Tested before the switch, so without inputs even a number outside the enum is accepted; with
  // inputs such a number gives false.
  if (inputs.empty()) return true;
  const std::string still = first_still_format(inputs, first_content);
  switch (static_cast<ConvertOperation>(operation)) {
    case ConvertOperation::Video:
    case ConvertOperation::VideoSequence:
    case ConvertOperation::MovAces:
      return still.empty();
    case ConvertOperation::Clip:
      return still.empty() && inputs.size() == 1;
    case ConvertOperation::SequenceVideo:
    case ConvertOperation::AcesPng:
      return !still.empty();
    case ConvertOperation::ExrExtract:
      return still == "exr";
  }
  return false;
}

}  // namespace vlmr
