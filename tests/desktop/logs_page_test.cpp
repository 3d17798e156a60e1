/*
 * Drives the logs page, the CLI guide page and a long-text widget through their real widgets. The
 * page tests open a tab in a shown shell, then either write the desktop state and call refresh, or
 * dispatch messages and click buttons. Results are read back from card texts, the state and the
 * clipboard. A direct write to the state reaches the widgets only with the next refresh, so the
 * order of those two steps matters.
 */
#include "desktop/logs_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPlainTextEdit>

#include "app/status.h"
#include "cli/agent_guide.h"
#include "cli/cli_info.h"
#include "desktop/feedback_page.h"
#include "desktop_test_support.h"
#include "foundation/translate.h"

namespace vlmr {
namespace {

using K = MessageKind;
using testing::save_grab;
using testing::ShownShell;

// The clipboard belongs to the whole application, so text from an earlier copy stays until
// something overwrites it.
std::string clipboard() { return QGuiApplication::clipboard()->text().toStdString(); }

// A failed ASSERT leaves only this helper, not the calling test: a disabled button is reported and
// not clicked, and the test goes on.
void click(QAbstractButton* button) {
  ASSERT_TRUE(button->isEnabled());
  QTest::mouseClick(button, Qt::LeftButton);
}

// A null page stays null through the cast, so the caller can check the result with ASSERT_TRUE.
LogsPage* open_logs(ShownShell& s) {
  s.shell.dispatch(message_number(K::SelectTab, kTabLogs));
  return static_cast<LogsPage*>(s.shell.root()->page(kTabLogs));
}

TEST(LogsPage, ShowsEveryLineNewestFirstAndCopiesThemOldestFirst) {
  ShownShell s;
  LogsPage* page = open_logs(s);
  ASSERT_TRUE(page);
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) lines.push_back(fmt::format("line {:03}", i));
  // A long path wraps inside its card instead of widening the page.
  lines[50] = "/" + std::string(300, 'p');
  s.shell.state().log_lines = lines;
  s.refresh();
  const auto cards = page->shown_cards();
  ASSERT_EQ(cards.size(), 100u);
  EXPECT_EQ(cards.front()->text(), "line 099");
  EXPECT_EQ(cards.back()->text(), "line 000");
  EXPECT_FALSE(page->empty_text()->isVisible());
  save_grab(s.shell.window(), "logs-100-lines");
  EXPECT_LE(page->width(), s.shell.window()->width());
  // Card 49 holds lines[50], the path of 301 characters, and card 48 holds the short lines[51].
  // The greater height shows that the path took more than one row.
  EXPECT_GT(cards[49]->height(), cards[48]->height());

  click(page->copy_button());
  // The expected text has a newline between lines but none after the last one.
  std::string expected = lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) expected += "\n" + lines[i];
  EXPECT_EQ(clipboard(), expected);
  EXPECT_EQ(page_notice(s.shell.state(), kTabLogs), "클립보드에 복사했습니다.");

  // A second sync of the same state writes nothing.
  const auto writes = widget_writes();
  s.refresh();
  // The counter was read after the copy had changed the page, so it measures the repeated refresh
  // alone.
  EXPECT_EQ(widget_writes(), writes);

  click(page->clear_button());
  EXPECT_TRUE(page->shown_cards().empty());
  EXPECT_TRUE(page->empty_text()->isVisible());
  EXPECT_EQ(page->empty_text()->text(), "작업 진행 상황과 진단 기록");
  // With "old" in place first, an empty clipboard proves that copying an empty log overwrites it
  // instead of leaving it alone.
  QGuiApplication::clipboard()->setText("old");
  click(page->copy_button());
  EXPECT_EQ(clipboard(), "");
  // The copy's own status line is the only card.
  ASSERT_EQ(page->shown_cards().size(), 1u);
  EXPECT_EQ(page->shown_cards()[0]->text(), "클립보드에 복사했습니다.");
}

// A run of the tool's remarks shows as one card that counts them, in each
// language, between the program's lines.
TEST(LogsPage, AToolsRemarksShowAsOneCountedCardInEachLanguage) {
  ShownShell s;
  LogsPage* page = open_logs(s);
  DesktopState& state = s.shell.state();
  state.log_lines.clear();
  append_log_line(state, "작업을 실행하는 중입니다.");
  // The remarks differ in their second address, 100 to 115, so the single card must come from
  // grouping and not from dropping equal lines.
  for (int i = 0; i < 16; ++i)
    append_log_line(state, fmt::format("[swscaler @ 0x55] [swscaler @ 0x{}] No accelerated "
                                       "colorspace conversion found from yuv420p to rgba64be.",
                                       100 + i));
  append_log_line(state, "취소됨");
  const std::pair<std::uint8_t, const char*> expected[] = {
      {0, "도구 참고 메시지 16줄 (오류 아님)"},
      {1, "Tool notes: 16 lines (not errors)"},
      {2, "ツールの参考メッセージ 16 行 (エラーではありません)"},
      {3, "工具提示信息 16 行 (非错误)"}};
  // The stored lines stay the same through the loop; only the language changes. Newest first gives
  // the cancel line at 0, the counted card at 1 and the start line at 2.
  for (const auto& [language, text] : expected) {
    state.language = language;
    s.refresh();
    const auto cards = page->shown_cards();
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[1]->text(), text);
    EXPECT_EQ(cards[0]->text(), translate(language, "취소됨"));
  }
  state.language = 0;
}

// The copy holds the lines as the page shows them, in the chosen language,
// from either view of the page.
TEST(LogsPage, CopyLogsCopiesTheLinesInTheChosenLanguage) {
  ShownShell s;
  LogsPage* page = open_logs(s);
  ASSERT_TRUE(page);
  const std::vector<std::string> korean = {"작업을 실행하는 중입니다.", "설정 저장 완료"};
  for (const bool report_view : {false, true}) {
    for (std::uint8_t language : {0, 1, 2, 3}) {
      SCOPED_TRACE(fmt::format("language {} report view {}", language, report_view));
      s.shell.dispatch(message_number(K::SelectLanguage, language));
      s.shell.dispatch(message_flag(K::ToggleJobLog, report_view));
      // The lines are set after both dispatches and again on each pass, because a copy adds its
      // own status line to the log.
      s.shell.state().log_lines = korean;
      s.refresh();
      const std::string expected =
          translate_message(language, korean[0]) + "\n" + translate_message(language, korean[1]);
      // Without this check a missing translation would go unnoticed, as both sides would then hold
      // the same Korean text.
      if (language != 0) {
        EXPECT_NE(expected, korean[0] + "\n" + korean[1]);
      }
      click(page->copy_button());
      EXPECT_EQ(clipboard(), expected);
    }
  }
}

TEST(LogsPage, TheErrorReportViewPreparesAReportAndShowsTheNoticeOnlyThen) {
  ShownShell s;
  LogsPage* page = open_logs(s);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->job_log_button()->property("studio").toString(), kSelectedSegment);
  click(page->error_report_button());
  // A true show_job_log means the error report view, whatever the name suggests; the ToggleJobLog
  // flag has the same sense.
  EXPECT_TRUE(s.shell.state().show_job_log);
  EXPECT_EQ(page->error_report_button()->property("studio").toString(), kSelectedSegment);
  // The form sits in its card, as on the Feedback tab.
  auto* card = qobject_cast<QFrame*>(page->form()->parentWidget());
  ASSERT_TRUE(card);
  EXPECT_EQ(card->property("studio").toString(), "panel");
  // A child's geometry is in its parent's coordinates, so it can be compared with the card's rect
  // directly.
  EXPECT_TRUE(card->rect().contains(page->form()->geometry()));
  EXPECT_TRUE(page->form()->isVisible());
  EXPECT_FALSE(page->notice()->isVisible());

  // An empty description fails in the form's notice; nothing is prepared.
  click(page->preview_button());
  // A prepared report moves the shell to the Feedback tab, as the second click below shows, so
  // staying here means that none was made.
  EXPECT_EQ(s.shell.state().tab, kTabLogs);
  EXPECT_EQ(page->form()->status()->text(), "어떤 문제나 제안인지 내용을 적어주세요.");
  EXPECT_FALSE(page->notice()->isVisible());

  QTest::keyClicks(page->form()->text_editor(), "export fails");
  EXPECT_EQ(s.shell.state().feedback_text, "export fails");
  click(page->preview_button());
  EXPECT_EQ(s.shell.state().tab, kTabFeedback);
  ASSERT_TRUE(s.shell.state().feedback_report);
  // The choice of view stays for the next visit.
  s.shell.dispatch(message_number(K::SelectTab, kTabLogs));
  EXPECT_TRUE(page->notice()->isVisible());
  EXPECT_EQ(page->notice()->text(), "경로·인증정보를 가린 보고서 내용을 전송 전에 확인하세요.");
  EXPECT_TRUE(page->form()->review()->isVisible());
  save_grab(s.shell.window(), "logs-error-report");

  s.shell.state().feedback_sending = true;
  s.refresh();
  EXPECT_FALSE(page->preview_button()->isEnabled());
  s.shell.state().feedback_sending = false;
  s.refresh();

  // Rewriting takes the notice away while the report view is still chosen, so the notice depends
  // on the report and not on the view alone.
  click(page->form()->rewrite_button());
  EXPECT_FALSE(page->notice()->isVisible());
  click(page->job_log_button());
  EXPECT_FALSE(s.shell.state().show_job_log);
  EXPECT_FALSE(page->form()->isVisible());
}

TEST(CliGuidePage, CopiesTheGuideOrTheUsageTextAndBuildsTheGuideOncePerLanguage) {
  ShownShell s;
  s.shell.dispatch(message_number(K::SelectTab, kTabCliGuide));
  auto* page = static_cast<CliGuidePage*>(s.shell.root()->page(kTabCliGuide));
  ASSERT_TRUE(page);
  const std::string guide = build_agent_guide();
  EXPECT_EQ(page->guide()->text(), guide);
  save_grab(s.shell.window(), "cli-guide");

  click(page->copy_usage_button());
  EXPECT_EQ(clipboard(), cli_usage_text());
  // This keeps the two copy checks apart: if both texts were equal, swapped buttons would pass.
  EXPECT_NE(clipboard(), guide);
  click(page->copy_guide_button());
  EXPECT_EQ(clipboard(), guide);

  const auto layouts = page->guide()->layouts();
  for (int i = 0; i < 5; ++i) s.shell.dispatch(Message(K::Tick));
  // The five ticks neither build the guide again nor lay it out again; a change of language brings
  // the second build.
  EXPECT_EQ(page->guide_builds(), 1u);
  EXPECT_EQ(page->guide()->layouts(), layouts);
  s.shell.dispatch(message_number(K::SelectLanguage, 1));
  EXPECT_EQ(page->guide_builds(), 2u);
  s.shell.dispatch(message_number(K::SelectLanguage, 0));
}

TEST(LongTextView, UsesTheMonospaceFamilyOnlyForAllAsciiText) {
  QWidget parent;
  LongTextView view(&parent, 13);
  const QString fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  view.set_text("VLMR Encoder guide - plain ASCII");
  EXPECT_TRUE(view.monospace());
  EXPECT_EQ(view.font().family(), fixed);
  // One character outside ASCII, the long dash, moves the whole view to the proportional family,
  // at the 13 pixels given to the constructor.
  view.set_text("VLMR Encoder guide \u2014 with a long dash");
  EXPECT_FALSE(view.monospace());
  EXPECT_EQ(view.font().family(), "Pretendard");
  EXPECT_EQ(view.font().pixelSize(), 13);
  // Lines are laid out once per text and width.
  const auto before = view.layouts();
  (void)view.heightForWidth(300);
  (void)view.heightForWidth(300);
  // The first call at width 300 lays the text out and the second reuses the result, hence one more
  // layout and not two.
  EXPECT_EQ(view.layouts(), before + 1);
  // Setting the same text returns false and keeps the layout, so measuring at 300 once more adds
  // nothing to the count.
  EXPECT_FALSE(view.set_text("VLMR Encoder guide \u2014 with a long dash"));
  (void)view.heightForWidth(300);
  EXPECT_EQ(view.layouts(), before + 1);
}

}  // namespace
}  // namespace vlmr
