/*
 * Builds the short texts that describe the output: codec names, the resolution choices and
 * one-line summaries of size and format. resolution_key maps typed width and height back to a key
 * of kResolutionPresets, and resolution_options supplies the choices carrying those keys, so the
 * two tables must agree. In both summaries tab 1 is the grid layout and is handled before the
 * other fields are considered.
 */
#include "app/workspace_views/output_summary.h"

#include <fmt/format.h>

#include "app/studio/view_text.h"
#include "foundation/text.h"
#include "foundation/translate.h"

namespace vlmr {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kResolutionPresets = {{
    {"original", "원본 유지 (Original)"},
    {"1920:-2", "FHD (1920) - 가로 고정"},
    {"1280:-2", "HD (1280) - 가로 고정"},
    {"-2:1080", "FHD (1080) - 세로 고정"},
    {"-2:720", "HD (720) - 세로 고정"},
    {"3840:2160", "4K (Box Fit)"},
    {"1920:1080", "FHD (Box Fit)"},
    {"custom", "직접 입력 (Custom)..."},
}};

}  // namespace

std::string_view codec_label(std::uint8_t codec) {
  static constexpr std::string_view kLabels[] = {"H.264 · MP4", "H.265 · MP4", "ProRes 422 · MOV",
                                                 "ProRes 4444 · MOV", "GIF"};
  // A number past the table falls back to the first label.
  return kLabels[codec < 5 ? codec : 0];
}

std::string_view resolution_key(bool custom_resolution, std::string_view width,
                                std::string_view height) {
  // The flag wins even when the typed size equals a preset.
  if (custom_resolution) return "custom";
  const std::string_view w = trim_unicode_whitespace(width), h = trim_unicode_whitespace(height);
  static constexpr std::array<std::array<std::string_view, 3>, 7> kRows = {{
      {"", "", "original"},
      {"1920", "", "1920:-2"},
      {"1280", "", "1280:-2"},
      {"", "1080", "-2:1080"},
      {"", "720", "-2:720"},
      {"3840", "2160", "3840:2160"},
      {"1920", "1080", "1920:1080"},
  }};
  // Both fields must match as text after trimming: "1920" with a blank height gives "1920:-2",
  // while "1280" with "720" has no row and becomes "custom".
  for (const auto& row : kRows)
    if (w == row[0] && h == row[1]) return row[2];
  return "custom";
}

std::array<ResolutionChoice, 8> resolution_options(std::uint8_t language) {
  std::array<ResolutionChoice, 8> out;
  // The count 8 also fixes the preset table, the returned array and the loop, so adding a preset
  // means changing them together.
  const auto labels = localize_labels<8>(kResolutionPresets, language);
  for (std::size_t i = 0; i < 8; ++i) out[i] = {labels[i].first, labels[i].second};
  return out;
}

std::string output_size_summary(const SummaryFields& f) {
  if (f.tab == 1) {
    std::string lead;
    // The sizing mode is compared by its Korean text, so it must arrive untranslated; an
    // unrecognised value is summarised as the original size. With 1920, 1080, 2 columns and 3
    // rows, the full-resolution mode gives "1920×1080 · 2×3".
    if (f.grid_sizing == "셀 크기 지정") {
      lead = fmt::format("{} · {}×{}", translate(f.language, "셀 크기 지정"), f.cell_width,
                         f.cell_height);
    } else if (f.grid_sizing == "전체 해상도 지정") {
      lead = fmt::format("{}×{}", f.width, f.height);
    } else {
      lead = translate(f.language, "원본 기준");
    }
    return fmt::format("{} · {}×{}", lead, f.columns, f.rows);
  }
  if (!f.width.empty() && !f.height.empty()) return fmt::format("{}×{}", f.width, f.height);
  // The number is inserted first, so translate receives the finished text, such as "너비 · 1920".
  if (!f.width.empty()) return translate(f.language, fmt::format("너비 · {}", f.width));
  if (!f.height.empty()) return translate(f.language, fmt::format("높이 · {}", f.height));
  return translate(f.language, "해상도 · 원본");
}

std::string output_format_summary(const SummaryFields& f) {
  if (f.tab == 1) return "H.264 · MP4";
  // The case numbers follow the order of ConvertOperation: 1 and 6 are VideoSequence and
  // ExrExtract, 4 is MovAces, 5 is AcesPng. The codec matters only for the remaining ones.
  switch (f.operation) {
    case 1:
    case 6:
      return f.image_format == 1 ? "JPG" : f.image_format == 2 ? "EXR" : "PNG";
    case 4:
      return "EXR · ACEScg";
    case 5:
      return "PNG";
    default:
      return std::string(codec_label(f.codec));
  }
}

}  // namespace vlmr
