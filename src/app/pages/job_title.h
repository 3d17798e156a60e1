#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlmr {

// The label of a codec choice ("H.264 · MP4", …, "GIF").
std::string_view codec_choice_label(std::uint8_t codec);
// The name of a Convert operation ("Video", …, "ExrExtract").
std::string_view operation_name(std::uint8_t operation);
// The Korean name its card shows ("영상 변환", …, "EXR 레이어 추출").
std::string_view operation_card_name(std::uint8_t operation);
// What a Convert card makes: the picture cards their image format ("png",
// "jpg" or "exr" for the frames of a video, "EXR", "PNG"), the video cards
// the codec's label.
std::string card_output_label(std::uint8_t operation, std::uint8_t codec,
                              std::uint8_t image_format);

// The title of the work a report or the job card is about: the stored job
// title, else one made from the page (`workspace`), the card's name and what
// the card makes (Korean, read through translate_message).
std::string current_job_title(const std::optional<std::string>& job_title, std::uint8_t workspace,
                              std::uint8_t operation, std::uint8_t codec,
                              std::uint8_t image_format);

}  // namespace vlmr
