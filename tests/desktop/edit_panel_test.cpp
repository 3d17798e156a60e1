#include "desktop/edit_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QWindow>

#include "desktop/root_view.h"
#include "desktop/timeline_widget.h"
#include "desktop/workflow_page.h"
#include "desktop_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::ShownShell;

MediaProbe ten_seconds(const fs::path& path) {
  MediaProbe probe;
  probe.path = path;
  probe.codec_name = "h264";
  probe.width = 320;
  probe.height = 240;
  probe.duration = 10.0;
  probe.fps = 25.0;
  return probe;
}

// The Convert page in Clip mode with a probed 10 s clip at 25 fps.
EditPanel* clip_panel(ShownShell& s) {
  DesktopState& state = s.shell.state();
  state.inputs = {s.dir.path() / "clip.mp4"};
  state.media_probe = ten_seconds(state.inputs.front());
  state.media_tools = std::string("도구 없음");
  state.operation = 2;
  state.in_text = "2.000000";
  state.out_text = "8.000000";
  s.refresh();
  EditPanel* panel = s.shell.root()->workflow_page(0)->editor()->edit_panel();
  EXPECT_TRUE(panel->isVisible());
  return panel;
}

TEST(EditPanel, ControlsTakeTwoRowsBelow440AndTheHintShowsFrom780) {
  ShownShell s;
  EditPanel* panel = clip_panel(s);
  DesktopState& state = s.shell.state();
  panel->sync(state, true, 439, 0);
  EXPECT_TRUE(panel->two_rows());
  panel->sync(state, true, 440, 779);
  EXPECT_FALSE(panel->two_rows());
  EXPECT_FALSE(panel->hint()->isVisible());
  panel->sync(state, true, 440, 780);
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
  state.playhead = 2.0;
  state.frame_display = true;
  panel->sync(state, true, 900, 0);
  EXPECT_EQ(panel->readout()->text(), "50f / 250f");
  EXPECT_EQ(panel->play_button()->label()->text(), "재생");
  QStringList labels;
  for (auto* b : panel->findChildren<StudioButton*>()) labels << b->label()->qtext();
  for (const char* want : {"−1f", "+1f", "I · 시작", "O · 끝"})
    EXPECT_TRUE(labels.contains(QString::fromUtf8(want))) << want;
  EXPECT_EQ(panel->findChild<QCheckBox*>("snap")->text(), "Snap");
  state.frame_display = false;
  state.in_text = "x";
  state.out_text = "2.5";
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
  EXPECT_EQ(s.shell.state().out_text, "7.000000");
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
  EXPECT_EQ(state.in_text, "2.100000");
  EXPECT_EQ(focused(), "in");
  press(Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(state.in_text, "3.100000");
  EXPECT_NEAR(state.playhead, 3.1, 1e-9);
  press(Qt::Key_Tab);
  press(Qt::Key_PageUp);
  EXPECT_EQ(state.out_text, "9.000000");
  EXPECT_EQ(state.in_text, "3.100000");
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

TEST(SceneSection, InactiveBeforeTheProbeAndLabelsCheckBoxesFromOne) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  state.inputs = {s.dir.path() / "clip.mp4"};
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

  state.media_probe = ten_seconds(state.inputs.front());
  state.media_probe->duration = 15.0;
  state.scenes = {{0, 5}, {5, 12.5}, {12.5, 15}};
  state.scene_mode = "checked_scenes";
  state.checked_scenes = {2};
  s.refresh();
  EXPECT_TRUE(detect->isEnabled());
  std::vector<QCheckBox*> boxes;
  for (auto* box : page->findChild<QWidget*>("section-scenes")->findChildren<QCheckBox*>())
    if (box->text().startsWith(QStringLiteral("컷"))) boxes.push_back(box);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2]->text(), "컷 3 · 12.50–15.00");
  EXPECT_TRUE(boxes[2]->isChecked());
  boxes[0]->click();
  EXPECT_EQ(state.checked_scenes, (std::set<std::size_t>{0, 2}));
}

}  // namespace
}  // namespace vlmr
