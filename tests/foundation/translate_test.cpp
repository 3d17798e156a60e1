#include "foundation/translate.h"

#include <gtest/gtest.h>

#include <algorithm>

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
      // The template with the most fixed text wins; counts of one read so.
      {Language::English, "수동 분할 · 3개 씬", "Manual split · 3 scenes"},
      {Language::Japanese, "수동 분할 · 12개 씬", "手動分割 · 12 シーン"},
      {Language::English, "1개 씬", "1 scene"},
      {Language::English, "2개 파일 · 1개 결과 · 왼쪽부터 순서대로 배치",
       "2 files · 1 result · placed in order from the left"},
      {Language::English, "11개 파일 · 21개 결과 · 왼쪽부터 순서대로 배치",
       "11 files · 21 results · placed in order from the left"},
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

TEST(Translate, MessagesTranslateTheTemplatesInsideTheirValues) {
  struct Case {
    Language language;
    std::string korean, expected;
  };
  const Case cases[] = {
      // A failure inside a job's text: both templates read in the language;
      // the program path and the tool's own output stay as they are.
      {Language::English,
       "레퍼런스 편집 준비 실패: /usr/bin/ffmpeg 실패 (exit status: 1): 영상 없음",
       "Preparing reference editing failed: /usr/bin/ffmpeg failed (exit status: 1): 영상 없음"},
      // A tool's failure that names its action and files.
      {Language::English,
       "/usr/bin/ffmpeg 실패 (exit status: 1) · 그리드 페이지 1/2 · /a.mp4, /b.mp4, /c.mp4 외 "
       "4개: Error while opening encoder",
       "/usr/bin/ffmpeg failed (exit status: 1) · Grid page 1/2 · /a.mp4, /b.mp4, /c.mp4 and 4 "
       "more: Error while opening encoder"},
      {Language::Japanese, "[큐 2] 출력 파일이 이미 있습니다.",
       "[キュー 2] 出力ファイルが既にあります。"},
      {Language::Chinese, "너비 범위 오류", "宽度超出范围"},
      // Names without Hangul are never looked up, even when they look like a key.
      {Language::Japanese, "작업 완료 · Library preview: x", "完了 · Library preview: x"},
      {Language::English, "clip_001.mp4", "clip_001.mp4"},
      {Language::Korean, "[큐 2] 출력 파일이 이미 있습니다.", "[큐 2] 출력 파일이 이미 있습니다."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(translate_message(c.language, c.korean), c.expected) << c.korean;
  // Plain lookup keeps the values as they are.
  EXPECT_EQ(translate(Language::Japanese, "[큐 2] 출력 파일이 이미 있습니다."),
            "[キュー 2] 출력 파일이 이미 있습니다.");
}

// Every template of the shipped tables is reached by the text it describes
// (no other template takes it) and puts every value back.
TEST(Translate, EveryShippedTemplateRoundTrips) {
  const auto fill = [](const std::vector<std::string>& pieces) {
    std::string out = pieces[0];
    for (std::size_t i = 1; i < pieces.size(); ++i) out += "¤" + std::to_string(i) + pieces[i];
    return out;
  };
  std::size_t templates = 0;
  for (const auto& [code, entries] : translation_detail::embedded_table()) {
    const Language language = code == "en"   ? Language::English
                              : code == "ja" ? Language::Japanese
                                             : Language::Chinese;
    for (const auto& [korean, translated] : entries) {
      const auto pieces = split_template(korean);
      if (!pieces) continue;
      // Two placeholders side by side never match; only the exact key does.
      if (std::find(pieces->begin() + 1, pieces->end() - 1, "") != pieces->end() - 1) continue;
      ++templates;
      const auto target = split_template(translated);
      ASSERT_TRUE(target) << code << ": " << korean;
      EXPECT_EQ(target->size(), pieces->size()) << code << ": " << korean;
      EXPECT_EQ(translate(language, fill(*pieces)), fill(*target)) << code << ": " << korean;
    }
  }
  EXPECT_GT(templates, 3 * 60u);
}

}  // namespace
}  // namespace vlmr
