/*
 * Tests the feedback form through a shown shell, driving it with key presses, clicks and
 * dispatched messages and checking both the widgets and the shared state. A report goes through
 * stages: text is entered, prepare builds a preview, a tick confirms it, and send posts it to a
 * local HTTP server. State written directly by a test reaches the widgets only after a refresh or
 * a later message, so the order of those steps matters. Environment variables are set before the
 * shell is created.
 */
#include "desktop/feedback_page.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <array>
#include <atomic>

#include "desktop_test_support.h"
#include "http_stand_in.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using K = MessageKind;
using testing::HttpStandIn;
using testing::save_grab;
using testing::ScopedEnv;
using testing::ShownShell;
using testing::StandInReply;
using testing::StandInRequest;
using testing::TempDir;

// The assertion returns only from this helper, so after a disabled button the calling test is
// marked failed but keeps running.
void click(QAbstractButton* button) {
  ASSERT_TRUE(button->isEnabled());
  QTest::mouseClick(button, Qt::LeftButton);
}

// Uses EXPECT because gtest's ASSERT macros cannot return from a non-void function. The
// static_cast checks nothing at run time, so only a missing page gives null, and callers must
// assert on the result.
FeedbackForm* open_feedback(ShownShell& s) {
  s.shell.dispatch(message_number(K::SelectTab, kTabFeedback));
  auto* page = static_cast<FeedbackPage*>(s.shell.root()->page(kTabFeedback));
  EXPECT_TRUE(page);
  return page ? page->form() : nullptr;
}

// The task line names the card, the page and the work in the interface's
// language, before any job and after one.
TEST(FeedbackPage, TheTaskLineReadsInEveryLanguage) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  // The language number is the index into shown, so its order must match the numbering of
  // state.language.
  struct Case {
    std::uint8_t workspace;
    std::uint8_t operation;
    std::optional<std::string> job_title;
    std::array<const char*, 4> shown;  // ko, en, ja, zh
  };
  // Without a job title the line is built from workspace and operation; with one, the title is
  // translated instead. The last two rows share workspace 2 and operation 0, yet English gives
  // "YouTube info check" for the first and "scene analysis" for the second.
  const Case cases[] = {
      {0,
       4,
       std::nullopt,
       {"Convert · 영상 → ACES · EXR", "Convert · Video → ACES · EXR",
        "Convert · 動画 → ACES · EXR", "Convert · 视频 → ACES · EXR"}},
      {0,
       1,
       std::string("Convert · 영상 → 이미지 · png"),
       {"Convert · 영상 → 이미지 · png", "Convert · Video → Images · png",
        "Convert · 動画 → 画像 · png", "Convert · 视频 → 图像 · png"}},
      {2,
       0,
       std::nullopt,
       {"Reference · YouTube 정보 확인", "Reference · YouTube info check",
        "Reference · YouTube 情報確認", "Reference · YouTube 信息确认"}},
      {2,
       0,
       std::string("레퍼런스 · 씬 분석"),
       {"레퍼런스 · 씬 분석", "Reference · scene analysis", "リファレンス · シーン分析",
        "参考 · 场景分析"}},
  };
  FeedbackForm* form = open_feedback(s);
  ASSERT_TRUE(form);
  for (const Case& c : cases) {
    for (std::uint8_t language = 0; language < 4; ++language) {
      // The int cast makes the trace print a number; a std::uint8_t would be streamed as a
      // character.
      SCOPED_TRACE(::testing::Message() << c.shown[0] << " in " << int(language));
      state.active_workspace = c.workspace;
      state.page.operation = c.operation;
      state.job_title = c.job_title;
      state.language = language;
      // The fields above were set without a message, so the label still holds the previous
      // combination until this runs.
      s.refresh();
      EXPECT_EQ(form->subject_hint()->text(), c.shown[language]);
    }
  }
  state.language = 0;
}

TEST(FeedbackPage, TheFormShowsItsChoicesAndTheCheckTexts) {
  ShownShell s;
  FeedbackForm* form = open_feedback(s);
  ASSERT_TRUE(form);
  const auto* page = static_cast<FeedbackPage*>(s.shell.root()->page(kTabFeedback));
  EXPECT_EQ(page->title()->text(), "피드백");
  EXPECT_EQ(page->subtitle()->text(), "문제 제보와 개선 의견을 VLMR 팀에 보내주세요.");
  EXPECT_LT(page->title()->geometry().bottom(), page->subtitle()->geometry().top());
  ASSERT_EQ(form->subjects()->count(), 9);
  EXPECT_EQ(form->subjects()->currentText(), "자동 감지 · 최근 시도한 작업");
  EXPECT_EQ(form->kinds()->currentText(), "오류·기능 문제");
  EXPECT_EQ(form->subject_hint()->text(), "Convert · 영상 변환 · H.264 · MP4");
  EXPECT_FALSE(form->review()->isVisible());
  EXPECT_FALSE(form->status()->isVisible());
  // Only spaces: nothing to prepare.
  QTest::keyClicks(form->text_editor(), "   ");
  EXPECT_FALSE(form->prepare()->isEnabled());
  save_grab(s.shell.window(), "feedback-form");

  // A pick sends its key; the hint follows.
  form->subjects()->activated(4);
  // The pick is stored as a text key rather than as its position in the list.
  EXPECT_EQ(s.shell.state().feedback_subject, "grid");
  EXPECT_EQ(form->subject_hint()->text(), "Grid Maker");

  // Each row breaks one rule: a kind that does not exist, then a text one character over the 4096
  // limit.
  struct Case {
    std::string category, text, status;
  } cases[] = {
      {"none", "text", "제보 유형을 선택해주세요."},
      {"bug", std::string(4097, 'x'), "입력은 4096자 이내로 적어주세요."},
  };
  for (const Case& c : cases) {
    s.shell.dispatch(Message(K::SetFeedbackCategory, Choice{c.category, ""}));
    s.shell.dispatch(message_text(K::SetFeedbackText, c.text));
    // The overlong text stays whole in the editor; it is refused on prepare, not cut.
    EXPECT_EQ(form->text_editor()->toPlainText().toStdString(), c.text);
    click(form->prepare());
    EXPECT_TRUE(form->status()->isVisible());
    EXPECT_EQ(form->status()->text(), c.status);
    // An unknown kind shows no selection.
    EXPECT_EQ(form->kinds()->currentIndex(), c.category == "bug" ? 0 : -1);
  }
  // Restores a valid kind, so the blank text is the only reason left to refuse.
  s.shell.dispatch(Message(K::SetFeedbackCategory, Choice{"bug", ""}));
  s.shell.dispatch(message_text(K::SetFeedbackText, " \n "));
  // Dispatched directly because blank text disables the prepare button, and the click helper would
  // fail on it.
  s.shell.dispatch(Message(K::PrepareFeedback));
  EXPECT_EQ(form->status()->text(), "어떤 문제나 제안인지 내용을 적어주세요.");
}

TEST(FeedbackPage, MovingTheCursorAfterPreparingDropsTheReport) {
  TempDir home_root;
  const fs::path home = home_root.path() / "alice";
  ScopedEnv home_env("HOME", home.string());
  ShownShell s;
  FeedbackForm* form = open_feedback(s);
  ASSERT_TRUE(form);
  // Puts the home path into a log line, so the preview has something to mask: the path must come
  // out as [private] with the words around it kept.
  s.shell.state().log_lines = {"캐시 " + home.string() + " 정리 실패"};
  QTest::keyClicks(form->text_editor(), "cache cleanup fails");
  click(form->prepare());
  ASSERT_TRUE(form->review()->isVisible()) << s.shell.state().feedback_status;
  const std::string preview = form->preview()->text();
  EXPECT_NE(preview.find("캐시 [private] 정리 실패"), std::string::npos) << preview;
  EXPECT_EQ(preview.find(home.string()), std::string::npos);
  EXPECT_FALSE(form->preview()->monospace());
  // Preparing is not enough to send; the confirm box is still unticked.
  EXPECT_FALSE(form->send_button()->isEnabled());
  click(form->copy_button());
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), preview);
  save_grab(s.shell.window(), "feedback-review");

  // Re-syncing the same report lays the preview out no more.
  const auto layouts = form->preview()->layouts();
  s.refresh();
  s.refresh();
  EXPECT_EQ(form->preview()->layouts(), layouts);

  // The Left key changes no character, so the cursor move alone must discard the report.
  QTest::keyClick(form->text_editor(), Qt::Key_Left);
  EXPECT_FALSE(s.shell.state().feedback_report);
  EXPECT_FALSE(form->review()->isVisible());
  EXPECT_TRUE(form->prepare()->isVisible());
}

TEST(FeedbackPage, AnAsciiReportPreviewIsMonospace) {
  ShownShell s;
  FeedbackForm* form = open_feedback(s);
  ASSERT_TRUE(form);
  // Korean from the status line, the log or the default subject would make the preview non-ASCII,
  // so the first two are emptied and "grid", shown as "Grid Maker", is chosen.
  s.shell.state().page.status_line.clear();
  s.shell.state().log_lines.clear();
  s.shell.dispatch(Message(K::SetFeedbackSubject, Choice{"grid", ""}));
  s.shell.dispatch(message_text(K::SetFeedbackText, "plain words"));
  s.shell.dispatch(Message(K::PrepareFeedback));
  ASSERT_TRUE(form->review()->isVisible()) << s.shell.state().feedback_status;
  EXPECT_TRUE(form->preview()->monospace()) << form->preview()->text();
}

TEST(FeedbackPage, ASentReportShowsTheServicesIdAndACancelledOneSaysSo) {
  // Declared before the server, whose handler holds it by reference, so it outlives the server. It
  // is atomic so that the test can flip it while the handler may be reading it on another thread.
  std::atomic<bool> slow = false;
  HttpStandIn server([&](const StandInRequest&) {
    StandInReply reply = StandInReply::text(200, "OK", R"({"ok":true,"reportId":"fb-42"})");
    // Holds back the reply so the second request is still pending while the sending state is
    // checked and cancelled.
    if (slow) reply.delay_head = std::chrono::seconds(30);
    return reply;
  });
  ScopedEnv endpoint("VLMR_ERROR_REPORT_URL", server.url("/api/error-reports"));
  ShownShell s;
  FeedbackForm* form = open_feedback(s);
  ASSERT_TRUE(form);
  QTest::keyClicks(form->text_editor(), "Grid export stops");
  click(form->prepare());
  ASSERT_TRUE(form->review()->isVisible()) << s.shell.state().feedback_status;
  form->confirm()->click();
  ASSERT_TRUE(s.shell.state().feedback_reviewed);
  click(form->send_button());
  EXPECT_EQ(form->status()->text(), "피드백을 전송하고 있습니다…");
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return form->status()->text() == "피드백 접수 완료 · fb-42"; }, 60000))
      << form->status()->text();
  // A finished send clears the tick, so sending again needs a new confirmation, as the second half
  // of this test does.
  EXPECT_FALSE(form->confirm()->isChecked());
  EXPECT_FALSE(form->send_button()->isEnabled());
  EXPECT_EQ(server.requests().size(), 1u);
  // The result is in view at the default window size, without scrolling.
  auto* page = qobject_cast<QAbstractScrollArea*>(s.shell.root()->registered("feedback-page"));
  ASSERT_TRUE(page);
  save_grab(s.shell.window(), "feedback-sent");
  // Translates the label's rectangle into viewport coordinates, so that the contains check
  // compares positions in the same system.
  const QRect status(form->status()->mapTo(page->viewport(), QPoint(0, 0)), form->status()->size());
  EXPECT_TRUE(page->viewport()->rect().contains(status))
      << status.y() << "+" << status.height() << " in " << page->viewport()->height();

  slow = true;
  form->confirm()->click();
  click(form->send_button());
  ASSERT_TRUE(s.shell.state().feedback_sending);
  EXPECT_EQ(form->send_button()->label()->text(), "전송 중…");
  EXPECT_FALSE(form->send_button()->isEnabled());
  EXPECT_EQ(form->rewrite_button()->label()->text(), "전송 취소");
  // The inputs are locked while a request is pending; the rewrite button stays usable because it
  // now cancels.
  EXPECT_TRUE(form->text_editor()->isReadOnly());
  EXPECT_TRUE(form->contact()->isReadOnly());
  EXPECT_FALSE(form->attach()->isEnabled());
  EXPECT_FALSE(form->confirm()->isEnabled());
  save_grab(s.shell.window(), "feedback-sending");
  click(form->rewrite_button());
  // Cancelling takes effect at once, without waiting for the delayed reply.
  EXPECT_FALSE(s.shell.state().feedback_sending);
  EXPECT_EQ(form->status()->text(),
            "전송을 취소했습니다. 이미 보낸 요청은 서버에 도착했을 수 있습니다.");
  EXPECT_EQ(form->rewrite_button()->label()->text(), "다시 작성");
  EXPECT_FALSE(form->text_editor()->isReadOnly());
}

}  // namespace
}  // namespace vlmr
