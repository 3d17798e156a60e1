/*
 * Checks how the timeline strip paints, and how presses, drags, releases and keys on it become
 * messages. Each test builds a Strip, whose callback stores the messages the widget sends, then
 * drives the widget with QTest and reads the stored list. Nothing feeds those messages back, so
 * the widget keeps the timeline it was last given until a test calls set_timeline again. At 1000
 * px for 10 seconds, 100 px is one second, which is how the x positions in the tests were worked
 * out.
 */
#include "desktop/timeline_widget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <filesystem>

#include "desktop/shell.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;

// On the 1000 px strip IN falls at x=200, the playhead at x=500 and OUT at x=800. Changing these
// times moves the pixels and presses the tests below rely on.
Timeline ten_seconds() {
  Timeline tl;
  tl.duration = 10;
  tl.fps = 24;
  tl.playhead = 5;
  tl.in_time = 2;
  tl.out_time = 8;
  tl.enabled = true;
  tl.waveform.assign(256, 0.5f);
  tl.key = "Convert:/media/clip.mp4";
  return tl;
}

// The callback captures this, so a Strip must stay where it was built. The vector is declared
// before the widget so that it exists before the widget can send and outlives it on destruction.
struct Strip {
  std::vector<Message> sent;
  TimelineWidget widget{[this](Message m) { sent.push_back(std::move(m)); }};
  Strip() {
    widget.resize(1000, 144);
    widget.set_timeline(ten_seconds());
    widget.show();
  }
};

std::tuple<int, int, int> rgb_at(const QImage& image, int x, int y) {
  const QColor c = image.pixelColor(x, y);
  return {c.red(), c.green(), c.blue()};
}

// Samples one pixel per layer, so a change in drawing order or colour shows up as a wrong grey.
TEST(TimelineWidgetTest, PaintsTheLayers) {
  Strip strip;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip.widget));
  const QImage image = strip.widget.grab().toImage();
  const fs::path folder = fs::path(VLMR_BINARY_DIR) / "test-artifacts";
  fs::create_directories(folder);
  // Saved before the size and colour checks, so the picture is there to look at when one of them
  // fails.
  image.save(QString::fromStdString((folder / "timeline-strip.png").string()));
  // Also requires one image pixel per widget pixel; on a scaled display the sampled coordinates
  // would point elsewhere.
  ASSERT_EQ(image.size(), QSize(1000, 144));
  EXPECT_EQ(rgb_at(image, 300, 108), std::make_tuple(15, 15, 15));    // background
  // x=100 is 1 s, before IN at 2 s, and x=900 is 9 s, after OUT at 8 s. At the same height x=300,
  // or 3 s, keeps the brighter grey.
  EXPECT_EQ(rgb_at(image, 100, 50), std::make_tuple(13, 13, 13));     // dimmed before IN
  EXPECT_EQ(rgb_at(image, 900, 50), std::make_tuple(13, 13, 13));     // dimmed after OUT
  EXPECT_EQ(rgb_at(image, 300, 50), std::make_tuple(32, 32, 32));     // the range, undimmed
  EXPECT_EQ(rgb_at(image, 500, 60), std::make_tuple(225, 145, 30));   // playhead
  EXPECT_EQ(rgb_at(image, 300, 92), std::make_tuple(145, 145, 145));  // waveform
  EXPECT_EQ(rgb_at(image, 200, 60), std::make_tuple(229, 229, 229));  // IN marker
}

TEST(TimelineWidgetTest, APressMovesThePlayheadAndIsTraced) {
  Strip strip;
  testing::ScopedEnv trace("VLMR_TRACE_TIMELINE", "");
  ::testing::internal::CaptureStderr();
  QTest::mousePress(&strip.widget, Qt::LeftButton, Qt::NoModifier, QPoint(250, 60));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(strip.sent.size(), 1u);
  EXPECT_EQ(strip.sent[0].kind, MessageKind::MoveTimelineHandle);
  const auto& move = std::get<TimelineMove>(strip.sent[0].payload);
  // 250 px of 1000 is a quarter of 10 s. The value is exact in binary, so plain equality works.
  EXPECT_EQ(move.seconds, 2.5);
  EXPECT_EQ(move.handle, TimelineHandle::Playhead);
  EXPECT_EQ(err,
            "timeline press: local=Point { x: 250.0, y: 60.0 } bounds=Rectangle { x: 0.0, y: 0.0, "
            "width: 1000.0, height: 144.0 } in=2 out=8 handle=Playhead\n");
  // The release sends no further move, only a request to refresh the frame, as the second message.
  QTest::mouseRelease(&strip.widget, Qt::LeftButton, Qt::NoModifier, QPoint(250, 60));
  ASSERT_EQ(strip.sent.size(), 2u);
  EXPECT_EQ(strip.sent[1].kind, MessageKind::RefreshFrame);
}

TEST(TimelineWidgetTest, NoTraceWithoutTheVariable) {
  Strip strip;
  testing::ScopedEnv trace("VLMR_TRACE_TIMELINE", std::nullopt);
  ::testing::internal::CaptureStderr();
  QTest::mousePress(&strip.widget, Qt::LeftButton, Qt::NoModifier, QPoint(250, 60));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(TimelineWidgetTest, DraggingInSnapsToASceneEdge) {
  Strip strip;
  Timeline tl = ten_seconds();
  tl.scenes = {{0, 3.1}, {3.1, 10}};
  strip.widget.set_timeline(tl);
  // 202 is 2 px from the IN marker at 200, close enough to take hold of IN rather than the
  // playhead.
  QTest::mousePress(&strip.widget, Qt::LeftButton, Qt::NoModifier, QPoint(202, 60));
  // x=300 stands for 3.0 s, but the scene edge at 3.1 s is only 10 px further on, so the move
  // reports 3.1.
  QTest::mouseMove(&strip.widget, QPoint(300, 60));
  ASSERT_EQ(strip.sent.size(), 2u);
  EXPECT_EQ(std::get<TimelineMove>(strip.sent[0].payload).handle, TimelineHandle::In);
  EXPECT_EQ(std::get<TimelineMove>(strip.sent[1].payload).seconds, 3.1);
  EXPECT_EQ(std::get<TimelineMove>(strip.sent[1].payload).handle, TimelineHandle::In);
}

TEST(TimelineWidgetTest, KeysMoveTheFocusedHandle) {
  Strip strip;
  // The keys act on the handle that has focus, so OUT has to be focused before the first key.
  strip.widget.focus_handle(TimelineHandle::Out);
  QTest::keyClick(&strip.widget, Qt::Key_Right);
  QTest::keyClick(&strip.widget, Qt::Key_Right, Qt::ShiftModifier);
  QTest::keyClick(&strip.widget, Qt::Key_PageUp);
  ASSERT_EQ(strip.sent.size(), 3u);
  // All three steps start from OUT at 8, since no message changes the timeline: 8 + 0.1, then 8 +
  // 1 with Shift, then 8 + 1 for the page key.
  EXPECT_NEAR(std::get<TimelineMove>(strip.sent[0].payload).seconds, 8.1, 1e-9);
  EXPECT_NEAR(std::get<TimelineMove>(strip.sent[1].payload).seconds, 9.0, 1e-9);
  EXPECT_NEAR(std::get<TimelineMove>(strip.sent[2].payload).seconds, 9.0, 1e-9);  // max(10/20, 1)
  for (const Message& m : strip.sent)
    EXPECT_EQ(std::get<TimelineMove>(m.payload).handle, TimelineHandle::Out);
}

TEST(TimelineWidgetTest, ASceneClickPicksTheSceneUnderThePointer) {
  Strip strip;
  Timeline tl = ten_seconds();
  tl.scenes = {{0, 3}, {3, 10}};
  strip.widget.set_timeline(tl);
  // 4 px before the cut: the first scene, though its snapped time is the cut.
  QTest::mousePress(&strip.widget, Qt::LeftButton, Qt::NoModifier, QPoint(296, 120));
  // At the far end: still the last scene.
  QTest::mousePress(&strip.widget, Qt::LeftButton, Qt::NoModifier, QPoint(998, 120));
  ASSERT_EQ(strip.sent.size(), 2u);
  EXPECT_EQ(strip.sent[0].kind, MessageKind::SelectScene);
  // x=296 is 2.96 s, inside scene 0, which ends at 3 s. x=998 is 9.98 s, inside scene 1.
  EXPECT_EQ(strip.sent[0].number(), 0);
  EXPECT_EQ(strip.sent[1].number(), 1);
}

TEST(TimelineWidgetTest, ANewKeyOrDisablingForgetsFocusAndDrag) {
  Strip strip;
  QTest::mousePress(&strip.widget, Qt::LeftButton, Qt::NoModifier, QPoint(250, 60));
  ASSERT_TRUE(strip.widget.dragging());
  Timeline other = ten_seconds();
  other.key = "Convert:/media/other.mp4";
  // Only the key differs from the first timeline, so the key alone ends the drag and drops the
  // focus.
  strip.widget.set_timeline(other);
  EXPECT_FALSE(strip.widget.dragging());
  EXPECT_FALSE(strip.widget.handle_focus().playhead);
  strip.widget.focus_handle(TimelineHandle::In);
  other.enabled = false;
  // The key is unchanged this time, so it is the cleared enabled flag that drops the focus on IN.
  strip.widget.set_timeline(other);
  EXPECT_FALSE(strip.widget.handle_focus().in);
}

}  // namespace
}  // namespace vlmr
