/*
 * Follows status messages from where they are raised to the two places they end up: the status
 * line of one page and the shared log. The log is bounded and folds runs of tool remarks, while
 * the tests drive page changes through update_app, so the visible page sits in s.page and hidden
 * ones in s.workspaces. The remaining tests check plain functions for install reports, theme
 * colours, shortened text and translated labels, mostly by tables or pairs of input and result.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/status.h"
#include "app/studio/theme.h"
#include "app/studio/view_text.h"
#include "app/update.h"
#include "app_test_support.h"

namespace vlmr {
namespace {

TEST(Status, LogKeepsTheLastHundredLines) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  // With these 100 lines and the one after them, 101 arrive, so "0" falls out and "1" becomes the
  // oldest. Lines logged during boot are pushed out as well.
  for (int i = 0; i < 100; ++i) set_status(s, std::to_string(i));
  set_status(s, "last");
  ASSERT_EQ(s.log_lines.size(), 100u);
  EXPECT_EQ(s.log_lines.front(), "1");
  EXPECT_EQ(s.page.status_line, "last");

  // A job of a hidden page writes that page's status line, not the visible one.

  s.job_workspace = 1;
  // The job belongs to page 1, which is not shown, so a workspace must be stored under that number
  // to receive the line. The log takes it too and stays at 100.
  Workspace grid;
  s.workspaces.emplace(std::uint8_t{1}, std::move(grid));
  route_job_status(s, "done");
  EXPECT_EQ(s.page.status_line, "last");
  EXPECT_EQ(s.workspaces.at(1).status_line, "done");
  EXPECT_EQ(s.log_lines.back(), "done");
  EXPECT_EQ(s.log_lines.size(), 100u);
  // With no owning workspace the message goes to the visible page.
  s.job_workspace = kNoWorkspace;
  route_job_status(s, "shown");
  EXPECT_EQ(s.page.status_line, "shown");
}

// The tool's remarks between the program's lines and the errors become one
// line that counts them, however many arrive; an error or a program line
// ends the run, and clearing the log starts the count again.
TEST(Status, AToolsRemarksFoldIntoOneLineThatCountsThem) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  // Drops whatever boot logged, so the whole log can be compared below.
  s.log_lines.clear();
  append_log_line(s, "영상 변환");
  // The address differs in each remark, from e000 to e015, so folding cannot depend on equal
  // texts.
  for (int i = 0; i < 16; ++i)
    append_log_line(s, fmt::format("[swscaler @ 0x5591e914f000] [swscaler @ 0x5591e915e{:03}] No "
                                   "accelerated colorspace conversion found from yuv420p to "
                                   "rgba64be.",
                                   i));
  // It has a tool prefix like the remarks but reports an error, so it must stay readable on its
  // own and close the first run at 16.
  append_log_line(s, "[h264 @ 0x1] error while decoding MB 3 4");
  // 300 is more than the log's 100 lines. Because the run takes up one line, it neither pushes out
  // the earlier lines nor loses its count.
  for (int i = 0; i < 300; ++i)
    append_log_line(s, "[swscaler @ 0x5] [swscaler @ 0x6] [warning] deprecated pixel format used");
  set_status(s, "작업 완료 · /o/out.exr");
  EXPECT_EQ(s.log_lines, (std::vector<std::string>{"영상 변환", "도구 참고 메시지 16줄 (오류 아님)",
                                                   "[h264 @ 0x1] error while decoding MB 3 4",
                                                   "도구 참고 메시지 300줄 (오류 아님)",
                                                   "작업 완료 · /o/out.exr"}));
  EXPECT_EQ(s.page.status_line, "작업 완료 · /o/out.exr");
  (void)update_app(s, Message(MessageKind::ClearLog));
  // Without a reset in ClearLog the count would carry on from the earlier run instead of starting
  // at 1.
  append_log_line(s, "[swscaler @ 0x5] [info] a remark");
  EXPECT_EQ(s.log_lines, std::vector<std::string>{"도구 참고 메시지 1줄 (오류 아님)"});
}

// A page's status line tells only what happened on that page: a copy on
// Feedback and a preset saved in Settings leave the workflow pages' lines,
// what a page's work answers lands there whatever page shows, and clearing
// the inputs clears the line that told of them.
TEST(Status, APagesStatusLineTellsOnlyOfThatPageAndItsInputs) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  using K = MessageKind;
  // Switching through the real message matters: it is what moves a page between s.page and
  // s.workspaces.
  const auto select = [&](std::uint8_t tab) {
    (void)update_app(s, message_number(K::SelectTab, tab));
  };
  select(kTabReference);
  set_status(s, "레퍼런스 편집 준비 완료");
  select(kTabFeedback);
  (void)update_app(s, message_text(K::CopyText, "report"));
  EXPECT_EQ(page_notice(s, kTabFeedback), "클립보드에 복사했습니다.");
  // Feedback has its own notice, and showing it leaves the Reference workspace in s.page.
  EXPECT_EQ(s.page.status_line, "레퍼런스 편집 준비 완료");
  select(kTabConvert);
  // The list only has to be non-empty, so that emptying it below is a real change.
  s.page.inputs = {dir.path() / "gone.mp4"};
  set_status(s, "프록시·필름스트립·파형 준비 완료");
  select(kTabSettings);
  (void)update_app(s, message_text(K::PresetNameChanged, "review"));
  (void)update_app(s, Message(K::SavePreset));
  EXPECT_EQ(page_notice(s, kTabSettings), "프리셋 저장 완료");
  EXPECT_EQ(page_notice(s, kTabFeedback), "");
  EXPECT_EQ(s.page.status_line, "프록시·필름스트립·파형 준비 완료");
  // Choosing Convert put the Reference page into s.workspaces, and its line went along unchanged.
  EXPECT_EQ(s.workspaces.at(kTabReference).status_line, "레퍼런스 편집 준비 완료");
  select(kTabLogs);
  // The Logs tab is showing, yet the result lands on the Convert page still held in s.page, and
  // Logs gets no notice.
  route_job_status(s, "작업 완료 · /o/a.mp4");
  EXPECT_EQ(s.page.status_line, "작업 완료 · /o/a.mp4");
  EXPECT_EQ(page_notice(s, kTabLogs), "");
  select(kTabConvert);
  (void)update_app(s, Message(K::InputsChanged, PathList{std::vector<std::filesystem::path>{}}));
  EXPECT_EQ(s.page.status_line, "");
  // Clearing the inputs empties the status line only; the log keeps its history.
  EXPECT_EQ(s.log_lines.back(), "작업 완료 · /o/a.mp4");
}

TEST(Status, InstallReportTexts) {
  // A failure without a reason still needs readable text, so a stock phrase fills the gap.
  EXPECT_EQ(install_report_message("failed", "2.0", std::nullopt), "앱 설치 실패: 알 수 없는 오류");
  EXPECT_EQ(install_report_message("failed", "2.0", "disk full"), "앱 설치 실패: disk full");
  EXPECT_EQ(install_report_message("installed", "2.1", std::nullopt), "VLMR Encoder 2.1 설치 완료");
  EXPECT_EQ(install_report_message("recovered", "2.1", std::nullopt), "VLMR Encoder 2.1 복원 완료");
  EXPECT_EQ(install_report_message("rolled-back", "2.0", std::nullopt),
            "새 앱을 시작하지 못해 VLMR Encoder 2.0로 복원했습니다.");
  // An unknown outcome gives an empty text rather than a guess.
  EXPECT_EQ(install_report_message("other", "2.0", std::nullopt), "");
}

TEST(Theme, NamesKeysAndTokens) {
  struct Case {
    std::string name;
    std::string theme;
    std::uint8_t base;
  };
  // Names match exactly: "Dark" and " dark" are neither lowercased nor trimmed, so they fall back
  // to pro-dark like the empty name.
  const Case cases[] = {
      {"light", "VLMR light", 244},   {"windows", "VLMR light", 244},
      {"system", "VLMR dark", 11},    {"auto", "VLMR dark", 11},
      {"macos", "VLMR pro-dark", 38}, {"default", "VLMR pro-dark", 38},
      {"Dark", "VLMR pro-dark", 38},  {" dark", "VLMR pro-dark", 38},
      {"", "VLMR pro-dark", 38},
  };
  for (const auto& c : cases) {
    const StudioTheme theme = build_theme(c.name);
    EXPECT_EQ(theme.name, c.theme) << c.name;
    EXPECT_EQ(studio_palette(theme).base, grey(c.base)) << c.name;
  }
  // The parser reports an unknown name, while build_theme hides it behind the fallback.
  EXPECT_FALSE(parse_theme_name("Dark"));
  const StudioPalette dark = studio_palette(build_theme("dark"));
  EXPECT_EQ(dark.text, grey(237));
  EXPECT_EQ(dark.hover, grey(41));
  EXPECT_EQ(dark.muted, grey(164));
  EXPECT_EQ(dark.border, grey(43));
  const StudioPalette pro = studio_palette(build_theme("pro-dark"));
  EXPECT_EQ(pro.on_accent, grey(25));
  EXPECT_EQ(pro.field, build_theme("pro-dark").secondary);
  const std::string css = studio_style_sheet(build_theme("light"));
  // The light base grey of 244 is f4 in hexadecimal, so the style sheet must carry the same colour
  // as the palette.
  EXPECT_NE(css.find("QWidget#studio-root { background: #f4f4f4;"), std::string::npos) << css;
}

TEST(ViewText, EllipsizeCountsCharacters) {
  EXPECT_EQ(ellipsize("abcde", 5), "abcde");
  EXPECT_EQ(ellipsize("abcdef", 5), "abcde…");
  // Each syllable takes three bytes in UTF-8, so counting bytes would cut after the first one. The
  // mark is added after the five kept characters, which makes the result six long.
  EXPECT_EQ(ellipsize("가나다라마바", 5), "가나다라마…");
  EXPECT_EQ(ellipsize("x", 0), "…");
  EXPECT_EQ(ellipsize("", 0), "");
  const std::array<std::pair<std::string_view, std::string_view>, 3> labels = {
      {{"a", "GIF 복사"}, {"b", "미디어 선택"}, {"c", "없는 말"}}};
  const auto korean = localize_labels3(labels, 0);
  EXPECT_EQ(korean[0].second, "GIF 복사");
  const auto english = localize_labels3(labels, 1);
  EXPECT_EQ(english[0].first, "a");
  EXPECT_EQ(english[0].second, "Copy GIF");
  // A label with no translation stays as it is, and the keys are untouched in either language.
  EXPECT_EQ(english[2].second, "없는 말");
}

}  // namespace
}  // namespace vlmr
