// Every page of the real window in English, Japanese and Chinese: no text a
// person can see is left in Korean, apart from user data and the texts
// that are shown as they are in every language.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <algorithm>
#include <fstream>
#include <set>

#include "app/status.h"
#include "desktop/feedback_page.h"
#include "desktop/logs_page.h"
#include "desktop/reference_page.h"
#include "desktop/root_view.h"
#include "desktop/view_kit.h"
#include "desktop_test_support.h"
#include "foundation/translate.h"
#include "reference/reference_test_support.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

using K = MessageKind;
using testing::save_grab;
using testing::ShownShell;

bool has_hangul(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if ((u >= 0xAC00 && u <= 0xD7A3) || (u >= 0x1100 && u <= 0x11FF) ||
        (u >= 0x3130 && u <= 0x318F))
      return true;
  }
  return false;
}

// What the visible widgets of `window` show: labels, button and checkbox
// texts, pick-list items and placeholders, field placeholders.
std::vector<QString> shown_texts(QWidget* window) {
  std::vector<QString> texts;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    if (auto* t = qobject_cast<TextView*>(w)) texts.push_back(t->qtext());
    if (auto* t = qobject_cast<LongTextView*>(w))
      texts.push_back(QString::fromStdString(t->text()));
    if (auto* l = qobject_cast<QLabel*>(w)) texts.push_back(l->text());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) texts.push_back(b->text());
    if (auto* c = qobject_cast<QComboBox*>(w)) {
      texts.push_back(c->placeholderText());
      for (int i = 0; i < c->count(); ++i) texts.push_back(c->itemText(i));
    }
    if (auto* e = qobject_cast<QLineEdit*>(w)) texts.push_back(e->placeholderText());
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) texts.push_back(e->placeholderText());
  }
  return texts;
}

// One view of the window: a tab and, where it has them, a section.
struct View {
  std::uint8_t tab;
  std::optional<Message> section;
  std::string name;
};

std::vector<View> every_view() {
  std::vector<View> views;
  for (std::uint8_t tab = 0; tab < 8; ++tab)
    views.push_back({tab, std::nullopt, "tab " + std::to_string(tab)});
  // The Convert panel differs per conversion type; the sections hold the rest.
  for (int op = 0; op < 7; ++op)
    views.push_back(
        {kTabConvert, message_number(K::SetSourceKind, op), fmt::format("type {}", op)});
  for (int section : {1, 2, 3})
    views.push_back({kTabConvert, message_number(K::SelectWorkflowSection, section),
                     fmt::format("convert section {}", section)});
  for (int section : {0, 1, 3})
    views.push_back({kTabGrid, message_number(K::SelectWorkflowSection, section),
                     fmt::format("grid section {}", section)});
  for (int section : {0, 1, 2})
    views.push_back({kTabReference, message_number(K::SelectReferenceSection, section),
                     fmt::format("reference section {}", section)});
  for (int section = 0; section < 6; ++section)
    views.push_back({kTabSettings, message_number(K::SelectSettingsSection, section),
                     fmt::format("settings section {}", section)});
  views.push_back({kTabLogs, message_flag(K::ToggleJobLog, true), "error report"});
  views.push_back({kTabLogs, message_flag(K::ToggleJobLog, false), "job log"});
  return views;
}

TEST(InterfaceLanguage, NoPageShowsKoreanOutsideKorean) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  // A Library with a missing file, a folder and a sound, so its cards and
  // their faces are on the page; the names are ASCII.
  const auto folder = s.dir.path() / "renders";
  std::filesystem::create_directories(folder);
  std::ofstream(s.dir.path() / "take.wav") << "RIFF";
  auto* store = loaded_store(state);
  ASSERT_NE(store, nullptr);
  store->state.library = {LibraryItem{"/nonexistent/shot_010.mp4", std::nullopt, 1, "video"},
                          LibraryItem{folder, std::nullopt, 2, "directory"},
                          LibraryItem{s.dir.path() / "take.wav", std::nullopt, 3, "audio"}};

  // A probed clip with sound on the Convert page, so the editor, the input
  // list and (as a clip) the edit panel are shown.
  const auto clip = s.dir.path() / "clip.mp4";
  ASSERT_TRUE(testing::make_clip_with_sound(clip, 1));
  s.shell.dispatch(Message(K::InputsChanged, PathList{std::vector{clip}}));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return state.page.media_probe && !state.page.probe_running; }, 120000));

  // The last line an update job left on the App updates card.
  state.update_status_text = "업데이트 다운로드 중…";

  // Shown as they are in every language: the language names and a tool
  // that runs with some features missing.
  const std::set<QString> kept = {"한국어", "일부 기능 제한"};
  const auto check = [&] {
    // The colour block shows the OCIO error as stored.
    std::set<QString> as_stored;
    if (state.ocio_error) as_stored.insert(QString::fromStdString(*state.ocio_error));
    for (const QString& text : shown_texts(s.shell.window()))
      if (has_hangul(text) && !kept.contains(text) && !as_stored.contains(text))
        ADD_FAILURE() << text.toStdString();
  };
  // The states that bring their own texts: a running job on the card and
  // in the Reference panel, a finished job, a scene split at the playhead
  // and a link that is not ready.
  const View convert{kTabConvert, message_number(K::SetSourceKind, 2), "clip states"};
  const auto check_states = [&] {
    s.shell.dispatch(message_number(K::SelectTab, kTabConvert));
    s.shell.dispatch(*convert.section);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.job_running; }, 120000));
    state.page.scenes = {{0.0, 1.0}};
    state.page.playhead = 0.5;
    s.shell.dispatch(Message(K::SplitSceneAtPlayhead));
    EXPECT_EQ(state.page.status_line, fmt::format("수동 분할 · {}개 씬", state.page.scenes.size()));
    s.refresh();
    check();
    set_status(state, "작업 완료 · /renders/out.gif");
    s.refresh();
    check();
    state.job_running = true;
    state.job_started_at = Clock::now();
    state.job_label = "영상 변환";
    s.refresh();
    check();
    s.shell.dispatch(message_number(K::SelectTab, kTabReference));
    check();
    state.job_running = false;
    s.shell.dispatch(message_text(K::ReferenceUrlChanged, "https://example.invalid/v"));
    s.shell.dispatch(Message(K::ExportReferenceClip));
    EXPECT_EQ(state.page.status_line, "현재 링크의 프리뷰를 먼저 준비해주세요.");
    s.refresh();
    check();
  };
  for (std::uint8_t language : {1, 2, 3}) {
    SCOPED_TRACE(int(language));
    s.shell.dispatch(message_number(K::SelectLanguage, language));
    ASSERT_EQ(state.language, language);
    for (const View& each : every_view()) {
      SCOPED_TRACE(each.name);
      s.shell.dispatch(message_number(K::SelectTab, each.tab));
      if (each.section) s.shell.dispatch(*each.section);
      QCoreApplication::sendPostedEvents();
      check();
      // A clip starts its edit cache; the window is checked while it runs
      // and once it is done (the language can change only then).
      if (state.job_running) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state.job_running; }, 120000));
        check();
      }
    }
    check_states();
  }

  s.shell.dispatch(message_number(K::SelectLanguage, 1));
  // The pictures show each page's first section.
  const std::pair<std::uint8_t, Message> firsts[] = {
      {kTabConvert, message_number(K::SetSourceKind, 0)},
      {kTabConvert, message_number(K::SelectWorkflowSection, 0)},
      {kTabReference, message_number(K::SelectReferenceSection, 0)},
      {kTabSettings, message_number(K::SelectSettingsSection, 0)}};
  for (const auto& [tab, first] : firsts) {
    s.shell.dispatch(message_number(K::SelectTab, tab));
    s.shell.dispatch(first);
  }
  for (std::uint8_t tab = 0; tab < 8; ++tab) {
    s.shell.dispatch(message_number(K::SelectTab, tab));
    QTest::qWait(50);
    EXPECT_FALSE(save_grab(s.shell.window(), "tab-en-" + std::to_string(tab)).isNull());
  }
  s.shell.dispatch(message_number(K::SelectLanguage, 0));
}

// What the program writes into its log on its own is shown in the chosen
// language, with the user's names and the tools' own words kept inside it.
// Every name and every tool message here is ASCII, so no Hangul may remain.
TEST(InterfaceLanguage, LogsAfterAJobAToolFailureALinkFailureAndALibraryUndo) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  testing::FakeYtDlpEnv fake(s.dir);
  testing::ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "fail");
  testing::ScopedEnv error("VLMR_FAKE_YTDLP_ERROR",
                           "ERROR: [vimeo] 76979871: Unable to download webpage: <urlopen error "
                           "[Errno -3] Temporary failure in name resolution>");
  const auto idle = [&] {
    return QTest::qWaitFor([&] { return !state.job_running && !state.page.probe_running; }, 120000);
  };

  // A finished conversion.
  const auto clip = s.dir.path() / "clip.mp4";
  ASSERT_TRUE(testing::make_clip_with_sound(clip, 1));
  s.shell.dispatch(Message(K::InputsChanged, PathList{std::vector{clip}}));
  ASSERT_TRUE(idle());
  ASSERT_TRUE(state.page.media_probe.has_value()) << state.page.status_line;
  s.shell.dispatch(Message(K::StartEncode));
  ASSERT_TRUE(idle());
  // A tool that fails: ffprobe on a file that is no video.
  const auto broken = s.dir.path() / "broken.mp4";
  std::ofstream(broken) << "not a video";
  s.shell.dispatch(Message(K::InputsChanged, PathList{std::vector{broken}}));
  ASSERT_TRUE(idle());
  EXPECT_FALSE(state.page.media_probe.has_value());

  // A link whose metadata and preparation fail without a network.
  const std::string link = "https://vimeo.com/76979871";
  s.shell.dispatch(message_number(K::SelectTab, kTabReference));
  s.shell.dispatch(message_flag(K::SetEditMode, true));
  s.shell.dispatch(message_text(K::ReferenceUrlChanged, link));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return state.page.reference_preview->notice && !state.page.reference_preview->info_loading;
      },
      60000));
  s.shell.dispatch(Message(K::PrepareReferenceEdit));
  ASSERT_TRUE(idle());
  ASSERT_EQ(state.page.reference_edit_failed_url, link);

  // The Library cleared and brought back.
  auto* store = loaded_store(state);
  ASSERT_NE(store, nullptr);
  store->state.library = {LibraryItem{clip, std::nullopt, 1, "video"}};
  s.shell.dispatch(Message(K::ClearLibraryHistory));
  s.shell.dispatch(Message(K::RestoreLibraryHistory));
  ASSERT_EQ(state.log_lines.back(), "라이브러리 기록을 복원했습니다.");

  const std::string no_network =
      "네트워크에 연결되어 있지 않습니다. 인터넷 연결을 확인한 뒤 다시 시도해주세요.";
  EXPECT_TRUE(std::any_of(state.log_lines.begin(), state.log_lines.end(), [&](const auto& line) {
    return line.find(no_network) != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(state.log_lines.begin(), state.log_lines.end(), [](const auto& line) {
    return line.find(" 실패 (exit status: ") != std::string::npos;
  }));

  auto* logs = static_cast<LogsPage*>(s.shell.root()->page(kTabLogs));
  auto* reference = static_cast<ReferencePage*>(s.shell.root()->page(kTabReference));
  for (std::uint8_t language : {1, 2, 3}) {
    SCOPED_TRACE(int(language));
    s.shell.dispatch(message_number(K::SelectLanguage, language));
    s.shell.dispatch(message_number(K::SelectTab, kTabLogs));
    s.shell.dispatch(message_flag(K::ToggleJobLog, false));
    s.refresh();
    const auto cards = logs->shown_cards();
    ASSERT_EQ(cards.size(), state.log_lines.size());
    for (std::size_t i = 0; i < cards.size(); ++i) {
      const QString shown = cards[i]->qtext();
      EXPECT_FALSE(has_hangul(shown)) << shown.toStdString();
      // The tool's own words are kept inside the translated text.
      const std::string& line = state.log_lines[cards.size() - 1 - i];
      if (line.find("Temporary failure") != std::string::npos) {
        EXPECT_TRUE(shown.contains("Temporary failure in name resolution"));
      }
    }

    s.shell.dispatch(message_number(K::SelectTab, kTabReference));
    s.refresh();
    for (const QString& text : shown_texts(s.shell.window()))
      if (has_hangul(text)) ADD_FAILURE() << text.toStdString();
    EXPECT_EQ(reference->notice()->qtext().section('\n', 0, 0).toStdString(),
              translate(language, no_network));
    EXPECT_EQ(reference->frame_text()->text(),
              translate(language, "썸네일을 불러오지 못했습니다."));
    EXPECT_EQ(reference->prepare_hint()->text(),
              translate(language, "프리뷰를 준비하지 못했습니다. 다시 시도해주세요."));
  }
  s.shell.dispatch(message_number(K::SelectLanguage, 0));
}

}  // namespace
}  // namespace vlmr
