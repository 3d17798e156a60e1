#include "foundation/translate.h"

#include <gtest/gtest.h>

namespace vlmr {
namespace {

TEST(Translate, TellingRowsOfTheShippedTables) {
  struct Case {
    Language language;
    std::string korean, expected;
  };
  const Case cases[] = {
      {Language::English, "GIF 복사", "Copy GIF"},
      {Language::Chinese, "GIF 복사", "复制 GIF"},
      {Language::English, "3개 씬", "3 scenes"},
      {Language::Japanese, "부분 완료 · 성공 2 / 실패 1 · 취소 0 · 결과와 보고서: /tmp/out",
       "一部完了 · 成功 2 / 失敗 1 · キャンセル 0 · 結果とレポート: /tmp/out"},
      {Language::English, "진단 보고서 저장: /home/a/b.json",
       "Diagnostic report saved: /home/a/b.json"},
      // Two placeholders side by side never match as a template...
      {Language::English, "오류 보고서 접수 완료 · HTTP 201abc",
       "오류 보고서 접수 완료 · HTTP 201abc"},
      // ...only the exact key is translated.
      {Language::English, "오류 보고서 접수 완료 · HTTP {status}{id}",
       "Error report received · HTTP {status}{id}"},
      {Language::English, "clip_001.mp4", "clip_001.mp4"},
      {Language::Korean, "GIF 복사", "GIF 복사"},
      // A row of the tab-separated table wins over the JSON document.
      {Language::English, "미디어 선택", "Choose media"},
      {Language::Japanese, "취소됨", "キャンセルしました"},
      {Language::English, "한 줄 띄움\n두 번째 줄", "Line break\nsecond line"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate(c.language, c.korean), c.expected) << c.korean;
  EXPECT_EQ(translate(std::uint8_t{9}, "GIF 복사"), "GIF 복사");
}

TEST(Translate, TemplatesAndEscapes) {
  EXPECT_EQ(split_template("{}개 씬"), (std::vector<std::string>{"", "개 씬"}));
  EXPECT_EQ(split_template("a {path} b {:.3}"), (std::vector<std::string>{"a ", " b ", ""}));
  EXPECT_FALSE(split_template("no placeholder"));
  EXPECT_FALSE(split_template("open { never closed"));
  EXPECT_EQ(unescape_newlines("a\\nb\\\\nc"), "a\nb\\\nc");

  // A translation with fewer placeholders than the key keeps what fits.
  const auto table = translation_detail::build_translation_table(
      R"({"en": {"완료": "Done"}})", "{} 중 {} 완료\t{} done\tx\ty\r\n\n완료\tFinished\tz\tw\n");
  EXPECT_EQ(translation_detail::translate_with(table, Language::English, "3 중 2 완료"), "3 done");
  EXPECT_EQ(translation_detail::translate_with(table, Language::English, "완료"), "Finished");
}

}  // namespace
}  // namespace vlmr
