#pragma once

// The timeline strip's model without the toolkit: its time format, the
// mapping between x and time, snapping to scene edges and whole frames,
// keyboard nudges, and the geometry the widget paints.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace_views/timeline_handle.h"
#include "media/scene_detect.h"

namespace vlmr {

// "Playhead", "In", "Out": also the trace line's wording.
std::string_view timeline_handle_name(TimelineHandle handle);

struct TimelineModifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool logo = false;
  bool operator==(const TimelineModifiers&) const = default;
};

// The widget value the panel builds from the state, images aside.
struct Timeline {
  std::optional<std::size_t> selected_scene;
  std::vector<Scene> scenes;
  std::vector<float> waveform;
  std::size_t filmstrip_count = 0;
  double duration = 1.0;
  double fps = 24.0;
  double playhead = 0;
  double in_time = 0;
  double out_time = 0;
  bool frame_mode = false;
  bool snap = true;
  bool enabled = false;
  std::string key;
  bool operator==(const Timeline&) const = default;
};

inline constexpr float kTimelineHeight = 144;
inline constexpr float kSceneBandTop = 112;
inline constexpr double kSceneSnapSeconds = 0.15;

// max(lo, min(x, hi)): where the bounds cross (a strip under 25 px) the low
// bound wins, instead of the undefined result of std::clamp.
double clamp_crossing(double x, double lo, double hi);

// "HH:MM:SS.mmm", or "{n}f" in frame mode (fps outside 10..240 counts 30).
std::string format_timeline_time(double time, bool frame_mode, double fps);

// x of `time` on a strip `width` wide.
double timeline_x(const Timeline& timeline, double time, double width);

// Nearest whole frame, clamped to 0..duration.
double timeline_whole_frame(const Timeline& timeline, double time);

// IN and OUT snap to the nearest scene edge inside (0, duration) within
// 0.15 s; never the playhead, nor with snap off or Ctrl/Alt/logo held.
double snap_to_scene_boundary(const Timeline& timeline, TimelineHandle handle,
                              TimelineModifiers modifiers, double time);

// A handle dragged to x: the snapped edge, else the nearest whole frame.
double timeline_drag_time(const Timeline& timeline, TimelineHandle handle,
                          TimelineModifiers modifiers, double x, double width);

// The time under x for picking a scene: a scene edge within 8 px, else the
// nearest whole frame.
double timeline_time_at_x(const Timeline& timeline, double x, double width);

// The scene with start ≤ t < end, first match.
std::optional<std::size_t> timeline_scene_at(const Timeline& timeline, double time);

// Which handle a press at (x, y) takes: IN, then OUT within 10 px below the
// ruler, else the playhead.
TimelineHandle timeline_handle_at(const Timeline& timeline, double x, double y, double width);

enum class TimelineKey { Left, Right, Up, Down, Home, End, PageUp, PageDown };

// The new time of a focused handle after a key: ±0.1 s (±1 s with Shift),
// Home 0, End the duration, PageUp/PageDown ±max(duration / 20, 1 s); then
// clamped and snapped.
double timeline_key_time(const Timeline& timeline, TimelineHandle handle, TimelineKey key,
                         TimelineModifiers modifiers);

// One painted element, in widget pixels. Colours are RGB with an opacity.
struct TimelineColor {
  std::uint8_t r = 0, g = 0, b = 0;
  float alpha = 1.0f;
  bool operator==(const TimelineColor&) const = default;
};

struct TimelineRect {
  double x = 0, y = 0, width = 0, height = 0;
  TimelineColor color;
};

struct TimelineText {
  double x = 0, y = 0;
  float size = 10;
  std::string text;
  TimelineColor color;
};

struct TimelineLine {
  double x = 0, y0 = 0, y1 = 0;
  float stroke = 2;
  TimelineColor color;
};

struct TimelineOutline {
  double x = 0, y = 0, width = 0, height = 0;
  float stroke = 1.5f;
  TimelineColor color;
};

struct TimelineImageSlot {
  std::size_t index = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

// Everything draw_timeline paints, layer by layer: rectangles before texts
// within a layer does not matter, the layers' order does, so the widget
// paints `rects` and `images` in their order of `layers`.
struct TimelinePaint {
  enum class Kind { Rect, Text, Line, Outline, Image };
  struct Item {
    Kind kind;
    std::size_t index;  // into the vector of its kind
  };
  std::vector<TimelineRect> rects;
  std::vector<TimelineText> texts;
  std::vector<TimelineLine> lines;
  std::vector<TimelineOutline> outlines;
  std::vector<TimelineImageSlot> images;
  std::vector<Item> order;
};

struct TimelineFocus {
  bool playhead = false;
  bool in = false;
  bool out = false;
};

// The geometry of one draw on a strip `width` × `height`; nothing below
// 1 px either way.
TimelinePaint draw_timeline(const Timeline& timeline, TimelineFocus focus, double width,
                            double height);

}  // namespace vlmr
