/*
 * Checks the short texts that describe the chosen output: the preset key for a width and height,
 * the labels of the resolution list, and the size and format lines of a page. The fields are
 * passed as typed text, and the summaries choose their wording from the page, the sizing mode, the
 * operation and the language.
 */
#include "app/workspace_views/output_summary.h"

#include <gtest/gtest.h>

namespace vlmr {
namespace {

TEST(ResolutionKey, NamesThePresetOfTheTrimmedTexts) {
  struct Case {
    bool custom;
    std::string_view w, h, key;
  };
  // An empty side becomes -2 in the key, but only for known presets: 1920 alone has a key, 3840
  // alone is custom. The comparison is on text, so "1920.0" is custom too, and the custom flag
  // wins even over empty fields.
  const Case cases[] = {
      {false, "", "", "original"},          {false, " 1920 ", "1080", "1920:1080"},
      {false, "1920", "", "1920:-2"},       {false, "", "720", "-2:720"},
      {false, "3840", "2160", "3840:2160"}, {false, "1920", "720", "custom"},
      {false, "3840", "", "custom"},        {true, "", "", "custom"},
      {false, "1920.0", "1080", "custom"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolution_key(c.custom, c.w, c.h), c.key) << c.w << "/" << c.h;
}

TEST(ResolutionChoices, EightInOrderWithTranslatedLabels) {
  const auto ko = resolution_options(0);
  EXPECT_EQ(ko.front().key, "original");
  EXPECT_EQ(ko.front().label, "원본 유지 (Original)");
  EXPECT_EQ(ko.back().key, "custom");
  EXPECT_EQ(ko.back().label, "직접 입력 (Custom)...");
  // This label reads the same in both languages, so index 5 can be compared directly.
  EXPECT_EQ(ko[5].label, "4K (Box Fit)");
  const auto en = resolution_options(1);
  EXPECT_EQ(en.front().label, "Keep Original");
  EXPECT_EQ(en[5].label, "4K (Box Fit)");
}

TEST(OutputSummaries, SizeAndFormatByPage) {
  SummaryFields grid{.tab = 1,
                     .codec = 4,
                     .columns = "4",
                     .rows = "5",
                     .cell_width = "640",
                     .cell_height = "360",
                     .grid_sizing = "셀 크기 지정"};
  EXPECT_EQ(output_size_summary(grid), "셀 크기 지정 · 640×360 · 4×5");
  EXPECT_EQ(output_format_summary(grid), "H.264 · MP4");
  grid.grid_sizing = "원본 기준";
  EXPECT_EQ(output_size_summary(grid), "원본 기준 · 4×5");
  // In this mode width and height replace the cell size, which is still set to 640×360 but no
  // longer shown.
  grid.grid_sizing = "전체 해상도 지정";
  grid.width = "1920", grid.height = "1080";
  EXPECT_EQ(output_size_summary(grid), "1920×1080 · 4×5");

  SummaryFields convert{.width = "1280"};
  EXPECT_EQ(output_size_summary(convert), "너비 · 1280");
  convert.language = 2;
  EXPECT_EQ(output_size_summary(convert), "幅 · 1280");
  convert.language = 1;
  convert.width = "";
  EXPECT_EQ(output_size_summary(convert), "Resolution · Original");
  convert.width = "1920", convert.height = "1080";
  EXPECT_EQ(output_size_summary(convert), "1920×1080");

  struct Case {
    std::uint8_t operation, codec, image_format;
    std::string_view text;
  };
  // The operation matters as much as the format number: image_format 2 reads PNG for operation 5
  // and EXR for operation 6. Codec 9 has no text of its own and falls back to H.264 · MP4.
  const Case formats[] = {
      {0, 0, 0, "H.264 · MP4"}, {2, 4, 0, "GIF"},        {3, 3, 0, "ProRes 4444 · MOV"},
      {1, 0, 1, "JPG"},         {6, 0, 2, "EXR"},        {4, 0, 0, "EXR · ACEScg"},
      {5, 2, 2, "PNG"},         {0, 9, 0, "H.264 · MP4"}};
  for (const auto& c : formats) {
    SummaryFields f{.operation = c.operation, .codec = c.codec, .image_format = c.image_format};
    // The cast makes a failure print a number; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(output_format_summary(f), c.text) << int(c.operation);
  }
}

}  // namespace
}  // namespace vlmr
