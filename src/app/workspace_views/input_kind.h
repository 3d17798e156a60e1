#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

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

// The conversion that suits the inputs, from the first input's file name
// and the count only (no file-system access): a still image alone gives
// AcesPng, a still image followed by more inputs SequenceVideo, anything
// else Video.
ConvertOperation detect_input_kind(const std::vector<std::filesystem::path>& inputs);

// Whether a card converts these inputs, from the first input's file name
// and the count: the video cards take a video (Clip / GIF exactly one), the
// image cards a still image (EXR layer extraction an EXR).
bool card_takes_inputs(std::uint8_t operation, const std::vector<std::filesystem::path>& inputs);

}  // namespace vlmr
