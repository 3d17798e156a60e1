#include "app/workspace_views/timeline_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vlmr {
namespace {

Timeline ten_seconds() {
  Timeline tl;
  tl.duration = 10;
  tl.fps = 24;
  tl.playhead = 5;
  tl.in_time = 2;
  tl.out_time = 8;
  tl.enabled = true;
  return tl;
}

TEST(TimelineTime, Formats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double time;
    bool frames;
    double fps;
    const char* text;
  };
  for (const Case& c :
       {Case{65.25, false, 24, "00:01:05.250"}, Case{1.5, true, 24, "36f"},
        Case{2, true, 25, "50f"}, Case{10, true, 25, "250f"}, Case{1, true, 5, "30f"},
        Case{1, true, 300, "30f"}, Case{-3, false, 24, "00:00:00.000"}, Case{nan, true, 24, "0f"},
        Case{0.0005, false, 24, "00:00:00.001"},  // halves away from zero
        Case{3600 * 101 + 0.5, false, 24, "101:00:00.500"}}) {
    EXPECT_EQ(format_timeline_time(c.time, c.frames, c.fps), c.text) << c.time;
  }
}

TEST(TimelineMapping, XAndTimeBothWays) {
  Timeline tl = ten_seconds();
  EXPECT_DOUBLE_EQ(timeline_x(tl, 5, 1000), 500);
  // A press on the strip lands on a whole frame.
  EXPECT_DOUBLE_EQ(timeline_drag_time(tl, TimelineHandle::Playhead, {}, 250, 1000), 2.5);
  EXPECT_DOUBLE_EQ(timeline_drag_time(tl, TimelineHandle::Playhead, {}, 260, 1000), 62 / 24.0);
  EXPECT_DOUBLE_EQ(timeline_drag_time(tl, TimelineHandle::Playhead, {}, -40, 1000), 0);
  EXPECT_DOUBLE_EQ(timeline_drag_time(tl, TimelineHandle::Playhead, {}, 4000, 1000), 10);
  // Zero width counts as one pixel.
  EXPECT_DOUBLE_EQ(timeline_drag_time(tl, TimelineHandle::Playhead, {}, 0.5, 0), 5);
  Timeline none;  // no media
  EXPECT_DOUBLE_EQ(timeline_x(none, 1, 800), 800);
}

TEST(TimelineMapping, HandlePickingPrefersInOverOut) {
  Timeline tl = ten_seconds();
  struct Case {
    double x, y;
    TimelineHandle handle;
  };
  for (const Case& c :
       {Case{205, 60, TimelineHandle::In}, Case{795, 60, TimelineHandle::Out},
        Case{205, 10, TimelineHandle::Playhead}, Case{250, 60, TimelineHandle::Playhead}}) {
    EXPECT_EQ(timeline_handle_at(tl, c.x, c.y, 1000), c.handle) << c.x << "," << c.y;
  }
  tl.in_time = tl.out_time = 5;
  EXPECT_EQ(timeline_handle_at(tl, 500, 60, 1000), TimelineHandle::In);
}

TEST(TimelineSnap, InAndOutSnapToSceneEdgesThePlayheadNever) {
  Timeline tl = ten_seconds();
  tl.scenes = {{0, 3}, {3, 6.5}, {6.5, 10}};
  const TimelineModifiers none{}, ctrl{.ctrl = true}, alt{.alt = true};
  struct Case {
    TimelineHandle handle;
    TimelineModifiers mods;
    double x;  // on a 1000 px strip: 100 px a second
    double expected;
  };
  for (const Case& c : {
           Case{TimelineHandle::In, none, 310, 3.0},              // 0.1 s away: the edge
           Case{TimelineHandle::In, none, 315, 3.0},              // 0.15 s away: still the edge
           Case{TimelineHandle::Out, none, 635.5, 6.5},           // nearest of two edges
           Case{TimelineHandle::In, none, 317, 76 / 24.0},        // further: whole frame
           Case{TimelineHandle::In, ctrl, 310, 74 / 24.0},        // Ctrl: whole frame
           Case{TimelineHandle::In, alt, 310, 74 / 24.0},         // Alt: whole frame
           Case{TimelineHandle::Playhead, none, 310, 74 / 24.0},  // the playhead never snaps
           Case{TimelineHandle::In, none, 5, 1 / 24.0},           // an edge at 0 is no target
           Case{TimelineHandle::Out, none, 995, 239 / 24.0},      // nor one at the duration
       }) {
    EXPECT_DOUBLE_EQ(timeline_drag_time(tl, c.handle, c.mods, c.x, 1000), c.expected) << c.x;
  }
  tl.snap = false;
  EXPECT_DOUBLE_EQ(timeline_drag_time(tl, TimelineHandle::In, none, 310, 1000), 74 / 24.0);
}

TEST(TimelineSnap, SceneBandPicksTheSceneUnderThePointerNotTheSnappedEdge) {
  Timeline tl = ten_seconds();
  tl.scenes = {{0, 3}, {3, 6.5}, {6.5, 10}};
  // 4 px left of the cut at 3 s: scene 1, though the snapped time is the cut.
  const double near_cut = 296;
  EXPECT_DOUBLE_EQ(timeline_time_at_x(tl, near_cut, 1000), 3.0);
  EXPECT_EQ(timeline_scene_at(tl, near_cut / 1000 * tl.duration), 0u);
  // Near the very end the last scene is still picked.
  EXPECT_EQ(timeline_scene_at(tl, 997.0 / 1000 * tl.duration), 2u);
  // Between scenes nothing is picked, and the press falls through.
  tl.scenes = {{0, 3}, {4, 6}};
  EXPECT_FALSE(timeline_scene_at(tl, 3.5));
}

TEST(TimelineKeys, NudgesOfTheFocusedHandle) {
  Timeline tl = ten_seconds();
  const TimelineModifiers shift{.shift = true};
  struct Case {
    double duration;
    TimelineKey key;
    TimelineModifiers mods;
    double expected;
  };
  for (const Case& c :
       {Case{10, TimelineKey::Right, {}, 8.1}, Case{10, TimelineKey::Right, shift, 9},
        Case{10, TimelineKey::Left, {}, 7.9}, Case{10, TimelineKey::Down, shift, 7},
        Case{10, TimelineKey::PageUp, {}, 9}, Case{100, TimelineKey::PageUp, {}, 13},
        Case{10, TimelineKey::PageDown, {}, 7}, Case{10, TimelineKey::Home, {}, 0},
        Case{10, TimelineKey::End, {}, 10}, Case{8.05, TimelineKey::Right, {}, 8.05}}) {
    tl.duration = c.duration;
    EXPECT_NEAR(timeline_key_time(tl, TimelineHandle::Out, c.key, c.mods), c.expected, 1e-9)
        << c.duration;
  }
}

TEST(TimelineClamp, CrossingBoundsTakeTheLowBound) {
  EXPECT_EQ(clamp_crossing(5, 0, 10), 5);
  EXPECT_EQ(clamp_crossing(12, 0, 10), 10);
  EXPECT_EQ(clamp_crossing(3, 0, -21), 0);  // a 4 px strip: w - 25 < 0
  // The drawing of a 4 px strip puts the labels at 0 rather than anywhere.
  Timeline tl = ten_seconds();
  const TimelinePaint paint = draw_timeline(tl, {}, 4, 144);
  for (const auto& text : paint.texts)
    if (text.text == "IN" || text.text == "OUT") {
      EXPECT_EQ(text.x, 0);
    }
}

TEST(TimelineDraw, LayersOfATenSecondStrip) {
  Timeline tl = ten_seconds();
  tl.waveform.assign(256, 0.5f);
  tl.waveform[0] = 0;
  tl.waveform[1] = 3;
  tl.scenes = {{0, 0.2}, {0.2, 10}};
  tl.selected_scene = 1;
  const TimelinePaint paint = draw_timeline(tl, {.out = true}, 1000, 144);
  // Background first, then 9 ruler ticks with their labels.
  EXPECT_EQ(paint.rects[0].color, (TimelineColor{15, 15, 15}));
  std::vector<std::string> labels;
  for (const auto& t : paint.texts)
    if (t.size == 10 && t.y == 0) labels.push_back(t.text);
  ASSERT_EQ(labels.size(), 9u);
  EXPECT_EQ(labels.front(), "00:00:00.000");
  EXPECT_EQ(labels.back(), "00:00:10.000");
  // The last label is pulled in to fit: 12 bytes × 6 px from the right edge.
  for (const auto& t : paint.texts)
    if (t.text == "00:00:10.000") {
      EXPECT_EQ(t.x, 1000 - 72);
    }
  // Dimming outside 2..8 s and the range line.
  bool dim_left = false, dim_right = false, range = false;
  std::size_t bars = 0;
  for (const auto& r : paint.rects) {
    if (r.color == TimelineColor{0, 0, 0, 0.6f} && r.x == 0 && r.width == 200) dim_left = true;
    if (r.color == TimelineColor{0, 0, 0, 0.6f} && r.x == 800 && r.width == 200) dim_right = true;
    if (r.y == 27 && r.x == 200 && r.width == 600) range = true;
    if (r.color == TimelineColor{145, 145, 145}) {
      // A level of 0 still shows; levels above 1 count as 1.
      if (bars == 0) {
        EXPECT_EQ(r.height, 1);
      }
      if (bars == 1) {
        EXPECT_EQ(r.height, 24);
      }
      ++bars;
    }
  }
  EXPECT_TRUE(dim_left && dim_right && range);
  EXPECT_EQ(bars, 256u);
  // The narrow first scene has no number; the second one is "02".
  std::vector<std::string> numbers;
  for (const auto& t : paint.texts)
    if (t.size == 11) numbers.push_back(t.text);
  EXPECT_EQ(numbers, std::vector<std::string>{"02"});
  ASSERT_EQ(paint.lines.size(), 1u);
  EXPECT_EQ(paint.lines[0].x, 500);
  EXPECT_EQ(paint.lines[0].color, (TimelineColor{225, 145, 30}));
  ASSERT_EQ(paint.outlines.size(), 1u);
  EXPECT_EQ(paint.outlines[0].x, 793);
  EXPECT_TRUE(draw_timeline(tl, {}, 0.5, 144).order.empty());
}

// The focus ring of a handle never crosses a caption, wherever the handles
// stand: apart, together, at either end of the strip.
TEST(TimelineDraw, TheFocusRingClearsTheCaptions) {
  struct Case {
    double in, out;
  };
  for (const Case& c : {Case{2, 8}, Case{0, 0}, Case{0, 10}, Case{10, 10}, Case{5, 5.1},
                        Case{0.05, 9.95}, Case{4.9, 5.3}}) {
    for (const TimelineFocus focus : {TimelineFocus{.in = true}, TimelineFocus{.out = true}}) {
      Timeline tl = ten_seconds();
      tl.in_time = c.in;
      tl.out_time = c.out;
      const TimelinePaint paint = draw_timeline(tl, focus, 1000, 144);
      ASSERT_EQ(paint.outlines.size(), 1u);
      const auto& ring = paint.outlines[0];
      // The ring's line is drawn across its edge.
      const double half = ring.stroke / 2;
      for (const auto& text : paint.texts) {
        if (text.text != "IN" && text.text != "OUT") continue;
        const double right = text.x + 6.0 * static_cast<double>(text.text.size());
        EXPECT_TRUE(right <= ring.x - half || text.x >= ring.x + ring.width + half)
            << text.text << " at " << text.x << " meets the ring at " << ring.x << " (IN " << c.in
            << ", OUT " << c.out << ", focus " << (focus.in ? "IN" : "OUT") << ")";
      }
    }
  }
}

TEST(TimelineDraw, TickCountFollowsWidthAndMode) {
  Timeline tl = ten_seconds();
  const auto ticks = [&](double width, bool frames) {
    tl.frame_mode = frames;
    std::size_t n = 0;
    for (const auto& r : draw_timeline(tl, {}, width, 144).rects)
      if (r.color == TimelineColor{94, 94, 94}) ++n;
    return n;
  };
  EXPECT_EQ(ticks(150, false), 3u);
  EXPECT_EQ(ticks(150, true), 3u);
  EXPECT_EQ(ticks(1000, false), 9u);
  EXPECT_EQ(ticks(1000, true), 9u);
  EXPECT_EQ(ticks(350, true), 6u);
}

}  // namespace
}  // namespace vlmr
