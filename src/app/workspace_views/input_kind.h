#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mediain/image_kind.h"

namespace vlmr {

// The conversion types of the workflow pages, by their fixed numbers.
enum class ConvertOperation : std::uint8_t {
  Video,
  VideoSequence,
  Clip,
  SequenceVideo,
  MovAces,
  AcesPng,
  ExrExtract
};

// The lower-case extension of the first input when it is a still picture,
// empty for anything else: its name is a frame format's and its content,
// once read (`first_content`; none until then), is no animation. No
// file-system access.
std::string first_still_format(const std::vector<std::filesystem::path>& inputs,
                               std::optional<PictureContent> first_content);

// The conversion that suits the inputs: a still picture alone gives
// AcesPng, a still picture followed by more inputs SequenceVideo, anything
// else (a video, an animation whatever its name) Video.
ConvertOperation detect_input_kind(const std::vector<std::filesystem::path>& inputs,
                                   std::optional<PictureContent> first_content);

// Whether a card converts these inputs, by the first one's kind as above
// and the count: the video cards take a video or an animation (Clip / GIF
// exactly one), the image cards a still picture (EXR layer extraction an
// EXR).
bool card_takes_inputs(std::uint8_t operation, const std::vector<std::filesystem::path>& inputs,
                       std::optional<PictureContent> first_content);

}  // namespace vlmr
