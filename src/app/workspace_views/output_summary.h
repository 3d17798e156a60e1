#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vlmr {

// The fields the output summaries read, as typed on the page.
struct SummaryFields {
  std::uint8_t tab = 0;  // 1 is Grid Maker
  std::uint8_t operation = 0;
  std::uint8_t codec = 0;         // H264, Hevc, ProRes, ProResAlpha, Gif
  std::uint8_t image_format = 0;  // Png, Jpeg, Exr
  bool custom_resolution = false;
  std::uint8_t language = 0;
  std::string_view width, height;
  std::string_view columns, rows, cell_width, cell_height, grid_sizing;
};

// One resolution preset: its fixed key and its label in the interface
// language.
struct ResolutionChoice {
  std::string_view key;
  std::string label;
};

// The preset the width and height texts (trimmed) stand for: "original",
// "1920:-2", "1280:-2", "-2:1080", "-2:720", "3840:2160", "1920:1080", or
// "custom" for anything else and whenever the size is typed by hand.
std::string_view resolution_key(bool custom_resolution, std::string_view width,
                                std::string_view height);

// The eight presets in pick-list order, "original" first and "custom" last.
std::array<ResolutionChoice, 8> resolution_options(std::uint8_t language);

// "1920×1080", "너비 · 1280", the grid's "원본 기준 · 4×5", …
std::string output_size_summary(const SummaryFields& fields);
// "H.264 · MP4", "PNG", "EXR · ACEScg", …; never translated.
std::string output_format_summary(const SummaryFields& fields);

// The codec's label ("H.264 · MP4" … "GIF"); an unknown number reads as
// H.264.
std::string_view codec_label(std::uint8_t codec);

}  // namespace vlmr
