#include "desktop/edit_panel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontMetricsF>
#include <QWindow>
#include <map>

#include "desktop/reference_page.h"
#include "desktop/root_view.h"
#include "desktop/timeline_widget.h"
#include "desktop/workflow_page.h"
#include "desktop_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::clip_panel;
using testing::ShownShell;
using testing::ten_seconds;

TEST(EditPanel, ControlsTakeTwoRowsWhereOneWouldNotFitAndTheHintShowsFrom780) {
  ShownShell s;
  s.shell.window()->resize(1920, 1080);
  EditPanel* panel = clip_panel(s);
  DesktopState& state = s.shell.state();
  panel->sync(state, true, 439, 0);
  EXPECT_TRUE(panel->two_rows());
  // From 440 px one row, as soon as it holds every control whole.
  panel->sync(state, true, 440, 779);
  EXPECT_TRUE(panel->two_rows());
  panel->sync(state, true, 900, 779);
  EXPECT_FALSE(panel->two_rows());
  EXPECT_FALSE(panel->hint()->isVisible());
  panel->sync(state, true, 900, 780);
  EXPECT_TRUE(panel->hint()->isVisible());
  EXPECT_EQ(panel->hint()->text(),
            "Tab 선택 · 방향키 0.1초 / Shift 1초 · Home/End · Alt 스냅 해제");
  // The editor pane never shows the hint.
  s.refresh();
  EXPECT_FALSE(panel->hint()->isVisible());
}

TEST(EditPanel, TextsFollowTheStateAndButtonsSendTheirMessages) {
  ShownShell s;
  EditPanel* panel = clip_panel(s);
  DesktopState& state = s.shell.state();
  state.page.playhead = 2.0;
  state.page.frame_display = true;
  panel->sync(state, true, 900, 0);
  EXPECT_EQ(panel->readout()->text(), "50f / 250f");
  EXPECT_EQ(panel->play_button()->label()->text(), "재생");
  QStringList labels;
  for (auto* b : panel->findChildren<StudioButton*>()) labels << b->label()->qtext();
  for (const char* want : {"−1f", "+1f", "I · 시작", "O · 끝"})
    EXPECT_TRUE(labels.contains(QString::fromUtf8(want))) << want;
  EXPECT_EQ(panel->findChild<QCheckBox*>("snap")->text(), "Snap");
  state.page.frame_display = false;
  state.page.in_text = "x";
  state.page.out_text = "2.5";
  panel->sync(state, true, 900, 0);
  EXPECT_EQ(panel->length()->text(), "00:00:02.500");
  EXPECT_EQ(panel->in_label()->text(), "IN 00:00:00.000");
  EXPECT_EQ(panel->timeline()->timeline().in_time, 0.0);
  state.playing = true;
  panel->sync(state, true, 900, 0);
  EXPECT_EQ(panel->play_button()->label()->text(), "일시정지");
  state.playing = false;
  panel->sync(state, false, 900, 0);
  EXPECT_FALSE(panel->play_button()->isEnabled());
  EXPECT_FALSE(panel->timeline()->timeline().enabled);
}

TEST(EditPanel, AHandleMoveFocusesItsHandle) {
  ShownShell s;
  EditPanel* panel = clip_panel(s);
  s.shell.dispatch(
      Message(MessageKind::MoveTimelineHandle, TimelineMove{7.0, TimelineHandle::Out}));
  QCoreApplication::processEvents();
  EXPECT_TRUE(panel->timeline()->handle_focus().out);
  EXPECT_EQ(s.shell.state().page.out_text, "7.000000");
}

// Tab and Shift+Tab pass through the three handles as keyboard stops,
// playhead, IN and OUT in this order; the arrows then move the focused
// handle instead of stepping the playhead. Keys arrive through the window,
// as the platform delivers them.
TEST(EditPanel, TabWalksTheHandlesAndTheArrowsMoveTheFocusedOne) {
  ShownShell s;
  EditPanel* panel = clip_panel(s);
  DesktopState& state = s.shell.state();
  QWidget* window = s.shell.window();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  TimelineWidget* timeline = panel->timeline();
  const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(window->windowHandle(), key, modifiers);
    QCoreApplication::processEvents();
  };
  const auto focused = [&]() -> std::string {
    if (QApplication::focusWidget() != timeline) return "";
    const TimelineFocus f = timeline->handle_focus();
    return f.playhead ? "playhead" : f.in ? "in" : f.out ? "out" : "strip";
  };

  // From nothing, Tab reaches the playhead after the fields before it.
  int presses = 0;
  while (focused().empty() && presses < 100) {
    press(Qt::Key_Tab);
    ++presses;
  }
  EXPECT_EQ(focused(), "playhead");
  press(Qt::Key_Tab);
  EXPECT_EQ(focused(), "in");
  press(Qt::Key_Tab);
  EXPECT_EQ(focused(), "out");
  press(Qt::Key_Tab);
  EXPECT_EQ(focused(), "");
  EXPECT_FALSE(timeline->handle_focus().out);
  press(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(focused(), "out");
  press(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(focused(), "in");

  // IN moves by 0.1 s and 1 s; the playhead follows IN.
  press(Qt::Key_Right);
  EXPECT_EQ(state.page.in_text, "2.100000");
  EXPECT_EQ(focused(), "in");
  press(Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(state.page.in_text, "3.100000");
  EXPECT_NEAR(state.page.playhead, 3.1, 1e-9);
  press(Qt::Key_Tab);
  press(Qt::Key_PageUp);
  EXPECT_EQ(state.page.out_text, "9.000000");
  EXPECT_EQ(state.page.in_text, "3.100000");
  EXPECT_EQ(focused(), "out");

  // A disabled strip (a job runs) offers no stops: no Tab marks a handle.
  state.job_running = true;
  s.refresh();
  for (int i = 0; i < presses + 3; ++i) {
    press(Qt::Key_Tab);
    const TimelineFocus f = timeline->handle_focus();
    EXPECT_FALSE(f.playhead || f.in || f.out);
  }
}

// Press, move and release arrive through the window as the platform
// delivers them and the shell applies each message and runs its focus
// request: the pressed handle follows the cursor, snapping as the strip
// does, also outside the strip, and the release asks for the frame again.
// On the Convert and the Reference timelines.
TEST(EditPanel, DraggingAHandleFollowsTheCursorOnTheWholeShell) {
  struct Page {
    const char* name;
    std::uint8_t tab;
  };
  struct Case {
    TimelineHandle handle;
    double from;
    std::string_view (*text)(const DesktopState&);
  };
  const auto in_text = [](const DesktopState& s) { return std::string_view(s.page.in_text); };
  const auto out_text = [](const DesktopState& s) { return std::string_view(s.page.out_text); };
  for (const Page page : {Page{"convert", 0}, Page{"reference", kTabReference}}) {
    for (const Case c :
         {Case{TimelineHandle::In, 2.0, in_text}, Case{TimelineHandle::Out, 8.0, out_text},
          Case{TimelineHandle::Playhead, 5.0, nullptr}}) {
      const std::string name =
          std::string(page.name) + "/" + std::string(timeline_handle_name(c.handle));
      ShownShell s;
      DesktopState& state = s.shell.state();
      EditPanel* panel = nullptr;
      if (page.tab == 0) {
        panel = clip_panel(s);
      } else {
        s.shell.dispatch(message_number(MessageKind::SelectTab, kTabReference));
        auto* reference = dynamic_cast<ReferencePage*>(s.shell.root()->page(kTabReference));
        ASSERT_TRUE(reference);
        state.page.reference_url = "https://example.com/watch?v=1";
        state.page.reference_edit_url = state.page.reference_url;
        state.page.edit_mode = true;
        // The page reacts only with the tools found; the missing media's
        // frames simply fail.
        state.page.media_probe = ten_seconds(s.dir.path() / "edit.mp4");
        state.page.in_text = "2.000000";
        state.page.out_text = "8.000000";
        panel = reference->edit_panel();
      }
      state.page.scenes = {{0, 5.1}, {5.1, 10}};
      state.page.playhead = 5.0;
      s.refresh();
      ASSERT_TRUE(panel->isVisible()) << name;
      QWidget* window = s.shell.window();
      window->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(window));
      TimelineWidget* timeline = panel->timeline();
      ASSERT_TRUE(timeline->timeline().enabled) << name;
      const double width = timeline->width();
      const auto at = [&](double seconds) {
        return timeline->mapTo(window,
                               QPoint(static_cast<int>(std::lround(seconds / 10 * width)), 60));
      };
      const auto value = [&] {
        return c.text ? std::string(c.text(state)) : std::to_string(state.page.playhead);
      };
      QWindow* handle = window->windowHandle();

      QTest::mousePress(handle, Qt::LeftButton, {}, at(c.from));
      QCoreApplication::processEvents();
      EXPECT_EQ(s.shell.last_message(), MessageKind::MoveTimelineHandle) << name;
      EXPECT_EQ(timeline->dragging(), c.handle) << name;
      EXPECT_EQ(QApplication::focusWidget(), timeline) << name;

      // Each move is one handle move, applied and drawn.
      QTest::mouseMove(handle, at(3.0));
      QCoreApplication::processEvents();
      EXPECT_EQ(timeline->dragging(), c.handle) << name;
      const std::map<TimelineHandle, std::string> at_three = {
          {TimelineHandle::In, "3.000000"},
          {TimelineHandle::Out, "3.000000"},
          {TimelineHandle::Playhead, std::to_string(3.0)}};
      EXPECT_EQ(value(), at_three.at(c.handle)) << name;
      EXPECT_NEAR(c.handle == TimelineHandle::In    ? timeline->timeline().in_time
                  : c.handle == TimelineHandle::Out ? timeline->timeline().out_time
                                                    : timeline->timeline().playhead,
                  3.0, 1e-9)
          << name;
      // IN and OUT snap to the scene edge 0.06 s away; the playhead keeps
      // to its whole frame.
      QTest::mouseMove(handle, at(5.04));
      QCoreApplication::processEvents();
      if (c.handle == TimelineHandle::Playhead) {
        EXPECT_NEAR(state.page.playhead, 5.04, 10.0 / width + 0.02) << name;
        EXPECT_NEAR(state.page.playhead * 25, std::round(state.page.playhead * 25), 1e-6) << name;
      } else {
        EXPECT_EQ(value(), "5.100000") << name;
      }
      // Left of the strip, the handle goes on to the start (OUT stops a
      // frame after IN).
      const QPoint outside = timeline->mapTo(window, QPoint(-60, -30));
      QTest::mouseMove(handle, outside);
      QCoreApplication::processEvents();
      const std::map<TimelineHandle, std::string> at_start = {
          {TimelineHandle::In, "0.000000"},
          {TimelineHandle::Out, "2.040000"},
          {TimelineHandle::Playhead, std::to_string(0.0)}};
      EXPECT_EQ(value(), at_start.at(c.handle)) << name;
      EXPECT_EQ(timeline->dragging(), c.handle) << name;

      QTest::mouseRelease(handle, Qt::LeftButton, {}, outside);
      QCoreApplication::processEvents();
      EXPECT_EQ(s.shell.last_message(), MessageKind::RefreshFrame) << name;
      EXPECT_FALSE(timeline->dragging()) << name;
      // A move after the release changes nothing.
      const std::string released = value();
      QTest::mouseMove(handle, at(6.0));
      QCoreApplication::processEvents();
      EXPECT_EQ(value(), released) << name;
    }
  }
}

TEST(SceneSection, InactiveBeforeTheProbeAndLabelsCheckBoxesFromOne) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  state.page.inputs = {s.dir.path() / "clip.mp4"};
  state.media_tools = std::string("도구 없음");
  state.convert_section = 2;
  s.refresh();
  WorkflowPage* page = s.shell.root()->workflow_page(0);
  auto* detect = page->findChild<StudioButton*>("detect-scenes");
  auto* split = page->findChild<StudioButton*>("split-scene");
  ASSERT_TRUE(detect && split);
  EXPECT_EQ(detect->label()->text(), "씬 분석");
  EXPECT_EQ(split->label()->text(), "현재 위치 분할");
  EXPECT_FALSE(detect->isEnabled());
  EXPECT_FALSE(split->isEnabled());
  EXPECT_EQ(page->findChild<TextView*>("scene-count")->text(), "0개 씬");

  state.page.media_probe = ten_seconds(state.page.inputs.front());
  state.page.media_probe->duration = 15.0;
  state.page.scenes = {{0, 5}, {5, 12.5}, {12.5, 15}};
  state.page.scene_mode = "checked_scenes";
  state.page.checked_scenes = {2};
  s.refresh();
  EXPECT_TRUE(detect->isEnabled());
  std::vector<QCheckBox*> boxes;
  for (auto* box : page->findChild<QWidget*>("section-scenes")->findChildren<QCheckBox*>())
    if (box->text().startsWith(QStringLiteral("컷"))) boxes.push_back(box);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2]->text(), "컷 3 · 12.50–15.00");
  EXPECT_TRUE(boxes[2]->isChecked());
  boxes[0]->click();
  EXPECT_EQ(state.page.checked_scenes, (std::set<std::size_t>{0, 2}));
}

// The timeline's texts as drawn, measured with the font they are drawn in:
// ruler labels keep a gap, and neither caption lies on a handle or on the
// other caption.
void expect_whole_captions(const TimelineWidget& widget) {
  const TimelinePaint paint = draw_timeline(widget.timeline(), {}, widget.width(), widget.height());
  QFont font("Pretendard");
  font.setPixelSize(10);
  const QFontMetricsF metrics(font);
  const auto box = [&](const TimelineText& t) {
    return QRectF(t.x, t.y, metrics.horizontalAdvance(QString::fromStdString(t.text)), 12);
  };
  std::vector<QRectF> ruler;
  std::string last_label;
  std::map<std::string, QRectF> captions;
  for (const TimelineText& t : paint.texts) {
    if (t.y == 0) ruler.push_back(box(t)), last_label = t.text;
    if (t.text == "IN" || t.text == "OUT") captions[t.text] = box(t);
  }
  ASSERT_GE(ruler.size(), 2u);
  for (std::size_t i = 1; i < ruler.size(); ++i)
    EXPECT_GE(ruler[i].left() - ruler[i - 1].right(), 4) << i;
  // The end's label stays.
  const Timeline& tl = widget.timeline();
  EXPECT_EQ(last_label, format_timeline_time(tl.duration, tl.frame_mode, tl.fps));
  // The handles are the two 4 px marker columns from y 24.
  std::vector<QRectF> handles;
  for (const TimelineRect& r : paint.rects)
    if (r.y == 24 && r.width == 4) handles.emplace_back(r.x, r.y, r.width, r.height);
  ASSERT_EQ(handles.size(), 2u);
  ASSERT_EQ(captions.size(), 2u);
  for (const auto& [name, caption] : captions) {
    SCOPED_TRACE(name);
    EXPECT_GE(caption.left(), 0);
    EXPECT_LE(caption.right(), widget.width());
    for (const QRectF& handle : handles) EXPECT_FALSE(caption.intersects(handle));
  }
  EXPECT_FALSE(captions["IN"].intersects(captions["OUT"]));
}

TEST(Timeline, CaptionsAndRulerLabelsAreWholeAtEverySizeAndLanguage) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  QWidget* window = s.shell.window();
  for (const QSize size : {QSize(1040, 700), QSize(1440, 900), QSize(1920, 1080)})
    for (std::uint8_t language : {0, 1, 2, 3}) {
      SCOPED_TRACE(fmt::format("{}x{} language {}", size.width(), size.height(), language));
      window->resize(size);
      s.shell.dispatch(message_number(MessageKind::SelectLanguage, language));
      s.shell.dispatch(message_number(MessageKind::SelectTab, kTabConvert));
      EditPanel* panel = clip_panel(s);
      // IN at the very start: its caption reads whole beside its handle.
      state.page.in_text = "0.000000";
      state.page.playhead = 3;
      s.refresh();
      testing::save_grab(window, fmt::format("timeline-in-at-start-{}-{}", size.width(), language));
      expect_whole_captions(*panel->timeline());

      // The empty timeline of a link not yet prepared.
      s.shell.dispatch(message_number(MessageKind::SelectTab, kTabReference));
      s.shell.dispatch(message_flag(MessageKind::SetEditMode, true));
      TimelineWidget* empty = nullptr;
      for (QWidget* w : window->findChildren<QWidget*>())
        if (auto* t = dynamic_cast<TimelineWidget*>(w); t && t->isVisible()) empty = t;
      ASSERT_TRUE(empty);
      testing::save_grab(window, fmt::format("timeline-empty-{}-{}", size.width(), language));
      expect_whole_captions(*empty);
      s.shell.dispatch(message_flag(MessageKind::SetEditMode, false));
    }
}

}  // namespace
}  // namespace vlmr
