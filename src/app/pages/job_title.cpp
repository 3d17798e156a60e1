/*
 * Turns the stored numbers for codec, operation and image format into labels and builds a job
 * title from them when none is stored. The numbers index the tables directly, and one past the end
 * falls back to entry 0 instead of reading outside.
 */
#include "app/pages/job_title.h"

#include <fmt/format.h>

namespace vlmr {

namespace {
constexpr std::string_view kCodecLabels[] = {"H.264 · MP4", "H.265 · MP4", "ProRes 422 · MOV",
                                             "ProRes 4444 · MOV", "GIF"};
// This table and the next share the operation number as index, so a new operation needs an entry
// in both, at the same place, and a higher bound in their lookups.
constexpr std::string_view kOperationNames[] = {
    "Video", "VideoSequence", "Clip", "SequenceVideo", "MovAces", "AcesPng", "ExrExtract"};
constexpr std::string_view kCardNames[] = {"영상 변환",      "영상 → 이미지", "클립 / GIF",
                                           "이미지 → 영상",  "영상 → ACES",   "ACES → PNG",
                                           "EXR 레이어 추출"};
}  // namespace

std::string_view codec_choice_label(std::uint8_t codec) {
  return kCodecLabels[codec < 5 ? codec : 0];
}

std::string_view operation_name(std::uint8_t operation) {
  return kOperationNames[operation < 7 ? operation : 0];
}

std::string_view operation_card_name(std::uint8_t operation) {
  return kCardNames[operation < 7 ? operation : 0];
}

// Only operations 0, 2 and 3, and unknown ones, show the codec. Operation 4 with codec 2 gives
// "EXR", not a ProRes label.
std::string card_output_label(std::uint8_t operation, std::uint8_t codec,
                              std::uint8_t image_format) {
  switch (operation) {
    case 1:
      return image_format == 1 ? "jpg" : image_format == 2 ? "exr" : "png";
    case 4:
    case 6:
      return "EXR";
    case 5:
      return "PNG";
    default:
      return std::string(codec_choice_label(codec));
  }
}

std::string current_job_title(const std::optional<std::string>& job_title, std::uint8_t workspace,
                              std::uint8_t operation, std::uint8_t codec,
                              std::uint8_t image_format) {
  // A stored title wins even if it is empty; only a missing one is built.
  if (job_title) return *job_title;
  if (workspace == 1) return fmt::format("Grid Maker · {}", codec_choice_label(codec));
  if (workspace == 2) return "Reference · YouTube 정보 확인";
  // The card's own output: a Video → ACES card makes EXR whatever codec
  // another card left.
  return fmt::format("Convert · {} · {}", operation_card_name(operation),
                     card_output_label(operation, codec, image_format));
}

}  // namespace vlmr
