// The keyboard on the whole shell: the window's shortcuts from whatever
// holds the focus, Tab through every control of each page, and Space and
// Enter on a focused control. Keys arrive through the window, as the
// platform delivers them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTextEdit>
#include <QWindow>
#include <fstream>
#include <set>

#include "app/desktop_state.h"
#include "app/workspace_views/job_texts.h"
#include "desktop/edit_panel.h"
#include "desktop/feedback_page.h"
#include "desktop/library_page.h"
#include "desktop/logs_page.h"
#include "desktop/root_view.h"
#include "desktop/timeline_widget.h"
#include "desktop/workflow_page.h"
#include "desktop_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using K = MessageKind;
using testing::clip_panel;
using testing::save_grab;
using testing::ShownShell;

QFileDialog* open_chooser() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) return dialog;
  return nullptr;
}

// Closes the chooser; the window takes the keys again.
void close_chooser(QWidget* window) {
  if (QFileDialog* dialog = open_chooser()) dialog->reject();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  window->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(window));
}

struct KeyShell : ShownShell {
  KeyShell() {
    shell.window()->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(shell.window()));
  }
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(shell.window()->windowHandle(), key, modifiers);
    QCoreApplication::processEvents();
  }
  EditPanel* clip() { return clip_panel(*this); }
};

// A probed one-second clip whose job the stand-in ffmpeg holds until it is
// killed; the stand-in writes `started` once the job runs.
struct HeldJobShell : KeyShell {
  std::filesystem::path started = dir.path() / "started";
  testing::ScopedEnv mode{"VLMR_FAKE_MODE", "hold"};
  testing::ScopedEnv pid_file{"VLMR_FAKE_PID_FILE", started.string()};
  HeldJobShell() {
    DesktopState& state = shell.state();
    const std::filesystem::path clip = testing::make_clip(dir.path() / "clip.mp4", 1.0);
    state.media_tools = MediaTools{testing::kMisbehave, testing::kRealTools.ffprobe};
    state.page.inputs = {clip};
    state.page.media_probe = testing::probe_of(clip);
    refresh();
  }
};

// Ctrl+O opens the chooser whatever holds the focus, and the focused
// widget keeps what it had; the field still takes its own keys.
TEST(Keyboard, CtrlOOpensTheChooserFromAFieldAPickListAndTheTimeline) {
  KeyShell s;
  EditPanel* panel = s.clip();
  ASSERT_TRUE(panel->isVisible());
  auto* out = panel->findChild<QLineEdit*>("out-field");
  auto* display = panel->findChild<PickList*>("display-mode");
  ASSERT_TRUE(out && display);
  struct Case {
    const char* name;
    QWidget* focus;
  };
  for (const Case c :
       {Case{"OUT field", out}, Case{"pick list", display}, Case{"timeline", panel->timeline()}}) {
    SCOPED_TRACE(c.name);
    c.focus->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), c.focus);
    const QString before = out->text();
    const bool frames = s.shell.state().page.frame_display;
    s.press(Qt::Key_O, Qt::ControlModifier);
    QPointer<QFileDialog> dialog = open_chooser();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    close_chooser(s.shell.window());
    EXPECT_EQ(out->text(), before);
    EXPECT_EQ(s.shell.state().page.out_text, "8.000000");
    EXPECT_EQ(s.shell.state().page.frame_display, frames);
  }
  // Typing in the field is the field's: "o" and a space never set OUT or
  // start playback.
  out->setFocus(Qt::OtherFocusReason);
  out->selectAll();
  s.press(Qt::Key_7);
  s.press(Qt::Key_O);
  s.press(Qt::Key_Space);
  EXPECT_EQ(out->text(), "7o ");
  EXPECT_EQ(s.shell.state().page.out_text, "7o ");
  EXPECT_FALSE(s.shell.state().playing);
  EXPECT_EQ(open_chooser(), nullptr);
}

// Ctrl+O on a page without inputs loads the chosen file where it shows:
// the Convert page comes up with it.
TEST(Keyboard, CtrlOFromAnyPageShowsConvertWithTheFile) {
  KeyShell s;
  const fs::path clip = testing::make_clip(s.dir.path() / "clip.mp4", 0.5);
  for (const std::uint8_t tab :
       {kTabReference, kTabLibrary, kTabLogs, kTabCliGuide, kTabSettings, kTabFeedback}) {
    SCOPED_TRACE(int(tab));
    s.shell.dispatch(message_number(K::SelectTab, tab));
    s.shell.dispatch(Message(K::InputsChanged, PathList{std::vector<fs::path>{}}));
    s.shell.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(s.shell.window()));
    s.press(Qt::Key_O, Qt::ControlModifier);
    QPointer<QFileDialog> dialog = open_chooser();
    ASSERT_TRUE(dialog);
    // Typed into the chooser's name field, as a user may.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(name);
    name->setText(QString::fromStdString(clip.string()));
    static_cast<QDialog*>(dialog.data())->accept();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    EXPECT_EQ(s.shell.state().tab, kTabConvert);
    EXPECT_TRUE(s.shell.root()->workflow_page(0)->isVisible());
    EXPECT_EQ(s.shell.state().page.inputs, std::vector<fs::path>{clip});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.shell.state().page.probe_running; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.shell.state().tool_running; }, 60000));
  }
}

// A stop of the Tab cycle: the widget, or the timeline handle it stands for.
std::string stop_name(QWidget* w) {
  if (!w) return "none";
  if (auto* timeline = dynamic_cast<TimelineWidget*>(w)) {
    const TimelineFocus f = timeline->handle_focus();
    return f.playhead ? "timeline/playhead" : f.in ? "timeline/in" : f.out ? "timeline/out" : "";
  }
  return QStringLiteral("%1#%2@%3")
      .arg(w->metaObject()->className(), w->objectName())
      .arg(reinterpret_cast<quintptr>(w), 0, 16)
      .toStdString();
}

// Every control a user can click on the shown window.
std::vector<std::string> clickable_controls(QWidget* window) {
  std::vector<std::string> out;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisible() || !w->isEnabled() || w->size().isEmpty()) continue;
    if (auto* timeline = dynamic_cast<TimelineWidget*>(w)) {
      if (timeline->timeline().enabled)
        for (const char* stop : {"timeline/playhead", "timeline/in", "timeline/out"})
          out.push_back(stop);
      continue;
    }
    const bool control = (qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
                          qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
                          qobject_cast<QTextEdit*>(w) || qobject_cast<QSlider*>(w) ||
                          qobject_cast<LibraryCard*>(w)) &&
                         !qobject_cast<QScrollBar*>(w);
    if (control) out.push_back(stop_name(w));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// On each page, Tab from the first control goes through every control once
// and comes back to the first; Shift+Tab goes the same way back.
TEST(Keyboard, TabVisitsEveryControlOfEachPageOnceAndComesBack) {
  KeyShell s;
  QWidget* window = s.shell.window();
  for (const char* name : {"a.txt", "b.txt"}) {
    std::ofstream(s.dir.path() / name) << "x";
    loaded_store(s.shell.state())
        ->state.library.push_back(LibraryItem{s.dir.path() / name, std::nullopt, 1, "txt"});
  }
  struct Page {
    const char* name;
    std::uint8_t tab;
    bool clip;
  };
  for (const Page page :
       {Page{"convert-empty", kTabConvert, false}, Page{"convert-clip", kTabConvert, true},
        Page{"grid", kTabGrid, false}, Page{"reference", kTabReference, false},
        Page{"library", kTabLibrary, false}, Page{"logs", kTabLogs, false},
        Page{"cli-guide", kTabCliGuide, false}, Page{"settings", kTabSettings, false},
        Page{"feedback", kTabFeedback, false}}) {
    SCOPED_TRACE(page.name);
    s.shell.dispatch(message_number(K::SelectTab, page.tab));
    if (page.clip) s.clip();
    save_grab(window, std::string("keyboard-") + page.name);
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    const std::vector<std::string> controls = clickable_controls(window);
    ASSERT_FALSE(controls.empty());

    std::vector<std::string> visited;
    s.press(Qt::Key_Tab);
    const std::string first = stop_name(QApplication::focusWidget());
    visited.push_back(first);
    for (std::size_t i = 0; i < controls.size() + 4; ++i) {
      s.press(Qt::Key_Tab);
      const std::string at = stop_name(QApplication::focusWidget());
      if (at == first) break;
      visited.push_back(at);
    }
    EXPECT_EQ(stop_name(QApplication::focusWidget()), first);
    std::vector<std::string> sorted = visited;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, controls);
    // The sidebar's first tab is the first stop.
    EXPECT_EQ(QApplication::focusWidget(), window->findChild<QWidget*>("tab-0"));

    std::vector<std::string> back;
    for (std::size_t i = 0; i < visited.size(); ++i) {
      s.press(Qt::Key_Backtab, Qt::ShiftModifier);
      back.push_back(stop_name(QApplication::focusWidget()));
    }
    std::vector<std::string> expected_back(visited.rbegin(), visited.rend() - 1);
    expected_back.push_back(first);
    EXPECT_EQ(back, expected_back);
  }
}

// Space or Enter on a focused button, check box or card acts as a click;
// a focused button leaves the other keys to the window.
TEST(Keyboard, SpaceAndEnterActivateTheFocusedControl) {
  KeyShell s;
  QWidget* window = s.shell.window();
  auto* library_tab = window->findChild<StudioButton*>("tab-3");
  ASSERT_TRUE(library_tab);
  library_tab->setFocus(Qt::TabFocusReason);
  s.press(Qt::Key_Space);
  EXPECT_EQ(s.shell.state().tab, kTabLibrary);
  EXPECT_FALSE(s.shell.state().playing);
  auto* logs_tab = window->findChild<StudioButton*>("tab-4");
  logs_tab->setFocus(Qt::TabFocusReason);
  s.press(Qt::Key_Return);
  EXPECT_EQ(s.shell.state().tab, kTabLogs);
  s.press(Qt::Key_O, Qt::ControlModifier);
  EXPECT_TRUE(open_chooser());
  close_chooser(s.shell.window());

  s.shell.dispatch(message_number(K::SelectTab, kTabConvert));
  EditPanel* panel = s.clip();
  auto* snap = panel->findChild<QCheckBox*>("snap");
  ASSERT_TRUE(snap);
  const bool was = s.shell.state().page.snap;
  snap->setFocus(Qt::TabFocusReason);
  s.press(Qt::Key_Enter);
  EXPECT_EQ(s.shell.state().page.snap, !was);
  s.press(Qt::Key_Space);
  EXPECT_EQ(s.shell.state().page.snap, was);
  // I still sets IN at the playhead with a button focused.
  s.shell.state().page.playhead = 4.0;
  s.press(Qt::Key_I);
  EXPECT_EQ(s.shell.state().page.in_text, "4.000000");

  std::ofstream(s.dir.path() / "note.txt") << "x";
  loaded_store(s.shell.state())
      ->state.library.push_back(LibraryItem{s.dir.path() / "note.txt", std::nullopt, 1, "txt"});
  s.shell.dispatch(message_number(K::SelectTab, kTabLibrary));
  auto* page = static_cast<LibraryPage*>(s.shell.root()->page(kTabLibrary));
  ASSERT_GE(page->card_count(), 1u);
  // The opener is the desktop's; the message is enough here.
  std::vector<Message> opened;
  page->set_sender([&](Message m) {
    if (m.kind == K::OpenFile)
      opened.push_back(std::move(m));
    else
      s.shell.dispatch(std::move(m));
  });
  page->card(0)->setFocus(Qt::TabFocusReason);
  s.press(Qt::Key_Return);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].text(), (s.dir.path() / "note.txt").native());
}

// The keyboard focus stays where the user is: on a card, a button that
// opened the chooser, or the start button through its job; a card that
// opens the editor leads the next Tab into it.
TEST(Keyboard, TheFocusStaysOnTheActivatedControl) {
  KeyShell s;
  DesktopState& state = s.shell.state();
  QWidget* window = s.shell.window();
  WorkflowPage* page = s.shell.root()->workflow_page(0);
  const fs::path clip = s.dir.path() / "clip.mp4";
  state.page.inputs = {clip};
  MediaProbe probe = testing::ten_seconds(clip);
  probe.duration = 12.0;
  state.page.media_probe = probe;
  s.refresh();
  const auto tab_to = [&](QWidget* target) {
    for (int i = 0; i < 300 && QApplication::focusWidget() != target; ++i) s.press(Qt::Key_Tab);
    return QApplication::focusWidget() == target;
  };
  const auto job_ended = [&] {
    return QTest::qWaitFor([&] { return !state.job_running; }, 120000);
  };

  // The Clip / GIF card: its edit preparation runs (and fails on a file
  // that is not there); the focus waits on the card, then goes into the
  // editor with one Tab.
  auto* card = page->findChild<StudioButton*>("type-2");
  ASSERT_TRUE(card && card->isVisible());
  ASSERT_TRUE(tab_to(card));
  s.press(Qt::Key_Space);
  EXPECT_EQ(state.page.operation, 2);
  ASSERT_TRUE(job_ended());
  s.refresh();
  EXPECT_EQ(QApplication::focusWidget(), card);
  QWidget* editor = page->editor();
  QWidget* first = nullptr;
  for (QWidget* w : window->findChildren<QWidget*>())
    if (editor->isAncestorOf(w) && w->focusPolicy() != Qt::NoFocus && w->isVisible() &&
        w->isEnabled() && !dynamic_cast<TimelineWidget*>(w)) {
      first = w;
      break;
    }
  ASSERT_TRUE(first);
  s.press(Qt::Key_Tab);
  QWidget* at = QApplication::focusWidget();
  if (auto* timeline = dynamic_cast<TimelineWidget*>(at)) at = timeline->focused_stop();
  EXPECT_EQ(stop_name(at), stop_name(first));

  // A button that opens the chooser has the focus again once it closes.
  auto* open = page->findChild<StudioButton*>("open-files");
  ASSERT_TRUE(open && open->isVisible());
  open->setFocus(Qt::TabFocusReason);
  s.press(Qt::Key_Space);
  ASSERT_TRUE(open_chooser());
  close_chooser(window);
  QCoreApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), open);

  // A job started by keyboard: its end gives the focus back to the start
  // button, never to the first tab of the sidebar.
  s.shell.dispatch(message_number(K::SetSourceKind, 0));
  StudioButton* start = page->start_button();
  ASSERT_TRUE(start->isEnabled());
  ASSERT_TRUE(tab_to(start));
  s.press(Qt::Key_Space);
  EXPECT_EQ(s.shell.last_message(), MessageKind::StartEncode);
  ASSERT_TRUE(job_ended());
  s.refresh();
  EXPECT_EQ(QApplication::focusWidget(), start);
  EXPECT_NE(QApplication::focusWidget(), window->findChild<QWidget*>("tab-0"));
}

// A job cancelled by keyboard, from the card in the sidebar or from the
// footer, gives the focus back to the start button once its Cancel button
// is gone, never to the sidebar. The stand-in ffmpeg holds the job until it
// is killed, so the job surely runs when Space reaches Cancel.
TEST(Keyboard, ACancelledJobGivesTheFocusBackToTheStartButton) {
  HeldJobShell s;
  const fs::path& started = s.started;
  DesktopState& state = s.shell.state();
  WorkflowPage* page = s.shell.root()->workflow_page(0);
  StudioButton* start = page->start_button();
  const auto tab_to = [&](QWidget* target) {
    for (int i = 0; i < 300 && QApplication::focusWidget() != target; ++i) s.press(Qt::Key_Tab);
    return QApplication::focusWidget() == target;
  };

  struct Way {
    const char* name;
    StudioButton* cancel;
  };
  for (const Way way : {Way{"the card", s.shell.root()->job_card()->cancel()},
                        Way{"the footer", page->findChild<StudioButton*>("cancel")}}) {
    SCOPED_TRACE(way.name);
    std::filesystem::remove(started);
    ASSERT_TRUE(start->isEnabled()) << state.page.status_line;
    ASSERT_TRUE(tab_to(start));
    s.press(Qt::Key_Space);
    ASSERT_TRUE(state.job_running) << state.page.status_line;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !testing::read_file(started).empty(); }, 120000));
    StudioButton* cancel = way.cancel;
    ASSERT_TRUE(cancel && cancel->isVisible());
    ASSERT_TRUE(tab_to(cancel));
    s.press(Qt::Key_Space);
    EXPECT_EQ(s.shell.last_message(), MessageKind::Cancel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.job_running; }, 120000));
    s.refresh();
    EXPECT_NE(state.page.status_line.find(kCancelledText), std::string::npos)
        << state.page.status_line;
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_EQ(stop_name(QApplication::focusWidget()), stop_name(start));
  }
}

// During a job what cannot act looks so: the page's file and card buttons
// and the save location are disabled; Ctrl+O, which has no button to grey,
// opens nothing and the job card says why; a copy still copies.
TEST(Keyboard, DuringAJobWhatCannotActLooksDisabledOrSaysWhy) {
  HeldJobShell s;
  const fs::path& started = s.started;
  DesktopState& state = s.shell.state();
  WorkflowPage* page = s.shell.root()->workflow_page(0);
  std::vector<QWidget*> controls;
  for (const char* name : {"open-files", "add-files", "clear-files", "choose-output-dir", "type-0",
                           "type-2", "type-5", "recommend-type"}) {
    auto* control = page->findChild<StudioButton*>(name);
    ASSERT_TRUE(control) << name;
    EXPECT_TRUE(control->isEnabled()) << name;
    controls.push_back(control);
  }
  QTest::mouseClick(page->start_button(), Qt::LeftButton);
  ASSERT_TRUE(state.job_running) << state.page.status_line;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !testing::read_file(started).empty(); }, 120000));
  s.refresh();
  for (QWidget* control : controls) {
    EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    // Its label is drawn in the muted colour.
    for (auto* text : control->findChildren<TextView*>()) EXPECT_FALSE(text->isEnabled());
  }
  JobCardView* card = s.shell.root()->job_card();
  const QString usual = card->hint()->qtext();
  // A click on any of them says why on the job card, in the window as the
  // pointer gives it, and changes nothing.
  const std::uint8_t operation = state.page.operation;
  for (QWidget* control : controls) {
    SCOPED_TRACE(control->objectName().toStdString());
    state.refused_during_job.reset();
    s.refresh();
    ASSERT_EQ(card->hint()->qtext(), usual);
    QTest::mouseClick(s.shell.window()->windowHandle(), Qt::LeftButton, {},
                      control->mapTo(s.shell.window(), control->rect().center()));
    QCoreApplication::processEvents();
    EXPECT_EQ(s.shell.last_message(), K::WaitingControlPressed);
    s.refresh();
    EXPECT_EQ(card->hint()->text(), "작업 중에는 바꿀 수 없습니다 · 끝난 뒤 다시 시도하세요");
    EXPECT_EQ(open_chooser(), nullptr);
    EXPECT_EQ(state.page.operation, operation);
  }
  state.language = 3;
  s.refresh();
  EXPECT_EQ(card->hint()->text(), "任务进行中无法更改 · 请在结束后重试");
  state.language = 0;
  state.refused_during_job.reset();
  s.refresh();
  s.press(Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(open_chooser(), nullptr);
  s.refresh();
  EXPECT_EQ(card->hint()->text(), "작업 중에는 파일을 열 수 없습니다 · 끝난 뒤 다시 시도하세요");
  state.language = 1;
  s.refresh();
  EXPECT_EQ(card->hint()->text(), "Files cannot be opened during a job · try again once it ends");
  // The reason goes after a moment; the usual hint comes back.
  state.language = 0;
  state.refused_during_job = JobRefusal{Clock::now() - kRefusalShownFor, true};
  s.refresh();
  EXPECT_EQ(card->hint()->qtext(), usual);

  s.shell.dispatch(message_number(K::SelectTab, kTabCliGuide));
  auto* guide = s.shell.root()->findChild<CliGuidePage*>();
  ASSERT_TRUE(guide);
  QApplication::clipboard()->clear();
  QTest::mouseClick(guide->copy_guide_button(), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_TRUE(QApplication::clipboard()->text().contains("capabilities"));

  s.shell.dispatch(Message(K::Cancel));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state.job_running; }, 120000));
  s.shell.dispatch(message_number(K::SelectTab, kTabConvert));
  for (QWidget* control : controls)
    EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
}

// During a job the whole settings panel looks disabled, each block of the
// output section as it shows for video, GIF, images and colour work, the
// clip's extra options and the scene section; a click on any of its
// controls (text fields and check boxes too) says why on the job card and
// changes nothing, while the section tabs still switch.
TEST(Keyboard, DuringAJobTheSettingsPanelLooksDisabledAndSaysWhy) {
  KeyShell s;
  DesktopState& state = s.shell.state();
  state.color_spaces = {{"ACEScg", "ACES"}, {"Rec.709", "Display"}};
  state.page.custom_size = true;
  auto* panel = s.shell.root()->workflow_page(0)->findChild<QWidget*>("convert-settings");
  ASSERT_TRUE(panel);
  auto* scroll = panel->findChild<QScrollArea*>();
  ASSERT_TRUE(scroll && scroll->widget());
  JobCardView* card = s.shell.root()->job_card();
  const auto controls = [&] {
    std::vector<QWidget*> shown;
    for (QWidget* w : scroll->widget()->findChildren<QWidget*>())
      if (w->isVisible() && (qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
                             qobject_cast<QSlider*>(w) || qobject_cast<QLineEdit*>(w)))
        shown.push_back(w);
    return shown;
  };
  std::set<std::string> met;
  std::set<std::string> kinds;
  state.page.inputs = {s.dir.path() / "clip.mp4"};
  state.page.media_probe = testing::ten_seconds(state.page.inputs.front());
  state.media_tools = std::string("도구 없음");
  struct View {
    std::uint8_t operation, section, codec;
  };
  for (const View view :
       {View{0, 0, 0}, View{1, 0, 0}, View{4, 0, 0}, View{0, 0, 4}, View{2, 1, 0}, View{0, 2, 0}}) {
    const std::uint8_t operation = view.operation;
    SCOPED_TRACE(fmt::format("{} {} {}", operation, view.section, view.codec));
    state.page.operation = operation;
    state.page.codec = view.codec;
    state.convert_section = view.section;
    state.job_running = false;
    s.refresh();
    // Beyond the output section some controls wait for more than the job
    // (a merge for two scenes); the others are met.
    std::vector<QWidget*> shown = controls();
    if (view.section != 0) std::erase_if(shown, [](QWidget* w) { return !w->isEnabled(); });
    for (QWidget* control : shown) {
      EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
      met.insert(control->objectName().toStdString());
      if (control->parentWidget()) met.insert(control->parentWidget()->objectName().toStdString());
      kinds.insert(control->metaObject()->className());
    }
    state.job_running = true;
    state.job_started_at = Clock::now();
    s.refresh();
    for (QWidget* control : shown) {
      SCOPED_TRACE(control->objectName().toStdString());
      EXPECT_FALSE(control->isEnabled());
      for (auto* text : control->findChildren<TextView*>()) EXPECT_FALSE(text->isEnabled());
      state.refused_during_job.reset();
      scroll->ensureWidgetVisible(control);
      s.refresh();
      QTest::mouseClick(s.shell.window()->windowHandle(), Qt::LeftButton, {},
                        control->mapTo(s.shell.window(), control->rect().center()));
      QCoreApplication::processEvents();
      EXPECT_EQ(s.shell.last_message(), K::WaitingControlPressed);
      s.refresh();
      EXPECT_EQ(card->hint()->text(), "작업 중에는 바꿀 수 없습니다 · 끝난 뒤 다시 시도하세요");
      EXPECT_EQ(state.page.operation, operation);
      EXPECT_EQ(QApplication::focusWidget(), nullptr);
    }
  }
  // Output format, CRF, resolution, width, the colour lists, the OCIO
  // chooser and the colour-space search were among them.
  for (const char* name : {"codec", "crf-row", "resolution", "image-block", "colour-purpose",
                           "choose-ocio-config", "input-space", "output-space", "colour-search"})
    EXPECT_TRUE(met.count(name)) << name;
  for (const char* kind : {"QLineEdit", "QCheckBox", "QSlider", "vlmr::PickList"})
    EXPECT_TRUE(kinds.count(kind)) << kind;
  state.page.operation = 4;
  state.convert_section = 0;
  s.refresh();
  QTest::mouseClick(panel->findChild<StudioButton*>("section-1"), Qt::LeftButton);
  EXPECT_EQ(state.convert_section, 1);
  state.job_running = false;
  s.refresh();
  for (QWidget* control : controls()) EXPECT_TRUE(control->isEnabled());
}

// Ctrl+O and the page keys reach the window after any pick list of any
// page was opened and closed, by a pick or by Escape, the Settings language
// list and theme cards included: no focus is left on a closed list.
TEST(Keyboard, CtrlOAndTabWorkAfterEveryPickListWasUsed) {
  KeyShell s;
  QWidget* window = s.shell.window();
  DesktopState& state = s.shell.state();
  const auto keys_reach_the_window = [&](const std::string& what, std::uint8_t tab) {
    SCOPED_TRACE(what);
    s.press(Qt::Key_O, Qt::ControlModifier);
    EXPECT_TRUE(open_chooser());
    close_chooser(window);
    s.shell.dispatch(message_number(K::SelectTab, tab));
    QWidget* before = QApplication::focusWidget();
    s.press(Qt::Key_Tab);
    QWidget* after = QApplication::focusWidget();
    EXPECT_TRUE(after && after != before && after->window() == window && after->isVisible())
        << stop_name(after);
    if (after) after->clearFocus();
  };
  struct Page {
    std::uint8_t tab;
    std::optional<std::uint8_t> section;  // of the Settings page
  };
  std::vector<Page> pages = {{kTabConvert, {}},
                             {kTabGrid, {}},
                             {kTabReference, {}},
                             {kTabLibrary, {}},
                             {kTabFeedback, {}}};
  for (std::uint8_t section = 0; section < 6; ++section) pages.push_back({kTabSettings, section});
  int lists = 0;
  for (const Page& page : pages) {
    s.shell.dispatch(message_number(K::SelectTab, page.tab));
    if (page.section) s.shell.dispatch(message_number(K::SelectSettingsSection, *page.section));
    QCoreApplication::processEvents();
    for (PickList* list : window->findChildren<PickList*>()) {
      if (!list->isVisible() || !list->isEnabled()) continue;
      const std::string name = fmt::format("tab {} {} {}", page.tab, page.section.value_or(0),
                                           list->objectName().toStdString());
      for (const bool pick : {true, false}) {
        QTest::mouseClick(list, Qt::LeftButton);
        QAbstractItemView* view = list->view();
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }, 5000)) << name;
        if (pick) {
          QTest::keyClick(view, Qt::Key_Down);
          QTest::keyClick(view, Qt::Key_Return);
        } else {
          QTest::keyClick(view, Qt::Key_Escape);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isVisible(); }, 5000)) << name;
        keys_reach_the_window(name + (pick ? " picked" : " escaped"), page.tab);
        if (page.section) s.shell.dispatch(message_number(K::SelectSettingsSection, *page.section));
      }
      ++lists;
    }
  }
  EXPECT_GE(lists, 5);
  // The theme cards, each clicked.
  s.shell.dispatch(message_number(K::SelectTab, kTabSettings));
  s.shell.dispatch(message_number(K::SelectSettingsSection, 0));
  for (int i : {1, 0, 2}) {
    auto* card = window->findChild<StudioButton*>(QStringLiteral("theme-card-%1").arg(i));
    ASSERT_TRUE(card && card->isVisible());
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                      card->mapTo(window, card->rect().center()));
    QCoreApplication::processEvents();
    keys_reach_the_window(fmt::format("theme card {}", i), kTabSettings);
  }
  state.language = 0;
}

// The Feedback task line names what the card makes: after a Video → ACES
// job cancelled in the window, and in the next session on that card.
TEST(FeedbackTaskLine, NamesTheAcesCardsOwnOutputAfterACancelAndInTheNextSession) {
  testing::ScopedEnv ocio("VLMR_OCIO_CONFIG", VLMR_SOURCE_DIR "/assets/aces_1.2/config.ocio");
  HeldJobShell s;
  DesktopState& state = s.shell.state();
  QWidget* window = s.shell.window();
  const auto click = [](QWidget* in, QWidget* control) {
    ASSERT_TRUE(control && control->isVisible() && control->isEnabled());
    QTest::mouseClick(in->windowHandle(), Qt::LeftButton, {},
                      control->mapTo(in, control->rect().center()));
    QCoreApplication::processEvents();
  };
  const auto task_line = [](DesktopShell& shell) {
    shell.dispatch(message_number(K::SelectTab, kTabFeedback));
    auto* page = static_cast<FeedbackPage*>(shell.root()->page(kTabFeedback));
    return page ? page->form()->subject_hint()->text() : std::string("no page");
  };
  WorkflowPage* page = s.shell.root()->workflow_page(0);
  click(window, page->findChild<StudioButton*>("type-4"));
  ASSERT_EQ(state.page.operation, 4);
  click(window, page->start_button());
  ASSERT_TRUE(state.job_running) << state.page.status_line;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !testing::read_file(s.started).empty(); }, 120000));
  click(window, s.shell.root()->job_card()->cancel());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state.job_running; }, 120000));
  EXPECT_EQ(task_line(s.shell), "Convert · 영상 → ACES · EXR");

  // The next session on the same state folder: no job yet, the card picked.
  shut_down(state);
  window->hide();
  DesktopShell next(testing::boot_in(s.dir.path()));
  next.window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(next.window()));
  click(next.window(), next.root()->workflow_page(0)->findChild<StudioButton*>("type-4"));
  ASSERT_EQ(next.state().page.operation, 4);
  EXPECT_EQ(task_line(next), "Convert · 영상 → ACES · EXR");
  next.state().language = 1;
  EXPECT_EQ(task_line(next), "Convert · Video → ACES · EXR");
}

}  // namespace
}  // namespace vlmr
